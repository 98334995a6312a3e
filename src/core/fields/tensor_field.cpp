#include "core/fields/tensor_field.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/objects/spatial.h"
#include "core/persistence/storage_item.h"
#include "core/scene/scene_state.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>

namespace Merix::Core {

namespace {

using Properties::FloatingPointRange;
using Properties::QuantityInfo;
using Properties::RangeType;

QuantityInfo tensorQuantity(const Units::Unit& unit, RangeType range)
{
    return QuantityInfo(unit, FloatingPointRange<double>::fromType(range));
}

} // namespace

QString TensorField::defaultFileFilter()
{
    return QStringLiteral("Merix Tensor File (*.mxtensor);;Ensight Case File (*.case)");
}

TensorField::TensorField(Spatial* owner, const QString& fileFilter)
    : PropertyHolder(owner, QString())
    , m_spatial(owner)
    , m_colorMapper(ColorMapper::createDefault3ColorMapper(0.0, 10.0))
{
    setCellSize(0.05);
    m_storageItem = owner->registerStorage(
        Storage::variableFile(QStringLiteral("Tensors"), fileFilter, Storage::Category::Resources));
}

TensorField::~TensorField() = default;

int TensorField::tensorDim() const
{
    return 1;
}

void TensorField::resampleGridLazyIfInitialized()
{
    if (m_spatial->isInitialized())
        resampleGrid(false);
}

void TensorField::requestResample()
{
    m_resampleRequested = true;
    resampleGridLazyIfInitialized();
}

// The data file.

FilePath TensorField::tensorFieldPath() const
{
    return m_storageItem->filePathObj();
}

Constants::ReturnType TensorField::setTensorFieldPath(const FilePath& path)
{
    const QString given = path.m_path;
    if (given.isEmpty())
        return Constants::ReturnType::ReturnSuccess;
    QString trimmed = given;
    while (trimmed.endsWith(QLatin1Char('/')) || trimmed.endsWith(QLatin1Char('\\'))
        || trimmed.endsWith(QLatin1String("/.")))
        trimmed.chop(1);
    const QString suffix = QFileInfo(trimmed).suffix().toLower();
    if (suffix != QLatin1String("mxairflow") && suffix != QLatin1String("jxairflow")
        && suffix != QLatin1String("mxtensor") && suffix != QLatin1String("case")) {
        qCritical() << m_spatial->objectName() << "TensorField::setTensorFieldPath: Wrong file ending."
                    << "File name: " << trimmed;
        return Constants::ReturnType::ReturnCannotOpenFile;
    }
    m_storageItem->setPath(given);
    requestResample();
    return Constants::ReturnType::ReturnSuccess;
}

// Storage settings.

void TensorField::setTransientFilesPattern(const QString& pattern)
{
    m_storageA.setFilesPattern(pattern);
    m_storageB.setFilesPattern(pattern);
}

void TensorField::setShowSamplePoints(bool show)
{
    m_showSamplePoints = show;
    enableDisableSubgroups();
    updateTensorFieldDrawable();
}

void TensorField::setCellSize(double size)
{
    // 1e-6 as rounded to single precision.
    if (size == m_storageA.cellSize() || size < static_cast<double>(1e-6f))
        return;
    m_storageA.setCellSize(size);
    m_storageB.setCellSize(size);
    requestResample();
}

void TensorField::setDiscardSamples(SampleDiscarding mode)
{
    if (mode == m_storageA.discardSamples())
        return;
    m_storageA.setDiscardSamples(mode);
    m_storageB.setDiscardSamples(mode);
    enableDisableSubgroups();
    requestResample();
}

void TensorField::setAllowedDeviationFactor(double factor)
{
    if (factor == m_storageA.allowedDeviationFactor())
        return;
    m_storageA.setAllowedDeviationFactor(factor);
    m_storageB.setAllowedDeviationFactor(factor);
    requestResample();
}

void TensorField::setDiscardingValue(double value)
{
    if (value == m_storageA.discardingValue())
        return;
    m_storageA.setDiscardingValue(value);
    m_storageB.setDiscardingValue(value);
    requestResample();
}

void TensorField::setNumLodLevels(int levels)
{
    m_storageA.setNumLodLevels(levels);
    m_storageB.setNumLodLevels(levels);
}

void TensorField::setTensorStorageImplementation(TensorStorageImplementation storage)
{
    if (storage == m_storageImplementation)
        return;
    m_storageImplementation = storage;
    enableDisableProperties();
    requestResample();
}

// Time window.

void TensorField::resetTimes()
{
    // Static data keep their window; only transient data, which are not read yet, have one to fit.
}

double TensorField::getApparentElapsedTime() const
{
    const double t = m_spatial->currentSceneState().m_time;
    const double s = m_dataStartTime;
    const double e = m_dataEndTime;
    const double o = m_offset;
    const double d = m_duration;
    if (t <= o + s)
        return s;
    if (t <= o + s + d && t < o + e)
        return t - o;
    const double r = std::fmod(std::min(t, o + s + d) - (o + s), e - s);
    return r == 0.0 ? e : s + r;
}

// Colouring.

void TensorField::setAutomaticRange(bool automatic)
{
    if (automatic == m_automaticRange)
        return;
    m_automaticRange = automatic;
    updateTensorFieldDrawable();
    updateColorRangePropertyVisibility();
}

void TensorField::setKeyValue(int key, double value)
{
    // Written so that NaN always counts as a change.
    if (value == m_colorMapper.m_keys[key].m_value)
        return;
    m_colorMapper.m_keys[key].m_value = value;
    updateTensorFieldDrawable();
}

void TensorField::setKeyColor(int key, const Color32& color)
{
    m_colorMapper.m_keys[key].setColor(color);
    updateTensorFieldDrawable();
}

void TensorField::setColoringExponent(double exponent)
{
    if (exponent == m_colorMapper.m_exponent)
        return;
    m_colorMapper.m_exponent = exponent;
    updateTensorFieldDrawable();
}

bool TensorField::showColorGradient() const
{
    switch (m_spatial->colorGradientVisibility()) {
    case Object::ShowColorGradient::Never:
        return false;
    case Object::ShowColorGradient::Dynamically:
        return m_showSamplePoints && m_colorMapper.m_keys.size() >= 2;
    case Object::ShowColorGradient::Always:
        break;
    }
    return true;
}

void TensorField::updateColorRangePropertyVisibility()
{
    for (const char* name : { "minColoringRange", "midColoringRange", "maxColoringRange" })
        m_spatial->forPropertyIfExisting(name, [&](PropertyMetaInfo* info) { info->m_Writable = !m_automaticRange; });
}

// Records.

void TensorField::addColoringProperties()
{
    const QString group = QStringLiteral("Coloring");
    struct Record
    {
        const char* name;
        const char* display;
        const char* help;
    };
    static constexpr Record records[] = {
        { "automaticRange", "automatic range", "If true, the coloring range is determined automatically." },
        { "minColoringRange", "min color range",
            "Values lower and equal to this are colorized with the minimum color." },
        { "midColoringRange", "mid color range", "Defines the medium value for the coloring range." },
        { "maxColoringRange", "max color range",
            "Values higher and equal to this are colorized with the maximum color." },
        { "minRangeColor", "min color", "The minimum color." },
        { "midRangeColor", "mid color", "The medium color." },
        { "maxRangeColor", "max color", "The maximum color." },
        { "coloringExponent", "exponent", "Higher values increase the contrast." },
    };
    for (const Record& r : records)
        addProperty(
            QString::fromLatin1(r.name), QString::fromLatin1(r.display), group, QString::fromLatin1(r.help), false);
    updateColorRangePropertyVisibility();
}

void TensorField::addProperties()
{
    const Units::Unit length(units::length::meters {});
    const Units::Unit time(units::time::seconds {});
    const QString import = QStringLiteral("Point cloud import");
    const QString storage = QStringLiteral("Tensor Field Storage");
    const QString transient = QStringLiteral("Transient");

    addProperty(QStringLiteral("showSamplePoints"), QStringLiteral("show sample points"), QStringLiteral("Appearance"),
        QStringLiteral("When enabled, velocities at the positions of the imported sample points will be visualized. "
                       "The velocities displayed at each respective location is not taken from the imported file but "
                       "instead interpolated from the constructed vector grid."),
        false);
    addColoringProperties();
    addProperty(QStringLiteral("tensorFieldPath"), QStringLiteral("tensor field path"), import,
        QStringLiteral("Path to the tensor field file. Manually setting this will not generate .mxtensor files. Use "
                       "the import dialog."),
        false);
    PropertyMetaInfo* info
        = addProperty(QStringLiteral("transientFilesPattern"), QStringLiteral("transient files pattern"), import,
            QStringLiteral("Provides the files pattern for transient data (is set automatically)."), false);
    info->m_ShowInPropertyEditor = false;
    addProperty(QStringLiteral("tensorStorageImplementation"), QStringLiteral("tensor storage implementation"), storage,
        QStringLiteral("Specifies which implementation should be used for storing the vector field."), false);
    info = addProperty(QStringLiteral("cellSize"), QStringLiteral("cell size"), storage,
        QStringLiteral("The cell size of the uniform grid used for interpolating the vector values. When using the "
                       "gridless storage mode, this parameter only affects the visualization of connected air flow "
                       "visualizers and not the actual simulation."),
        false);
    info->m_QuantityInfo = tensorQuantity(length, RangeType::Positive);
    addProperty(QStringLiteral("discardSamples"), QStringLiteral("discard samples"), import,
        QStringLiteral("Signals if samples that deviate too much from the mean are discarded when building the grid. "
                       "The maximal allowed deviation factor can be set in the subgroup Deviation Settings."),
        false);
    addProperty(QStringLiteral("allowedDeviationFactor"), QStringLiteral("maximal deviation"),
        QStringLiteral("Deviation Settings"),
        QStringLiteral("Standard deviation factor defining the maximal deviation of a sample from the mean so it is "
                       "not discarded."),
        false);
    addProperty(QStringLiteral("discardingValue"), QStringLiteral("max. vec. length"),
        QStringLiteral("Discard Settings"),
        QStringLiteral("Vector samples with lengths above this value will be discarded."), false);
    addProperty(QStringLiteral("numLodLevels"), QStringLiteral("num lod levels"), import,
        QStringLiteral("Specifies the number of Lod levels in the point cloud."), false);
    info = addProperty(QStringLiteral("dataStartTime"), QStringLiteral("start time"), transient,
        QStringLiteral("Specifies the first timestamp from the imported data to be used. Should be greater than the "
                       "imported 'start time'."),
        false);
    info->m_QuantityInfo = tensorQuantity(time, RangeType::NonNegative);
    info = addProperty(QStringLiteral("dataEndTime"), QStringLiteral("end time"), transient,
        QStringLiteral("Specifies the last timestamp from the imported data to be used. Should be smaller than the "
                       "imported 'end time'."),
        false);
    info->m_QuantityInfo = tensorQuantity(time, RangeType::NonNegative);
    info = addProperty(QStringLiteral("offset"), QStringLiteral("offset"), transient,
        QStringLiteral("Specifies the offest of the airflow on the timeline. The airflow will start at 'start time' + "
                       "'offset'."),
        false);
    info->m_QuantityInfo = tensorQuantity(time, RangeType::Unbounded);
    info = addProperty(QStringLiteral("duration"), QStringLiteral("duration"), transient,
        QStringLiteral("Specifies the duration of the transient airflow. Should be at least equal to 'end time' - "
                       "'start time'. If it is greater, the airflow sequence is looped."),
        false);
    info->m_QuantityInfo = tensorQuantity(time, RangeType::NonNegative);
    addProperty(QStringLiteral("cellLimit"), QStringLiteral("cell limit"), storage,
        QStringLiteral("Sets the maximum number of cells (in millions) for the top grid level to prevent allocation of "
                       "too much RAM."),
        false);
    // Through the virtual slot, so that an owner's rules apply.
    enableDisableProperties();
}

void TensorField::addPropertyGroups()
{
    addChildGroup(QStringLiteral("Sample Points"), QStringLiteral("Appearance"), false);
    addChildGroup(QStringLiteral("Coloring"), QStringLiteral("Appearance"), false);
    addChildGroup(QStringLiteral("Tensor Field Storage"), QStringLiteral("General"), false);
    const QString import = QStringLiteral("Point cloud import");
    addTopLevelGroup(import, false);
    for (const char* group : { "Deviation Settings", "Discard Settings", "Transient" })
        addChildGroup(QString::fromLatin1(group), import, false);
    enableDisableSubgroups();
}

void TensorField::enableDisableProperties()
{
    const bool grid = m_storageImplementation == Grid;
    for (const char* name : { "numLodLevels", "cellSize", "cellLimit" })
        setShowInPropertyEditor(name, grid);
}

void TensorField::enableDisableSubgroups()
{
    const SampleDiscarding mode = discardSamples();
    setPropertyGroupEnabled(
        QStringLiteral("Deviation Settings"), mode == TrilinearInterpolationGrid::StandardDeviation);
    setPropertyGroupEnabled(QStringLiteral("Discard Settings"), mode == TrilinearInterpolationGrid::FixedValue);
    setPropertyGroupEnabled(QStringLiteral("Sample Points"), m_showSamplePoints);
    setPropertyGroupEnabled(QStringLiteral("Transient"), m_transient);
}

void TensorField::updateProperties()
{
    if (m_transient)
        resampleGridLazyIfInitialized();
}

void TensorField::addToMemoryConsumption(Utility::MemoryConsumption& report) const
{
    const auto megabytes
        = [](std::uint64_t bytes) { return static_cast<float>(static_cast<double>(bytes) / 1048576.0); };
    report.insertConsumer(QStringLiteral("airflow grid 1"), megabytes(m_storageA.byteSize()));
    if (m_transient)
        report.insertConsumer(QStringLiteral("airflow grid 2"), megabytes(m_storageB.byteSize()));
}

} // namespace Merix::Core
