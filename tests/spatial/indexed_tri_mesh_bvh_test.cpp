// The tree over a solid's own indexed triangle mesh: element boxes from the scaled vertices, the build that
// reorders the mesh's triangle list in place with its pool policy, and the conservative box query.

#include "common/max_threads_guard.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/spatial/indexed_tri_mesh_bvh_wrapper.h"
#include "core/spatial/splitting_tools.h"
#include "core/utility/bvh/bvh_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

// A named namespace: the test batches of the unity build share one anonymous namespace.
namespace IndexedTriMeshBVHTests {

using Merix::Core::AABB;
using Merix::Core::BVHNode;
using Merix::Core::IndexedTriMesh;
using Merix::Core::IndexedTriMeshBVH;
using Merix::Core::IndexedTriMeshBVHWrapper;
using Merix::Core::TNPVertex;
using Merix::Core::TriangleIndexed;
using Merix::Math::vec3f;
using Merix::Test::MaxThreadsGuard;
namespace OMP = Merix::Core::OMP;

const float kNotANumber = std::numeric_limits<float>::quiet_NaN();

/// One triangle per three corners, vertices in corner order.
void fillSoup(IndexedTriMesh& mesh, const std::vector<vec3f>& corners)
{
    for (const vec3f& p : corners) {
        TNPVertex vertex;
        vertex.position = p;
        mesh.appendVertex(vertex);
    }
    for (std::uint32_t t = 0; t + 2 < corners.size(); t += 3)
        mesh.getTriangles().emplace_back(t, t + 1, t + 2);
}

/// `count` small triangles along random walks through a 10-unit cube, some of them long slivers, each sharing
/// two vertices with its predecessor and with index orders that differ per triangle.
void fillRandomMesh(IndexedTriMesh& mesh, std::uint32_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> position(0.0f, 10.0f);
    std::uniform_real_distribution<float> offset(-0.2f, 0.2f);
    vec3f p(position(random), position(random), position(random));
    for (std::uint32_t v = 0; v < count + 2; ++v) {
        // A new walk every 11 vertices.
        if (v % 11 == 0)
            p = vec3f(position(random), position(random), position(random));
        else
            p = p + vec3f(offset(random), offset(random), offset(random));
        TNPVertex vertex;
        vertex.position = p;
        if (v % 7 == 0)
            vertex.position[v % 3] += 3.0f;
        mesh.appendVertex(vertex);
    }
    for (std::uint32_t t = 0; t < count; ++t) {
        if (t % 2 == 0)
            mesh.getTriangles().emplace_back(t, t + 1, t + 2);
        else
            mesh.getTriangles().emplace_back(t + 2, t, t + 1);
    }
}

/// Builds as the sampling mesh does: one pool per thread, the block size of the policy, minimum task count 1.
void buildOver(IndexedTriMeshBVH& tree, IndexedTriMesh* mesh, const vec3f& scale = vec3f(1, 1, 1))
{
    tree.m_container.m_mesh = mesh;
    tree.m_container.m_scale = scale;
    const std::uint32_t n = mesh ? static_cast<std::uint32_t>(mesh->getNumTriangles()) : 0;
    const IndexedTriMeshBVH::ThreadedBuildInterface policy(
        IndexedTriMeshBVHWrapper::nodesPerPoolBlock(n, OMP::get_max_threads()), 1);
    tree.buildBVH(policy);
}

std::vector<const BVHNode*> leaves(const IndexedTriMeshBVH& tree)
{
    std::vector<const BVHNode*> out;
    IndexedTriMeshBVH::traverseLeaves(
        tree.root(), [&out](const BVHNode* leaf) { out.push_back(leaf); },
        [](const BVHNode* node) { return node->isInner(); });
    return out;
}

/// Leaf ranges with their boxes, for comparing two builds.
std::vector<std::tuple<std::uint32_t, std::uint32_t, std::array<float, 6>>> leafShape(const IndexedTriMeshBVH& tree)
{
    std::vector<std::tuple<std::uint32_t, std::uint32_t, std::array<float, 6>>> out;
    for (const BVHNode* leaf : leaves(tree)) {
        const AABB& b = leaf->m_aabb;
        out.emplace_back(leaf->m_begin, leaf->m_end,
            std::array<float, 6> { b.min()[0], b.min()[1], b.min()[2], b.max()[0], b.max()[1], b.max()[2] });
    }
    return out;
}

bool contains(const AABB& outer, const AABB& inner)
{
    for (int axis = 0; axis < 3; ++axis) {
        if (!(outer.min()[axis] <= inner.min()[axis] && inner.max()[axis] <= outer.max()[axis]))
            return false;
    }
    return true;
}

/// Checks the tree's invariants over the whole triangle list and returns the number of nodes.
int expectSoundTree(const IndexedTriMeshBVH& tree, const IndexedTriMesh& mesh)
{
    const IndexedTriMeshBVHWrapper& wrapper = tree.m_container;
    int numNodes = 0;
    std::vector<const BVHNode*> stack { tree.root() };
    EXPECT_EQ(tree.root()->m_begin, 0u);
    EXPECT_EQ(tree.root()->m_end, mesh.getNumTriangles());
    while (!stack.empty()) {
        const BVHNode* node = stack.back();
        stack.pop_back();
        ++numNodes;
        EXPECT_TRUE(node->m_flags & BVHNode::kFlagInitialized);
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
            const AABB element = wrapper.getLeafBoundingVolume(mesh.getTriangles()[i]);
            if (element.isValid()) {
                EXPECT_TRUE(contains(node->m_aabb, element)) << "element " << i;
            }
        }
        if (!node->isInner()) {
            EXPECT_LE(node->numElements(), IndexedTriMeshBVHWrapper::kLeafSize);
            continue;
        }
        EXPECT_EQ(node->m_left->m_begin, node->m_begin);
        EXPECT_EQ(node->m_left->m_end, node->m_right->m_begin);
        EXPECT_EQ(node->m_right->m_end, node->m_end);
        EXPECT_LT(node->m_left->m_begin, node->m_left->m_end);
        EXPECT_LT(node->m_right->m_begin, node->m_right->m_end);
        stack.push_back(node->m_right);
        stack.push_back(node->m_left);
    }
    return numNodes;
}

/// Each triangle as written, sorted: the multiset that a build must keep.
std::vector<std::array<std::uint32_t, 3>> sortedTriangles(const IndexedTriMesh& mesh)
{
    std::vector<std::array<std::uint32_t, 3>> out;
    for (const TriangleIndexed& t : mesh.getTriangles())
        out.push_back({ t.first, t.second, t.third });
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<vec3f> positions(const IndexedTriMesh& mesh)
{
    const vec3f* data = mesh.getPositions().data();
    return std::vector<vec3f>(data, data + mesh.getNumVertices());
}

TEST(IndexedTriMeshTree, ElementBoxesComeFromTheScaledVerticesWithoutMargin)
{
    struct Case
    {
        const char* name;
        std::array<vec3f, 3> corners;
        vec3f scale;
        AABB box;
        vec3f center;
    };
    const std::vector<Case> cases {
        { "beyond 9999 on x", { vec3f(20000, 0, 0), vec3f(20001, 1, 0), vec3f(20002, 0, 2) }, vec3f(1, 1, 1),
            AABB(vec3f(9999, 0, 0), vec3f(20002, 1, 2)), vec3f(15000.5f, 0.5f, 1) },
        { "three equal vertices", { vec3f(1, 2, 3), vec3f(1, 2, 3), vec3f(1, 2, 3) }, vec3f(1, 1, 1),
            AABB(vec3f(1, 2, 3), vec3f(1, 2, 3)), vec3f(1, 2, 3) },
        { "negative scale mirrors", { vec3f(1, 1, 1), vec3f(3, 2, 1), vec3f(2, 4, 5) }, vec3f(-2, 0.5f, 1),
            AABB(vec3f(-6, 0.5f, 1), vec3f(-2, 2, 5)), vec3f(-4, 1.25f, 3) },
        { "NaN coordinate", { vec3f(kNotANumber, 1, 1), vec3f(2, kNotANumber, 1), vec3f(4, 3, 1) }, vec3f(1, 1, 1),
            AABB(vec3f(2, 1, 1), vec3f(4, 3, 1)), vec3f(3, 2, 1) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IndexedTriMesh mesh;
        fillSoup(mesh, { c.corners.begin(), c.corners.end() });
        IndexedTriMeshBVHWrapper wrapper;
        wrapper.m_mesh = &mesh;
        wrapper.m_scale = c.scale;
        const TriangleIndexed& triangle = mesh.getTriangles()[0];
        const AABB box = wrapper.getLeafBoundingVolume(triangle);
        EXPECT_EQ(box, c.box);
        EXPECT_TRUE(box.isValid());
        EXPECT_EQ(wrapper.getLeafCenter(triangle), c.center);
        EXPECT_EQ(wrapper.getScaledVertex(2),
            vec3f(c.corners[2][0] * c.scale[0], c.corners[2][1] * c.scale[1], c.corners[2][2] * c.scale[2]));

        // A leaf over the triangle takes its box, a point box included.
        BVHNode leaf;
        leaf.m_begin = 0;
        leaf.m_end = 1;
        wrapper.computeBoundingVolume(&leaf, false);
        EXPECT_EQ(leaf.m_aabb, c.box);
    }
}

TEST(IndexedTriMeshTree, LeafBoxIsTheUnionOfTheValidElementBoxes)
{
    IndexedTriMesh mesh;
    fillSoup(mesh,
        { vec3f(0, 0, 0), vec3f(1, 0, 0), vec3f(0, 1, 0), // box (0,0,0)-(1,1,0)
            vec3f(kNotANumber, 5, 5), vec3f(kNotANumber, 6, 6), vec3f(kNotANumber, 7, 7), // no x: invalid, skipped
            vec3f(2, -1, 3), vec3f(2, -1, 3), vec3f(2, -1, 3) }); // a point
    IndexedTriMeshBVHWrapper wrapper;
    wrapper.m_mesh = &mesh;
    BVHNode node;
    node.m_begin = 0;
    node.m_end = 3;
    wrapper.computeBoundingVolume(&node, false);
    EXPECT_EQ(node.m_aabb, AABB(vec3f(0, -1, 0), vec3f(2, 1, 3)));

    node.m_aabb = AABB(vec3f(0, 0, 0), vec3f(1, 1, 1));
    node.m_begin = node.m_end = 2;
    wrapper.computeBoundingVolume(&node, false);
    EXPECT_EQ(node.m_aabb, AABB()) << "an empty range gives the empty box";
}

TEST(IndexedTriMeshTree, PoolBlockSizeFollowsTheTriangleCountPerThread)
{
    struct Case
    {
        std::uint32_t triangles;
        int threads;
        std::uint64_t blockSize;
    };
    const std::vector<Case> cases {
        { 0, 8, 256 },
        { 25, 8, 256 },
        { 20480, 8, 256 },
        { 20560, 8, 257 },
        { 200000, 8, 2500 },
        { 200000, 1, 20000 },
        { 4000000000u, 1, 400000000 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(IndexedTriMeshBVHWrapper::nodesPerPoolBlock(c.triangles, c.threads), c.blockSize)
            << c.triangles << " triangles on " << c.threads << " threads";

    // A build takes the policy's block size into every pool, and a rebuild over another size frees the blocks.
    MaxThreadsGuard threads(8);
    IndexedTriMesh small;
    fillRandomMesh(small, 25, 1);
    IndexedTriMeshBVH tree;
    buildOver(tree, &small);
    ASSERT_EQ(tree.m_nodePool.size(), 8);
    for (const auto& pool : tree.m_nodePool)
        EXPECT_EQ(pool.blockSize(), 256u);

    IndexedTriMesh large;
    fillRandomMesh(large, 30000, 2);
    buildOver(tree, &large);
    for (const auto& pool : tree.m_nodePool)
        EXPECT_EQ(pool.blockSize(), 375u);
    expectSoundTree(tree, large);
}

TEST(IndexedTriMeshTree, BuildReordersTheTrianglesInPlaceAndKeepsEverythingElse)
{
    struct Case
    {
        std::uint32_t triangles;
        vec3f scale;
    };
    // Below and above the parallel split of the root, and a mirrored, stretched sampling space.
    const std::vector<Case> cases { { 10, vec3f(1, 1, 1) }, { 11, vec3f(1, 1, 1) }, { 900, vec3f(2, 0.5f, 1) },
        { 3000, vec3f(-1.5f, 1, 3) } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.triangles << " triangles");
        IndexedTriMesh serialMesh;
        fillRandomMesh(serialMesh, c.triangles, c.triangles);
        IndexedTriMesh parallelMesh(serialMesh);
        const std::vector<std::array<std::uint32_t, 3>> before = sortedTriangles(serialMesh);
        const std::vector<vec3f> vertices = positions(serialMesh);

        IndexedTriMeshBVH serial;
        {
            MaxThreadsGuard threads(1);
            buildOver(serial, &serialMesh, c.scale);
        }
        IndexedTriMeshBVH parallel;
        {
            MaxThreadsGuard threads(8);
            buildOver(parallel, &parallelMesh, c.scale);
        }
        for (const IndexedTriMesh* mesh : { &serialMesh, &parallelMesh }) {
            EXPECT_EQ(sortedTriangles(*mesh), before) << "the same triangles, each index order unchanged";
            EXPECT_EQ(positions(*mesh), vertices) << "no vertex moved";
        }
        const int numNodes = expectSoundTree(serial, serialMesh);
        expectSoundTree(parallel, parallelMesh);
        EXPECT_EQ(numNodes > 1, c.triangles > IndexedTriMeshBVHWrapper::kLeafSize);
        EXPECT_EQ(leafShape(parallel), leafShape(serial)) << "the same leaves on one and eight threads";
        EXPECT_EQ(parallelMesh.getTriangles(), serialMesh.getTriangles());
    }
}

/// The same split over the mesh's triangle list itself, each element box computed from the vertices at every use
/// and every node decided by the tree's generic step from its range alone.
struct RecomputingBoxesWrapper : IndexedTriMeshBVHWrapper
{
    std::uint32_t partitionData(BVHNode* node, int numThreads)
    {
        return Merix::Core::SplittingTools::partitionData(this, m_mesh->getTriangles(), node, kLeafSize, numThreads);
    }
    void initializeNode(BVHNode*, bool, Merix::Core::ObjectPool<BVHNode>&) = delete;
};
using RecomputingBoxesTree = Merix::Core::BVH<RecomputingBoxesWrapper, BVHNode>;

/// Every node in depth-first order: range, type, split axis bits and box.
template <class Tree>
std::vector<std::tuple<std::uint32_t, std::uint32_t, int, int, std::array<float, 6>>> nodeShape(const Tree& tree)
{
    std::vector<std::tuple<std::uint32_t, std::uint32_t, int, int, std::array<float, 6>>> out;
    std::vector<const BVHNode*> stack { tree.root() };
    while (!stack.empty()) {
        const BVHNode* node = stack.back();
        stack.pop_back();
        const AABB& b = node->m_aabb;
        out.emplace_back(node->m_begin, node->m_end, node->m_type, node->m_flags & BVHNode::kAxisMask,
            std::array<float, 6> { b.min()[0], b.min()[1], b.min()[2], b.max()[0], b.max()[1], b.max()[2] });
        if (node->isInner()) {
            stack.push_back(node->m_right);
            stack.push_back(node->m_left);
        }
    }
    return out;
}

/// Decides one level of every frontier node per pass, never a whole subtree: every child is decided alone, by
/// the thousands on larger meshes.
struct LevelByLevelBuild final : IndexedTriMeshBVH::ThreadedBuildInterface
{
    using IndexedTriMeshBVH::ThreadedBuildInterface::ThreadedBuildInterface;
    bool createTasks(const IndexedTriMeshBVH&, std::vector<BVHNode*>& nodes,
        std::vector<IndexedTriMeshBVH::BuilderTask>* tasks) const override
    {
        for (BVHNode*& node : nodes)
            tasks->push_back(IndexedTriMeshBVH::BuilderTask { &node, &node + 1, node->m_end - node->m_begin });
        return false;
    }
};

/// A random mesh with, around its middle, 40 copies of one triangle (no centre spread among them), large
/// triangles over small ones (sizes spread more than centres) and triangles whose box is empty on an axis
/// (every vertex not a number there).
void fillMixedMesh(IndexedTriMesh& mesh, std::uint32_t count, unsigned seed)
{
    fillRandomMesh(mesh, count, seed);
    std::vector<vec3f> corners;
    for (int copy = 0; copy < 40; ++copy)
        corners.insert(corners.end(), { vec3f(5, 5, 5), vec3f(5.1f, 5, 5), vec3f(5, 5.1f, 5) });
    for (int i = 0; i < 30; ++i) {
        const float size = i % 2 ? 4.0f : 0.01f;
        const float x = 4.5f + 0.001f * static_cast<float>(i);
        corners.insert(corners.end(), { vec3f(x, 5, 5), vec3f(x + size, 5, 5), vec3f(x, 5 + size, 5 + size) });
    }
    for (int i = 0; i < 12; ++i) {
        const float x = static_cast<float>(i);
        corners.insert(
            corners.end(), { vec3f(x, kNotANumber, 1), vec3f(x + 1, kNotANumber, 2), vec3f(x, kNotANumber, 3) });
    }
    const auto first = static_cast<std::uint32_t>(mesh.getNumVertices());
    for (const vec3f& p : corners) {
        TNPVertex vertex;
        vertex.position = p;
        mesh.appendVertex(vertex);
    }
    for (std::uint32_t t = 0; t + 2 < corners.size(); t += 3)
        mesh.getTriangles().emplace_back(first + t, first + t + 1, first + t + 2);
}

TEST(IndexedTriMeshTree, BuildSplitsAsIfEveryBoxWereComputedAtEachUse)
{
    struct Case
    {
        const char* name;
        void (*fill)(IndexedTriMesh&, std::uint32_t, unsigned);
        std::uint32_t count;
        bool levelByLevel;
    };
    // Serial and parallel splits of the root, whole subtrees and nodes decided alone, on one and on several
    // threads.
    const std::vector<Case> cases { { "random", fillRandomMesh, 900, false },
        { "random", fillRandomMesh, 12000, false }, { "mixed", fillMixedMesh, 3000, false },
        { "mixed, level by level", fillMixedMesh, 12000, true } };
    for (const Case& c : cases) {
        for (const int numThreads : { 1, 4 }) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << c.count << " triangles, " << numThreads << " threads");
            MaxThreadsGuard threads(numThreads);
            IndexedTriMesh mesh;
            c.fill(mesh, c.count, c.count + 5);
            IndexedTriMesh reference(mesh);
            const vec3f scale(1.25f, -0.5f, 2.0f);
            const std::uint64_t block = IndexedTriMeshBVHWrapper::nodesPerPoolBlock(c.count, numThreads);
            IndexedTriMeshBVH tree;
            tree.m_container.m_mesh = &mesh;
            tree.m_container.m_scale = scale;
            if (c.levelByLevel)
                tree.buildBVH(LevelByLevelBuild(block, 1));
            else
                tree.buildBVH(IndexedTriMeshBVH::ThreadedBuildInterface(block, 1));
            RecomputingBoxesTree recomputed;
            recomputed.m_container.m_mesh = &reference;
            recomputed.m_container.m_scale = scale;
            recomputed.buildBVH(RecomputingBoxesTree::ThreadedBuildInterface(block, 1));

            EXPECT_EQ(mesh.getTriangles(), reference.getTriangles());
            EXPECT_EQ(nodeShape(tree), nodeShape(recomputed));
            expectSoundTree(tree, mesh);
        }
    }
}

TEST(IndexedTriMeshTree, RebuildFollowsWhatChangedSinceTheLastBuild)
{
    struct Case
    {
        const char* name;
        vec3f vertexScale; // every vertex multiplied by it before the rebuild
        vec3f treeScale; // the sampling space of the rebuild
        std::uint32_t keptTriangles;
    };
    const std::vector<Case> cases { { "vertices moved", vec3f(-1, 0.25f, 3), vec3f(1, 1, 1), 6000 },
        { "another scale", vec3f(1, 1, 1), vec3f(0.5f, 4, -2), 6000 },
        { "fewer triangles", vec3f(1, 1, 1), vec3f(1, 1, 1), 2500 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MaxThreadsGuard threads(4);
        IndexedTriMesh mesh;
        fillRandomMesh(mesh, 6000, 11);
        IndexedTriMeshBVH tree;
        buildOver(tree, &mesh);

        // The same mesh object, its triangles in the order the first build left them.
        IndexedTriMesh changed;
        for (const vec3f& p : positions(mesh)) {
            TNPVertex vertex;
            vertex.position = vec3f(p[0] * c.vertexScale[0], p[1] * c.vertexScale[1], p[2] * c.vertexScale[2]);
            changed.appendVertex(vertex);
        }
        changed.getTriangles().assign(mesh.getTriangles().begin(), mesh.getTriangles().begin() + c.keptTriangles);
        mesh = changed;
        IndexedTriMesh fresh(mesh);
        buildOver(tree, &mesh, c.treeScale);
        IndexedTriMeshBVH freshTree;
        buildOver(freshTree, &fresh, c.treeScale);

        expectSoundTree(tree, mesh);
        EXPECT_EQ(mesh.getTriangles(), fresh.getTriangles());
        EXPECT_EQ(leafShape(tree), leafShape(freshTree));
    }
}

TEST(IndexedTriMeshTree, BuildOverNoTrianglesLeavesAnEmptyRootWithTheEmptyBox)
{
    MaxThreadsGuard threads(4);
    IndexedTriMesh mesh;
    fillRandomMesh(mesh, 200, 3);
    IndexedTriMeshBVH tree;
    buildOver(tree, &mesh);
    const AABB oldBox = tree.root()->m_aabb;
    ASSERT_TRUE(oldBox.isValid());
    ASSERT_TRUE(tree.root()->isInner());
    ASSERT_TRUE(tree.intersectsAABB(tree.root(), oldBox));

    // The mesh loses its triangles; so does a tree without a mesh.
    mesh.getTriangles().clear();
    IndexedTriMeshBVH neverGiven;
    for (IndexedTriMesh* subject : { &mesh, static_cast<IndexedTriMesh*>(nullptr) }) {
        IndexedTriMeshBVH& t = subject ? tree : neverGiven;
        buildOver(t, subject);
        const BVHNode* root = t.root();
        EXPECT_FALSE(root->isInner());
        EXPECT_EQ(root->m_begin, 0u);
        EXPECT_EQ(root->m_end, 0u);
        EXPECT_EQ(root->m_aabb, AABB());
        EXPECT_FALSE(t.intersectsAABB(root, oldBox)) << "the old mesh is gone";
    }
}

/// Two clusters of ten triangles, x in [0, 1] and [10, 11]: the root splits into exactly these two leaves.
/// The first cluster's triangles lie at two opposite corners of its leaf box, leaving its middle empty.
class IndexedTriMeshQuery : public testing::Test
{
protected:
    void SetUp() override
    {
        std::vector<vec3f> corners;
        for (int t = 0; t < 10; ++t) {
            const vec3f base = t % 2 == 0 ? vec3f(0, 0, 0) : vec3f(0.875f, 0.875f, 0.875f);
            corners.insert(corners.end(), { base, base + vec3f(0.125f, 0, 0), base + vec3f(0, 0.125f, 0.125f) });
        }
        for (int t = 0; t < 10; ++t) {
            const vec3f base(10.0f + 0.05f * t, 0.0f, 0.5f);
            corners.insert(corners.end(), { base, base + vec3f(0.5f, 0.5f, 0), base + vec3f(0, 1, 0.5f) });
        }
        fillSoup(m_mesh, corners);
        buildOver(m_tree, &m_mesh);
        ASSERT_TRUE(m_tree.root()->isInner());
        ASSERT_FALSE(m_tree.root()->m_left->isInner());
        ASSERT_FALSE(m_tree.root()->m_right->isInner());
        ASSERT_EQ(m_tree.root()->m_left->m_aabb, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    }

    bool query(const vec3f& min, const vec3f& max) const
    {
        return m_tree.intersectsAABB(m_tree.root(), AABB(min, max));
    }

    IndexedTriMesh m_mesh;
    IndexedTriMeshBVH m_tree;
};

TEST_F(IndexedTriMeshQuery, ReachedLeafBoxesAnswerTouchingIncluded)
{
    struct Case
    {
        const char* name;
        vec3f min;
        vec3f max;
        bool expected;
    };
    const std::vector<Case> cases {
        { "touches the first leaf at a face", vec3f(1, 0.2f, 0.2f), vec3f(2, 0.8f, 0.8f), true },
        { "touches it along an edge", vec3f(1, 1, 0.2f), vec3f(2, 2, 0.8f), true },
        { "touches it at a corner", vec3f(1, 1, 1), vec3f(2, 2, 2), true },
        { "just off the corner", vec3f(1.001f, 1, 1), vec3f(2, 2, 2), false },
        { "in the root box between the leaves", vec3f(4, 0.2f, 0.2f), vec3f(6, 0.8f, 0.8f), false },
        { "inside the first leaf, away from its triangles", vec3f(0.4f, 0.4f, 0.4f), vec3f(0.6f, 0.6f, 0.6f), true },
        { "in the second leaf", vec3f(10.2f, 0.5f, 0.6f), vec3f(10.3f, 0.6f, 0.7f), true },
        { "beyond the root", vec3f(12, 0, 0), vec3f(13, 1, 1), false },
        { "a NaN bound", vec3f(0, 0, kNotANumber), vec3f(11, 1, 1), false },
        { "a NaN upper bound", vec3f(0, 0, 0), vec3f(kNotANumber, 1, 1), false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(query(c.min, c.max), c.expected) << c.name;
}

TEST_F(IndexedTriMeshQuery, NodeOfAnUnknownKindAnswersFalse)
{
    const vec3f inFirstLeaf(0.5f, 0.5f, 0.5f);
    BVHNode* left = m_tree.root()->m_left;
    left->m_type = 2;
    EXPECT_FALSE(query(inFirstLeaf, inFirstLeaf)) << "an unknown leaf kind";
    EXPECT_TRUE(query(vec3f(10.2f, 0.5f, 0.6f), vec3f(10.3f, 0.6f, 0.7f))) << "the other leaf still answers";
    left->m_type = BVHNode::kTypeLeaf;
    m_tree.root()->m_type = 7;
    EXPECT_FALSE(query(inFirstLeaf, inFirstLeaf)) << "an unknown inner kind";
}

TEST(IndexedTriMeshTree, NeverBuiltTreeAnswersOnlyForBoxesSpanningTheEmptyBox)
{
    IndexedTriMeshBVH tree;
    const AABB& root = tree.root()->m_aabb;
    EXPECT_EQ(root, AABB());
    EXPECT_TRUE(tree.intersectsAABB(tree.root(), AABB(vec3f(-9999, -9999, -9999), vec3f(9999, 9999, 9999))));
    EXPECT_TRUE(tree.intersectsAABB(tree.root(), AABB(vec3f(-1e6f, -1e6f, -1e6f), vec3f(1e6f, 1e6f, 1e6f))));
    for (int axis = 0; axis < 3; ++axis) {
        AABB shortOfIt(vec3f(-9999, -9999, -9999), vec3f(9999, 9999, 9999));
        shortOfIt.max()[axis] = 9998.0f;
        EXPECT_FALSE(tree.intersectsAABB(tree.root(), shortOfIt)) << "axis " << axis;
        shortOfIt.max()[axis] = 9999.0f;
        shortOfIt.min()[axis] = -9998.0f;
        EXPECT_FALSE(tree.intersectsAABB(tree.root(), shortOfIt)) << "axis " << axis;
    }
    EXPECT_FALSE(tree.intersectsAABB(tree.root(), AABB(vec3f(0, 0, 0), vec3f(1, 1, 1))));
}

} // namespace IndexedTriMeshBVHTests
