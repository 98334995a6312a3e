#pragma once

#include "core/field_interfaces/force_field.h"
#include "core/objects/connections.h"
#include "core/solver_components/iterative_solver_properties.h"
#include "core/solver_components/thermo_base_solver.h"
#include "core/solvers/sph_solver.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/viscosity/apparent_dynamic_viscosity.h"
#include "core/solvers/viscosity/viscosity_solver.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class Air;
class CohesionModelInterface;
class CohesionQualityUpdate;
class CompositeDeferredSolverStep;
class ImplicitViscositySolverStep;
class GeometryProvider;
class LineGeometry;
class ParticleRigid;
class RigidParticleSubsampling;
class SphRigid;
class SceneState;
class SolverGraph;
class SphDensityUpdate;
class ViscosityComputer;
struct VirtualWallLayer;
struct ViscosityProperties;

/// The layer every liquid and snow share on top of the SPH base: the liquid's own columns (surface flag and
/// area, shear and bulk viscosity), the viscosity and cohesion model objects chosen by its settings, the
/// implicit-viscosity, thermodynamics, evaporation and y+ components, the air input and the named solver steps
/// all liquids share in a time step. Life-cycle operations run on the simulation thread; the model queries only
/// read and are also called from the parallel particle loops.
class SphLiquidSolver : public SphSolver
{
    Q_OBJECT
    // The liquid's own settings.
    Q_PROPERTY(CohesionModel cohesionModel READ cohesionModel WRITE setCohesionModel)
    Q_PROPERTY(PerformanceMode cohesionPerformanceMode READ cohesionPerformanceMode WRITE setCohesionPerformanceMode)
    Q_PROPERTY(double cohesion MEMBER m_cohesion)
    Q_PROPERTY(double adhesion MEMBER m_adhesion)
    Q_PROPERTY(ViscosityModel viscosityModel READ viscosityModel WRITE setViscosityModel)
    Q_PROPERTY(double dynamicShearViscosity READ dynamicShearViscosity WRITE setDynamicShearViscosity)
    Q_PROPERTY(double dynamicBulkViscosity READ dynamicBulkViscosity WRITE setDynamicBulkViscosity)
    Q_PROPERTY(double flowBehaviorIndex READ flowBehaviorIndex WRITE setFlowBehaviorIndex)
    Q_PROPERTY(double yieldStress READ yieldStress WRITE setYieldStress)
    Q_PROPERTY(double stressGrowthExponent READ stressGrowthExponent WRITE setStressGrowthExponent)
    Q_PROPERTY(bool addArtificialViscosity MEMBER m_addArtificialViscosity)
    Q_PROPERTY(bool useLegacyViscosityValues READ useLegacyViscosityValues WRITE setUseLegacyViscosityValues)
    Q_PROPERTY(bool useViscosityForFriction READ useViscosityForFriction WRITE setUseViscosityForFriction)
    Q_PROPERTY(double shearFriction MEMBER m_shearFriction)
    Q_PROPERTY(double bulkFriction MEMBER m_bulkFriction)
    Q_PROPERTY(bool frictionDistanceCorrection MEMBER m_frictionDistanceCorrection)
    Q_PROPERTY(bool applyPositionIntegration MEMBER m_applyPositionIntegration)
    Q_PROPERTY(double vonKarmanConstant READ vonKarmanConstant WRITE setVonKarmanConstant)
    Q_PROPERTY(double turbulentPrandtlNumber READ turbulentPrandtlNumber WRITE setTurbulentPrandtlNumber)
    Q_PROPERTY(bool useCohesionAsAdhesion READ useCohesionAsAdhesion WRITE setUseCohesionAsAdhesion)
    Q_PROPERTY(double boundaryAdhesionFactor MEMBER m_boundaryAdhesionFactor)
    Q_PROPERTY(bool adaptiveTimestep READ adaptiveTimestep WRITE setAdaptiveTimestep)
    Q_PROPERTY(double fixedTimestep MEMBER m_fixedTimestep)
    Q_PROPERTY(
        bool predefinedStuckCoefficients READ predefinedStuckCoefficients WRITE setUsePredefinedStuckCoefficients)
    Q_PROPERTY(HighPressureAction highPressureAction MEMBER m_highPressureAction)
    Q_PROPERTY(bool computeDensityWithoutNeighbors MEMBER m_computeDensityWithoutNeighbors)
    Q_PROPERTY(bool thermodynamicsEnabled READ thermodynamicsEnabled WRITE setThermodynamicsEnabled STORED false)
    Q_PROPERTY(bool performanceMode READ performanceMode)
    Q_PROPERTY(bool serializePressure READ serializePressure WRITE setSerializePressure)
    Q_PROPERTY(double mass READ mass)
    // Settings held by the implicit viscosity component.
    Q_PROPERTY(
        int implicitViscosityMinIterations READ implicitViscosityMinIterations WRITE setImplicitViscosityMinIterations)
    Q_PROPERTY(
        int implicitViscosityMaxIterations READ implicitViscosityMaxIterations WRITE setImplicitViscosityMaxIterations)
    Q_PROPERTY(Merix::Core::IterativeSolverProperties::StoppingCriterion implicitViscosityStoppingCriterion READ
            implicitViscosityStoppingCriterion WRITE setImplicitViscosityStoppingCriterion)
    Q_PROPERTY(double implicitViscosityTolerance READ implicitViscosityTolerance WRITE setImplicitViscosityTolerance)
    Q_PROPERTY(bool implicitViscosityEnabled READ implicitViscosityEnabled WRITE setImplicitViscosityEnabled)
    Q_PROPERTY(
        bool implicitViscosityAfterPressure READ implicitViscosityAfterPressure WRITE setImplicitViscosityAfterPressure)
    Q_PROPERTY(Merix::Core::ViscositySolver::SolverInitialization implicitViscositySolverInitialization READ
            implicitViscositySolverInitialization WRITE setImplicitViscositySolverInitialization)
    // Settings held by the thermodynamics component.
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
    Q_PROPERTY(
        bool useTemperatureBasedViscosity READ useTemperatureBasedViscosity WRITE setUseTemperatureBasedViscosity)
    Q_PROPERTY(bool useTemperatureBasedDensity READ useTemperatureBasedDensity WRITE setUseTemperatureBasedDensity)
    Q_PROPERTY(bool distanceCorrectionThermo READ distanceCorrectionThermo WRITE setDistanceCorrectionThermo)
    Q_PROPERTY(double density READ thermalDensity)
    // Settings held by the evaporation component.
    Q_PROPERTY(bool performEvaporation READ performEvaporation WRITE setPerformEvaporation)
    Q_PROPERTY(bool anisothermal READ anisothermal WRITE setAnisothermal)
    Q_PROPERTY(double evapPrefactor READ evapPrefactor WRITE setEvapPrefactor)
    Q_PROPERTY(double evapPrefactorWindspeed READ evapPrefactorWindspeed WRITE setEvapPrefactorWindspeed)
    Q_PROPERTY(double maxEvapThicknessPerTimestep READ maxEvapThicknessPerTimestep WRITE setMaxEvapThicknessPerTimestep)
    Q_PROPERTY(double equilibrationDuration READ equilibrationDuration WRITE setEquilibrationDuration)
    Q_PROPERTY(
        Merix::Core::EvaporationSolver::ComputationMethod evpCompMethod READ evpCompMethod WRITE setEvpCompMethod)
    Q_PROPERTY(Merix::Core::EvaporationSolver::EquilibrationPhase equilibrationPhase READ equilibrationPhase WRITE
            setEquilibrationPhase)

public:
    // Key names are stored in scene files.
    enum class ViscosityModel : std::int32_t { None = 0, Newtonian = 1, HerschelBulkley = 2, XSPH = 3 };
    Q_ENUM(ViscosityModel)
    enum class CohesionModel : std::int32_t {
        None = 0,
        MerixCohesion = 3,
        PairwiseForce = 4,
        PotentialForce = 5,
        CSS = 6,
    };
    Q_ENUM(CohesionModel)
    enum class PerformanceMode : std::int32_t { Speed = 0, Quality = 1 };
    Q_ENUM(PerformanceMode)
    enum class HighPressureAction : std::int32_t { None = 0, Clamp = 1, Delete = 2 };
    Q_ENUM(HighPressureAction)

    /// Which model object a caller gets: the explicit acceleration of the liquid's own particles, or every other
    /// use (forces on solid samples, the quality cohesion step, the implicit viscosity solve).
    enum ModelCase : std::int32_t { ExplicitAcceleration = 0, OtherUse = 1 };

    /// Where a viscosity is read: one value for every particle, or the particle's column entry.
    struct ViscosityValueSource
    {
        bool uniform = true;
        BufferSet::TypedBufferRef<float> perParticle;
        float uniformValue = 0.0f;

        float operator[](std::size_t i) const { return uniform ? uniformValue : perParticle[i]; }
        /// Writes the entry of particle i. A uniform source refuses: critical message and std::logic_error
        /// "Trying to set a value inside a const buffer!".
        void set(std::size_t i, float value);
        void setUniform(float value)
        {
            uniform = true;
            uniformValue = value;
        }
    };

    /// The largest finite double: no limit on the time step.
    static constexpr double kNoLimit = std::numeric_limits<double>::max();
    /// The predefined stuck-prevention thresholds (normalised densities).
    static constexpr double kPredefinedStuckThreshold = 0.9;
    static constexpr double kPredefinedMaxDensityThreshold = 1.6;

    explicit SphLiquidSolver(PluginFactory* factory = nullptr);
    ~SphLiquidSolver() override;

    // Virtual operations of the liquid layer (sph_liquid_solver.cpp).
    /// Post-processing of the given liquids; the layer returns `value` unchanged.
    virtual double postProcess(
        const SceneState& state, const std::vector<SphLiquidSolver*>& liquids, double value) const;
    /// The pressure force of liquid particle `index` on a solid sample of weight `volume` at `offset` (liquid minus
    /// sample position) and `distance`: W V P_b ∇W with the boundary kernel of the density family, none for
    /// r ≤ 1e-6 or beyond the support. P_b is the sample's pressure as the pressure solve's boundary term sees it:
    /// the particle's pressure times the force coefficient, plus for a particle with pressure the rise to the sample
    /// along the acceleration the solve extrapolated with (sph_liquid_solver_rigid_forces.cpp).
    virtual Math::vec3f computeRigidPressureForce(
        unsigned int index, float volume, const Math::vec3f& offset, float distance) const;
    /// True where a derived liquid computes its own pressure force on solids (computeRigidPressureForce).
    virtual bool hasOwnRigidPressureForce() const { return false; }
    /// y+ component, cohesion and viscosity models and thermodynamics prepared for the current settings.
    virtual void prepareNonsimulationData();
    bool thermallyInteractsWithOtherObjects() const override;
    bool isLiquidSpacingSource() const override { return true; }
    bool refusesInvalidFrameParticles() const override { return true; }
    /// The active air objects on the "Air" input, in connection order, with their transforms updated.
    std::vector<Air*> getActiveAndUpdatedAirObjects() override;
    /// A further time-step limit of derived liquids; none here.
    virtual double computeMaxMiscTimestep() const { return kNoLimit; }
    /// Called for every particle whose new velocity was just stored; nothing here.
    virtual void integratedVelocityCallback(std::size_t, double) { }
    /// Moves particle i by its velocity over dt, the product formed in double precision.
    virtual void integrateParticlePosition(std::size_t i, double dt);

    // Life cycle (sph_liquid_solver.cpp).
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    void prepareForSimulation() override;
    void preprocess() override;
    void updateMpiQueryRadii() override;
    /// Active, and not evaporating.
    bool allowsParticleEmission() const override;
    /// The time step this liquid allows, given the largest speed of the moving solids (integration source).
    double computeRequiredTimestep(double solidSpeed) override;
    /// The base rule, then the thermodynamics and evaporation components' own.
    void setBufferCompressionError(BufferSet& set) override;
    void updatePairwiseKernels() override;
    void addPairwiseKernel(SphSolver* other, double pairSpacing) override;
    void setStuckPrevention(bool value) override;
    bool hasDistanceCorrection() const override;

    // Small answers (sph_liquid_solver.cpp).
    bool thermodynamicsActive() const override;
    bool thermodynamicsEnabled() const { return thermodynamicsActive(); }
    /// On: system type Closed; off: None; an unchanged answer changes nothing.
    void setThermodynamicsEnabled(bool on);
    /// Active now, or keyed to a type other than None within [t0, t1].
    bool thermodynamicsActiveWithinTimeRange(double t0, double t1) const;
    /// "performEvaporation" is keyed true at some time; the unkeyed value does not count.
    bool performsEvaporationEventually() const;
    /// Whether some solid of the scene uses the momentum (thermal) wall function; defined with the wall functions.
    bool useMomentumWallFunction() const;
    bool useThermalWallFunction() const;
    /// The particle world state of the liquid's scene; null outside a scene.
    ParticleWorldState* sceneWorldState() const { return scene() ? &sceneContext()->particleWorldState() : nullptr; }
    bool useWallFunctions() const { return useMomentumWallFunction() || useThermalWallFunction(); }
    bool isViscosityBufferNeeded() const;
    const CohesionModelInterface* getCohesionModelImpl(ModelCase c) const;
    /// The model towards `other`; the no-cohesion model for a partner without an entry.
    const CohesionModelInterface* getPairwiseCohesionModelImpl(const SphLiquidSolver* other, ModelCase c) const;
    /// As getPairwiseCohesionModelImpl, but null for a partner without an entry.
    const CohesionModelInterface* findPairwiseCohesionModel(const SphLiquidSolver* other, ModelCase c) const;
    const ViscosityComputer* getViscosityModelImpl(ModelCase c) const;
    void ensureHasYPlusComponent();
    /// {dynamicShearViscosity, dynamicBulkViscosity} as floats until temperature mappings arrive.
    ApparentDynamicViscosity<float> computeParticleViscosity(std::size_t i) const;

    // Per-particle passes (sph_liquid_solver_integration.cpp, sph_liquid_solver_viscosity_acceleration.cpp).
    std::unique_ptr<ParallelUtils::AbstractQueue> integrateVelocities(ParticleWorldState& state);
    std::unique_ptr<ParallelUtils::AbstractQueue> integratePositions(ParticleWorldState& state);
    struct ViscousCohesiveAcceleration
    {
        /// Viscosity, wall friction and coarse-level smoothing, plus cohesion and adhesion (m/s²).
        Math::vec3f acceleration;
        /// The largest squared relative speed towards a counted neighbour over the squared viscous part (s²);
        /// the largest double without a viscous part.
        double timestepMeasure;
    };
    /// The viscous and cohesive acceleration of particle i from its stored neighbours: solids (friction,
    /// adhesion; not those acting as virtual fluid particles), its own liquid and other liquids (viscosity,
    /// cohesion, smoothing towards liquids two or more levels coarser). A liquid of another spacing without a
    /// pairwise kernel or pairwise cohesion model adds nothing. Called from the concrete liquids' parallel loops:
    /// reads only, allocates nothing, takes no lock.
    ViscousCohesiveAcceleration viscosityAndCohesionAcceleration(unsigned int i) const;

    // Solver steps shared by all liquids (sph_liquid_solver_steps.cpp).
    SphDensityUpdate* createDensityStep(SolverGraph& graph);
    CompositeDeferredSolverStep* createIntegrateVelocitiesStep(SolverGraph& graph);
    CompositeDeferredSolverStep* createIntegratePositionsStep(SolverGraph& graph);
    CompositeDeferredSolverStep* createFillViscosityBufferStep(SolverGraph& graph);
    /// Null unless the cohesion is PotentialForce in Quality mode.
    CohesionQualityUpdate* createQualityCohesionStep(SolverGraph& graph);
    /// Null unless implicit viscosity is enabled.
    ImplicitViscositySolverStep* createImplicitViscosityStep(SolverGraph& graph);
    /// Nothing unless a scramble seed is set.
    void createScrambleNeighborListStep(SolverGraph& graph);

    // Settings and their rules (sph_liquid_solver_properties.cpp).
    void addProperties() override;
    void addPropertyGroups() override;
    using SphSolver::addPropertyGroups;
    void enableDisableProperties() override;
    /// Keyframes of `name` read over the particle temperature (°C) or over time; shown and keyable as given.
    void enableDisableTemperatureDependentProperty(
        const char* name, bool mappedToTemperature, bool shown, bool keyable);

    CohesionModel cohesionModel() const { return m_cohesionModel; }
    PerformanceMode cohesionPerformanceMode() const { return m_cohesionPerformanceMode; }
    double cohesion() const { return m_cohesion; }
    void setCohesion(double value) { m_cohesion = value; }
    double adhesion() const { return m_adhesion; }
    void setAdhesion(double value) { m_adhesion = value; }
    ViscosityModel viscosityModel() const { return m_viscosityModel; }
    /// Stores and rebuilds the viscosity model.
    void setViscosityModel(ViscosityModel model);
    double dynamicShearViscosity() const { return m_dynamicShearViscosity; }
    void setDynamicShearViscosity(double value) { m_dynamicShearViscosity = value; }
    double dynamicBulkViscosity() const { return m_dynamicBulkViscosity; }
    void setDynamicBulkViscosity(double value) { m_dynamicBulkViscosity = value; }
    double flowBehaviorIndex() const { return m_flowBehaviorIndex; }
    void setFlowBehaviorIndex(double value) { storeIfDifferent(m_flowBehaviorIndex, value); }
    double yieldStress() const { return m_yieldStress; }
    void setYieldStress(double value) { storeIfDifferent(m_yieldStress, value); }
    double stressGrowthExponent() const { return m_stressGrowthExponent; }
    void setStressGrowthExponent(double value) { storeIfDifferent(m_stressGrowthExponent, value); }
    bool addArtificialViscosity() const { return m_addArtificialViscosity; }
    void setAddArtificialViscosity(bool on) { m_addArtificialViscosity = on; }
    bool useLegacyViscosityValues() const { return m_useLegacyViscosityValues; }
    void setUseLegacyViscosityValues(bool on);
    bool useViscosityForFriction() const { return m_useViscosityForFriction; }
    void setUseViscosityForFriction(bool on);
    double shearFriction() const { return m_shearFriction; }
    double bulkFriction() const { return m_bulkFriction; }
    bool frictionDistanceCorrection() const { return m_frictionDistanceCorrection; }
    void setFrictionDistanceCorrection(bool on) { m_frictionDistanceCorrection = on; }
    bool applyPositionIntegration() const { return m_applyPositionIntegration; }
    double vonKarmanConstant() const { return m_vonKarmanConstant; }
    void setVonKarmanConstant(double value) { storeIfDifferent(m_vonKarmanConstant, value); }
    double turbulentPrandtlNumber() const { return m_turbulentPrandtlNumber; }
    void setTurbulentPrandtlNumber(double value) { storeIfDifferent(m_turbulentPrandtlNumber, value); }
    bool useCohesionAsAdhesion() const { return m_useCohesionAsAdhesion; }
    void setUseCohesionAsAdhesion(bool on);
    double boundaryAdhesionFactor() const { return m_boundaryAdhesionFactor; }
    bool adaptiveTimestep() const { return m_adaptiveTimestep; }
    void setAdaptiveTimestep(bool on);
    double fixedTimestep() const { return m_fixedTimestep; }
    bool predefinedStuckCoefficients() const { return m_predefinedStuckCoefficients; }
    HighPressureAction highPressureAction() const { return m_highPressureAction; }
    double pressureLimit() const { return m_pressureLimit; }
    bool computeDensityWithoutNeighbors() const { return m_computeDensityWithoutNeighbors; }
    /// Declared for older scenes only; always false.
    bool performanceMode() const { return false; }
    /// The serialise flag of the "Pressure" column.
    bool serializePressure() const { return columnIsPersistent("Pressure"); }
    void setSerializePressure(bool on) { setColumnPersistent("Pressure", on); }
    std::uint64_t scrambleSeed() const { return m_scrambleSeed; }
    void setScrambleSeed(std::uint64_t seed) { m_scrambleSeed = seed; }

    // Model selection and older scenes (sph_liquid_solver_models.cpp).
    std::unique_ptr<ViscosityComputer> createViscosityObject(ViscosityModel model);
    /// Replaces the viscosity model by one for the current `viscosityModel`, then refreshes the shown settings.
    void updateViscosityModel();
    std::unique_ptr<ViscosityProperties> compileViscosityProperties() const;
    std::unique_ptr<CohesionModelInterface> createCohesionObject(
        CohesionModel model, double spacing, unsigned long dimensionExponent);
    void updateCohesionModel();
    void setCohesionModel(CohesionModel model);
    void setCohesionPerformanceMode(PerformanceMode mode);
    static Properties::QuantityInfo compileCohesionQuantityInfo(CohesionModel model);
    void setUsePredefinedStuckCoefficients(bool on);
    /// stuckThreshold 0.9 and maxDensityThreshold 1.6.
    virtual void setPredefinedStuckValues();
    void updateStuckPreventionPropertyVisibility();
    virtual void convertViscosityValues(const QString& oldModelName);
    virtual void convertCohesionAndFriction(const std::vector<ParticleRigid*>& rigids, bool convertRigids);

    // Components and columns.
    AirSlot::Input& airInputSlot() { return m_airInput; }
    const AirSlot::Input& airInputSlot() const { return m_airInput; }
    ViscositySolver* implicitViscositySolver() const { return m_implicitViscosity.get(); }
    ThermoSolverFluid* thermoSolverFluid() const { return static_cast<ThermoSolverFluid*>(m_thermoSolver.get()); }
    EvaporationSolver* evaporationSolver() const { return m_evaporation.get(); }
    const ViscosityValueSource& shearViscositySource() const { return m_shearViscositySource; }
    const ViscosityValueSource& bulkViscositySource() const { return m_bulkViscositySource; }
    /// The pairwise cohesion models in list order.
    struct PairwiseCohesionEntry
    {
        std::int32_t solverKey;
        std::unique_ptr<CohesionModelInterface> model;
    };
    const std::vector<PairwiseCohesionEntry>& pairwiseCohesionModels() const { return m_pairwiseCohesionModels; }

    // The component settings as the liquid's properties.
    int implicitViscosityMinIterations() const { return m_implicitViscosity->minIterations(); }
    void setImplicitViscosityMinIterations(int value) { m_implicitViscosity->setMinIterations(value); }
    int implicitViscosityMaxIterations() const { return m_implicitViscosity->maxIterations(); }
    void setImplicitViscosityMaxIterations(int value) { m_implicitViscosity->setMaxIterations(value); }
    IterativeSolverProperties::StoppingCriterion implicitViscosityStoppingCriterion() const
    {
        return m_implicitViscosity->stoppingCriterion();
    }
    void setImplicitViscosityStoppingCriterion(IterativeSolverProperties::StoppingCriterion value)
    {
        m_implicitViscosity->setStoppingCriterion(value);
    }
    double implicitViscosityTolerance() const { return m_implicitViscosity->tolerance(); }
    void setImplicitViscosityTolerance(double value) { m_implicitViscosity->setTolerance(value); }
    bool implicitViscosityEnabled() const { return m_implicitViscosity->enabled(); }
    void setImplicitViscosityEnabled(bool on) { m_implicitViscosity->setEnabled(on); }
    bool implicitViscosityAfterPressure() const { return m_implicitViscosity->afterPressure(); }
    void setImplicitViscosityAfterPressure(bool on) { m_implicitViscosity->setAfterPressure(on); }
    ViscositySolver::SolverInitialization implicitViscositySolverInitialization() const
    {
        return m_implicitViscosity->solverInitialization();
    }
    void setImplicitViscositySolverInitialization(ViscositySolver::SolverInitialization value)
    {
        m_implicitViscosity->setSolverInitialization(value);
    }
    ThermoEnums::ThermodynamicSystemType thermodynamicSystemType() const;
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type);
    double heatCapacity() const;
    void setHeatCapacity(double value);
    double thermalConductivity() const;
    void setThermalConductivity(double value);
    bool averageConductivity() const;
    void setAverageConductivity(bool on);
    bool implicitThermoEnabled() const;
    void setImplicitThermoEnabled(bool on);
    bool applyFluidVolumeScaleFactor() const;
    void setApplyFluidVolumeScaleFactor(bool on);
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
    bool useTemperatureBasedViscosity() const;
    void setUseTemperatureBasedViscosity(bool on);
    bool useTemperatureBasedDensity() const;
    void setUseTemperatureBasedDensity(bool on);
    bool distanceCorrectionThermo() const;
    void setDistanceCorrectionThermo(bool on);
    /// Declared for the thermal component; read as the rest density, never written.
    double thermalDensity() const { return restDensity(); }
    bool performEvaporation() const { return m_evaporation->performEvaporation(); }
    void setPerformEvaporation(bool on) { m_evaporation->setPerformEvaporation(on); }
    bool anisothermal() const { return m_evaporation->anisothermal(); }
    void setAnisothermal(bool on) { m_evaporation->setAnisothermal(on); }
    double evapPrefactor() const { return m_evaporation->evapPrefactor(); }
    void setEvapPrefactor(double value) { m_evaporation->setEvapPrefactor(value); }
    double evapPrefactorWindspeed() const { return m_evaporation->evapPrefactorWindspeed(); }
    void setEvapPrefactorWindspeed(double value) { m_evaporation->setEvapPrefactorWindspeed(value); }
    double maxEvapThicknessPerTimestep() const { return m_evaporation->maxEvapThicknessPerTimestep(); }
    void setMaxEvapThicknessPerTimestep(double value) { m_evaporation->setMaxEvapThicknessPerTimestep(value); }
    double equilibrationDuration() const { return m_evaporation->equilibrationDuration(); }
    void setEquilibrationDuration(double value) { m_evaporation->setEquilibrationDuration(value); }
    EvaporationSolver::ComputationMethod evpCompMethod() const { return m_evaporation->evpCompMethod(); }
    void setEvpCompMethod(EvaporationSolver::ComputationMethod value) { m_evaporation->setEvpCompMethod(value); }
    EvaporationSolver::EquilibrationPhase equilibrationPhase() const { return m_evaporation->equilibrationPhase(); }
    void setEquilibrationPhase(EvaporationSolver::EquilibrationPhase value)
    {
        m_evaporation->setEquilibrationPhase(value);
    }

Q_SIGNALS:
    void cohesionModelChanged();
    void surfaceBufferUpdated();

private:
    /// Stores `value` unless it equals the current one (a NaN always counts as different).
    static void storeIfDifferent(double& member, double value)
    {
        if (!(member == value))
            member = value;
    }
    void installAirAndEmitterRules();

    AirSlot::Input m_airInput;
    BufferSet::TypedBufferRef<float> m_shearViscosities;
    BufferSet::TypedBufferRef<float> m_bulkViscosities;
    BufferSet::TypedBufferRef<float> m_surfaceAreas;
    BufferSet::TypedBufferRef<bool> m_onSurface;
    ViscosityValueSource m_shearViscositySource;
    ViscosityValueSource m_bulkViscositySource;
    std::unique_ptr<ViscositySolver> m_implicitViscosity;
    std::unique_ptr<EvaporationSolver> m_evaporation;
    bool m_applyPositionIntegration = true;
    ViscosityModel m_viscosityModel = ViscosityModel::Newtonian;
    CohesionModel m_cohesionModel = CohesionModel::PotentialForce;
    std::unique_ptr<LineGeometry> m_normalLines;
    /// The scene time at which the normal lines were built; -1 while there are none.
    double m_normalLinesTime = -1.0;
    bool m_adaptiveTimestep = true;
    double m_fixedTimestep = 0.0;
    double m_dynamicShearViscosity = 0.001;
    double m_dynamicBulkViscosity = 0.003;
    double m_flowBehaviorIndex = 1.0;
    double m_yieldStress = 0.0;
    double m_stressGrowthExponent = 100.0;
    bool m_addArtificialViscosity = false;
    bool m_useLegacyViscosityValues = false;
    bool m_useViscosityForFriction = true;
    double m_shearFriction = 0.001;
    double m_bulkFriction = 0.003;
    bool m_frictionDistanceCorrection = true;
    double m_cohesion = 0.072;
    double m_adhesion = 0.072;
    PerformanceMode m_cohesionPerformanceMode = PerformanceMode::Quality;
    double m_boundaryAdhesionFactor = 0.072;
    bool m_useCohesionAsAdhesion = true;
    double m_vonKarmanConstant = 0.41;
    double m_turbulentPrandtlNumber = 0.86;
    bool m_predefinedStuckCoefficients = true;
    HighPressureAction m_highPressureAction = HighPressureAction::Delete;
    double m_pressureLimit = 1e10;
    std::unique_ptr<CohesionModelInterface> m_cohesionModelObject;
    std::vector<PairwiseCohesionEntry> m_pairwiseCohesionModels;
    std::unique_ptr<ViscosityComputer> m_viscosityModelObject;
    std::unique_ptr<CohesionModelInterface> m_noCohesionModel;
    std::unique_ptr<ViscosityComputer> m_dummyViscosityModel;
    const ViscosityComputer* m_explicitViscosityModel = nullptr;
    std::uint64_t m_scrambleSeed = 0;
    bool m_computeDensityWithoutNeighbors = false;

    // ---- Force fields acting on the particles (sph_liquid_solver_force_fields.cpp) ----------------------------
public:
    /// One prepared force field: the field and what it prepared for this liquid; `data` is empty for a field
    /// that was not active at preparation.
    struct CachedForceFieldEntry
    {
        const ForceField* field = nullptr;
        std::shared_ptr<ForceField::AbstractCachedFluidData> data;
    };

    /// Releases the previous step's entries and prepares one per connection of the "ForceField" input, in
    /// connection order: an active field with the data its prepareParticleAccelerationAccess returns, any other
    /// with an empty entry. Called once on the thread that builds the explicit-acceleration work, before the
    /// particle loop; the entries live until the next call.
    void prepareForceFieldsForParticleAccelerationAccess();
    /// The single-precision sum of the prepared fields' accelerations of particle `particleIndex`, in connection
    /// order, from zero. Walks only the prepared entries, skipping empty ones, and never the live connections or
    /// states, so an edit between preparation and the loop cannot pair a field with missing data. Runs in the
    /// parallel particle loop: reads only, allocates nothing, takes no lock.
    Math::vec3f totalParticleAcceleration(unsigned particleIndex) const;
    const std::vector<CachedForceFieldEntry>& cachedForceFieldData() const { return m_cachedForceFieldData; }
    /// Particles per chunk of the force-field pass: each prepared field is asked once per chunk.
    static constexpr std::size_t kForceFieldChunk = 512;
    /// Appends to `queue` a map over the particles (count taken now) that sets item i of the returned array to
    /// totalParticleAcceleration(i), bit for bit, a chunk at a time: one particleAccelerations per prepared
    /// field and chunk instead of a virtual call per particle. The array is the liquid's, kept between steps
    /// (it grows with the particle count only) and valid until the next call; it is filled when the queue runs.
    const Math::vec3f* appendForceFieldAccelerations(ParallelUtils::AbstractQueue& queue);
    /// The pass of appendForceFieldAccelerations over `count` particles and the given entries, into `out`; the
    /// entries must live until the queue has run.
    static void appendForceFieldAccelerations(ParallelUtils::AbstractQueue& queue,
        const std::vector<CachedForceFieldEntry>& entries, std::size_t count, Math::vec3f* out);

private:
    std::vector<CachedForceFieldEntry> m_cachedForceFieldData;
    std::vector<Math::vec3f> m_forceFieldAccelerations;
    // ---- end of force fields ------------------------------------------------------------------------------------

    // ---- Per-step passes: viscosity columns and neighbour-list scrambling --------------------------------------
    // (sph_liquid_solver_viscosity_buffer.cpp, sph_liquid_solver_scrambling.cpp)
public:
    /// Null, with both value sources uniform at the model's constant viscosities, when no per-particle viscosity
    /// is needed; otherwise both sources per particle, both columns enabled, and a list that writes every
    /// particle's apparent viscosity into "shear viscosity" and "bullk viscosity".
    std::unique_ptr<ParallelUtils::AbstractQueue> fillViscosityBuffer(ParticleWorldState& state);
    /// Null with scramble seed 0 and on the MPI "_remote" copy; otherwise a list that permutes every particle's
    /// stored own and external neighbour lists by a generator seeded from the particle index and the seed.
    std::unique_ptr<ParallelUtils::AbstractQueue> scrambleNeighborLists();

private:
    /// (index, random key) pairs; one array per thread, kept between steps and only ever grown.
    using ScrambleScratch = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    std::vector<SPHEngineDetail::PerThreadSlot<ScrambleScratch>> m_scrambleScratch;
    // ---- end of per-step passes ---------------------------------------------------------------------------------
    // ---- Time-step limits (sph_liquid_solver_integration.cpp) and statistics (sph_liquid_solver_statistics.cpp) --
public:
    /// The CFL time step for the liquid's fastest particle or the solids' speed, whichever is larger; with
    /// noBoundaryGap also for the particles next to solids over half the spacing, the smaller of the two.
    double computeMaxCflTimestep(double solidSpeed) const;
    /// The positive root t of a t² + v t = d (one semi-implicit Euler step at constant acceleration), in the
    /// cancellation-free form 2 d / (v + √(4 a d + v²)); infinite for a = v = 0.
    double computeCflTimestep(double acceleration, double speed, double displacement) const;
    /// The stable step of explicit conduction while temperatures change; no limit otherwise.
    double computeMaxThermoTimestep() const;

    /// The particle solver's statistics, then the liquid's seventeen items in display order.
    void registerStatistics() override;
    /// Computes and logs the liquid's items 1 to 15 for the current step.
    void computeStatistics() override;
    /// The liquid's statistic items in registration order; null before registerStatistics.
    enum LiquidStatistic : std::size_t {
        kPressureMinimum,
        kPressureMaximum,
        kPressureAverage,
        kDensityMinimum,
        kDensityMaximum,
        kDensityAverage,
        kSpeedMinimum,
        kSpeedMaximum,
        kKineticEnergy,
        kMomentum,
        kAccelerationMaximum,
        kTemperatureMinimum,
        kTemperatureMaximum,
        kTemperatureAverage,
        kHeatContent,
        kCflTimeStep,
        kDeletedBySolver,
        kLiquidStatisticCount
    };
    StatisticRegisterItemBase* liquidStatistic(LiquidStatistic item) const { return m_liquidStatistics[item]; }
    double minDensity() const { return m_minDensity; }
    double maxDensity() const { return m_maxDensity; }
    double averageDensity() const { return m_averageDensity; }

private:
    /// Whether this solver replaces the layer's per-particle hooks; the passes skip the call when it does not.
    bool overridesIntegratedVelocityCallback();
    bool overridesIntegrateParticlePosition();

    std::array<StatisticRegisterItemBase*, kLiquidStatisticCount> m_liquidStatistics {};
    double m_minDensity = 0.0;
    double m_maxDensity = 0.0;
    double m_averageDensity = 0.0;
    // ---- end of time-step limits and statistics ----------------------------------------------------------------

    // ---- Explicit viscosity and cohesion, forces on solids (sph_liquid_solver_viscosity_acceleration.cpp, ------
    // ---- sph_liquid_solver_rigid_forces.cpp) --------------------------------------------------------------------
public:
    /// The friction pair of particle i against solids before the solid's own factor: (shearFriction, bulkFriction)
    /// without useViscosityForFriction; with it the particle's viscosity pair, from the value sources while the
    /// scene simulates on a liquid without MPI worker object, else from the viscosity model (the sources are not
    /// filled then).
    ApparentDynamicFriction<float> apparentDynamicFrictionCoefficient(std::size_t i) const;
    /// fluidPrefactor(cohesion) of the cohesion model object.
    double effectiveCohesionCoefficient_uniform() const;
    /// boundaryPrefactor(solid's adhesion, x) of the cohesion model object, x the uniform cohesion coefficient
    /// with useCohesionAsAdhesion or another model than PotentialForce, else fluidPrefactor(boundaryAdhesionFactor).
    double effectiveAdhesionCoefficient(const SphRigid& solid) const;
    /// cohesion towards a liquid of the same phase master (the liquid itself, its resolution levels), else adhesion.
    double totalCohesion(const SphLiquidSolver* other) const;
    /// Adds the pressure, friction and adhesion force of particle i on sample j of `cell` (velocity `sampleVelocity`,
    /// area factor `areaFactor`) to the three accumulators; a deleted particle (Flags 1) adds nothing. Friction and
    /// adhesion use the models of every other use (also with implicit viscosity or quality cohesion). `layer` is
    /// the cell's VirtualWallLayer towards this liquid (VirtualWallLayer::of), whose lattice volume and partner the
    /// pressure counts as the liquid does. Components outside the solver's dimension are zeroed in all three.
    void computeRigidForce(const RigidParticleSubsampling* cell, unsigned int j, const Math::vec3f& sampleVelocity,
        unsigned int i, float areaFactor, const VirtualWallLayer& layer, Math::vec3f& pressureForce,
        Math::vec3f& frictionForce, Math::vec3f& adhesionForce) const;
    /// What computeRigidForce reads of the liquid, its models and the solid for every pair of one cell, read once
    /// for a pass over the cell's pairs; the pair terms with it are those of computeRigidForce, bit for bit. Valid
    /// while the liquid's settings, columns and pressure solve stay as they were when it was made.
    struct RigidForceTerms
    {
        const RigidParticleSubsampling* cell = nullptr;
        const SphRigid* solid = nullptr;
        const ViscosityComputer* viscosity = nullptr;
        const CohesionModelInterface* cohesion = nullptr;
        /// The cohesion model is the quality potential force (called without dispatch).
        bool qualityCohesion = false;
        const float* volumeScales = nullptr;
        const Math::vec3f* samples = nullptr;
        const Math::vec3f* accelerations = nullptr;
        const Math::matrix33f* corrections = nullptr;
        /// The friction pair of every particle where it does not depend on the particle.
        ApparentDynamicFriction<float> phi {};
        bool particleFriction = false;
        /// The particle's friction pair from the viscosity value sources (apparentDynamicFrictionCoefficient).
        bool frictionFromSources = false;
        /// effectiveAdhesionCoefficient × samplingCorrection, before the rest density's prefactor.
        double adhesionFactor = 0.0;
        /// The adhesion coefficient of every particle where the rest density is the liquid's own.
        double adhesion = 0.0;
        float areaFactor = 1.0f;
        /// The distance from which on the friction term is zero (ViscosityComputer::boundaryReach).
        float frictionReach = 0.0f;
        float correction = 1.0f;
        float particleMass = 0.0f;
        float particleVolume = 0.0f;
        /// 1 / the support radius of the density family's boundary kernel (0: no kernel, every pair passes its test).
        float inverseSupport = 0.0f;
        /// A derived liquid's own pressure force (computeRigidPressureForce) takes the place of the layer's.
        bool ownPressureForce = false;
    };
    RigidForceTerms rigidForceTerms(const RigidParticleSubsampling& cell, float areaFactor) const;
    /// computeRigidForce with the terms of the pair's cell; a null `sampleVelocity` is the cell's own
    /// (RigidParticleSubsampling::particleVelocity), read only where the friction reaches.
    void computeRigidForce(const RigidForceTerms& terms, unsigned int j, const Math::vec3f* sampleVelocity,
        unsigned int i, const VirtualWallLayer& layer, Math::vec3f& pressureForce, Math::vec3f& frictionForce,
        Math::vec3f& adhesionForce) const;

private:
    /// The per-particle sums of the explicit pass and of the colourings, with access to the neighbours' columns.
    friend struct LiquidNeighborSums;
    friend class ParticleInteractor;
    friend class ThermoSolverFluid;
    // ---- end of explicit viscosity and cohesion -----------------------------------------------------------------

    // ---- Colouring by derived quantities and the surface display (sph_liquid_solver_coloring.cpp, -------------
    // ---- sph_liquid_solver_surface_display.cpp) -----------------------------------------------------------------
public:
    /// A fresh density summation (without stuck deletion), the statistics, then the densities.
    void colorizeDensityBased() override;
    /// The display's density summation over the particles held now (needs the scene's collider).
    bool recomputeDensity() override;

private:
    /// The density step of the display, thinning a freshly filled closed domain only with `thin`.
    void computeDensityForDisplay(bool thin);

public:
    /// The velocity divergence Σ w (v_j − v_i)·∇W_ij over the own, other-liquid and solid neighbours.
    void colorizeDivergenceBased() override;
    /// |Σ w (v_j − v_i) × ∇W_ij| over the same neighbours.
    void colorizeVorticityBased() override;
    /// By the thermal component's "temperature" column when it is enabled, else all at the set temperature.
    void colorizeTemperatureBased() override;
    /// By the y+ component's column; the None colouring while the liquid uses no wall function.
    void colorizeYPlusBased() override;
    /// kRed for surface particles, kBlue for the others; without a surface column every particle at value 0.
    void colorizeSurfaceParticles() override;

    /// Detects the surface particles (by normals, or by area), writes "<cache data path>_surface.csv" and switches
    /// the colouring to SurfaceParticles. Without an enabled "isOnSurface" column only a critical message. An
    /// unsaved scene (no cache path) and a file that cannot be written are warned about; the mode still changes.
    void computeAndShowSurfaceParticles(bool useNormals, bool option);
    /// Runs the normal detector and rebuilds one green line of one spacing along each particle's normal; with
    /// `mark` the detector's flags go into "isOnSurface".
    void updateNormalGeometry(bool option, bool mark);
    /// The normal lines while they are of the current scene time; at another time they are dropped.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

protected:
    /// The surface detectors the display drives (SurfaceParticlesAndArea, SurfaceParticlesAndNormal); a seam for
    /// liquids and tests that detect otherwise.
    virtual void detectSurfaceByArea(bool option, bool verbose);
    virtual void detectSurfaceNormals(const std::function<void(int, bool, Math::vec3f, float)>& report, bool option);
    /// The pairwise kernels of all SPH solvers of the manager and the stored lists at the scene time, when the
    /// liquid has a collider and a scene.
    void updateNeighborsForDisplay();

private:
    /// Every particle's value once through `value(i)`, the range from those values (or the colour keys without
    /// the automatic range), then the colours from the stored values.
    template <class F>
    void colorizeGenericStored(const QString& label, const F& value);
    // ---- end of colouring and surface display -------------------------------------------------------------------
};

} // namespace Merix::Core
