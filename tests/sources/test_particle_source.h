#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/plugin_factory.h"
#include "core/sources/particle_source.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstddef>
#include <utility>
#include <vector>

namespace Merix::Test {

/// The least concrete particle source: emits the positions in `pending` (checked against the particle limit
/// first) while `emitting`, hands them over as scripted particles with `maxSpeed`, empties its set afterwards
/// with `clearAfterHandOver` and records what the base calls. Tests of the source base and of the solvers that
/// take particles from sources use it.
class TestParticleSource : public Core::ParticleSource
{
public:
    explicit TestParticleSource(Core::PluginFactory* factory = nullptr)
        : ParticleSource(factory)
    { }

    void synchronizeValues(const Core::SceneState&) override { ++synchronizations; }
    bool sourceEmitsAtTime(const Core::SceneState&) const override { return emitting; }
    void emitNow(const Core::SceneState&, const double&) override
    {
        checkParticleLimit(pending.size());
        m_particles.resize(pending.size());
        for (std::size_t i = 0; i < pending.size(); ++i)
            m_positions[i] = pending[i];
        setInitialTemperatures();
        addParticlesToSolver(maxSpeed, true);
        if (clearAfterHandOver)
            m_particles.clear();
    }
    void setParticleIndexRange(const std::pair<unsigned int, unsigned int>& range) override { ranges.push_back(range); }
    double cflEmissionTime(const Core::SceneState&) const override { return emissionStep; }
    using ParticleSource::cflEmissionTime;

    Core::BufferSet& particleSet() { return m_particles; }

    std::vector<Math::vec3f> pending;
    bool emitting = true;
    bool clearAfterHandOver = false;
    double maxSpeed = 0.0;
    double emissionStep = kNoTimeStepLimit;
    int synchronizations = 0;
    std::vector<std::pair<unsigned int, unsigned int>> ranges;
};

class TestParticleSourceFactory : public Core::PluginFactory
{
public:
    QString pluginName() const override { return QStringLiteral("Test source"); }
    Core::Version pluginVersion() const override { return Core::Version(1, 0, 0); }
    QString pluginVendor() const override { return QStringLiteral("Source test"); }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return QStringLiteral("JXParticleSource"); }
    QString objectName() const override { return QStringLiteral("TestSource"); }
    Core::Constants::ObjectType pluginType() const override
    {
        return Core::Constants::ObjectType::ObjectParticleSource;
    }
    Core::ObjectType objectType() const override { return Core::CategorySources; }
    Core::Object* createInstance() override { return new TestParticleSource(this); }
};

} // namespace Merix::Test
