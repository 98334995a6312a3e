#pragma once

// The boundary-volume kernel of the solids' particles and the leaf-pair sums of the density pass. W(q) is the
// cubic spline in exactly the float arithmetic below everywhere (initial sums, the merge of lazily sampled
// neighbour cells and the update passes), so that equal pairs weigh the same.

#include "core/utility/bvh/bvh_node.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <cstdint>

namespace Merix::Core::RigidDensityKernels {

using float4 = Math::simd_float4;

inline float kernelValue(float q)
{
    if (q < 0.5f)
        return ((q * (q * q)) - (q * q)) * 6.0f + 1.0f;
    if (q < 1.0f) {
        const float a = 1.0f - q;
        return ((a + a) * a) * a;
    }
    return 0.0f;
}

/// W per lane; 0 where q ≥ 1, which also covers the filler lanes of a block.
inline float4 kernelValue4(float4 q)
{
    const float4 q2 = q * q;
    const float4 inner = (q * q2 - q2) * float4(6.0f) + float4(1.0f);
    const float4 a = float4(1.0f) - q;
    const float4 outer = ((a + a) * a) * a;
    return select(q < float4(1.0f), select(q < float4(0.5f), inner, outer), float4());
}

/// What a leaf pair adds to the first leaf's particles: for particle a and each four-particle block of the second
/// leaf with a lane inside the radius, the lanes' ratio·σ̂·W(√d²·(1/h)) summed as (l0 + l1) + (l2 + l3).
struct LeafPairSums
{
    float* m_sums;
    float m_invSupport;
    float m_norm;
    float m_ratio;
};

/// Adds the second leaf's contributions to the first leaf's particles whose distance to the second leaf's box is
/// below the radius, block after block in the second leaf's order (the additions of
/// ParticleBVHQueries::findCollisionInLeafPair_Simd with a reporter that sums the weights). Four lanes at a time.
void addLeafPairSumsNarrow(const BVHNode* leafA, const BVHNode* leafB, const Math::vec3f* positionsA,
    const Math::vec3f* positionsB, float r2, const LeafPairSums& terms);

/// The same sums bit for bit, two blocks at a time; call only where `hasWideLeafPairs()`.
void addLeafPairSumsWide(const BVHNode* leafA, const BVHNode* leafB, const Math::vec3f* positionsA,
    const Math::vec3f* positionsB, float r2, const LeafPairSums& terms);

/// True where the processor and the system run AVX.
bool hasWideLeafPairs();

} // namespace Merix::Core::RigidDensityKernels
