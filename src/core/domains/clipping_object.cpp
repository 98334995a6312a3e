#include "core/domains/clipping_object.h"

#include "core/context/render_manager_interface.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/property_meta_info.h"
#include "core/scene/shared_mesh_factories.h"
#include "core/utility/ray.h"

namespace Merix::Core {

namespace {

/// The rotation matrix of a unit quaternion (w, x, y, z), formed in double precision.
Math::matrix33f rotationMatrix(const Math::quatd& q)
{
    const double w = q.w(), x = q.x(), y = q.y(), z = q.z();
    Math::matrix33f r;
    r(0, 0) = static_cast<float>(1.0 - 2.0 * (y * y + z * z));
    r(0, 1) = static_cast<float>(2.0 * (x * y - w * z));
    r(0, 2) = static_cast<float>(2.0 * (x * z + w * y));
    r(1, 0) = static_cast<float>(2.0 * (x * y + w * z));
    r(1, 1) = static_cast<float>(1.0 - 2.0 * (x * x + z * z));
    r(1, 2) = static_cast<float>(2.0 * (y * z - w * x));
    r(2, 0) = static_cast<float>(2.0 * (x * z - w * y));
    r(2, 1) = static_cast<float>(2.0 * (y * z + w * x));
    r(2, 2) = static_cast<float>(1.0 - 2.0 * (x * x + y * y));
    return r;
}

} // namespace

ClippingObject::ClippingObject(PluginFactory* factory)
    : m_clippingSlot(this, this)
{
    setFactory(factory);
    setColor(Color32(200, 100, 30, 100));
    setRenderMode(RenderMode::invisible);
    addBuiltInSlot(&m_clippingSlot);
    // A clipping object is never clipped by another one.
    clippingInputSlot().setNumAllowedConnections(0);
    updateIntersectionGeometry();
}

ClippingObject::~ClippingObject()
{
    m_clippingSlot.deleteAllConnections(true);
    removeBuiltInSlot(&m_clippingSlot);
}

void ClippingObject::setFlipped(bool flipped)
{
    m_flipped = flipped;
    updateIntersectionGeometry();
}

void ClippingObject::setShapeType(ShapeTypes type)
{
    m_shapeType = type;
    updateIntersectionGeometry();
}

void ClippingObject::setMaxClippingSize(double size)
{
    m_maxClippingSize = size;
    updateIntersectionGeometry();
}

void ClippingObject::setClippingObjectIndex(unsigned int index)
{
    if (index == m_clippingObjectIndex)
        return;
    m_clippingObjectIndex = index;
    m_dirtyFlag.setDirty();
    markConnectedInputsDirty();
}

void ClippingObject::setActiveForCurrentCamera(bool active)
{
    m_activeForCurrentCamera = active;
    markConnectedInputsDirty();
}

void ClippingObject::markConnectedInputsDirty()
{
    using PeerSlot = TypedConnectionSlot<Spatial, ClippingObject>;
    for (std::size_t i = 0; i < m_clippingSlot.size(); ++i)
        static_cast<PeerSlot*>(m_clippingSlot.getConnection(i))->dirtyFlag().setDirty();
}

void ClippingObject::updateIntersectionGeometry()
{
    // A rendering reads the cached geometry from many threads; it must not change under them.
    if (const RenderManagerInterface* renderManager = renderManagerInterfaceOf(manager());
        renderManager && renderManager->checkAndWarnIfTransformUpdateIsBlocked(objectName()))
        return;

    updateWorldTransform();
    m_intersectionRotation = rotationMatrix(storedGlobalOrientation());
    const Math::vec3d& position = storedGlobalPosition();
    const Math::vec3f c = m_intersectionRotation.transposed()
        * Math::vec3f(
            static_cast<float>(position[0]), static_cast<float>(position[1]), static_cast<float>(position[2]));
    if (m_shapeType == ShapeTypes::Box) {
        const Math::vec3f halfScale = 0.5f
            * Math::vec3f(
                static_cast<float>(scale()[0]), static_cast<float>(scale()[1]), static_cast<float>(scale()[2]));
        m_intersectionBox = AABB(c - halfScale, c + halfScale);
    } else {
        const float size = static_cast<float>(m_maxClippingSize);
        const float half = 0.5f * size;
        m_intersectionBox
            = AABB(Math::vec3f(c[0] - half, c[1] - half, c[2]), Math::vec3f(c[0] + half, c[1] + half, c[2] + size));
    }
    m_intersectionFlipped = m_flipped;
    m_dirtyFlag.setDirty();
}

bool ClippingObject::isClipped(const Math::vec3f& point) const
{
    const Math::vec3f q = m_intersectionRotation.transposed() * point;
    const Math::vec3f& lo = m_intersectionBox.min();
    const Math::vec3f& hi = m_intersectionBox.max();
    const bool inside
        = lo[0] <= q[0] && q[0] <= hi[0] && lo[1] <= q[1] && q[1] <= hi[1] && lo[2] <= q[2] && q[2] <= hi[2];
    return inside == m_intersectionFlipped;
}

void ClippingObject::addProperties()
{
    Spatial::addProperties();
    const QString group = QStringLiteral("Clipping");
    addProperty(QStringLiteral("flipped"), QStringLiteral("flipped"), group,
        QStringLiteral("Sets whether the clipping object is flipped or not."), false);
    addProperty(QStringLiteral("shapeType"), QStringLiteral("shape type"), group,
        QStringLiteral("Sets the shape type that defines the clipped volume."), false);
    PropertyMetaInfo* size = addProperty(QStringLiteral("maxClippingSize"), QStringLiteral("max clipping size"), group,
        QStringLiteral("Sets the maximum size of the clipped area."), false);
    size->m_Visibility = Visibility::Advanced;
}

void ClippingObject::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Clipping"), true);
}

Constants::ReturnType ClippingObject::setBehavior(NodeState state)
{
    m_dirtyFlag.setDirty();
    return Spatial::setBehavior(state);
}

int ClippingObject::asymmetricScaleDimensionsBitmask()
{
    return m_shapeType == ShapeTypes::Plane ? 3 : 7;
}

void ClippingObject::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    auto* clippingFactory = dynamic_cast<ClippingObjectFactory*>(factory());
    if (!clippingFactory)
        return;
    drawables.push_back(m_shapeType == ShapeTypes::Box ? clippingFactory->boxMesh() : clippingFactory->planeMesh());
}

void ClippingObject::syncWithWorldTransform()
{
    updateIntersectionGeometry();
}

} // namespace Merix::Core
