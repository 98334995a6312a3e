// The tree over the boundary-particle cells of solids: built from the cells' world boxes, refitted as the
// solids move; the cells' own collider records.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/collider_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::BVHNode;
using Merix::Core::RigidParticleSubsampling;
using Merix::Core::RigidSubsamplingBVH;
using Merix::Core::SphRigid;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

TEST(RigidParticleSubsampling, SamplingRegionGivesCentreAndEnclosingRadius)
{
    SphRigid solid;
    RigidParticleSubsampling cell(&solid);
    cell.setSamplingRegion(7, AABB(vec3f(0, 0, 0), vec3f(2, 4, 4)), 0.5f);
    EXPECT_EQ(cell.cellIndex(), 7u);
    EXPECT_EQ(cell.m_regionCenter, vec3f(0.5f, 1, 1));
    EXPECT_FLOAT_EQ(cell.m_regionRadius, 1.5f); // half of |(1, 2, 2)|
    EXPECT_EQ(cell.baseRigid(), &solid);
    EXPECT_EQ(cell.getSceneObjectCenter(vec3f(3, 4, 5)), vec3f(3, 4, 5));
}

TEST(RigidParticleSubsampling, ColliderObjectIsASmallTreeWithTheSolidsID)
{
    SphRigid solid;
    solid.setUniqueID(4711);
    RigidParticleSubsampling cell(&solid);
    EXPECT_EQ(cell.colliderObject(), nullptr);
    cell.ensureHasColliderObject();
    ASSERT_NE(cell.colliderObject(), nullptr);
    EXPECT_EQ(cell.colliderObject()->m_bvh.m_nodes.size(), 31u);
    EXPECT_EQ(cell.colliderObject()->m_uniqueId, 4711u);
    Merix::Core::ColliderObject* first = cell.colliderObject();
    solid.setUniqueID(12);
    cell.ensureHasColliderObject();
    EXPECT_EQ(cell.colliderObject(), first) << "an existing record is kept";
    EXPECT_EQ(first->m_uniqueId, 12u);
}

/// Two solids, each with a 6 x 6 x 6 block of unit cells.
class RigidTree : public testing::Test
{
protected:
    void SetUp() override
    {
        for (SphRigid* solid : { &m_a, &m_b }) {
            for (int x = 0; x < 6; ++x)
                for (int y = 0; y < 6; ++y)
                    for (int z = 0; z < 6; ++z) {
                        auto cell = std::make_unique<RigidParticleSubsampling>(solid);
                        const vec3f lo { float(x), float(y), float(z) };
                        cell->setSamplingRegion(m_cells.size(), AABB(lo, lo + vec3f(1, 1, 1)), 1.0f);
                        m_cells.push_back(std::move(cell));
                    }
        }
        m_b.setPosition(vec3d(20, 0, 0));
        m_b.updateWorldTransform();
        for (const auto& cell : m_cells)
            m_tree.m_container.m_elements.push_back(cell.get());
        m_tree.buildBVH(RigidSubsamplingBVH::ThreadedBuildInterface(4096, 1));
    }

    /// Every leaf box is the union of its cells' cubes about their current world centres.
    void expectLeafCubes()
    {
        RigidSubsamplingBVH::postOrderTraversal(
            m_tree.root(),
            [this](BVHNode* node) {
                AABB expected;
                for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
                    const RigidParticleSubsampling* cell = m_tree.m_container.m_elements[i];
                    const vec3f c = cell->baseRigid()->localToWorldSpaceParticlePos(cell->m_regionCenter);
                    const vec3f r(cell->m_regionRadius, cell->m_regionRadius, cell->m_regionRadius);
                    expected.merge(AABB(c - r, c + r));
                }
                ASSERT_EQ(node->m_aabb, expected);
                if (!node->isInner()) {
                    EXPECT_LE(node->numElements(), 10u);
                }
            },
            [](const BVHNode*) { return true; });
    }

    SphRigid m_a;
    SphRigid m_b;
    std::vector<std::unique_ptr<RigidParticleSubsampling>> m_cells;
    RigidSubsamplingBVH m_tree;
};

TEST_F(RigidTree, BuildGivesBoxesAndRefitFollowsTheSolids)
{
    expectLeafCubes();
    EXPECT_EQ(m_tree.root()->m_aabb.min()[0], 0.5f - std::sqrt(0.75f));
    m_a.setPosition(vec3d(-3, 1, 2));
    m_a.setOrientationPSI(30);
    m_a.updateWorldTransform();
    m_b.setPosition(vec3d(5, 5, 5));
    m_b.updateWorldTransform();
    m_tree.recomputeBoundingVolumes();
    expectLeafCubes();
    EXPECT_GE(m_tree.m_nodeChunkSize, 0);
}

} // namespace
