#pragma once

#include "core/objects/resource.h"
#include "core/units/categorized_unit.h"
#include "core/units/unit.h"
#include "core/utility/file_path.h"

#include <memory>
#include <vector>

namespace Merix::Core {

class IndexedTriMesh;
class IndexedTriMeshData;
namespace Storage {
class VariableStorageItem;
}

/// The meshes of one mesh file in the scene: one per group of the file or one merged mesh, scaled from the
/// file's length unit to metres. Each mesh is offered through a dynamic "MeshResource" output whose index is
/// the mesh's position, so the groups of one file can drive different solids.
///
/// While the node is not initialised (read from a scene file) the setters only store their values; the
/// initialisation then loads the file and adopts the restored slots by position. Once initialised, a new
/// path or sub-mesh choice reloads at once, keeping slots and connections when the meshes keep their count
/// and names, and a new unit rescales in place.
class MeshResource : public Resource
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::FilePath meshFile READ meshFile WRITE setMeshFile)
    Q_PROPERTY(Merix::Core::Units::Unit units READ units WRITE setUnitsValue)
    Q_PROPERTY(bool exposeSubmeshes READ exposeSubmeshes WRITE setExposeSubmeshes)

public:
    using LengthUnit = Units::CategorizedUnit<units::category::length_unit>;

    explicit MeshResource(PluginFactory* factory = nullptr);
    ~MeshResource() override;

    Utility::MemoryConsumption memoryConsumption() const override;
    void addProperties() override;
    void addPropertyGroups() override;
    /// For a node read from a scene file, loads the file and tells the connected solids.
    bool initInstance(Constants::InitMode mode) override;

    const Units::Unit& units() const { return m_Units; }
    /// Rescales the meshes of an initialised node and tells the connected solids.
    void setUnits(const LengthUnit& unit);
    bool exposeSubmeshes() const { return m_ExposeSubmeshes; }
    /// Reloads an initialised node when the choice changes.
    void setExposeSubmeshes(bool expose);

    /// Rebuilds the meshes from imported data and keeps, renames or recreates the slots (see the class
    /// comment); a failing load leaves meshes and slots as they were.
    void reloadMeshes(const IndexedTriMeshData& data);
    /// Reloads from the stored path, or removes meshes and slots when none is set. A missing file propagates
    /// FileNotFoundError from an initialised node; while a scene is read it is logged and propagates only in
    /// host mode. Other import errors propagate; meshes and slots then stay as they were.
    void clearOrReloadMeshes();
    /// Brings the meshes from the unit they were last scaled for to the current unit.
    void rescaleMeshesToUnit();
    void scaleMeshesByFactor(double factor);
    /// Tells every solid connected to a sub-mesh output that its mesh changed.
    void notifyConnectedRigids();
    /// The mesh at the slot's index; null for a negative or too large index.
    IndexedTriMesh* findMeshBySlot(const ConnectionSlotInterface* slot) const;

    const std::vector<std::unique_ptr<IndexedTriMesh>>& meshes() const { return m_Meshes; }
    /// The factor already applied to the file's coordinates.
    double meshScale() const { return m_MeshScale; }
    const Storage::VariableStorageItem& meshFileItem() const { return *m_MeshFileItem; }

public Q_SLOTS:
    Merix::Core::FilePath meshFile() const;
    /// Stores the path (unless it is the loaded one) and reloads an initialised node.
    void setMeshFile(const Merix::Core::FilePath& path);
    /// Takes the data's file as the path and, when initialised, its meshes.
    void setMesh(const Merix::Core::IndexedTriMeshData& data);

private:
    /// The property's writer: the unit must be a length.
    void setUnitsValue(const Units::Unit& unit) { setUnits(LengthUnit(unit)); }
    /// Removes the slot's key, renames it and registers it again, so the slot map never names it by an old key.
    void renameSlot(ConnectionSlotInterface* slot, const QString& name);
    /// Whether the dynamic slots already stand for the meshes (adopted or matched); false asks for new ones.
    bool keepSlots(bool adoptByPosition, const QString& fileName);
    void recreateSlots();

    std::vector<std::unique_ptr<IndexedTriMesh>> m_Meshes;
    Units::Unit m_Units;
    double m_MeshScale = 1.0;
    bool m_ExposeSubmeshes = true;
    Storage::VariableStorageItem* m_MeshFileItem = nullptr;
};

} // namespace Merix::Core
