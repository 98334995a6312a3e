// The main liquid's construction and destruction, its reactions to multi-resolution coupling, its columns and
// its small answers.

#include "core/solvers/merix_solver.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/executable_settings.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <exception>
#include <string>
#include <vector>

namespace Merix::Core {

namespace MerixSolverConstruction {

using Criterion = IterativePressureSolverSettings::StoppingCriterion;

/// The object-mask bit of main and equation-of-state liquids.
constexpr std::uint32_t kLiquidObjectMaskBit = 0x08;
/// The object-mask bit of void particles, whose neighbours the liquid stores as well.
constexpr std::uint32_t kVoidObjectMaskBit = 0x200;

MerixSolver::SolverUserInstructions defaultInstructions()
{
    return MerixSolver::SolverUserInstructions(
        1, 100, 0.1, 5.0, Criterion::DensityErrorCombined, true, 0.0, 0.01, 0.5, true, true);
}

} // namespace MerixSolverConstruction

namespace MSC = MerixSolverConstruction;

MerixSolver::SolverUserInstructions::SolverUserInstructions(std::uint32_t minIterations, std::uint32_t maxIterations,
    double toleratedResidual, double highDensityThreshold, StoppingCriterion stoppingCriterion,
    bool clampMinimumPressure, double minimumPressureClampValue, double maxToleratedHighDensityPercentage,
    double rjOmega, bool enableAdaptiveRjOmega, bool enableImprovedRJ)
    : IterativePressureSolverSettings(minIterations, maxIterations, toleratedResidual, highDensityThreshold,
        stoppingCriterion, maxToleratedHighDensityPercentage, rjOmega, enableAdaptiveRjOmega, enableImprovedRJ)
    , clampMinimumPressure(clampMinimumPressure)
    , minimumPressureClampValue(minimumPressureClampValue)
{
    checkPressureChange = false;
    maxToleratedPressureChange = 10.0;
    omega = 0.5;
    omegaStep = 0.05;
    bestAvgDensityErrorPercentage = -1.0;
    bestMaxDensityErrorPercentage = -1.0;
}

MerixSolver::MerixSolver(PluginFactory* factory)
    : SphLiquidSolver(factory)
    , m_instructionsDI(MSC::defaultInstructions())
    , m_instructionsDF(MSC::defaultInstructions())
    , m_instructionsPS(MSC::defaultInstructions())
    , m_boundaryDomainInput(this, this)
{
    m_objectMask |= MSC::kLiquidObjectMaskBit;
    m_instructionsDF.stoppingCriterion = MSC::Criterion::ResidualMax;
    addBuiltInSlot(&m_boundaryDomainInput);
    installMultiResolutionReactions();
    m_particles.addDisabledUniqueBuffer<Math::vec3f>(
        "VelocityPressureOffsets", false, &m_velocityPressureOffsets, Math::vec3f());
    ensureHasPositionCorrectionComponent();
    m_particles.addDisabledUniqueBuffer<Math::vec3f>("color gradient", false, &m_colorGradients, Math::vec3f());
}

MerixSolver::~MerixSolver()
{
    // The items belong to the statistics owner; only the map goes.
    m_pressureSolverStatistics.clear();
    m_colorGradients = BufferSet::TypedBufferRef<Math::vec3f>();
    m_velocityPressureOffsets = BufferSet::TypedBufferRef<Math::vec3f>();
    // Emptied while the solver is still whole: the planes' callbacks receive it. Nothing may leave a destructor;
    // the slot's own destructor unlinks what a failure left.
    try {
        m_boundaryDomainInput.deleteAllConnections(true);
    } catch (const std::exception& error) {
        logCritical(std::string("Failed to remove all connections of slot BoundaryDomain: ") + error.what());
    } catch (...) {
        logCritical("Failed to remove all connections of slot BoundaryDomain: unknown exception");
    }
}

bool MerixSolver::usesBoundaryAdhesion() const
{
    return cohesionModel() != SphLiquidSolver::CohesionModel::CSS;
}

void MerixSolver::connectBoundarySolid(SphRigid& solid)
{
    SphLiquidSolver::connectBoundarySolid(solid);
    connect(
        this, &SphLiquidSolver::cohesionModelChanged, &solid, &SphRigid::enableDisableAdhesion, Qt::DirectConnection);
}

void MerixSolver::disconnectBoundarySolid(SphRigid& solid)
{
    SphLiquidSolver::disconnectBoundarySolid(solid);
    disconnect(this, &SphLiquidSolver::cohesionModelChanged, &solid, &SphRigid::enableDisableAdhesion);
}

void MerixSolver::installMultiResolutionReactions()
{
    m_fluidRefinementOutput.registerAddCallback([this](ParticleSolver*) {
        onRefinedSolverConnected();
        enableDisableProperties();
    });
    m_fluidRefinementOutput.registerRemoveCallback([this](ParticleSolver*) {
        onRefinementDisconnected();
        enableDisableProperties();
    });
    m_fluidRefinementInput.registerAddCallback([this](ParticleSolver*) { enableDisableProperties(); });
    m_fluidRefinementInput.registerRemoveCallback([this](ParticleSolver*) {
        onRefinementDisconnected();
        enableDisableProperties();
    });
}

void MerixSolver::onRefinedSolverConnected()
{
    if (ExecutableSettings::Instance()->hostModeFlag)
        return;
    ParticleSolver* finest = finestSolver();
    std::vector<ParticleSolver*> levels { finest };
    finest->forEachSimplifiedSolver([&levels](ParticleSolver* s) { levels.push_back(s); });
    // From the finest level up to the coarsest main liquid; another solver type ends the walk.
    for (ParticleSolver* solver : levels) {
        auto* level = dynamic_cast<MerixSolver*>(solver);
        if (!level)
            break;
        level->m_instructionsDI.stoppingCriterion = MSC::Criterion::DensityErrorCombined;
        level->updatePropertyVisibilityDueToMultiRes();
        m_instructionsDI.toleratedResidual = 0.15;
        if (isInitialized())
            resetDefaultValue(QStringLiteral("toleratedResidualDI"));
        level->setNoBoundaryGap(true);
    }
}

void MerixSolver::onRefinementDisconnected()
{
    if (m_fluidRefinementInput.size() != 0 || m_fluidRefinementOutput.size() != 0)
        return;
    m_instructionsDI.toleratedResidual = 0.1;
    if (isInitialized())
        resetDefaultValue(QStringLiteral("toleratedResidualDI"));
}

// Life cycle and small answers.

Constants::ReturnType MerixSolver::loadFrameData(const SceneState& state)
{
    // The negative density error of a particle's last step seeds the pressure of its next one where the variant
    // carries it with its particle: read from the frame (0 from one without it), so the stored column must be there
    // before the frame is read, and on several workers in the worker's object too, which the read frame is spread to
    // column by column.
    if (!m_isMpiRemoteObject && !isMpiWorkerObject())
        for (MerixSolver* solver : { this, dynamic_cast<MerixSolver*>(getAssociatedMpiWorkerObject()) })
            if (solver) {
                solver->ensureHasPressureComponent();
                solver->updateCarriedPressureColumns();
            }
    const bool carried = m_solverType != MerixDFVDIP;
    const Constants::ReturnType result = SphLiquidSolver::loadFrameData(state);
    if (result != Constants::ReturnType::ReturnSuccess)
        return result;
    for (MerixSolver* solver : { this, dynamic_cast<MerixSolver*>(getAssociatedMpiWorkerObject()) })
        if (solver && solver->m_pressureComponent)
            solver->m_pressureComponent->forgetCorrectedGradients();
    // A negative density error not carried with its particle must not survive a jump to a frame either; in a
    // distributed run the worker object's errors belonged to the particles it held before.
    if (carried)
        return result;
    const auto resetError = [](const MerixSolver* solver) {
        if (solver && solver->m_simulationBuffersAdded && solver->m_pressureComponent)
            if (BufferSet::TypedBuffer<float>* column = solver->m_pressureComponent->negDensityError().buffer())
                column->resetData();
    };
    resetError(this);
    resetError(dynamic_cast<const MerixSolver*>(getAssociatedMpiWorkerObject()));
    return result;
}

void MerixSolver::prepareForSimulation()
{
    SphLiquidSolver::prepareForSimulation();
    m_viscosityLimitSaid = false;
    if (!getAssociatedMpiWorkerObject())
        addSolverBuffers();
}

void MerixSolver::addSimulationBuffers()
{
    ParticleSolver::addSimulationBuffers();
    ensureHasPressureComponent();
    updateCarriedPressureColumns();
    // The scene's liquid, which is not prepared itself, takes the worker's stored columns when frames are gathered.
    if (auto* scene = dynamic_cast<MerixSolver*>(mpiSceneSolver())) {
        scene->ensureHasPressureComponent();
        scene->updateCarriedPressureColumns();
    }
}

void MerixSolver::addSolverBuffers()
{
    updateHasColorGradientBuffer();
    updateOnSurfaceBuffer(false);
}

void MerixSolver::updateCarriedPressureColumns()
{
    if (!m_pressureComponent)
        return;
    BufferSet::AbstractBuffer* column = m_pressureComponent->negDensityError().buffer();
    if (!column)
        return;
    // Under the DFV/DIP formulation the error of the previous step is not carried along with its particle; in the
    // other variants it seeds the particle's next pressure, so frames store it for a run that goes on from them.
    const std::uint32_t carried = BufferSet::kFlagReordered | BufferSet::kFlagPersistent;
    const std::uint32_t cleared = column->flags() & ~(BufferSet::kFlagReordered | BufferSet::kFlagPersistent);
    column->setFlags(m_solverType == MerixDFVDIP ? cleared : cleared | carried);
    // The solids' pressure force of the next step extrapolates each particle's pressure along its boundary
    // acceleration, in every variant: frames store it too (one without it gives 0, each particle's own pressure).
    if (BufferSet::AbstractBuffer* acceleration = m_pressureComponent->boundaryAcceleration().buffer())
        acceleration->setFlags(acceleration->flags() | carried);
}

void MerixSolver::setBufferCompressionError(BufferSet& set)
{
    SphLiquidSolver::setBufferCompressionError(set);
    // A set without positions has nothing to limit.
    BufferSet::AbstractBuffer* positions = set.findBuffer("Position");
    if (!positions)
        return;
    const auto limit = static_cast<float>(0.01 * m_instructionsDI.toleratedResidual * spacing());
    if (limit < positions->compressionError())
        positions->setCompressionError(limit);
}

void MerixSolver::updateStoredNeighborMask()
{
    SphSolver::updateStoredNeighborMask();
    m_storedNeighborsFilter.anyOf |= MSC::kVoidObjectMaskBit;
}

bool MerixSolver::supportsContinuousRefinement() const
{
    if (m_fluidRefinementInput.size() != 0 || m_fluidRefinementOutput.size() != 0)
        return true;
    return m_samplingCorrectionMethod == SamplingCorrectionMethod::Continuous;
}

bool MerixSolver::needToComputePressure() const
{
    if (evaporationSolver()->onlyEvaporationRequired() || !m_applyPressure)
        return false;
    return getInstructions(m_solverType, false).maxIterations != 0;
}

std::uint32_t MerixSolver::storedIterationCount(int count, const char* property) const
{
    if (count >= 0)
        return static_cast<std::uint32_t>(count);
    qWarning().noquote() << QStringLiteral("%1: %2 cannot be negative; %3 is stored as 0.")
                                .arg(objectName(), QString::fromLatin1(property))
                                .arg(count);
    return 0;
}

} // namespace Merix::Core
