// Solid volumes of triangle meshes: inside tests (ray voting, seed-point filling, surface only), closest
// samples, and sampling into the Hermite octree (exact mesh crossings, surface offsets, shells), back into
// run-length columns.

#include "common/message_capture.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_traversal.h"
#include "core/volumes/triangle_mesh_volume.h"
#include "volumes/volume_test_meshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace {

using Merix::Core::AABB;
using Merix::Core::Area;
using Merix::Core::GridNode;
using Merix::Core::InnerNode;
using Merix::Core::OctreeHermite;
using Merix::Core::OctreeNode;
using Merix::Core::RLEVolume;
using Merix::Core::SolidVolume;
using Merix::Core::TriangleMeshVolume;
using Merix::Core::TriangleMeshVolumeBase;
using Merix::Core::TriangleSurfaceRobust;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::MessageCapture;
using Merix::Test::TestMeshes;
using InsideTest = TriangleMeshVolume::InsideTest;

constexpr float kLo = 0.13f;
constexpr float kHi = 0.87f;

/// Signed distance to the cube [kLo, kHi]³, positive inside.
float cubeDistance(const vec3f& p)
{
    float inside = std::numeric_limits<float>::max();
    vec3f gap;
    for (int a = 0; a < 3; ++a) {
        inside = std::min(inside, std::min(p[a] - kLo, kHi - p[a]));
        gap[a] = std::max(0.0f, std::max(kLo - p[a], p[a] - kHi));
    }
    return inside >= 0.0f ? inside : -gap.length();
}

std::shared_ptr<TriangleMeshVolume> cubeVolume(TestMeshes& meshes)
{
    return std::make_shared<TriangleMeshVolume>(
        std::vector { meshes.cube(vec3f(kLo, kLo, kLo), vec3f(kHi, kHi, kHi)) });
}

/// The sampling run's root cell: [-0.5, 1.5]³ at depth 6 (cell 1/32), faces of the cube off the lattice.
const AABB kSampleBox(vec3f(-0.5f, -0.5f, -0.5f), vec3f(1.5f, 1.5f, 1.5f));

std::vector<GridNode*> gridLeaves(const OctreeHermite& octree)
{
    std::vector<GridNode*> leaves;
    Merix::Core::GenericOctreeTraversal<OctreeNode*, InnerNode*>::bottomUp<GridNode*>(
        octree.m_root.get(), OctreeNode::kGrid, 0, [&leaves](GridNode* node) { leaves.push_back(node); });
    return leaves;
}

TEST(TriangleMeshVolume, InsideTestsAndBorders)
{
    TestMeshes meshes;
    auto volume = std::make_shared<TriangleMeshVolume>(
        std::vector { meshes.cube(vec3f(0, 0, 0), vec3f(1, 1, 1)), meshes.cube(vec3f(2, 0, 0), vec3f(3, 1, 1)) });
    // Before any sampling run, every point of the bounds is inside; the bounds are closed.
    EXPECT_TRUE(volume->getSign(vec3f(1.5f, 0.5f, 0.5f)));
    EXPECT_TRUE(volume->getSign(volume->getAABB().max()));
    EXPECT_FALSE(volume->getSign(vec3f(3.1f, 0.5f, 0.5f)));
    EXPECT_FALSE(volume->getSign(vec3f(std::nanf(""), 0.5f, 0.5f)));

    const Area area(vec3i(0, 0, 0), 5, vec3f(-0.5f, -0.5f, -0.5f), 4.0f);
    for (const bool robust : { false, true }) {
        volume->m_RobustScanConversion = robust;
        volume->prepareSampling(area, 4.0f / 32);
        EXPECT_EQ(volume->m_RayVolumes.size(), robust ? 13u : 3u);
        EXPECT_TRUE(volume->getSign(vec3f(0.5f, 0.5f, 0.5f)));
        EXPECT_TRUE(volume->getSign(vec3f(2.3f, 0.2f, 0.9f)));
        EXPECT_FALSE(volume->getSign(vec3f(1.5f, 0.5f, 0.5f)));
    }

    SolidVolume::Sample in;
    volume->getSample(vec3f(0.5f, 0.5f, 0.3f), in);
    EXPECT_NEAR(in.m_Distance, 0.3f, 1e-5f);
    EXPECT_NEAR((in.m_ClosestPoint - vec3f(0.5f, 0.5f, 0.0f)).length(), 0.0f, 1e-5f);
    EXPECT_LT(in.m_Normal[2], 0.0f);
    SolidVolume::Sample out;
    volume->getSample(vec3f(0.5f, 0.5f, -0.3f), out);
    EXPECT_NEAR(out.m_Distance, -0.3f, 1e-5f);

    volume->m_InsideTest = InsideTest::SurfaceOnly;
    volume->prepareSampling(area, 4.0f / 32);
    EXPECT_TRUE(volume->m_RayVolumes.empty());
    EXPECT_FALSE(volume->getSign(vec3f(0.5f, 0.5f, 0.5f)));

    volume->m_SurfaceOffset = -0.01f;
    volume->m_ExtraBorderMargin = 0.005f;
    volume->updateInternalSurfaceBorder();
    EXPECT_NEAR(volume->m_InternalSurfaceBorder, 0.015001f, 1e-7f);
    volume->TriangleMeshVolumeBase<TriangleSurfaceRobust>::updateInternalSurfaceBorder();
    EXPECT_NEAR(volume->m_InternalSurfaceBorder, 0.010001f, 1e-7f);
    EXPECT_TRUE(volume->intersectsSurface(AABB(vec3f(0.5f, 0.5f, 1.005f), vec3f(0.6f, 0.6f, 1.009f))));
    EXPECT_FALSE(volume->intersectsSurface(AABB(vec3f(0.5f, 0.5f, 1.02f), vec3f(0.6f, 0.6f, 1.03f))));
}

TEST(TriangleMeshVolume, SeedPointFillFillsTheSeedsRegionWithinTheCullBox)
{
    TestMeshes meshes;
    auto volume = std::make_shared<TriangleMeshVolume>(
        std::vector { meshes.cube(vec3f(0, 0, 0), vec3f(1, 1, 1)), meshes.cube(vec3f(2, 0, 0), vec3f(3, 1, 1)) });
    volume->m_InsideTest = InsideTest::SeedPointFill;
    volume->m_SeedPoints = { vec3f(0.5f, 0.5f, 0.5f) };
    const Area area(vec3i(0, 0, 0), 5, vec3f(-0.5f, -0.5f, -0.5f), 4.0f);
    const float cell = 4.0f / 32;

    // The default cull box is empty: nothing stays inside.
    volume->prepareSampling(area, cell);
    EXPECT_EQ(volume->m_MeshCaches[0]->m_RayTolerance, double(cell * 0.25f));
    EXPECT_FALSE(volume->getSign(vec3f(0.5f, 0.5f, 0.5f)));

    volume->m_CullBox = volume->getAABB();
    volume->m_UsePathInfo = true;
    volume->m_PathInfo.m_Point = vec3f(0.8f, 0.2f, 0.6f);
    volume->prepareSampling(area, cell);
    EXPECT_TRUE(volume->getSign(vec3f(0.5f, 0.5f, 0.5f)));
    EXPECT_TRUE(volume->getSign(vec3f(0.8f, 0.2f, 0.6f)));
    EXPECT_FALSE(volume->getSign(vec3f(2.5f, 0.5f, 0.5f)));
    EXPECT_FALSE(volume->getSign(vec3f(1.5f, 0.5f, 0.5f)));
    EXPECT_GE(volume->m_PathInfo.m_Path.size(), 2u);

    volume->m_SeedPoints = { vec3f(40, 40, 40) };
    EXPECT_THROW(volume->prepareSampling(area, cell), std::runtime_error);
}

TEST(TriangleMeshVolumeSampling, MeshCrossingsLieOnTheFaces)
{
    TestMeshes meshes;
    auto volume = cubeVolume(meshes);
    auto octree = OctreeHermite::sampleVolume(volume, kSampleBox, 6, 3, true, false, true);
    EXPECT_EQ(octree->m_nextSmoothGroupID, 4);
    const auto leaves = gridLeaves(*octree);
    ASSERT_FALSE(leaves.empty());
    std::size_t edges = 0;
    for (GridNode* leaf : leaves) {
        std::vector<vec3f> positions;
        leaf->computeEdgePositions(octree.get(), positions);
        for (std::size_t e = 0; e < positions.size(); ++e) {
            const vec3f& p = positions[e];
            EXPECT_NEAR(cubeDistance(p), 0.0f, 1e-5f) << p[0] << " " << p[1] << " " << p[2];
            EXPECT_EQ(leaf->m_surfaceEdges[e].smoothGroup, 3);
        }
        edges += positions.size();
    }
    // Six faces of 0.74 / (1/32) ≈ 23.7 cells a side, one edge per lattice line through each.
    EXPECT_GT(edges, 6u * 23u * 23u);

    // Back into columns: a column through the cube crosses it at the faces, in cells above the root's bottom.
    const RLEVolume columns(octree);
    const auto& centre = columns.hits(columns.columnIndex(32, 32));
    ASSERT_EQ(centre.size(), 2u);
    EXPECT_NEAR(centre[0].height, (kLo + 0.5f) * 32.0f, 1e-3f);
    EXPECT_NEAR(centre[1].height, (kHi + 0.5f) * 32.0f, 1e-3f);
    EXPECT_EQ(columns.hits(columns.columnIndex(2, 32)).size(), 0u);
}

TEST(TriangleMeshVolumeSampling, SurfaceOffsetsErodeDilateAndMakeShells)
{
    struct Case
    {
        InsideTest test;
        float offset;
    };
    const Case cases[]
        = { { InsideTest::RayVoting, 0.1f }, { InsideTest::RayVoting, -0.1f }, { InsideTest::SurfaceOnly, -0.1f } };
    for (const Case& c : cases) {
        TestMeshes meshes;
        auto volume = cubeVolume(meshes);
        volume->m_InsideTest = c.test;
        volume->m_SurfaceOffset = c.offset;
        volume->updateInternalSurfaceBorder();
        auto octree = OctreeHermite::sampleVolume(volume, kSampleBox, 6, 0, false, false, false);
        int checked = 0;
        for (GridNode* leaf : gridLeaves(*octree)) {
            for (int i = 0; i < 17; ++i) {
                for (int j = 0; j < 17; ++j) {
                    for (int k = 0; k < 17; ++k) {
                        const vec3f p = octree->getRealPos(leaf->m_area.m_min + vec3i(i, j, k));
                        const float d = cubeDistance(p);
                        const float value = c.test == InsideTest::SurfaceOnly ? -std::abs(d) - c.offset : d - c.offset;
                        if (std::abs(value) < 2e-3f)
                            continue;
                        EXPECT_EQ(leaf->m_signs[i * 289 + j * 17 + k], value > 0.0f)
                            << int(c.test) << " " << c.offset << " at " << p[0] << " " << p[1] << " " << p[2];
                        ++checked;
                    }
                }
            }
        }
        EXPECT_GT(checked, 10000);
    }
}

TEST(TriangleMeshVolumeSampling, FillingWithoutASamplingRunTakesEveryEdgeFromSamples)
{
    TestMeshes meshes;
    auto volume = cubeVolume(meshes);
    const Area area(vec3i(0, 0, 0), 4, vec3f(0, 0, 0), 1.0f);
    OctreeHermite octree(area);
    GridNode leaf(area, false);
    MessageCapture capture;
    volume->fillGridNode(area, &octree, &leaf);
    bool asserted = false;
    for (const QString& text : capture.texts(QtInfoMsg))
        asserted = asserted || text.contains("assertion failed: ");
    EXPECT_TRUE(asserted);
    // Before a sampling run every point of the bounds is inside: the sign changes at the bounds, and each
    // change has its edge.
    EXPECT_TRUE(leaf.m_signs[8 * 289 + 8 * 17 + 8]);
    EXPECT_FALSE(leaf.m_signs[0]);
    EXPECT_FALSE(leaf.m_surfaceEdges.empty());
    int changes = 0;
    for (int corner = 0; corner < GridNode::kCornerCount; ++corner) {
        const int c[3] = { corner / 289, (corner / 17) % 17, corner % 17 };
        for (int a = 0; a < 3; ++a)
            changes += c[a] < 16 && leaf.m_signs[corner] != leaf.m_signs[corner + GridNode::kStride[a]] ? 1 : 0;
    }
    EXPECT_EQ(std::size_t(changes), leaf.m_surfaceEdges.size());
}

} // namespace
