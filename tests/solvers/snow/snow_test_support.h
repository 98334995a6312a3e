#pragma once

// A snow solver outside a scene whose particles a test places, with the collider that stores their neighbour lists.

#include "core/parallel/op_list.h"
#include "core/solvers/snow/snow.h"
#include "core/steps/particle_world_state.h"
#include "solvers/sph_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Merix::Test {

/// A snow solver at `spacing` with the snow's object mask and its simulation buffers.
class PlacedSnow : public PlacedSph<Core::SnowSolver>
{
public:
    explicit PlacedSnow(double spacing = 0.1)
        : PlacedSph(spacing)
    {
        m_objectMask = 0x0B | kSnowObjectMaskBit;
        setMass();
        addSimulationBuffers();
    }
    /// The particles at `positions` at rest, F_E = I, J_p = 1, K = I, densities at rest, all unscripted.
    void place(const std::vector<Math::vec3f>& positions)
    {
        assign(positions);
        for (std::size_t i = 0; i < count(); ++i) {
            velocity(i) = Math::vec3f(0.0f, 0.0f, 0.0f);
            m_accelerations[i] = Math::vec3f(0.0f, 0.0f, 0.0f);
            density(i) = static_cast<float>(restDensity());
        }
        m_ownNeighbors.assign(count(), Core::kEmptyNeighborIndices);
        m_externalNeighbors.assign(count(), Core::kEmptyExternalNeighborInfo);
        setNumUnscriptedParticles(count());
        updateSnowNeighborTable();
    }
    Math::vec3f& acceleration(std::size_t i) { return m_accelerations[i]; }
    void setObjectMask(std::uint32_t mask) { m_objectMask = mask; }
    static void run(const std::unique_ptr<ParallelUtils::AbstractQueue>& queue)
    {
        ASSERT_NE(queue, nullptr);
        queue->execute();
    }
    /// The per-step preparation the explicit pass relies on: models and the viscosity sources.
    void prepareStep()
    {
        preprocess();
        Core::ParticleWorldState state;
        if (std::unique_ptr<ParallelUtils::AbstractQueue> list = fillViscosityBuffer(state))
            list->execute();
    }
};

/// A cubic lattice of n×n×n points (n×n in the plane z = 0 when `planar`) at spacing h.
inline std::vector<Math::vec3f> lattice(int n, float h, bool planar = false)
{
    std::vector<Math::vec3f> points;
    for (int z = 0; z < (planar ? 1 : n); ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                points.emplace_back(static_cast<float>(x) * h, static_cast<float>(y) * h, static_cast<float>(z) * h);
    return points;
}

constexpr float kSnowH = 0.1f;

/// A snow block on a lattice of the snow's spacing with stored neighbour lists and fresh caches.
struct SnowBlock
{
    explicit SnowBlock(int n, bool planar = false)
    {
        if (planar)
            snow.setSolverDimension(Core::ParticleSolver::TwoDimensional);
        scene.add(snow);
        snow.place(lattice(n, kSnowH, planar));
        scene.step();
        snow.updateSnowNeighborTable();
    }
    void cache()
    {
        Core::ParticleWorldState state;
        PlacedSnow::run(snow.computePlasticDetAndCacheHelpers(state));
    }
    std::size_t centre(int n, bool planar = false)
    {
        const float c = static_cast<float>(n / 2) * kSnowH;
        return snow.indexAt(Math::vec3f(c, c, planar ? 0.0f : c));
    }

    PlacedSnow snow { kSnowH };
    ColliderScene scene;
};

/// diag(a, b, c).
inline Core::SnowSolver::matrix33f diagonal(float a, float b, float c)
{
    Core::SnowSolver::matrix33f m = Core::SnowSolver::matrix33f::zero();
    m(0, 0) = a;
    m(1, 1) = b;
    m(2, 2) = c;
    return m;
}

/// Every element within `tolerance`.
inline void expectNear(
    const Core::SnowSolver::matrix33f& actual, const Core::SnowSolver::matrix33f& expected, float tolerance)
{
    for (int k = 0; k < 9; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "element " << k;
}

} // namespace Merix::Test
