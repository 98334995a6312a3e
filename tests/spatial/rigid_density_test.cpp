// The volumes of the boundary particles: own-solid kernel sums after a tree build, the per-step update with
// nearby solids (full or only where marked), and the marks themselves.

#include "common/max_threads_guard.h"
#include "solvers/test_particle_solver.h"
#include "spatial/rigid_collider_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Test;

namespace {

using Kind = Constants::ObjectType;

/// σ̂ of a level with kernel radius factor 2.
const float kNorm = static_cast<float>(2.5464790894703255 / 8.0);

float kernel(float q)
{
    if (q < 0.5f)
        return ((q * (q * q)) - (q * q)) * 6.0f + 1.0f;
    if (q < 1.0f)
        return ((1.0f - q) + (1.0f - q)) * (1.0f - q) * (1.0f - q);
    return 0.0f;
}

/// A fluid whose box covers everything near the origin, so that optimized passes see every solid.
class CoveringFluid : public TestParticleSolver
{
public:
    CoveringFluid()
    {
        setSpacing(0.1);
        resizeParticlesVector(2, false);
        position(0) = vec3f(-50, -50, -50);
        position(1) = vec3f(50, 50, 50);
        for (std::size_t i = 0; i < 2; ++i) {
            id(i) = static_cast<unsigned int>(i);
            flag(i) = 0;
        }
        setSortingConsistentWithCollider(false, false);
    }
};

TEST(RigidInitialSums, SelfTermAndPairWeights)
{
    struct Case
    {
        std::vector<vec3f> points;
        float sum;
    };
    // Spacing 0.25, support h = 0.5: a pair at h/2 has q = 0.5 exactly.
    const Case cases[] = {
        { { vec3f(1, 1, 1) }, kNorm },
        { { vec3f(1, 1, 1), vec3f(1.5f, 1, 1) }, kNorm },
        { { vec3f(1, 1, 1), vec3f(1.25f, 1, 1) }, kNorm + 0.25f * kNorm },
    };
    for (const Case& c : cases) {
        RigidCollider collider;
        auto solid = makeSolid(0.25, 1);
        RigidParticleSubsampling* cell = firstCell(*solid);
        ASSERT_FLOAT_EQ(cell->neighborQueryRadius(), 0.5f);
        ASSERT_EQ(cell->sampling()->kernelNorm(), kNorm);
        fill(cell, c.points);
        collider.subscribeObject(Kind::ObjectParticleRigid, solid.get());
        collider.step();
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_FLOAT_EQ(cell->kernelSums()[i], c.sum) << c.points.size();
            EXPECT_FLOAT_EQ(cell->volumeScales()[i], 1.0f / c.sum);
        }
    }
}

TEST(RigidInitialSums, PairsAcrossChunksCountAsInsideOneAndFlagsEndCleared)
{
    MaxThreadsGuard threads(4);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
    std::vector<vec3f> points;
    for (int z = 0; z < 12; ++z)
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x)
                points.emplace_back(static_cast<float>(x) * 0.1f + jitter(random),
                    static_cast<float>(y) * 0.1f + jitter(random), static_cast<float>(z) * 0.1f + jitter(random));

    RigidCollider collider;
    auto solid = makeSolid(0.1, 1);
    RigidParticleSubsampling* cell = firstCell(*solid);
    fill(cell, points);
    collider.subscribeObject(Kind::ObjectParticleRigid, solid.get());
    collider.step();
    ParticleBVH& tree = cell->colliderObject()->m_bvh;
    ASSERT_GT(tree.nodeChunks().size(), 8u) << "pairs cross chunks";

    // Brute force over the sorted positions, in double.
    const vec3f* world = column<vec3f>(cell, "Position");
    const float h = cell->neighborQueryRadius();
    const std::size_t n = cell->getNumParticles();
    for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const float d = (world[i] - world[j]).length();
            if (d < h)
                sum += kNorm * kernel(d * (1.0f / h));
        }
        ASSERT_NEAR(cell->kernelSums()[i], sum, 1e-5 * sum) << i;
    }

    // Serial and parallel agree; stale marks are cleared everywhere, and a full pass is requested.
    const std::vector<float> parallel(cell->kernelSums(), cell->kernelSums() + n);
    forEachNode(tree.root(), [cell](BVHNode* node) { BVHCollider::densityFlags(*cell, *node) = 7; });
    collider.m_rigidDensitiesDirty = false;
    collider.computeInitialRigidDensities(cell, false);
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_NEAR(cell->kernelSums()[i], parallel[i], 1e-5f * parallel[i]);
    forEachNode(tree.root(), [cell](BVHNode* node) { EXPECT_EQ(BVHCollider::densityFlags(*cell, *node), 0u); });
    EXPECT_TRUE(collider.rigidDensitiesDirty());
}

TEST(RigidInitialSums, EveryNodeKeepsAFlagOfItsOwnAcrossRebuilds)
{
    // Two nodes sharing a flag would let a mark on one stand for the other; flags left at an old tree's size would
    // be read past their end once the tree grows.
    RigidCollider collider;
    auto solid = makeSolid(0.1, 1);
    RigidParticleSubsampling* cell = firstCell(*solid);
    collider.subscribeObject(Kind::ObjectParticleRigid, solid.get());
    for (const int side : { 6, 24, 3 }) {
        fill(cell, plate(side, side, 0.1f, vec3f(0, 0, 0)));
        collider.step();
        std::vector<BVHNode*> nodes;
        forEachNode(cell->colliderObject()->m_bvh.root(), [&](BVHNode* node) { nodes.push_back(node); });
        ASSERT_EQ(nodes.front()->numElements(), static_cast<std::uint32_t>(side * side));
        for (const BVHNode* node : nodes)
            EXPECT_EQ(BVHCollider::densityFlags(*cell, *node), 0u) << side;
        const auto tag = [](std::size_t k) { return static_cast<std::uint8_t>(k % 255 + 1); };
        for (std::size_t k = 0; k < nodes.size(); ++k)
            BVHCollider::densityFlags(*cell, *nodes[k]) = tag(k);
        for (std::size_t k = 0; k < nodes.size(); ++k)
            EXPECT_EQ(BVHCollider::densityFlags(*cell, *nodes[k]), tag(k)) << side << " node " << k;
    }
}

/// Two 12 x 12 plates of spacing 0.1 (support 0.2), the second one spacing above the first.
class TouchingPlates : public testing::Test
{
protected:
    void SetUp() override
    {
        fill(a(), plate(12, 12, 0.1f, vec3f(0, 0, 0)));
        fill(b(), plate(12, 12, 0.1f, vec3f(0.05f, 0.05f, 0.1f)));
        collider.addFluidToCollider(&fluid);
        collider.subscribeObject(Kind::ObjectParticleRigid, m_a.get());
        collider.subscribeObject(Kind::ObjectParticleRigid, m_b.get());
        collider.step();
    }

    RigidParticleSubsampling* a() { return firstCell(*m_a); }
    RigidParticleSubsampling* b() { return firstCell(*m_b); }

    /// Particles of the cell whose volume scale is below 1 / own sum, and whether all others equal it exactly.
    std::size_t shared(RigidParticleSubsampling* cell, bool* othersExact = nullptr)
    {
        std::size_t count = 0;
        bool exact = true;
        for (std::size_t i = 0; i < cell->getNumParticles(); ++i) {
            const float own = 1.0f / cell->kernelSums()[i];
            if (cell->volumeScales()[i] < own * (1.0f - 1e-6f))
                ++count;
            else
                exact = exact && cell->volumeScales()[i] == own;
        }
        if (othersExact)
            *othersExact = exact;
        return count;
    }

    std::vector<float> scales(RigidParticleSubsampling* cell)
    {
        return std::vector<float>(cell->volumeScales(), cell->volumeScales() + cell->getNumParticles());
    }

    bool anyMarked(RigidParticleSubsampling* cell)
    {
        bool marked = false;
        forEachNode(cell->colliderObject()->m_bvh.root(), [&](BVHNode* node) {
            marked = marked || (BVHCollider::densityFlags(*cell, *node) & BVHCollider::DensityFlagMarked) != 0;
        });
        return marked;
    }

    RigidCollider collider;
    CoveringFluid fluid;
    std::unique_ptr<SphRigid> m_a = makeSolid(0.1, 1);
    std::unique_ptr<SphRigid> m_b = makeSolid(0.1, 2);
};

TEST_F(TouchingPlates, TouchingSolidsShareVolumeUntilTheySeparate)
{
    EXPECT_FALSE(collider.rigidDensitiesDirty()) << "the first step ran a full pass";
    EXPECT_EQ(shared(a()), a()->getNumParticles()) << "every particle of a sees b";
    EXPECT_EQ(shared(b()), b()->getNumParticles());

    // b moves off in steps of one spacing; every optimized pass recomputes where it was and where it is.
    for (int k = 1; k <= 3; ++k) {
        move(b(), vec3f(0, 0, 0.1f));
        collider.step(0.001 * k);
        EXPECT_FALSE(collider.rigidDensitiesDirty());
    }
    bool exact = false;
    EXPECT_EQ(shared(a(), &exact), 0u);
    EXPECT_TRUE(exact) << "back to 1 / own sum exactly";
    EXPECT_EQ(shared(b(), &exact), 0u);
    EXPECT_TRUE(exact);
}

TEST_F(TouchingPlates, AnOptimizedPassEqualsTheFullPass)
{
    move(b(), vec3f(0.03f, 0, 0.05f));
    collider.step(0.001);
    const std::vector<float> optimized = scales(a());
    EXPECT_GT(shared(a()), 0u);

    collider.m_rigidDensitiesDirty = true;
    collider.updateAllRigidDensities();
    const std::vector<float> full = scales(a());
    for (std::size_t i = 0; i < full.size(); ++i)
        EXPECT_FLOAT_EQ(optimized[i], full[i]) << i;
}

TEST_F(TouchingPlates, MarksOnlyWithTheOptionOnAndNoFullPassPending)
{
    move(b(), vec3f(0, 0, 0.02f));
    collider.m_optimizedDensityUpdate = false;
    collider.markAllRigidsForDensityUpdate();
    EXPECT_FALSE(anyMarked(a()));
    collider.m_optimizedDensityUpdate = true;
    collider.m_rigidDensitiesDirty = true;
    collider.markAllRigidsForDensityUpdate();
    EXPECT_FALSE(anyMarked(a()));
    collider.m_rigidDensitiesDirty = false;
    collider.markAllRigidsForDensityUpdate();
    EXPECT_TRUE(anyMarked(a()));

    // Both at rest: nothing to mark even though they overlap.
    forEachNode(
        a()->colliderObject()->m_bvh.root(), [this](BVHNode* node) { BVHCollider::densityFlags(*a(), *node) = 0; });
    a()->setPositionsConsistentWithCollider(true, false);
    b()->setPositionsConsistentWithCollider(true, false);
    collider.markAllRigidsForDensityUpdate();
    EXPECT_FALSE(anyMarked(a()));
}

TEST_F(TouchingPlates, AFullPassClearsStaleMarksOfInnerNodes)
{
    // Stale complete marks on every node would stop every later marking at the chunk roots.
    forEachNode(
        a()->colliderObject()->m_bvh.root(), [this](BVHNode* node) { BVHCollider::densityFlags(*a(), *node) = 7; });
    move(b(), vec3f(0, 0, 0.02f));
    collider.m_rigidDensitiesDirty = true;
    collider.updateAllRigidDensities();
    for (const BVHCollider::RigidChunk& chunk : collider.rigidChunks())
        if (chunk.m_subsampling == a())
            forEachNode(chunk.m_node, [this](BVHNode* node) { EXPECT_EQ(BVHCollider::densityFlags(*a(), *node), 0u); });

    move(b(), vec3f(0, 0, 0.02f));
    collider.markAllRigidsForDensityUpdate();
    EXPECT_TRUE(anyMarked(a())) << "the marking descends again";
}

TEST_F(TouchingPlates, AMarkedLeafOutsideTheFluidBoxWaits)
{
    move(b(), vec3f(0, 0, 0.02f));
    // The fluid box covers nothing of the plates.
    collider.m_fluidBoundingBox = AABB(vec3f(10, 10, 10), vec3f(11, 11, 11));
    const std::vector<float> before = scales(a());
    std::vector<const ColliderObject*> scratch;
    for (const BVHCollider::RigidChunk& chunk : collider.rigidChunks())
        if (chunk.m_subsampling == a())
            collider.updateRigidDensities(chunk, scratch, true);
    EXPECT_EQ(scales(a()), before);
    std::size_t waiting = 0;
    forEachNode(a()->colliderObject()->m_bvh.root(), [&](BVHNode* node) {
        const std::uint8_t flags = BVHCollider::densityFlags(*a(), *node);
        if (node->isInner() || (flags & BVHCollider::DensityFlagMarked) == 0)
            return;
        EXPECT_EQ(flags, BVHCollider::DensityFlagMarked | BVHCollider::DensityFlagComplete);
        ++waiting;
    });
    EXPECT_GT(waiting, 0u);
}

TEST_F(TouchingPlates, MarksLeftOutsideTheFluidBoxAreTakenUpWhenNothingMovesNearThem)
{
    // A pass whose fluid box covers nothing of the plates leaves a's marks waiting. b then leaves for far away:
    // no moving solid comes near a any more, yet the next pass that covers a must still recompute the waiting
    // leaves, which still hold the shares of the contact.
    const auto refit = [](RigidParticleSubsampling* cell) { cell->colliderObject()->m_bvh.recomputeBoundingVolumes(); };
    const AABB everywhere = collider.m_fluidBoundingBox;
    move(b(), vec3f(0, 0, 0.02f));
    refit(b());
    collider.m_fluidBoundingBox = AABB(vec3f(10, 10, 10), vec3f(11, 11, 11));
    collider.updateAllRigidDensities();
    ASSERT_FALSE(collider.rigidDensitiesDirty()) << "an optimized pass";
    ASSERT_TRUE(anyMarked(a()));
    ASSERT_EQ(shared(a()), a()->getNumParticles()) << "nothing of a was recomputed yet";

    move(b(), vec3f(0, 0, 50.0f));
    refit(b());
    collider.m_fluidBoundingBox = everywhere;
    collider.updateAllRigidDensities();
    bool exact = false;
    EXPECT_EQ(shared(a(), &exact), 0u);
    EXPECT_TRUE(exact) << "a alone: 1 / own sum exactly";
    EXPECT_FALSE(anyMarked(a()));
}

/// A 40 x 40 plate at spacing 0.1 and a square solid of `side` x `side` particles from `origin`, both subscribed
/// to `collider` beside `fluid`, after the first step.
void placePlateAndSolid(
    RigidCollider& collider, CoveringFluid& fluid, SphRigid& large, SphRigid& small, int side, const vec3f& origin)
{
    fill(firstCell(large), plate(40, 40, 0.1f, vec3f(0, 0, 0)));
    fill(firstCell(small), plate(side, side, 0.1f, origin));
    collider.addFluidToCollider(&fluid);
    collider.subscribeObject(Kind::ObjectParticleRigid, &large);
    collider.subscribeObject(Kind::ObjectParticleRigid, &small);
    collider.step();
}

TEST(RigidDensities, AnOptimizedPassOverManyChunksFollowsASolidThatJumps)
{
    // A 40 x 40 plate cut into many chunks and a 3 x 3 solid over its corner that jumps to its middle in one
    // step: the chunks it left carry the marks of the step's marking, the chunks it reaches are known only from
    // where it is now. Both must be recomputed, the chunks far from either left alone.
    RigidCollider collider;
    CoveringFluid fluid;
    auto large = makeSolid(0.1, 1);
    auto small = makeSolid(0.1, 2);
    placePlateAndSolid(collider, fluid, *large, *small, 3, vec3f(0.05f, 0.05f, 0.1f));
    RigidParticleSubsampling* cell = firstCell(*large);
    const vec3f* world = column<vec3f>(cell, "Position");
    const auto chunks
        = static_cast<std::size_t>(std::count_if(collider.rigidChunks().begin(), collider.rigidChunks().end(),
            [cell](const BVHCollider::RigidChunk& chunk) { return chunk.m_subsampling == cell; }));
    ASSERT_GT(chunks, 8u);

    const auto sharedNear = [&](const vec3f& centre) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
            if ((world[i] - centre).length() < 0.4f && cell->volumeScales()[i] < 1.0f / cell->kernelSums()[i])
                ++count;
        return count;
    };
    const vec3f corner(0.15f, 0.15f, 0.0f);
    const vec3f middle(2.15f, 2.15f, 0.0f);
    ASSERT_GT(sharedNear(corner), 0u);

    move(firstCell(*small), vec3f(2.0f, 2.0f, 0.0f));
    collider.step(0.001);
    ASSERT_FALSE(collider.rigidDensitiesDirty()) << "the step ran an optimized pass";
    EXPECT_EQ(sharedNear(corner), 0u);
    EXPECT_GT(sharedNear(middle), 0u);
    const std::vector<float> optimized(cell->volumeScales(), cell->volumeScales() + cell->getNumParticles());

    collider.m_rigidDensitiesDirty = true;
    collider.updateAllRigidDensities();
    for (std::size_t i = 0; i < optimized.size(); ++i)
        EXPECT_EQ(optimized[i], cell->volumeScales()[i]) << i;
}

/// A 40 x 40 plate and a solid of the same size one spacing above it, built with four threads; the upper solid then
/// moves a little and the step's optimized pass runs with `passThreads`. Records what the pass leaves behind.
struct JumpRecord
{
    std::vector<float> m_scales;
    std::vector<std::uint16_t> m_masks;
    std::size_t m_passChunks = 0;
};

class PassCollider : public RigidCollider
{
public:
    using BVHCollider::m_densityUpdateChunks;
};

JumpRecord optimizedPassWith(int passThreads)
{
    const MaxThreadsGuard buildThreads(4);
    PassCollider collider;
    CoveringFluid fluid;
    auto large = makeSolid(0.1, 1);
    auto small = makeSolid(0.1, 2);
    placePlateAndSolid(collider, fluid, *large, *small, 40, vec3f(0.05f, 0.05f, 0.1f));

    move(firstCell(*small), vec3f(0.03f, 0.0f, 0.02f));
    {
        const MaxThreadsGuard threads(passThreads);
        collider.step(0.001);
    }
    EXPECT_FALSE(collider.rigidDensitiesDirty()) << "the step ran an optimized pass";
    JumpRecord record;
    record.m_passChunks = collider.m_densityUpdateChunks.size();
    for (SphRigid* solid : { large.get(), small.get() }) {
        RigidParticleSubsampling* cell = firstCell(*solid);
        record.m_scales.insert(
            record.m_scales.end(), cell->volumeScales(), cell->volumeScales() + cell->getNumParticles());
        forEachNode(cell->colliderObject()->m_bvh.root(),
            [&](BVHNode* node) { record.m_masks.push_back(BVHCollider::densityFlags(*cell, *node)); });
    }

    // The full pass over the same positions gives the same volumes.
    collider.m_rigidDensitiesDirty = true;
    collider.updateAllRigidDensities();
    std::vector<float> full;
    for (SphRigid* solid : { large.get(), small.get() }) {
        RigidParticleSubsampling* cell = firstCell(*solid);
        full.insert(full.end(), cell->volumeScales(), cell->volumeScales() + cell->getNumParticles());
    }
    EXPECT_EQ(record.m_scales, full);
    return record;
}

TEST(RigidDensities, AnOptimizedPassOnATeamLeavesWhatOneThreadLeaves)
{
    // Many chunks on each side of the contact, run by a team or by one thread: volumes and every node's flags must
    // come out bit for bit the same. Passes of up to 16 chunks run on the calling thread when the team's threads
    // sleep between regions (the test preset waits passively), so the contact spans more.
    const JumpRecord alone = optimizedPassWith(1);
    const JumpRecord team = optimizedPassWith(4);
    ASSERT_GT(team.m_passChunks, 16u) << "the pass must run on the team";
    EXPECT_EQ(alone.m_passChunks, team.m_passChunks);
    EXPECT_EQ(alone.m_scales, team.m_scales);
    EXPECT_EQ(alone.m_masks, team.m_masks);
}

TEST(RigidDensities, AnOptimizedPassInPiecesOnALargerTeamLeavesWhatOneThreadLeaves)
{
    // A team with more threads than the pass has chunks sums the chunks' marked subtrees as separate pieces, the
    // last piece of a chunk settling its flags: volumes and flags must still be those of one thread, with two
    // pieces per chunk and with the most a chunk is cut into. More than 16 chunks, so that a passively waiting
    // team runs the pass too.
    const JumpRecord alone = optimizedPassWith(1);
    ASSERT_GT(alone.m_passChunks, 16u);
    for (const std::size_t team : { alone.m_passChunks + 1, 4 * alone.m_passChunks }) {
        SCOPED_TRACE(team);
        const JumpRecord pieces = optimizedPassWith(static_cast<int>(team));
        EXPECT_EQ(alone.m_passChunks, pieces.m_passChunks);
        EXPECT_EQ(alone.m_scales, pieces.m_scales);
        EXPECT_EQ(alone.m_masks, pieces.m_masks);
    }
}

TEST(RigidDensities, FarApartSolidsGetTheInverseOwnSum)
{
    RigidCollider collider;
    auto a = makeSolid(0.1, 1);
    auto b = makeSolid(0.1, 2);
    fill(firstCell(*a), plate(10, 10, 0.1f, vec3f(0, 0, 0)));
    fill(firstCell(*b), plate(10, 10, 0.1f, vec3f(0, 0, 3)));
    collider.subscribeObject(Kind::ObjectParticleRigid, a.get());
    collider.subscribeObject(Kind::ObjectParticleRigid, b.get());
    collider.step();
    for (RigidParticleSubsampling* cell : { firstCell(*a), firstCell(*b) })
        for (std::size_t i = 0; i < cell->getNumParticles(); ++i)
            EXPECT_EQ(cell->volumeScales()[i], 1.0f / cell->kernelSums()[i]);
}

TEST(RigidDensities, CoarserSolidsWeighByTheirParticleVolume)
{
    // One particle of a, and one particle of another solid at half a's support radius.
    float extra[2];
    for (int k = 0; k < 2; ++k) {
        RigidCollider collider;
        auto a = makeSolid(0.1, 1);
        auto other = makeSolid(k == 0 ? 0.1 : 0.2, 2);
        fill(firstCell(*a), { vec3f(0, 0, 0) });
        fill(firstCell(*other), { vec3f(0.1f, 0, 0) });
        collider.subscribeObject(Kind::ObjectParticleRigid, a.get());
        collider.subscribeObject(Kind::ObjectParticleRigid, other.get());
        collider.step();
        extra[k] = 1.0f / firstCell(*a)->volumeScales()[0] - kNorm;
    }
    EXPECT_NEAR(extra[0], 0.25f * kNorm, 1e-5f * kNorm);
    EXPECT_NEAR(extra[1], 8.0f * extra[0], 1e-5f * extra[1]);
}

} // namespace
