// The collider's per-step neighbour search: the tree update driver, the own and external lists built chunk by
// chunk, their failure rule, and the box and point queries over the object tree.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "core/scene/scene.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/statistics/statistic_register_item_base.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MaxThreadsGuard;
using Merix::Test::TestParticleSolver;

namespace {

using FilterMask = ParticleProvider::FilterMask;

/// A fluid with settable masks, radius (two spacings), deferral and a log of its tree updates.
class Fluid : public TestParticleSolver
{
public:
    explicit Fluid(float spacing, unsigned objectMask = 3, FilterMask filter = { 0x38, 1 })
        : m_filter(filter)
    {
        setSpacing(spacing);
        m_objectMask = objectMask;
    }

    void updateStoredNeighborMask() override { m_storedNeighborsFilter = m_filter; }
    bool deferBVHConstruction() const override { return m_defer; }
    void onPrepareBuildOwnBVH() override
    {
        if (m_updates)
            m_updates->push_back(this);
    }

    void assign(const std::vector<vec3f>& positions)
    {
        resizeParticlesVector(positions.size(), false);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            position(i) = positions[i];
            id(i) = static_cast<unsigned int>(i);
            flag(i) = 0;
        }
        setSortingConsistentWithCollider(false, false);
    }
    std::size_t count() const { return getNumParticles(); }
    const vec3f& at(std::size_t i) const { return m_positions[i]; }

    FilterMask m_filter;
    bool m_defer = false;
    std::vector<const Fluid*>* m_updates = nullptr;
};

/// The collider with its driver and state open to the tests.
class TestCollider : public BVHCollider
{
public:
    TestCollider()
        : BVHCollider(QStringLiteral("BVHCollider"))
    { }
    using BVHCollider::collisionQuery;
    using BVHCollider::constructGrid;
    using BVHCollider::m_fluidObjects;
    using BVHCollider::m_rigidDensitiesDirty;

    void step(double time = 0.0)
    {
        constructGrid(time, false);
        collisionQuery(time);
    }
};

/// (i + 0.5) · spacing on an n × n × n lattice, optionally jittered.
std::vector<vec3f> lattice(int n, float spacing, float jitter = 0.0f, unsigned seed = 1)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> offset(-jitter, jitter);
    std::vector<vec3f> points;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                points.emplace_back(vec3f((static_cast<float>(x) + 0.5f) * spacing + offset(random),
                    (static_cast<float>(y) + 0.5f) * spacing + offset(random),
                    (static_cast<float>(z) + 0.5f) * spacing + offset(random)));
    return points;
}

float distance2(const vec3f& a, const vec3f& b)
{
    const vec3f d = a - b;
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
}

std::vector<std::uint32_t> ownList(const Fluid& fluid, std::size_t i)
{
    const NeighborIndices list = fluid.m_ownNeighbors[i];
    return std::vector<std::uint32_t>(list.m_indices, list.m_indices + list.m_size);
}

/// The groups of a particle's external list: object and sorted entries, in stream order.
std::vector<std::pair<const ParticleColliderInterface*, std::vector<std::uint32_t>>> externalGroups(
    const Fluid& fluid, std::size_t i)
{
    std::vector<std::pair<const ParticleColliderInterface*, std::vector<std::uint32_t>>> groups;
    const ExternalNeighborInfo info = fluid.m_externalNeighbors[i];
    info.forEachGroup(0, info.m_size, [&](const ParticleColliderInterface* object, std::uint16_t offset, auto count) {
        std::vector<std::uint32_t> entries;
        for (std::size_t k = 0; k < count; ++k)
            entries.push_back(info.groupEntry(offset, k));
        std::sort(entries.begin(), entries.end());
        groups.emplace_back(object, entries);
    });
    return groups;
}

/// {j ≠ i : |x_i − x_j|² < r²} for every particle of one fluid, or of another fluid when given.
std::vector<std::uint32_t> bruteForce(const Fluid& fluid, std::size_t i, float r, const Fluid* other = nullptr)
{
    const Fluid& search = other ? *other : fluid;
    std::vector<std::uint32_t> found;
    for (std::size_t j = 0; j < search.count(); ++j)
        if ((other || j != i) && distance2(fluid.at(i), search.at(j)) < r * r)
            found.push_back(static_cast<std::uint32_t>(j));
    return found;
}

TEST(NeighborSearch, LatticeOwnListsCountSymmetricAndStrict)
{
    TestCollider collider;
    Fluid fluid(0.5f); // radius 1.0
    collider.addFluidToCollider(&fluid);
    fluid.assign(lattice(10, 0.5f));
    collider.step();

    std::size_t total = 0;
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
    for (std::size_t i = 0; i < fluid.count(); ++i) {
        for (const std::uint32_t j : ownList(fluid, i)) {
            EXPECT_NE(j, i);
            EXPECT_TRUE(pairs.emplace(static_cast<std::uint32_t>(i), j).second) << "listed twice";
            EXPECT_LT(distance2(fluid.at(i), fluid.at(j)), 1.0f) << "no pair at exactly the radius";
        }
        total += fluid.m_ownNeighbors[i].m_size;
    }
    EXPECT_EQ(total, 20952u);
    for (const auto& [i, j] : pairs)
        EXPECT_TRUE(pairs.count({ j, i })) << "symmetric";

    std::size_t centre = 0;
    for (std::size_t i = 0; i < fluid.count(); ++i) {
        if (fluid.at(i) == vec3f(2.75f, 2.75f, 2.75f)) {
            EXPECT_EQ(fluid.m_ownNeighbors[i].m_size, 26u);
            ++centre;
        }
    }
    EXPECT_EQ(centre, 1u);
    EXPECT_TRUE(fluid.neighborsReady());
    EXPECT_FALSE(fluid.m_neighborsOutdated);
}

TEST(NeighborSearch, JitteredLatticeEqualsBruteForceOnOneAndEightThreads)
{
    for (const int threads : { 1, 8 }) {
        SCOPED_TRACE(threads);
        MaxThreadsGuard guard(threads);
        TestCollider collider;
        Fluid fluid(0.1f);
        collider.addFluidToCollider(&fluid);
        fluid.assign(lattice(10, 0.1f, 0.03f, 5));
        collider.step();
        const float r = fluid.neighborQueryRadius();
        for (std::size_t i = 0; i < fluid.count(); ++i) {
            std::vector<std::uint32_t> own = ownList(fluid, i);
            std::sort(own.begin(), own.end());
            ASSERT_EQ(own, bruteForce(fluid, i, r)) << i;
            EXPECT_EQ(fluid.m_externalNeighbors[i].m_size, 0u);
            EXPECT_EQ(fluid.m_ownNeighbors[i].m_flags, 0u);
        }
    }
}

TEST(NeighborSearch, ExternalListsHoldOneGroupPerOtherFluidInCandidateOrder)
{
    TestCollider collider;
    // Each fluid sees the others (mask bit 8) but stores no group for itself.
    const FilterMask filter { 8, 0 };
    Fluid a(0.1f, 8 | 3, filter);
    Fluid b(0.15f, 8 | 3, filter);
    Fluid c(0.1f, 8 | 3, filter);
    Fluid hidden(0.1f, 3, filter); // fails the filter
    for (Fluid* fluid : { &a, &b, &c, &hidden })
        collider.addFluidToCollider(fluid);
    a.assign(lattice(8, 0.1f, 0.02f, 1));
    b.assign(lattice(6, 0.13f, 0.02f, 2));
    std::vector<vec3f> shifted = lattice(5, 0.1f, 0.02f, 3);
    for (vec3f& p : shifted)
        p += vec3f(0.3f, 0.3f, 0.3f);
    c.assign(shifted);
    hidden.assign(lattice(5, 0.1f, 0.0f, 4));
    collider.step();

    const std::vector<ColliderObject*>& order = collider.objectBVH().m_container.m_objects;
    const auto rank = [&order](const ParticleColliderInterface* object) {
        return std::find_if(order.begin(), order.end(), [object](const ColliderObject* o) {
            return o->m_object == object;
        }) - order.begin();
    };
    std::size_t groups = 0;
    for (std::size_t i = 0; i < a.count(); ++i) {
        const auto found = externalGroups(a, i);
        std::map<const ParticleColliderInterface*, std::vector<std::uint32_t>> expected;
        for (const Fluid* other : { &b, &c }) {
            const std::vector<std::uint32_t> entries
                = bruteForce(a, i, a.neighborQueryRadiusPairwise(const_cast<Fluid*>(other)), other);
            if (!entries.empty())
                expected[other] = entries;
        }
        ASSERT_EQ(found.size(), expected.size()) << i;
        for (std::size_t g = 0; g < found.size(); ++g) {
            EXPECT_EQ(found[g].second, expected[found[g].first]) << i;
            if (g > 0) {
                EXPECT_LT(rank(found[g - 1].first), rank(found[g].first)) << "candidate order";
            }
        }
        groups += found.size();
        const std::uint16_t flags = a.m_ownNeighbors[i].m_flags;
        EXPECT_EQ(flags, found.empty() ? 0 : NeighborIndices::ExternalFluid) << i;
        EXPECT_EQ(a.m_externalNeighbors[i].m_firstRigidGroup, a.m_externalNeighbors[i].m_size);
    }
    EXPECT_GT(groups, a.count());
}

TEST(NeighborSearch, AListThatCannotGrowFailsTheSearchAfterAllOtherChunks)
{
    TestCollider collider;
    Fluid fluid(0.1f);
    collider.addFluidToCollider(&fluid);
    fluid.assign(lattice(10, 0.1f, 0.02f, 7));
    collider.step(0.0);
    // A stream whose previous capacity cannot be reserved again within 16 bits ends its chunk at the reset.
    const std::size_t broken = 500;
    ExternalNeighborInfo info = fluid.m_externalNeighbors[broken];
    info.m_size = 10;
    info.m_capacity = 65535;
    fluid.m_externalNeighbors[broken] = info;
    std::vector<vec3f> moved;
    for (std::size_t i = 0; i < fluid.count(); ++i)
        moved.push_back(fluid.at(i));
    fluid.assign(moved);
    collider.constructGrid(0.001, false);
    expectCriticalThrow<std::runtime_error>([&] { collider.collisionQuery(0.001); },
        "Neighbor search failed! This usually happens when the ratio between particles sizes is too high.");

    // Every chunk but the broken particle's was completed.
    const std::vector<BVHNode*>& chunks = collider.m_fluidObjects[0]->m_bvh.nodeChunks();
    const auto brokenChunk = std::find_if(
        chunks.begin(), chunks.end(), [&](const BVHNode* c) { return c->m_begin <= broken && broken < c->m_end; });
    ASSERT_NE(brokenChunk, chunks.end());
    const float r = fluid.neighborQueryRadius();
    for (std::size_t i = 0; i < fluid.count(); ++i) {
        if (i >= (*brokenChunk)->m_begin && i < (*brokenChunk)->m_end)
            continue;
        std::vector<std::uint32_t> own = ownList(fluid, i);
        std::sort(own.begin(), own.end());
        ASSERT_EQ(own, bruteForce(fluid, i, r)) << i;
    }
}

TEST(NeighborSearch, OwnListReserveStaysBelowOnePoolBlock)
{
    struct Case
    {
        std::int32_t allocSize;
        std::uint16_t capacity;
    };
    for (const Case& c : { Case { 100, 104 }, Case { 16376, 16376 }, Case { 20000, 16376 }, Case { 65535, 16376 },
             Case { 0x10000 + 20, 24 } }) {
        SCOPED_TRACE(c.allocSize);
        TestCollider collider;
        Fluid fluid(0.1f);
        collider.addFluidToCollider(&fluid);
        fluid.assign(lattice(3, 0.1f));
        fluid.m_neighborAllocSize = c.allocSize;
        collider.step();
        for (std::size_t i = 0; i < fluid.count(); ++i) {
            // Lists longer than the reservation grow beyond it.
            if (fluid.m_ownNeighbors[i].m_size <= c.capacity) {
                EXPECT_EQ(fluid.m_ownNeighbors[i].m_capacity, c.capacity);
            }
            EXPECT_EQ(ownList(fluid, i).size(), bruteForce(fluid, i, 0.2f).size());
        }
    }
}

TEST(NeighborSearch, ExternalStreamsKeepTheirCapacityAcrossSteps)
{
    TestCollider collider;
    const FilterMask filter { 8, 0 };
    Fluid a(0.1f, 8 | 3, filter);
    Fluid b(0.1f, 8 | 3, filter);
    collider.addFluidToCollider(&a);
    collider.addFluidToCollider(&b);
    a.assign(lattice(5, 0.1f));
    b.assign(lattice(5, 0.1f, 0.01f));
    collider.step(0.0);
    std::vector<std::uint16_t> capacities;
    for (std::size_t i = 0; i < a.count(); ++i)
        capacities.push_back(a.m_externalNeighbors[i].m_capacity);
    a.setPositionsConsistentWithCollider(false, false);
    b.setPositionsConsistentWithCollider(false, false);
    collider.step(0.001);
    for (std::size_t i = 0; i < a.count(); ++i)
        EXPECT_EQ(a.m_externalNeighbors[i].m_capacity, capacities[i]);
}

TEST(NeighborSearch, DriverFluidBoxDeferredOrderAndObjectTreeData)
{
    TestCollider collider;
    std::vector<const Fluid*> updates;
    Fluid deferred(0.2f, 0x10 | 3);
    Fluid first(0.1f, 0x20 | 3);
    Fluid last(0.05f, 0x40 | 3);
    deferred.m_defer = true;
    for (Fluid* fluid : { &deferred, &first, &last }) {
        fluid->m_updates = &updates;
        collider.addFluidToCollider(fluid);
    }
    deferred.assign(lattice(2, 0.2f));
    first.assign(lattice(3, 0.1f));
    std::vector<vec3f> far = lattice(2, 0.05f);
    for (vec3f& p : far)
        p += vec3f(2, 0, 0);
    last.assign(far);

    collider.m_rigidDensitiesDirty = false;
    collider.constructGrid(0.0, false);
    EXPECT_EQ(updates, (std::vector<const Fluid*> { &first, &last, &deferred }));
    // The box of all fluid roots, grown by twice the last fluid's spacing.
    const AABB& box = collider.fluidBoundingBox();
    EXPECT_FLOAT_EQ(box.min()[0], 0.05f - 0.1f);
    EXPECT_FLOAT_EQ(box.max()[0], 2.075f + 0.1f);
    EXPECT_FLOAT_EQ(box.max()[1], 0.3f + 0.1f);

    const BVHNode* root = collider.objectBVH().root();
    EXPECT_EQ(root->numElements(), 3u);
    EXPECT_EQ(root->m_mask, 0x70 | 3);
    EXPECT_FLOAT_EQ(objectNodeRadius(*root), 0.4f);

    collider.m_rigidDensitiesDirty = true;
    collider.constructGrid(0.0, false);
    EXPECT_EQ(collider.fluidBoundingBox().max()[0], 9999999.0f);
    EXPECT_FALSE(collider.forceFluidRebuild());
}

TEST(NeighborSearch, EmptyFluidsLeaveTheObjectTreeAndTheBoxEmpty)
{
    TestCollider collider;
    Fluid fluid(0.1f);
    collider.addFluidToCollider(&fluid);
    collider.m_rigidDensitiesDirty = false;
    collider.step();
    EXPECT_EQ(collider.objectBVH().root()->numElements(), 0u);
    // The inverted empty box grown by the margin.
    EXPECT_FLOAT_EQ(collider.fluidBoundingBox().min()[0], 9999.0f - 0.2f);
    EXPECT_FLOAT_EQ(collider.fluidBoundingBox().max()[0], -9999.0f + 0.2f);
}

TEST(NeighborSearch, SceneStepLogsFluidQueryTimeButNoRigidQueryTime)
{
    Scene scene;
    BVHCollider& collider = dynamic_cast<BVHCollider&>(*scene.collider());
    Fluid fluid(0.1f);
    collider.addFluidToCollider(&fluid);
    fluid.assign(lattice(4, 0.1f));
    collider.updateNeighbors(0.0, {});
    EXPECT_FALSE(collider.statistic(BVHCollider::kFluidCollisionQuery)->statisticsSnapshot().empty());
    EXPECT_FALSE(collider.statistic(BVHCollider::kObjectBVH)->statisticsSnapshot().empty());
    EXPECT_TRUE(collider.statistic(BVHCollider::kRigidCollisionQuery)->statisticsSnapshot().empty());
    EXPECT_FALSE(collider.rigidsNeedNeighbors());
    EXPECT_EQ(fluid.m_ownNeighbors.size(), fluid.count());
    EXPECT_GT(fluid.m_ownNeighbors[0].m_size, 0u);
    collider.removeFluidFromCollider(&fluid);
}

/// The 10³ lattice of spacing 0.5 with its trees and object tree built.
struct LatticeQueries : testing::Test
{
    LatticeQueries()
    {
        collider.addFluidToCollider(&fluid);
        fluid.assign(lattice(10, 0.5f));
        collider.constructGrid(0.0, false);
    }

    TestCollider collider;
    Fluid fluid { 0.5f };
    const FilterMask all { 0xFFFFFFFFu, 0u };
};

TEST_F(LatticeQueries, BoxQueryIsClosedAndKeepsEmptySubsets)
{
    std::vector<ParticleSubSet> result;
    collider.getParticlesInAABB(AABB(vec3f(0.25f, 0.25f, 0.25f), vec3f(0.75f, 0.75f, 0.75f)), all, &result);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].m_provider, static_cast<ParticleProvider*>(&fluid));
    ASSERT_EQ(result[0].m_indices.size(), 8u);
    for (const std::uint32_t i : result[0].m_indices)
        EXPECT_LE(fluid.at(i)[0], 0.75f);

    // Inside the tree's box, between particles: an empty subset; a second call appends.
    collider.getParticlesInAABB(AABB(vec3f(0.3f, 0.3f, 0.3f), vec3f(0.4f, 0.4f, 0.4f)), all, &result);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[1].m_indices.size(), 0u);
    // A mask the fluid fails: nothing.
    collider.getParticlesInAABB(AABB(vec3f(0, 0, 0), vec3f(9, 9, 9)), FilterMask { 0x100, 0 }, &result);
    EXPECT_EQ(result.size(), 2u);
}

TEST_F(LatticeQueries, PointQueryIsStrictAndNeedsAFluidCallback)
{
    std::size_t calls = 0;
    const BVHCollider::FluidPointCallback count = [&](const unsigned int& i, const ParticleSolver& solver) {
        EXPECT_EQ(&solver, static_cast<ParticleSolver*>(&fluid));
        EXPECT_LT(i, fluid.count());
        ++calls;
    };
    collider.processNeighborsForPosition(vec3f(0.25f, 0.25f, 0.25f), 0.5f, count, {}, false);
    EXPECT_EQ(calls, 1u);
    calls = 0;
    collider.processNeighborsForPosition(vec3f(0.25f, 0.25f, 0.25f), 0.5001f, count, {}, false);
    EXPECT_EQ(calls, 4u);
    calls = 0;
    collider.processNeighborsForPosition(vec3f(0.25f, 0.25f, 0.25f), 0.0f, count, {}, false);
    EXPECT_EQ(calls, 0u);

    EXPECT_THROW(
        collider.processNeighborsForPosition(vec3f(0.25f, 0.25f, 0.25f), 0.5f, {}, {}, false), std::bad_function_call);
}

TEST_F(LatticeQueries, InactiveFluidsOnlyWithIncludeInactive)
{
    collider.m_fluidObjects[0]->m_isInactive = true;
    std::vector<const ColliderObject*> objects;
    const AABB box(vec3f(0, 0, 0), vec3f(1, 1, 1));
    collider.findObjectsInAABB(box, &objects, all, nullptr);
    EXPECT_TRUE(objects.empty());
    collider.findAllObjectsInAABB(box, &objects, all, true, nullptr);
    EXPECT_EQ(objects.size(), 1u);
    collider.findAllObjectsInAABB(box, &objects, all, true, collider.m_fluidObjects[0].get());
    EXPECT_EQ(objects.size(), 1u);
    collider.m_fluidObjects[0]->m_isInactive = false;
    collider.findOtherSceneObjectsInAABB(box, &objects, all, fluid.uniqueID());
    EXPECT_EQ(objects.size(), 1u);
    collider.findOtherSceneObjectsInAABB(box, &objects, all, fluid.uniqueID() + 1);
    EXPECT_EQ(objects.size(), 2u);
}

TEST(RegionQueries, SubsetHoldsAtMost64720IndicesOfOneObject)
{
    for (const std::size_t n : { std::size_t { 64720 }, std::size_t { 64721 } }) {
        TestCollider collider;
        Fluid fluid(0.01f);
        collider.addFluidToCollider(&fluid);
        std::vector<vec3f> points(n);
        std::mt19937 random(4);
        std::uniform_real_distribution<float> coordinate(0.0f, 1.0f);
        for (vec3f& p : points)
            p = vec3f(coordinate(random), coordinate(random), coordinate(random));
        fluid.assign(points);
        collider.constructGrid(0.0, false);
        std::vector<ParticleSubSet> result;
        const AABB box(vec3f(0, 0, 0), vec3f(1, 1, 1));
        const FilterMask all { 0xFFFFFFFFu, 0u };
        if (n == 64720) {
            collider.getParticlesInAABB(box, all, &result);
            ASSERT_EQ(result.size(), 1u);
            EXPECT_EQ(result[0].m_indices.size(), 64720u);
        } else {
            expectCriticalThrow<std::runtime_error>([&] { collider.getParticlesInAABB(box, all, &result); },
                "Requested size in SmallVector::reserve exceeds data type capacity!");
            EXPECT_EQ(result.size(), 1u);
        }
    }
}

} // namespace
