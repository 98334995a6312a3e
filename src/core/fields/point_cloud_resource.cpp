#include "core/fields/point_cloud_resource.h"

#include "core/buffers/buffer_set_export.h"
#include "core/fields/point_cloud_quantity.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/parallel_utils.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/storage_item.h"
#include "core/tables/csv_interface.h"
#include "core/units/quantity.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <units.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace Merix::Core {

namespace {

const std::string kUserPrefix = "User_";

std::string userColumnName(const QString& name)
{
    return kUserPrefix + name.toStdString();
}

/// A unit conversion as y = a·x + b: every unit of the engine is an affine map of its category's base unit, so
/// the per-item conversion needs no call into the unit.
struct AffineConversion
{
    double factor = 1.0;
    double offset = 0.0;

    AffineConversion(const Units::Unit& from, const Units::Unit& to)
        : factor(from.convertTo(to, 1.0) - from.convertTo(to, 0.0))
        , offset(from.convertTo(to, 0.0))
    { }
    double operator()(double value) const { return factor * value + offset; }
};

/// Refuses a temperature column of `set` (in `unit`) that holds a value below absolute zero; a little below it is
/// the rounding of a single-precision value at 0 K in another unit.
void refuseTemperaturesBelowAbsoluteZero(
    const BufferSet& set, const QString& header, const Units::Unit& unit, const QString& path)
{
    const BufferSet::AbstractBuffer* column = set.findBuffer(userColumnName(header));
    if (!column || column->typeIndex() != std::type_index(typeid(float)))
        return;
    const auto* values = static_cast<const float*>(column->data());
    const AffineConversion toKelvin(unit, units::temperature::kelvin());
    for (std::size_t i = 0; i < set.numItems(); ++i) {
        const double kelvin = toKelvin(values[i]);
        if (kelvin < -1e-3)
            throwCritical<InvalidFileError>(QStringLiteral("The CSV file %1, sample %2, column \"%3\": the temperature "
                                                           "%4 K lies below absolute zero.")
                                                .arg(path)
                                                .arg(i + 1)
                                                .arg(header)
                                                .arg(kelvin)
                                                .toStdString());
    }
}

bool sameCategory(const Units::Unit& unit, const Units::Unit& other)
{
    return unit.category() == other.category();
}

bool baseUnitIs(const Units::Unit& unit, const Units::Unit& base)
{
    return unit.category().baseUnit() == base;
}

std::unique_ptr<PointCloudResourceQuantityInterface> makeKind(TensorFieldEnums::QuantityType type, Object* owner)
{
    switch (type) {
    case TensorFieldEnums::Temperature:
        return std::make_unique<PointCloudResourceTemperature>(owner);
    case TensorFieldEnums::Velocity:
        return std::make_unique<PointCloudResourceVelocity>(owner);
    case TensorFieldEnums::HeatFlux:
        return std::make_unique<PointCloudResourceHeatflux>(owner);
    case TensorFieldEnums::HeatTransferCoefficient:
        return std::make_unique<PointCloudResourceHeatTransferCoefficient>(owner);
    case TensorFieldEnums::Acceleration:
        break;
    }
    return nullptr;
}

QString slotLabel(TensorFieldEnums::QuantityType type)
{
    switch (type) {
    case TensorFieldEnums::Temperature:
        return QStringLiteral("TemperatureField");
    case TensorFieldEnums::Velocity:
        return QStringLiteral("VelocityField");
    case TensorFieldEnums::HeatFlux:
        return QStringLiteral("HeatFluxField");
    case TensorFieldEnums::HeatTransferCoefficient:
        return QStringLiteral("HeatTransferCoefficientField");
    case TensorFieldEnums::Acceleration:
        break;
    }
    return QStringLiteral("TensorField");
}

Units::Unit defaultUnit(TensorFieldEnums::QuantityType type)
{
    switch (type) {
    case TensorFieldEnums::Temperature:
        return units::temperature::celsius();
    case TensorFieldEnums::HeatFlux:
        return Units::Types::WattsPerSquareMeter();
    case TensorFieldEnums::HeatTransferCoefficient:
        return Units::Types::WattsPerSquareMeterKelvin();
    default:
        break;
    }
    return units::velocity::meters_per_second();
}

/// The kernel average's fade into the fallback where the weights do not reach 0.5 is the point storage's; this
/// reads one world position through the inverse placement.
Math::vec3f transformed(const Math::matrix44d& inverse, const Math::vec3d& position)
{
    const Math::vec3d q = inverse * position;
    return Math::vec3f(static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]));
}

} // namespace

PointCloudResource::PointCloudResource(PluginFactory* factory)
    : m_positionalUnit(units::length::meters())
    , m_quantityUnit(units::velocity::meters_per_second())
{
    setFactory(factory);
    m_tensorFieldOutput.setLabel(QStringLiteral("TensorField"));
    setQuantityType(TensorFieldEnums::Velocity);
    addBuiltInSlot(&m_tensorFieldOutput);
    setShowStatistics(true);
    m_cacheItem = registerStorage(
        Storage::single(this, Storage::Category::Resources).objectDir().file(QStringLiteral("pointcloud.mxf")));
}

PointCloudResource::~PointCloudResource()
{
    m_tensorFieldOutput.deleteAllConnections(true);
}

// Properties and statistics.

void PointCloudResource::registerStatistics()
{
    Spatial::registerStatistics();
    m_samplesStatistic = registerStatistic<units::dimensionless::scalar, float>(
        StatisticMetaInfo::Identifier("Samples", StatisticType::None()), " ");
}

void PointCloudResource::addProperties()
{
    Spatial::addProperties();
    const QString general = QStringLiteral("General");
    const QString samples = QStringLiteral("Samples");
    addProperty(QStringLiteral("positionXColumnName"), QStringLiteral("position x column"), general,
        QStringLiteral("The column name of the x component."), false);
    addProperty(QStringLiteral("positionYColumnName"), QStringLiteral("position y column"), general,
        QStringLiteral("The column name of the y component."), false);
    addProperty(QStringLiteral("positionZColumnName"), QStringLiteral("position z column"), general,
        QStringLiteral("The column name of the z component."), false);
    addProperty(QStringLiteral("positionalUnit"), QStringLiteral("distance unit"), general,
        QStringLiteral("Specifies the unit in which the positions are defined."), false);
    PropertyMetaInfo* type = addProperty(QStringLiteral("quantityType"), QStringLiteral("quantity type"), samples,
        QStringLiteral("The physical quantity that is represented by the point cloud. This property is "
                       "automatically set based on the chosen type in the import dialog."),
        false);
    if (type)
        type->m_EnumInfo.disableAll()
            ->enable(TensorFieldEnums::Temperature)
            ->enable(TensorFieldEnums::Velocity)
            ->enable(TensorFieldEnums::HeatFlux)
            ->enable(TensorFieldEnums::HeatTransferCoefficient);
    addProperty(QStringLiteral("componentOneColumnName"), QStringLiteral("component one column"), samples,
        QStringLiteral("The column name of the first component of the quantity."), false);
    addProperty(QStringLiteral("componentTwoColumnName"), QStringLiteral("component two column"), samples,
        QStringLiteral("The column name of the second component of the quantity."), false);
    addProperty(QStringLiteral("componentThreeColumnName"), QStringLiteral("component three column"), samples,
        QStringLiteral("The column name of the third component of the quantity."), false);
    addProperty(QStringLiteral("quantityUnit"), QStringLiteral("dimensionless unit"), samples,
        QStringLiteral("Specifies the unit in which the imported quantity is specified."), false);
    enableDisableProperties();
}

void PointCloudResource::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Samples"), false);
}

void PointCloudResource::enableDisableProperties()
{
    Spatial::enableDisableProperties();
    if (!m_quantity)
        return;
    static const char* const kComponents[3]
        = { "componentOneColumnName", "componentTwoColumnName", "componentThreeColumnName" };
    const bool vector = m_quantity->isVector();
    for (int k = 0; k < 3; ++k) {
        PropertyMetaInfo* info = propertyMetaInfo(QString::fromLatin1(kComponents[k]));
        if (!info)
            continue;
        info->m_Writable = k == 0 || vector;
        if (k == 0 || vector) {
            info->m_DisplayName = m_quantity->m_componentDisplayNames[k];
            info->m_Description = m_quantity->m_componentHelpTexts[k];
        }
    }
    if (PropertyMetaInfo* unit = propertyMetaInfo(QStringLiteral("quantityUnit")))
        unit->m_DisplayName = m_quantity->m_unitDisplayName;
}

Constants::ReturnType PointCloudResource::setColor(const Color32& color)
{
    m_boundingBox.setCurrentColor(color.asRgbaF());
    if (isInitialized() && !m_treeOutdated && !m_boundingBox.isEmpty() && m_points.m_bvh.root()) {
        m_boundingBox.clear();
        m_boundingBox.addAABB(m_points.m_bvh.root()->m_aabb);
    }
    return Spatial::setColor(color);
}

void PointCloudResource::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (!m_treeOutdated && !m_boundingBox.isEmpty())
        drawables.push_back(&m_boundingBox);
}

// The quantity.

std::string PointCloudResource::quantityName() const
{
    return m_quantity ? m_quantity->quantityName() : std::string("None");
}

TensorFieldEnums::QuantityType PointCloudResource::quantityType() const
{
    if (!m_quantity)
        throwCritical<std::runtime_error>("An interface has to be defined!");
    return m_quantity->quantityType();
}

void PointCloudResource::setQuantityType(TensorFieldEnums::QuantityType type)
{
    if (!m_quantity || m_quantity->quantityType() != type) {
        std::unique_ptr<PointCloudResourceQuantityInterface> kind = makeKind(type, this);
        if (kind) {
            // The new kind registers its statistics before the old one leaves, as a replacement does.
            m_quantity = std::move(kind);
            m_tensorFieldOutput.setLabel(slotLabel(type));
            if (!unitMatchesWithInterface(m_quantityUnit))
                setQuantityUnit(defaultUnit(type));
        } else {
            m_quantity.reset();
            m_tensorFieldOutput.setLabel(QStringLiteral("TensorField"));
        }
    }
    if (SceneContext* owner = sceneContext()) {
        owner->changeFlag().setDirty();
        owner->notifySceneChanged();
    }
    enableDisableProperties();
}

void PointCloudResource::setQuantityUnit(const Units::Unit& unit)
{
    m_quantityUnit = unit;
    if (!unitMatchesWithInterface(unit)) {
        if (sameCategory(unit, units::temperature::kelvin()))
            setQuantityType(TensorFieldEnums::Temperature);
        else if (baseUnitIs(unit, Units::Types::WattsPerSquareMeter()))
            setQuantityType(TensorFieldEnums::HeatFlux);
        else if (baseUnitIs(unit, Units::Types::WattsPerSquareMeterKelvin()))
            setQuantityType(TensorFieldEnums::HeatTransferCoefficient);
        else if (sameCategory(unit, units::velocity::meters_per_second()))
            setQuantityType(TensorFieldEnums::Velocity);
    }
    enableDisableProperties();
    updateStatistics();
}

bool PointCloudResource::unitMatchesWithInterface(const Units::Unit& unit) const
{
    return m_quantity && sameCategory(unit, m_quantity->internalUnit());
}

Units::Unit PointCloudResource::internalQuantityUnit() const
{
    return m_quantity ? m_quantity->internalUnit() : m_quantityUnit;
}

// Columns.

void PointCloudResource::setPositionalUnit(const Units::Unit& unit)
{
    m_positionalUnit = unit;
    m_treeOutdated = true;
}

void PointCloudResource::setPositionColumnName(int axis, const QString& name)
{
    m_positionColumnNames[static_cast<std::size_t>(axis)] = name;
    m_treeOutdated = true;
}

std::vector<std::string> PointCloudResource::columnNames() const
{
    std::vector<std::string> names;
    for (const QString& name : m_positionColumnNames)
        names.push_back(name.toStdString());
    for (const QString& name : m_componentColumnNames)
        if (!name.isEmpty())
            names.push_back(name.toStdString());
    return names;
}

BufferSet::TypedBuffer<float>* PointCloudResource::getUserBuffer(const QString& name)
{
    return const_cast<BufferSet::TypedBuffer<float>*>(std::as_const(*this).getUserBuffer(name));
}

const BufferSet::TypedBuffer<float>* PointCloudResource::getUserBuffer(const QString& name) const
{
    const BufferSet::AbstractBuffer* column = m_points.m_bufferSet.findBuffer(userColumnName(name));
    if (!column || !column->isEnabled())
        return nullptr;
    if (column->typeIndex() != std::type_index(typeid(float)))
        throwCritical<std::invalid_argument>("Buffer has wrong type!");
    return static_cast<const BufferSet::TypedBuffer<float>*>(column);
}

std::pair<float, float> PointCloudResource::getBufferMinMax(const QString& name) const
{
    // Without a kind there is no unit to give the range in.
    const BufferSet::TypedBuffer<float>* column = m_quantity ? getUserBuffer(name) : nullptr;
    if (!column)
        return { 0.0f, 0.0f };
    const float* values = column->typedData();
    const std::size_t count = m_points.m_bufferSet.numItems();
    constexpr float kLargest = std::numeric_limits<float>::max();
    std::pair<float, float> range { kLargest, -kLargest };
    if (count > 0 && values)
        range = ParallelUtils::getMinMax(count, [values](std::size_t i) { return values[i]; });
    // NaN compares false both ways and never enters the range: no item or only NaN leaves the start values.
    if (range.first == kLargest)
        return { 0.0f, 0.0f };
    const Units::Unit internal = internalQuantityUnit();
    return { static_cast<float>(m_quantityUnit.convertTo(internal, range.first)),
        static_cast<float>(m_quantityUnit.convertTo(internal, range.second)) };
}

void PointCloudResource::updateStatistics()
{
    if (!isInitialized())
        return;
    if (m_quantity) {
        if (m_quantity->isVector()) {
            Math::vec3f minimum, maximum;
            for (int k = 0; k < 3; ++k) {
                const auto [low, high] = getBufferMinMax(m_componentColumnNames[static_cast<std::size_t>(k)]);
                minimum[k] = low;
                maximum[k] = high;
            }
            m_quantity->log(minimum, maximum);
        } else {
            const auto [low, high] = getBufferMinMax(m_componentColumnNames[0]);
            m_quantity->log(low, high);
        }
    }
    if (m_samplesStatistic) {
        m_samplesStatistic->updateForAverageReduction();
        m_samplesStatistic->logFloat(static_cast<float>(m_points.m_bufferSet.numItems()));
    }
}

// Import and cache.

QString PointCloudResource::cacheFilePath() const
{
    return m_cacheItem ? m_cacheItem->absolutePath() : QString();
}

void PointCloudResource::importFromCSV(
    const QString& path, ProgressInterface* progress, const char& separator, const ColumnCallback& perBuffer)
{
    // A link that leads round in a circle is there, not missing: the table reader names it.
    if (path.isEmpty() || (!QFile::exists(path) && notRegularFileCause(path).isEmpty()))
        throw FileNotFoundError(
            "Cannot import the PointCloudResource, because the file does not exist: " + path.toStdString());
    // The file is read into a storage of its own, which replaces the cloud only once the file was read and its
    // cache written: a refused file, an abort or a cache that cannot be written leave the cloud, its flags and its
    // cache file as they were, so that the cloud in memory is always the one on disk. Every header is named
    // "User_<header>" as it is read, so that no header reaches the storage's own "Position" and
    // "SmoothingRadius" and a header "User_T" stays apart from the header "T" ("User_User_T" and "User_T").
    AdaptivePointCloud staging;
    BufferSet& set = staging.m_bufferSet;
    // An empty cell has no value a cloud could use: 0 would be a position at the origin or 0 K.
    BufferSetImport target(&set, kUserPrefix, false);
    const int status = CsvInterface::readCSV(
        &target, path.toStdString(), separator, std::numeric_limits<std::size_t>::max(), progress);
    if (status == CsvInterface::ReturnFail)
        throw InvalidFileError(
            "Could not parse the CSV file properly for the PointCloudResource: " + path.toStdString());
    if (status == CsvInterface::ReturnAborted || (progress && progress->getAbortRequested()))
        return;
    // The samples are the configured columns' values: a file without one would import as zeros.
    const int components = m_quantity ? (m_quantity->isVector() ? 3 : 1) : 0;
    for (int k = 0; k < components; ++k) {
        const QString& name = m_componentColumnNames[static_cast<std::size_t>(k)];
        if (!name.isEmpty() && !set.findBuffer(userColumnName(name))) {
            QStringList headers;
            for (const auto& column : set.buffers())
                if (column->name().rfind(kUserPrefix, 0) == 0)
                    headers << QString::fromStdString(column->name().substr(kUserPrefix.size()));
            throwCritical<InvalidFileError>(
                QStringLiteral("The CSV file %1 has no column \"%2\"; its header names %3.")
                    .arg(path, name,
                        headers.isEmpty()
                            ? QStringLiteral("none")
                            : QStringLiteral("\"") + headers.join(QStringLiteral("\", \"")) + QStringLiteral("\""))
                    .toStdString());
        }
    }
    if (m_quantity && m_quantity->quantityType() == TensorFieldEnums::Temperature)
        refuseTemperaturesBelowAbsoluteZero(set, m_componentColumnNames[0], m_quantityUnit, path);
    const auto imported = [](const BufferSet::AbstractBuffer& column) {
        return column.isEnabled() && column.name().rfind(kUserPrefix, 0) == 0;
    };
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : set.buffers())
        if (imported(*column))
            column->setFlags(column->flags() | kImportedColumnFlags);

    const QString cachePath = cacheFilePath();
    const std::string writeError
        = "Unable to write binary point cloud file for the PointCloudResource: " + cachePath.toStdString() + "!";
    if (cachePath.isEmpty() || !QDir().mkpath(QFileInfo(cachePath).path()))
        throw InvalidFileError(writeError);
    // The stream writer patches byte counts, so the stream is assembled in memory and then replaces the file
    // in one rename: a reader never meets half a cache.
    std::ostringstream bytes(std::ios::out | std::ios::binary);
    const std::int32_t version = kCacheVersion;
    bytes.write(reinterpret_cast<const char*>(&version), sizeof(version));
    set.writeToStream(bytes, 0, BufferSet::kFlagPersistent);
    const std::string content = bytes.str();
    FileReplacement file(cachePath);
    if (!file.open())
        throw InvalidFileError(writeError);
    file.stream().write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!file.commit())
        throw InvalidFileError(writeError);

    clearStatisticsSnapshot();
    m_separator = separator;
    m_points.adoptBufferset(staging);
    m_treeOutdated = true;
    m_cachePending = false;
    m_cacheError.clear();
    m_reportedCacheProblem.clear();
    m_componentColumns = { nullptr, nullptr, nullptr };
    const bool vector = m_quantity && m_quantity->isVector();
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_points.m_bufferSet.buffers()) {
        if (!imported(*column))
            continue;
        const std::string header = column->name().substr(kUserPrefix.size());
        if (header == m_componentColumnNames[0].toStdString())
            perBuffer(column.get(), 0);
        if (vector && header == m_componentColumnNames[1].toStdString())
            perBuffer(column.get(), 1);
        if (vector && header == m_componentColumnNames[2].toStdString())
            perBuffer(column.get(), 2);
    }
    updateStatistics();
}

void PointCloudResource::dropCachedColumns()
{
    m_points.resetBufferset();
    m_treeOutdated = true;
    m_componentColumns = { nullptr, nullptr, nullptr };
}

void PointCloudResource::loadCachedPointCloudFile()
{
    if (!m_cachePending)
        return;
    const QString path = cacheFilePath();
    std::ifstream in;
    const bool opened = openDataFile(in, path);
    // Every access asks again while the read is pending; the same problem is reported once.
    const auto reportOnce = [this](const std::string& text) {
        if (m_reportedCacheProblem == text)
            return;
        m_reportedCacheProblem = text;
        logCritical(text);
    };
    if (!opened) {
        reportOnce("Unable to load binary point cloud file " + path.toStdString() + "!");
        updateStatistics();
        return;
    }
    std::int32_t version = 0;
    // A file shorter than its version number counts as another version.
    if (!in.read(reinterpret_cast<char*>(&version), sizeof(version)) || version != kCacheVersion) {
        reportOnce("Could not read point cloud file because version does not match!");
        updateStatistics();
        return;
    }
    try {
        m_points.m_bufferSet.loadFromStream(in, BufferSet::ADD, BufferSet::kFlagPersistent, 0, false);
        m_cachePending = false;
        m_cacheError.clear();
        m_reportedCacheProblem.clear();
        m_treeOutdated = true;
    } catch (const std::exception& error) {
        // Never half filled: the storage is left empty and the next access tries again.
        dropCachedColumns();
        m_cacheError = "The point cloud file " + path.toStdString() + " is damaged: " + error.what();
        logCritical(m_cacheError);
    }
    updateStatistics();
}

bool PointCloudResource::handleLegacyColumnNames(const QString& columnName, unsigned componentIndex, bool isTemperature)
{
    if (componentIndex > 2)
        return false;
    std::ifstream in;
    if (!openDataFile(in, cacheFilePath()))
        return false;
    std::int32_t version = 0;
    // The stream of another version is not ours to read: its bytes would be taken for column names.
    if (!in.read(reinterpret_cast<char*>(&version), sizeof(version)) || version != kCacheVersion) {
        logCritical("Could not read point cloud file because version does not match!");
        return false;
    }
    std::vector<std::string> names;
    try {
        BufferSet::getPresentBuffersInStream(in, &names);
    } catch (const std::exception& error) {
        logCritical("The point cloud file " + cacheFilePath().toStdString() + " is damaged: " + error.what());
        return true;
    }
    if (std::find(names.begin(), names.end(), userColumnName(columnName)) != names.end()) {
        m_componentColumnNames[componentIndex] = columnName;
        setQuantityType(isTemperature ? TensorFieldEnums::Temperature : TensorFieldEnums::Velocity);
    }
    return true;
}

// Sampling.

void PointCloudResource::prepareAccess()
{
    if (!m_quantity)
        throwCritical<std::runtime_error>("An interface has to be defined!");
    loadCachedPointCloudFile();
    if (!m_cacheError.empty())
        throwCritical<InvalidFileError>(m_cacheError);
    buildBVH();
    m_inverseWorldTransform = transform().inverted();
    const AffineConversion toBase(m_quantityUnit, m_quantityUnit.category().baseUnit());
    m_toBaseFactor = toBase.factor;
    m_toBaseOffset = toBase.offset;
    m_componentColumns = { nullptr, nullptr, nullptr };
    const int components = m_quantity && m_quantity->isVector() ? 3 : 1;
    for (int k = 0; k < components; ++k) {
        const QString& name = m_componentColumnNames[static_cast<std::size_t>(k)];
        const BufferSet::TypedBuffer<float>* column = getUserBuffer(name);
        if (!column) {
            m_componentColumns = { nullptr, nullptr, nullptr };
            throwCritical<std::runtime_error>("Could not find " + name.toStdString() + "!");
        }
        m_componentColumns[static_cast<std::size_t>(k)] = column->typedData();
    }
}

void PointCloudResource::buildBVH()
{
    if (!m_treeOutdated)
        return;
    std::array<const float*, 3> coordinates {};
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const BufferSet::TypedBuffer<float>* column = getUserBuffer(m_positionColumnNames[axis]);
        // Without its positions the cloud would answer every query with the fallback while the run goes on.
        if (!column)
            throwCritical<InvalidFileError>("Could not find " + m_positionColumnNames[axis].toStdString() + "!");
        coordinates[axis] = column->typedData();
    }

    const auto count = static_cast<std::int64_t>(m_points.m_bufferSet.numItems());
    Math::vec3f* positions = m_points.m_positions.data();
    const AffineConversion toMetres(m_positionalUnit, m_positionalUnit.category().baseUnit());
    std::atomic<bool> finite { true };
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < count; ++i) {
        Math::vec3f p;
        for (int axis = 0; axis < 3; ++axis)
            p[axis] = static_cast<float>(toMetres(coordinates[static_cast<std::size_t>(axis)][i]));
        // Beyond this a box of two points overflows single precision.
        constexpr float kLargestCoordinate = 1e30f;
        if (!(std::abs(p[0]) <= kLargestCoordinate && std::abs(p[1]) <= kLargestCoordinate
                && std::abs(p[2]) <= kLargestCoordinate))
            finite.store(false, std::memory_order_relaxed);
        positions[i] = p;
    }
    if (!finite.load())
        throwCritical<InvalidFileError>(
            "The point cloud holds a position that is not a finite number; its points are not used!");

    m_points.buildBVH(kLeafSize);
    m_boundingBox.clear();
    m_boundingBox.setCurrentColor(color().asRgbaF());
    if (const BVHNode* root = m_points.m_bvh.root(); root && count > 0)
        m_boundingBox.addAABB(root->m_aabb);
    m_treeOutdated = false;
}

Math::vec3f PointCloudResource::toCloudFrame(const Math::vec3d& position) const
{
    return transformed(m_inverseWorldTransform, position);
}

double PointCloudResource::interpolateScalar(const Math::vec3d& position, const float* column, double fallback) const
{
    const auto f = static_cast<float>(fallback);
    if (!column || m_treeOutdated)
        return f;
    return m_points.lookup<float>(toCloudFrame(position), column, f);
}

double PointCloudResource::getScalarAtPos(const Math::vec3d& position, const double& fallback) const
{
    return interpolateScalar(position, m_componentColumns[0], fallback);
}

Math::vec3d PointCloudResource::getVectorAtPos(const Math::vec3d& position, const Math::vec3d& fallback) const
{
    if (m_treeOutdated || !m_componentColumns[0] || !m_componentColumns[1] || !m_componentColumns[2])
        return fallback;
    const auto fromBase
        = [this](double value) { return static_cast<float>((value - m_toBaseOffset) / m_toBaseFactor); };
    const Math::vec3f cloudFallback(fromBase(fallback[0]), fromBase(fallback[1]), fromBase(fallback[2]));
    const AdaptivePointCloud::ComponentColumns columns { m_componentColumns[0], m_componentColumns[1],
        m_componentColumns[2] };
    const Math::vec3f value = m_points.lookup(toCloudFrame(position), columns, cloudFallback);
    const auto toBase = [this](float v) { return m_toBaseFactor * static_cast<double>(v) + m_toBaseOffset; };
    return Math::vec3d(toBase(value[0]), toBase(value[1]), toBase(value[2]));
}

void PointCloudResource::exportScalarToBuffer(double fallback, unsigned long count,
    BufferSet::TempTypedBufferRef<const Math::vec3f> positions, BufferSet::TypedBufferRef<float>& target)
{
    prepareAccess();
    const Units::Unit internal = internalQuantityUnit();
    const auto cloudFallback = static_cast<float>(internal.convertTo(m_quantityUnit, fallback));
    const AffineConversion toInternal(m_quantityUnit, internal);
    const Math::vec3f* points = positions.data();
    float* values = target.data();
    if (count == 0 || !points || !values)
        return;
    const float* column = m_componentColumns[0];
    const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel for schedule(guided, 1)
    for (std::int64_t i = 0; i < n; ++i)
        values[i]
            = static_cast<float>(toInternal(interpolateScalar(Math::cast<double>(points[i]), column, cloudFallback)));
}

} // namespace Merix::Core
