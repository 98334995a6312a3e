#pragma once

#include "core/buffers/buffer_set.h"
#include "core/geometry/line_geometry.h"
#include "core/particles/particle_array.h"
#include "core/sensors/sensor.h"
#include "core/utility/color32.h"

#include <string>
#include <vector>

namespace Merix::Core {

class ParticleProvider;
class StatisticRegisterItemBase;

/// Follows one particle, chosen by its ID, of the particle set connected to "Particles": shows it as a particle set
/// of one, moves to it, logs each of its attributes as a statistic of its own and draws its trajectory from the
/// recorded position and speed, coloured by the speed.
class SingleParticleTracker : public ParticleSensor, public ParticleArray
{
    Q_OBJECT
    Q_PROPERTY(int particleID READ particleId WRITE setParticleId)
    Q_PROPERTY(double maxVelocity READ maxVelocity WRITE setMaxVelocity)
    Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth)

public:
    explicit SingleParticleTracker(PluginFactory* factory);
    ~SingleParticleTracker() override;

    LineGeometry& lineGeometry() { return m_lineGeometry; }
    const LineGeometry& lineGeometry() const { return m_lineGeometry; }
    /// The particle source the tracked particle belongs to (the first connection); null while none is connected.
    ParticleProvider* particleProvider() const;

    int particleId() const { return m_particleId; }
    /// Another ID clears the recorded statistics and reads the particle at once.
    void setParticleId(int id);
    double maxVelocity() const { return m_maxVelocity; }
    void setMaxVelocity(double velocity);
    /// Drawn widths are this multiple of a fifth of the provider's particle radius.
    double lineWidth() const { return m_lineWidth; }
    void setLineWidth(double width);

    /// Looks the particle up, shows it, logs its attributes, moves to it and redraws the trajectory. The source's
    /// "Position" must be an enabled column of three floats and its "Color", when enabled, of Color32:
    /// "Buffer Position does not exist!" or "Buffer has wrong type!" (critical message, std::invalid_argument).
    void update(const SceneState* state, double dt) override;
    /// The same at a run's start from the first frame: of a liquid's particle only the columns its frames hold
    /// are logged, and the others hold no value (a step computes them), so that the start row is the start state
    /// on every run from there.
    void measureStartState(
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues, const SceneState* state) override;
    /// The polyline through the recorded positions, coloured by the recorded speed from 0 to the maximum velocity;
    /// none without the statistics "Position X", "Position Y", "Position Z" and "Velocity" or with fewer than two
    /// samples of all four.
    void updateTrajectory();
    StatisticRegisterItemBase* getOrCreateStatisticFloat(const std::string& name);
    StatisticRegisterItemBase* getOrCreateStatisticVec3f(const std::string& name, bool logNorm);

    const BufferSet* particlesConst() const override { return &m_particles; }
    /// The connected provider's radius; 1 unconnected.
    double particleRadius() const override;
    void colorizeParticles() override;
    Constants::ReturnType setColor(const Color32& color) override;
    bool cleanData() override;
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    bool gathersStatsInPostprocessing() const override { return true; }
    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;

private:
    /// The set of the connected source, or null.
    const BufferSet* sourceSet() const;
    void restart();
    /// update(); with `startState` as measureStartState() says.
    void track(bool startState);

    double m_lineWidth = 2.0;
    int m_particleId = 1;
    BufferSet m_particles;
    BufferSet::TypedBufferRef<Color32> m_colors;
    Color32 m_trackedColor;
    double m_maxVelocity = 10.0;
    LineGeometry m_lineGeometry;
};

} // namespace Merix::Core
