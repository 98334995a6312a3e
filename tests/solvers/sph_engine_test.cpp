// The neighbour query engine: chunking of the selected particles, neighbour objects and pairs found at query time,
// and the visit order of stored lists.

#include "core/solvers/sph_engine.h"

#include "common/max_threads_guard.h"
#include "solvers/sph_engine_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::MaskedTestSolver;
using Merix::Test::QueryCollider;

namespace {

constexpr float kSpacing = 0.1f;

void fillRandom(MaskedTestSolver& solver, std::size_t count, unsigned seed, float shift)
{
    solver.setSpacing(kSpacing);
    solver.resizeParticlesVector(count, false);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
    for (std::size_t i = 0; i < count; ++i) {
        solver.position(i) = Math::vec3f(coordinate(random) + shift, coordinate(random), coordinate(random));
        solver.id(i) = static_cast<unsigned int>(i);
    }
}

/// Two fluids of 1500 and 700 particles and an empty one, registered in that order.
struct TwoFluids : testing::Test
{
    TwoFluids()
    {
        a.setObjectMask(0x8);
        b.setObjectMask(0x10);
        empty.setObjectMask(0x8);
        fillRandom(a, 1500, 3, 0.0f);
        fillRandom(b, 700, 5, 0.5f);
        empty.setSpacing(kSpacing);
        for (MaskedTestSolver* fluid : { &a, &empty, &b })
            collider.addFluidToCollider(fluid);
        collider.buildTrees();
    }

    SPHEngine::QueryObject query(std::uint32_t mask, std::uint64_t chunkSize = 512)
    {
        SPHEngine::QueryObject q;
        q.m_chunkSize = chunkSize;
        q.initialize(&collider, collider.objectBVH().root(), mask);
        return q;
    }

    /// Brute-force neighbour count of particle i of `own` over both fluids (pair radius: the larger radius).
    std::size_t bruteForce(MaskedTestSolver& own, std::size_t i)
    {
        std::size_t count = 0;
        for (MaskedTestSolver* other : { &a, &b }) {
            const float r = std::max(own.neighborQueryRadius(), other->neighborQueryRadius());
            for (std::size_t j = 0; j < other->getNumParticles(); ++j) {
                if (other == &own && j == i)
                    continue;
                const Math::vec3f d = other->position(j) - own.position(i);
                if (d[0] * d[0] + d[1] * d[1] + d[2] * d[2] < r * r)
                    ++count;
            }
        }
        return count;
    }

    MaskedTestSolver a;
    MaskedTestSolver empty;
    MaskedTestSolver b;
    QueryCollider collider;
};

} // namespace

TEST_F(TwoFluids, SelectionByMaskWithOffsetsInSelectionOrder)
{
    const SPHEngine::QueryObject both = query(0x18);
    EXPECT_EQ(both.m_total, 2200u);
    EXPECT_EQ(both.m_chunkCount, 5u);
    const SPHEngine::QueryObject onlyB = query(0x10);
    ASSERT_EQ(onlyB.m_particleObjects.size(), 1u);
    EXPECT_EQ(onlyB.m_particleObjects[0].m_object->m_object, &b);
    EXPECT_EQ(onlyB.m_total, 700u);

    SPHEngine::QueryObject far;
    SPHEngine::OptionalParams params;
    params.m_region = AABB(Math::vec3f(5, 5, 5), Math::vec3f(6, 6, 6));
    far.initialize(&collider, collider.objectBVH().root(), 0x18, params);
    EXPECT_EQ(far.m_total, 0u);
    EXPECT_EQ(far.m_chunkCount, 0u);
}

TEST_F(TwoFluids, EveryParticleIsHandledOnceForEveryChunkSize)
{
    const Merix::Test::MaxThreadsGuard threads(4);
    for (const std::uint64_t chunkSize : { 1u, 7u, 64u, 512u, 5000u }) {
        SCOPED_TRACE(chunkSize);
        const SPHEngine::QueryObject q = query(0x18, chunkSize);
        std::vector<std::atomic<int>> neighborless(q.m_total);
        std::vector<std::atomic<int>> cached(q.m_total);
        const auto global = [&q](const ColliderObject* object, std::uint32_t i) {
            for (const auto& selected : q.m_particleObjects)
                if (selected.m_object == object)
                    return selected.m_offset + i;
            return std::uint64_t { 0 };
        };
        auto queue = SPHEngine::createQueue(ParallelUtils::NoThreadLocalData {}, 4);
        SPHEngine::NeighborlessQuery::queueProcessParticles<float>(*queue, q, [&](const auto& visitor) {
            for (std::uint32_t i = visitor.m_node->m_begin; i < visitor.m_node->m_end; ++i)
                ++neighborless[global(visitor.m_object, i)];
        });
        SPHEngine::CachedNeighborQuery::queueProcessParticles<float>(*queue, q, [&](const auto& visitor) {
            EXPECT_EQ(visitor.m_threadData->m_value, visitor.m_threadData->m_threadIndex);
            ++cached[global(visitor.m_object, visitor.m_index)];
        });
        queue->execute();
        for (std::size_t g = 0; g < q.m_total; ++g) {
            ASSERT_EQ(neighborless[g].load(), 1) << g;
            ASSERT_EQ(cached[g].load(), 1) << g;
        }
    }
}

TEST_F(TwoFluids, NeighbourlessPairsMatchABruteForceCount)
{
    const SPHEngine::QueryObject q = query(0x18, 64);
    std::vector<std::uint32_t> lanes(a.getNumParticles() + b.getNumParticles());
    std::vector<std::uint32_t> singles(lanes.size());
    std::vector<int> ownFound(lanes.size());
    auto queue = SPHEngine::createQueue([](int thread) { return thread * 10; }, 3);
    SPHEngine::NeighborlessQuery::queueProcessParticles<std::uint32_t>(*queue, q, [&](const auto& visitor) {
        EXPECT_EQ(visitor.m_threadData->m_value, visitor.m_threadData->m_threadIndex * 10);
        const std::size_t first = visitor.m_node->m_begin;
        const std::size_t base = visitor.m_object->m_object == &a ? 0 : a.getNumParticles();
        std::uint32_t* scratch = visitor.m_scratch;
        for (std::size_t k = 0; k < visitor.m_node->numElements(); ++k)
            scratch[k] = 0;
        visitor.forNeighbors(ParticleProvider::FilterMask { 0x18, 0 }, [&](const auto& neighbor) {
            if (neighbor.m_neighbor == visitor.m_object)
                ownFound[base + first] = 1;
            const float r2 = neighbor.m_radius * neighbor.m_radius;
            neighbor.processSphNeighbors([r2](std::uint32_t& count, const SPHEngine::NeighborLanes& l) {
                for (int lane = 0; lane < 4; ++lane)
                    count += l.m_distanceSquared[lane] < r2 ? 1u : 0u;
            });
        });
        for (std::size_t k = 0; k < visitor.m_node->numElements(); ++k)
            lanes[base + first + k] = scratch[k];
        for (std::size_t k = 0; k < visitor.m_node->numElements(); ++k)
            scratch[k] = 0;
        visitor.forNeighbors(ParticleProvider::FilterMask { 0x18, 0 }, [&](const auto& neighbor) {
            neighbor.processSphNeighborsSingle([&](std::uint32_t& count, std::uint32_t i, std::uint32_t j) {
                if (!(neighbor.m_neighbor == visitor.m_object && i == j))
                    ++count;
            });
        });
        for (std::size_t k = 0; k < visitor.m_node->numElements(); ++k)
            singles[base + first + k] = scratch[k];
    });
    queue->execute();
    for (std::size_t i = 0; i < a.getNumParticles(); i += 37) {
        EXPECT_EQ(lanes[i], bruteForce(a, i)) << i;
        EXPECT_EQ(singles[i], bruteForce(a, i)) << i;
    }
    for (std::size_t i = 0; i < b.getNumParticles(); i += 29)
        EXPECT_EQ(lanes[a.getNumParticles() + i], bruteForce(b, i)) << i;
    // The particle object itself is among its neighbour objects.
    EXPECT_EQ(ownFound[0], 1);
}

TEST_F(TwoFluids, CachedVisitsOwnListThenFluidThenRigidGroupsByTheFilter)
{
    const Merix::Test::NeighborPoolScope pools;
    MaskedTestSolver rigid;
    rigid.setObjectMask(0x40);
    a.resizeNeighborLists(a.getNumParticles());
    NeighborIndices& own = a.m_ownNeighbors[0];
    own.push_back(1);
    own.push_back(2);
    ExternalNeighborInfo& external = a.m_externalNeighbors[0];
    external.openGroup(&b, false);
    external.append(3);
    external.append(4);
    external.openGroup(&rigid, true);
    external.append(5);
    own.finalizeNeighbors(&external);
    // Particle 1 holds only a rigid group.
    a.m_externalNeighbors[1].openGroup(&rigid, true);
    a.m_externalNeighbors[1].append(6);
    a.m_ownNeighbors[1].finalizeNeighbors(&a.m_externalNeighbors[1]);

    const SPHEngine::QueryObject q = query(0x8);
    struct Case
    {
        std::uint32_t anyOf;
        std::string expected0;
        std::string expected1;
    };
    const Case cases[] = {
        { 0x8 | 0x10 | 0x40, "a:1,2 b:3,4 r:5 ", "a: r:6 " },
        { 0x40, "r:5 ", "r:6 " },
        { 0x10, "b:3,4 ", "" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> visits(2);
        auto queue = SPHEngine::createQueue(ParallelUtils::NoThreadLocalData {}, 1);
        SPHEngine::CachedNeighborQuery::queueProcessParticles<int>(*queue, q, [&](const auto& visitor) {
            if (visitor.m_index > 1)
                return;
            EXPECT_EQ(visitor.m_position, a.position(visitor.m_index));
            visitor.forNeighbors(ParticleProvider::FilterMask { c.anyOf, 0 }, [&](const auto& group) {
                std::string& text = visits[visitor.m_index];
                text += group.m_neighbor == &a ? "a:" : group.m_neighbor == &b ? "b:" : "r:";
                for (std::size_t k = 0; k < group.m_count; ++k)
                    text += (k ? "," : "") + std::to_string(group.index(k));
                text += " ";
            });
        });
        queue->execute();
        EXPECT_EQ(visits[0], c.expected0) << c.anyOf;
        EXPECT_EQ(visits[1], c.expected1) << c.anyOf;
    }
}

namespace {

/// One call of a four-lane pair function: the neighbour object, the four lane indices and squared distances.
struct LaneCall
{
    const ParticleColliderInterface* neighbor;
    std::uint32_t index[4];
    float distanceSquared[4];
};

const BVHNode* leafHolding(const BVHNode* node, std::uint32_t i)
{
    while (node->isInner())
        node = i < node->m_left->m_end ? node->m_left : node->m_right;
    return node;
}

void leavesInTreeOrder(const BVHNode* node, std::vector<const BVHNode*>& leaves)
{
    if (!node->isInner()) {
        leaves.push_back(node);
        return;
    }
    leavesInTreeOrder(node->m_left, leaves);
    leavesInTreeOrder(node->m_right, leaves);
}

/// The calls particle i of `own` should receive from `neighbor`: the neighbour's leaves that overlap i's leaf grown
/// by the pair radius, in tree order, each in blocks of four from its first particle; a block is handed over when
/// one of its lanes lies within the radius. Missing lanes lie at 9999999 and report the leaf's first particle; the
/// particle's own lane is moved away by 9999999.
std::vector<LaneCall> expectedLaneCalls(
    const ColliderObject& own, std::uint32_t i, const ColliderObject& neighbor, float radius)
{
    const Math::vec3f p = own.m_bvh.m_container.m_positions[i];
    const BVHNode* leaf = leafHolding(own.m_bvh.root(), i);
    std::vector<const BVHNode*> leaves;
    leavesInTreeOrder(neighbor.m_bvh.root(), leaves);
    std::vector<LaneCall> calls;
    for (const BVHNode* b : leaves) {
        if (!ParticleBVHQueries::overlapsWithMargin(leaf->m_aabb, b->m_aabb, radius))
            continue;
        for (std::uint32_t block = b->m_begin; block < b->m_end; block += 4) {
            LaneCall call { neighbor.m_object, {}, {} };
            bool any = false;
            for (std::uint32_t lane = 0; lane < 4; ++lane) {
                const std::uint32_t j = block + lane;
                Math::vec3f q(SPHEngine::kFarAway, SPHEngine::kFarAway, SPHEngine::kFarAway);
                if (j < b->m_end) {
                    q = neighbor.m_bvh.m_container.m_positions[j];
                    if (&own == &neighbor && j == i)
                        q = q + Math::vec3f(SPHEngine::kFarAway, SPHEngine::kFarAway, SPHEngine::kFarAway);
                }
                const float dx = q[0] - p[0];
                const float dy = q[1] - p[1];
                const float dz = q[2] - p[2];
                call.distanceSquared[lane] = (dx * dx + dy * dy) + dz * dz;
                call.index[lane] = j < b->m_end ? j : b->m_begin;
                any = any || call.distanceSquared[lane] < radius * radius;
            }
            if (any)
                calls.push_back(call);
        }
    }
    return calls;
}

} // namespace

TEST_F(TwoFluids, FourLaneCallsFollowTheNeighbourLeavesInTreeOrderForEveryParticle)
{
    const Merix::Test::MaxThreadsGuard threads(3);
    const SPHEngine::QueryObject q = query(0x18, 64);
    // Calls per (particle, neighbour object), each list written only by the thread that owns the particle.
    std::vector<std::vector<LaneCall>> calls(a.getNumParticles() + b.getNumParticles());
    auto queue = SPHEngine::createQueue(ParallelUtils::NoThreadLocalData {}, 3);
    SPHEngine::NeighborlessQuery::queueProcessParticles<std::uint32_t>(*queue, q, [&](const auto& visitor) {
        const std::size_t base = visitor.m_object->m_object == &a ? 0 : a.getNumParticles();
        const std::uint32_t first = visitor.m_node->m_begin;
        std::uint32_t* scratch = visitor.m_scratch;
        for (std::uint32_t k = 0; k < visitor.m_node->numElements(); ++k)
            scratch[k] = first + k;
        visitor.forNeighbors(ParticleProvider::FilterMask { 0x18, 0 }, [&](const auto& neighbor) {
            neighbor.processSphNeighbors([&](std::uint32_t& particle, const SPHEngine::NeighborLanes& lanes) {
                LaneCall call { neighbor.m_neighbor->m_object, {}, {} };
                for (int lane = 0; lane < 4; ++lane) {
                    call.index[lane] = lanes.m_index[lane];
                    call.distanceSquared[lane] = lanes.m_distanceSquared[lane];
                    // The offsets are those of the distance.
                    EXPECT_EQ(lanes.m_distanceSquared[lane],
                        (lanes.m_dx[lane] * lanes.m_dx[lane] + lanes.m_dy[lane] * lanes.m_dy[lane])
                            + lanes.m_dz[lane] * lanes.m_dz[lane]);
                }
                calls[base + particle].push_back(call);
            });
        });
    });
    queue->execute();

    const auto colliderObject = [&q](const MaskedTestSolver& fluid) {
        for (const auto& selected : q.m_particleObjects)
            if (selected.m_object->m_object == &fluid)
                return selected.m_object;
        return static_cast<ColliderObject*>(nullptr);
    };
    const ColliderObject* objects[] = { colliderObject(a), colliderObject(b) };
    ASSERT_NE(objects[0], nullptr);
    ASSERT_NE(objects[1], nullptr);
    std::size_t total = 0;
    for (const ColliderObject* own : objects) {
        const std::size_t base = own->m_object == &a ? 0 : a.getNumParticles();
        for (std::uint32_t i = 0; i < own->m_bvh.root()->numElements(); ++i) {
            // The neighbour objects come in object-tree order; within each the order is the tree order above.
            std::vector<LaneCall> expected;
            for (const ColliderObject* neighbor : objects) {
                const float r
                    = std::max(own->m_object->neighborQueryRadius(), neighbor->m_object->neighborQueryRadius());
                for (const LaneCall& call : expectedLaneCalls(*own, i, *neighbor, r))
                    expected.push_back(call);
            }
            const std::vector<LaneCall>& found = calls[base + i];
            std::vector<LaneCall> byObject;
            for (const ColliderObject* neighbor : objects)
                for (const LaneCall& call : found)
                    if (call.neighbor == neighbor->m_object)
                        byObject.push_back(call);
            ASSERT_EQ(byObject.size(), expected.size()) << i;
            for (std::size_t c = 0; c < expected.size(); ++c)
                for (int lane = 0; lane < 4; ++lane) {
                    ASSERT_EQ(byObject[c].index[lane], expected[c].index[lane]) << i << " call " << c;
                    ASSERT_EQ(byObject[c].distanceSquared[lane], expected[c].distanceSquared[lane]) << i;
                }
            total += expected.size();
        }
    }
    EXPECT_GT(total, a.getNumParticles() + b.getNumParticles());
}
