#include "core/parallel/per_thread_pool.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider.h"
#include "core/spatial/particle_collider_interface.h"
#include "core/utility/inline_singleton.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::expectCriticalThrow;

namespace {

/// An object that overrides only what the contract leaves pure, with a settable radius and mask.
class PlainObject : public ParticleColliderInterface
{
public:
    explicit PlainObject(float radius = 0.0f, unsigned int mask = 0)
        : m_radius(radius)
        , m_mask(mask)
    { }

    double particleRadius() const override { return 0.01; }
    const BufferSet* particlesConst() const override { return &m_set; }
    FilterMask getStoredNeighborsFilterMask() const override { return {}; }
    std::uint32_t getBuildColliderMask() const override { return 0; }
    unsigned int objectMask() const override { return m_mask; }

    float m_radius;
    unsigned int m_mask;
    BufferSet m_set;
};

class RadiusObject : public PlainObject
{
public:
    using PlainObject::PlainObject;
    float neighborQueryRadius() const override { return m_radius; }
};

/// Pools of the collider's block size for the calling thread, installed for the fixture's lifetime.
class NeighborLists : public testing::Test
{
protected:
    void SetUp() override
    {
        m_pools.resize(1);
        m_pools[0].reset(PerThreadMemoryPool::kBlockSize);
        InlineSingleton<GlobalPooledAllocator>::Instance().setPool(&m_pools);
    }
    void TearDown() override { InlineSingleton<GlobalPooledAllocator>::Instance().setPool(nullptr); }

    GlobalPooledAllocator::MemoryPools m_pools;
};

} // namespace

TEST(ColliderContract, DefaultsOfAnObjectThatOverridesNothing)
{
    PlainObject object;
    PlainObject other;
    EXPECT_EQ(object.neighborQueryRadius(), 0.0f);
    EXPECT_EQ(object.neighborQueryRadiusPairwise(&other), 0.0f);
    EXPECT_FALSE(object.requiresCollider());
    EXPECT_FALSE(object.storeSelfNeighbors());
    EXPECT_FALSE(object.storeExternalNeighbors());
    EXPECT_FALSE(object.deferBVHConstruction());
    const Math::vec3f point(1.5f, -2.0f, 3.25f);
    EXPECT_EQ(object.getSceneObjectCenter(point), point);
    EXPECT_FALSE(object.m_neighborsOutdated || object.m_neighborsCached || object.m_isActive
        || object.m_positionsConsistent || object.m_sortingConsistent);
    EXPECT_EQ(object.m_neighborAllocSize, 0);
    EXPECT_EQ(object.m_collider, nullptr);
    EXPECT_TRUE(object.m_ownNeighbors.empty() && object.m_externalNeighbors.empty());
}

TEST(ColliderContract, PairwiseRadiusTakesTheOtherOnlyWhenStrictlyLarger)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float other;
        float own;
        float expected;
    };
    for (const Case& c :
        { Case { 0.5f, 0.3f, 0.5f }, Case { 0.3f, 0.5f, 0.5f }, Case { 0.4f, 0.4f, 0.4f }, Case { nan, 0.3f, 0.3f } }) {
        RadiusObject other(c.other);
        RadiusObject own(c.own);
        EXPECT_EQ(own.neighborQueryRadiusPairwise(&other), c.expected) << c.other << " / " << c.own;
    }
    RadiusObject other(0.3f);
    RadiusObject own(nan);
    EXPECT_TRUE(std::isnan(own.neighborQueryRadiusPairwise(&other))) << "a NaN radius of this object is returned";
}

TEST(ColliderContract, ConsistencyFlagsAndUpdateRequests)
{
    BVHCollider collider(QStringLiteral("BVHCollider"));
    PlainObject object;
    object.m_collider = &collider;

    object.setPositionsConsistentWithCollider(false, true);
    EXPECT_TRUE(object.m_neighborsOutdated);
    EXPECT_FALSE(collider.updateRequired()) << "an inactive object asks for nothing";

    object.m_isActive = true;
    object.m_neighborsOutdated = false;
    object.setPositionsConsistentWithCollider(true, true);
    EXPECT_TRUE(object.m_positionsConsistent);
    EXPECT_FALSE(object.m_neighborsOutdated);
    EXPECT_FALSE(collider.updateRequired()) << "consistent positions never request an update";

    object.setPositionsConsistentWithCollider(false, false);
    EXPECT_FALSE(collider.updateRequired());
    object.setSortingConsistentWithCollider(false, true);
    EXPECT_FALSE(object.m_sortingConsistent || object.m_positionsConsistent);
    EXPECT_TRUE(collider.updateRequired());

    object.setSortingConsistentWithCollider(true, false);
    EXPECT_TRUE(object.m_sortingConsistent && object.m_positionsConsistent);

    object.m_collider = nullptr;
    object.requestColliderUpdate(); // without a collider: nothing to reach
}

TEST(ColliderContract, RecordsArePackedAndByteSizesCountReservedRecords)
{
    EXPECT_EQ(sizeof(NeighborIndices), 14u);
    EXPECT_EQ(sizeof(ExternalNeighborInfo), 16u);
    PlainObject object;
    object.resizeNeighborLists(10);
    ASSERT_EQ(object.m_ownNeighbors.size(), 10u);
    EXPECT_EQ(+object.m_ownNeighbors[9].m_indices, nullptr);
    EXPECT_EQ(+object.m_externalNeighbors[9].m_firstRigidGroup, 0xFFFF);
    const std::size_t ownCapacity = object.m_ownNeighbors.capacity();
    EXPECT_EQ(object.computeByteSizeOfOwnNeighbors(), ownCapacity * 14);
    EXPECT_EQ(object.computeByteSizeOfExternalNeighbors(), object.m_externalNeighbors.capacity() * 16);
    object.resizeNeighborLists(0);
    EXPECT_TRUE(object.m_ownNeighbors.empty());
    EXPECT_EQ(object.computeByteSizeOfOwnNeighbors(), ownCapacity * 14) << "shrinking keeps the reserved records";
}

TEST_F(NeighborLists, FinalizingAParticleWithoutExternalNeighbors)
{
    NeighborIndices own = kEmptyNeighborIndices;
    ExternalNeighborInfo external = kEmptyExternalNeighborInfo;
    own.push_back(3);
    EXPECT_EQ(own.finalizeNeighbors(&external), 0u);
    EXPECT_EQ(+external.m_size, 0u);
    EXPECT_EQ(+external.m_bytes, nullptr);
    EXPECT_EQ(+external.m_firstRigidGroup, 0u);
    EXPECT_EQ(+own.m_flags, 0u);
}

TEST_F(NeighborLists, FinalizingRigidOnlyAndEmptyLastGroups)
{
    PlainObject rigid(0.0f, 1u << 6);
    PlainObject otherRigid(0.0f, 1u << 6);
    PlainObject fluid(0.0f, 1);
    {
        NeighborIndices own = kEmptyNeighborIndices;
        ExternalNeighborInfo external = kEmptyExternalNeighborInfo;
        external.openGroup(&rigid, true);
        external.append(7);
        external.append(8);
        EXPECT_EQ(external.groupCount(0), 0u) << "the open group's count is written when it closes";
        EXPECT_EQ(own.finalizeNeighbors(&external), 18u);
        EXPECT_EQ(+external.m_firstRigidGroup, 0u);
        EXPECT_EQ(+own.m_flags, NeighborIndices::ExternalRigid);
        EXPECT_EQ(external.groupObject(0), &rigid);
        EXPECT_EQ(external.groupCount(0), 2u);
        EXPECT_EQ(external.groupEntry(0, 1), 8u);
    }
    {
        // The last group opened stayed empty: its header goes, the fluid group before it stays.
        NeighborIndices own = kEmptyNeighborIndices;
        ExternalNeighborInfo external = kEmptyExternalNeighborInfo;
        external.openGroup(&fluid, false);
        external.append(4);
        external.openGroup(&fluid, false); // same object: no second group
        external.append(5);
        external.openGroup(&otherRigid, true);
        EXPECT_EQ(own.finalizeNeighbors(&external), 18u);
        EXPECT_EQ(external.groupCount(0), 2u);
        EXPECT_EQ(+external.m_firstRigidGroup, 18u);
        EXPECT_EQ(+own.m_flags, NeighborIndices::ExternalFluid);
    }
    {
        // The only group stayed empty: the list is released.
        NeighborIndices own = kEmptyNeighborIndices;
        ExternalNeighborInfo external = kEmptyExternalNeighborInfo;
        external.openGroup(&fluid, false);
        EXPECT_EQ(own.finalizeNeighbors(&external), 0u);
        EXPECT_EQ(+external.m_bytes, nullptr);
        EXPECT_EQ(+external.m_capacity, 0u);
        EXPECT_EQ(+own.m_flags, 0u);
    }
}

TEST_F(NeighborLists, GroupsOfRemoteSolversSetTheRemoteBit)
{
    PlainObject local(0.0f, 3);
    PlainObject remote(0.0f, 3);
    remote.m_isMpiRemoteObject = true;
    PlainObject maskless(0.0f, 0);
    maskless.m_isMpiRemoteObject = true;
    PlainObject rigid(0.0f, 1u << 6);
    struct Case
    {
        std::vector<PlainObject*> fluids;
        std::uint16_t flags;
    };
    for (const Case& c : { Case { { &local }, NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid },
             Case { { &local, &remote },
                 NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid | NeighborIndices::Remote },
             Case { { &maskless }, NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid } }) {
        NeighborIndices own = kEmptyNeighborIndices;
        ExternalNeighborInfo external = kEmptyExternalNeighborInfo;
        for (PlainObject* fluid : c.fluids) {
            external.openGroup(fluid, false);
            external.append(1);
        }
        external.openGroup(&rigid, true);
        external.append(2);
        own.finalizeNeighbors(&external);
        EXPECT_EQ(+own.m_flags, c.flags);
    }
}

TEST_F(NeighborLists, OwnListsGrowByTheSmallVectorRuleIntoAlignedPoolStorage)
{
    NeighborIndices own = kEmptyNeighborIndices;
    // An odd byte request first: the own list must still land on a 4-byte boundary.
    GlobalPooledAllocator::allocate<unsigned char>(3);
    const std::vector<std::pair<std::uint32_t, std::uint16_t>> capacities
        = { { 1, 8 }, { 9, 16 }, { 17, 32 }, { 33, 56 }, { 57, 88 } };
    std::size_t next = 0;
    for (std::uint32_t entry = 1; entry <= 12776; ++entry) {
        own.push_back(entry);
        if (next < capacities.size() && entry == capacities[next].first) {
            EXPECT_EQ(+own.m_capacity, capacities[next].second) << "at entry " << entry;
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(+own.m_indices) % 4, 0u);
            ++next;
        }
    }
    EXPECT_EQ(+own.m_capacity, 12776u);
    expectCriticalThrow<std::runtime_error>(
        [&] { own.push_back(12777); }, "Requested number of objects exceeds pool capability");
    EXPECT_EQ(+own.m_size, 12776u);
    EXPECT_EQ(+own.m_indices[12775], 12776u) << "the entries so far are kept";

    ExternalNeighborInfo external = kEmptyExternalNeighborInfo;
    own.m_size = 32768;
    expectCriticalThrow<std::runtime_error>(
        [&] { own.finalizeNeighbors(&external); }, "Neighbors bytes exceed short range!");
}
