#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/connections.h"
#include "core/particles/particle_array.h"
#include "core/sensors/sensor.h"
#include "core/utility/color32.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Merix::Core {

class ParticleSolver;
class StatisticRegisterItemBase;

/// Shows the particles that the solvers on "DeletedParticles" deleted, coloured by the reason of deletion and each
/// visible from its deletion for a lifetime, and counts the deletions before the shown time by reason.
class DeletedParticlesVisualizer : public Sensor
{
    Q_OBJECT
    Q_PROPERTY(double scale READ particleScale WRITE setParticleScale)
    Q_PROPERTY(bool restrictLifeTime READ restrictLifeTime WRITE setRestrictLifeTime)
    Q_PROPERTY(double lifeTime READ lifeTime WRITE setLifeTime)
    Q_PROPERTY(Merix::Core::Color32 CFLViolationColor READ cflViolationColor WRITE setCflViolationColor)
    Q_PROPERTY(Merix::Core::Color32 stuckColor READ stuckColor WRITE setStuckColor)
    Q_PROPERTY(Merix::Core::Color32 highPressureColor READ highPressureColor WRITE setHighPressureColor)

public:
    /// The deleted-particle records of one solver as a particle set, with a "Color" column of their own in the
    /// solver's record set (never stored: it carries no flag).
    class DeletedParticlesArray : public ParticleArray
    {
    public:
        /// Adds "Color" to the solver's records; a null solver is refused ("DeletedParticlesVisualizer::
        /// DeletedParticleArray(pSolver): pSolver is null!", std::runtime_error), a record set that already has an
        /// enabled "Color" is the set's refusal ("Buffer name Color already in use!").
        DeletedParticlesArray(DeletedParticlesVisualizer* visualizer, ParticleSolver* solver);
        /// Removes "Color" again while the solver is known.
        ~DeletedParticlesArray() override;

        const BufferSet* particlesConst() const override;
        /// The solver's particle radius times the visualiser's scale.
        double particleRadius() const override;
        ParticleSolver* solver() const { return m_solver; }
        /// The solver is being deleted: the array no longer touches it.
        void forgetSolver() { m_solver = nullptr; }
        BufferSet::TypedBufferRef<Color32>& colors() { return m_colors; }

    private:
        DeletedParticlesVisualizer* m_visualizer;
        ParticleSolver* m_solver;
        BufferSet::TypedBufferRef<Color32> m_colors;
    };

    explicit DeletedParticlesVisualizer(PluginFactory* factory);
    ~DeletedParticlesVisualizer() override;

    ParticleDeletionSlot::Input& deletedParticlesInputSlot() { return m_deletedParticlesSlot; }
    /// The array of a connected solver, or null.
    DeletedParticlesArray* arrayOf(ParticleSolver* solver) const;

    /// The slot's add callback: an array for the solver (replacing an earlier one), then an update.
    void connectSolver(ParticleSolver* solver);
    /// The slot's cleanup callback.
    void disconnectSolver(ParticleSolver* solver, bool visualizerDestroyed, bool solverDestroyed);

    /// Recolours every array for the state's time and logs the counts; nothing without a state or before
    /// initialisation.
    void update(const SceneState* state, double dt) override;
    /// Each record's colour by its criterion, alpha 0 unless it was deleted strictly before `time` and, with a
    /// restricted lifetime, `time` lies strictly before its deletion plus the lifetime.
    void updateColorsBuffer(DeletedParticlesArray* array, double time);
    /// The three criterion counts and their sum as statistics.
    void updateStatistics(const std::vector<std::uint64_t>& counts);
    /// The cached-frame range from the records' times; (0, 0, false) without records.
    void updateCache();
    void deleteData(const Utility::DeleteRequest& request) override;

    double particleScale() const { return m_scale; }
    void setParticleScale(double scale);
    bool restrictLifeTime() const { return m_restrictLifeTime; }
    void setRestrictLifeTime(bool restrict);
    double lifeTime() const { return m_lifeTime; }
    void setLifeTime(double seconds);
    Color32 cflViolationColor() const { return m_cflViolationColor; }
    void setCflViolationColor(const Color32& color);
    Color32 stuckColor() const { return m_stuckColor; }
    void setStuckColor(const Color32& color);
    Color32 highPressureColor() const { return m_highPressureColor; }
    void setHighPressureColor(const Color32& color);

    bool gathersStatsInPostprocessing() const override { return true; }
    /// Every worker shows its own records: the view is its own worker object, so that its statistics take the
    /// distributed road and add the workers' counts.
    Object* getAssociatedMpiWorkerObject() override { return this; }
    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;
    bool singleWorkerProcessesSynchronizedFrames() const override { return false; }
    bool supportsMPISubstepUpdates() const override { return true; }

Q_SIGNALS:
    void particlesChanged();

private:
    void updateAtCurrentState();
    void storeColor(Color32& member, const Color32& color);

    ParticleDeletionSlot::Input m_deletedParticlesSlot;
    std::unordered_map<ParticleSolver*, std::shared_ptr<DeletedParticlesArray>> m_arrays;
    /// The solvers in connection order.
    std::vector<ParticleSolver*> m_order;
    bool m_restrictLifeTime = true;
    double m_lifeTime = 0.1;
    double m_scale = 1.0;
    Color32 m_cflViolationColor { 252, 0, 0, 255 };
    Color32 m_stuckColor { 252, 252, 252, 255 };
    Color32 m_highPressureColor { 152, 152, 152, 255 };
    std::vector<Color32*> m_colorsByCriterion;
    StatisticRegisterItemBase* m_totalStatistic = nullptr;
    std::vector<StatisticRegisterItemBase*> m_criterionStatistics;
};

} // namespace Merix::Core
