// The boundary-particle trees of the solids in the collider: re-sort and build, chunks, refit and speeds, and the
// lookups sensors make after a step.

#include "core/parallel/sort.h"
#include "core/spatial/collider.h"
#include "spatial/rigid_collider_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;
using Merix::Math::vec3d;

namespace {

using Kind = Constants::ObjectType;

TEST(RigidChunks, ChunkSizeFollowsTheTotalRootCount)
{
    RigidCollider collider;
    collider.m_rigidChunksDirty = true;
    collider.updateRigidChunks();
    EXPECT_EQ(collider.rigidChunkSize(), 128) << "no cell";
    EXPECT_TRUE(collider.rigidChunks().empty());
    EXPECT_EQ(collider.numActiveRigidChunks(), 0u);
    EXPECT_FALSE(collider.rigidChunksDirty());

    const std::pair<std::uint32_t, std::int32_t> cases[]
        = { { 262143, 128 }, { 262144, 128 }, { 524288, 256 }, { 4194304, 2048 }, { 8000000, 2048 } };
    for (const auto& [total, size] : cases) {
        auto solid = makeSolid(0.1, 1);
        RigidParticleSubsampling* cell = firstCell(*solid);
        cell->ensureHasColliderObject();
        // A root leaf over `total` particles: one chunk, however large.
        BVHNode* root = cell->colliderObject()->m_bvh.root();
        cell->colliderObject()->m_bvh.clear(false, 4096);
        root->m_end = total;
        collider.m_activeRigidSamplings = { cell };
        collider.m_rigidChunksDirty = true;
        collider.updateRigidChunks();
        EXPECT_EQ(collider.rigidChunkSize(), size) << total;
        ASSERT_EQ(collider.rigidChunks().size(), 1u);
        EXPECT_EQ(collider.rigidChunks()[0].m_node, root);
        collider.m_activeRigidSamplings.clear();
    }
}

TEST(RigidChunks, ActiveSolidsComeFirstAndEachTreeIsCutLeftToRight)
{
    RigidCollider collider;
    auto sleeping = makeSolid(0.1, 1);
    auto awake = makeSolid(0.1, 2);
    sleeping->setBehavior(Node::NodeState::inactive);
    sleeping->increaseColliderRequirementCount(); // kept in the collider while inactive
    fill(firstCell(*sleeping), plate(40, 30, 0.1f, vec3f(0, 0, 0)));
    fill(firstCell(*awake), plate(50, 40, 0.1f, vec3f(0, 0, 5)));
    collider.subscribeObject(Kind::ObjectParticleRigid, sleeping.get());
    collider.subscribeObject(Kind::ObjectParticleRigid, awake.get());
    collider.step();

    const std::vector<BVHCollider::RigidChunk>& chunks = collider.rigidChunks();
    const ColliderObject* first = firstCell(*awake)->colliderObject();
    const ColliderObject* second = firstCell(*sleeping)->colliderObject();
    ASSERT_GT(first->m_numChunks, 1);
    ASSERT_GT(second->m_numChunks, 1);
    EXPECT_EQ(first->m_firstChunk, 0);
    EXPECT_EQ(collider.numActiveRigidChunks(), static_cast<std::uint64_t>(first->m_numChunks));
    EXPECT_EQ(second->m_firstChunk, first->m_numChunks);
    EXPECT_TRUE(second->m_isInactive);
    for (const ColliderObject* object : { first, second }) {
        std::uint32_t next = 0;
        for (std::int32_t k = 0; k < object->m_numChunks; ++k) {
            const BVHCollider::RigidChunk& chunk = chunks[static_cast<std::size_t>(object->m_firstChunk + k)];
            EXPECT_EQ(chunk.m_colliderObject, object);
            EXPECT_EQ(chunk.m_node->m_begin, next) << "disjoint, ascending, covering";
            EXPECT_TRUE(chunk.m_node->numElements() < 128 || !chunk.m_node->isInner());
            next = chunk.m_node->m_end;
        }
        EXPECT_EQ(next, object->m_bvh.root()->numElements());
    }
}

TEST(RigidChunks, SpeedsCountExactlyTheChunksParticles)
{
    // Speeds 1, 3, 2 of the kept particles; the excluded one behind them moves at 100 and must never count.
    const float expected[] = { 1.0f, 3.0f, 3.0f };
    for (std::uint32_t kept = 1; kept <= 3; ++kept) {
        RigidCollider collider;
        auto solid = makeSolid(0.1, 1);
        RigidParticleSubsampling* cell = firstCell(*solid);
        BufferSet::TypedBufferRef<vec3f> velocities;
        cell->particles()->addUniqueBuffer<vec3f>("Velocity", true, &velocities, vec3f(0, 0, 0));
        fill(cell, { vec3f(0, 0, 0), vec3f(0.1f, 0, 0), vec3f(0.2f, 0, 0), vec3f(0.3f, 0, 0) });
        const float speeds[] = { 1.0f, 3.0f, 2.0f };
        for (std::uint32_t i = 0; i < 4; ++i)
            velocities[i] = vec3f(i < kept ? speeds[i] : 100.0f, 0, 0);
        unsigned int* ids = column<unsigned int>(cell, "ID");
        for (std::uint32_t i = kept; i < 4; ++i)
            ids[i] |= RigidParticleSubsampling::kDeletedByDomainBit;
        collider.subscribeObject(Kind::ObjectParticleRigid, solid.get());
        collider.step();
        ASSERT_EQ(cell->colliderObject()->m_bvh.root()->numElements(), kept);
        EXPECT_FLOAT_EQ(cell->maxParticleSpeed(), expected[kept - 1]) << kept << " particles";
        EXPECT_FLOAT_EQ(collider.rigidChunks()[0].m_maxSpeed, expected[kept - 1]);
    }
}

TEST(RigidChunks, StationarySolidIsMeasuredWithoutRefit)
{
    RigidCollider collider;
    auto solid = makeSolid(0.1, 1);
    solid->setRigidType(Rigid::stationary);
    solid->setObjectVelocity(vec3d(3, 4, 0));
    RigidParticleSubsampling* cell = firstCell(*solid);
    fill(cell, plate(4, 4, 0.1f, vec3f(0, 0, 0)));
    collider.subscribeObject(Kind::ObjectParticleRigid, solid.get());
    collider.step();
    const AABB built = cell->colliderObject()->m_bvh.root()->m_aabb;
    cell->setMaxParticleSpeed(0.0);

    // Particles moved behind the collider's back: positions still count as consistent, so nothing is refitted.
    vec3f* world = column<vec3f>(cell, "Position");
    world[0] += vec3f(5, 0, 0);
    collider.step();
    EXPECT_DOUBLE_EQ(cell->maxParticleSpeed(), 5.0);
    EXPECT_EQ(cell->colliderObject()->m_bvh.root()->m_aabb.max(), built.max());

    // A scripted solid at rest is neither refitted nor measured.
    solid->setRigidType(Rigid::scripted);
    cell->setMaxParticleSpeed(7.0);
    collider.step();
    EXPECT_DOUBLE_EQ(cell->maxParticleSpeed(), 7.0);
    EXPECT_FALSE(collider.rigidRefitNeeded());

    // Moving it refits the boxes.
    move(cell, vec3f(0, 0, 1));
    collider.step();
    EXPECT_FLOAT_EQ(cell->colliderObject()->m_bvh.root()->m_aabb.max()[2], 1.0f);
    EXPECT_FLOAT_EQ(cell->colliderObject()->m_bvh.root()->m_aabb.max()[0], 5.0f);
}

TEST(RigidChunks, LookupsOfSolidsWithoutCells)
{
    RigidCollider collider;
    auto empty = makeSolid(0.1, 1);
    auto sampled = makeSolid(0.1, 2);
    fill(firstCell(*sampled), plate(30, 30, 0.1f, vec3f(0, 0, 0)));
    collider.subscribeObject(Kind::ObjectParticleRigid, empty.get());
    EXPECT_EQ(collider.findNodeForRigid(empty.get()), nullptr) << "no collider record yet";
    collider.subscribeObject(Kind::ObjectParticleRigid, sampled.get());
    collider.step();

    EXPECT_EQ(collider.getRigidChunkIndexRange(*empty), std::make_pair(std::uint64_t { 0 }, std::uint64_t { 0 }));
    const ColliderObject* object = firstCell(*sampled)->colliderObject();
    EXPECT_EQ(collider.getRigidChunkIndexRange(*sampled),
        std::make_pair(static_cast<std::uint64_t>(object->m_firstChunk),
            static_cast<std::uint64_t>(object->m_firstChunk + object->m_numChunks)));

    // The only object of the object tree: its root leaf.
    BVHNode* node = collider.findNodeForRigid(sampled.get());
    ASSERT_NE(node, nullptr);
    EXPECT_LE(node->m_begin, static_cast<std::uint32_t>(object->m_objectIndex));
    EXPECT_GT(node->m_end, static_cast<std::uint32_t>(object->m_objectIndex));
    EXPECT_EQ(collider.objectBVH().m_container.m_objects[node->m_begin], object);
    EXPECT_EQ(collider.findNodeForRigid(empty.get()), nullptr) << "its record holds no particles";
}

/// The IDs of the cell's particles in set order.
std::vector<unsigned int> idOrder(RigidParticleSubsampling* cell)
{
    const unsigned int* ids = column<unsigned int>(cell, "ID");
    return std::vector<unsigned int>(ids, ids + cell->getNumParticles());
}

TEST(RigidResort, ExcludedParticlesGoBehindTheTreeForEverySortingMethod)
{
    using M = Sort::SortingMethod;
    constexpr unsigned kOut = RigidParticleSubsampling::kDeletedByDomainBit;
    const std::vector<vec3f> points = { vec3f(0.55f, 0, 0), vec3f(0, 0, 0), vec3f(0.05f, 0.35f, 0),
        vec3f(0.25f, 0.05f, 0.15f), vec3f(0.02f, 0.01f, 0), vec3f(0.5f, 0.5f, 0.5f) };
    std::vector<unsigned int> sorted;
    for (const M method : { M::STLSort, M::StableSort, M::ParallelSort, M::ParallelStableSort, M::TimSort,
             M::FullyParallelSort, M::None }) {
        RigidCollider collider; // resets the sorting method
        Collider::setSortingMethod(method);
        auto solid = makeSolid(0.1, 1);
        RigidParticleSubsampling* cell = firstCell(*solid);
        fill(cell, points);
        unsigned int* ids = column<unsigned int>(cell, "ID");
        ids[1] |= kOut;
        ids[4] |= kOut;
        collider.subscribeObject(Kind::ObjectParticleRigid, solid.get());
        collider.step();
        const std::vector<unsigned int> order = idOrder(cell);
        EXPECT_EQ(cell->colliderObject()->m_bvh.root()->numElements(), 4u) << int(method);
        EXPECT_EQ(order[4] & kOut, kOut) << int(method);
        EXPECT_EQ(order[5] & kOut, kOut) << int(method);
        if (method == M::None) {
            EXPECT_EQ(order, (std::vector<unsigned int> { 0, 2, 3, 5, 1 | kOut, 4 | kOut })) << "stable gather";
        } else if (sorted.empty()) {
            sorted = order;
        } else {
            EXPECT_EQ(order, sorted) << int(method);
        }
        // The positions followed their IDs.
        const vec3f* world = column<vec3f>(cell, "Position");
        for (std::size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(world[i], points[order[i] & ~kOut]);
    }
    Collider::setSortingMethod(M::FullyParallelSort);
}

TEST(RigidResort, NaNAndHugePositionsSortAlikeForEveryMethod)
{
    // Solid positions are not scanned for NaN: keys saturate and a NaN coordinate orders after every number, so
    // every method gives one order and keeps every particle.
    using M = Sort::SortingMethod;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<vec3f> points = { vec3f(nan, 0, 0), vec3f(1e30f, 0, 0), vec3f(-10.0f, -10.0f, -10.0f),
        vec3f(-1e30f, 0, 0), vec3f(-10.0f, -10.0f, nan), vec3f(-10.0f, -10.0f, -9.99f) };
    std::vector<unsigned int> first;
    for (const M method : { M::STLSort, M::StableSort, M::ParallelSort, M::ParallelStableSort, M::TimSort,
             M::FullyParallelSort }) {
        RigidCollider collider;
        Collider::setSortingMethod(method);
        auto solid = makeSolid(0.1, 1);
        RigidParticleSubsampling* cell = firstCell(*solid);
        fill(cell, points);
        collider.subscribeObject(Kind::ObjectParticleRigid, solid.get());
        collider.step();
        EXPECT_EQ(cell->colliderObject()->m_bvh.root()->numElements(), points.size());
        std::vector<unsigned int> order = idOrder(cell);
        if (first.empty())
            first = order;
        EXPECT_EQ(order, first) << int(method);
        std::sort(order.begin(), order.end());
        EXPECT_EQ(order, (std::vector<unsigned int> { 0, 1, 2, 3, 4, 5 }));
    }
    Collider::setSortingMethod(M::FullyParallelSort);
    // (-10, -10, -10) and the NaN z in the same cell: the number first.
    const auto at = [&](unsigned int id) { return std::find(first.begin(), first.end(), id) - first.begin(); };
    EXPECT_LT(at(5), at(4));
}

TEST(RigidResort, CellsAreTwiceTheParticleRadius)
{
    // With cells of one spacing both particles share cell 0 and x decides; with half-spacing cells the first
    // lies in x cell 1 (key 1) and the second in y cell 1 (key 2).
    RigidCollider collider;
    auto solid = makeSolid(0.1, 1);
    RigidParticleSubsampling* cell = firstCell(*solid);
    const vec3f base(-10.0f, -10.0f, -10.0f);
    fill(cell, { base + vec3f(0.09f, 0.0f, 0.0f), base + vec3f(0.01f, 0.06f, 0.0f) });
    ASSERT_DOUBLE_EQ(cell->particleRadius(), 0.05);
    collider.subscribeObject(Kind::ObjectParticleRigid, solid.get());
    collider.step();
    EXPECT_EQ(idOrder(cell), (std::vector<unsigned int> { 1, 0 }));
}

} // namespace
