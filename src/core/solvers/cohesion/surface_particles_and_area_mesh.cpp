// The surface area of a liquid from a mesh of its surface: the particles' signed-distance volume is sampled into a
// Hermite octree at half the spacing and meshed by dual contouring; triangles lying on solid walls can be dropped;
// every particle near a kept triangle is marked, and each triangle's area is shared out over the marked particles
// within two spacings with cubic-spline weights normalised per triangle, so the shares add up to the mesh area.

#include "core/solvers/cohesion/surface_particles_and_area.h"

#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/node.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/timing/scene_state.h"
#include "core/utility/aabb.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/particle_volume.h"

#include <QtCore/QDebug>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

namespace SurfaceMeshAreaPass {
namespace {

using Math::vec3f;

/// The Solenthaler volume of the surface mesh: iso radius 1.35 R, eigenvalue thresholds 0.6 and 3.
constexpr float kIsoRadiusFactor = 1.35f;
constexpr float kLowEigenvalue = 0.6f;
constexpr float kHighEigenvalue = 3.0f;
/// Two vertex iterations place the dual vertices well enough for an area; more only cost time.
constexpr std::int32_t kVertexIterations = 2;
/// Triangles whose normalisation weight is not above this hand out their area unnormalised.
constexpr float kMinWeightSum = 1e-6f;
/// Object kinds: any boundary sampling level; liquids (any of 8, 16) that are particle solvers (bit 1).
constexpr ParticleProvider::FilterMask kBoundaryMask { 0x1C0u, 0u };
constexpr ParticleProvider::FilterMask kLiquidMask { 0x18u, 0x1u };

/// A particle set searched by box during the passes: its tree and positions, looked up before the loops.
struct SearchedObject
{
    const BVHNode* root = nullptr;
    const vec3f* positions = nullptr;
};

/// How close a boundary particle must lie to a triangle for the triangle to count as lying on the wall.
struct WallReach
{
    /// In-plane radius around the centroid, distance from the triangle's plane, and their sum (the search box).
    double inPlane = 0.0;
    double fromPlane = 0.0;
    double search = 0.0;
};

WallReach wallReach(double spacing, bool noBoundaryGap)
{
    const double boundarySpacing = noBoundaryGap ? 0.5 * spacing : spacing;
    WallReach reach;
    reach.inPlane = std::sqrt(2.0) * boundarySpacing * 0.5 * 1.2;
    reach.fromPlane = noBoundaryGap ? static_cast<double>(0.4f) * boundarySpacing : 0.75 * spacing;
    reach.search = reach.fromPlane + reach.inPlane;
    return reach;
}

AABB boxAround(const vec3f& centre, float reach)
{
    const vec3f extent = vec3f::filled(reach);
    return AABB(centre - extent, centre + extent);
}

/// Calls `visit(node)` for every leaf below `node` whose box shares a point with the closed box, left before right,
/// until a call returns false; false when one did.
template <class Visit>
bool visitLeavesMeeting(const BVHNode* node, const AABB& box, const Visit& visit)
{
    for (;;) {
        if (!node->m_aabb.intersects(box))
            return true;
        if (!node->isInner())
            return visit(*node);
        if (!visitLeavesMeeting(node->m_left, box, visit))
            return false;
        node = node->m_right;
    }
}

/// Calls `visit(i)` for the particles of the object inside the closed box, in leaf order, until a call returns
/// false; false when one did.
template <class Visit>
bool visitParticlesInBox(const SearchedObject& object, const AABB& box, const Visit& visit)
{
    return visitLeavesMeeting(object.root, box, [&](const BVHNode& leaf) {
        for (std::uint32_t i = leaf.m_begin; i < leaf.m_end; ++i) {
            const vec3f& p = object.positions[i];
            bool inside = true;
            for (int axis = 0; axis < 3; ++axis)
                inside = inside && box.min()[axis] <= p[axis] && p[axis] <= box.max()[axis];
            if (inside && !visit(i))
                return false;
        }
        return true;
    });
}

/// The collider's objects that pass `mask` and may hold particles in `box` (only `only` unless it is null), with
/// their positions. The position
/// look-up can fail, so it runs here, before any parallel region.
std::vector<SearchedObject> searchedObjects(const BVHCollider& collider, const AABB& box,
    const ParticleProvider::FilterMask& mask, const ParticleColliderInterface* only)
{
    std::vector<const ColliderObject*> found;
    collider.findObjectsInAABB(box, &found, mask, nullptr);
    std::vector<SearchedObject> objects;
    for (const ColliderObject* object : found) {
        const ParticleColliderInterface* particles = object->m_object;
        if (!particles || !mask.passes(particles->objectMask()) || (only && particles != only))
            continue;
        objects.push_back(
            { object->m_bvh.root(), particles->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData() });
    }
    return objects;
}

/// Adds `value` to `total` with a compare-and-swap loop: once per thread and pass.
void addShared(double& total, double value)
{
    std::atomic_ref<double> shared(total);
    double expected = shared.load();
    while (!shared.compare_exchange_weak(expected, expected + value)) { }
}

/// The triangle set: one item per mesh triangle.
struct Triangles
{
    Triangles()
    {
        set.addUniqueBuffer<vec3f>("Position", true, &centroids, vec3f(0.0f, 0.0f, 0.0f));
        set.addUniqueBuffer<float>("surfaceArea", true, &areas, 0.0f);
        set.addUniqueBuffer<vec3f>("surfaceNormal", true, &normals, vec3f(0.0f, 0.0f, 0.0f));
    }

    /// The tree over the centroids; it reorders all three columns together.
    void buildTree()
    {
        const auto count = static_cast<std::uint32_t>(set.numItems());
        BVHParticleContainer& container = tree.m_container;
        if (count == 0) {
            tree.clear(false, ParticleBVH::kDefaultBucketSize);
            container.m_numElements = 0;
            return;
        }
        const GenericGridDomain<float> domain = ParticleBVHFactory::computeDomain(set, count);
        // Ties by position: the order, and with it every sum over a leaf, does not depend on the sort's timing.
        container.m_sortedKeys = ParticleBVHFactory::reorderInDomain(&set, count, domain, true).first;
        container.m_positions.bind(set.getTypedBuffer<vec3f>("Position"));
        container.m_numElements = count;
        container.m_leafSize = BVHParticleContainer::kDefaultLeafSize;
        tree.buildBVH(ParticleBVH::ThreadedBuildInterface());
        // The records are process-wide and refilled by the next re-sort; only the build reads them.
        container.m_sortedKeys = nullptr;
        tree.recomputeBoundingVolumes();
    }

    // Declared after the set, the handles let go of their columns before the set goes.
    BufferSet set;
    BufferSet::TypedBufferRef<vec3f> centroids;
    BufferSet::TypedBufferRef<float> areas;
    BufferSet::TypedBufferRef<vec3f> normals;
    ParticleBVH tree;
};

/// The liquid's surface as dual-contouring triangles of its particle volume, at cells of half the spacing.
void meshSurface(SphLiquidSolver& liquid, const BufferSet& particles, bool verbose, IndexedTriMesh& mesh)
{
    const auto radius = static_cast<float>(liquid.particleRadius());
    auto volume = std::make_shared<ParticleVolume>(
        static_cast<float>(liquid.supportRadius()), kIsoRadiusFactor * radius, radius, particles, false);
    volume->m_sdfMethod = ParticleVolume::kSolenthaler;
    volume->m_tLow = kLowEigenvalue;
    volume->m_tHigh = kHighEigenvalue;
    std::shared_ptr<OctreeHermite> octree
        = OctreeHermite::sampleVolumeByCellSize(volume, static_cast<float>(0.5 * liquid.spacing()), true, false, true);
    volume.reset();

    octree->m_maxVertexIterations = kVertexIterations;
    octree->m_triangulateConcaveQuadsCorrectly = true;
    // All sign-changing edges of a cube share one vertex.
    octree->m_normalGroupingThreshold = -100.0f;
    const float tolerance = 0.1f * octree->m_cellSize;
    octree->m_vertexTolerance = tolerance * tolerance;
    // The full resolution everywhere: a simplified mesh would cut corners off the area.
    octree->setSimplificationThreshold(0.0f, 0.0f);
    octree->m_verbose = verbose;
    if (verbose)
        octree->printSizeStatistics();
    octree->extractMesh_GridNodeDC(vec3f(1.0f, 1.0f, 1.0f), &mesh);
}

} // namespace
} // namespace SurfaceMeshAreaPass

double SurfaceParticlesAndArea::compute(SphLiquidSolver* liquid, bool excludeWallTriangles, bool verbose)
{
    namespace SM = SurfaceMeshAreaPass;
    using Math::vec3f;
    // The triangles and particles are searched through the scene's BVH collider; without one nothing is found.
    auto* const collider = dynamic_cast<BVHCollider*>(liquid->m_collider);
    if (!collider)
        return 0.0;

    // The area column, and the collider's trees brought up to date (this may reorder the liquid's columns).
    BufferSet& columns = liquid->particleColumns();
    BufferSet::TypedBuffer<float>* areaColumn = columns.getTypedBuffer<float>("surfaceArea");
    if (!areaColumn->isEnabled())
        columns.setBufferEnabled(areaColumn, true);
    const double time = liquid->scene() ? liquid->currentSceneState().m_time : 0.0;
    collider->updateGridForSimulation(time, false);

    // Every look-up that can fail runs here: an exception leaving an OpenMP region would end the process.
    const auto count = static_cast<std::int64_t>(columns.numItems());
    const vec3f* const positions = columns.getTypedBuffer<vec3f>("Position")->typedData();
    float* const shares = columns.getTypedBuffer<float>("surfaceArea")->typedData();
    BufferSet::TypedBuffer<bool>* onSurfaceColumn = columns.getTypedBuffer<bool>("isOnSurface", true);
    bool* const onSurface = onSurfaceColumn && onSurfaceColumn->isEnabled() ? onSurfaceColumn->typedData() : nullptr;
    const double spacing = liquid->spacing();
    const auto reach = static_cast<float>(2.0 * spacing);
    const float reachSquared = reach * reach;
    const auto planeReach = static_cast<float>(0.75 * spacing);
    const SM::WallReach wall = SM::wallReach(spacing, liquid->noBoundaryGap());
    // W(d) = w(d / 2s) / π: the normalisation per triangle makes the scale irrelevant.
    const Kernel::CubicSplineKernel kernel(spacing, 2.0, 3);

    // The surface mesh.
    IndexedTriMesh mesh;
    if (count > 0)
        SM::meshSurface(*liquid, columns, verbose, mesh);
    const auto triangleCount = static_cast<std::int64_t>(mesh.getNumTriangles());
    if (verbose)
        qInfo() << "Mesh has " << triangleCount << " triangles!";

    SM::Triangles triangles;
    triangles.set.resize(static_cast<std::size_t>(triangleCount));
    const AABB meshBox = mesh.calculateAABB();
    std::vector<SM::SearchedObject> walls;
    if (excludeWallTriangles && triangleCount > 0) {
        const auto margin = static_cast<float>(wall.search);
        walls = SM::searchedObjects(*collider,
            AABB(meshBox.min() - vec3f::filled(margin), meshBox.max() + vec3f::filled(margin)), SM::kBoundaryMask,
            nullptr);
    }

    // Triangle areas, normals and centroids; triangles lying on a wall lose their area.
    double meshArea = 0.0;
    {
        const vec3f* const vertices = mesh.getPositions().data();
        const TriangleIndexed* const corners = mesh.getTriangles().data();
        vec3f* const centroids = triangles.centroids.data();
        float* const areas = triangles.areas.data();
        vec3f* const normals = triangles.normals.data();
        const auto searchReach = static_cast<float>(wall.search);
#pragma omp parallel
        {
            double mine = 0.0;
#pragma omp for schedule(static)
            for (std::int64_t k = 0; k < triangleCount; ++k) {
                const vec3f p1 = vertices[corners[k].first];
                const vec3f p2 = vertices[corners[k].second];
                const vec3f p3 = vertices[corners[k].third];
                const vec3f c = (p1 + p2 + p3) / 3.0f;
                const vec3f n = vec3f::crossProduct(p2 - p1, p3 - p1);
                const float length = n.length();
                float area = 0.5f * length;
                vec3f normal(0.0f, 0.0f, 0.0f);
                if (length != 0.0f) {
                    if (length > 0.0f)
                        normal = n / length;
                    const AABB box = SM::boxAround(c, searchReach);
                    const float cDot = normal.dot(c);
                    // A boundary particle near the centroid and its plane, whose foot on the plane lies near the
                    // centroid, puts the triangle on the wall.
                    const auto offWall = [&](const SM::SearchedObject& object, std::uint32_t j) {
                        const vec3f& p = object.positions[j];
                        if (!(static_cast<double>((p - c).length()) < wall.search))
                            return true;
                        const float sigma = cDot - normal.dot(p);
                        if (!(std::abs(static_cast<double>(sigma)) < wall.fromPlane))
                            return true;
                        const vec3f foot = p + normal * sigma;
                        return !(static_cast<double>((foot - c).length()) < wall.inPlane);
                    };
                    for (const SM::SearchedObject& object : walls) {
                        if (!SM::visitParticlesInBox(
                                object, box, [&](std::uint32_t j) { return offWall(object, j); })) {
                            area = 0.0f;
                            break;
                        }
                    }
                }
                centroids[k] = c;
                areas[k] = area;
                normals[k] = normal;
                mine += static_cast<double>(area);
            }
            SM::addShared(meshArea, mine);
        }
    }
    if (verbose)
        qInfo() << "Mesh area is " << meshArea;

    // The tree over the centroids (reorders the triangle set).
    triangles.buildTree();
    const vec3f* const centroids = triangles.centroids.data();
    float* const areas = triangles.areas.data();
    const vec3f* const normals = triangles.normals.data();
    const BVHNode* const triangleRoot = triangles.tree.root();

    // Particles within two spacings of a kept triangle and close to its plane are on the surface.
#pragma omp parallel for schedule(guided, 2)
    for (std::int64_t i = 0; i < count; ++i) {
        const vec3f x = positions[i];
        float mark = 0.0f;
        if (triangleCount > 0) {
            SM::visitLeavesMeeting(triangleRoot, SM::boxAround(x, reach), [&](const BVHNode& leaf) {
                for (std::uint32_t k = leaf.m_begin; k < leaf.m_end; ++k) {
                    if (areas[k] == 0.0f || !((x - centroids[k]).squaredLength() <= reachSquared))
                        continue;
                    if (std::abs(normals[k].dot(centroids[k]) - normals[k].dot(x)) < planeReach) {
                        mark = 1.0f;
                        return false;
                    }
                }
                return true;
            });
        }
        shares[i] = mark;
    }

    // Each triangle's weight sum over the marked particles near it; its area becomes area per weight.
    const std::vector<SM::SearchedObject> self = triangleCount > 0
        ? SM::searchedObjects(*collider,
            AABB(meshBox.min() - vec3f::filled(reach), meshBox.max() + vec3f::filled(reach)), SM::kLiquidMask,
            static_cast<const ParticleColliderInterface*>(liquid))
        : std::vector<SM::SearchedObject>();
#pragma omp parallel for schedule(guided, 2)
    for (std::int64_t k = 0; k < triangleCount; ++k) {
        const vec3f c = centroids[k];
        float weights = 0.0f;
        for (const SM::SearchedObject& object : self)
            SM::visitParticlesInBox(object, SM::boxAround(c, reach), [&](std::uint32_t j) {
                if (shares[j] > 0.0f)
                    weights += kernel.radiusAgnosticValue((positions[j] - c).length());
                return true;
            });
        if (weights > SM::kMinWeightSum)
            areas[k] /= weights;
    }

    // The marked particles collect their weighted shares of the triangles near them.
    double total = 0.0;
#pragma omp parallel
    {
        double mine = 0.0;
#pragma omp for schedule(guided, 2)
        for (std::int64_t i = 0; i < count; ++i) {
            if (shares[i] == 0.0f) {
                if (onSurface)
                    onSurface[i] = false;
                continue;
            }
            const vec3f x = positions[i];
            float share = 0.0f;
            SM::visitLeavesMeeting(triangleRoot, SM::boxAround(x, reach), [&](const BVHNode& leaf) {
                for (std::uint32_t k = leaf.m_begin; k < leaf.m_end; ++k)
                    share += kernel.radiusAgnosticValue((x - centroids[k]).length()) * areas[k];
                return true;
            });
            shares[i] = share;
            if (onSurface)
                onSurface[i] = true;
            mine += static_cast<double>(share);
        }
        SM::addShared(total, mine);
    }

    // The colours follow the new values.
    liquid->m_colorsOutdated = true;
    if (verbose)
        qInfo() << "Surface area is " << total;
    return total;
}

} // namespace Merix::Core
