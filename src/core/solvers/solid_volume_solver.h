#pragma once

#include "core/solver_components/iterative_solver_properties.h"
#include "core/solver_components/thermo_base_solver.h"
#include "core/solvers/static_sph_solver.h"
#include "core/steps/solver_step.h"
#include "core/storage/storage_path_values.h"
#include "core/utility/defer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ColliderObject;
class ParticleWorldState;
class SceneState;
class SolverGraph;
class StatisticRegisterItemBase;
class ThermoSolverSolidVolume;

namespace Storage {
template <class PathValues>
class StorageItem;
}

/// The inside of a solid as SPH particles that conduct heat. The particles sit fixed in the object's frame and
/// follow only its placement; the solver knows the solid's volume and mass from them, relaxes freshly sampled
/// particles towards the rest density, merges fine particles into coarse ones along a chain of solid volumes of
/// different resolution, and carries its own thermal solver. The fixed buffers ("ID", "objectSpacePosition" and
/// the volume weights) are stored once per change as static data; later frames refer to that file. Everything
/// runs on the thread that drives the scene; the per-particle passes run in the parallel runtime.
class SolidVolumeSolver : public StaticSphSolver, public SolverGraphBuilder
{
    Q_OBJECT
    Q_PROPERTY(double volume READ volume)
    Q_PROPERTY(double mass READ mass)
    Q_PROPERTY(double maxCorrectionIterations MEMBER m_maxCorrectionIterations)
    Q_PROPERTY(double maxAllowedAvgErrorFactor MEMBER m_maxAllowedAvgErrorFactor)
    // Settings held by the thermal solver.
    Q_PROPERTY(Merix::Core::ThermoEnums::ThermodynamicSystemType thermodynamicSystemType READ thermodynamicSystemType
            WRITE setThermodynamicSystemType)
    Q_PROPERTY(double heatCapacity READ heatCapacity WRITE setHeatCapacity)
    Q_PROPERTY(double thermalConductivity READ thermalConductivity WRITE setThermalConductivity)
    Q_PROPERTY(bool averageConductivity READ averageConductivity WRITE setAverageConductivity)
    Q_PROPERTY(bool implicitThermoEnabled READ implicitThermoEnabled WRITE setImplicitThermoEnabled)
    Q_PROPERTY(bool applyFluidVolumeScaleFactor READ applyFluidVolumeScaleFactor WRITE setApplyFluidVolumeScaleFactor)
    Q_PROPERTY(Merix::Core::ThermoEnums::ConvergenceCriterion convergenceCriterion READ convergenceCriterion WRITE
            setConvergenceCriterion)
    Q_PROPERTY(int implicitThermoMinIterations READ implicitThermoMinIterations WRITE setImplicitThermoMinIterations)
    Q_PROPERTY(int implicitThermoMaxIterations READ implicitThermoMaxIterations WRITE setImplicitThermoMaxIterations)
    Q_PROPERTY(Merix::Core::IterativeSolverProperties::StoppingCriterion implicitThermoStoppingCriterion READ
            implicitThermoStoppingCriterion WRITE setImplicitThermoStoppingCriterion)
    Q_PROPERTY(double implicitThermoTolerance READ implicitThermoTolerance WRITE setImplicitThermoTolerance)

public:
    /// The object-mask bit of solid volumes; neighbour filters and the correction select the particles by it.
    static constexpr std::uint32_t kSolidVolumeObjectMask = 32;
    /// The buffer flag of the static data.
    static constexpr std::uint32_t kFlagStaticData = 1024;
    /// First bytes of a static-data file holding the buffers, and of one referring to another frame's file.
    static constexpr std::uint32_t kStaticDataMagic = 0xF001F004u;
    static constexpr std::uint32_t kStaticDataReferenceMagic = 0xF001F005u;
    /// Why the static-data file at `path` that holds the buffers cannot be read, judged cheaply without decoding it:
    /// it cannot be opened, it holds no static data, or its buffer stream is shorter than its headers say (each
    /// column's byte count against the bytes left). Empty when nothing of that is wrong. A save-as and a crop ask it
    /// of the static data they keep or hand on (the storage item's data check), the frame load before it decodes.
    static QString staticDataDamage(const QString& path);
    static constexpr const char* kHeuristicsStep = "SolidVolumeRunHeuristics";
    static constexpr const char* kCoarseningStep = "SolidVolumeCoarsening";
    static constexpr const char* kCorrectionStep = "Solid Volume Position Correction";
    static constexpr const char* kFinalizeStep = "Finalize Explicit Thermo";
    static constexpr const char* kExplicitThermoStep = "Solid Volume Explicit Thermo";
    static constexpr const char* kIntegrateTemperatureStep = "Integrate Temperature";

    explicit SolidVolumeSolver(PluginFactory* factory);
    ~SolidVolumeSolver() override;

    // Settings.
    void registerStatistics() override;
    /// volume and mass (read only), the two correction settings (advanced), the SPH solver's and the thermal
    /// solver's properties; restDensity's text and the six colourings that mean something for a solid.
    void addProperties() override;
    void addPropertyGroups() override;
    using StaticSphSolver::addPropertyGroups;
    void enableDisableProperties() override;

    // Life cycle.
    bool initInstance(Constants::InitMode mode) override;
    void prepareForSimulation() override;
    /// The thermal solver's preprocessing and the particle count the statistics read; no SPH preprocessing.
    void preprocess() override;
    void loadFrameDataCallback() override { }
    /// With static data written, the new particles replace all others: a solid is refilled whole.
    std::pair<unsigned int, unsigned int> addParticles(const BufferSet& particles, bool startScripted) override;
    /// Every rebuild of the object-space positions makes the next save write a full static-data file.
    void updateObjectSpaceParticles() override;
    /// Resampling changed the particles (a non-virtual notice of the particle solver: the chain's coarsening
    /// calls it directly).
    void notifyRefinement();
    /// The same, and the chain no longer waits for a coarsening.
    void notifyCoarsening();

    // Mass and volume.
    double volume() const { return m_volume; }
    /// The SPH solver's mass, then, once initialised, the volume as Σ scale factor × particle volume and the mass
    /// volume × restDensity (0 when that is not positive). Disabled scale factors are a critical message and
    /// std::runtime_error "particleVolumeScaleFactors must be enabled before calling setMass()!".
    void setMass() override;

    // Time step, heat and statistics.
    /// maxTimestep, or the smaller thermal limit while heat is conducted; a limit below 1e-10 aborts ("Computed
    /// timestep due to thermodynamics for <name> is zero. Aborting the simulation.").
    double computeRequiredTimestep(double timestep) override;
    /// No numerical limit of its own.
    double numericalTimestepLimit() const override;
    void setBufferCompressionError(BufferSet& set) override;
    void computeStatistics() override;
    void colorizeTemperatureBased() override;
    bool hasDistanceCorrection() const override;
    void addSimulationBuffers() override;
    /// Heat is exchanged with other objects in a closed system only.
    bool thermallyInteractsWithOtherObjects() const override;
    /// T += dt × dT/dt for every simulation particle while heat is conducted; bit 0x4 of "Flags" is cleared always.
    std::unique_ptr<ParallelUtils::AbstractQueue> integrateTemperatures(ParticleWorldState& state);
    /// "Integrate Temperature" after "Set Integration Timestep" while heat is conducted.
    void setupSolverGraphForIntegration(SolverGraph& graph);

    // Steps.
    void setupSolverGraphBeforeTimestepComputation(SolverGraph& graph) override;
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) override;
    /// The coarsening of a chain, run for its coarsest solver: two simplification passes over the collider
    /// objects of the chain, coarsest first, each followed by a collider update. Nothing without a BVH collider,
    /// a scene or a second object.
    void runChainCoarsening(ParticleWorldState& state);
    /// The chain's collider objects, coarsest first; missing ones and those of inactive solvers are left out.
    std::vector<ColliderObject*> chainColliderObjects();
    /// After the correction (when `run`): object-space positions from the corrected world positions; always: the
    /// correction's allowed errors freed.
    void finalizeStep(bool run);
    /// The substeps a correction setting allows: truncated toward zero, at least 1; NaN gives 1 and values past
    /// the unsigned range its maximum.
    static std::uint32_t correctionSubsteps(double iterations);

    // Static data and frame files.
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    /// Restores the static buffers first, then the per-frame ones. A failed static load fails the frame: its
    /// particles would otherwise keep stale positions and weights.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    /// The full static-data file (when none was written since the last change, or the particles are not those it
    /// holds) or a reference to it, for the current frame, written through a temporary file renamed into place.
    bool saveStaticBuffers(const SceneState& state);
    Constants::ReturnType loadStaticBuffers(const SceneState& state);
    /// Sets or clears the per-frame flag of the named buffer; the guard restores the former state.
    Defer temporarilyTogglePersistentBufferFlag(bool on, const std::string& name);
    /// Takes the static buffers and "Position" out of the per-frame files for as long as the guards live.
    void prepareTransientIO(std::vector<Defer>& list);
    /// The export leaves out the object-space positions.
    void writeParticlesToCSV(const QString& path) override;

    double maxCorrectionIterations() const { return m_maxCorrectionIterations; }
    void setMaxCorrectionIterations(double value) { m_maxCorrectionIterations = value; }
    double maxAllowedAvgErrorFactor() const { return m_maxAllowedAvgErrorFactor; }
    void setMaxAllowedAvgErrorFactor(double value) { m_maxAllowedAvgErrorFactor = value; }
    bool runCoarsening() const { return m_runCoarsening; }
    void setRunCoarsening(bool run) { m_runCoarsening = run; }
    std::int32_t staticDataFrame() const { return m_staticDataFrame; }
    Storage::StorageItem<Storage::ModelFramePathValues>* staticDataItem() const { return m_staticDataItem; }
    ThermoSolverSolidVolume* thermoSolverSolidVolume() const;
    /// The statistic items "Temperature" minimum, maximum, average and "Heat Content"; null before registration.
    StatisticRegisterItemBase* temperatureStatistic(std::size_t index) const
    {
        return index < m_temperatureStatistics.size() ? m_temperatureStatistics[index] : nullptr;
    }

    // The thermal solver's settings.
    ThermoEnums::ThermodynamicSystemType thermodynamicSystemType() const;
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type);
    double heatCapacity() const;
    void setHeatCapacity(double value);
    double thermalConductivity() const;
    void setThermalConductivity(double value);
    bool averageConductivity() const;
    void setAverageConductivity(bool value);
    bool implicitThermoEnabled() const;
    void setImplicitThermoEnabled(bool value);
    bool applyFluidVolumeScaleFactor() const;
    void setApplyFluidVolumeScaleFactor(bool value);
    ThermoEnums::ConvergenceCriterion convergenceCriterion() const;
    void setConvergenceCriterion(ThermoEnums::ConvergenceCriterion value);
    int implicitThermoMinIterations() const;
    void setImplicitThermoMinIterations(int value);
    int implicitThermoMaxIterations() const;
    void setImplicitThermoMaxIterations(int value);
    IterativeSolverProperties::StoppingCriterion implicitThermoStoppingCriterion() const;
    void setImplicitThermoStoppingCriterion(IterativeSolverProperties::StoppingCriterion value);
    double implicitThermoTolerance() const;
    void setImplicitThermoTolerance(double value);

protected:
    /// Clears the per-frame flag and flag 8 of the named buffer (when it exists).
    void clearFrameFlags(const char* name);

    double m_volume = 0.0;
    double m_maxCorrectionIterations = 25.0;
    double m_maxAllowedAvgErrorFactor = 0.0005;
    bool m_runCoarsening = false;
    std::int32_t m_staticDataFrame = 0;
    /// The particles of the full static-data file that later frames refer to.
    std::size_t m_staticDataParticles = 0;
    Storage::StorageItem<Storage::ModelFramePathValues>* m_staticDataItem = nullptr;
    std::vector<StatisticRegisterItemBase*> m_temperatureStatistics;
};

} // namespace Merix::Core
