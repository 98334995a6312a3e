#include "core/solids/rigid_particle_subsampling.h"

#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_solver.h"
#include "core/spatial/collider_object.h"

namespace Merix::Core {

RigidParticleSubsampling::RigidParticleSubsampling(SphRigid* baseRigid, UniformRigidSampling* sampling)
    : m_baseRigid(baseRigid)
    , m_sampling(sampling ? sampling : baseRigid->getUniformSamplingForLevel(0))
{
    m_particles.addUniqueBuffer<unsigned int>("ID", true, &m_ids, 0u);
    m_particles.addUniqueBuffer<Math::vec3f>(
        "objectSpacePosition", true, &m_objectSpacePositions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addUniqueBuffer<Math::vec3f>("Position", true, &m_positions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_particles.addUniqueBuffer<float>("AgnosticAdaptedKernelSum", true, &m_kernelSums, 0.0f);
    m_particles.addUniqueBuffer<float>("VolumeScaleFactor", false, &m_volumeScales, 0.0f);
    m_particles.addUniqueBuffer<Color32>("Color", false);
    m_particles.addDisabledUniqueBuffer<Math::vec3f>("Forces", false, &m_forces, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_objectMask |= levelBits();
}

std::uint32_t RigidParticleSubsampling::levelBits() const
{
    return m_sampling->servesAllLevels() ? kAllLevelBits
                                         : static_cast<std::uint32_t>(0x40u << m_sampling->levelIndex());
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

RigidParticleSubsampling::~RigidParticleSubsampling() = default;

void RigidParticleSubsampling::setSamplingRegion(unsigned long cellIndex, const AABB& region, float scale)
{
    m_cellIndex = cellIndex;
    m_region = region;
    m_regionCenter = (region.min() + region.max()) * 0.5f * scale;
    m_regionRadius = ((region.max() - region.min()) * scale * 0.5f).length();
}

Math::vec3f RigidParticleSubsampling::getSceneObjectCenter(const Math::vec3f& center) const
{
    return center;
}

void RigidParticleSubsampling::ensureHasColliderObject()
{
    if (!m_colliderObject)
        m_colliderObject = std::make_unique<ColliderObject>(this, ColliderObject::kSubsamplingPrelinkDepth);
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

void RigidParticleSubsampling::postProcessParticleGeneration(bool)
{
    m_generated = true;
}

int rigidSamplingRBPSMask(const RigidParticleSubsampling* cell)
{
    return cell->baseRigid()->rigidType() == Rigid::dynamic ? 1 : 0;
}

float RigidParticleSubsampling::particleVolumeScale(std::size_t index) const
{
    return m_volumeScales[index];
}

float RigidParticleSubsampling::rigidParticleMass(const SphSolver& liquid, std::uint32_t i) const
{
    return static_cast<float>(m_baseRigid->density() * liquid.particleVolume() * static_cast<double>(m_volumeScales[i])
        * liquid.samplingCorrection());
}

void RigidParticleSubsampling::registerVelocityBufferUser()
{
    if (m_velocityBufferUsers++ == 0)
        m_particles.addUniqueBuffer<Math::vec3f>(
            "Velocity", false, &m_boundaryVelocities, Math::vec3f(0.0f, 0.0f, 0.0f));
}

void RigidParticleSubsampling::unregisterVelocityBufferUser()
{
    if (m_velocityBufferUsers == 0)
        return;
    if (--m_velocityBufferUsers == 0)
        m_particles.removeBuffer(m_boundaryVelocities.buffer());
}

template class BVH<BVHDefaultLeafContainer<RigidParticleSubsampling>, BVHNode>;

} // namespace Merix::Core
