// The builds of the two element-free and object trees beside plain serial recursive builds of the same splits:
// - the voxel tree over a root of 128^3 voxels (extents 7, 7, 7) whose interface answers from the occupancy
//   bitmap of a spherical shell (a summed-volume table, eight reads a question), on one thread up to every core;
// - the collider's object tree over 10^5 objects of 10^3 scene objects (solids cut into 100 cells each), with
//   the collider's policy (4096 nodes per block, one task makes a pass parallel).
// The ratios of the pairs are the figures that matter.

#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/simplify_candidate_node.h"
#include "core/spatial/spatial_subdivision_interface.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using Merix::Bench::buildSerial;
using Merix::Bench::nodeCount;
using Merix::Bench::scalingThreadArguments;
using Merix::Bench::ThreadScope;
using Merix::Core::AABB;
using Merix::Core::BVHCollider;
using Merix::Core::BVHNode;
using Merix::Core::ColliderObject;
using Merix::Core::SimplifyCandidateBVH;
using Merix::Core::SimplifyCandidateNode;
using Merix::Core::SpatialSubdivisionInterface;
using Merix::Core::VoxelCell;
using Merix::Math::vec3f;
using Merix::Math::vec3i;
using ObjectBVH = BVHCollider::ObjectBVH;

/// The voxels of [1/4, 3/8] of the edge around the grid's centre, answered through a summed-volume table.
class ShellBitmap final : public SpatialSubdivisionInterface
{
public:
    static constexpr int kEdge = 128;

    ShellBitmap()
        : m_sums(static_cast<std::size_t>(kStride) * kStride * kStride, 0)
    {
        const float c = 0.5f * kEdge;
        for (int z = 0; z < kEdge; ++z)
            for (int y = 0; y < kEdge; ++y)
                for (int x = 0; x < kEdge; ++x) {
                    const float dx = float(x) + 0.5f - c;
                    const float dy = float(y) + 0.5f - c;
                    const float dz = float(z) + 0.5f - c;
                    const float r = std::sqrt(dx * dx + dy * dy + dz * dz);
                    const int occupied = r >= 0.25f * kEdge && r <= 0.375f * kEdge ? 1 : 0;
                    sum(x + 1, y + 1, z + 1) = occupied + sum(x, y + 1, z + 1) + sum(x + 1, y, z + 1)
                        + sum(x + 1, y + 1, z) - sum(x, y, z + 1) - sum(x, y + 1, z) - sum(x + 1, y, z) + sum(x, y, z);
                }
    }

    /// The grid has voxel size 1 and origin 0, so a cell's box is its voxel range.
    bool needsSubdivision(const AABB& box) const override
    {
        const int x0 = int(box.min()[0]), y0 = int(box.min()[1]), z0 = int(box.min()[2]);
        const int x1 = int(box.max()[0]), y1 = int(box.max()[1]), z1 = int(box.max()[2]);
        const std::int32_t count = sum(x1, y1, z1) - sum(x0, y1, z1) - sum(x1, y0, z1) - sum(x1, y1, z0)
            + sum(x0, y0, z1) + sum(x0, y1, z0) + sum(x1, y0, z0) - sum(x0, y0, z0);
        return count > 0;
    }
    AABB getRootAABB() const override { return AABB(vec3f(0, 0, 0), vec3f(kEdge, kEdge, kEdge)); }

private:
    static constexpr int kStride = kEdge + 1;
    std::int32_t& sum(int x, int y, int z) { return m_sums[(std::size_t(z) * kStride + y) * kStride + x]; }
    std::int32_t sum(int x, int y, int z) const { return m_sums[(std::size_t(z) * kStride + y) * kStride + x]; }

    std::vector<std::int32_t> m_sums;
};

const ShellBitmap& shell()
{
    static const ShellBitmap bitmap;
    return bitmap;
}

void setUpGrid(SimplifyCandidateBVH& tree)
{
    tree.m_container.m_subdivision = const_cast<ShellBitmap*>(&shell());
    tree.m_container.m_voxelSize = 1.0f;
    tree.m_container.m_inverseVoxelSize = 1.0f;
    tree.m_container.m_rootCell = VoxelCell { vec3i(0, 0, 0), { 7, 7, 7 }, 0 };
}

void BM_VoxelTreeBuild(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    SimplifyCandidateBVH tree;
    setUpGrid(tree);
    const SimplifyCandidateBVH::ThreadedBuildInterface policy(4096, 1);
    tree.buildBVH(policy); // warms the pools
    for (auto _ : state) {
        tree.buildBVH(policy);
        benchmark::DoNotOptimize(tree.root()->m_left);
    }
    state.counters["nodes"] = nodeCount(tree);
}
BENCHMARK(BM_VoxelTreeBuild)->Apply(scalingThreadArguments);

/// Plain halving, depth first into one reserved vector, with the same questions and the same node record.
void halveSerial(std::vector<SimplifyCandidateNode>& nodes, std::size_t index, const SpatialSubdivisionInterface& s)
{
    SimplifyCandidateNode* node = &nodes[index];
    const auto e = node->m_log2Extent;
    if (e[0] == 0 && e[1] == 0 && e[2] == 0)
        return;
    AABB box;
    for (int a = 0; a < 3; ++a) {
        box.min()[a] = float(node->m_voxelOrigin[a]);
        box.max()[a] = float(node->m_voxelOrigin[a] + (1 << e[a]));
    }
    if (!s.needsSubdivision(box))
        return;
    int axis = e[1] > e[0] ? 1 : 0;
    if (e[2] > e[axis])
        axis = 2;
    node->m_flags = 0x80;
    SimplifyCandidateNode child;
    child.m_voxelOrigin = node->m_voxelOrigin;
    child.m_log2Extent = e;
    --child.m_log2Extent[axis];
    nodes.push_back(child);
    nodes[index].m_left = &nodes.back();
    halveSerial(nodes, nodes.size() - 1, s);
    child.m_voxelOrigin[axis] += 1 << child.m_log2Extent[axis];
    nodes.push_back(child);
    nodes[index].m_right = &nodes.back();
    halveSerial(nodes, nodes.size() - 1, s);
}

void BM_VoxelSerialBaseline(benchmark::State& state)
{
    std::vector<SimplifyCandidateNode> nodes;
    {
        // Room for every node, so no element moves while parents point at their children.
        SimplifyCandidateBVH tree;
        setUpGrid(tree);
        tree.buildBVH(SimplifyCandidateBVH::ThreadedBuildInterface(4096, 1));
        nodes.reserve(nodeCount(tree));
    }
    const auto build = [&nodes] {
        nodes.clear();
        SimplifyCandidateNode& root = nodes.emplace_back();
        root.m_log2Extent = { 7, 7, 7 };
        halveSerial(nodes, 0, shell());
    };
    build(); // touches the memory once, as the tree's warm-up build touches its pools
    for (auto _ : state) {
        build();
        benchmark::DoNotOptimize(nodes.data());
    }
    state.counters["nodes"] = double(nodes.size());
}
BENCHMARK(BM_VoxelSerialBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

/// 1000 solids at random places, each cut into 5 x 5 x 4 cells of half-size 0.5; cells of one solid share
/// its ID, and their scene centre is their own box centre.
struct ObjectScene
{
    ObjectScene()
    {
        std::mt19937 random(5);
        std::uniform_real_distribution<float> place(0.0f, 400.0f);
        for (std::uint32_t id = 0; id < 1000; ++id) {
            const vec3f corner(place(random), place(random), place(random));
            for (int x = 0; x < 5; ++x)
                for (int y = 0; y < 5; ++y)
                    for (int z = 0; z < 4; ++z) {
                        auto object = std::make_unique<ColliderObject>(0);
                        const vec3f lo = corner + vec3f(float(x), float(y), float(z));
                        object->m_bvh.root()->m_aabb = AABB(lo, lo + vec3f(1, 1, 1));
                        object->m_sceneObjectCenter = lo + vec3f(0.5f, 0.5f, 0.5f);
                        object->m_uniqueId = 1 + id;
                        m_input.push_back(object.get());
                        m_objects.push_back(std::move(object));
                    }
        }
        // The collider lists them in the order its solids' cells come, not sorted in space.
        std::shuffle(m_input.begin(), m_input.end(), random);
    }

    std::vector<std::unique_ptr<ColliderObject>> m_objects;
    std::vector<ColliderObject*> m_input;
};

const ObjectScene& objectScene()
{
    static const ObjectScene scene;
    return scene;
}

void BM_ObjectTreeBuild(benchmark::State& state)
{
    const ThreadScope threads(static_cast<int>(state.range(0)));
    ObjectBVH tree(BVHCollider::kObjectTreePrelinkDepth);
    const ObjectBVH::ThreadedBuildInterface policy(4096, 1);
    tree.m_container.m_objects = objectScene().m_input;
    tree.buildBVH(policy); // warms the pools
    for (auto _ : state) {
        // Every build starts from the collider's list order, as the collider refills it.
        tree.m_container.m_objects = objectScene().m_input;
        tree.buildBVH(policy);
        benchmark::DoNotOptimize(tree.root()->m_left);
    }
    state.counters["nodes"] = nodeCount(tree);
    state.SetItemsProcessed(state.iterations() * std::int64_t(objectScene().m_input.size()));
}
BENCHMARK(BM_ObjectTreeBuild)->Apply(scalingThreadArguments);

void BM_ObjectSerialBaseline(benchmark::State& state)
{
    BVHCollider::BVHObjectContainer container;
    std::vector<BVHNode> nodes;
    nodes.reserve(2 * objectScene().m_input.size());
    const auto build = [&nodes, &container] {
        container.m_objects = objectScene().m_input;
        nodes.clear();
        BVHNode* root = &nodes.emplace_back();
        root->m_begin = 0;
        root->m_end = container.numElements();
        buildSerial(nodes, root, container);
    };
    build(); // touches the memory once, as the tree's warm-up build touches its pools
    for (auto _ : state) {
        build();
        benchmark::DoNotOptimize(nodes.data());
    }
    state.counters["nodes"] = double(nodes.size());
    state.SetItemsProcessed(state.iterations() * std::int64_t(objectScene().m_input.size()));
}
BENCHMARK(BM_ObjectSerialBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
