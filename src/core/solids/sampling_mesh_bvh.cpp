#include "core/solids/sampling_mesh_bvh.h"

#include "core/parallel/omp_wrappers.h"
#include "core/solids/uniform_rigid_sampling.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

namespace {

/// The mesh tree's build with finer tasks than a pool's share: frontier passes split one level of every node side
/// by side until the frontier holds several nodes per thread, then every frontier node is one dynamic task that
/// builds its whole subtree. A node's split depends on its range alone, so the tree is the same as with any other
/// cut into passes and tasks; only the load balance changes, which with a pool's share per task left most
/// threads idle while a few built large subtrees.
class SamplingMeshBuild final : public SphRigid::SamplingMeshBVH::Tree::ThreadedBuildInterface
{
public:
    using Tree = SphRigid::SamplingMeshBVH::Tree;
    using Base = Tree::ThreadedBuildInterface;
    using Base::Base;

    bool createTasks(
        const Tree& bvh, std::vector<BVHNode*>& nodes, std::vector<Tree::BuilderTask>* tasks) const override
    {
        const std::size_t threads = static_cast<std::size_t>(std::max(1, maxNumThreads()));
        if (threads <= 1)
            return Base::createTasks(bvh, nodes, tasks);
        std::uint64_t largest = 0;
        for (BVHNode* const& node : nodes)
            largest = std::max<std::uint64_t>(largest, node->m_end - node->m_begin);
        for (BVHNode*& node : nodes)
            tasks->push_back(Tree::BuilderTask { &node, &node + 1, node->m_end - node->m_begin });
        // Small frontiers of large nodes take one more level first.
        return nodes.size() >= kTasksPerThread * threads || largest <= kSmallestSplitPass;
    }

private:
    static constexpr std::size_t kTasksPerThread = 8;
    static constexpr std::uint64_t kSmallestSplitPass = 4096;
};

} // namespace

SphRigid::SamplingMeshBVH::SamplingMeshBVH() = default;

void SphRigid::SamplingMeshBVH::buildMeshBVH(IndexedTriMesh* mesh, const Math::vec3f& scale)
{
    m_bvh.m_container.m_mesh = mesh;
    m_bvh.m_container.m_scale = scale;
    const std::uint32_t n = m_bvh.m_container.numElements();
    m_bvh.buildBVH(SamplingMeshBuild(IndexedTriMeshBVHWrapper::nodesPerPoolBlock(n, OMP::get_max_threads()), 1));
}

void SphRigid::setupSamplingResources()
{
    const double s = spacing();
    double a = s;
    if (useMeshSampling())
        a = s > 0.001 ? std::min(s, 10.0) : 0.001;
    m_samplingScaleFactor = s / a;
    const Math::vec3d& placement = scale();
    const Math::vec3f samplingScale(static_cast<float>(placement[0] / m_samplingScaleFactor),
        static_cast<float>(placement[1] / m_samplingScaleFactor),
        static_cast<float>(placement[2] / m_samplingScaleFactor));
    m_samplingMesh->buildMeshBVH(&triangleMesh(), samplingScale);
    AABB box = m_samplingMesh->m_bvh.root()->m_aabb;
    if (!box.isValid())
        box = AABB(Math::vec3f(0.0f, 0.0f, 0.0f), Math::vec3f(0.0f, 0.0f, 0.0f));
    const auto m = static_cast<float>(a + 1e-6);
    m_samplingMesh->m_rootAABB = AABB(box.min() - Math::vec3f(m, m, m), box.max() + Math::vec3f(m, m, m));
    for (const std::unique_ptr<UniformRigidSampling>& level : samplings())
        level->setupSamplingGrid();
}

bool SphRigid::SamplingMeshBVH::needsSubdivision(const AABB& box) const
{
    return m_bvh.intersectsAABB(m_bvh.root(), box);
}

AABB SphRigid::SamplingMeshBVH::getRootAABB() const
{
    return m_rootAABB;
}

} // namespace Merix::Core
