// The leaf-pair sums of the boundary-volume pass: the four- and eight-lane forms against the generic leaf-pair
// query with a summing reporter, bit for bit, over leaves of every block layout.

#include "core/spatial/bvh_collider_rigid_kernels.h"
#include "core/spatial/particle_bvh_queries.h"
#include "particle_cloud.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
namespace Queries = Merix::Core::ParticleBVHQueries;
namespace Kernels = Merix::Core::RigidDensityKernels;
using Merix::Test::leafOver;

namespace {

/// The sums as the generic query gives them: each reported block's weighted lanes as (l0 + l1) + (l2 + l3).
std::vector<float> referenceSums(const BVHNode& a, const BVHNode& b, const std::vector<vec3f>& positionsA,
    const std::vector<vec3f>& positionsB, float r2, const Kernels::LeafPairSums& terms, std::vector<float> sums)
{
    const Kernels::float4 invSupport(terms.m_invSupport);
    const Kernels::float4 norm(terms.m_norm);
    const Kernels::float4 ratio(terms.m_ratio);
    std::uint64_t tested = 0;
    Queries::findCollisionInLeafPair_Simd(&a, &b, positionsA.data(), positionsB.data(), r2, tested,
        [&](std::uint32_t i, std::uint32_t, std::uint32_t, Kernels::float4 d2, const Queries::vec3f4&,
            const Queries::vec3f4&) {
            alignas(16) float lanes[4];
            _mm_store_ps(lanes, ((Kernels::kernelValue4(sqrt(d2) * invSupport) * norm) * ratio).m_Value);
            sums[i] += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        });
    return sums;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct LeafPairCase
{
    std::uint32_t sizeA;
    std::uint32_t sizeB;
    float ratio;
};

} // namespace

// Leaves of one particle, partial blocks on either side, exactly one and two blocks, the largest leaf of the
// collider's trees, and leaves longer than one batch of either form; the first leaf starts mid-array, so that
// a form writing outside its range or mixing up block order, lanes or batches shows.
TEST(RigidLeafPairSums, BothFormsAddWhatTheGenericQueryAdds)
{
    const LeafPairCase cases[] = {
        { 1, 1, 1.0f },
        { 3, 5, 1.0f },
        { 4, 4, 1.0f },
        { 7, 9, 8.0f },
        { 8, 8, 1.0f },
        { 16, 16, 1.0f },
        { 13, 24, 0.125f },
        { 24, 24, 1.0f },
        { 5, 30, 1.0f },
        { 33, 50, 1.0f },
        { 9, 65, 8.0f },
    };
    const float h = 0.02f;
    const float r2 = h * h;
    const Kernels::LeafPairSums base { nullptr, 1.0f / h, 0.81f, 1.0f };
    unsigned seed = 17;
    for (const LeafPairCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sizeA << " x " << c.sizeB << ", ratio " << c.ratio);
        // Two clouds about two radii wide that overlap in part, so that some particles fail the box test, some
        // blocks fail the radius test and some pass.
        const std::uint32_t offset = 3;
        std::vector<vec3f> positionsA = Merix::Test::randomPositions(c.sizeA + offset + 2, seed++, 2.0f * h);
        std::vector<vec3f> positionsB = Merix::Test::randomPositions(c.sizeB, seed++, 2.0f * h);
        for (vec3f& p : positionsB)
            p += vec3f(1.2f * h, 0.3f * h, -0.2f * h);
        // At least one pair inside the radius.
        positionsB[0] = positionsA[offset] + vec3f(0.3f * h, 0.0f, 0.0f);
        const BVHNode a = leafOver(positionsA, offset, offset + c.sizeA);
        const BVHNode b = leafOver(positionsB, 0, c.sizeB);
        std::vector<float> initial(positionsA.size());
        for (std::size_t i = 0; i < initial.size(); ++i)
            initial[i] = 1.0f + 0.01f * static_cast<float>(i);

        Kernels::LeafPairSums terms = base;
        terms.m_ratio = c.ratio;
        const std::vector<float> expected = referenceSums(a, b, positionsA, positionsB, r2, terms, initial);
        ASSERT_FALSE(sameBits(expected, initial)) << "the case must add something";
        ASSERT_EQ(std::memcmp(expected.data(), initial.data(), offset * sizeof(float)), 0);

        std::vector<float> narrow = initial;
        terms.m_sums = narrow.data();
        Kernels::addLeafPairSumsNarrow(&a, &b, positionsA.data(), positionsB.data(), r2, terms);
        EXPECT_TRUE(sameBits(narrow, expected));

        if (Kernels::hasWideLeafPairs()) {
            std::vector<float> wide = initial;
            terms.m_sums = wide.data();
            Kernels::addLeafPairSumsWide(&a, &b, positionsA.data(), positionsB.data(), r2, terms);
            EXPECT_TRUE(sameBits(wide, expected));
        }
    }
}
