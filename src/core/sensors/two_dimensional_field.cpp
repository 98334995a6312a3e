#include "core/sensors/two_dimensional_field.h"

#include "core/fields/gravity.h"
#include "core/objects/coloring_properties.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_system_helper.h"
#include "core/utility/math/rotation_utils.h"

#include <QtCore/QDebug>

#include <units.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

/// Keeps a scale that is already a whole number of cells from rounding up by one cell.
constexpr double kSnapTolerance = 2.220446049250313e-15;
/// The unique id the scene gives its static gravity.
constexpr std::uint32_t kStaticGravityId = 800;
constexpr double kDegreesPerRadian = 57.29577951308232;

} // namespace

TwoDimensionalField::TwoDimensionalField(PluginFactory* factory)
    : ParticleSensor(factory)
    , ColorGradientInterfaceImpl(Units::Unit::dimensionless())
    , m_colorMapper(ColorMapper::createDefault3ColorMapper(0.0, 1.0))
{
    m_colorMapper.m_exponent = 1.0;
    // Cells without a value are drawn in the object colour.
    setColor(Color32(0, 0, 0, 255));
    alignToDefaultGravity();
    int cellsX = 0;
    int cellsZ = 0;
    checkedCellCounts(scale(), m_cellSize, cellsX, cellsZ);
    setCellCounts(cellsX, cellsZ);
    adjustImageBuffer();
    resetImageBuffer();
    m_imageStorageItem = registerStorage(
        Storage::modelFrameBased(this, Storage::Category::Results).objectDir().frameFile(QStringLiteral("png")));
}

TwoDimensionalField::~TwoDimensionalField() = default;

void TwoDimensionalField::onColoringChanged()
{
    regenerateImageNow();
    setStatisticsChanged();
}

bool TwoDimensionalField::isEmpty() const
{
    return true;
}

bool TwoDimensionalField::showColorGradient() const
{
    if (colorGradientVisibility() == ShowColorGradient::Never)
        return false;
    return !isEmpty() || colorGradientVisibility() == ShowColorGradient::Always;
}

Constants::ReturnType TwoDimensionalField::setScale(const Math::vec3d& newScale)
{
    if (!(newScale[0] > 0.0) || !(newScale[2] > 0.0))
        return Constants::ReturnType::ReturnFail;
    Math::vec3d handedOn = newScale;
    if (isInitialized() && hasInitializedScene()) {
        const auto snap
            = [this](double extent) { return std::ceil((extent - kSnapTolerance) / m_cellSize) * m_cellSize; };
        handedOn = Math::vec3d(snap(newScale[0]), 1.0, snap(newScale[2]));
        // An extent far below one cell snaps to none: the field would have no cell.
        if (!(handedOn[0] > 0.0) || !(handedOn[2] > 0.0)) {
            qWarning().noquote() << QStringLiteral("%1: an extent of (%2, %3) holds no cell of %4 m.")
                                        .arg(objectName())
                                        .arg(newScale[0])
                                        .arg(newScale[2])
                                        .arg(m_cellSize);
            return Constants::ReturnType::ReturnFail;
        }
    }
    const Constants::ReturnType result = ParticleSensor::setScale(handedOn);
    if (result == Constants::ReturnType::ReturnSuccess)
        setLazyUpdateRequired();
    return result;
}

Constants::ReturnType TwoDimensionalField::setColor(const Color32& color)
{
    const Constants::ReturnType result = ParticleSensor::setColor(color);
    if (result == Constants::ReturnType::ReturnSuccess && isInitialized())
        regenerateImageNow();
    return result;
}

Constants::ReturnType TwoDimensionalField::saveFrameData(const SceneState&)
{
    if (!m_saveImage)
        return Constants::ReturnType::ReturnNotChanged;
    const QString path = m_imageStorageItem->absolutePath(Storage::ModelFramePathValues { getCurrentObjectFrame() });
    FileSystemHelper::ensureDirForFile(path);
    // An image that did not reach the disk is no saved frame of the sensor: the pass stops with the reason.
    if (!m_image.save(path.toUtf8()))
        throwCritical<FileIOException>(QStringLiteral("The image \"%1\" of the sensor \"%2\" could not be written (the "
                                                      "message before tells why).")
                                           .arg(path, objectName())
                                           .toStdString());
    return Constants::ReturnType::ReturnSuccess;
}

void TwoDimensionalField::addProperties()
{
    ParticleSensor::addProperties();
    addColoringProperties();
    const QString settings = QStringLiteral("Settings");
    PropertyMetaInfo* info = addProperty(QStringLiteral("cellSize"), QStringLiteral("cell size"), settings,
        QStringLiteral("The size of a (square) cell of the field."), false);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::length::meters {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Positive));
    info = addProperty(QStringLiteral("drawGrid"), QStringLiteral("draw grid"), QStringLiteral("Appearance"),
        QStringLiteral("Whether to display the grid subdivision or not."), false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("saveImage"), QStringLiteral("save image"), settings,
        QStringLiteral("Whether to save the resulting image to the file system or not."), false);
}

void TwoDimensionalField::addPropertyGroups()
{
    ParticleSensor::addPropertyGroups();
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
}

void TwoDimensionalField::addColoringProperties()
{
    ColoringProperties::addThreeKeyProperties(*this, m_automaticRange);
}

void TwoDimensionalField::setAutomaticRange(bool automatic)
{
    if (automatic == m_automaticRange)
        return;
    m_automaticRange = automatic;
    onColoringChanged();
    ColoringProperties::setRangeWritable(*this, m_automaticRange);
}

void TwoDimensionalField::setColoringKeyValue(std::size_t key, double value)
{
    if (storeRangeValue(key, value))
        onColoringChanged();
}

void TwoDimensionalField::setColoringKeyColor(std::size_t key, const Color32& color)
{
    storeRangeColor(key, color);
    onColoringChanged();
}

void TwoDimensionalField::setColoringExponent(double exponent)
{
    if (storeRangeExponent(exponent))
        onColoringChanged();
}

void TwoDimensionalField::setCellSize(double size)
{
    if (!(size > 0.0) || size == m_cellSize)
        return;
    m_cellSize = size;
    setScale(scale());
    setLazyUpdateRequired();
}

void TwoDimensionalField::checkCellCount(std::int64_t cellsX, std::int64_t cellsZ) const
{
    // Counts are at most 2^31 each here, so the product cannot overflow 64 bits.
    if (cellsX > kMaxCells || cellsZ > kMaxCells || cellsX * cellsZ > kMaxCells)
        throwCritical<std::runtime_error>("Unable to allocate memory for " + objectName().toStdString());
}

void TwoDimensionalField::checkedCellCounts(const Math::vec3d& fieldScale, double size, int& cellsX, int& cellsZ) const
{
    const auto count = [](double extent, double cell) -> std::int64_t {
        const float quotient = static_cast<float>(extent / cell);
        if (!std::isfinite(quotient) || quotient > static_cast<float>(kMaxCells))
            return kMaxCells + 1;
        return static_cast<std::int64_t>(std::ceil(quotient));
    };
    const std::int64_t x = count(fieldScale[0], size);
    const std::int64_t z = count(fieldScale[2], size);
    checkCellCount(x, z);
    cellsX = static_cast<int>(x);
    cellsZ = static_cast<int>(z);
}

void TwoDimensionalField::setCellCounts(int cellsX, int cellsZ)
{
    m_cellsX = cellsX;
    m_cellsZ = cellsZ;
    m_invCellsX = 1.0f / static_cast<float>(cellsX);
    m_invCellsZ = 1.0f / static_cast<float>(cellsZ);
}

void TwoDimensionalField::prepareUpdate()
{
    int cellsX = 0;
    int cellsZ = 0;
    checkedCellCounts(scale(), m_cellSize, cellsX, cellsZ);
    setCellCounts(cellsX, cellsZ);
    adjustImageBuffer();
}

void TwoDimensionalField::resetImageBuffer()
{
    ParallelUtils::fill(m_image.m_Pixels.begin(), m_image.m_Pixels.end(), Color32(0, 0, 0, 255));
}

void TwoDimensionalField::adjustImageBuffer()
{
    m_image.m_Width = m_cellsX;
    m_image.m_Height = m_cellsZ;
    m_image.m_Pixels.resize(static_cast<std::size_t>(m_cellsX) * static_cast<std::size_t>(m_cellsZ));
}

void TwoDimensionalField::regenerateImageNow()
{
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    regenerateImage(&list);
    list.execute();
}

Math::vec3d TwoDimensionalField::worldCellCenter(int i, int j) const
{
    const double x = (i + 0.5 - 0.5 * m_cellsX) * static_cast<double>(m_invCellsX);
    const double z = (j + 0.5 - 0.5 * m_cellsZ) * static_cast<double>(m_invCellsZ);
    // transform() recomputes only a stale pose; the updates bring it up to date before they run in parallel.
    return const_cast<TwoDimensionalField*>(this)->transform() * Math::vec3d(x, 0.0, z);
}

void TwoDimensionalField::barycentricCoordinates(
    const Math::vec3f& worldPos, const Math::vec3f& planeDir1, const Math::vec3f& planeDir2, float& u, float& v) const
{
    Math::vec3d axis = storedGlobalOrientation().rotatedVector(Math::vec3d(0.0, 1.0, 0.0));
    axis.normalize();
    const Math::vec3f n = Math::cast<float>(axis);
    const Math::vec3f origin = Math::cast<float>(storedGlobalPosition());
    const float h = origin.dot(n) - worldPos.dot(n);
    const Math::vec3f d = worldPos + h * n - origin;
    u = planeDir1.dot(d) / static_cast<float>(scale()[0]);
    v = planeDir2.dot(d) / static_cast<float>(scale()[2]);
    u = (2.0f * u + 1.0f) * 0.5f;
    v = (2.0f * v + 1.0f) * 0.5f;
}

void TwoDimensionalField::computeBarycentricCoordinates(
    const Math::vec3f& worldPos, const Math::vec3f& planeDir1, const Math::vec3f& planeDir2, float& u, float& v)
{
    updateWorldTransform();
    barycentricCoordinates(worldPos, planeDir1, planeDir2, u, v);
}

void TwoDimensionalField::computeGlobalPositionFromBarycentricCoordinates(
    const Math::vec3f& planeDir1, const Math::vec3f& planeDir2, float u, float v, Math::vec3f& worldPos) const
{
    const auto a = static_cast<float>((2.0 * u - 1.0) * (0.5 * scale()[0]));
    const auto b = static_cast<float>((2.0 * v - 1.0) * (0.5 * scale()[2]));
    worldPos = Math::cast<float>(storedGlobalPosition()) + planeDir1 * a + planeDir2 * b;
}

Math::vec3f TwoDimensionalField::normal()
{
    Math::vec3d axis = globalOrientation().rotatedVector(Math::vec3d(0.0, 1.0, 0.0));
    axis.normalize();
    return Math::cast<float>(axis);
}

void TwoDimensionalField::alignToGravity(const Math::vec3d& gravity)
{
    const double length = gravity.length();
    if (!(length > 0.0))
        return;
    Math::vec3d n = gravity;
    n.normalize();
    int k = 0;
    if (std::abs(n[1]) < std::abs(n[0]))
        k = 1;
    if (std::abs(n[2]) < std::abs(n[k]))
        k = 2;
    Math::vec3d e(0.0, 0.0, 0.0);
    e[k] = 1.0;
    const Math::vec3d v = e - n[k] * n;
    Math::eulerd angles;
    if (v[2] >= 1.0)
        angles = Math::eulerd(std::atan2(n[0], n[1]) * kDegreesPerRadian, 90.0, 0.0);
    else if (v[2] <= -1.0)
        angles = Math::eulerd(-std::atan2(n[0], n[1]) * kDegreesPerRadian, -90.0, 0.0);
    else
        angles = Math::eulerd(std::atan2(-n[2], n[0] * v[1] - n[1] * v[0]) * kDegreesPerRadian,
            std::asin(v[2]) * kDegreesPerRadian, std::atan2(-v[1], v[0]) * kDegreesPerRadian);
    setGlobalOrientation(Math::RotationUtils::quaternionsFromEulerAngles(angles));
}

void TwoDimensionalField::alignToDefaultGravity()
{
    if (!scene())
        return;
    if (const auto* gravity = dynamic_cast<const Gravity*>(sceneContext()->findNode(kStaticGravityId)))
        alignToGravity(gravity->gravity());
}

} // namespace Merix::Core
