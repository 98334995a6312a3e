#include "core/solvers/sph_liquid_solver.h"

#include "core/buffers/typed_buffer.h"
#include "core/geometry/line_geometry.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/viscosity/viscosity_computer.h"
#include "core/solvers/viscosity/y_plus_component.h"
#include "core/workers/halo/particle_object.h"

#include <QtCore/QDebug>
#include <QtCore/QVariant>

namespace Merix::Core {

SphLiquidSolver::SphLiquidSolver(PluginFactory* factory)
    : SphSolver(factory)
    , m_airInput(this, this)
{
    m_fixedTimestep = numericalTimestepLimit();
    // The layer's own values, also under a derived liquid that predefines others.
    SphLiquidSolver::setPredefinedStuckValues();
    setShowStatistics(true);

    m_particles.addDisabledUniqueBuffer<bool>("isOnSurface", false, &m_onSurface);
    m_particles.addDisabledUniqueBuffer<float>("surfaceArea", false, &m_surfaceAreas);
    m_particles.addDisabledUniqueBuffer<float>("shear viscosity", true, &m_shearViscosities);
    m_particles.addDisabledUniqueBuffer<float>("bullk viscosity", true, &m_bulkViscosities);
    m_shearViscositySource.perParticle.bind(m_shearViscosities.buffer());
    m_bulkViscositySource.perParticle.bind(m_bulkViscosities.buffer());
    m_normalLines = std::make_unique<LineGeometry>();

    m_viscosityModelObject = createViscosityObject(m_viscosityModel);
    updateCohesionModel();

    m_implicitViscosity = std::make_unique<ViscositySolver>(this, QStringLiteral("implicitViscosity"));
    m_thermoSolver = std::make_unique<ThermoSolverFluid>(this);
    m_evaporation = std::make_unique<EvaporationSolver>(this);
    m_noCohesionModel = std::make_unique<CohesionModelNone>(this);
    m_dummyViscosityModel
        = std::make_unique<ViscosityComputerImplementation<DummyViscosity, DummyDivergenceDiscretization>>(this);
    m_explicitViscosityModel = m_viscosityModelObject.get();

    SphSolver::spacingChangedCallback();
    installAirAndEmitterRules();
}

SphLiquidSolver::~SphLiquidSolver() = default;

void SphLiquidSolver::installAirAndEmitterRules()
{
    addBuiltInSlot(&m_airInput);
    m_airInput.registerAddCallback([this](Air*) { m_evaporation->updatePerformEvaporation(); });
    m_airInput.registerRemoveCallback([this](Air*) { m_evaporation->updatePerformEvaporation(); });
    // A solid's volume is emitted into solids, never into a liquid; the class name keeps the sources out of
    // this file.
    m_particleEmitterInput.registerCompatibilityTest([](const ConnectionSlotInterface& other) {
        const Node* node = other.getNode();
        return !node || !node->inherits("Merix::Core::SolidVolumeSource");
    });
}

// Virtual operations of the liquid layer.

double SphLiquidSolver::postProcess(const SceneState&, const std::vector<SphLiquidSolver*>&, double value) const
{
    return value;
}

void SphLiquidSolver::prepareNonsimulationData()
{
    ensureHasYPlusComponent();
    m_cohesionModelObject->preprocess(m_cubicSplineKernels.own().spacing());
    m_viscosityModelObject->preprocess(compileViscosityProperties());
    m_thermoSolver->preprocess();
}

bool SphLiquidSolver::thermallyInteractsWithOtherObjects() const
{
    return static_cast<std::int32_t>(thermodynamicSystemType()) > 2;
}

std::vector<Air*> SphLiquidSolver::getActiveAndUpdatedAirObjects()
{
    std::vector<Air*> airs;
    m_airInput.forEachConnectedObject([&airs](Air* air) {
        if (air->isActive(true))
            airs.push_back(air);
    });
    return airs;
}

void SphLiquidSolver::integrateParticlePosition(std::size_t i, double dt)
{
    const Math::vec3f& v = m_velocities[i];
    Math::vec3f& x = m_positions[i];
    for (int k = 0; k < 3; ++k)
        x[k] += static_cast<float>(static_cast<double>(v[k]) * dt);
}

// Life cycle.

Constants::ReturnType SphLiquidSolver::loadFrameData(const SceneState& state)
{
    ensureHasYPlusComponent();
    const Constants::ReturnType result = ParticleSolver::loadFrameData(state);
    prepareNonsimulationData();
    return result;
}

void SphLiquidSolver::prepareForSimulation()
{
    SphSolver::prepareForSimulation();
    m_synchronizer.setUseBigObject(
        m_cohesionModel == CohesionModel::PotentialForce && m_cohesionPerformanceMode == PerformanceMode::Quality);
    if (!columnIsPersistent("Pressure")) {
        // Pressures are then never carried over from a loaded frame.
        m_pressures.buffer()->setDefaultValue(0.0f);
        m_pressures.buffer()->resetData();
    }
    if (property("consoleDebug").toBool())
        qInfo().noquote() << objectName() << " prepared for simulation. The solver currently has " << getNumParticles()
                          << " particles.";
    m_thermoSolver->prepareForSimulation();
    m_evaporation->prepareForSimulation();
    m_implicitViscosity->resetRunWarnings();
}

void SphLiquidSolver::preprocess()
{
    prepareNonsimulationData();
    m_explicitViscosityModel
        = m_implicitViscosity->enabled() ? m_dummyViscosityModel.get() : m_viscosityModelObject.get();
    setNumUnscriptedParticles(m_isMpiRemoteObject ? getNumParticles() : 0);
    // A worker object's kernels read its remote copy's models (cohesion prefactors, viscosity) for every pair that
    // reaches into another worker's box; the copy takes part in no solver graph, so its models are refreshed here.
    if (auto* remote = isMpiWorkerObject() ? dynamic_cast<SphLiquidSolver*>(mpiRemoteObject()) : nullptr)
        remote->SphLiquidSolver::preprocess();
}

void SphLiquidSolver::updateMpiQueryRadii()
{
    SphSolver::updateMpiQueryRadii();
    if (!isMpiWorkerObject())
        return;
    if (m_cohesionModel == CohesionModel::PotentialForce && m_cohesionPerformanceMode == PerformanceMode::Quality)
        if (MPI::ParticleObject* big = getMpiBigParticleObject())
            big->setQueryRadius(m_cohesionModelObject->supportRadius());
}

bool SphLiquidSolver::allowsParticleEmission() const
{
    return behavior() == NodeState::active && !m_evaporation->performEvaporation();
}

void SphLiquidSolver::setBufferCompressionError(BufferSet& set)
{
    SphSolver::setBufferCompressionError(set);
    m_thermoSolver->updateBufferCompressionError();
    m_evaporation->updateBufferCompressionError();
}

void SphLiquidSolver::updatePairwiseKernels()
{
    m_pairwiseCohesionModels.clear();
    SphSolver::updatePairwiseKernels();
}

void SphLiquidSolver::addPairwiseKernel(SphSolver* other, double pairSpacing)
{
    SphSolver::addPairwiseKernel(other, pairSpacing);
    auto* liquid = dynamic_cast<SphLiquidSolver*>(other);
    if (!liquid)
        return;
    std::unique_ptr<CohesionModelInterface> model
        = createCohesionObject(m_cohesionModel, pairSpacing, dimensionExponent());
    model->preprocess(pairSpacing);
    m_pairwiseCohesionModels.push_back({ static_cast<std::int32_t>(liquid->uniqueID()), std::move(model) });
}

void SphLiquidSolver::setStuckPrevention(bool value)
{
    SphSolver::setStuckPrevention(value);
    updateStuckPreventionPropertyVisibility();
}

bool SphLiquidSolver::hasDistanceCorrection() const
{
    if (m_frictionDistanceCorrection)
        return true;
    return thermodynamicsActive() && thermoSolverFluid()->distanceCorrectionThermo();
}

// Small answers.

bool SphLiquidSolver::thermodynamicsActive() const
{
    return thermodynamicSystemType() != ThermoEnums::ThermodynamicSystemType::None;
}

void SphLiquidSolver::setThermodynamicsEnabled(bool on)
{
    if (on == thermodynamicsEnabled())
        return;
    setThermodynamicSystemType(
        on ? ThermoEnums::ThermodynamicSystemType::Closed : ThermoEnums::ThermodynamicSystemType::None);
}

bool SphLiquidSolver::thermodynamicsActiveWithinTimeRange(double t0, double t1) const
{
    if (thermodynamicsActive())
        return true;
    Keyframes* keyframes = KeyframeManager::keyframes(this);
    return keyframes
        && keyframes->hasOtherKeyThanValueInRange(QStringLiteral("thermodynamicSystemType"), t0, t1,
            QVariant::fromValue(ThermoEnums::ThermodynamicSystemType::None));
}

bool SphLiquidSolver::performsEvaporationEventually() const
{
    Keyframes* keyframes = KeyframeManager::keyframes(this);
    return keyframes
        && keyframes->hasKeyWithValueInRange(QStringLiteral("performEvaporation"), 0.0, kNoLimit, QVariant(true));
}

bool SphLiquidSolver::isViscosityBufferNeeded() const
{
    if (m_isMpiRemoteObject)
        return false;
    return thermoSolverFluid()->useTemperatureBasedViscosity() || m_viscosityModel == ViscosityModel::HerschelBulkley
        || useMomentumWallFunction();
}

const CohesionModelInterface* SphLiquidSolver::getCohesionModelImpl(ModelCase c) const
{
    if (c == ExplicitAcceleration && m_cohesionModel == CohesionModel::PotentialForce
        && m_cohesionPerformanceMode == PerformanceMode::Quality)
        return m_noCohesionModel.get();
    return m_cohesionModelObject.get();
}

const CohesionModelInterface* SphLiquidSolver::getPairwiseCohesionModelImpl(
    const SphLiquidSolver* other, ModelCase c) const
{
    const CohesionModelInterface* model = findPairwiseCohesionModel(other, c);
    // A partner without a pairwise kernel adds no cohesion rather than a null model to dereference.
    return model ? model : m_noCohesionModel.get();
}

const CohesionModelInterface* SphLiquidSolver::findPairwiseCohesionModel(
    const SphLiquidSolver* other, ModelCase c) const
{
    if (c == ExplicitAcceleration && m_cohesionModel == CohesionModel::PotentialForce
        && m_cohesionPerformanceMode == PerformanceMode::Quality)
        return m_noCohesionModel.get();
    const auto key = static_cast<std::int32_t>(other->uniqueID());
    for (const PairwiseCohesionEntry& entry : m_pairwiseCohesionModels)
        if (entry.solverKey == key)
            return entry.model.get();
    return nullptr;
}

const ViscosityComputer* SphLiquidSolver::getViscosityModelImpl(ModelCase c) const
{
    return c == ExplicitAcceleration ? m_explicitViscosityModel : m_viscosityModelObject.get();
}

void SphLiquidSolver::ensureHasYPlusComponent()
{
    auto* component = findComponent<YPlusComponent>();
    if (!component)
        component = static_cast<YPlusComponent*>(addComponent(std::make_unique<YPlusComponent>(this)));
    component->enableBuffers(useWallFunctions());
}

ApparentDynamicViscosity<float> SphLiquidSolver::computeParticleViscosity(std::size_t i) const
{
    const ThermoSolverFluid* thermo = thermoSolverFluid();
    if (thermo->useTemperatureBasedViscosity() && thermo->thermodynamicSystemType() != ThermoEnums::ThermodynamicSystemType::None
        && thermo->temperatures().buffer() && i < thermo->temperatures().buffer()->size())
        return thermo->mapTemperatureToViscosity(thermo->temperatures().data()[i]);
    return { static_cast<float>(m_dynamicShearViscosity), static_cast<float>(m_dynamicBulkViscosity) };
}

} // namespace Merix::Core
