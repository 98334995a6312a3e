#include "core/solids/sph_rigid.h"

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/rigid_resampling_listener.h"
#include "core/solids/sampling_mesh_bvh.h"

#include <algorithm>

namespace Merix::Core {

SphRigid::SphRigid(PluginFactory* factory)
    : ParticleRigid(factory)
    , m_particleSpacingInput(this, this)
    , m_triangleMeshOutput(this, this)
    , m_airInput(this, this)
    , m_samplingMesh(std::make_unique<SamplingMeshBVH>())
{
    addBuiltInSlot(&m_particleSpacingInput);
    addBuiltInSlot(&m_triangleMeshOutput);
    addBuiltInSlot(&m_airInput);
    // The single cell of level 0; the cells need the solid as an SphRigid, which the levels cannot reach yet
    // while ParticleRigid builds them.
    createSubsampling(0);
}

SphRigid::~SphRigid() = default;

void SphRigid::setUseMomentumWallFunction(bool on)
{
    if (m_useMomentumWallFunction == on)
        return;
    m_useMomentumWallFunction = on;
    Q_EMIT useWallFunctionChanged(on);
}

void SphRigid::setUseThermalWallFunction(bool on)
{
    if (m_useThermalWallFunction == on)
        return;
    m_useThermalWallFunction = on;
    Q_EMIT useWallFunctionChanged(on);
}

bool SphRigid::thermodynamicsActive() const
{
    return (m_thermodynamicSystemType == kConstantTemperature || m_thermodynamicSystemType == kConstantHeatflux)
        && behavior() == NodeState::active && !m_useAsVirtualFluidParticles;
}

void SphRigid::setParticleSamplingMethod(ParticleSamplingMethod method)
{
    m_particleSamplingMethod = method;
    setDirtyParticleSampling(true);
}

bool SphRigid::rigidTypeSupportsLazySampling() const
{
    return !thermodynamicsActive() && m_filmMax == 0.0;
}

bool SphRigid::checkResamplingListenerLazySupport() const
{
    return std::all_of(m_resamplingListeners.begin(), m_resamplingListeners.end(),
        [](const RigidResamplingListener* listener) { return listener->supportsLazySampling(); });
}

bool SphRigid::usesLazySampling() const
{
    return m_allowLazySampling && m_particleSamplingMethod == Mesh_Independent && checkResamplingListenerLazySupport()
        && rigidTypeSupportsLazySampling() && m_particleNormalUserCount == 0;
}

void SphRigid::removeResamplingListener(RigidResamplingListener* listener)
{
    std::erase(m_resamplingListeners, listener);
}

void SphRigid::regenerateParticles(bool force)
{
    if (!force && !isParticleSamplingDirty())
        return;
    setDirtyParticleSampling(false);
    notifyResamplingListeners();
}

RigidParticleSubsampling* SphRigid::createSubsampling(std::size_t level)
{
    UniformRigidSampling* sampling = getUniformSamplingForLevel(level);
    return sampling->addSubsampling(std::make_unique<RigidParticleSubsampling>(this, sampling));
}

double SphRigid::computeSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const
{
    double metric = 1.0;
    for (std::size_t i = 0; i < m_resamplingListeners.size(); ++i) {
        const double m = m_resamplingListeners[i]->getSamplingRelevanceMetric(cell);
        metric = i == 0 ? m : std::min(metric, m);
    }
    return metric;
}

void SphRigid::generateBoundarySamplingForSubrigid(
    RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources*)
{
    cell->postProcessParticleGeneration(false);
}

void SphRigid::notifyResamplingListeners()
{
    // A listener may unsubscribe while it is told.
    const std::vector<RigidResamplingListener*> listeners = m_resamplingListeners;
    for (RigidResamplingListener* listener : listeners)
        listener->notifyResampling(this);
}

bool checkRigidColliderMask(const SphRigid* solid, std::uint32_t mask)
{
    return solid->requiresCollider() && (solid->colliderMask() & mask) != 0;
}

Math::vec3f SphRigid::getScriptedVelocityForNearbyFluidParticles(const Math::vec3f&) const
{
    return Math::vec3f(0.0f, 0.0f, 0.0f);
}

} // namespace Merix::Core
