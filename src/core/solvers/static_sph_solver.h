#pragma once

#include "core/solvers/sph_solver.h"

#include <memory>
#include <utility>

namespace Merix::Core {

/// An SPH solver whose particles ride rigidly with its object: their authoritative positions are kept in object
/// space ("objectSpacePosition") and "Position" is derived from them with the object's placement. A particle at
/// the sentinel (9999999, 9999999, 9999999) has no valid position and stays there in both directions.
class StaticSphSolver : public SphSolver
{
public:
    /// Sentinel coordinate of a particle without a valid position.
    static constexpr float kSentinel = 9999999.0f;

    explicit StaticSphSolver(PluginFactory* factory = nullptr);
    ~StaticSphSolver() override;

    /// Appends in world space, then derives the new object-space positions from the current placement.
    std::pair<unsigned int, unsigned int> addParticles(const BufferSet& particles, bool startScripted) override;
    /// The world-space update as an operation list for the caller to run (alone or merged); "Position" is
    /// enabled first when it is disabled. The object's scale is not applied to the points.
    std::unique_ptr<ParallelUtils::AbstractQueue> updateWorldSpaceParticles();
    /// Recomputes "objectSpacePosition" from "Position" with the inverse world matrix, and runs the work.
    virtual void updateObjectSpaceParticles();
    /// Set when the placement changed during a running simulation; cleared by updateWorldSpaceParticles.
    bool worldSpaceParticlesOutdated() const { return m_worldSpaceParticlesOutdated; }

protected:
    /// The placement changed: update at once outside a running simulation, else only mark the positions outdated.
    void onPlacementChanged();

    BufferSet::TypedBufferRef<Math::vec3f> m_objectSpacePositions;
    bool m_worldSpaceParticlesOutdated = false;
};

} // namespace Merix::Core
