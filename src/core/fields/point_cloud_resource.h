#pragma once

#include "core/buffers/buffer_set.h"
#include "core/field_interfaces/scalar_buffer_export_interface.h"
#include "core/field_interfaces/tensor_field_interface.h"
#include "core/geometry/line_geometry.h"
#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/units/unit.h"
#include "core/utility/math/matrix.h"
#include "core/volumes/adaptive_point_cloud.h"

#include <QtCore/QString>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class PointCloudResourceQuantityInterface;
class ProgressInterface;
class StatisticRegisterItemBase;

namespace Storage {
template <class PathValues>
class StorageItem;
struct NonePathValues;
} // namespace Storage

/// A cloud of sample points read from a CSV file, placed in the scene, carrying one quantity per point (a
/// velocity, a temperature, a heat flux or a heat transfer coefficient); offered to sources and solids on a
/// "TensorField" output. Every CSV column becomes a float column "User_<header>" of the point storage; the
/// position and component column properties name the headers. The import writes the columns into the cache file
/// "pointcloud.mxf" in the object's cache directory, which an opened scene reads at the first access.
///
/// A query blends the points whose support sphere holds the position with the kernel (1 - d²/r²)³ and fades to
/// the fallback where the weight sum drops below 0.5. prepareAccess() brings positions, tree, placement and
/// component columns up to date; the queries then only read and may run on many threads at once. Before the
/// first successful prepareAccess() every query answers its fallback.
class PointCloudResource : public Spatial, public TensorFieldInterface, public ScalarBufferExportInterface
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::TensorFieldEnums::QuantityType quantityType READ quantityType WRITE setQuantityType)
    Q_PROPERTY(QString positionXColumnName READ positionXColumnName WRITE setPositionXColumnName)
    Q_PROPERTY(QString positionYColumnName READ positionYColumnName WRITE setPositionYColumnName)
    Q_PROPERTY(QString positionZColumnName READ positionZColumnName WRITE setPositionZColumnName)
    Q_PROPERTY(QString componentOneColumnName READ componentOneColumnName WRITE setComponentOneColumnName)
    Q_PROPERTY(QString componentTwoColumnName READ componentTwoColumnName WRITE setComponentTwoColumnName)
    Q_PROPERTY(QString componentThreeColumnName READ componentThreeColumnName WRITE setComponentThreeColumnName)
    Q_PROPERTY(Merix::Core::Units::Unit positionalUnit READ positionUnit WRITE setPositionalUnit)
    Q_PROPERTY(Merix::Core::Units::Unit quantityUnit READ quantityUnit WRITE setQuantityUnit)

public:
    /// The version number at the start of the cache file.
    static constexpr std::int32_t kCacheVersion = 52;
    /// Points per leaf of the point tree.
    static constexpr unsigned kLeafSize = 20;
    /// Column flags of the imported columns: they follow the tree's reordering and go into the cache file.
    static constexpr std::uint32_t kImportedColumnFlags = BufferSet::kFlagReordered | BufferSet::kFlagPersistent;

    using ColumnCallback = std::function<void(BufferSet::AbstractBuffer*, unsigned int)>;

    explicit PointCloudResource(PluginFactory* factory);
    ~PointCloudResource() override;

    void registerStatistics() override;
    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;
    /// Gives the component and unit properties the texts of the current kind; the second and third component
    /// are enabled for a vector kind only.
    void enableDisableProperties() override;
    Constants::ReturnType setColor(const Color32& color) override;
    /// The bounding box of the points, once the tree is built.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

    // The quantity.
    std::string quantityName() const override;
    /// Without a kind (an Acceleration set as type): critical message and std::runtime_error "An interface has to
    /// be defined!".
    TensorFieldEnums::QuantityType quantityType() const override;
    /// Makes the kind of the type (none for Acceleration), relabels the output and takes the kind's default unit
    /// when the quantity unit does not fit it; marks the scene changed.
    void setQuantityType(TensorFieldEnums::QuantityType type);
    const Units::Unit& quantityUnit() const { return m_quantityUnit; }
    /// Stores the unit; a unit that does not fit the kind selects the kind of its category (kelvin a
    /// temperature, W/m² a heat flux, W/(m² K) a heat transfer coefficient, m/s a velocity), keeping the unit.
    void setQuantityUnit(const Units::Unit& unit);
    /// Whether the unit is of the category of the kind's internal unit; false without a kind.
    bool unitMatchesWithInterface(const Units::Unit& unit) const;
    /// The current kind, or null.
    const PointCloudResourceQuantityInterface* quantityInterface() const { return m_quantity.get(); }
    /// The unit the engine holds the quantity in (°C, W/m², W/(m² K), m/s); the quantity unit without a kind.
    Units::Unit internalQuantityUnit() const;

    // Columns and units.
    Units::Unit positionUnit() const override { return m_positionalUnit; }
    const Units::Unit& positionalUnit() const { return m_positionalUnit; }
    /// Stores the unit; the positions are rebuilt at the next access.
    void setPositionalUnit(const Units::Unit& unit);
    std::vector<std::string> columnNames() const override;
    const QString& positionXColumnName() const { return m_positionColumnNames[0]; }
    const QString& positionYColumnName() const { return m_positionColumnNames[1]; }
    const QString& positionZColumnName() const { return m_positionColumnNames[2]; }
    void setPositionXColumnName(const QString& name) { setPositionColumnName(0, name); }
    void setPositionYColumnName(const QString& name) { setPositionColumnName(1, name); }
    void setPositionZColumnName(const QString& name) { setPositionColumnName(2, name); }
    const QString& componentOneColumnName() const { return m_componentColumnNames[0]; }
    const QString& componentTwoColumnName() const { return m_componentColumnNames[1]; }
    const QString& componentThreeColumnName() const { return m_componentColumnNames[2]; }
    void setComponentOneColumnName(const QString& name) { m_componentColumnNames[0] = name; }
    void setComponentTwoColumnName(const QString& name) { m_componentColumnNames[1] = name; }
    void setComponentThreeColumnName(const QString& name) { m_componentColumnNames[2] = name; }
    /// The float column "User_<name>", or null when there is none; a column of that name of another type:
    /// critical message and std::invalid_argument "Buffer has wrong type!".
    BufferSet::TypedBuffer<float>* getUserBuffer(const QString& name);
    const BufferSet::TypedBuffer<float>* getUserBuffer(const QString& name) const;
    /// Smallest and largest value of the column "User_<name>" in the kind's internal unit, NaN skipped; (0, 0)
    /// without column or values.
    std::pair<float, float> getBufferMinMax(const QString& name) const;
    /// Logs the kind's range and the number of points; nothing before the node is initialised.
    void updateStatistics();

    // Import and cache.
    /// Reads the CSV file into a new point storage, every header as the float column "User_<header>" (so a
    /// header "Position", "SmoothingRadius" or "User_T" is a column of its own like any other), writes the
    /// cache file, then takes the new storage and calls `perBuffer` with each column that holds a component of
    /// the quantity and its component index. Nothing changes (the points, the flags, the cache file, the
    /// statistics) when the file is missing (FileNotFoundError), has no data line (InvalidFileError), is refused
    /// by the reader (InvalidFileError: no regular file, a cell that holds no finite number or nothing, see
    /// CsvInterface), when the import is aborted through `progress`, or when the cache file cannot be written
    /// (InvalidFileError). A null `progress` reads without progress reports.
    void importFromCSV(
        const QString& path, ProgressInterface* progress, const char& separator,
        const ColumnCallback& perBuffer = [](BufferSet::AbstractBuffer*, unsigned int) {});
    /// Reads the cache file when a read is pending. A missing file or another version is logged (once, not at
    /// every access) and the read stays pending; a damaged file is logged with its path, leaves the storage empty and
    /// the read pending, and is refused by the next prepareAccess().
    void loadCachedPointCloudFile();
    /// Takes over a column name of an older scene file as component `componentIndex` when the cache file holds
    /// "User_<columnName>"; false, nothing changed, when the cache file cannot be read or is of another version.
    bool handleLegacyColumnNames(const QString& columnName, unsigned componentIndex, bool isTemperature);
    /// The cache file's path; empty while the object has no cache directory.
    QString cacheFilePath() const;
    char separator() const { return m_separator; }
    /// Positions and tree must be rebuilt before the next access.
    bool pointDataOutdated() const { return m_treeOutdated; }
    bool cachePending() const { return m_cachePending; }
    const AdaptivePointCloud& pointStorage() const { return m_points; }
    const LineGeometry& boundingBoxDrawable() const { return m_boundingBox; }

    // Sampling.
    /// Reads a pending cache, rebuilds positions and tree when outdated, takes the current placement and binds
    /// the component columns. A missing component column: critical message and std::runtime_error "Could not
    /// find <name>!".
    void prepareAccess() override;
    /// Converts the position columns into metres and builds the point tree. A missing position column (critical
    /// message and InvalidFileError "Could not find <name>!") or a position that is not a finite number
    /// (InvalidFileError): the tree stays outdated, and the run that asked for the cloud fails.
    void buildBVH();
    /// The quantity's vector at a world position in the base unit of its category; `fallback` in that unit.
    Math::vec3d getVectorAtPos(const Math::vec3d& position, const Math::vec3d& fallback) const override;
    /// The first component at a world position in the quantity unit; `fallback` in that unit.
    double getScalarAtPos(const Math::vec3d& position, const double& fallback) const override;
    /// The kernel average of `column` (null: the fallback) at a world position, in the column's own unit.
    double interpolateScalar(const Math::vec3d& position, const float* column, double fallback) const;
    /// prepareAccess(), then fills `count` items of `target` with the first component at each world position of
    /// `positions`, in the kind's internal unit; `fallback` (internal unit) where the cloud has no data.
    void exportScalarToBuffer(double fallback, unsigned long count,
        BufferSet::TempTypedBufferRef<const Math::vec3f> positions, BufferSet::TypedBufferRef<float>& target) override;

    TensorFieldSlot::Output& tensorFieldOutputSlot() { return m_tensorFieldOutput; }

private:
    void setPositionColumnName(int axis, const QString& name);
    /// The cloud's frame coordinates of a world position, in single precision.
    Math::vec3f toCloudFrame(const Math::vec3d& position) const;
    /// Empties the storage after a failed cache read.
    void dropCachedColumns();

    std::array<QString, 3> m_positionColumnNames { QStringLiteral("PositionX"), QStringLiteral("PositionY"),
        QStringLiteral("PositionZ") };
    std::array<QString, 3> m_componentColumnNames;
    /// Bound by prepareAccess().
    std::array<const float*, 3> m_componentColumns { nullptr, nullptr, nullptr };
    char m_separator = ';';
    AdaptivePointCloud m_points;
    bool m_treeOutdated = true;
    bool m_cachePending = true;
    /// The last cache read failed on a damaged file; prepareAccess() refuses with this text.
    std::string m_cacheError;
    /// The last problem of a pending cache read that was logged; a pending read logs a problem once.
    std::string m_reportedCacheProblem;
    std::unique_ptr<PointCloudResourceQuantityInterface> m_quantity;
    Storage::StorageItem<Storage::NonePathValues>* m_cacheItem = nullptr;
    Units::Unit m_positionalUnit;
    Units::Unit m_quantityUnit;
    LineGeometry m_boundingBox;
    Math::matrix44d m_inverseWorldTransform = Math::matrix44d::identity();
    /// The quantity unit to its category's base unit as factor and offset, taken by prepareAccess(), so that a
    /// query converts without calling into the unit.
    double m_toBaseFactor = 1.0;
    double m_toBaseOffset = 0.0;
    TensorFieldSlot::Output m_tensorFieldOutput { this, this };
    StatisticRegisterItemBase* m_samplesStatistic = nullptr;
};

} // namespace Merix::Core
