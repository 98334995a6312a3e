#include "core/solids/particle_rigid.h"

#include "core/solids/rigid_particle_subsampling.h"
#include "core/spatial/collider.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/utility/error_reporting.h"

#include <units.h>

#include <chrono>
#include <stdexcept>

namespace Merix::Core {

ParticleRigid::ParticleRigid(PluginFactory* factory)
    : Rigid(factory)
{
    m_colorGradientUnit = Units::Unit::dimensionless();
    // The first level serves every level only once a sampling tells it so: its cells start with their own level bit.
    m_samplings.push_back(std::make_unique<UniformRigidSampling>(this, 0));
    m_samplings.front()->setInUse(true);
}

ParticleRigid::~ParticleRigid()
{
    // Components (physics objects, sensors' data) may refer to the cells.
    destroyComponents();
}

// The provider interface.

std::size_t ParticleRigid::getNumParticles() const
{
    return m_samplings.front()->getNumParticles();
}

std::size_t ParticleRigid::getNumParticleChunks() const
{
    return m_samplings.front()->getNumParticleChunks();
}

ParticleProvider::ParticleChunk ParticleRigid::getParticleChunk(std::size_t chunkIndex) const
{
    return m_samplings.front()->getParticleChunk(chunkIndex);
}

std::pair<ParticleArray*, std::size_t> ParticleRigid::getLocalFromGlobalIndex(std::size_t globalIndex)
{
    return m_samplings.front()->getLocalFromGlobalIndex(globalIndex);
}

double ParticleRigid::particleRadius() const
{
    return spacing() * 0.5;
}

void ParticleRigid::setSpacing(double spacing)
{
    m_spacing = spacing;
    for (const std::unique_ptr<UniformRigidSampling>& sampling : m_samplings)
        sampling->recreateKernel();
}

// Samplings.

void ParticleRigid::ensureHasSingleSubsampling()
{
    m_samplings.front()->ensureHasSingleSubsampling();
}

BufferSet* ParticleRigid::singularParticles(bool force) const
{
    RigidParticleSubsampling* cell = singularSubsampling(force);
    return cell ? cell->particles() : nullptr;
}

RigidParticleSubsampling* ParticleRigid::getSubsampling(std::size_t index) const
{
    return m_samplings.front()->getSubsampling(index);
}

void ParticleRigid::finalizeCreatedSubsampling(RigidParticleSubsampling*) { }

// Mesh.

void ParticleRigid::createMesh()
{
    if (createMeshForGeometry())
        meshCreated();
}

void ParticleRigid::meshCreated()
{
    if (m_flipMesh)
        m_triMesh.flip();
    m_triMesh.getDirtyFlag().setDirty();
    setBoundingBoxDirty();
    if (hasInitializedScene())
        setDirtyParticleSampling(true);
    setDirtyCollisionShape();
}

// Sampling state and collider use.

void ParticleRigid::notifyColliderOfResampling()
{
    if (SceneContext* owner = sceneContext())
        if (Collider* collider = owner->collider())
            collider->markRigidSamplingsOutdated();
}

void ParticleRigid::setDirtyParticleSampling(bool dirty)
{
    m_particleSamplingDirty = dirty;
    if (!dirty || !isInitialized())
        return;
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    m_sceneSamplingTimestamp
        = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count())
        / 1000000u;
    notifyColliderOfResampling();
}

void ParticleRigid::setRigidType(RigidType type)
{
    if (type == rigidType())
        return;
    Rigid::setRigidType(type);
    if (isInitialized())
        notifyColliderOfResampling();
}

bool ParticleRigid::requiresCollider() const
{
    return m_colliderRequirementCount > 0 || behavior() != NodeState::inactive;
}

void ParticleRigid::increasePostprocessingColliderUseCount()
{
    ++m_postprocessingColliderUseCount;
    m_colliderMask |= kPostprocessingColliderMask;
}

void ParticleRigid::decreasePostprocessingColliderUseCount()
{
    if (m_postprocessingColliderUseCount <= 0)
        throwCritical<std::runtime_error>("Collider use count is already 0!");
    if (--m_postprocessingColliderUseCount == 0)
        m_colliderMask &= ~kPostprocessingColliderMask;
}

void ParticleRigid::decreaseColliderRequirementCount()
{
    if (m_colliderRequirementCount > 0)
        --m_colliderRequirementCount;
}

void ParticleRigid::decreaseParticleNormalUserCount()
{
    if (m_particleNormalUserCount > 0)
        --m_particleNormalUserCount;
}

bool ParticleRigid::contributesToMPIDefaultAABB() const
{
    return rigidType() == dynamic;
}

// Integration.

double ParticleRigid::computeRequiredTimestep(double timestep)
{
    return timestep;
}

void ParticleRigid::prepareForIntegration() { }

void ParticleRigid::integrate(double) { }

void ParticleRigid::updateMaxSpeed()
{
    m_maxSpeed = 0.0;
    for (const std::unique_ptr<UniformRigidSampling>& sampling : m_samplings) {
        if (!sampling->inUse() && sampling->levelIndex() != 0)
            continue;
        for (const RigidParticleSubsampling* cell : sampling->activeSubsamplings())
            if (cell->maxParticleSpeed() > m_maxSpeed)
                m_maxSpeed = cell->maxParticleSpeed();
    }
    setMaxSpeed(m_maxSpeed);
}

void ParticleRigid::setMaxSpeed(double speed)
{
    m_maxSpeed = speed;
    if (m_velocityStatistic) {
        m_velocityStatistic->updateForAverageReduction();
        m_velocityStatistic->logFloat(static_cast<float>(m_maxSpeed));
    }
}

// Statistics and memory.

void ParticleRigid::registerStatistics()
{
    Rigid::registerStatistics();
    using Scalar = units::dimensionless::scalar;
    m_particlesStatistic
        = registerStatistic<Scalar, float>(StatisticMetaInfo::Identifier("Particles", StatisticType::None()), " ");
    m_velocityStatistic
        = registerStatistic<Scalar, float>(StatisticMetaInfo::Identifier("Velocity", StatisticType::Maximum()), " ");
}

void ParticleRigid::prepareStatistics()
{
    Rigid::prepareStatistics();
    if (!m_particlesStatistic)
        return;
    m_particlesStatistic->updateForAverageReduction();
    m_particlesStatistic->logFloat(static_cast<float>(getNumParticles()));
}

Utility::MemoryConsumption ParticleRigid::memoryConsumption() const
{
    Utility::MemoryConsumption report = Rigid::memoryConsumption();
    report.insertConsumer(
        QStringLiteral("rigid particles"), static_cast<unsigned long>(m_samplings.front()->getByteSize()));
    std::size_t own = 0;
    std::size_t external = 0;
    for (const std::unique_ptr<UniformRigidSampling>& sampling : m_samplings) {
        if (!sampling->inUse() && sampling->levelIndex() != 0)
            continue;
        for (std::size_t i = 0; i < sampling->numSubsamplings(); ++i) {
            own += sampling->getSubsampling(i)->computeByteSizeOfOwnNeighbors();
            external += sampling->getSubsampling(i)->computeByteSizeOfExternalNeighbors();
        }
    }
    report.insertConsumer(QStringLiteral("own neighbors"), static_cast<unsigned long>(own));
    report.insertConsumer(QStringLiteral("external neighbors"), static_cast<unsigned long>(external));
    return report;
}

// Properties.

void ParticleRigid::addPropertyGroups()
{
    Rigid::addPropertyGroups();
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
}

void ParticleRigid::addProperties()
{
    const QString appearance = QStringLiteral("Appearance");
    PropertyMetaInfo* info = addProperty(QStringLiteral("drawSurfaceNormals"), QStringLiteral("draw normals"),
        appearance, QStringLiteral("Draw the mesh normals."), false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("showParticles"), QStringLiteral("show particles"), appearance,
        QStringLiteral("Show the underlying boundary particles."), false);
    info = addProperty(QStringLiteral("activeParticlesOnly"), QStringLiteral("active particles"), appearance,
        QStringLiteral("Render only active boundary particles."), false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("coloring"), QStringLiteral("coloring"), QStringLiteral("Coloring"),
        QStringLiteral("Defines according to what the particles are colorized."), false);
    const char* const names[] = { "uniform", "number density", "mass contribution", "memory location", "velocity",
        "boundary type", "wetting film", "rigid neighborhood" };
    for (int value = 0; value < 8; ++value)
        info->m_EnumInfo.m_DisplayNames[value] = names[value];
    Rigid::addProperties();
    addColoringProperties();
}

} // namespace Merix::Core
