#include "core/solvers/sph_solver.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/sph_rigid.h"
#include "core/solver_components/thermo_base_solver.h"
#include "core/solvers/cohesion/position_correction_component.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/solver_graph.h"
#include "core/units/unit.h"
#include "core/utility/error_reporting.h"
#include "core/workers/halo/particle_object.h"

#include <units.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

Properties::QuantityInfo sphQuantity(const Units::Unit& unit, Properties::RangeType range)
{
    return Properties::QuantityInfo(unit, Properties::FloatingPointRange<double>::fromType(range));
}

} // namespace

SphSolver::SphSolver(PluginFactory* factory)
    : ParticleSolver(factory)
{
    m_ownQuery.m_chunkSize = kOwnQueryChunkSize;

    connect(this, &ParticleSolver::spacingChanged, this, [this](double) { setMass(); });
    connect(this, &SphSolver::restDensityChanged, this, [this](double) { setMass(); });

    const Units::Unit density(units::density::kilograms_per_cubic_meter {});
    const auto addColumn = [this, &density](BufferSet::AbstractBuffer* column, std::uint32_t bits) {
        column->setFlags(column->flags() | bits);
        column->setUnit(density);
    };
    // The density is recomputed every step but read after the step's re-sort and migration as well (statistics,
    // exports, scripts), so it moves with its particle; it is still not saved with the frame.
    addColumn(m_particles.addUniqueBuffer<float>("Density", true, &m_densities, 0.0f), BufferSet::kFlagParticleInfo);
    // A per-particle rest density is the particle's own (a phase or a material), so it moves with it too.
    addColumn(m_particles.addDisabledUniqueBuffer<float>("restDensity", true, &m_restDensities, 0.0f),
        BufferSet::kFlagParticleInfo);
    BufferSet::AbstractBuffer* pressure = m_particles.addUniqueBuffer<float>("Pressure", true, &m_pressures, 0.0f);
    pressure->setFlags(pressure->flags() | BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo);
    pressure->setUnit(Units::Unit(units::pressure::pascal {}));

    // Built at once, so that the support radius and the collider's query radii match the spacing even when no
    // spacing change ever reaches the solver.
    initializeSphKernelCoefficients();
}

SphSolver::~SphSolver() = default;

// Settings.

void SphSolver::addProperties()
{
    ParticleSolver::addProperties();

    using Properties::RangeType;
    const Units::Unit density(units::density::kilograms_per_cubic_meter {});
    const Units::Unit dimensionless = Units::Unit::dimensionless();
    const QString boundary = QStringLiteral("Boundary Handling");
    const QString physics = QStringLiteral("Physics");
    const QString deletion = QStringLiteral("Deletion Criteria");
    const QString densityGroup = QStringLiteral("Density Computation");
    const QString closedDomain = QStringLiteral("Closed Domain Correction");

    addProperty(QStringLiteral("noBoundaryGap"), QStringLiteral("no gap"), boundary,
        QStringLiteral("Eliminates the gap between solver particles and boundary."), false);
    PropertyMetaInfo* info = addProperty(QStringLiteral("restDensity"), QStringLiteral("rest density"), physics,
        QStringLiteral("The rest density of the material."), false);
    info->m_QuantityInfo = sphQuantity(density, RangeType::Positive);
    info = addProperty(QStringLiteral("forceCoefficient"), QStringLiteral("force scale"), boundary,
        QStringLiteral("Force scaling for boundary particles. Lower values result in less contribution."), false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("samplingCorrection"), QStringLiteral("sampling correction"), boundary,
        QStringLiteral("Corrects boundary sampling contributions by this factor."), false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("densityCorrection"), QStringLiteral("density correction"), boundary,
        QStringLiteral("Adjusts the contributions of boundary particles when computing density of solver particles."),
        false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("stuckPrevention"), QStringLiteral("stuck prevention"), deletion,
        QStringLiteral("If set to true, particles that have a density above a specified threshold are deleted."),
        false);
    info = addProperty(QStringLiteral("stuckThreshold"), QStringLiteral("stuck threshold"), deletion,
        QStringLiteral("Specifies a density threshold above which particles are deleted. For this density, only "
                       "rigids are considerd, while other solver particles are ignored. The density is given as a "
                       "normalized value (1 refers to the rest density)."),
        false);
    info->m_QuantityInfo = sphQuantity(dimensionless, RangeType::NonNegative);
    info = addProperty(QStringLiteral("maxDensityThreshold"), QStringLiteral("density threshold"), deletion,
        QStringLiteral("Specifies the density threshold above which particles are deleted. The density is given as "
                       "a normalized value (1 refers to the rest density)."),
        false);
    info->m_QuantityInfo = sphQuantity(dimensionless, RangeType::NonNegative);
    info = addProperty(QStringLiteral("minDensityClampValue"), QStringLiteral("min density"), densityGroup,
        QStringLiteral("Specifies the minimum density particles get assigned, as a fraction of rest density."), false);
    info->m_QuantityInfo = sphQuantity(dimensionless, RangeType::NonNegative);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("minFluidMaxDensityCoefficient"), QStringLiteral("fluid max contribution"),
        densityGroup, QStringLiteral("Fluid contribution minus rigid contribution for clamping)."), false);
    info->m_QuantityInfo = sphQuantity(dimensionless, RangeType::NonNegative);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("optimizeForClosedDomain"), QStringLiteral("optimize for closed domain"), closedDomain,
        QStringLiteral("If enabled, the solver assumes that it operates in a fully sampled closed domain."), true);
    info = addProperty(QStringLiteral("targetFillRatio"), QStringLiteral("target fill ratio"), closedDomain,
        QStringLiteral("The target ratio of the closed domain that should be filled with particles initially."), false);
    info->m_Visibility = Visibility::Level1;
    info = addProperty(QStringLiteral("enableDensityCorrectionForClosedDomain"),
        QStringLiteral("closed domain density correction"), closedDomain,
        QStringLiteral("If enabled, the particle densities may be slightly adjusted to reduce holes in the sampling."),
        false);
    info->m_Visibility = Visibility::Level1;
    info = addProperty(QStringLiteral("holeDetectionThreshold"), QStringLiteral("hole detection threshold"),
        closedDomain,
        QStringLiteral("Sets the density gradient magnitude above which a particle is considered to be near a hole."),
        false);
    info->m_Visibility = Visibility::Level1;
    info = addProperty(QStringLiteral("densityScaleMax"), QStringLiteral("density scale max"), closedDomain,
        QStringLiteral("Sets the maximal density scale factor"), false);
    info->m_Visibility = Visibility::Level1;
    info = addProperty(QStringLiteral("levelInterfaceGradientScale"), QStringLiteral("level interface gradient scale"),
        physics, QStringLiteral("Scaling factor that is applied to gradients between particles of different sizes."),
        false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("densityKernelType"), QStringLiteral("density kernel"), densityGroup,
        QStringLiteral("Chooses the sph kernel used for density and pressure computations."), false);
    info->m_Visibility = Visibility::Level1;

    addPropertyToSynchronizeForMultiphase(QStringLiteral("noBoundaryGap"));
    addPropertyToSynchronizeForMultiphase(QStringLiteral("holeDetectionThreshold"));
    addPropertyToSynchronizeForMultiphase(QStringLiteral("densityScaleMax"));
    // The groups are registered before the records, so the show rules can only take hold now.
    enableDisableProperties();
}

void SphSolver::addPropertyGroups()
{
    ParticleSolver::addPropertyGroups();
    addChildGroup(QStringLiteral("Density Computation"), QStringLiteral("Physics"), false);
    addChildGroup(QStringLiteral("Closed Domain Correction"), QStringLiteral("Density Computation"), false);
    enableDisableProperties();
}

void SphSolver::enableDisableProperties()
{
    ParticleSolver::enableDisableProperties();
    setShowInPropertyEditor("targetFillRatio", m_optimizeForClosedDomain);
    setShowInPropertyEditor("enableDensityCorrectionForClosedDomain", m_optimizeForClosedDomain);
    setShowInPropertyEditor("holeDetectionThreshold", m_enableDensityCorrectionForClosedDomain);
    setShowInPropertyEditor("densityScaleMax", m_enableDensityCorrectionForClosedDomain);
    updatePropertyVisibilityDueToMultiRes();
}

void SphSolver::setNoBoundaryGap(bool value)
{
    if (value == m_noBoundaryGap)
        return;
    m_noBoundaryGap = value;
    if (hasInitializedScene()) {
        synchronizeMultiphaseProperties();
        Q_EMIT rigidSpacingChanged(rigidSpacing());
    }
    rigidSpacingChangedCallback();
}

void SphSolver::setRestDensity(double value)
{
    m_restDensity = value;
    Q_EMIT restDensityChanged(value);
}

void SphSolver::setOptimizeForClosedDomain(bool value)
{
    m_optimizeForClosedDomain = value;
    enableDisableProperties();
}

void SphSolver::setEnableDensityCorrectionForClosedDomain(bool value)
{
    m_enableDensityCorrectionForClosedDomain = value;
    enableDisableProperties();
}

// Rest density and mass.

void SphSolver::setMass()
{
    m_mass = particleVolume() * m_restDensity;
}

void SphSolver::setUsePerParticleRestDensity(bool use, bool releaseMemory)
{
    m_usePerParticleRestDensity = use;
    BufferSet::AbstractBuffer* column = m_restDensities.buffer();
    if (use) {
        if (!column->isEnabled())
            m_particles.setBufferEnabled(column, true);
    } else if (releaseMemory && column->isEnabled()) {
        m_particles.setBufferEnabled(column, false);
        column->resize(0, 0);
    }
}

void SphSolver::setCustomDataInAddedParticle(std::size_t i)
{
    m_densities[i] = static_cast<float>(m_restDensity);
}

void SphSolver::setCustomDataInAddedParticleRange(std::size_t begin, std::size_t stop)
{
    if (stop > begin)
        std::fill(m_densities.data() + begin, m_densities.data() + stop, static_cast<float>(m_restDensity));
}

// Kernels.

void SphSolver::initializeSphKernelCoefficients()
{
    const std::int64_t dimension = dimensionExponent();
    m_cubicSplineKernels.buildOwn(spacing(), dimension);
    m_wendlandC6Kernels.buildOwn(spacing(), dimension);
    m_wendlandC6_24Kernels.buildOwn(spacing(), dimension);
    initializeRigidKernelCoefficients();
    Q_EMIT radiusChangedSignal(supportRadius());
}

void SphSolver::initializeRigidKernelCoefficients()
{
    const std::int64_t dimension = dimensionExponent();
    const double rigid = rigidSpacing();
    m_cubicSplineKernels.buildBoundary(rigid, dimension);
    m_wendlandC6Kernels.buildBoundary(rigid, dimension);
    m_wendlandC6_24Kernels.buildBoundary(rigid, dimension);
}

void SphSolver::addPairwiseKernel(SphSolver* other, double pairSpacing)
{
    const std::int64_t dimension = dimensionExponent();
    const std::uint32_t id = other->uniqueID();
    m_cubicSplineKernels.addPairwise(id, pairSpacing, dimension);
    m_wendlandC6Kernels.addPairwise(id, pairSpacing, dimension);
    m_wendlandC6_24Kernels.addPairwise(id, pairSpacing, dimension);
}

double SphSolver::densitySupportFactor() const
{
    // Only the 2.4h family reaches further; an unknown stored type keeps the cubic spline's reach.
    if (m_densityKernelType == DensityKernelType::WendlandC6_24)
        return m_wendlandC6_24Kernels.supportFactor();
    return m_cubicSplineKernels.supportFactor();
}

void SphSolver::updateMpiQueryRadii()
{
    if (!isMpiWorkerObject())
        return;
    if (MPI::ParticleObject* object = getMpiDefaultParticleObject())
        object->setQueryRadius(supportRadius());
}

double SphSolver::supportRadius() const
{
    return m_cubicSplineKernels.own().spacing() * densitySupportFactor();
}

float SphSolver::neighborQueryRadiusPairwise(ParticleColliderInterface* other) const
{
    if (auto* sampling = dynamic_cast<RigidParticleSubsampling*>(other); sampling && hasDistanceCorrection()) {
        const float widened
            = static_cast<float>(static_cast<double>(neighborQueryRadius()) + 0.5 * sampling->baseRigid()->spacing());
        return std::max(other->neighborQueryRadius(), widened);
    }
    if (auto* solver = dynamic_cast<SphSolver*>(other)) {
        if (solver->spacing() == spacing())
            return static_cast<float>(supportRadius());
        // The cubic-spline list's pair spacings serve every kernel family.
        if (const Kernel::CubicSplineKernel* pairwise = m_cubicSplineKernels.pairwise().get(solver->uniqueID()))
            return static_cast<float>(pairwise->spacing() * densitySupportFactor());
        // No entry (another manager, the MPI rule, before the first update): the larger radius covers the pair.
    }
    return std::max(other->neighborQueryRadius(), neighborQueryRadius());
}

// Solver graph and neighbour queries.

CompositeSynchronizedSolverStep* SphSolver::createPreprocessStep(SolverGraph& graph)
{
    auto* step = graph.getOrCreateSolverStep<CompositeSynchronizedSolverStep>("Preprocess");
    step->addInstance([this](ParticleWorldState&) {
        preprocess();
        if (isMpiWorkerObject() && mpiSceneSolver())
            mpiSceneSolver()->preprocess();
        updateBorderParticleIndices();
        setupOwnQueryObject();
    });
    return step;
}

void SphSolver::setupOwnQueryObject()
{
    if (!m_ownQueryObjectDirty)
        return;
    auto* collider = dynamic_cast<BVHCollider*>(m_collider);
    if (!collider)
        throwCritical<std::runtime_error>("Collider not available! Own query object can not be created.");
    ColliderObject* object = collider->findColliderObjectForFluid(this);
    m_ownQuery.m_particleObjects.clear();
    m_ownQuery.m_total = 0;
    m_ownQuery.m_chunkCount = 0;
    if (!object) {
        m_ownQueryObjectDirty = false;
        return;
    }
    constexpr float kBound = SPHEngine::kRegionBound;
    m_ownQuery.m_collider = collider;
    m_ownQuery.m_region = AABB(Math::vec3f(-kBound, -kBound, -kBound), Math::vec3f(kBound, kBound, kBound));
    m_ownQuery.m_onlyMarkedNodes = false;
    m_ownQuery.m_useRegionFilter = false;
    const BVHNode* root = object->m_bvh.root();
    const AABB& box = root->m_aabb;
    const bool outside = box.max()[0] < -kBound || box.max()[1] < -kBound || box.max()[2] < -kBound
        || box.min()[0] > kBound || box.min()[1] > kBound || box.min()[2] > kBound;
    m_ownQueryObjectDirty = false;
    if (outside)
        return;
    m_ownQuery.m_particleObjects.push_back({ object, 0 });
    m_ownQuery.m_total += root->m_end - root->m_begin;
    m_ownQuery.m_chunkSize = kOwnQueryChunkSize;
    m_ownQuery.m_chunkCount = (m_ownQuery.m_total + kOwnQueryChunkSize - 1) / kOwnQueryChunkSize;
}

void SphSolver::updateStoredNeighborMask()
{
    ParticleSolver::updateStoredNeighborMask();
    const double own = rigidSpacing();
    double smallest = std::numeric_limits<double>::max();
    for (std::size_t i = 0; i < m_particleSpacingInput.size(); ++i)
        if (auto* solver = dynamic_cast<SphSolver*>(m_particleSpacingInput.getConnection(i)->getNode()))
            smallest = std::min(smallest, solver->rigidSpacing());
    std::uint32_t classBit = 0x100;
    if (own + kNeighborClassEpsilon < 2.0 * smallest)
        classBit = 0x40;
    else if (own + kNeighborClassEpsilon < 4.0 * smallest)
        classBit = 0x80;
    m_storedNeighborsFilter.anyOf |= classBit;
}

// Components and heat.

namespace {

/// The first component of type T of `solver`, created for it and appended when there is none; also stored in
/// `remembered`.
template <class T>
T* ensureHasComponent(SphSolver* solver, T*& remembered)
{
    T* component = solver->findComponent<T>();
    if (!component)
        component = static_cast<T*>(solver->addComponent(std::make_unique<T>(solver)));
    remembered = component;
    return component;
}

} // namespace

PositionCorrectionComponent* SphSolver::ensureHasPositionCorrectionComponent()
{
    return ensureHasComponent(this, m_positionCorrectionComponent);
}

PressureSolverComponent* SphSolver::ensureHasPressureComponent()
{
    return ensureHasComponent(this, m_pressureComponent);
}

bool SphSolver::thermodynamicsActive() const
{
    return m_thermoSolver && m_thermoSolver->thermodynamicSystemType() != ThermoEnums::ThermodynamicSystemType::None;
}

bool SphSolver::thermallyInteracting(const ParticleSolver* other) const
{
    // The remote copy holds this solver's own liquid as received from the neighbouring workers.
    if (other == this || (isMpiWorkerObject() && other == mpiRemoteObject()))
        return true;
    return thermallyInteractsWithOtherObjects() && other->thermallyInteractsWithOtherObjects();
}

bool SphSolver::thermallyInteracting(const SphRigid* rigid) const
{
    return thermallyInteractsWithOtherObjects() && rigid->thermallyInteractsWithOtherObjects();
}

// The solids that follow the boundary spacing.

void SphSolver::connectBoundarySolid(SphRigid& solid)
{
    connect(this, &SphSolver::rigidSpacingChanged, &solid, &SphRigid::notifyFluidSpacingChanged, Qt::DirectConnection);
}

void SphSolver::disconnectBoundarySolid(SphRigid& solid)
{
    disconnect(this, &SphSolver::rigidSpacingChanged, &solid, &SphRigid::notifyFluidSpacingChanged);
}

void SphSolver::connectRigidBodyWorld(ParticleRigidBodyWorld& world)
{
    connect(this, &SphSolver::rigidSpacingChanged, &world, &ParticleRigidBodyWorld::setRigidSpacing,
        static_cast<Qt::ConnectionType>(Qt::DirectConnection | Qt::UniqueConnection));
}

// Lifecycle.

void SphSolver::onInitializationCallback()
{
    setMass();
}

void SphSolver::loadFrameDataCallback()
{
    computeStatistics();
    m_colorsOutdated = true;
    setPositionsConsistentWithCollider(false, true);
    clearStatisticsSnapshot();
}

void SphSolver::prepareForSimulation()
{
    ParticleSolver::prepareForSimulation();
    updatePairwiseKernels();
}

void SphSolver::spacingChangedCallback()
{
    ParticleSolver::spacingChangedCallback();
    initializeSphKernelCoefficients();
    if (hasInitializedScene())
        Q_EMIT rigidSpacingChanged(rigidSpacing());
}

void SphSolver::dimensionChangedCallback()
{
    initializeSphKernelCoefficients();
    setMass();
}

void SphSolver::rigidSpacingChangedCallback()
{
    setPositionsConsistentWithCollider(false, true);
    initializeRigidKernelCoefficients();
}

void SphSolver::notifyOneTimeSourceEmission()
{
    if (m_optimizeForClosedDomain)
        m_pendingThinningRequest = true;
}

} // namespace Merix::Core
