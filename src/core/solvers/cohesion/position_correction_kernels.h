#pragma once

// The per-particle kernels of the position correction: the allowed-error update that decides whether a correction
// runs, the displacement along the correction solve's pressure gradient, and the error statistics that lower the
// allowed errors by what a substep achieved. Each is a value object whose call operator is the body of a particle
// map; everything is read into pointers when the object is made, so the bodies do no look-ups and no virtual calls.
//
// Deleted, fixed and scripted particles (Flags 1, bits 0x02 and 0x40) are never touched: the particle maps visit
// every particle, so the kernels skip them themselves.

#include "core/solvers/cohesion/position_correction_component.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Merix::Core {

class ParticleColliderInterface;

namespace PositionCorrection {

constexpr std::uint8_t kNewParticle = 0x04;
constexpr std::uint8_t kDensityStepBit = 0x20;

/// Deleted (the whole byte 1), fixed (0x02) or scripted (0x40).
inline bool isHeld(std::uint8_t flags)
{
    return flags == 1 || (flags & 0x42) != 0;
}

/// The "Flags" column of each provider that external neighbour groups may name, found once per map.
class ProviderFlags
{
public:
    struct Entry
    {
        const ParticleColliderInterface* provider;
        std::uint32_t mask;
        const std::uint8_t* flags;
    };
    /// The providers of the solver's collider (none without a BVH collider).
    static ProviderFlags ofCollider(const SphSolver& solver);
    void add(const ParticleColliderInterface* provider);
    /// Null for an unknown provider or one without flags.
    const Entry* find(const ParticleColliderInterface* provider) const
    {
        for (const Entry& entry : m_entries)
            if (entry.provider == provider)
                return &entry;
        return nullptr;
    }

private:
    std::vector<Entry> m_entries;
};

/// The allowed-error update of the check phase; run becomes true when an allowed error exceeds its threshold.
struct AllowedErrorUpdate
{
    AllowedErrorUpdate(PositionCorrectionComponent& component, std::uint32_t filterMask, ProviderFlags providers);
    void operator()(std::size_t i, bool& run) const;
    /// Particle i or a neighbour that the filter admits carries the new-particle bit.
    bool nearNewParticle(std::size_t i) const;

    PositionCorrectionComponent* m_component;
    const SphSolver* m_solver;
    std::uint32_t m_filterMask;
    bool m_ownNeighborsCount;
    const std::uint8_t* m_flags;
    const float* m_density;
    float* m_allowed;
    const NeighborIndices* m_ownLists;
    std::size_t m_numOwnLists;
    const ExternalNeighborInfo* m_externalLists;
    std::size_t m_numExternalLists;
    ProviderFlags m_providers;
};

/// Moves a particle by −∇p/ρ0 · Δt², at most 0.5005 spacings (half that for a boundary-near particle of a solver
/// without boundary gap).
struct Displacement
{
    Displacement(SphSolver& solver, double timeStepSquared);
    void operator()(std::size_t i) const;

    const SphSolver* m_solver;
    const std::uint8_t* m_flags;
    const Math::vec3f* m_gradient;
    Math::vec3f* m_positions;
    double m_timeStepSquared;
    double m_cap;
    double m_halfCap;
    bool m_noBoundaryGap;
};

/// Lowers each allowed error by the density decrease of the substep and sums (q · A/ρ0, max A/ρ0).
struct ErrorStatistics
{
    ErrorStatistics(PositionCorrectionComponent& component, const float* densityBefore, double volumeRatio);
    void operator()(std::size_t i, std::pair<double, double>& sums) const;

    const SphSolver* m_solver;
    const std::uint8_t* m_flags;
    const float* m_density;
    const float* m_densityBefore;
    float* m_allowed;
    double m_volumeRatio;
};

} // namespace PositionCorrection

} // namespace Merix::Core
