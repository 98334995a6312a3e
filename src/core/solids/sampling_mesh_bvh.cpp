#include "core/solids/sampling_mesh_bvh.h"

#include "core/parallel/omp_wrappers.h"
#include "core/solids/uniform_rigid_sampling.h"

#include <algorithm>

namespace Merix::Core {

SphRigid::SamplingMeshBVH::SamplingMeshBVH() = default;

void SphRigid::SamplingMeshBVH::buildMeshBVH(IndexedTriMesh* mesh, const Math::vec3f& scale)
{
    m_bvh.m_container.m_mesh = mesh;
    m_bvh.m_container.m_scale = scale;
    const std::uint32_t n = m_bvh.m_container.numElements();
    m_bvh.buildBVH(
        Tree::ThreadedBuildInterface(IndexedTriMeshBVHWrapper::nodesPerPoolBlock(n, OMP::get_max_threads()), 1));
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
