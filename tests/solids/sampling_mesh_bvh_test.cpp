// The sampling mesh of a boundary-particle solid: its state as the solid creates it, and its use as the subject
// of the voxel tree that finds the grid cells near the mesh.

#include "common/max_threads_guard.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solids/sampling_mesh_bvh.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/space_division_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <set>
#include <tuple>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace SamplingMeshBVHTests {

using Merix::Core::AABB;
using Merix::Core::BVHNode;
using Merix::Core::BVHNodeTraits;
using Merix::Core::IndexedTriMesh;
using Merix::Core::IndexedTriMeshBVHWrapper;
using Merix::Core::MeshGenerator;
using Merix::Core::SpaceDivisionBVH;
using Merix::Core::SpaceDivisionNode;
using Merix::Core::SphRigid;
using Merix::Core::VoxelCell;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using Merix::Test::MaxThreadsGuard;
namespace OMP = Merix::Core::OMP;

using SamplingMesh = SphRigid::SamplingMeshBVH;
using VoxelTraits = BVHNodeTraits<SpaceDivisionNode>;
using Extents = Merix::Math::vec<3, std::uint8_t>;

/// Builds as the solid's set-up does (pools per thread, block size by triangle count, minimum task count 1) and
/// lays the root box over the scaled mesh grown by `margin`.
void build(SamplingMesh& sampling, IndexedTriMesh* mesh, const vec3f& scale, float margin)
{
    sampling.m_bvh.m_container.m_mesh = mesh;
    sampling.m_bvh.m_container.m_scale = scale;
    const auto n = static_cast<std::uint32_t>(mesh->getNumTriangles());
    sampling.m_bvh.buildBVH(SamplingMesh::Tree::ThreadedBuildInterface(
        IndexedTriMeshBVHWrapper::nodesPerPoolBlock(n, OMP::get_max_threads()), 1));
    AABB box = sampling.m_bvh.root()->m_aabb;
    if (!box.isValid())
        box = AABB(vec3f(0, 0, 0), vec3f(0, 0, 0));
    sampling.m_rootAABB = AABB(box.min() - vec3f(margin, margin, margin), box.max() + vec3f(margin, margin, margin));
}

using Voxels = std::set<std::tuple<int, int, int>>;

/// The single-voxel leaves whose boxes the sampling mesh accepts, as sampling picks its cells; every larger leaf
/// must be a block the mesh declined.
Voxels acceptedSingleVoxelLeaves(const SpaceDivisionBVH& tree, const SamplingMesh& sampling)
{
    Voxels out;
    SpaceDivisionBVH::traverseLeaves(
        tree.root(),
        [&](const SpaceDivisionNode* leaf) {
            const bool accepted = sampling.needsSubdivision(tree.m_container.cellBox(*leaf));
            if (VoxelTraits::size(*leaf) == 1) {
                if (accepted)
                    out.emplace(leaf->m_voxelOrigin[0], leaf->m_voxelOrigin[1], leaf->m_voxelOrigin[2]);
            } else {
                EXPECT_FALSE(accepted) << "a block near the mesh was left whole";
            }
        },
        [](const SpaceDivisionNode* n) { return VoxelTraits::isInner(*n); });
    return out;
}

/// The tree as the queries see it: the triangle order, then every node in pre-order with its range, kind and box.
struct TreeShape
{
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> triangles;
    std::vector<std::tuple<std::uint32_t, std::uint32_t, bool, float, float, float, float, float, float>> nodes;
    bool operator==(const TreeShape&) const = default;
};

TreeShape shapeOf(const SamplingMesh& sampling, const IndexedTriMesh& mesh)
{
    TreeShape shape;
    for (const auto& t : mesh.getTriangles())
        shape.triangles.emplace_back(t.first, t.second, t.third);
    SamplingMesh::Tree::preOrderTraversal(sampling.m_bvh.root(), [&](const BVHNode* node) {
        const AABB& b = node->m_aabb;
        shape.nodes.emplace_back(node->m_begin, node->m_end, node->isInner(), b.min()[0], b.min()[1], b.min()[2],
            b.max()[0], b.max()[1], b.max()[2]);
        return node->isInner();
    });
    return shape;
}

TEST(SamplingMesh, TheTreeIsTheSameOnAnyThreadCount)
{
    // Large enough for parallel splits, several frontier passes and whole-subtree tasks; the sampling's triangle
    // indices and its traversal order both follow from this shape, so it must not depend on how the build is cut.
    IndexedTriMesh source;
    MeshGenerator::addSphereToMesh(
        &source, 0.5f, 50, 90, vec3f(0.1f, -0.2f, 0.05f), 0.0f, std::numbers::pi_v<float>, true, true);
    MeshGenerator::addSphereToMesh(
        &source, 0.2f, 20, 30, vec3f(0.9f, 0.3f, 0.0f), 0.0f, std::numbers::pi_v<float>, true, true);
    ASSERT_GT(source.getNumTriangles(), 9000u);
    const vec3f scale(1.0f, 2.0f, 0.5f);

    TreeShape reference;
    {
        // The build with the tree's own default cut of passes into tasks.
        MaxThreadsGuard threads(8);
        IndexedTriMesh mesh = source;
        SamplingMesh sampling;
        build(sampling, &mesh, scale, 0.0f);
        reference = shapeOf(sampling, mesh);
    }
    ASSERT_GT(reference.nodes.size(), 1000u);
    for (const int count : { 1, 3, 8 }) {
        MaxThreadsGuard threads(count);
        IndexedTriMesh mesh = source;
        SamplingMesh sampling;
        sampling.buildMeshBVH(&mesh, scale);
        EXPECT_TRUE(shapeOf(sampling, mesh) == reference) << count << " threads";
        if (count == 3) {
            // Built again over its own order, the tree keeps it.
            sampling.buildMeshBVH(&mesh, scale);
            EXPECT_TRUE(shapeOf(sampling, mesh) == reference) << "rebuilt";
        }
    }
}

TEST(SamplingMesh, SolidCreatesItUnbuiltOverPrelinkedNodes)
{
    SphRigid solid;
    const SamplingMesh& sampling = solid.samplingMesh();
    const SamplingMesh::Tree& tree = sampling.m_bvh;
    EXPECT_EQ(tree.m_container.m_mesh, nullptr);
    EXPECT_EQ(tree.m_container.m_scale, vec3f(1, 1, 1));
    ASSERT_EQ(tree.m_nodes.size(), 2047u);
    const BVHNode* root = tree.root();
    EXPECT_FALSE(root->isInner());
    EXPECT_EQ(root->m_begin, 0u);
    EXPECT_EQ(root->m_end, 0u);
    EXPECT_FALSE(root->m_flags & BVHNode::kFlagInitialized);
    EXPECT_EQ(root->m_aabb, AABB());
    // Levels 0 to 10 in pre-order: the root's subtrees take entries 1 to 1023 and 1024 to 2046.
    EXPECT_EQ(root->m_left, &tree.m_nodes[1]);
    EXPECT_EQ(root->m_right, &tree.m_nodes[1024]);
    EXPECT_TRUE(tree.m_nodes[1023].m_flags == 0 && tree.m_nodes[1023].m_left == nullptr) << "level 10 unlinked";
    EXPECT_EQ(tree.m_nodeChunkSize, -1);
    EXPECT_TRUE(tree.m_nodeChunks.empty());
    EXPECT_EQ(sampling.getRootAABB(), AABB());

    // Unbuilt, it asks only for boxes spanning the empty box.
    EXPECT_FALSE(sampling.needsSubdivision(AABB(vec3f(0, 0, 0), vec3f(1, 1, 1))));
    EXPECT_TRUE(sampling.needsSubdivision(AABB(vec3f(-9999, -9999, -9999), vec3f(9999, 9999, 9999))));
}

TEST(SamplingMesh, MeshThatLostItsTrianglesNoLongerAsksForCells)
{
    IndexedTriMesh mesh;
    MeshGenerator::addSphereToMesh(&mesh, 1.0f, 8, 8, vec3f(0, 0, 0), 0.0f, std::numbers::pi_v<float>, true, true);
    SamplingMesh sampling;
    build(sampling, &mesh, vec3f(1, 1, 1), 0.0f);
    const AABB cell(vec3f(0.9f, -0.1f, -0.1f), vec3f(1.1f, 0.1f, 0.1f));
    ASSERT_TRUE(sampling.needsSubdivision(cell));

    mesh.getTriangles().clear();
    build(sampling, &mesh, vec3f(1, 1, 1), 0.0f);
    EXPECT_FALSE(sampling.needsSubdivision(cell));
    EXPECT_EQ(sampling.m_bvh.root()->m_aabb, AABB());
    EXPECT_EQ(sampling.getRootAABB(), AABB(vec3f(0, 0, 0), vec3f(0, 0, 0)));
}

TEST(SamplingMesh, VoxelTreeHalvesDownToEveryCellTheMeshQueryAccepts)
{
    // A sphere of radius 1 stretched into the sampling space, on a grid of 32 spacings of 0.01 (voxel 0.32).
    IndexedTriMesh mesh;
    MeshGenerator::addSphereToMesh(&mesh, 1.0f, 24, 32, vec3f(0.5f, 0, 0), 0.0f, std::numbers::pi_v<float>, true, true);
    const vec3f scale(2.0f, 1.0f, 0.5f);
    const float spacing = 0.01f;
    SamplingMesh sampling;
    build(sampling, &mesh, scale, spacing);

    Voxels expected;
    std::vector<Voxels> found;
    for (int threads : { 1, 8 }) {
        MaxThreadsGuard guard(threads);
        SpaceDivisionBVH tree;
        tree.m_container.setupGrid(32.0, spacing, &sampling);
        const VoxelCell& root = tree.m_container.m_rootCell;
        // 4.02 / 0.32, 2.02 / 0.32 and 1.02 / 0.32 voxels, rounded up to powers of two.
        ASSERT_EQ(root.m_log2Extent, Extents(4, 3, 2));
        tree.buildBVH(SpaceDivisionBVH::ThreadedBuildInterface(4096, 1));
        found.push_back(acceptedSingleVoxelLeaves(tree, sampling));

        if (threads == 1) {
            // Every voxel of the root block, asked one by one.
            SpaceDivisionNode voxel;
            for (int x = 0; x < 16; ++x)
                for (int y = 0; y < 8; ++y)
                    for (int z = 0; z < 4; ++z) {
                        voxel.m_voxelOrigin = vec3i(x, y, z);
                        voxel.m_log2Extent = Extents(0, 0, 0);
                        if (sampling.needsSubdivision(tree.m_container.cellBox(voxel)))
                            expected.emplace(x, y, z);
                    }
        }
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_LT(expected.size(), 16u * 8u * 4u) << "the sphere's inside and the padding stay coarse";
    EXPECT_EQ(found[0], expected);
    EXPECT_EQ(found[1], expected);
}

} // namespace SamplingMeshBVHTests
