// Octree volume generation of the volume component: the boxes and levels in the owner's local frame, the border
// kept from the surfaces, the solid volumes each fill type samples with the solids in the source area, and the
// move of the scene time to the volume generation frame and back.

#include "core/volumes/volume_component.h"

#include "core/geometry/line_geometry.h"
#include "core/geometry/mesh_cache.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/chain_walk.h"
#include "core/objects/spatial.h"
#include "core/solids/sph_rigid.h"
#include "core/sources/flood_seeds.h"
#include "core/sources/seed_point.h"
#include "core/timing/scene_state.h"
#include "core/utility/aabb.h"
#include "core/utility/color32.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/volumes/triangle_mesh_volume.h"

#include <QtCore/QDebug>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

namespace Merix::Core {

using Math::matrix44d;
using Math::vec3d;
using Math::vec3f;
using Cache = MeshCache<TriangleSurfaceRobust>;

namespace {

/// Scale components at or below this are treated as this when the path lines are unscaled.
constexpr double kMinScale = 2.220446049250313e-15;

vec3f toFloat(const vec3d& v)
{
    return vec3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

/// The local axis along which a two-dimensional owner is flat: the world axis nearest its rotated z axis,
/// ties to the lower index.
int flatAxis(Spatial& spatial)
{
    const vec3d z = spatial.globalOrientation().rotatedVector(vec3d(0.0, 0.0, 1.0));
    int axis = std::abs(z[1]) > std::abs(z[0]) ? 1 : 0;
    if (std::abs(z[2]) > std::abs(z[axis]))
        axis = 2;
    return axis;
}

std::shared_ptr<Cache> makeCache(const IndexedTriMesh& mesh, const matrix44d& transform)
{
    auto cache = std::make_shared<Cache>();
    cache->m_Mesh = &mesh;
    cache->m_Transform = transform;
    return cache;
}

/// A closed box mesh with its normals.
void buildCuboid(IndexedTriMesh& mesh, const AABB& box)
{
    MeshGenerator::addCuboidToMesh(&mesh, box);
    mesh.recomputeNormals();
}

/// The owner object of the slot's first peer, or null.
template <class To, class Slot>
To* firstPeer(const Slot& slot)
{
    To* first = nullptr;
    slot.forEachConnectedObject([&first](To* peer) {
        if (!first)
            first = peer;
    });
    return first;
}

std::shared_ptr<OctreeHermite> sample(const std::shared_ptr<TriangleMeshVolume>& volume, const AABB& box, int levels)
{
    return OctreeHermite::sampleVolume(volume, box, levels, 0, true, false, false);
}

/// Calls `visit` for `start` and each transform parent up its chain (a cyclic chain ends where the walk ends).
template <class Visit>
void forTransformChain(Spatial* start, const Visit& visit)
{
    Spatial* last = followChain(
        start, [](Spatial* s) { return s->transformParent(); }, "transform");
    for (Spatial* s = start;; s = s->transformParent()) {
        visit(s);
        if (s == last)
            break;
    }
}

/// Moves the scene state to `time` as a time change does: the old time becomes the previous one.
void moveSceneTime(SceneState& state, double time)
{
    if (time != state.m_time) {
        state.m_previousTime = state.m_timeValid ? state.m_time : -1.0;
        state.m_time = time;
    }
    state.m_timeValid = true;
}

/// Holds the scene at the owner's volume generation frame for one generation: on construction the scene time
/// moves there and the keyframed properties of the owner, the connected solids and their transform parents are
/// evaluated at it; on destruction, normal or by an exception, the time goes back and they are evaluated again.
class GenerationTimeScope
{
public:
    GenerationTimeScope(VolumeComponent& component, VolumeComponentOwner& owner)
        : m_component(component)
        , m_spatial(owner.getSpatial())
        , m_scene(m_spatial->sceneContext())
        , m_usesFrame(owner.useVolumeGenerationFrame())
    {
        if (!m_scene)
            return;
        m_rememberedTime = m_scene->sceneState().m_time;
        if (!m_usesFrame)
            return;
        const double time = m_spatial->objectFrameMapper().computeFrameTime(component.volumeGenerationFrame());
        moveSceneTime(m_scene->sceneState(), time);
        try {
            updateProperties();
        } catch (...) {
            // The destructor of a scope that failed to construct never runs.
            restore();
            throw;
        }
    }

    ~GenerationTimeScope() { restore(); }

    GenerationTimeScope(const GenerationTimeScope&) = delete;
    GenerationTimeScope& operator=(const GenerationTimeScope&) = delete;

private:
    void updateProperties()
    {
        forTransformChain(m_spatial, [](Spatial* s) { s->updateProperties(); });
        m_component.triangleMeshInputSlot().forEachConnectedObject(
            [](SphRigid* rigid) { forTransformChain(rigid, [](Spatial* s) { s->updateProperties(); }); });
    }

    /// Never throws: it runs while an exception may be on its way out.
    void restore() noexcept
    {
        if (!m_scene)
            return;
        try {
            moveSceneTime(m_scene->sceneState(), m_rememberedTime);
            if (m_usesFrame)
                updateProperties();
        } catch (const std::exception& error) {
            logCritical(error.what());
        } catch (...) {
            logCritical("The scene time could not be restored after a volume generation.");
        }
    }

    VolumeComponent& m_component;
    Spatial* m_spatial;
    SceneContext* m_scene;
    bool m_usesFrame;
    double m_rememberedTime = 0.0;
};

} // namespace

std::shared_ptr<OctreeHermite> VolumeComponent::generateVolume(
    matrix44d* worldToLocal, matrix44d* localToWorld, AABB* samplingBoxOut)
{
    const GenerationTimeScope timeScope(*this, *m_owner);
    Spatial* spatial = m_owner->getSpatial();
    spatial->updateAABB();
    updateEpsilonBorderSize();

    const double w = m_owner->getVolumeGridSpacing();
    // A spacing of 0, negative or NaN never reaches a level count: the doubling below would not end.
    if (!(w > 0.0) || !std::isfinite(w))
        throwCritical<std::runtime_error>(
            spatial->objectName().toStdString() + ": The volume grid spacing must be positive to generate a volume.");

    const matrix44d toWorld = computeToWorldSpaceMatrix();
    const matrix44d toLocal = toWorld.inverted();

    vec3d s = spatial->scale();
    if (m_owner->getDimension() == 2)
        s[flatAxis(*spatial)] = w;
    const AABB objectBox(toFloat(s * -0.5), toFloat(s * 0.5));

    const float epsilon = borderEpsilon();
    AABB samplingBox;
    vec3f alignment;
    for (int i = 0; i < 3; ++i) {
        alignment[i] = static_cast<float>(objectBox.min()[i] + w / 2.0);
        samplingBox.min()[i] = alignment[i] - epsilon;
        samplingBox.max()[i] = static_cast<float>(objectBox.max()[i] - w / 2.0) + epsilon;
    }

    // The smallest level count (at least 4) whose cube exceeds the sampling box by more than two cells.
    const vec3f extent = samplingBox.size();
    const double needed = 2.0 * w + std::max(extent[0], std::max(extent[1], extent[2]));
    int levels = 4;
    double factor = 16.0;
    auto edge = static_cast<float>(factor * w);
    while (needed >= edge) {
        if (levels >= OctreeHermite::kMaxRootLevel)
            throwCritical<std::runtime_error>(spatial->objectName().toStdString()
                + ": The volume is too large for its grid spacing to generate a volume.");
        factor *= 2.0;
        ++levels;
        edge = static_cast<float>(factor * w);
    }

    if (auto* aligner = firstPeer<ParticleAlignmentInterface>(m_alignmentSlot))
        alignment = toFloat(toLocal * aligner->getAlignmentPosition());
    // The cube's lattice passes through the alignment point and starts less than two cells below the box.
    AABB octreeBox;
    for (int i = 0; i < 3; ++i) {
        const double offset = alignment[i] - std::floor(alignment[i] / w) * w;
        octreeBox.min()[i] = static_cast<float>(std::floor(samplingBox.min()[i] / w) * w + offset - w);
        octreeBox.max()[i] = octreeBox.min()[i] + edge;
    }

    if (spatial->consoleDebug()) {
        const vec3f a = samplingBox.size();
        const vec3f b = octreeBox.size();
        qInfo().noquote() << "Build Octree [Levels" << levels << "(obbAABB-Volume)" << a[0] * a[1] * a[2] << "<"
                          << b[0] * b[1] * b[2] << "(octreeAABB-Volume)]";
    }

    m_pathLines->clear();
    std::shared_ptr<OctreeHermite> octree = generateVolume(objectBox, samplingBox, octreeBox, levels, toLocal);
    if (worldToLocal)
        *worldToLocal = toLocal;
    if (localToWorld)
        *localToWorld = toWorld;
    if (samplingBoxOut)
        *samplingBoxOut = samplingBox;
    return octree;
}

std::shared_ptr<OctreeHermite> VolumeComponent::generateVolume(
    const AABB& objectBox, const AABB& samplingBox, const AABB& octreeBox, int levels, const matrix44d& worldToLocal)
{
    const matrix44d identity;
    if (m_fillType != seedpoint) {
        IndexedTriMesh boxMesh;
        buildCuboid(boxMesh, samplingBox);
        auto volume = std::make_shared<TriangleMeshVolume>(std::vector { makeCache(boxMesh, identity) });
        std::shared_ptr<OctreeHermite> octree = sample(volume, octreeBox, levels);
        adaptOctree(octree, octreeBox, levels, worldToLocal);
        return octree;
    }

    IndexedTriMesh objectMesh;
    buildCuboid(objectMesh, objectBox);
    const std::vector<SphRigid*> rigids = getRigidsInSourceArea();
    std::vector<vec3f> seeds;
    if (m_seedPointSlot.size() == 0) {
        // The box's centre, or, when a solid holds it, the space beside that solid: a fill without seed points
        // builds the liquid around the solids in its box, never inside one.
        std::vector<FloodSurface> surfaces;
        for (SphRigid* rigid : rigids)
            surfaces.push_back({ &rigid->particleMesh(), worldToLocal * rigid->transform() });
        const int flat = m_owner->getDimension() == 2 ? flatAxis(*m_owner->getSpatial()) : -1;
        seeds = defaultFloodSeeds(
            samplingBox, objectBox.center(), surfaces, static_cast<float>(m_owner->getVolumeGridSpacing()), flat);
    }
    m_seedPointSlot.forEachConnectedObject([&](SeedPoint* point) {
        if (point->behavior() == Node::NodeState::inactive)
            return;
        point->updateWorldTransform();
        seeds.push_back(toFloat(worldToLocal * point->storedGlobalPosition()));
    });

    std::vector<std::shared_ptr<Cache>> caches;
    caches.push_back(makeCache(objectMesh, identity));
    caches.back()->m_ExcludeFromClosestSearch = true;

    IndexedTriMesh borderMesh;
    const auto border = static_cast<float>(m_effectiveBorderSize);
    if (std::abs(border) >= 1e-6f) {
        AABB borderBox(samplingBox.min() - vec3f::filled(border), samplingBox.max() + vec3f::filled(border));
        if (m_owner->getDimension() == 2) {
            const int axis = flatAxis(*m_owner->getSpatial());
            const auto w = static_cast<float>(m_owner->getVolumeGridSpacing());
            borderBox.min()[axis] -= w;
            borderBox.max()[axis] += w;
        }
        buildCuboid(borderMesh, borderBox);
        caches.push_back(makeCache(borderMesh, identity));
        caches.back()->m_InternalBorder = 1;
    }
    for (SphRigid* rigid : rigids)
        caches.push_back(makeCache(rigid->particleMesh(), worldToLocal * rigid->transform()));

    auto volume = std::make_shared<TriangleMeshVolume>(caches);
    SeedPoint* bad = firstPeer<SeedPoint>(m_badPointSlot);
    const bool withBadPoint = bad != nullptr;
    if (withBadPoint) {
        bad->updateWorldTransform();
        volume->m_PathInfo.m_Point = toFloat(worldToLocal * bad->storedGlobalPosition());
        volume->m_UsePathInfo = true;
    }
    volume->m_SurfaceOffset = m_epsilonBorderSize;
    volume->updateInternalSurfaceBorder();
    volume->m_RayToleranceFactor = 0.1f;
    volume->m_InsideTest = TriangleMeshVolume::InsideTest::SeedPointFill;
    volume->m_SeedPoints = seeds;
    volume->m_CullBox = samplingBox;
    volume->m_SeedPointFilterFunc = [samplingBox](const vec3f& p) { return samplingBox.isInside(p); };
    volume->m_FloodedVolumeCheck = [this](double flooded) { m_owner->checkFloodedVolume(flooded); };
    std::shared_ptr<OctreeHermite> octree = sample(volume, octreeBox, levels);

    if (withBadPoint) {
        const std::vector<vec3f>& path = volume->m_PathInfo.m_Path;
        if (path.size() > 1)
            m_pathLines->addLine(path, std::vector<Color32>(path.size(), Color32(255, 255, 255, 255)));
        // The lines are drawn under the owner's scaled transform.
        const vec3d& scale = m_owner->getSpatial()->scale();
        vec3f inverse;
        for (int i = 0; i < 3; ++i)
            inverse[i] = static_cast<float>(scale[i] > kMinScale ? 1.0 / scale[i] : 1.0 / kMinScale);
        Math::matrix44f unscale;
        Math::MatrixUtils::scale(&unscale, inverse);
        m_pathLines->transformVertices(unscale);
        m_pathLines->setLineWidth(2.0f);
        m_pathLines->dirtyFlag().setDirty();
    }
    return octree;
}

void VolumeComponent::adaptOctree(const std::shared_ptr<OctreeHermite>& octree, const AABB& octreeBox, int levels,
    const matrix44d& worldToLocal) const
{
    if (m_fillType != inside && m_fillType != outside && m_fillType != inflate_surface)
        return;
    // Every octree of one generation shares the root cube and level count, so the combinations are cell-exact.
    OctreeHermite accumulator(octree->m_rootArea);
    for (SphRigid* rigid : getRigidsInSourceArea()) {
        auto volume = std::make_shared<TriangleMeshVolume>(
            std::vector { makeCache(rigid->particleMesh(), worldToLocal * rigid->transform()) });
        if (m_fillType == inflate_surface) {
            volume->m_InsideTest = TriangleMeshVolume::InsideTest::SurfaceOnly;
            volume->m_SurfaceOffset = -m_epsilonBorderSize;
            volume->updateInternalSurfaceBorder();
        } else {
            volume->m_RobustScanConversion = m_robustScanConversion;
            volume->m_ExtraBorderMargin = 0.5f * octree->m_cellSize;
            volume->updateInternalSurfaceBorder();
            volume->m_SurfaceOffset = m_fillType == inside ? m_epsilonBorderSize : -m_epsilonBorderSize;
            volume->updateInternalSurfaceBorder();
        }
        std::shared_ptr<OctreeHermite> solid = sample(volume, octreeBox, levels);
        if (m_fillType == outside)
            octree->subtractAlignedOctree(solid.get());
        else
            accumulator.mergeAlignedOctree(solid.get());
    }
    if (m_fillType != outside)
        octree->intersectAlignedOctree(&accumulator);
}

void VolumeComponent::updateEpsilonBorderSize()
{
    m_effectiveBorderSize
        = m_specifyBorderSize || m_fillType == inflate_surface ? m_borderSize : m_owner->getDefaultBorderSize();
    if (m_fillType == seedpoint && m_effectiveBorderSize < 0.0) {
        qWarning().noquote() << "A negative border size is not supported for seedpoint filling!";
        m_effectiveBorderSize = 0.0;
    }
    const float epsilon = borderEpsilon();
    // Inside the band the border stays as it is; it is never snapped to zero.
    const auto border = static_cast<float>(m_effectiveBorderSize);
    if (border > epsilon)
        m_epsilonBorderSize = border - epsilon;
    else if (border < -epsilon)
        m_epsilonBorderSize = border + epsilon;
    else
        m_epsilonBorderSize = border;
}

float VolumeComponent::borderEpsilon() const
{
    // Seed-point filling keeps a hundredth of a cell more distance from every surface.
    if (m_fillType == seedpoint)
        return static_cast<float>(
            static_cast<double>(0.01f) * m_owner->getVolumeGridSpacing() + static_cast<double>(1e-6f));
    return 1e-6f;
}

std::vector<SphRigid*> VolumeComponent::getRigidsInSourceArea() const
{
    Spatial* spatial = m_owner->getSpatial();
    spatial->updateAABB();
    const AABB& box = spatial->aabb();
    std::vector<SphRigid*> rigids;
    m_solidSlot.forEachConnectedObject([&](SphRigid* rigid) {
        rigid->updateAABB();
        if (box.intersects(rigid->aabb()))
            rigids.push_back(rigid);
    });
    return rigids;
}

Math::matrix44d VolumeComponent::computeToWorldSpaceMatrix() const
{
    Spatial* spatial = m_owner->getSpatial();
    spatial->updateWorldTransform();
    return Math::MatrixUtils::worldTransform(spatial->storedGlobalPosition(), spatial->storedGlobalOrientation(),
        Math::vec3d(1.0, 1.0, 1.0), spatial->pivot(), false);
}

} // namespace Merix::Core
