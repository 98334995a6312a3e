// The fluid simplification's candidate volume: cells are halved while a particle of a simplified liquid lies
// in them, so the candidate tree ends in single voxels exactly around the particles.

#include "common/max_threads_guard.h"
#include "core/solvers/cohesion/simplify_candidate_volume.h"
#include "core/spatial/particle_bvh.h"
#include "core/spatial/simplify_candidate_node.h"
#include "spatial/particle_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::ParticleBVH;
using Merix::Core::SimplifyCandidateBVH;
using Merix::Core::SimplifyCandidateNode;
using Merix::Core::SimplifyCandidateVolume;
using Merix::Core::VoxelCell;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::ParticleCloud;

/// Two liquids: a few particles near the origin and a few near (3, 3, 3).
class CandidateVolume : public testing::Test
{
protected:
    void SetUp() override
    {
        m_near.assign({ vec3f(0.1f, 0.1f, 0.1f), vec3f(0.9f, 0.2f, 0.4f), vec3f(0.3f, 0.8f, 0.65f) });
        m_far.assign({ vec3f(3.0f, 3.0f, 3.0f), vec3f(3.55f, 3.2f, 3.9f) });
        m_near.attach(m_nearTree.m_container);
        m_far.attach(m_farTree.m_container);
        for (ParticleBVH* tree : { &m_nearTree, &m_farTree }) {
            tree->buildBVH(ParticleBVH::ThreadedBuildInterface(4096, 1));
            tree->recomputeBoundingVolumes();
        }
        m_volume.m_particleTrees = { &m_nearTree, &m_farTree };
        m_volume.m_cellSize = 0.25f;
    }

    ParticleCloud m_near;
    ParticleCloud m_far;
    ParticleBVH m_nearTree;
    ParticleBVH m_farTree;
    SimplifyCandidateVolume m_volume;
};

struct SubdivisionCase
{
    AABB box;
    bool expected;
};

/// Boxes around the fixture's particles, and whether a particle lies in each.
std::vector<SubdivisionCase> subdivisionCases()
{
    return {
        { AABB(vec3f(3.5f, 3.1f, 3.8f), vec3f(3.7f, 3.3f, 4.0f)), true }, // a particle of the second liquid
        { AABB(vec3f(0.1f, 0.1f, 0.1f), vec3f(0.1f, 0.1f, 0.1f)), true }, // closed: a point box on a particle
        { AABB(vec3f(0.4f, 0.4f, 0.0f), vec3f(0.6f, 0.6f, 1.0f)), false }, // inside a root box, between particles
        { AABB(vec3f(1.5f, 1.5f, 1.5f), vec3f(2.5f, 2.5f, 2.5f)), false }, // between the liquids
        { AABB(), false }, // the empty box
        { AABB(vec3f(0.9f, 0.2f, 0.4f), vec3f(1.2f, 0.5f, 0.7f)), true }, // a particle on the box's corner
        { AABB(vec3f(0.0f, 0.0f, 0.65f), vec3f(1.0f, 1.0f, 0.9f)), true }, // a particle on the box's face
        { AABB(vec3f(NAN, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f)), false }, // a NaN coordinate
    };
}

TEST_F(CandidateVolume, SubdivisionIsNeededWhereAParticleLies)
{
    const std::vector<SubdivisionCase> cases = subdivisionCases();
    for (const SubdivisionCase& c : cases)
        EXPECT_EQ(m_volume.needsSubdivision(c.box), c.expected) << c.box.min() << " " << c.box.max();

    SimplifyCandidateVolume empty;
    EXPECT_FALSE(empty.needsSubdivision(AABB(vec3f(-10, -10, -10), vec3f(10, 10, 10))));
    EXPECT_FALSE(empty.getRootAABB().isValid());
}

TEST_F(CandidateVolume, ARememberedLeafNeverChangesAnAnswer)
{
    // The one thread's remembered leaf is left by the box asked before: a leaf of the other liquid, one of the
    // same place, or the one the case itself found.
    m_volume.reserveHints(1);
    const std::vector<AABB> before { AABB(vec3f(0.3f, 0.8f, 0.65f), vec3f(0.3f, 0.8f, 0.65f)),
        AABB(vec3f(3.0f, 3.0f, 3.0f), vec3f(3.0f, 3.0f, 3.0f)),
        AABB(vec3f(1.5f, 1.5f, 1.5f), vec3f(2.5f, 2.5f, 2.5f)) };
    for (const SubdivisionCase& c : subdivisionCases()) {
        for (const AABB& first : before) {
            m_volume.needsSubdivision(first);
            EXPECT_EQ(m_volume.needsSubdivision(c.box), c.expected) << c.box.min() << " " << c.box.max();
        }
        m_volume.needsSubdivision(c.box);
        EXPECT_EQ(m_volume.needsSubdivision(c.box), c.expected) << "asked twice: " << c.box.min();
    }
}

TEST_F(CandidateVolume, RootBoxIsTheUnionOfTheLiquidsRootBoxes)
{
    EXPECT_EQ(m_volume.getRootAABB(), AABB(vec3f(0.1f, 0.1f, 0.1f), vec3f(3.55f, 3.2f, 3.9f)));
    // Unsimulated axes span one voxel centred on 0: z in 2D; x and z in 1D, whose liquids keep y.
    m_volume.m_dimension = 2;
    EXPECT_EQ(m_volume.getRootAABB(), AABB(vec3f(0.1f, 0.1f, -0.125f), vec3f(3.55f, 3.2f, 0.125f)));
    m_volume.m_dimension = 1;
    EXPECT_EQ(m_volume.getRootAABB(), AABB(vec3f(-0.125f, 0.1f, -0.125f), vec3f(0.125f, 3.2f, 0.125f)));
}

TEST_F(CandidateVolume, CandidateTreeEndsInSingleVoxelsAroundTheParticles)
{
    Merix::Test::MaxThreadsGuard threads(4);
    // Each build thread remembers the leaf where it last found a particle.
    m_volume.reserveHints(4);
    SimplifyCandidateBVH tree;
    auto& grid = tree.m_container;
    grid.m_subdivision = &m_volume;
    grid.m_voxelSize = m_volume.m_cellSize;
    grid.m_inverseVoxelSize = 1.0f / m_volume.m_cellSize;
    grid.m_origin = m_volume.getRootAABB().min();
    // 3.8 units over 0.25: 16 voxels (2^4) on every axis cover the liquids.
    grid.m_rootCell = VoxelCell { vec3i(0, 0, 0), { 4, 4, 4 }, 0 };
    tree.buildBVH(SimplifyCandidateBVH::ThreadedBuildInterface(4096, 1));

    // Voxels of the particles, counted from the grid origin.
    std::set<std::tuple<int, int, int>> occupied;
    for (ParticleCloud* cloud : { &m_near, &m_far }) {
        for (std::size_t i = 0; i < cloud->keys().size(); ++i) {
            const vec3f p = (cloud->positions()[i] - grid.m_origin) * grid.m_inverseVoxelSize;
            occupied.insert({ int(std::floor(p[0])), int(std::floor(p[1])), int(std::floor(p[2])) });
        }
    }
    std::set<std::tuple<int, int, int>> singleVoxelLeaves;
    SimplifyCandidateBVH::traverseLeaves(
        tree.root(),
        [&](const SimplifyCandidateNode* leaf) {
            const bool single = leaf->m_log2Extent == Merix::Math::vec<3, std::uint8_t>(0, 0, 0);
            if (single)
                singleVoxelLeaves.insert({ leaf->m_voxelOrigin[0], leaf->m_voxelOrigin[1], leaf->m_voxelOrigin[2] });
            else
                EXPECT_FALSE(m_volume.needsSubdivision(grid.cellBox(*leaf))) << "a larger leaf holds no particle";
        },
        [](const SimplifyCandidateNode* n) { return Merix::Core::BVHNodeTraits<SimplifyCandidateNode>::isInner(*n); });
    for (const auto& voxel : occupied)
        EXPECT_TRUE(singleVoxelLeaves.count(voxel)) << "every particle's voxel is a leaf of its own";
}

} // namespace
