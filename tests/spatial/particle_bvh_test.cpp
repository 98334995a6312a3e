// The particle leaf container: Morton splits, node boxes, box and closest-particle tests, the four-wide
// sphere test and the tree's ray query.

#include "core/spatial/particle_bvh.h"

#include "spatial/particle_cloud.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::ParticleCloud;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// A container over explicit positions in element order (no Morton sort).
struct Particles
{
    explicit Particles(const std::vector<vec3f>& positions)
    {
        set.addUniqueBuffer<vec3f>("Position", true, &container.m_positions);
        set.resize(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i)
            container.m_positions[i] = positions[i];
        container.m_numElements = static_cast<std::uint32_t>(positions.size());
    }

    BVHNode node(std::uint32_t begin, std::uint32_t end) const
    {
        BVHNode n;
        n.m_begin = begin;
        n.m_end = end;
        return n;
    }

    BufferSet set;
    BVHParticleContainer container;
};

TEST(BVHParticleContainer, DefaultsToNoParticlesAndLeafSizeFour)
{
    const BVHParticleContainer container;
    EXPECT_EQ(container.m_numElements, 0u);
    EXPECT_EQ(container.m_leafSize, 4u);
    EXPECT_EQ(container.m_sortedKeys, nullptr);
    EXPECT_EQ(container.m_positions.data(), nullptr);
    EXPECT_EQ(container.m_radiusBuffer, nullptr);
}

TEST(BVHParticleContainer, SplitsAtTheHighestDifferingKeyBit)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint64_t> keys;
        std::uint32_t begin;
        std::uint32_t split; // relative to begin
        int axis; // -1: no axis recorded
    };
    // 24 particles of one block and one whose key differs in bit 5: beyond 24 the block is split.
    std::vector<std::uint64_t> block(24, 1);
    block.front() = 0;
    block.push_back(33);
    const Case cases[] = {
        { "bit 7 (axis y)", { 0, 1, 128, 129, 130 }, 0, 2, 1 },
        { "bit 6 (axis x)", { 0, 1, 64, 65, 66 }, 0, 2, 0 },
        { "bit 8 (axis z) inside a longer list", { 7, 0, 1, 256, 257, 258, 259, 999 }, 1, 2, 2 },
        { "one block of 4x4x4 cells", { 0, 1, 2, 8, 9 }, 0, 0, 0 },
        { "25 particles in one block", block, 0, 24, 2 },
        { "three equal keys", { 5, 5, 5 }, 0, 1, -1 },
        { "one particle", { 5 }, 0, 0, -1 },
        { "four distinct keys", { 0, 512, 1024, 4096 }, 0, 0, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<IdPair64> pairs;
        for (std::uint64_t key : c.keys)
            pairs.push_back(IdPair64 { key, 0 });
        BVHParticleContainer container;
        container.m_sortedKeys = &pairs;
        BVHNode node;
        node.m_begin = c.begin;
        // The last key of the longer list lies outside the node.
        node.m_end = std::uint32_t(c.keys.size()) - (c.begin != 0 ? 1u : 0u);
        // Bits 0-1 and 4-7 are not the container's to change; stale axis bits are replaced.
        node.m_flags = 0xFF;
        const std::uint32_t split = container.partitionData(&node, 8);
        EXPECT_EQ(split, c.begin + c.split);
        const std::uint8_t expectedFlags
            = c.axis < 0 ? std::uint8_t(0xFF) : std::uint8_t(0xF3 | (c.axis << BVHNode::kAxisShift));
        EXPECT_EQ(int(node.m_flags), int(expectedFlags));
    }
}

TEST(BVHParticleContainer, BoxesPositionsOrRadiusCorners)
{
    Particles particles({ vec3f(0, 0, 0), vec3f(1, 2, 3), vec3f(kNaN, -1, 5), vec3f(10, 10, 10) });
    BVHParticleContainer& container = particles.container;

    BVHNode empty = particles.node(2, 2);
    empty.m_aabb = AABB(vec3f(0, 0, 0), vec3f(1, 1, 1));
    container.computeBoundingVolume(&empty, false);
    EXPECT_EQ(empty.m_aabb, AABB()) << "an empty range keeps the empty box";

    // Centres: the NaN coordinate is ignored on its axis only.
    BVHNode node = particles.node(0, 3);
    container.computeBoundingVolume(&node, true);
    EXPECT_EQ(node.m_aabb, AABB(vec3f(0, -1, 0), vec3f(1, 2, 5)));

    // Radius mode: corners of valid particles; a negative radius and a NaN position add nothing.
    std::vector<float> radii { 0.5f, -1.0f, 0.25f, 2.0f };
    container.m_radii = radii.data();
    BufferSet::TypedBufferRef<float> radiusHandle;
    container.m_radiusBuffer = particles.set.addUniqueBuffer<float>("Radius", true, &radiusHandle);
    node = particles.node(0, 4);
    container.computeBoundingVolume(&node, false);
    EXPECT_EQ(node.m_aabb, AABB(vec3f(-0.5f, -0.5f, -0.5f), vec3f(12, 12, 12)));

    // A disabled radius column bounds the centres.
    particles.set.setBufferEnabled(particles.set.findBuffer("Radius"), false);
    node = particles.node(0, 2);
    container.computeBoundingVolume(&node, false);
    EXPECT_EQ(node.m_aabb, AABB(vec3f(0, 0, 0), vec3f(1, 2, 3)));
}

TEST(BVHParticleContainer, BoxTestIsClosedAndRejectsNaN)
{
    Particles particles({ vec3f(kNaN, 0.5f, 0.5f), vec3f(2, 2, 2), vec3f(1, 0.5f, 0), vec3f(0.5f, 0.5f, 0.5f) });
    const BVHParticleContainer& container = particles.container;
    const AABB box(vec3f(0, 0, 0), vec3f(1, 1, 1));
    EXPECT_FALSE(container.intersectsAABB_Range(0, 2, box)) << "NaN lies outside";
    EXPECT_TRUE(container.intersectsAABB_Range(2, 3, box)) << "a particle on two faces lies inside";
    EXPECT_TRUE(container.intersectsAABB_Range(0, 4, box));
    EXPECT_FALSE(container.intersectsAABB_Range(3, 3, box)) << "empty range";
}

TEST(BVHParticleContainer, ClosestParticleKeepsTheFirstAndSkipsTheExcluded)
{
    Particles particles({ vec3f(3, 0, 0), vec3f(0, 1, 0), vec3f(0, -1, 0), vec3f(0, 0, 0.5f) });
    const BVHParticleContainer& container = particles.container;
    const vec3f origin(0, 0, 0);

    ClosestLeafResult result(4.0f);
    EXPECT_EQ(result.m_index, ClosestLeafResult::kNoIndex);
    EXPECT_FALSE(result.found());
    container.getClosestLeaf(0, 3, origin, result, ClosestLeafResult::kNoIndex);
    EXPECT_EQ(result.m_index, 1u) << "of two equally near particles the lower index stays";
    EXPECT_EQ(result.m_squaredDistance, 1.0f);
    EXPECT_EQ(result.m_position, vec3f(0, 1, 0));

    ClosestLeafResult skipping(4.0f);
    container.getClosestLeaf(0, 4, origin, skipping, 3);
    EXPECT_EQ(skipping.m_index, 1u) << "the nearest particle is the excluded one";

    ClosestLeafResult tooFar(0.2f);
    container.getClosestLeaf(0, 3, origin, tooFar, ClosestLeafResult::kNoIndex);
    EXPECT_FALSE(tooFar.found());
    EXPECT_EQ(tooFar.m_squaredDistance, 0.2f);
}

using RayResult = std::pair<const vec3f*, Ray::Intersection>;

RayResult noHit()
{
    return RayResult { nullptr, Ray::Intersection {} };
}

/// The sphere test of one particle as the four-wide step computes it; infinity for a miss.
float sphereHit(const vec3f& p, float squaredRadius, const Ray& ray)
{
    float q = p[0] * ray.direction()[0] + p[1] * ray.direction()[1] + p[2] * ray.direction()[2]
        - ray.origin().dot(ray.direction());
    if (!(q > 0.0f))
        q = 0.0f;
    const vec3f c(ray.origin()[0] + q * ray.direction()[0] - p[0], ray.origin()[1] + q * ray.direction()[1] - p[1],
        ray.origin()[2] + q * ray.direction()[2] - p[2]);
    const float e = c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
    return e < squaredRadius ? q - std::sqrt(squaredRadius - e) : std::numeric_limits<float>::infinity();
}

TEST(BVHParticleContainer, RayHitsTheNearestSphereAndNeverReadsPastTheRange)
{
    // Five spheres on the x axis; element 4 is the nearest but lies outside the range [0, 4).
    Particles particles({ vec3f(9, 0, 0), vec3f(5, 0.5f, 0), vec3f(5, 0, 0), vec3f(7, 0, 0), vec3f(2, 0, 0) });
    // Exactly as long as the particles: a read past the last group's end would be caught.
    const std::vector<float> squaredRadii { 1.0f, 1.0f, 1.0f, 1.0f, 1.0f };
    particles.container.m_squaredRadii = squaredRadii.data();
    const Ray ray(vec3f(0, 0, 0), vec3f(1, 0, 0));

    RayResult best = noHit();
    particles.container.rayIntersectClosest(0, 4, ray, best);
    ASSERT_NE(best.first, nullptr);
    EXPECT_EQ(best.first - particles.container.m_positions.data(), 2);
    EXPECT_FLOAT_EQ(best.second.m_Distance, 4.0f);

    // A group of one lane: the last particle alone.
    best = noHit();
    particles.container.rayIntersectClosest(4, 5, ray, best);
    EXPECT_EQ(best.first - particles.container.m_positions.data(), 4);
    EXPECT_FLOAT_EQ(best.second.m_Distance, 1.0f);

    // A best distance already below every hit keeps the result; a reversed range does nothing.
    best = noHit();
    best.second.m_Distance = 0.5f;
    particles.container.rayIntersectClosest(0, 5, ray, best);
    EXPECT_EQ(best.first, nullptr);
    particles.container.rayIntersectClosest(5, 0, ray, best);
    EXPECT_EQ(best.first, nullptr);
}

TEST(BVHParticleContainer, RayStartingInsideASphereHitsItAtANegativeDistance)
{
    Particles particles({ vec3f(0.5f, 0, 0), vec3f(3, 0, 0) });
    const std::vector<float> squaredRadii { 4.0f, 1.0f };
    particles.container.m_squaredRadii = squaredRadii.data();
    RayResult best = noHit();
    particles.container.rayIntersectClosest(0, 2, Ray(vec3f(0, 0, 0), vec3f(1, 0, 0)), best);
    ASSERT_EQ(best.first, particles.container.m_positions.data());
    EXPECT_FLOAT_EQ(best.second.m_Distance, 0.5f - 2.0f);
}

/// A Morton-sorted tree over random spheres, with boxes.
class ParticleTreeRay : public testing::Test
{
protected:
    static constexpr std::size_t kCount = 10000;

    void SetUp() override
    {
        m_cloud.assign(Merix::Test::randomPositions(kCount, 11));
        m_cloud.attach(m_tree.m_container);
        std::mt19937 random(5);
        std::uniform_real_distribution<float> radius(0.005f, 0.03f);
        for (std::size_t i = 0; i < kCount; ++i) {
            const float r = radius(random);
            m_squaredRadii.push_back(r * r);
            m_maxRadius = std::max(m_maxRadius, r);
        }
        m_tree.m_container.m_squaredRadii = m_squaredRadii.data();
        m_tree.buildBVH(ParticleBVH::ThreadedBuildInterface(4096, 512));
        m_tree.recomputeBoundingVolumes();
    }

    ParticleCloud m_cloud;
    ParticleBVH m_tree;
    std::vector<float> m_squaredRadii;
    float m_maxRadius = 0.0f;
};

TEST_F(ParticleTreeRay, HitsEqualABruteForceScan)
{
    std::mt19937 random(3);
    std::uniform_real_distribution<float> coordinate(-0.2f, 1.2f);
    std::normal_distribution<float> gauss;
    int hits = 0;
    for (int r = 0; r < 300; ++r) {
        vec3f direction(gauss(random), gauss(random), gauss(random));
        direction.normalize();
        // Every tenth ray starts on an axis-parallel course, the slab test's infinite reciprocal.
        if (r % 10 == 0)
            direction = vec3f(r % 20 == 0 ? 1.0f : 0.0f, 0.0f, r % 20 == 0 ? 0.0f : -1.0f);
        const Ray ray(vec3f(coordinate(random), coordinate(random), coordinate(random)), direction);

        float expected = std::numeric_limits<float>::max();
        long expectedIndex = -1;
        for (std::size_t i = 0; i < kCount; ++i) {
            const float t = sphereHit(m_cloud.positions()[i], m_squaredRadii[i], ray);
            if (t < expected) {
                expected = t;
                expectedIndex = long(i);
            }
        }

        RayResult best = noHit();
        m_tree.rayIntersectClosest(m_tree.root(), ray, m_maxRadius, best, 0);
        SCOPED_TRACE(testing::Message() << "ray " << r);
        if (expectedIndex < 0) {
            EXPECT_EQ(best.first, nullptr);
            continue;
        }
        ++hits;
        ASSERT_NE(best.first, nullptr);
        EXPECT_EQ(best.first - m_tree.m_container.m_positions.data(), expectedIndex);
        EXPECT_EQ(best.second.m_Distance, expected);
    }
    EXPECT_GT(hits, 100) << "the rays test hits, not only misses";
}

TEST_F(ParticleTreeRay, NodesWhoseMaskMeetsTheExcludeMaskAreNeverEntered)
{
    const Ray ray(vec3f(-1, 0.5f, 0.5f), vec3f(1, 0, 0));
    RayResult all = noHit();
    m_tree.rayIntersectClosest(m_tree.root(), ray, m_maxRadius, all, 0);
    ASSERT_NE(all.first, nullptr);
    const std::uint32_t hitIndex = std::uint32_t(all.first - m_tree.m_container.m_positions.data());

    // Mark the leaf that holds the hit and every node above it with bit 4 (bits of other meaning elsewhere).
    BVHNode* node = m_tree.root();
    node->m_mask = 4;
    while (node->isInner()) {
        node = hitIndex < node->m_right->m_begin ? node->m_left : node->m_right;
        node->m_mask = 2 | 4;
    }
    m_tree.root()->m_mask = 0;

    RayResult masked = noHit();
    m_tree.rayIntersectClosest(m_tree.root(), ray, m_maxRadius, masked, 2);
    ASSERT_NE(masked.first, nullptr) << "the ray hits other spheres";
    EXPECT_GT(masked.second.m_Distance, all.second.m_Distance);
    EXPECT_FALSE(masked.first - m_tree.m_container.m_positions.data() >= node->m_begin
        && masked.first - m_tree.m_container.m_positions.data() < node->m_end);

    RayResult otherBit = noHit();
    m_tree.rayIntersectClosest(m_tree.root(), ray, m_maxRadius, otherBit, 8);
    EXPECT_EQ(otherBit.first, all.first);

    RayResult rootMasked = noHit();
    m_tree.root()->m_mask = 1;
    m_tree.rayIntersectClosest(m_tree.root(), ray, m_maxRadius, rootMasked, 1);
    EXPECT_EQ(rootMasked.first, nullptr);
}

} // namespace
