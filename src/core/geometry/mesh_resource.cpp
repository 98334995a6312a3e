#include "core/geometry/mesh_resource.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/geometry/mesh_resource_listener.h"
#include "core/objects/slot_factory.h"
#include "core/parallel/executable_settings.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/math/matrix_utils.h"

#include <QtCore/QDebug>

#include <units.h>
#include <cmath>
#include <map>

namespace Merix::Core {

namespace {

const QString kMeshGroup = QStringLiteral("Mesh");

void warnAboutSubmeshes(const char* what, const QString& fileName)
{
    qWarning().noquote() << QString("Unexpected %1 of submeshes in mesh file %2. You may have to recreate "
                                    "connections between the mesh resource and solids.")
                                .arg(what, fileName);
}

} // namespace

MeshResource::MeshResource(PluginFactory* factory)
    : Resource(factory)
    , m_Units(units::length::meters())
{
    m_MeshFileItem = registerStorage(
        Storage::variableFile(IndexedTriMesh::getDialogFileTypeFilter(), "Geometries", Storage::Category::Resources));
}

MeshResource::~MeshResource() = default;

Utility::MemoryConsumption MeshResource::memoryConsumption() const
{
    Utility::MemoryConsumption result = Resource::memoryConsumption();
    for (const auto& mesh : m_Meshes)
        result.addSubConsumer(mesh->getName(), mesh->memoryConsumption());
    return result;
}

void MeshResource::addProperties()
{
    Resource::addProperties();
    addProperty("meshFile", "mesh file", kMeshGroup, "The path of the mesh file.", false);
    addProperty("units", "units", kMeshGroup, "Specifies the units in which the mesh is defined.", false);
    PropertyMetaInfo* expose = addProperty("exposeSubmeshes", "expose submeshes", kMeshGroup,
        "Expose submeshes a single slots in the connection editor.", false);
    expose->m_ExposeToPython = false;
}

void MeshResource::addPropertyGroups()
{
    Resource::addPropertyGroups();
    addTopLevelGroup(kMeshGroup, true);
}

bool MeshResource::initInstance(Constants::InitMode mode)
{
    const bool initialised = Resource::initInstance(mode);
    if (initialised && mode == Constants::InitMode::FromData) {
        clearOrReloadMeshes();
        notifyConnectedRigids();
    }
    return initialised;
}

FilePath MeshResource::meshFile() const
{
    return m_MeshFileItem->filePathObj();
}

void MeshResource::setMeshFile(const FilePath& path)
{
    if (path.m_path == m_MeshFileItem->filePathObj().m_path && !m_Meshes.empty())
        return;
    m_MeshFileItem->setPath(path.m_path);
    if (isInitialized())
        clearOrReloadMeshes();
}

void MeshResource::setExposeSubmeshes(bool expose)
{
    if (expose == m_ExposeSubmeshes)
        return;
    m_ExposeSubmeshes = expose;
    if (isInitialized())
        clearOrReloadMeshes();
}

void MeshResource::setUnits(const LengthUnit& unit)
{
    m_Units = unit.unit();
    if (isInitialized()) {
        rescaleMeshesToUnit();
        notifyConnectedRigids();
    }
}

void MeshResource::setMesh(const IndexedTriMeshData& data)
{
    m_MeshFileItem->setPath(data.fileName());
    if (isInitialized())
        reloadMeshes(data);
}

void MeshResource::clearOrReloadMeshes()
{
    if (m_MeshFileItem->unspecified()) {
        m_Meshes.clear();
        removeAllDynamicSlots();
        return;
    }
    try {
        const IndexedTriMeshData data(m_MeshFileItem->absolutePath(), meshReadProgress(*this), true);
        reloadMeshes(data);
    } catch (const std::exception& error) {
        // An opening that was asked to stop gives up as a whole: the file is not to blame.
        if (!isInitialized() && meshReadStopped(*this))
            return;
        if (isInitialized() || !dynamic_cast<const IoFailure*>(&error))
            throw;
        // A scene is being read: it opens without the meshes unless a host wants to hear of it, whether the file is
        // missing or cannot be a mesh (a FIFO, a damaged file), so that its path can be mended.
        logCritical(error.what());
        if (ExecutableSettings::Instance()->hostModeFlag)
            throw;
    }
}

void MeshResource::reloadMeshes(const IndexedTriMeshData& data)
{
    // The new meshes are built before the old ones go, so a failing load changes nothing.
    std::vector<std::unique_ptr<IndexedTriMesh>> meshes;
    if (m_ExposeSubmeshes) {
        IndexedTriMesh::loadMeshesFromAssimpFile(data, &meshes);
    } else {
        meshes.push_back(std::make_unique<IndexedTriMesh>());
        meshes.back()->loadFromAssimpFile(data);
    }
    const bool hadSlotsOnly = m_Meshes.empty() && !dynamicSlots().empty();
    m_Meshes = std::move(meshes);

    if (!keepSlots(!isInitialized() || hadSlotsOnly, data.fileName()))
        recreateSlots();
    m_MeshScale = 1.0;
    rescaleMeshesToUnit();
    // Solids connected to kept slots observe meshes that were just replaced.
    if (isInitialized())
        notifyConnectedRigids();
}

bool MeshResource::keepSlots(bool adoptByPosition, const QString& fileName)
{
    const auto& slots = dynamicSlots();
    const std::size_t n = m_Meshes.size();
    if (adoptByPosition) {
        if (slots.size() != n) {
            warnAboutSubmeshes("number", fileName);
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            ConnectionSlotInterface* slot = slots[i].get();
            const QString& name = m_Meshes[i]->getName();
            if (slot->getLabel() != name) {
                warnAboutSubmeshes("names", fileName);
                renameSlot(slot, name);
            }
            slot->setIndex(static_cast<std::int32_t>(i));
        }
        return true;
    }
    if (slots.size() != n)
        return false;
    std::map<std::int32_t, QString> labels;
    for (const auto& slot : slots)
        labels.emplace(slot->index(), slot->getLabel());
    for (std::size_t i = 0; i < n; ++i) {
        const auto found = labels.find(static_cast<std::int32_t>(i));
        if (found == labels.end() || found->second != m_Meshes[i]->getName())
            return false;
    }
    return true;
}

void MeshResource::renameSlot(ConnectionSlotInterface* slot, const QString& name)
{
    getSlotMap()->removeSlot(slot);
    slot->setId(name);
    slot->setLabel(name);
    addSlotToMap(slot);
}

void MeshResource::recreateSlots()
{
    removeAllDynamicSlots();
    for (std::size_t i = 0; i < m_Meshes.size(); ++i) {
        std::unique_ptr<ConnectionSlotInterface> slot
            = SlotFactory::createSlot(MeshResourceSlot::kTypeName, true, this);
        const QString& name = m_Meshes[i]->getName();
        slot->setId(name);
        slot->setLabel(name);
        slot->setIndex(static_cast<std::int32_t>(i));
        addDynamicSlot(std::move(slot));
    }
}

void MeshResource::rescaleMeshesToUnit()
{
    const double base = m_Units.convertTo(m_Units.category().baseUnit(), 1.0);
    const double factor = base / m_MeshScale;
    if (std::abs(static_cast<float>(factor) - 1.0f) < 1e-6f)
        return;
    scaleMeshesByFactor(factor);
    m_MeshScale = base;
}

void MeshResource::scaleMeshesByFactor(double factor)
{
    Math::matrix44d scale;
    Math::MatrixUtils::scale(&scale, Math::vec3d(factor, factor, factor));
    for (const auto& mesh : m_Meshes)
        mesh->transformMesh(scale);
}

void MeshResource::notifyConnectedRigids()
{
    for (const auto& slot : dynamicSlots()) {
        if (!dynamic_cast<MeshResourceSlot::Output*>(slot.get()))
            continue;
        for (std::size_t i = 0; i < slot->size(); ++i)
            if (auto* listener = dynamic_cast<MeshResourceListener*>(slot->getConnection(i)->getNode()))
                listener->notifyConnectedMeshResourceChanged();
    }
}

IndexedTriMesh* MeshResource::findMeshBySlot(const ConnectionSlotInterface* slot) const
{
    if (!slot || slot->index() < 0 || static_cast<std::size_t>(slot->index()) >= m_Meshes.size())
        return nullptr;
    return m_Meshes[static_cast<std::size_t>(slot->index())].get();
}

} // namespace Merix::Core
