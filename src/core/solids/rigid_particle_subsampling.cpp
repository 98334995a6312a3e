#include "core/solids/rigid_particle_subsampling.h"

#include "core/buffers/buffer_set.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/sph_rigid_liquid_plane.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/collider.h"
#include "core/spatial/collider_object.h"
#include "core/units/quantity.h"
#include "core/units/unit.h"
#include "core/utility/error_reporting.h"

#include <units.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Merix::Core {

namespace {

SphRigid* sphSolidOf(UniformRigidSampling* level)
{
    auto* solid = dynamic_cast<SphRigid*>(level->solid());
    if (!solid)
        throwCritical<std::invalid_argument>("Boundary-particle cells belong to SPH solids only!");
    return solid;
}

} // namespace

RigidParticleSubsampling::RigidParticleSubsampling(SphRigid* baseRigid, UniformRigidSampling* sampling)
    : m_baseRigid(baseRigid)
    , m_sampling(sampling ? sampling : baseRigid->getUniformSamplingForLevel(0))
{
    createColumns();
}

RigidParticleSubsampling::RigidParticleSubsampling(
    UniformRigidSampling* level, std::uint64_t cellIndex, const AABB& region, float scale)
    : m_baseRigid(sphSolidOf(level))
    , m_sampling(level)
{
    setSamplingRegion(cellIndex, region, scale);
    resetFlags();
    createColumns();
}

void RigidParticleSubsampling::createColumns()
{
    m_particles.addUniqueBuffer<unsigned int>("ID", true, &m_ids, 0u);
    m_particles.addUniqueBuffer<Math::vec3f>(
        "objectSpacePosition", true, &m_objectSpacePositions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addUniqueBuffer<Math::vec3f>("Position", true, &m_positions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_positions.buffer()->setUnit(Units::Unit(units::length::meters()));
    m_particles.addUniqueBuffer<float>("AgnosticAdaptedKernelSum", true, &m_kernelSums, 0.0f);
    m_particles.addUniqueBuffer<float>("VolumeScaleFactor", false, &m_volumeScales, 0.0f);
    m_particles.addUniqueBuffer<Color32>("Color", false);
    m_particles.addDisabledUniqueBuffer<Math::vec3f>("Forces", false, &m_forces, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addDisabledUniqueBuffer<std::uint8_t>("HasFluidNeighbors", false, &m_hasFluidNeighbors, 0);
    m_particles.addDisabledUniqueBuffer<float>("FilmMasses", true, &m_filmMasses, 0.0f);
    m_particles.addDisabledUniqueBuffer<bool>("isOnSurface", false, &m_isOnSurface, false);
    auto addFlags
        = [](BufferSet::AbstractBuffer* column, std::uint32_t flags) { column->setFlags(column->flags() | flags); };
    addFlags(m_ids.buffer(), BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo);
    addFlags(m_positions.buffer(), BufferSet::kFlagParticleInfo);
    addFlags(m_objectSpacePositions.buffer(), BufferSet::kFlagPersistent);
    addFlags(m_filmMasses.buffer(), BufferSet::kFlagParticleInfo | kFlagFrameExtension);
    m_baseRigid->finalizeCreatedSubsampling(this);
    // A cell made later (dynamic sampling, a new level) colours like the cells the user already set up.
    const ParticleRenderable& solid = *m_baseRigid;
    m_colorMapper = solid.getColorMapper();
    m_setColorMapperRange = solid.setsColorMapperRange();
    m_objectMask |= levelBits();
}

std::uint32_t RigidParticleSubsampling::levelBits() const
{
    return m_sampling->servesAllLevels() ? kAllLevelBits
                                         : static_cast<std::uint32_t>(0x40u << m_sampling->levelIndex());
}

void RigidParticleSubsampling::refreshLevelBits()
{
    m_objectMask = (m_objectMask & ~kAllLevelBits) | levelBits();
}

void RigidParticleSubsampling::updateQueryFlags()
{
    m_objectMask = (m_objectMask & ~(kRequiresForcesBit | kAllLevelBits)) | levelBits()
        | (m_baseRigid->requiresForces() ? kRequiresForcesBit : 0u);
}

void RigidParticleSubsampling::attachRequiredBuffers()
{
    BufferSet::AbstractBuffer* column = m_forces.buffer();
    const bool required = m_baseRigid->requiresForces();
    if (column && column->isEnabled() != required)
        m_particles.setBufferEnabled(column, required);
}

Math::vec3f* RigidParticleSubsampling::forces()
{
    BufferSet::AbstractBuffer* column = m_forces.buffer();
    return column && column->isEnabled() ? m_forces.data() : nullptr;
}

const Math::vec3f* RigidParticleSubsampling::forces() const
{
    const BufferSet::AbstractBuffer* column = m_forces.buffer();
    return column && column->isEnabled() ? m_forces.data() : nullptr;
}

RigidParticleSubsampling::~RigidParticleSubsampling()
{
    // Components of other subsystems remove their own columns from the set and refer to the cell.
    destroyComponents();
    m_colliderObject.reset();
}

void RigidParticleSubsampling::setSamplingRegion(unsigned long cellIndex, const AABB& region, float scale)
{
    m_recordPosition = -1;
    m_dataOffset = -1;
    m_dataSize = 0;
    m_cellIndex = cellIndex;
    m_region = region;
    m_regionCenter = (region.min() + region.max()) * 0.5f * scale;
    m_regionRadius = scale * (region.max() - region.min()).length() * 0.5f;
}

void RigidParticleSubsampling::resetFlags()
{
    m_mergedNeighborCellIds.clear();
    Collider::resetRigidColliderStatus(this);
    m_nearestExternalDistance = 9999999.0f;
    m_samplingGenerated = false;
    m_relevant = false;
}

void RigidParticleSubsampling::clearSampling()
{
    m_particles.clear();
    resetFlags();
}

void RigidParticleSubsampling::generateSimpleSphParticle(const Math::vec3f& unitPoint)
{
    const Math::vec3d& scale = m_baseRigid->scale();
    const Math::vec3f q(unitPoint[0] * static_cast<float>(scale[0]), unitPoint[1] * static_cast<float>(scale[1]),
        unitPoint[2] * static_cast<float>(scale[2]));
    if (m_baseRigid->dropsBoundaryParticleAt(q))
        return;
    if (m_baseRigid->usesLazySampling())
        for (int axis = 0; axis < 3; ++axis)
            if (!(m_region.min()[axis] <= q[axis] && q[axis] < m_region.max()[axis]))
                return;
    const std::size_t index = m_particles.numItems();
    m_particles.resize(index + 1);
    m_objectSpacePositions[index] = ontoLiquidPlane(*m_baseRigid, q);
}

Math::vec3f RigidParticleSubsampling::getSceneObjectCenter(const Math::vec3f& center) const
{
    return center;
}

void RigidParticleSubsampling::ensureHasColliderObject()
{
    if (!m_colliderObject) {
        m_colliderObject = std::make_unique<ColliderObject>(this, ColliderObject::kSubsamplingPrelinkDepth);
        // The flags belong to the nodes of the tree: a new tree gets its slots from the collider.
        m_densityFlags.clear();
    }
    m_colliderObject->m_uniqueId = m_baseRigid->uniqueID();
}

Math::vec3f RigidParticleSubsampling::leafCenter() const
{
    return m_baseRigid->localToWorldSpaceParticlePos(m_regionCenter);
}

AABB RigidParticleSubsampling::leafBoundingVolume() const
{
    const Math::vec3f c = leafCenter();
    const Math::vec3f r(m_regionRadius, m_regionRadius, m_regionRadius);
    return AABB(c - r, c + r);
}

double RigidParticleSubsampling::particleRadius() const
{
    return 0.5 * m_sampling->getSpacing();
}

bool RigidParticleSubsampling::requiresCollider() const
{
    return m_baseRigid->requiresCollider();
}

bool RigidParticleSubsampling::storeExternalNeighbors() const
{
    return m_baseRigid->storeExternalNeighbors();
}

std::uint32_t RigidParticleSubsampling::getBuildColliderMask() const
{
    return m_baseRigid->colliderMask();
}

float RigidParticleSubsampling::neighborQueryRadius() const
{
    return static_cast<float>(m_sampling->getSpacing() * m_sampling->kernelRadiusFactor());
}

float RigidParticleSubsampling::neighborQueryRadiusPairwise(ParticleColliderInterface* other) const
{
    const float radius = ParticleColliderInterface::neighborQueryRadiusPairwise(other);
    if (!dynamic_cast<const RigidParticleSubsampling*>(other) || !storeExternalNeighbors())
        return radius;
    const float wet = kWetContactReach * neighborQueryRadius();
    return wet > radius ? wet : radius;
}

float RigidParticleSubsampling::externalNeighborReach() const
{
    const float radius = neighborQueryRadius();
    return storeExternalNeighbors() ? kWetContactReach * radius : radius;
}

void RigidParticleSubsampling::updateCachedRelevanceMetric()
{
    m_relevanceMetric = m_baseRigid->computeSamplingRelevanceMetric(*this);
}

bool RigidParticleSubsampling::evaluateRelevanceMetric(double metric) const
{
    if (metric <= 0.0)
        return true;
    if (metric >= 1.0)
        return false;
    return m_relevant;
}

void RigidParticleSubsampling::postProcessParticleGeneration(bool assignIds)
{
    m_samplingGenerated = true;
    setSortingConsistentWithCollider(false, true);
    const std::size_t count = m_particles.numItems();
    for (std::size_t i = 0; i < count; ++i) {
        if (assignIds)
            m_ids[i] = static_cast<unsigned int>(i);
        m_positions[i] = m_baseRigid->localToWorldSpaceParticlePos(m_objectSpacePositions[i]);
    }
}

int RigidParticleSubsampling::findParticleIndexById(unsigned int id) const
{
    return BufferSet::findItemIndex(m_ids, [id](unsigned int value) { return (value & ~kDeletedByDomainBit) == id; });
}

int rigidSamplingRBPSMask(const RigidParticleSubsampling* cell)
{
    return cell->baseRigid()->rigidType() == Rigid::dynamic ? 1 : 0;
}

float RigidParticleSubsampling::particleVolumeScale(std::size_t index) const
{
    return m_volumeScales[index];
}

void RigidParticleSubsampling::registerVelocityBufferUser()
{
    BufferSet::AbstractBuffer* column = m_boundaryVelocities.buffer();
    if (!column || !column->isEnabled())
        m_particles.addUniqueBuffer<Math::vec3f>(
            "Velocity", true, &m_boundaryVelocities, Math::vec3f(0.0f, 0.0f, 0.0f));
    ++m_VelocityBufferUsers;
}

void RigidParticleSubsampling::unregisterVelocityBufferUser()
{
    if (m_VelocityBufferUsers == 0)
        throwCritical<std::runtime_error>("m_VelocityBufferUsers is already zero!");
    BufferSet::AbstractBuffer* column = m_boundaryVelocities.buffer();
    if (--m_VelocityBufferUsers == 0 && column && column->isEnabled())
        m_particles.releaseBuffer(column);
}

float RigidParticleSubsampling::filmCapacity(std::uint32_t i, double fluidSpacing, float fluidParticleMass) const
{
    const float factor = std::min(0.7f * m_volumeScales[i], 1.0f);
    const auto r = static_cast<double>(static_cast<float>(m_sampling->getSpacing() / fluidSpacing));
    return static_cast<float>(
        static_cast<double>(fluidParticleMass) * m_baseRigid->filmMax() * static_cast<double>(factor) * r * r);
}

float RigidParticleSubsampling::addFilmMass(
    const std::uint32_t& i, const float& mass, const double& fluidSpacing, const float& fluidParticleMass)
{
    const BufferSet::AbstractBuffer* column = m_filmMasses.buffer();
    if (!column || !column->isEnabled() || i >= column->size())
        return mass;
    const float capacity = filmCapacity(i, fluidSpacing, fluidParticleMass);
    const float total = mass + m_filmMasses[i];
    m_filmMasses[i] = std::min(capacity, total);
    return std::max(total - capacity, 0.0f);
}

bool RigidParticleSubsampling::hasMaximumFilmMass(
    std::uint32_t i, const double& fluidSpacing, const float& fluidParticleMass) const
{
    const BufferSet::AbstractBuffer* column = m_filmMasses.buffer();
    if (!column || !column->isEnabled() || i >= column->size())
        return false;
    return m_filmMasses[i] == filmCapacity(i, fluidSpacing, fluidParticleMass);
}

Math::vec3f RigidParticleSubsampling::particleVelocity(std::uint32_t i) const
{
    // Without the column (no velocity user registered) the solid's motion is the only velocity there is.
    const BufferSet::AbstractBuffer* column = m_boundaryVelocities.buffer();
    if (m_baseRigid->useParticleVelocities() && column && column->isEnabled())
        return m_boundaryVelocities[i];
    const Math::vec3f& p = m_positions[i];
    const Math::vec3d v = m_baseRigid->pointVelocity(Math::vec3d(p[0], p[1], p[2]));
    return Math::vec3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

ParticleArray::ParticleInfo RigidParticleSubsampling::particleInfo(unsigned int index, bool allColumns) const
{
    ParticleInfo info = ParticleArray::particleInfo(index, allColumns);
    const Units::Unit length { units::length::meters() };
    const Units::Unit velocity { units::velocity::meters_per_second() };
    auto add = [&info](const char* label, const Math::vec3d& value, const Units::Unit& unit) {
        info.emplace_back(label,
            QuantityWrapper(
                std::make_unique<const QuantityWrapper::WrapperImpl<Vec3dQuantity>>(Vec3dQuantity(value, unit))));
    };
    auto addLength = [&info](const char* label, const Math::vec3d& value, const Units::Unit& unit) {
        info.emplace_back(label,
            QuantityWrapper(std::make_unique<const QuantityWrapper::WrapperImpl<ScalarQuantity>>(
                ScalarQuantity(value.length(), unit))));
    };
    const Math::vec3f& p = m_positions[index];
    const Math::vec3d relative = Math::vec3d(p[0], p[1], p[2]) - m_baseRigid->globalPosition();
    add("Relative Position", relative, length);
    addLength("Rel. Position length", relative, length);
    // omega x r is the velocity of the turn at the particle, so it carries a velocity unit.
    const Math::vec3d turn = Math::vec3d::crossProduct(m_baseRigid->angularVelocity(), relative);
    add("Angular Velocity", turn, velocity);
    addLength("Angular Velocity length", turn, velocity);
    const Math::vec3f v = particleVelocity(index);
    add("Velocity", Math::vec3d(v[0], v[1], v[2]), velocity);
    return info;
}

template class BVH<BVHDefaultLeafContainer<RigidParticleSubsampling>, BVHNode>;

} // namespace Merix::Core
