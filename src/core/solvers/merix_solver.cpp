// The main liquid's construction and destruction, its reactions to multi-resolution coupling, its columns and
// its small answers.

#include "core/solvers/merix_solver.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/executable_settings.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/steps/composite_solver_steps.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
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

namespace {

/// Whether an active force sensor takes the particles of `consumers`: it measures their pair forces on its solid's
/// samples, also at a loaded frame. It is a class of a later area, known here by its name alone.
bool measuredByForceSensor(const ParticlePostProcessorSlot::Output& consumers)
{
    bool measured = false;
    consumers.forEachConnectedObject([&measured](const Spatial* consumer) {
        measured = measured
            || (consumer && consumer->inherits("Merix::Core::ForceSensor")
                && consumer->behavior() == Node::NodeState::active);
    });
    return measured;
}

} // namespace

Constants::ReturnType MerixSolver::loadFrameData(const SceneState& state)
{
    // The negative density error of a particle's last step seeds the pressure of its next one where the variant
    // carries it with its particle, and the boundary accelerations give the solids' pressure force of the next step:
    // both are read from a frame that holds them, whatever this scene would store itself, and are 0 from one
    // without them (as on a run's first step). So the columns must be there before the frame is read, and on
    // several workers in the worker's object too, which the read frame is spread to column by column.
    std::vector<std::pair<BufferSet::AbstractBuffer*, std::uint32_t>> restore;
    if (!m_isMpiRemoteObject && !isMpiWorkerObject())
        for (MerixSolver* solver : { this, dynamic_cast<MerixSolver*>(getAssociatedMpiWorkerObject()) })
            if (solver) {
                solver->ensureHasPressureComponent();
                solver->updateCarriedPressureColumns();
            }
    const bool carried = m_solverType != MerixDFVDIP;
    // A column the read selects is taken from the frame, or given its defaults where the frame lacks it.
    const auto selected = [](const BufferSet::AbstractBuffer* column) { return column && column->isEnabled(); };
    const auto readFromFrame = [&restore, &selected](BufferSet::AbstractBuffer* column) {
        if (!selected(column))
            return;
        restore.emplace_back(column, column->flags());
        column->setFlags(column->flags() | BufferSet::kFlagPersistent);
    };
    bool errorRead = false;
    bool accelerationRead = false;
    bool correctionsRead = false;
    if (m_pressureComponent && !m_isMpiRemoteObject && !isMpiWorkerObject()) {
        errorRead = carried && selected(m_pressureComponent->negDensityError().buffer());
        accelerationRead = selected(m_pressureComponent->boundaryAcceleration().buffer());
        // The corrected gradients only where this scene stores them (updateCarriedPressureColumns made the column);
        // a frame without them gives identities, the plain gradients.
        correctionsRead = selected(m_pressureComponent->kernelCorrection().buffer())
            && (m_pressureComponent->kernelCorrection().buffer()->flags() & BufferSet::kFlagPersistent) != 0;
        if (errorRead)
            readFromFrame(m_pressureComponent->negDensityError().buffer());
        readFromFrame(m_pressureComponent->boundaryAcceleration().buffer());
    }
    const auto restoreFlags = [&restore] {
        for (const auto& [column, flags] : restore)
            column->setFlags(flags);
    };
    Constants::ReturnType result = Constants::ReturnType::ReturnFail;
    try {
        result = SphLiquidSolver::loadFrameData(state);
    } catch (...) {
        restoreFlags();
        throw;
    }
    restoreFlags();
    if (result != Constants::ReturnType::ReturnSuccess)
        return result;
    // A frame that stores the corrections, read while this scene stores none (its force sensor switched off since),
    // fills a column of that name too: it is the solve's (a column the read added becomes it), and its items are the
    // frame's particles'.
    if (m_pressureComponent && !correctionsRead) {
        const std::vector<std::string>& filled = m_particles.loadedBufferNames();
        if (std::find(filled.begin(), filled.end(), "kernel_correction") != filled.end()) {
            m_pressureComponent->adoptKernelCorrectionBuffer();
            correctionsRead = m_pressureComponent->kernelCorrection().buffer() != nullptr;
        }
    }
    for (MerixSolver* solver : { this, dynamic_cast<MerixSolver*>(getAssociatedMpiWorkerObject()) })
        if (solver && solver->m_pressureComponent) {
            // The worker object holds the frame's columns that it has itself.
            const BufferSet::AbstractBuffer* column = solver->m_pressureComponent->kernelCorrection().buffer();
            solver->m_pressureComponent->takeCorrections(correctionsRead && column && column->isEnabled());
        }
    // What the read did not give (a negative density error not carried with its particle, a column a distributed
    // run's scene solver does not hold) must not survive a jump to a frame either: in a distributed run the worker
    // object's values belonged to the particles it held before.
    const auto reset = [errorRead, accelerationRead](const MerixSolver* solver) {
        if (!solver || !solver->m_simulationBuffersAdded || !solver->m_pressureComponent)
            return;
        if (BufferSet::TypedBuffer<float>* column = solver->m_pressureComponent->negDensityError().buffer();
            column && !errorRead)
            column->resetData();
        if (BufferSet::TypedBuffer<Math::vec3f>* column = solver->m_pressureComponent->boundaryAcceleration().buffer();
            column && !accelerationRead)
            column->resetData();
    };
    reset(this);
    reset(dynamic_cast<const MerixSolver*>(getAssociatedMpiWorkerObject()));
    return result;
}

void MerixSolver::prepareForSimulation()
{
    SphLiquidSolver::prepareForSimulation();
    m_viscosityLimitSaid = false;
    if (!getAssociatedMpiWorkerObject())
        addSolverBuffers();
    // What a frame carries follows the scene as this run finds it (its solids, sensors and frame settings).
    updateCarriedPressureColumns();
    if (auto* scene = dynamic_cast<MerixSolver*>(mpiSceneSolver()))
        scene->updateCarriedPressureColumns();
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
    // A worker object stores for the scene's liquid it works for, whose frames it makes: both decide alike.
    const auto* owner = isMpiWorkerObject() ? dynamic_cast<const MerixSolver*>(mpiSceneSolver()) : this;
    if (!owner)
        owner = this;
    // Under the DFV/DIP formulation the error of the previous step is not carried along with its particle; in the
    // other variants it seeds the particle's next pressure solve. It is a start value of an iteration that ends at
    // its tolerance either way, so frames store it only where a run from them can be the run through (frames that
    // give back the run's state); from other frames a run starts that solve from 0, as a run's first step does.
    if (BufferSet::AbstractBuffer* column = m_pressureComponent->negDensityError().buffer()) {
        std::uint32_t flags = column->flags() & ~(BufferSet::kFlagReordered | BufferSet::kFlagPersistent);
        if (m_solverType != MerixDFVDIP)
            flags |= BufferSet::kFlagReordered | (owner->framesRestoreExactly() ? BufferSet::kFlagPersistent : 0u);
        column->setFlags(flags);
    }
    // The solids' pressure force of the next step extrapolates each particle's pressure along its boundary
    // acceleration: frames store it where a solid takes the liquid's forces or a force sensor measures them,
    // at every frame setting, since its lack would change the force of that step, not only its bits.
    if (BufferSet::AbstractBuffer* acceleration = m_pressureComponent->boundaryAcceleration().buffer()) {
        const std::uint32_t flags = acceleration->flags() & ~BufferSet::kFlagPersistent;
        acceleration->setFlags(flags | (owner->liquidForcesAreRead() ? BufferSet::kFlagPersistent : 0u));
    }
    // A force sensor's load is the reaction of the corrected gradients of the last solve, which no frame gives back
    // otherwise (they belong to the particles before the step's move): frames store them where a force sensor
    // measures this liquid and its solve corrects rows (next to free solids, or everywhere), so that a loaded frame
    // reads the load the run read. Elsewhere nothing reads them at a frame, and nothing is stored.
    const bool correctionsRead = measuredByForceSensor(owner->m_particlesOutput)
        && (owner->m_enableKernelCorrection || !PressureSolverComponent::freeSolidsOf(*owner).empty());
    if (correctionsRead)
        m_pressureComponent->ensureHasKernelCorrectionBuffer();
    if (BufferSet::AbstractBuffer* corrections = m_pressureComponent->kernelCorrection().buffer()) {
        const std::uint32_t flags = corrections->flags() & ~BufferSet::kFlagPersistent;
        corrections->setFlags(flags | (correctionsRead ? BufferSet::kFlagPersistent : 0u));
    }
}

bool MerixSolver::liquidForcesAreRead() const
{
    if (const RigidManager* rigids = ComputeFluidForcesOnRigidsStep::rigidManagerOf(scene()))
        for (const ParticleRigid* solid : rigids->solids())
            if (solid->requiresForces())
                return true;
    return measuredByForceSensor(m_particlesOutput);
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
