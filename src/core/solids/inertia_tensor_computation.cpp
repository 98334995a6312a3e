#include "core/solids/inertia_tensor_computation.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_cache.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/sph_cuboid.h"
#include "core/solids/sph_file_rigid.h"
#include "core/solids/sph_sphere.h"
#include "core/utility/aabb.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/volumes/triangle_mesh_volume.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core::InertiaTensorComputation {

using Math::matrix33d;
using Math::vec3d;
using Math::vec3f;

namespace {

/// The nine entries of Σ M·(|c|²·identity − c·cᵀ), column by column.
using Entries = std::array<double, 9>;

void addPointMass(Entries& sum, double mass, const vec3d& c)
{
    const double squared = c.dot(c);
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row)
            sum[3 * col + row] += row == col ? mass * (squared - c[row] * c[row]) : -mass * c[row] * c[col];
}

vec3d pivotOffset(const SphRigid& rigid)
{
    const vec3d& p = rigid.pivot();
    if (!rigid.applyScaleOnPivot())
        return p;
    const vec3d& s = rigid.scale();
    return vec3d(p[0] * s[0], p[1] * s[1], p[2] * s[2]);
}

/// Homogeneous leaves inside the solid, children in slot order before their parent.
void accumulateInsideLeaves(const OctreeNode* node, const vec3f& origin, float cell, double cellMass, Entries& sum)
{
    if (node->isInner()) {
        const auto* inner = static_cast<const InnerNode*>(node);
        for (int i = 0; i < 8; ++i)
            if (const OctreeNode* child = inner->child(i))
                accumulateInsideLeaves(child, origin, cell, cellMass, sum);
        return;
    }
    if ((node->m_type & OctreeNode::kEmpty) == 0 || (node->m_type & OctreeNode::kInside) == 0)
        return;
    const int level = node->m_area.m_level;
    const int span = 1 << level;
    vec3d c;
    for (int k = 0; k < 3; ++k) {
        const int i = node->m_area.m_min[k];
        const float centre
            = ((static_cast<float>(i + span) * cell + origin[k]) + (static_cast<float>(i) * cell + origin[k])) * 0.5f;
        c[k] = centre;
    }
    const std::uint64_t cells = std::uint64_t { 1 } << (3 * level);
    addPointMass(sum, cellMass * static_cast<double>(cells), c);
}

void accumulateGridLeaf(const GridNode& leaf, const vec3f& origin, float cell, double cellMass, Entries& sum)
{
    const Math::vec3i& base = leaf.m_area.m_min;
    for (int a = 0; a < 16; ++a)
        for (int b = 0; b < 16; ++b)
            for (int d = 0; d < 16; ++d) {
                if (!leaf.getSign(Math::vec3i(a, b, d)))
                    continue;
                const vec3d c(static_cast<float>(base[0] + a) * cell + origin[0] + 0.5f * cell,
                    static_cast<float>(base[1] + b) * cell + origin[1] + 0.5f * cell,
                    static_cast<float>(base[2] + d) * cell + origin[2] + 0.5f * cell);
                addPointMass(sum, cellMass, c);
            }
}

struct ZeroEntries
{
    Entries operator()(int) const { return Entries {}; }
};

} // namespace

matrix33d addPivot(double mass, const vec3d& offset, const matrix33d& tensor)
{
    if (offset[0] == 0.0 && offset[1] == 0.0 && offset[2] == 0.0)
        return tensor;
    Entries shift {};
    addPointMass(shift, mass, offset);
    matrix33d result = tensor;
    for (int i = 0; i < 9; ++i)
        result[i] += shift[i];
    return result;
}

matrix33d computeCuboidInertiaTensor(const vec3d& offset, const vec3d& extent, double mass)
{
    const double x2 = extent[0] * extent[0];
    const double y2 = extent[1] * extent[1];
    const double z2 = extent[2] * extent[2];
    const double f = mass / 12.0;
    const matrix33d centred { f * (y2 + z2), 0.0, 0.0, 0.0, f * (x2 + z2), 0.0, 0.0, 0.0, f * (x2 + y2) };
    return addPivot(mass, offset, centred);
}

matrix33d computeCuboidInertiaTensor(SphCuboid* cuboid)
{
    return computeCuboidInertiaTensor(pivotOffset(*cuboid), cuboid->scale(), cuboid->mass());
}

matrix33d computeSphereInertiaTensor(SphSphere* sphere)
{
    const double r = sphere->scale()[0];
    const double m = sphere->mass();
    return addPivot(m, pivotOffset(*sphere), matrix33d::identity() * (0.4 * m * r * r));
}

matrix33d computeGeneralInertiaTensor(SphRigid* rigid)
{
    const IndexedTriMesh* mesh = &rigid->triangleMesh();
    if (const auto* fileRigid = dynamic_cast<const SphFileRigid*>(rigid)) {
        const std::vector<IndexedTriMesh*> collision = fileRigid->getCollisionBaseMeshes();
        if (!collision.empty() && collision.front())
            mesh = collision.front();
    }
    const Math::matrix44d transform = Math::MatrixUtils::worldTransform(
        vec3d(0.0, 0.0, 0.0), Math::quatd(), rigid->scale(), rigid->pivot(), rigid->applyScaleOnPivot());
    const AABB box = mesh->calculateAABB(transform);
    const vec3f size = box.size();

    Entries sum {};
    // An empty or point-like mesh has no cube to sample: it encloses nothing.
    const bool sampled = mesh->getNumTriangles() > 0 && (size[0] > 0.0f || size[1] > 0.0f || size[2] > 0.0f);
    if (sampled) {
        auto cache = std::make_shared<MeshCache<TriangleSurfaceRobust>>();
        cache->m_Mesh = mesh;
        cache->m_Transform = transform;
        auto volume = std::make_shared<TriangleMeshVolume>(
            std::vector<std::shared_ptr<MeshCache<TriangleSurfaceRobust>>> { cache });
        volume->m_InsideTest = TriangleMeshVolume::InsideTest::RayVoting;
        const std::shared_ptr<OctreeHermite> octree
            = OctreeHermite::sampleVolume(volume, box, 8, 0, true, false, false);

        const vec3f origin = octree->m_origin;
        const float cell = octree->m_cellSize;
        const double cellMass = static_cast<double>(cell * cell * cell) * rigid->density();
        if (octree->m_root)
            accumulateInsideLeaves(octree->m_root.get(), origin, cell, cellMass, sum);

        octree->ensureHasGridNodesArray();
        const std::vector<GridNode*>& leaves = octree->m_gridNodes;
        ParallelUtils::OpList<unsigned char, ZeroEntries> list(OMP::get_max_threads(), ZeroEntries {});
        list.mapWithLocalData(leaves.size(),
            [&](std::size_t i, Entries& local) { accumulateGridLeaf(*leaves[i], origin, cell, cellMass, local); });
        // Static blocks folded in thread order: the same tensor, to the bit, at every run on a thread count.
        list.addFold(
            [&sum](const Entries& local) {
                for (int i = 0; i < 9; ++i)
                    sum[i] += local[i];
            },
            ParallelUtils::FoldOrdered);
        list.execute();
    }

    bool empty = true;
    for (double entry : sum)
        empty = empty && entry == 0.0;
    if (empty) {
        const vec3d extent(box.max()[0] - box.min()[0] > 0.0f ? box.max()[0] - box.min()[0] : 0.0f,
            box.max()[1] - box.min()[1] > 0.0f ? box.max()[1] - box.min()[1] : 0.0f,
            box.max()[2] - box.min()[2] > 0.0f ? box.max()[2] - box.min()[2] : 0.0f);
        return computeCuboidInertiaTensor(pivotOffset(*rigid), extent, rigid->mass());
    }
    matrix33d result = matrix33d::zero();
    for (int i = 0; i < 9; ++i)
        result[i] = sum[i];
    return result;
}

matrix33d computeInitialInertiaTensor(SphRigid* rigid)
{
    if (auto* cuboid = dynamic_cast<SphCuboid*>(rigid))
        return computeCuboidInertiaTensor(cuboid);
    if (auto* sphere = dynamic_cast<SphSphere*>(rigid))
        return computeSphereInertiaTensor(sphere);
    return computeGeneralInertiaTensor(rigid);
}

} // namespace Merix::Core::InertiaTensorComputation
