// The equation-of-state liquid: its settings and the named steps it adds to the two solver graphs of a time step.
// Its pressures and forces are in eos_sph_pressure.cpp and eos_sph_forces.cpp.

#include "core/solvers/eos_sph_solver.h"

#include "core/solvers/cohesion/cohesion_quality_update.h"
#include "core/solvers/density_update.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/solver_graph.h"

#include <memory>

namespace Merix::Core {

namespace {

const std::string kPreprocessStep = "Preprocess";
const std::string kDensityStep = "Solvers: Compute Densities";
const std::string kPressureStep = "EosPressureUpdate";
const std::string kAccelerationStep = "EosAccelerationUpdate";
const std::string kRigidForcesStep = "ComputeFluidForcesOnRigidsStep";
const std::string kIntegrationTimestepStep = "Set Integration Timestep";
const std::string kIntegrateVelocitiesStep = "Solvers: Integrate Velocities";
const std::string kIntegratePositionsStep = "Solvers: Integrate Positions";

} // namespace

EosSphSolver::EosSphSolver(PluginFactory* factory)
    : SphLiquidSolver(factory)
{
    m_objectMask |= kLiquidObjectMaskBit;
}

EosSphSolver::~EosSphSolver() = default;

void EosSphSolver::addProperties()
{
    SphLiquidSolver::addProperties();
    const QString solver = QStringLiteral("Solver");
    addProperty(QStringLiteral("kappa"), QStringLiteral("kappa"), solver,
        QStringLiteral("Linear stiffness parameter used in the equation of state."), true);
    addProperty(QStringLiteral("gamma"), QStringLiteral("gamma"), solver,
        QStringLiteral("Stiffness parameter used in the exponent of the equation of state."), true);
    addProperty(QStringLiteral("pressureTerm"), QStringLiteral("pressure term"), solver,
        QStringLiteral("Controls which density value is used in the pressure computation."), false);
    setShowInPropertyEditor("onCFLViolation", false);
    setShowInPropertyEditor("cflViolationNumber", false);
}

void EosSphSolver::addPropertyGroups()
{
    SphLiquidSolver::addPropertyGroups();
    addChildGroup(QStringLiteral("Solver"), QStringLiteral("Physics"), true);
}

void EosSphSolver::setupSolverGraphBeforeTimestepComputation(SolverGraph& graph)
{
    createPreprocessStep(graph);
    createDensityStep(graph)->addDependency(kPreprocessStep);
    auto* pressure = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(kPressureStep);
    pressure->addInstance([this](ParticleWorldState& state) { return computePressure(state); });
    pressure->addDependency(kDensityStep);
    auto* acceleration = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(kAccelerationStep);
    acceleration->addInstance([this](ParticleWorldState& state) { return computeForces(state); });
    acceleration->addDependency(kPressureStep);
    if (CohesionQualityUpdate* cohesion = createQualityCohesionStep(graph))
        cohesion->addDependency(kAccelerationStep);
}

void EosSphSolver::setupSolverGraphAfterTimestepComputation(SolverGraph& graph)
{
    // First, so that a step of another type under the name fails before this liquid has added anything.
    graph.getOrCreateSolverStep<ComputeFluidForcesOnRigidsStep>(
        kRigidForcesStep, ComputeFluidForcesOnRigidsStep::rigidManagerOf(scene()));
    createIntegrateVelocitiesStep(graph)->addDependency(kIntegrationTimestepStep, DependencyFlags::Optional);
    createIntegratePositionsStep(graph)->addDependency(kIntegrateVelocitiesStep);
    if (CompositeDeferredSolverStep* clamp = createClampToUsedDimensionStep(graph))
        clamp->addDependency(kIntegratePositionsStep);
    implicitViscositySolver()->warnIfNotSolved();
}

EosSphFactory::EosSphFactory()
    : CatalogueFactory(kEosSphFactory)
{ }

Object* EosSphFactory::createInstance()
{
    return std::make_unique<EosSphSolver>(this).release();
}

} // namespace Merix::Core
