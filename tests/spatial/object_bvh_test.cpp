// The collider's object tree: objects split at the midpoint of their node's box, the objects of one scene
// object kept together in leaves of at most five, coincident centres cut by ID or by size.

#include "common/max_threads_guard.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "particle_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using Merix::Core::AABB;
using Merix::Core::BVHCollider;
using Merix::Core::BVHNode;
using Merix::Core::ColliderObject;
using Merix::Core::ParticleBVH;
using Merix::Core::RigidParticleSubsampling;
using Merix::Core::SphRigid;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::ParticleCloud;
using ObjectBVH = BVHCollider::ObjectBVH;
namespace OMP = Merix::Core::OMP;

const ObjectBVH::ThreadedBuildInterface kObjectPolicy(4096, 1);

/// Objects whose particle trees are only their root boxes, built into an object tree.
class ObjectTree : public testing::Test
{
protected:
    ColliderObject* add(std::uint32_t id, const AABB& box, const vec3f& sceneCenter)
    {
        auto object = std::make_unique<ColliderObject>(0);
        object->m_uniqueId = id;
        object->m_bvh.root()->m_aabb = box;
        object->m_sceneObjectCenter = sceneCenter;
        m_objects.push_back(std::move(object));
        m_tree.m_container.m_objects.push_back(m_objects.back().get());
        return m_objects.back().get();
    }
    /// A unit cube about `center`, which is also its scene centre.
    ColliderObject* addCube(std::uint32_t id, const vec3f& center, float half = 0.5f)
    {
        const vec3f h(half, half, half);
        return add(id, AABB(center - h, center + h), center);
    }

    void build() { m_tree.buildBVH(kObjectPolicy); }

    /// The IDs of the objects of `node`, in list order.
    std::vector<std::uint32_t> ids(const BVHNode* node) const
    {
        std::vector<std::uint32_t> result;
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
            result.push_back(m_tree.m_container.m_objects[i]->m_uniqueId);
        return result;
    }

    std::vector<std::unique_ptr<ColliderObject>> m_objects;
    ObjectBVH m_tree { BVHCollider::kObjectTreePrelinkDepth };
};

TEST_F(ObjectTree, ColliderHoldsAnEmptyTreeOfTenPrelinkedLevels)
{
    BVHCollider collider("BVHCollider");
    EXPECT_EQ(collider.objectBVH().m_nodes.size(), 2047u);
    EXPECT_TRUE(collider.objectBVH().m_container.m_objects.empty());
    EXPECT_EQ(collider.objectBVH().m_nodeChunkSize, -1);
}

TEST_F(ObjectTree, OneObjectIsARootLeafWithItsBox)
{
    const AABB box(vec3f(1, 2, 3), vec3f(4, 6, 8));
    add(5, box, vec3f(0, 0, 0));
    build();
    EXPECT_FALSE(m_tree.root()->isInner());
    EXPECT_EQ(m_tree.root()->m_aabb, box);
    EXPECT_EQ(m_tree.m_nodeChunkSize, -1) << "the object tree keeps no chunk cache";
}

TEST_F(ObjectTree, SubsamplingsOfOneSolidShareLeavesOfAtMostFive)
{
    SphRigid solid;
    solid.setUniqueID(42);
    std::vector<std::unique_ptr<RigidParticleSubsampling>> cells;
    for (int count : { 5, 6 }) {
        SCOPED_TRACE(testing::Message() << count << " subsamplings");
        m_tree.m_container.m_objects.clear();
        cells.clear();
        for (int i = 0; i < count; ++i) {
            auto cell = std::make_unique<RigidParticleSubsampling>(&solid);
            cell->ensureHasColliderObject();
            ColliderObject* object = cell->colliderObject();
            const vec3f lo(static_cast<float>(i), 0, 0);
            object->m_bvh.root()->m_aabb = AABB(lo, lo + vec3f(1, 1, 1));
            object->m_sceneObjectCenter = lo + vec3f(0.5f, 0.5f, 0.5f);
            m_tree.m_container.m_objects.push_back(object);
            cells.push_back(std::move(cell));
        }
        build();
        unsigned inner = 0;
        unsigned leaves = 0;
        m_tree.getStatistics(inner, leaves);
        EXPECT_EQ(inner, count == 5 ? 0u : 1u);
        EXPECT_EQ(leaves, count == 5 ? 1u : 2u);
        EXPECT_EQ(m_tree.root()->m_aabb, AABB(vec3f(0, 0, 0), vec3f(static_cast<float>(count), 1, 1)));
    }
}

TEST_F(ObjectTree, CoincidentCentresOfOneObjectPutTheFirstLargestAloneOnTheLeft)
{
    // Six cells of one solid, all centred at the origin; cells 2 and 4 share the largest volume.
    const std::vector<float> halves { 0.5f, 1.0f, 2.0f, 0.5f, 2.0f, 1.5f };
    std::vector<ColliderObject*> added;
    for (float half : halves)
        added.push_back(addCube(3, vec3f(0, 0, 0), half));
    build();
    const BVHNode* root = m_tree.root();
    ASSERT_TRUE(root->isInner());
    EXPECT_EQ(root->m_left->numElements(), 1u);
    EXPECT_EQ(m_tree.m_container.m_objects[0], added[2]);
    EXPECT_FALSE(root->m_right->isInner()) << "the other five are one leaf";
    EXPECT_EQ(root->m_right->numElements(), 5u);
    EXPECT_EQ(m_tree.m_container.m_objects[2], added[0]) << "the largest swapped places with the first";
}

TEST_F(ObjectTree, CoincidentCentresOfMixedObjectsAreCutAtTheMedianID)
{
    struct Case
    {
        std::vector<std::uint32_t> ids;
        std::vector<std::uint32_t> left;
        std::vector<std::uint32_t> right;
    };
    const std::vector<Case> cases {
        { { 7, 9, 7 }, { 7, 7 }, { 9 } }, // the median 7 is the smallest ID: the cut falls after it
        { { 9, 7, 3, 7 }, { 3 }, { 7, 7, 9 } }, // the median 7 goes right
        { { 8, 2 }, { 2 }, { 8 } }, // two fluids in one place
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ids.size() << " objects");
        m_objects.clear();
        m_tree.m_container.m_objects.clear();
        for (std::uint32_t id : c.ids)
            addCube(id, vec3f(1, 1, 1));
        build();
        const BVHNode* root = m_tree.root();
        ASSERT_TRUE(root->isInner());
        EXPECT_EQ(ids(root->m_left), c.left);
        EXPECT_EQ(ids(root->m_right), c.right);
        EXPECT_FALSE(root->m_left->isInner());
    }
}

TEST_F(ObjectTree, NodeBoxesAreUnionsOfTheValidObjectBoxes)
{
    addCube(1, vec3f(0, 0, 0));
    addCube(2, vec3f(10, 0, 0));
    // Inverted: widens nothing, but is still placed by its centre (x = 20, right of the midpoint 5).
    add(3, AABB(vec3f(30, 30, 30), vec3f(-30, -30, -30)), vec3f(20, 0, 0));
    addCube(4, vec3f(2, 5, 0), 1.0f);
    build();
    EXPECT_EQ(m_tree.root()->m_aabb, AABB(vec3f(-0.5f, -0.5f, -1), vec3f(10.5f, 6, 1)));
    ObjectBVH::postOrderTraversal(
        m_tree.root(),
        [this](const BVHNode* node) {
            AABB expected;
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                expected.merge(m_tree.m_container.m_objects[i]->m_bvh.root()->m_aabb);
            EXPECT_EQ(node->m_aabb, expected);
        },
        [](const BVHNode*) { return true; });

    // A node of invalid objects only keeps the empty box.
    m_objects.clear();
    m_tree.m_container.m_objects.clear();
    add(1, AABB(), vec3f(-1, 0, 0));
    add(2, AABB(), vec3f(3, 0, 0));
    build();
    ASSERT_TRUE(m_tree.root()->isInner());
    EXPECT_EQ(m_tree.root()->m_aabb, AABB());
    EXPECT_EQ(ids(m_tree.root()->m_left), std::vector<std::uint32_t> { 1 }) << "split at x = 0, the empty box's middle";
}

TEST_F(ObjectTree, ObjectAtTheMidpointGoesRight)
{
    // Mixed IDs: scene centres decide. The box spans x in [0, 4], so the midpoint is 2.
    add(1, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)), vec3f(0.5f, 0, 0));
    add(2, AABB(vec3f(3, 0, 0), vec3f(4, 1, 1)), vec3f(2, 0, 0));
    add(3, AABB(vec3f(3, 0, 0), vec3f(4, 1, 1)), vec3f(1.5f, 0, 0));
    build();
    EXPECT_EQ(ids(m_tree.root()->m_left), (std::vector<std::uint32_t> { 1, 3 }));
    EXPECT_EQ(ids(m_tree.root()->m_right), std::vector<std::uint32_t> { 2 });

    // One ID: box centres decide. Six unit cubes, one centred exactly at the midpoint 3 of [0, 6].
    m_objects.clear();
    m_tree.m_container.m_objects.clear();
    const std::vector<float> centres { 0.5f, 5.5f, 3.0f, 1.0f, 2.9f, 4.0f };
    for (float x : centres)
        addCube(9, vec3f(x, 0.5f, 0.5f));
    build();
    const BVHNode* root = m_tree.root();
    ASSERT_TRUE(root->isInner());
    for (std::uint32_t i = root->m_begin; i < root->m_end; ++i) {
        const float x = m_tree.m_container.m_objects[i]->m_sceneObjectCenter[0];
        EXPECT_EQ(i < root->m_left->m_end, x < 3.0f) << "object at x = " << x;
    }
    EXPECT_EQ(root->m_left->numElements(), 3u);
}

TEST_F(ObjectTree, ShapeIsTheSameOnOneAndEightThreads)
{
    // 3000 objects of 300 scene objects, clustered so that groups share leaves and centres.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(0.0f, 100.0f);
    std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
    for (std::uint32_t id = 0; id < 300; ++id) {
        const vec3f center(coordinate(random), coordinate(random), coordinate(random));
        for (int k = 0; k < 10; ++k) {
            const vec3f c = center + vec3f(jitter(random), jitter(random), jitter(random));
            ColliderObject* object = addCube(1000 + id, c, 0.25f + 0.05f * static_cast<float>(k));
            object->m_sceneObjectCenter = k % 2 == 0 ? center : c;
        }
    }
    const std::vector<ColliderObject*> input = m_tree.m_container.m_objects;
    const auto shape = [this] {
        std::vector<float> out;
        ObjectBVH::postOrderTraversal(
            m_tree.root(),
            [&out](const BVHNode* node) {
                out.insert(out.end(),
                    { static_cast<float>(node->m_begin), static_cast<float>(node->m_end), node->m_aabb.min()[0],
                        node->m_aabb.max()[1], static_cast<float>(node->isInner()) });
            },
            [](const BVHNode*) { return true; });
        return out;
    };

    MaxThreadsGuard threads(1);
    build();
    const std::vector<float> serial = shape();
    const std::vector<ColliderObject*> serialOrder = m_tree.m_container.m_objects;
    ObjectBVH::postOrderTraversal(
        m_tree.root(),
        [this](const BVHNode* node) {
            if (node->isInner())
                return;
            for (std::uint32_t i = node->m_begin + 1; i < node->m_end; ++i)
                EXPECT_EQ(ids(node)[i - node->m_begin], ids(node)[0]) << "a leaf holds one scene object";
            EXPECT_LE(node->numElements(), 5u);
        },
        [](const BVHNode*) { return true; });

    OMP::set_num_threads(8);
    m_tree.m_container.m_objects = input;
    build();
    EXPECT_EQ(m_tree.m_nodePool.size(), 8);
    EXPECT_EQ(shape(), serial);
    EXPECT_EQ(m_tree.m_container.m_objects, serialOrder);
}

TEST(ObjectRangeTest, AsksTheObjectsParticleTreesInOrderUntilOneAnswers)
{
    // Two fluids of a few particles each: a particle tree per object, as the collider keeps them.
    ParticleCloud near;
    near.assign({ vec3f(0.1f, 0.1f, 0.1f), vec3f(0.2f, 0.9f, 0.3f) });
    ParticleCloud far;
    far.assign({ vec3f(5, 5, 5), vec3f(5.5f, 5, 5) });
    ColliderObject a(2);
    ColliderObject b(2);
    near.attach(a.m_bvh.m_container);
    far.attach(b.m_bvh.m_container);
    for (ParticleBVH* tree : { &a.m_bvh, &b.m_bvh }) {
        tree->buildBVH(ParticleBVH::ThreadedBuildInterface(4096, 1));
        tree->recomputeBoundingVolumes();
    }

    BVHCollider::BVHObjectContainer container;
    // The null entry after the far fluid is never reached when the far fluid answers.
    container.m_objects = { &a, &b, nullptr };
    const AABB aroundFar(vec3f(4.9f, 4.9f, 4.9f), vec3f(5.1f, 5.1f, 5.1f));
    const AABB betweenParticles(vec3f(0.15f, 0.0f, 0.0f), vec3f(0.18f, 1.0f, 1.0f));
    EXPECT_FALSE(container.intersectsAABB_Range(0, 0, aroundFar)) << "empty range";
    EXPECT_FALSE(container.intersectsAABB_Range(1, 1, aroundFar)) << "empty range";
    EXPECT_TRUE(container.intersectsAABB_Range(0, 3, aroundFar));
    EXPECT_FALSE(container.intersectsAABB_Range(0, 1, aroundFar));
    EXPECT_FALSE(container.intersectsAABB_Range(0, 2, betweenParticles)) << "inside a root box, between particles";
    EXPECT_TRUE(container.intersectsAABB_Range(0, 3, AABB(vec3f(0.2f, 0.9f, 0.3f), vec3f(0.2f, 0.9f, 0.3f))))
        << "a closed box holding only a particle's position";
}

} // namespace
