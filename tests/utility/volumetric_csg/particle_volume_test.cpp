#include "core/utility/volumetric_csg/particle_volume.h"

#include "core/buffers/buffer_set.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/sdf_node.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Math::matrix;
using Merix::Math::simd_float4;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Math::vec3s;

namespace {

using Matrix3 = matrix<3, 3, float>;
using Block = SDFNode<4>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::unique_ptr<BufferSet> positionSet(const std::vector<vec3f>& points)
{
    auto set = std::make_unique<BufferSet>();
    set->addUniqueBuffer<vec3f>("Position", true);
    set->resize(points.size());
    std::copy(points.begin(), points.end(), set->getTypedBuffer<vec3f>("Position")->typedData());
    return set;
}

Matrix3 diagonal(float value)
{
    Matrix3 m = Matrix3() * 0.0f;
    for (int i = 0; i < 3; ++i)
        m(i, i) = value;
    return m;
}

/// One grid leaf of level 4 at the world origin with finest cells of `cellSize`.
struct Leaf
{
    explicit Leaf(float cellSize, const vec3i& min = vec3i(0, 0, 0))
        : area(min, 4, vec3f(float(min[0]), float(min[1]), float(min[2])) * cellSize, 16.0f * cellSize)
        , octree(Area(vec3i(0, 0, 0), 4, vec3f(), 16.0f * cellSize))
    { }

    vec3f corner(int i) const { return octree.getRealPos(area.m_min + vec3i(i / 289, (i / 17) % 17, i % 17)); }

    Area area;
    OctreeHermite octree;
};

std::uint32_t bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

} // namespace

TEST(ParticleVolumeTest, RefusesAMissingOrMistypedPositionColumn)
{
    BufferSet none;
    none.addUniqueBuffer<float>("Density", true);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { ParticleVolume(1.0f, 0.5f, 0.25f, none, false); }, "Buffer Position does not exist!");

    BufferSet mistyped;
    mistyped.addUniqueBuffer<float>("Position", true);
    mistyped.resize(3);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { ParticleVolume(1.0f, 0.5f, 0.25f, mistyped, false); }, "Buffer has wrong type!");
}

TEST(ParticleVolumeTest, LeavesOutNaNAndMarkerPositions)
{
    const std::vector<vec3f> points = {
        vec3f(0.0f, 0.0f, 0.0f),
        vec3f(kNaN, 1.0f, 1.0f),
        vec3f(1.0f, 1.0f, kNaN),
        vec3f(9999999.0f, 9999999.0f, 9999999.0f),
        vec3f(9999999.0f, 9999999.0f, 0.0f),
        vec3f(1.0f, 2.0f, 3.0f),
    };
    const auto set = positionSet(points);
    const ParticleVolume volume(1.0f, 0.5f, 0.25f, *set, true);
    const vec3f* items = set->getTypedBuffer<vec3f>("Position")->typedData();

    std::vector<const vec3f*> found(1, nullptr);
    volume.getParticlesInAABB(AABB(vec3f::filled(-1e8f), vec3f::filled(1e8f)), &found);
    ASSERT_EQ(found.size(), 4u) << "appends without clearing";
    std::sort(found.begin() + 1, found.end());
    EXPECT_EQ(found[1], items + 0);
    EXPECT_EQ(found[2], items + 4);
    EXPECT_EQ(found[3], items + 5);

    // The box is that of the kept positions, grown by 2R.
    EXPECT_EQ(volume.getAABB().min(), vec3f(-2.0f, -2.0f, -2.0f));
    EXPECT_EQ(volume.getAABB().max(), vec3f(9999999.0f + 2.0f, 9999999.0f + 2.0f, 5.0f));
    EXPECT_FALSE(volume.getSign(points[0]));
    EXPECT_FALSE(volume.getSign(vec3f(0.5f, 0.5f, 0.5f)));
}

TEST(ParticleVolumeTest, AnEmptySetIsAnEmptyVolume)
{
    const auto set = positionSet({ vec3f(kNaN, 0.0f, 0.0f) });
    ParticleVolume volume(1.5f, 0.5f, 0.25f, *set, false);
    EXPECT_EQ(volume.getAABB().min(), vec3f::filled(9999.0f - 3.0f));
    EXPECT_EQ(volume.getAABB().max(), vec3f::filled(-9999.0f + 3.0f));
    EXPECT_FALSE(volume.intersectsSurface(AABB(vec3f::filled(-1e6f), vec3f::filled(1e6f))));
    EXPECT_FALSE(volume.getSign(vec3f()));

    // The kernel weights at h = 2 r: W(r) = 0.71875 / (pi h^3), half of it for the low density.
    const float sigma = float(1.0 / (std::numbers::pi * 0.125));
    EXPECT_NEAR(volume.m_densityHigh, 0.71875f * sigma, 1e-6f * sigma);
    EXPECT_EQ(volume.m_densityLow, 0.5f * volume.m_densityHigh);
    EXPECT_EQ(volume.m_sdfMethod, ParticleVolume::kZhouBridsonDensityCorrected);
    EXPECT_EQ(volume.m_tLow, 0.6f);
    EXPECT_EQ(volume.m_tHigh, 2.4f);

    // A leaf with no particle nearby is outside everywhere, without crossings, for every method.
    for (const int method : { 0, 1, 2 }) {
        volume.m_sdfMethod = method;
        Leaf leaf(0.25f);
        GridNode node(leaf.area, true);
        volume.fillGridNode(leaf.area, &leaf.octree, &node);
        EXPECT_TRUE(std::none_of(std::begin(node.m_signs), std::end(node.m_signs), [](bool s) { return s; }));
        EXPECT_TRUE(node.m_surfaceEdges.empty());
    }
}

TEST(ParticleVolumeTest, SurfaceTestReachesTwoIsoRadiiAndAHundredth)
{
    const float iso = 0.5f;
    const AABB box(vec3f(0.0f, 0.0f, 0.0f), vec3f(1.0f, 1.0f, 1.0f));
    const float reach = 1.0f + 2.01f * iso;
    struct Case
    {
        float x;
        bool hit;
    };
    for (const Case c : { Case { 0.5f, true }, Case { reach, true }, Case { std::nextafter(reach, 3.0f), false } }) {
        const auto set = positionSet({ vec3f(c.x, 0.5f, 1.0f) });
        const ParticleVolume volume(1.0f, iso, 0.25f, *set, false);
        EXPECT_EQ(volume.intersectsSurface(box), c.hit) << c.x;
        EXPECT_EQ(volume.cubeNeedsSubdivision(Area(vec3i(0, 0, 0), 1, vec3f(), 1.0f)), c.hit) << c.x;
    }
}

TEST(ParticleVolumeTest, CellRangeOfAParticle)
{
    struct Case
    {
        float radius;
        float local;
        int min;
        int max;
    };
    const Case cases[] = {
        { 2.0f, 20.0f, 18, 16 }, // beyond the leaf: empty
        { 0.5f, 0.0f, 0, 0 },
        { 2.0f, 5.0f, 3, 7 }, // lo exactly 3
        { 1.0f, -1.5f, 0, 0 }, // hi = -0.5 truncates to 0
        { 1.0f, -3.0f, 0, -2 },
        { 1.0f, 7.6f, 7, 8 },
        { 1.0f, 1e12f, 1000000000, 16 }, // far particles convert without overflow and stay empty
        { 1.0f, -1e12f, 0, -1000000000 },
    };
    for (const Case& c : cases) {
        const auto set = positionSet({});
        const ParticleVolume volume(c.radius * 0.5f, 0.25f, 0.125f, *set, false);
        vec3i lo, hi;
        // Cells of 0.5: local and radius are given in cells.
        volume.getMinAndMaxCell(vec3f(c.local, 1.0f, 16.2f) * 0.5f, 2.0f, lo, hi);
        EXPECT_EQ(lo[0], c.min) << c.local;
        EXPECT_EQ(hi[0], c.max) << c.local;
    }
}

TEST(ParticleVolumeTest, IsoSurfaceScales)
{
    struct Case
    {
        float diagonal;
        float scale;
    };
    const Case cases[] = { { 0.0f, 1.0f }, { 0.5f, 1.0f }, { 1.5f, 0.875f }, { 2.4f, 0.0f }, { 3.0f, -1.3703704f } };
    for (const Case& c : cases) {
        EXPECT_NEAR(getIsoSurfaceScale(diagonal(c.diagonal), 0.6f, 2.4f), c.scale, 1e-5f) << c.diagonal;
    }
    // The four-lane form, one case per lane, with the fixed and the adaptive iteration.
    matrix<3, 3, simd_float4> lanes = matrix<3, 3, simd_float4>() * simd_float4(0.0f);
    for (int i = 0; i < 3; ++i)
        lanes(i, i) = simd_float4(0.0f, 1.5f, 2.4f, 3.0f);
    for (const float adaptive : { 0.0f, 1.0f }) {
        const simd_float4 scale = getIsoSurfaceScale_Simd(lanes, simd_float4(0.6f), simd_float4(2.4f), adaptive);
        EXPECT_EQ(scale.lane(0), 1.0f);
        EXPECT_NEAR(scale.lane(1), 0.875f, 1e-5f);
        EXPECT_NEAR(scale.lane(2), 0.0f, 1e-5f);
        EXPECT_NEAR(scale.lane(3), -1.3703704f, 1e-5f);
    }

    EXPECT_EQ(getIsoSurfaceScaleDensityBased(0.5f, 1.0f, 2.0f), 0.0f);
    EXPECT_EQ(getIsoSurfaceScaleDensityBased(1.0f, 1.0f, 2.0f), 0.0f);
    EXPECT_EQ(getIsoSurfaceScaleDensityBased(1.5f, 1.0f, 2.0f), 0.5625f);
    EXPECT_EQ(getIsoSurfaceScaleDensityBased(2.0f, 1.0f, 2.0f), 1.0f);
    EXPECT_EQ(getIsoSurfaceScaleDensityBased(7.0f, 1.0f, 2.0f), 1.0f);
    EXPECT_EQ(getIsoSurfaceScaleDensityBasedDerivative(1.5f, 1.0f, 2.0f), 1.5f);
    EXPECT_EQ(getIsoSurfaceScaleDensityBasedDerivative(2.0f, 1.0f, 2.0f), 0.0f);
}

TEST(ParticleVolumeTest, CorrectedNormalBlendsTowardsTheWeightGradient)
{
    const vec3f d(2.0f, 0.0f, 0.0f);
    const vec3f g(0.0f, 3.0f, 0.0f);
    struct Case
    {
        float f;
        Matrix3 m;
        vec3f gradient;
        vec3f expected;
    };
    const float half = 0.1f / 0.19999999f; // t at f = 0.9
    const Case cases[] = {
        { 1.0f, diagonal(0.0f), g, vec3f(1.0f, 0.0f, 0.0f) }, { 2.0f, diagonal(0.5f), g, vec3f(1.0f, 0.0f, 0.0f) },
        { 0.9f, diagonal(0.0f), g, vec3f(half, -(1.0f - half), 0.0f) },
        { 0.8f, diagonal(0.0f), g, vec3f(0.0f, -1.0f, 0.0f) }, { -1.0f, diagonal(0.0f), g, vec3f(0.0f, -1.0f, 0.0f) },
        { 0.5f, diagonal(0.0f), vec3f(), vec3f() }, { 1.0f, diagonal(1.0f), g, vec3f() }, // (I - M) d = 0 stays 0
    };
    matrix<3, 3, simd_float4> m4;
    vec3s d4, g4;
    simd_float4 f4;
    for (const Case& c : cases) {
        vec3f n;
        ParticleVolume::computeCorrectedZhouBridsonNormal(d, c.m, c.f, c.gradient, n);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(n[k], c.expected[k], 1e-6f) << "f " << c.f << " axis " << k;

        // The four-lane form gives the same in every lane.
        for (int r = 0; r < 3; ++r) {
            d4[r] = simd_float4(d[r]);
            g4[r] = simd_float4(c.gradient[r]);
            for (int k = 0; k < 3; ++k)
                m4(r, k) = simd_float4(c.m(r, k));
        }
        f4 = simd_float4(c.f);
        vec3s n4;
        computeCorrectedZhouBridsonNormal_Simd(d4, m4, f4, g4, n4);
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 4; ++l)
                EXPECT_NEAR(n4[k].lane(l), c.expected[k], 1e-6f) << "f " << c.f << " axis " << k;
    }
    // A lane whose scale is NaN takes the direction away from the weight gradient.
    vec3s n4;
    computeCorrectedZhouBridsonNormal_Simd(vec3s(simd_float4(2.0f), simd_float4(0.0f), simd_float4(0.0f)),
        matrix<3, 3, simd_float4>() * simd_float4(0.0f), simd_float4(kNaN),
        vec3s(simd_float4(0.0f), simd_float4(3.0f), simd_float4(0.0f)), n4);
    EXPECT_EQ(n4[0].lane(0), 0.0f);
    EXPECT_EQ(n4[1].lane(0), -1.0f);
}

TEST(ParticleVolumeTest, OneParticleGivesASphereOfTheIsoRadius)
{
    // r = 1, R = 4, iso 1.5, cells of 0.5: the leaf spans 8 units.
    const vec3f p(4.1f, 3.7f, 4.3f);
    const auto set = positionSet({ p });
    ParticleVolume volume(4.0f, 1.5f, 1.0f, *set, false);
    volume.m_sdfMethod = ParticleVolume::kZhouBridson;
    const Leaf leaf(0.5f);

    auto zb = std::make_unique<Block>();
    auto scalar = std::make_unique<Block>();
    auto lanes = std::make_unique<Block>();
    volume.computeZBDensity(leaf.area, leaf.octree, zb.get());
    volume.computeSolenthaler(leaf.area, leaf.octree, scalar.get());
    volume.computeSolenthaler_Simd(leaf.area, leaf.octree, lanes.get());

    int weighted = 0;
    for (int i = 0; i < ParticleVolume::kCornerCount; ++i) {
        const vec3f offset = leaf.corner(i) - p;
        const float distance = offset.length();
        for (const Block* block : { zb.get(), scalar.get(), lanes.get() }) {
            if (distance < 0.988f * 4.0f) {
                EXPECT_NEAR(block->m_values[i], 1.5f - distance, 1e-5f) << i;
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(block->m_normals[i][k], offset[k] / distance, 1e-3f) << i;
            } else if (block != lanes.get() && distance > 0.99f * 4.0f) {
                EXPECT_EQ(block->m_values[i], -4.0f) << i;
                EXPECT_EQ(block->m_normals[i], vec3f()) << i;
            }
            EXPECT_EQ(block->m_values[i] > 0.0f, distance < 1.5f) << i;
        }
        weighted += distance < 0.988f * 4.0f;
    }
    EXPECT_GT(weighted, 1000);

    // Sampled, the crossings lie on the sphere of radius iso with radial normals; method 7 fills like
    // ZhouBridson and Solenthaler has the same signs and crossings.
    GridNode reference(leaf.area, true);
    volume.fillGridNode(leaf.area, const_cast<OctreeHermite*>(&leaf.octree), &reference);
    std::vector<vec3f> crossings;
    reference.computeEdgePositions(const_cast<OctreeHermite*>(&leaf.octree), crossings);
    ASSERT_GT(crossings.size(), 100u);
    for (std::size_t e = 0; e < crossings.size(); ++e) {
        EXPECT_NEAR((crossings[e] - p).length(), 1.5f, 0.03f);
        EXPECT_GT(reference.m_surfaceEdges[e].getNormal(reference).dot((crossings[e] - p) / 1.5f), 0.98f);
    }
    for (const int method : { 7, 1 }) {
        volume.m_sdfMethod = method;
        GridNode node(leaf.area, true);
        volume.fillGridNode(leaf.area, const_cast<OctreeHermite*>(&leaf.octree), &node);
        EXPECT_TRUE(std::equal(std::begin(node.m_signs), std::end(node.m_signs), std::begin(reference.m_signs)));
        ASSERT_EQ(node.m_surfaceEdges.size(), reference.m_surfaceEdges.size());
        for (std::size_t e = 0; e < node.m_surfaceEdges.size(); ++e) {
            EXPECT_EQ(node.m_surfaceEdges[e].corner0, reference.m_surfaceEdges[e].corner0);
            if (method == 7) {
                EXPECT_EQ(bits(node.m_surfaceEdges[e].t), bits(reference.m_surfaceEdges[e].t));
            } else {
                EXPECT_NEAR(node.m_surfaceEdges[e].t, reference.m_surfaceEdges[e].t, 1e-4f);
            }
        }
    }
}

TEST(ParticleVolumeTest, DensityCorrectionShrinksThinRegions)
{
    // One particle: its kernel sum at a corner is W(|g - x|), so f = 0 where W falls to the low density and the
    // value is then -dist; within one particle radius W reaches the high density and f = 1.
    const vec3f p(4.1f, 3.7f, 4.3f);
    const auto set = positionSet({ p });
    ParticleVolume volume(4.0f, 3.0f, 1.0f, *set, false);
    const Leaf leaf(0.5f);
    auto corrected = std::make_unique<Block>();
    volume.computeZBDensity(leaf.area, leaf.octree, corrected.get());
    volume.m_sdfMethod = ParticleVolume::kZhouBridson;
    auto plain = std::make_unique<Block>();
    volume.computeZBDensity(leaf.area, leaf.octree, plain.get());

    int thin = 0;
    int dense = 0;
    for (int i = 0; i < ParticleVolume::kCornerCount; ++i) {
        const float distance = (leaf.corner(i) - p).length();
        if (distance > 0.988f * 4.0f)
            continue;
        const float q = distance / 4.0f; // kernel support 2h = 4
        const float shape = q < 0.5f ? 6.0f * (q * q * q - q * q) + 1.0f : 2.0f * (1 - q) * (1 - q) * (1 - q);
        const float w = shape / float(std::numbers::pi * 8.0);
        if (w < volume.m_densityLow * 0.999f) {
            EXPECT_NEAR(corrected->m_values[i], -distance, 1e-5f) << i;
            ++thin;
        } else if (w > volume.m_densityHigh * 1.001f) {
            EXPECT_NEAR(corrected->m_values[i], plain->m_values[i], 1e-5f) << i;
            ++dense;
        }
        EXPECT_LE(corrected->m_values[i], plain->m_values[i] + 1e-5f) << i;
        if (distance < 3.0f) {
            EXPECT_GT(plain->m_values[i], 0.0f);
        }
    }
    EXPECT_GT(thin, 100);
    EXPECT_GT(dense, 10);
}

namespace {

/// A jittered cubic block of n³ particles at spacing 1 from (1, 1, 1).
std::vector<vec3f> latticeBlock(int n, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> jitter(-0.1f, 0.1f);
    std::vector<vec3f> points;
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            for (int z = 0; z < n; ++z)
                points.emplace_back(1.0f + float(x) + jitter(random), 1.0f + float(y) + jitter(random),
                    1.0f + float(z) + jitter(random));
    return points;
}

} // namespace

TEST(ParticleVolumeTest, NeighbouringLeavesShareTheirCornersBitwise)
{
    // Spacing 1, r = 0.5, R = 2.5, iso = r, cells of 0.5: leaves of 8 units, neighbours along every axis.
    const auto set = positionSet(latticeBlock(9, 5));
    auto volume = std::make_shared<ParticleVolume>(2.5f, 0.5f, 0.5f, *set, false);
    volume->m_sdfMethod = ParticleVolume::kSolenthaler;
    const auto octree = OctreeHermite::sampleVolumeByCellSize(volume, 0.5f, true, false, false);
    octree->ensureHasGridNodesArray();
    ASSERT_GE(octree->m_gridNodes.size(), 8u);

    std::map<std::vector<int>, GridNode*> byCorner;
    for (GridNode* node : octree->m_gridNodes)
        byCorner[{ node->m_area.m_min[0], node->m_area.m_min[1], node->m_area.m_min[2] }] = node;

    int pairs = 0;
    int crossingsCompared = 0;
    auto a = std::make_unique<Block>();
    auto b = std::make_unique<Block>();
    for (const auto& [key, node] : byCorner) {
        for (int axis = 0; axis < 3; ++axis) {
            std::vector<int> next = key;
            next[axis] += 16;
            const auto found = byCorner.find(next);
            if (found == byCorner.end())
                continue;
            const GridNode* other = found->second;
            volume->computeSolenthaler_Simd(node->m_area, *octree, a.get());
            volume->computeSolenthaler_Simd(other->m_area, *octree, b.get());
            ++pairs;
            for (int u = 0; u < 17; ++u) {
                for (int v = 0; v < 17; ++v) {
                    vec3i ca, cb;
                    ca[axis] = 16;
                    cb[axis] = 0;
                    ca[(axis + 1) % 3] = cb[(axis + 1) % 3] = u;
                    ca[(axis + 2) % 3] = cb[(axis + 2) % 3] = v;
                    const int ia = 289 * ca[0] + 17 * ca[1] + ca[2];
                    const int ib = 289 * cb[0] + 17 * cb[1] + cb[2];
                    ASSERT_EQ(bits(a->m_values[ia]), bits(b->m_values[ib])) << "axis " << axis << " " << u << " " << v;
                    for (int k = 0; k < 3; ++k)
                        ASSERT_EQ(bits(a->m_normals[ia][k]), bits(b->m_normals[ib][k]));
                    EXPECT_EQ(node->m_signs[ia], other->m_signs[ib]);
                }
            }
            // Crossings on edges inside the shared face are the same in both leaves.
            std::map<std::pair<int, int>, float> faceCrossings;
            for (const GridNode::SurfaceEdge& e : node->m_surfaceEdges)
                if (e.dir != axis && (e.corner0 / GridNode::kStride[axis]) % 17 == 16)
                    faceCrossings[{ e.corner0 - 16 * GridNode::kStride[axis], e.dir }] = e.t;
            for (const GridNode::SurfaceEdge& e : other->m_surfaceEdges) {
                if (e.dir == axis || (e.corner0 / GridNode::kStride[axis]) % 17 != 0)
                    continue;
                const auto match = faceCrossings.find({ e.corner0, e.dir });
                ASSERT_NE(match, faceCrossings.end());
                EXPECT_EQ(bits(match->second), bits(e.t));
                ++crossingsCompared;
            }
        }
    }
    EXPECT_GE(pairs, 12);
    EXPECT_GT(crossingsCompared, 100);
}

TEST(ParticleVolumeTest, FourLaneFillEqualsTheScalarFillWhereTheScaleIsOne)
{
    const auto set = positionSet(latticeBlock(9, 8));
    ParticleVolume volume(2.5f, 0.5f, 0.5f, *set, false);
    // With the lower threshold out of reach every corner has f = 1 in both fills.
    volume.m_tLow = 1000.0f;
    volume.m_tHigh = 2000.0f;
    auto scalar = std::make_unique<Block>();
    auto lanes = std::make_unique<Block>();
    int compared = 0;
    for (const vec3i min : { vec3i(0, 0, 0), vec3i(16, 0, 16) }) {
        const Leaf leaf(0.5f, min);
        volume.computeSolenthaler(leaf.area, leaf.octree, scalar.get());
        volume.computeSolenthaler_Simd(leaf.area, leaf.octree, lanes.get());
        for (int i = 0; i < ParticleVolume::kCornerCount; ++i) {
            if (scalar->m_values[i] == -2.5f && scalar->m_normals[i] == vec3f())
                continue;
            ASSERT_EQ(bits(scalar->m_values[i]), bits(lanes->m_values[i])) << i;
            EXPECT_EQ(scalar->m_normals[i], lanes->m_normals[i]) << i;
            ++compared;
        }
    }
    EXPECT_GT(compared, 3000);
}

TEST(ParticleVolumeTest, ThreadedSamplingEqualsSerialSampling)
{
    const auto set = positionSet(latticeBlock(6, 2));
    for (const int method : { 0, 1, 2 }) {
        auto volume = std::make_shared<ParticleVolume>(2.5f, 0.5f, 0.5f, *set, false);
        volume->m_sdfMethod = method;
        const auto serial = OctreeHermite::sampleVolumeByCellSize(volume, 0.5f, false, false, true);
        const auto threaded = OctreeHermite::sampleVolumeByCellSize(volume, 0.5f, true, false, true);
        serial->ensureHasGridNodesArray();
        threaded->ensureHasGridNodesArray();
        ASSERT_EQ(serial->m_gridNodes.size(), threaded->m_gridNodes.size());
        std::size_t edges = 0;
        for (std::size_t n = 0; n < serial->m_gridNodes.size(); ++n) {
            const GridNode* s = serial->m_gridNodes[n];
            const GridNode* t = threaded->m_gridNodes[n];
            EXPECT_TRUE(std::equal(std::begin(s->m_signs), std::end(s->m_signs), std::begin(t->m_signs)));
            ASSERT_EQ(s->m_surfaceEdges.size(), t->m_surfaceEdges.size());
            for (std::size_t e = 0; e < s->m_surfaceEdges.size(); ++e)
                EXPECT_EQ(bits(s->m_surfaceEdges[e].t), bits(t->m_surfaceEdges[e].t));
            edges += s->m_surfaceEdges.size();
        }
        EXPECT_GT(edges, 500u) << method;
    }
}
