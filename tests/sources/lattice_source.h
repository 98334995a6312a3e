#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/plugin_factory.h"
#include "core/sources/one_time_source.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstddef>

namespace Merix::Test {

/// A one-time source that fills a small lattice: `count` particles, `columns` per row and rows per layer, `step`
/// apart, from the origin. Tests of the one-time emission and of the receivers it feeds use it.
class LatticeSource : public Core::OneTimeSource
{
public:
    explicit LatticeSource(Core::PluginFactory* factory = nullptr)
        : OneTimeSource(factory)
    { }

    int nrOfParticlesToGenerate() const override { return count; }
    void generateParticles() override
    {
        ++generations;
        m_particles.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            m_positions[static_cast<std::size_t>(i)] = lattice(i);
    }
    Math::vec3f lattice(int i) const
    {
        return Math::vec3f(step * static_cast<float>(i % columns), step * static_cast<float>((i / columns) % columns),
            step * static_cast<float>(i / (columns * columns)));
    }
    Core::BufferSet& releasingSet() { return m_particles; }
    using OneTimeSource::setApplyInitialVelocities;

    int count = 8;
    int columns = 4;
    float step = 0.1f;
    int generations = 0;
};

/// Makes lattice sources under the plug-in name "Lattice source".
class LatticeSourceFactory : public Core::PluginFactory
{
public:
    QString pluginName() const override { return QStringLiteral("Lattice source"); }
    Core::Version pluginVersion() const override { return Core::Version(1, 0, 0); }
    QString pluginVendor() const override { return QStringLiteral("Source test"); }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return QStringLiteral("JXParticleSource"); }
    QString objectName() const override { return QStringLiteral("LatticeSource"); }
    Core::Constants::ObjectType pluginType() const override
    {
        return Core::Constants::ObjectType::ObjectParticleSource;
    }
    Core::ObjectType objectType() const override { return Core::CategorySources; }
    Core::Object* createInstance() override { return new LatticeSource(this); }
};

} // namespace Merix::Test
