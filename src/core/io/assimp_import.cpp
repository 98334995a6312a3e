#include "core/io/assimp_import.h"

#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/geometry/mesh_resource.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/object_group.h"
#include "core/objects/transform_group.h"
#include "core/scene/scene.h"
#include "core/solids/sph_file_rigid.h"
#include "core/units/unit.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

namespace Merix::Core {

namespace {

/// The file name without its last suffix, every "." replaced: car.body.obj gives car_body.
QString importBaseName(const IndexedTriMeshData& data)
{
    return QFileInfo(data.fileName()).completeBaseName().replace(QLatin1Char('.'), QLatin1Char('_'));
}

SphFileRigid* createMeshSolid(Scene& scene, const QString& name)
{
    return dynamic_cast<SphFileRigid*>(
        scene.createObject(QStringLiteral("Mesh"), name, Constants::InitMode::FromData, 0));
}

/// Connects two slots and tells the host that the scene's wiring changed.
void connectAndNotify(Scene& scene, ConnectionSlotInterface& a, ConnectionSlotInterface& b)
{
    ConnectionSlotInterface::connect(&a, &b);
    scene.changeFlag().setDirty();
    Q_EMIT scene.sceneChanged();
}

void append(QList<Node*>* createdNodes, QList<Spatial*>* createdSpatials, SphFileRigid* solid)
{
    if (createdNodes)
        createdNodes->append(solid);
    if (createdSpatials)
        createdSpatials->append(solid);
}

bool importSingleSolid(Scene& scene, const IndexedTriMeshData& data, bool asSingleMesh, const Units::Unit& unit,
    QList<Node*>* createdNodes, QList<Spatial*>* createdSpatials)
{
    if (!asSingleMesh)
        qCritical() << "Without a resource file, it is only possible to import the file as single mesh.";
    SphFileRigid* solid = createMeshSolid(scene, importBaseName(data));
    if (!solid)
        return false;
    scene.makeNodeDefaultConnections(solid, true);
    solid->setObjFile(data);
    const double factor = unit.convertTo(unit.category().baseUnit(), 1.0);
    solid->setScale(Math::vec3d(factor, factor, factor));
    append(createdNodes, createdSpatials, solid);
    return true;
}

} // namespace

bool import_assimp(Scene& scene, const IndexedTriMeshData& data, bool createResource, bool asSingleMesh,
    bool createGroup, const Units::CategorizedUnit<units::category::length_unit>& unit, QList<Node*>* createdNodes,
    QList<Spatial*>* createdSpatials)
{
    if (!createResource)
        return importSingleSolid(scene, data, asSingleMesh, unit.unit(), createdNodes, createdSpatials);

    const QString baseName = importBaseName(data);
    auto* resource = dynamic_cast<MeshResource*>(scene.createObject(
        QStringLiteral("Mesh resource"), baseName + QStringLiteral("_Resource"), Constants::InitMode::New, 0));
    if (!resource)
        return false;
    resource->setUnits(unit);
    resource->setExposeSubmeshes(!asSingleMesh);
    resource->setMesh(data);
    // The resource's outputs are its dynamic slots, one per mesh in file order.
    std::vector<ConnectionSlotInterface*> outputs;
    for (const auto& slot : resource->dynamicSlots())
        if (slot->isOutput())
            outputs.push_back(slot.get());
    if (outputs.empty()) {
        scene.deleteObject(resource, true);
        return false;
    }
    if (createdNodes)
        createdNodes->append(resource);

    const std::vector<std::string> groups = data.groups();
    const bool baseNamed = asSingleMesh || outputs.size() == 1;

    ObjectGroup* group = nullptr;
    if (createGroup) {
        group = dynamic_cast<ObjectGroup*>(scene.createObject(
            QStringLiteral("Group"), baseName + QStringLiteral("_Group"), Constants::InitMode::New, 0));
        if (group && createdNodes)
            createdNodes->append(group);
    }

    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const QString name = baseNamed || i >= groups.size() ? baseName : QString::fromStdString(groups[i]);
        SphFileRigid* solid = createMeshSolid(scene, name);
        if (!solid)
            continue;
        if (group)
            group->addSubObject(*solid);
        scene.makeNodeDefaultConnections(solid, true);
        connectAndNotify(scene, *outputs[i], solid->meshResourceInputSlot());
        append(createdNodes, createdSpatials, solid);
    }
    return true;
}

void create_transform_group(Scene& scene, QList<Spatial*> spatials, QList<Node*>* createdNodes, const QString& name)
{
    const QString groupName = name.isEmpty() ? QString() : name + QStringLiteral("_TransformGroup");
    auto* group = dynamic_cast<TransformGroup*>(
        scene.createObject(QStringLiteral("Transform group"), groupName, Constants::InitMode::FromData, 0));
    if (!group)
        return;
    for (Spatial* spatial : spatials)
        if (spatial)
            connectAndNotify(scene, group->transformOutputSlot(), spatial->transformInputSlot());
    if (createdNodes)
        createdNodes->append(group);
}

} // namespace Merix::Core
