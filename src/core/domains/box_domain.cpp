#include "core/domains/box_domain.h"

#include "core/utility/aabb.h"
#include "core/utility/math/quat.h"
#include "core/utility/ray.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_nodes.h"
#include "core/utility/volumetric_csg/octree_traversal.h"

#include <QtCore/QtGlobal>

#include <algorithm>
#include <cmath>

namespace Merix::Core {

namespace {

using BoxDomainTraversal = GenericOctreeTraversal<const OctreeNode*, const InnerNode*>;

[[gnu::always_inline]] inline bool boxDomainAabbContains(
    const Math::vec3f& minimum, const Math::vec3f& maximum, const Math::vec3f& p)
{
    // All six comparisons, without branches: the block loops then select instead of jumping per face.
    return (minimum[0] <= p[0]) & (p[0] <= maximum[0]) & (minimum[1] <= p[1]) & (p[1] <= maximum[1])
        & (minimum[2] <= p[2]) & (p[2] <= maximum[2]);
}

[[gnu::always_inline]] inline bool boxDomainObbContains(const OBB& box, const Math::vec3f& p)
{
    const Math::vec3f e = p - box.center();
    const Math::matrix33f& axes = box.orientation();
    bool inside = true;
    for (int k = 0; k < 3; ++k) {
        const float d = axes(0, k) * e[0] + axes(1, k) * e[1] + axes(2, k) * e[2];
        inside &= std::abs(d) <= box.halfExtents()[k];
    }
    return inside;
}

} // namespace

BoxDomain::BoxDomain(PluginFactory* factory)
    : BoundaryDomainVolume(factory)
{
    setFactory(factory);
    m_simulationDomainRegion = SimulationDomainRegion::Outside;
    setColor(kOutsideColor);
    m_dirtyFlag.setDirty();
    QObject::connect(
        this, &Spatial::globalTransformChanged, this, [this] { onGlobalTransformChanged(); }, Qt::DirectConnection);
    delete m_volumeComponent;
    m_volumeComponent = new VolumeComponent(this, this);
    Q_EMIT globalTransformChanged(transform());
}

BoxDomain::~BoxDomain()
{
    // The handler reads the volume component, which the owner part deletes before the placed object's teardown
    // could still report a transform change.
    QObject::disconnect(this, &Spatial::globalTransformChanged, this, nullptr);
}

void BoxDomain::addProperties()
{
    BoundaryDomainVolume::addProperties();
    m_volumeComponent->addProperties();
    addProperty(QStringLiteral("volumeGridCellSize"), QStringLiteral("volume grid cell size"),
        QStringLiteral("Volume settings"),
        QStringLiteral("Specifies the cell size of the grid that represents the volume."), false);
}

void BoxDomain::addPropertyGroups()
{
    SimulationDomainBoundary::addPropertyGroups();
    m_volumeComponent->addPropertyGroups();
}

void BoxDomain::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (usesDiscretizedVolume() && m_discretizedVolume && m_volumeSurfaceMesh.getNumTriangles() > 0)
        drawables.push_back(&m_volumeSurfaceMesh);
}

void BoxDomain::setVolumeGenerationFrame(int frame)
{
    m_volumeComponent->setVolumeGenerationFrame(frame);
    m_volumeComponent->changeFlag().setDirty();
}

void BoxDomain::setVolumeGridCellSize(double size)
{
    if (size == m_volumeGridCellSize)
        return;
    m_volumeGridCellSize = size;
    if (isInitialized() && m_discretizedVolume) {
        m_discretizedVolume.reset();
        // Solids that clipped their sampling against the dropped volume must sample again.
        m_dirtyFlag.setDirty();
    }
}

void BoxDomain::prepareDomainQueries()
{
    if (!usesDiscretizedVolume() || (m_discretizedVolume && !m_regenerateVolume))
        return;
    regenerateDiscretizedVolume();
    m_regenerateVolume = false;
    // A solid that clipped its sampling against the missing or old volume must sample again.
    m_dirtyFlag.setDirty();
}

bool BoxDomain::isRotation(const Math::quatd& orientation)
{
    const auto equal = [](double a, float b) { return qFuzzyCompare(static_cast<float>(a), b); };
    // Qt's comparison treats 0 specially only as exact equality, which is the test wanted for x, y and z.
    const auto zero = [](double a) { return static_cast<float>(a) == 0.0f; };
    return !(zero(orientation.x()) && zero(orientation.y()) && zero(orientation.z()) && equal(orientation.w(), 1.0f));
}

void BoxDomain::onGlobalTransformChanged()
{
    const Math::vec3d p = storedGlobalPosition();
    const Math::quatd& q = storedGlobalOrientation();
    const Math::vec3d s = scale();
    const Math::vec3d minimum = p - s * 0.5;
    const Math::vec3d maximum = p + s * 0.5;
    setAABB(AABB(Math::vec3f(float(minimum[0]), float(minimum[1]), float(minimum[2])),
        Math::vec3f(float(maximum[0]), float(maximum[1]), float(maximum[2]))));
    m_orientedBox = OBB(Math::vec3f(float(p[0]), float(p[1]), float(p[2])),
        Math::quat<float>(float(q.w()), float(q.x()), float(q.y()), float(q.z())),
        Math::vec3f(float(s[0]), float(s[1]), float(s[2])));
    m_isRotated = isRotation(q);
    if (m_volumeComponent) {
        m_worldToVolumeMatrix = m_volumeComponent->computeToWorldSpaceMatrix().inverted();
        for (int i = 0; i < 16; ++i)
            m_worldToVolumeMatrixF[i] = static_cast<float>(m_worldToVolumeMatrix[i]);
    }
    if (scene())
        m_regenerateVolume = true;
}

bool BoxDomain::isInsideDiscretizedVolume(const Math::vec3f& position) const
{
    const OctreeHermite* volume = m_discretizedVolume.get();
    if (!volume || !volume->m_root)
        return false;
    const Math::vec3f v = m_worldToVolumeMatrixF * position;
    const OctreeNode* leaf = BoxDomainTraversal::findLeaf(volume->m_root.get(), &v[0]);
    if (!leaf)
        return false;
    if ((leaf->m_type & OctreeNode::kEmpty) != 0)
        return (leaf->m_type & OctreeNode::kInside) != 0;
    if ((leaf->m_type & OctreeNode::kGrid) == 0)
        return false;
    Math::vec3i corner;
    for (int a = 0; a < 3; ++a) {
        const long cell = std::lround((v[a] - volume->m_origin[a]) * volume->m_invCellSize);
        corner[a] = static_cast<int>(std::clamp<long>(cell - leaf->m_area.m_min[a], 0, GridNode::kCornersPerAxis - 1));
    }
    return static_cast<const GridNode*>(leaf)->getSign(corner);
}

bool BoxDomain::isInsideVolume(const Math::vec3f& position) const
{
    if (hasConnectedGeometry())
        return isInsideDiscretizedVolume(position);
    if (m_isRotated)
        return boxDomainObbContains(m_orientedBox, position);
    return boxDomainAabbContains(aabb().min(), aabb().max(), position);
}

bool BoxDomain::toBeHandled(const Math::vec3f& position, Math::vec3f&) const
{
    return isInsideVolume(position) == handlesInside();
}

template <class Use>
[[gnu::always_inline]] inline void BoxDomain::withVolumeTest(const Use& use) const
{
    // The test is chosen once per block; the box loops make no call per particle.
    if (usesDiscretizedVolume()) {
        use([this](const Math::vec3f& p) { return isInsideDiscretizedVolume(p); });
    } else if (m_isRotated) {
        const OBB box = m_orientedBox;
        use([&box](const Math::vec3f& p) [[gnu::always_inline]] { return boxDomainObbContains(box, p); });
    } else {
        const Math::vec3f minimum = aabb().min();
        const Math::vec3f maximum = aabb().max();
        use([&minimum, &maximum](const Math::vec3f& p)
                [[gnu::always_inline]] { return boxDomainAabbContains(minimum, maximum, p); });
    }
}

void BoxDomain::toBeHandledBlock(
    const Math::vec3f* positions, const Math::vec3f*, std::size_t count, std::uint8_t* handled) const
{
    const bool inside = handlesInside();
    withVolumeTest([&](const auto& inVolume) [[gnu::always_inline]] {
        for (std::size_t j = 0; j < count; ++j)
            handled[j] = inVolume(positions[j]) == inside ? 1 : 0;
    });
}

void BoxDomain::handledByBoundaryDomainBlock(const Math::vec3f* positions, const Math::vec3f*, std::size_t count,
    std::uint8_t* results, Math::vec3f* scriptedVelocities) const
{
    // The verdicts come out of the shape loop itself, in one pass.
    const bool inside = handlesInside();
    withVolumeTest([&](const auto& inVolume) [[gnu::always_inline]] {
        writeBlockVerdicts(count, results, scriptedVelocities,
            [&](std::size_t j) [[gnu::always_inline]] { return inVolume(positions[j]) == inside; });
    });
}

RayMask BoxDomain::getRayMask(const Ray& ray, float margin) const
{
    const bool inside = handlesInside();
    const float m = inside ? -margin : margin;
    const Math::vec3f grow(m, m, m);
    if (m_isRotated) {
        const Math::matrix33f& rotation = m_orientedBox.orientation();
        const Math::vec3f c = rotation.transposed() * m_orientedBox.center();
        const Math::vec3f& h = m_orientedBox.halfExtents();
        return RayMask::ofBox(ray, rotation, AABB(c - h - grow, c + h + grow), inside);
    }
    return RayMask::ofUnturnedBox(ray, AABB(aabb().min() - grow, aabb().max() + grow), inside);
}

} // namespace Merix::Core
