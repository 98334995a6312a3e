#include "core/solids/sph_file_rigid.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/geometry/mesh_resource.h"
#include "core/objects/scene_paths.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/omp_wrappers.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

namespace {

/// max(v, 0), a NaN giving 0.
double nonNegative(double value)
{
    return value > 0.0 ? value : 0.0;
}

} // namespace

SphFileRigid::SphFileRigid(PluginFactory* factory)
    : SphRigid(factory)
    , m_MeshResourceInput(this, this)
    , m_collisionViewObserver(std::make_shared<DirtyFlag::Observer>())
    , m_connectedMeshObserver(std::make_shared<DirtyFlag::Observer>())
{
    m_collisionViewObserver->m_Dirty = true;
    m_connectedMeshObserver->m_Dirty = true;
    m_MeshResourceInput.registerAddCallback([this](MeshResource*) { onMeshResourceConnected(); });
    m_MeshResourceInput.registerCleanupCallback(
        [this](MeshResource*, bool ownSideDestroyed, bool) { onMeshResourceDisconnected(ownSideDestroyed); });
    const QString filter = IndexedTriMesh::getDialogFileTypeFilter();
    m_objFileItem
        = registerStorage(Storage::variableFile(filter, QStringLiteral("Geometries"), Storage::Category::Resources));
    m_collisionMeshItem
        = registerStorage(Storage::variableFile(filter, QStringLiteral("Geometries"), Storage::Category::Resources));
    addBuiltInSlot(&m_MeshResourceInput);
    collisionShapeDirtyFlag().addObserver(m_collisionViewObserver);
}

SphFileRigid::~SphFileRigid()
{
    m_MeshResourceInput.deleteAllConnections(true);
    removeBuiltInSlot(&m_MeshResourceInput);
}

// Properties.

void SphFileRigid::addProperties()
{
    SphRigid::addProperties();
    const QString general = QStringLiteral("General");
    const QString dynamics = QStringLiteral("Dynamic Settings");
    const QString bullet = QStringLiteral("Bullet Settings");
    addProperty(QStringLiteral("objFile"), QStringLiteral("path"), general,
        QStringLiteral("The path of the object-mesh file."), false);
    addProperty(QStringLiteral("particleSamplingMethod"), QStringLiteral("particle sampling"), general,
        QStringLiteral("Sets the method that is used to generate the boundary particles."), false);
    PropertyMetaInfo* info = addProperty(QStringLiteral("particleGridSize"), QStringLiteral("thinning cell size"),
        general, QStringLiteral("Size of a cell for particle thinning."), false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("useUserVolume"), QStringLiteral("use manual volume"), dynamics,
        QStringLiteral("If true, the volume of the object can be set manually."), false);
    addProperty(QStringLiteral("userVolume"), QStringLiteral("manual volume"), dynamics,
        QStringLiteral("The current volume of the (scaled) object."), false);
    addProperty(QStringLiteral("collisionShapeType"), QStringLiteral("collision shape"), bullet,
        QStringLiteral("Collision shape for this object that is used by Bullet."), false);
    addProperty(QStringLiteral("useExternalMeshForCollisionShape"), QStringLiteral("external collision shape"), bullet,
        QStringLiteral("If true, the mesh specified by the 'collision shape mesh' property is used for creating the "
                       "collision shape instead of the original mesh."),
        false);
    addProperty(QStringLiteral("externalCollisionShapeMeshPath"), QStringLiteral("collision shape mesh"), bullet,
        QStringLiteral("Specifies the path to the collision mesh. Only used if the 'external collision shape' "
                       "property is set to on."),
        false);
    addProperty(QStringLiteral("showCollisionShape"), QStringLiteral("show collision shape"), bullet,
        QStringLiteral("Draw the used collision shape."), false);
    info = addProperty(QStringLiteral("shapeShrinkOffset"), QStringLiteral("shape shrink offset"), bullet,
        QStringLiteral("Shrinks the collision shape by a constant offset."), false);
    info->m_Visibility = Visibility::Advanced;
    // The mesh is the surface: there is no offset of the particles from it.
    removeProperty(QStringLiteral("surfaceOffset"));
    setShowInPropertyAndKeyframeEditor("externalCollisionShapeMeshPath", m_useExternalMeshForCollisionShape);
    setShowInPropertyEditor("objFile", m_MeshResourceInput.size() == 0);
    enableDisableProperties();
}

void SphFileRigid::enableDisableProperties()
{
    SphRigid::enableDisableProperties();
    setShowInPropertyAndKeyframeEditor("userVolume", m_useUserVolume);
    setShowInPropertyAndKeyframeEditor("volume", !m_useUserVolume);
}

// The mesh.

const IndexedTriMesh& SphFileRigid::triangleMesh() const
{
    const IndexedTriMesh* connected = getConnectedTriMesh();
    return connected ? *connected : m_triMesh;
}

IndexedTriMesh& SphFileRigid::triangleMesh()
{
    IndexedTriMesh* connected = getConnectedTriMesh();
    return connected ? *connected : m_triMesh;
}

IndexedTriMesh* SphFileRigid::getConnectedTriMesh() const
{
    if (m_MeshResourceInput.size() == 0)
        return nullptr;
    ConnectionSlotInterface* output = m_MeshResourceInput.getConnection(0);
    const auto* resource = output ? qobject_cast<const MeshResource*>(output->getNode()) : nullptr;
    return resource ? resource->findMeshBySlot(output) : nullptr;
}

void SphFileRigid::setTriMesh(const IndexedTriMesh& mesh)
{
    m_triMesh = mesh;
    meshCreated();
    setRenderMode(renderMode());
}

FilePath SphFileRigid::objFile() const
{
    return m_objFileItem->filePathObj();
}

QString SphFileRigid::resolvePath(const FilePath& path) const
{
    if (const SceneContext* owner = sceneContext())
        return owner->serializer().absolutePath(path);
    return path.m_path;
}

Constants::ReturnType SphFileRigid::setObjFile(const FilePath& path)
{
    if (path.m_path.isEmpty()) {
        m_objFileItem->setPath(QString());
        m_triMesh.resize(0, 0);
        return Constants::ReturnType::ReturnSuccess;
    }
    try {
        const IndexedTriMeshData data(resolvePath(path), meshReadProgress(*this), true);
        m_objFileItem->setPath(path.m_path);
        reloadMesh(data);
    } catch (const std::exception& error) {
        // An opening that was asked to stop gives up as a whole: the file is not to blame.
        if (meshReadStopped(*this))
            return Constants::ReturnType::ReturnCannotOpenFile;
        logCritical(error.what());
        if (m_MeshResourceInput.size() == 0 && ExecutableSettings::Instance()->hostModeFlag)
            throw;
        return Constants::ReturnType::ReturnCannotOpenFile;
    }
    return Constants::ReturnType::ReturnSuccess;
}

void SphFileRigid::setObjFile(const IndexedTriMeshData& data)
{
    m_objFileItem->setPath(data.fileName());
    reloadMesh(data);
}

void SphFileRigid::reloadMesh(const IndexedTriMeshData& data)
{
    m_triMesh.resize(0, 0);
    m_triMesh.loadFromAssimpFile(data);
    if (m_MeshResourceInput.size() == 0)
        meshCreated();
}

bool SphFileRigid::createMeshForGeometry()
{
    if (flipMesh())
        m_triMesh.flip();
    return true;
}

void SphFileRigid::meshCreatedKeepingOwnMesh()
{
    // The mesh creation flips the own mesh with "flipMesh", as for a mesh built anew; this one was loaded
    // (and flipped) before, and would otherwise change its orientation at every notification.
    if (flipMesh())
        m_triMesh.flip();
    meshCreated();
}

void SphFileRigid::meshCreated()
{
    SphRigid::meshCreated();
    calculateBaseVolume();
}

Constants::ReturnType SphFileRigid::setFlipMesh(bool flip)
{
    const Constants::ReturnType result = SphRigid::setFlipMesh(flip);
    if (result == Constants::ReturnType::ReturnSuccess)
        calculateBaseVolume();
    return result;
}

Constants::ReturnType SphFileRigid::setScale(const vec3d& scale)
{
    if (scale[0] <= 0.0 || scale[1] <= 0.0 || scale[2] <= 0.0)
        return Constants::ReturnType::ReturnFail;
    const Constants::ReturnType result = SphRigid::setScale(scale);
    if (result == Constants::ReturnType::ReturnSuccess)
        synchronizeMassWithDensityAndVolume();
    return result;
}

void SphFileRigid::notifyConnectedMeshResourceChanged()
{
    IndexedTriMesh* mesh = getConnectedTriMesh();
    if (!mesh)
        return;
    setDirtyParticleSampling(true);
    setDirtyCollisionShape();
    meshCreatedKeepingOwnMesh();
    m_connectedMeshObserver = std::make_shared<DirtyFlag::Observer>();
    mesh->getDirtyFlag().addObserver(m_connectedMeshObserver);
}

void SphFileRigid::onMeshResourceConnected()
{
    notifyConnectedMeshResourceChanged();
    setShowInPropertyEditor("objFile", false);
    m_objFileItem->setActive(false);
}

void SphFileRigid::onMeshResourceDisconnected(bool ownSideDestroyed)
{
    if (ownSideDestroyed || sceneIsDeletingAllObjects())
        return;
    m_connectedMeshObserver = std::make_shared<DirtyFlag::Observer>();
    m_connectedMeshObserver->m_Dirty = true;
    setShowInPropertyEditor("objFile", true);
    meshCreatedKeepingOwnMesh();
    m_objFileItem->setActive(true);
}

// Volume and mass.

double SphFileRigid::volume() const
{
    const vec3d& s = scale();
    return s[0] * s[1] * s[2] * (m_useUserVolume ? m_userBaseVolume : m_baseVolume);
}

void SphFileRigid::setBaseVolume(double volume)
{
    m_baseVolume = nonNegative(volume);
    synchronizeMassWithDensityAndVolume();
}

void SphFileRigid::setUserBaseVolume(double volume)
{
    m_userBaseVolume = nonNegative(volume);
    synchronizeMassWithDensityAndVolume();
}

void SphFileRigid::setUserVolume(double volume)
{
    const vec3d& s = scale();
    const double product = s[0] * s[1] * s[2];
    if (std::abs(product) < 2.220446049250313e-15)
        return;
    setUserBaseVolume(volume / product);
}

void SphFileRigid::setUseUserVolume(bool use)
{
    m_useUserVolume = use;
    synchronizeMassWithDensityAndVolume();
    enableDisableProperties();
}

void SphFileRigid::calculateBaseVolume()
{
    const IndexedTriMesh& mesh = triangleMesh();
    const std::size_t count = mesh.getNumTriangles();
    const vec3f* const positions = mesh.getNumVertices() > 0 ? mesh.getPositions().data() : nullptr;
    const TriangleIndexed* const triangles = mesh.getTriangles().data();
    // One partial per thread, added in thread order: the volume (and so the mass) is the same bits at every run.
    std::vector<double> partials(static_cast<std::size_t>(std::max(1, OMP::get_max_threads())), 0.0);
    double total = 0.0;
    if (count > 0 && positions) {
#pragma omp parallel default(none) shared(positions, triangles, count, partials)
        {
            const auto [begin, end]
                = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
            double partial = 0.0;
            for (std::size_t i = begin; i < end; ++i) {
                const TriangleIndexed& t = triangles[i];
                const vec3f& a = positions[t.first];
                const vec3f& b = positions[t.second];
                const vec3f& c = positions[t.third];
                partial += static_cast<double>(a.dot(vec3f::crossProduct(b, c)));
            }
            partials[static_cast<std::size_t>(OMP::get_thread_num())] = partial;
        }
        for (const double partial : partials)
            total += partial;
    }
    double result = total * (1.0 / 6.0);
    if (result < 0.0) {
        // A mesh wound inwards has the same volume: the mass must not depend on the winding.
        if (consoleDebug())
            qWarning() << objectName()
                       << ": Calculated base volume is negative. Your mesh normals are probably wrongly orientated. "
                          "Now taking absolute volume value: "
                       << std::abs(result) << "m^3.";
        result = std::abs(result);
    }
    setBaseVolume(result);
    if (SceneContext* owner = sceneContext()) {
        owner->changeFlag().setDirty();
        owner->notifySceneChanged();
    }
}

vec3d SphFileRigid::computeMeanPivotCenter() const
{
    const IndexedTriMesh& mesh = triangleMesh();
    const std::size_t count = mesh.getNumTriangles();
    if (count == 0 || mesh.getNumVertices() == 0) {
        qWarning() << objectName() << "The mesh has no triangles: its mean pivot centre is the origin.";
        return vec3d(0.0, 0.0, 0.0);
    }
    const vec3f* positions = mesh.getPositions().data();
    vec3d sum(0.0, 0.0, 0.0);
    for (const TriangleIndexed& t : mesh.getTriangles()) {
        const vec3f corners = positions[t.first] + positions[t.second] + positions[t.third];
        for (int k = 0; k < 3; ++k)
            sum[k] += static_cast<double>(corners[k]) / 3.0;
    }
    const double n = static_cast<double>(count);
    return vec3d(-(sum[0] / n), -(sum[1] / n), -(sum[2] / n));
}

bool SphFileRigid::updateAABB()
{
    if (isBoundingBoxDirty() || m_MeshResourceInput.size() == 0)
        return SphRigid::updateAABB();
    if (m_connectedMeshObserver->m_Dirty) {
        setAABB(triangleMesh().calculateAABB(transform()));
        m_boundingBoxDirty = false;
        m_connectedMeshObserver->m_Dirty = false;
    }
    return aabb().isValid();
}

Utility::MemoryConsumption SphFileRigid::memoryConsumption() const
{
    Utility::MemoryConsumption report = SphRigid::memoryConsumption();
    report.addSubConsumer(QStringLiteral("collision mesh"), m_collisionViewMesh.memoryConsumption());
    Utility::MemoryConsumption external;
    for (const auto& mesh : m_externalCollisionMeshes)
        external.addSubConsumer(mesh->getName(), mesh->memoryConsumption());
    report.addSubConsumer(QStringLiteral("external collision shape mesh"), external);
    return report;
}

// Collision-shape settings; the shapes themselves are built in sph_file_rigid_collision.cpp.

void SphFileRigid::setCollisionShapeType(CollisionShapeType type)
{
    if (type == m_collisionShapeType)
        return;
    m_collisionShapeType = type;
    setDirtyCollisionShape();
}

void SphFileRigid::setUseExternalMeshForCollisionShape(bool use)
{
    if (use == m_useExternalMeshForCollisionShape)
        return;
    m_useExternalMeshForCollisionShape = use;
    setShowInPropertyAndKeyframeEditor("externalCollisionShapeMeshPath", use);
    setDirtyCollisionShape();
}

void SphFileRigid::setShapeShrinkOffset(double offset)
{
    m_shapeShrinkOffset = offset;
    setDirtyCollisionShape();
}

FilePath SphFileRigid::collisionShapeMeshPath() const
{
    return m_collisionMeshItem->filePathObj();
}

Constants::ReturnType SphFileRigid::setCollisionShapeMeshPath(const FilePath& path)
{
    if (path.m_path.isEmpty() && m_collisionMeshItem->unspecified())
        return Constants::ReturnType::ReturnSuccess;
    const QString resolved = resolvePath(path);
    if (const std::optional<FileReadRefusal> refusal = fileReadRefusal(resolved)) {
        // What is there, when something is: the mesh reader would refuse it by its kind.
        if (refusal->notRegular)
            qCritical().noquote()
                << QStringLiteral("The collision shape mesh \"%1\" is not read: %2").arg(resolved, refusal->cause);
        else
            qCritical() << "File " << resolved << " not found!";
        return Constants::ReturnType::ReturnCannotOpenFile;
    }
    m_collisionMeshItem->setPath(path.m_path);
    m_externalCollisionMeshes.clear();
    try {
        const IndexedTriMeshData data(resolved, meshReadProgress(*this), true);
        IndexedTriMesh::loadMeshesFromAssimpFile(data, &m_externalCollisionMeshes);
    } catch (const std::exception& error) {
        if (!meshReadStopped(*this))
            logCritical(error.what());
        m_externalCollisionMeshes.clear();
        return Constants::ReturnType::ReturnFail;
    }
    return Constants::ReturnType::ReturnSuccess;
}

std::vector<IndexedTriMesh*> SphFileRigid::getCollisionBaseMeshes() const
{
    std::vector<IndexedTriMesh*> meshes;
    if (m_useExternalMeshForCollisionShape) {
        for (const auto& mesh : m_externalCollisionMeshes)
            meshes.push_back(mesh.get());
        return meshes;
    }
    IndexedTriMesh* connected = getConnectedTriMesh();
    meshes.push_back(connected ? connected : const_cast<IndexedTriMesh*>(&m_triMesh));
    return meshes;
}

void SphFileRigid::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (!m_showCollisionShape) {
        SphRigid::getDrawables(drawables);
        return;
    }
    if (m_collisionViewObserver->m_Dirty) {
        updateCollisionViewMesh();
        m_collisionViewObserver->m_Dirty = false;
    }
    drawables.push_back(&m_collisionViewMesh);
}

} // namespace Merix::Core
