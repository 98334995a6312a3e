#include "core/solvers/cohesion/position_correction_kernels.h"

#include "core/buffers/buffer_set.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/solvers/sph_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_collider_interface.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core::PositionCorrection {

namespace {

float* columnData(SphSolver& solver, const char* name)
{
    return solver.particleColumns().getTypedBuffer<float>(name)->typedData();
}

} // namespace

// Providers.

void ProviderFlags::add(const ParticleColliderInterface* provider)
{
    if (!provider || find(provider))
        return;
    const BufferSet* set = provider->particlesConst();
    const BufferSet::TypedBuffer<std::uint8_t>* flags
        = set ? set->getTypedBuffer<std::uint8_t>("Flags", true) : nullptr;
    if (flags && flags->isEnabled())
        m_entries.push_back({ provider, provider->objectMask(), flags->typedData() });
}

ProviderFlags ProviderFlags::ofCollider(const SphSolver& solver)
{
    ProviderFlags providers;
    if (const auto* collider = dynamic_cast<const BVHCollider*>(solver.m_collider))
        for (const ColliderObject* object : collider->objectBVH().m_container.m_objects)
            if (object)
                providers.add(object->m_object);
    return providers;
}

// Allowed-error update.

AllowedErrorUpdate::AllowedErrorUpdate(
    PositionCorrectionComponent& component, std::uint32_t filterMask, ProviderFlags providers)
    : m_component(&component)
    , m_solver(component.solver())
    , m_filterMask(filterMask)
    , m_ownNeighborsCount((filterMask & component.solver()->objectMask()) != 0)
    , m_flags(component.solver()->particleStates())
    , m_density(columnData(*component.solver(), "Density"))
    , m_allowed(component.allowedErrorData())
    , m_ownLists(component.solver()->m_ownNeighbors.data())
    , m_numOwnLists(component.solver()->m_ownNeighbors.size())
    , m_externalLists(component.solver()->m_externalNeighbors.data())
    , m_numExternalLists(component.solver()->m_externalNeighbors.size())
    , m_providers(std::move(providers))
{ }

bool AllowedErrorUpdate::nearNewParticle(std::size_t i) const
{
    if ((m_flags[i] & kNewParticle) != 0)
        return true;
    if (i >= m_numOwnLists)
        return false;
    const NeighborIndices& own = m_ownLists[i];
    if (m_ownNeighborsCount)
        for (std::uint16_t k = 0; k < own.m_size; ++k)
            if ((m_flags[own.m_indices[k]] & kNewParticle) != 0)
                return true;
    if ((own.m_flags & (NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid)) == 0
        || i >= m_numExternalLists)
        return false;
    const ExternalNeighborInfo& external = m_externalLists[i];
    bool found = false;
    external.forEachGroup(
        0, external.m_size, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
            if (found)
                return;
            const ProviderFlags::Entry* entry = m_providers.find(object);
            if (!entry || (entry->mask & m_filterMask) == 0)
                return;
            for (std::uint16_t k = 0; k < count && !found; ++k)
                found = (entry->flags[external.groupEntry(offset, k)] & kNewParticle) != 0;
        });
    return found;
}

void AllowedErrorUpdate::operator()(std::size_t i, bool& run) const
{
    if (isHeld(m_flags[i]))
        return;
    const double restDensity = m_solver->getParticleRestDensity(i);
    const double threshold = m_component->m_errorThresholdFactor * restDensity;
    const double slack = m_component->m_errorSlackFactor * restDensity;
    const float density = m_density[i];
    const auto error = static_cast<float>(static_cast<double>(density) - restDensity);
    float& allowed = m_allowed[i];
    if (nearNewParticle(i)) {
        // The whole excess but the slack is to go, whatever was allowed before.
        allowed = static_cast<float>(static_cast<double>(error) - slack);
    } else if (error < 0.0f) {
        allowed = error;
    } else {
        const float stored = allowed;
        const auto reference = static_cast<float>(static_cast<double>(stored) + restDensity);
        const auto excess = static_cast<float>(static_cast<double>(density - reference) - threshold);
        allowed = PositionCorrectionComponent::clamped(std::max({ stored, excess, 0.0f }), error);
    }
    run = run || static_cast<double>(allowed) > threshold;
}

// Displacement.

Displacement::Displacement(SphSolver& solver, double timeStepSquared)
    : m_solver(&solver)
    , m_flags(solver.particleStates())
    , m_gradient(solver.pressureComponent()->pressureGradient().data())
    , m_positions(solver.particleColumns().getTypedBuffer<Math::vec3f>("Position")->typedData())
    , m_timeStepSquared(timeStepSquared)
    , m_cap(ParticleSolver::maxDeltaPositionCFLDeletion(solver.spacing(), 0.5))
    , m_halfCap(ParticleSolver::maxDeltaPositionCFLDeletion(0.5 * solver.spacing(), 0.5))
    , m_noBoundaryGap(solver.noBoundaryGap())
{ }

void Displacement::operator()(std::size_t i) const
{
    const std::uint8_t flags = m_flags[i];
    if (isHeld(flags))
        return;
    const Math::vec3f g = m_gradient[i];
    const float s = -static_cast<float>(1.0 / m_solver->getParticleRestDensity(i));
    double delta[3];
    for (int c = 0; c < 3; ++c)
        delta[c] = static_cast<double>(g[c] * s) * m_timeStepSquared;
    const double cap = (m_noBoundaryGap && (flags & kDensityStepBit) != 0) ? m_halfCap : m_cap;
    const double squared = delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2];
    if (squared > cap * cap) {
        const double scale = cap / std::sqrt(squared);
        for (double& d : delta)
            d *= scale;
    }
    Math::vec3f& x = m_positions[i];
    for (int c = 0; c < 3; ++c)
        x[c] += static_cast<float>(delta[c]);
}

// Error statistics.

ErrorStatistics::ErrorStatistics(PositionCorrectionComponent& component, const float* densityBefore, double volumeRatio)
    : m_solver(component.solver())
    , m_flags(component.solver()->particleStates())
    , m_density(columnData(*component.solver(), "Density"))
    , m_densityBefore(densityBefore)
    , m_allowed(component.allowedErrorData())
    , m_volumeRatio(volumeRatio)
{ }

void ErrorStatistics::operator()(std::size_t i, std::pair<double, double>& sums) const
{
    if (isHeld(m_flags[i]))
        return;
    const double restDensity = m_solver->getParticleRestDensity(i);
    float allowed = m_allowed[i] + (m_density[i] - m_densityBefore[i]);
    allowed = PositionCorrectionComponent::clamped(
        allowed, static_cast<float>(static_cast<double>(m_density[i]) - restDensity));
    m_allowed[i] = allowed;
    const double relative = allowed > 0.0f ? static_cast<double>(allowed) / restDensity : 0.0;
    sums.first += m_volumeRatio * relative;
    sums.second = std::max(sums.second, relative);
}

} // namespace Merix::Core::PositionCorrection
