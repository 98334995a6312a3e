#include "core/fields/tensor_field.h"

#include "core/fields/airflow_import.h"
#include "core/fields/vector_field_gridless.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/objects/spatial.h"
#include "core/storage/storage_item.h"
#include "core/tables/csv_interface.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

using Properties::FloatingPointRange;
using Properties::QuantityInfo;
using Properties::RangeType;

QuantityInfo tensorQuantity(const Units::Unit& unit, RangeType range)
{
    return QuantityInfo(unit, FloatingPointRange<double>::fromType(range));
}

/// Why a case file that parsed gives a field nothing to play (empty when it does): a file that is empty or was cut
/// before its time steps parses as a valid description without any.
QString unusableTransientData(const CaseFileInfo& description)
{
    bool steps = false;
    for (const auto& [number, set] : description.timeSets) {
        for (const double time : set.timeValues)
            if (!std::isfinite(time))
                return QStringLiteral("time set %1 holds a time that is not a finite number").arg(number);
        steps = steps || std::min(set.timeValues.size(), set.fileNumbers.size()) > 0;
    }
    if (!steps)
        return QStringLiteral("it describes no time step (a time value with its file number)");
    return {};
}

} // namespace

QString TensorField::defaultFileFilter()
{
    return QStringLiteral("Merix Tensor File (*.mxtensor);;Ensight Case File (*.case)");
}

TensorField::TensorField(Spatial* owner, const QString& fileFilter)
    : PropertyHolder(owner, QString())
    , m_spatial(owner)
    , m_extentInput(owner, owner)
    , m_storageA(std::make_unique<AbstractVectorFieldStorage>())
    , m_storageB(std::make_unique<AbstractVectorFieldStorage>())
    , m_colorMapper(ColorMapper::createDefault3ColorMapper(0.0, 10.0))
{
    m_extentInput.setLabel(QStringLiteral("Extent"));
    // A new or lost bound changes which samples are kept. A lost one only marks the rebuild: it may be lost while
    // the owner is being destroyed.
    m_extentInput.registerAddCallback([this](Spatial*) { requestResample(); });
    m_extentInput.registerRemoveCallback([this](Spatial*) { m_resampleRequested = true; });
    setCellSize(0.05);
    m_storageItem = owner->registerStorage(
        Storage::variableFile(fileFilter, QStringLiteral("Tensors"), Storage::Category::Resources));
}

TensorField::~TensorField() = default;

int TensorField::tensorDim() const
{
    return 1;
}

Spatial* TensorField::extentObject() const
{
    if (m_extentInput.size() == 0)
        return nullptr;
    return static_cast<ExtentsSlot::Input::Mirror*>(m_extentInput.getConnection(0))->getSlotObject();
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
    if (QFileInfo(given).isRelative() && !m_spatial->scene()) {
        qCritical() << m_spatial->objectName()
                    << "TensorField::setTensorFieldPath: No scene to resolve the relative path. File name: " << given;
        return Constants::ReturnType::ReturnFail;
    }
    const QString resolved = path.absolutePath(m_spatial->sceneDataDirectory());
    const QString suffix = QFileInfo(resolved).suffix().toLower();
    if (suffix == QLatin1String("mxairflow") || suffix == QLatin1String("jxairflow")
        || suffix == QLatin1String("mxtensor")) {
        const QString previousPath = m_storageA->filePath();
        const bool wasTransient[2] = { m_storageA->transient(), m_storageB->transient() };
        // A field that held transient data would otherwise take the static file for a slice not due for reload.
        m_storageA->setTransient(false);
        m_storageB->setTransient(false);
        m_storageA->setFilePath(resolved);
        if (!loadStaticTensorField()) {
            m_storageA->setFilePath(previousPath);
            m_storageA->setTransient(wasTransient[0]);
            m_storageB->setTransient(wasTransient[1]);
            return Constants::ReturnType::ReturnCannotOpenFile;
        }
    } else if (suffix != QLatin1String("case")) {
        qCritical() << m_spatial->objectName() << "TensorField::setTensorFieldPath: Wrong file ending."
                    << "File name: " << resolved;
        return Constants::ReturnType::ReturnCannotOpenFile;
    }
    const Constants::ReturnType result = setTransientManager(resolved, suffix);
    if (result != Constants::ReturnType::ReturnSuccess)
        return result;
    m_storageItem->setPath(given);
    requestResample();
    return result;
}

bool TensorField::loadStaticTensorField()
{
    const bool loaded = m_storageA->loadSamplesFromFile() == Constants::ReturnType::ReturnSuccess;
    updateTensorFieldDrawable();
    return loaded;
}

Constants::ReturnType TensorField::setTransientManager(const QString& path, const QString& suffix)
{
    CaseFileInfo description;
    if (suffix == QLatin1String("case")) {
        description = EnsightImport(path).caseFileInfo();
        if (!description.valid) {
            qCritical() << m_spatial->objectName()
                        << "TensorField::setTensorFieldPath: Could not read Ensight case file for transient tensor "
                           "field. File name: "
                        << path;
            return Constants::ReturnType::ReturnFail;
        }
        if (const QString problem = unusableTransientData(description); !problem.isEmpty()) {
            logCritical(QStringLiteral("%1 TensorField::setTensorFieldPath: The Ensight case file %2 cannot give a "
                                       "transient tensor field its data: %3.")
                            .arg(m_spatial->objectName(), path, problem)
                            .toStdString());
            return Constants::ReturnType::ReturnFail;
        }
    }
    m_transientDescription = std::move(description);
    m_transient = m_transientDescription.valid;
    updateCache();
    enableDisableSubgroups();
    for (AbstractVectorFieldStorage* storage : { m_storageA.get(), m_storageB.get() }) {
        storage->setTransient(m_transient);
        storage->setFilePath(path);
    }
    return Constants::ReturnType::ReturnSuccess;
}

// CSV import.

void TensorField::importFromCSV(
    const QString& path, ProgressInterface* progress, char separator, const std::vector<std::string>& columnHeaders)
{
    const QFileInfo input(path);
    // A link that leads round in a circle is there, not missing: it is refused with its cause below.
    if (path.isEmpty() || (!input.exists() && notRegularFileCause(path).isEmpty()))
        throwCritical<FileNotFoundError>(
            ("Cannot import the Tensor Field, because the file does not exist: " + path).toStdString());
    const std::size_t expected = static_cast<std::size_t>(tensorDim()) + 3;
    const auto quoted = [](const QStringList& names) {
        return names.isEmpty() || names == QStringList { QString() }
            ? QStringLiteral("none")
            : QStringLiteral("\"") + names.join(QStringLiteral("\", \"")) + QStringLiteral("\"");
    };
    QStringList given;
    for (const std::string& name : columnHeaders)
        given << QString::fromStdString(name);
    if (columnHeaders.size() != expected)
        throwCritical<std::runtime_error>(
            QStringLiteral("The CSV import of %1 takes %2 column names, the x, y and z position columns and then the "
                           "%3 value columns; it was given %4: %5.")
                .arg(path)
                .arg(expected)
                .arg(expected - 3)
                .arg(columnHeaders.size())
                .arg(quoted(given))
                .toStdString());
    const QString target
        = QDir::cleanPath(input.absolutePath() + QLatin1Char('/') + input.completeBaseName() + ".mxtensor");
    // A table already named like a sample file would be overwritten by its own samples.
    if (target == QDir::cleanPath(input.absoluteFilePath()))
        throwCritical<std::runtime_error>(
            ("The Tensor Field file would replace the imported file: " + path).toStdString());
    const std::string parseError
        = ("Could not parse the CSV file properly for the Tensor Field: " + path).toStdString();
    QStringList headers;
    {
        // A device has no first line to end (/dev/zero), nor has a file of holes or zero bytes (a sparse file): the
        // table reader refuses them in the same words.
        QFile file;
        FileReadRefusal refusal;
        if (!openDataFile(file, path, QIODevice::ReadOnly, &refusal)) {
            if (refusal.notRegular)
                throwCritical<InvalidFileError>(notRegularTableText(path, refusal).toStdString());
            throwCritical<InvalidFileError>(parseError);
        }
        if (const QString cause = notTextCause(file); !cause.isEmpty())
            throwCritical<InvalidFileError>(("The CSV file " + path + " cannot be read: " + cause).toStdString());
        // The header is split as bytes, as the table reader splits it, so that a separator byte above 0x7F
        // names the same columns here as there. A first line of 16 MiB is no header of the few columns asked for.
        constexpr qint64 kLongestHeader = qint64(1) << 24;
        QByteArray firstLine = file.readLine(kLongestHeader);
        if (file.error() != QFileDevice::NoError)
            throwCritical<InvalidFileError>(parseError);
        if (firstLine.endsWith('\n'))
            firstLine.chop(1);
        if (firstLine.endsWith('\r'))
            firstLine.chop(1);
        headers = AirflowImport::tableReader().splitHeaders(firstLine.toStdString(), separator);
    }
    for (const QString& name : given)
        if (!headers.contains(name))
            throwCritical<std::runtime_error>(
                QStringLiteral("The CSV file %1 has no column \"%2\"; its header names %3.")
                    .arg(path, name, quoted(headers))
                    .toStdString());

    AirflowImport samples;
    samples.m_columnNames = columnHeaders;
    using Result = AirflowImport::TableReader::Result;
    const Result read = AirflowImport::tableReader().read(
        &samples, path.toStdString(), separator, std::numeric_limits<std::size_t>::max(), progress);
    bool ok = read != Result::Failed;
    if (read == Result::Read) {
        const float largest = std::numeric_limits<float>::max();
        const auto invalid = [largest](const Math::vec3f& p) {
            return std::fabs(p[0]) == largest || std::fabs(p[1]) == largest || std::fabs(p[2]) == largest;
        };
        if (invalid(samples.m_boxMin)) {
            qCritical() << "min point " << samples.m_boxMin << " is not valid";
            ok = false;
        }
        if (invalid(samples.m_boxMax)) {
            qCritical() << "max point " << samples.m_boxMax << " is not valid";
            ok = false;
        }
    }
    if (!ok)
        throwCritical<InvalidFileError>(parseError);
    if (progress && progress->getAbortRequested())
        return;
    if (!samples.writeTensorFile(target))
        throwCritical<std::runtime_error>(("Could not write the Tensor Field file: " + target).toStdString());
    if (setTensorFieldPath(FilePath(target)) != Constants::ReturnType::ReturnSuccess)
        throwCritical<std::runtime_error>(("Could not load the Tensor Field file: " + target).toStdString());
}

// Storage settings.

void TensorField::setTransientFilesPattern(const QString& pattern)
{
    m_storageA->setFilesPattern(pattern);
    m_storageB->setFilesPattern(pattern);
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
    if (!std::isfinite(size) || size == m_storageA->cellSize() || size < static_cast<double>(1e-6f))
        return;
    m_storageA->setCellSize(size);
    m_storageB->setCellSize(size);
    requestResample();
}

void TensorField::setDiscardSamples(SampleDiscarding mode)
{
    if (mode == m_storageA->discardSamples())
        return;
    m_storageA->setDiscardSamples(mode);
    m_storageB->setDiscardSamples(mode);
    enableDisableSubgroups();
    requestResample();
}

void TensorField::setAllowedDeviationFactor(double factor)
{
    if (factor == m_storageA->allowedDeviationFactor())
        return;
    m_storageA->setAllowedDeviationFactor(factor);
    m_storageB->setAllowedDeviationFactor(factor);
    requestResample();
}

void TensorField::setDiscardingValue(double value)
{
    if (value == m_storageA->discardingValue())
        return;
    m_storageA->setDiscardingValue(value);
    m_storageB->setDiscardingValue(value);
    requestResample();
}

void TensorField::setNumLodLevels(int levels)
{
    m_storageA->setNumLodLevels(levels);
    m_storageB->setNumLodLevels(levels);
}

void TensorField::setTensorStorageImplementation(TensorStorageImplementation storage)
{
    if (storage == m_storageImplementation)
        return;
    m_storageImplementation = storage;
    for (AbstractVectorFieldStorage* s : { m_storageA.get(), m_storageB.get() }) {
        if (storage == Gridless)
            s->setVectorField(new VectorFieldGridless(s));
        else
            s->setVectorField(new VectorFieldGrid(s));
    }
    enableDisableProperties();
    requestResample();
}

// Time window.

namespace {

QString timeText(double value)
{
    return QString::number(value, 'g', 6);
}

} // namespace

void TensorField::initStartAndEndTimes(double startTime, double endTime)
{
    m_dataStartTimeLimit = startTime;
    m_dataStartTime = startTime;
    m_dataEndTimeLimit = endTime;
    m_dataEndTime = endTime;
}

void TensorField::setTimeOffset(double offset)
{
    if (m_spatial->isInitialized() && m_dataStartTime + offset < 0.0)
        throwCritical<std::runtime_error>(
            (QStringLiteral("Offset should be greater than: ") + timeText(0.0 - m_dataStartTime)).toStdString());
    m_offset = offset;
    updateCache();
}

void TensorField::setDuration(double duration)
{
    const double span = m_dataEndTime - m_dataStartTime;
    if (m_spatial->isInitialized() && duration < span)
        throwCritical<std::runtime_error>(
            (QStringLiteral("Sim end time should cover at least the imported airflow data: greater or equal to")
                + timeText(span))
                .toStdString());
    m_duration = duration;
    updateCache();
}

void TensorField::setEndTime(double time)
{
    if (m_spatial->isInitialized() && (time > m_dataEndTimeLimit || time < m_dataStartTime))
        throwCritical<std::runtime_error>(QStringLiteral("End time should be in range [%1,%2]")
                                              .arg(timeText(m_dataStartTime), timeText(m_dataEndTimeLimit))
                                              .toStdString());
    const double previous = m_dataEndTime;
    m_dataEndTime = time;
    try {
        setSimEndTime(m_dataStartTime + m_offset + m_duration);
    } catch (...) {
        m_dataEndTime = previous;
        throw;
    }
}

void TensorField::setStartTime(double time)
{
    if (m_spatial->isInitialized() && (time < m_dataStartTimeLimit || time > m_dataEndTime))
        throwCritical<std::runtime_error>(QStringLiteral("Start time should be in range [%1,%2]")
                                              .arg(timeText(m_dataStartTimeLimit), timeText(m_dataEndTime))
                                              .toStdString());
    const double previous = m_dataStartTime;
    m_dataStartTime = time;
    try {
        setSimStartTime(time + m_offset);
    } catch (...) {
        m_dataStartTime = previous;
        throw;
    }
}

void TensorField::setSimStartTime(double time)
{
    setTimeOffset(time - m_dataStartTime);
}

void TensorField::setSimEndTime(double time)
{
    setDuration(time - (m_offset + m_dataStartTime));
}

void TensorField::resetTimes()
{
    if (!m_transient)
        return;
    double smallest = std::numeric_limits<double>::infinity();
    double largest = -std::numeric_limits<double>::infinity();
    for (const auto& [number, set] : m_transientDescription.timeSets)
        for (double t : set.timeValues) {
            smallest = std::min(smallest, t);
            largest = std::max(largest, t);
        }
    // A case without time values has no window to fit.
    if (smallest > largest)
        return;
    initStartAndEndTimes(smallest, largest);
    setTimeOffset(0.0);
    setDuration(largest - smallest);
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
    // A window of no span has a single data time (the remainder below would be NaN).
    if (!(e - s > 0.0))
        return s;
    const double r = std::fmod(std::min(t, o + s + d) - (o + s), e - s);
    return r == 0.0 ? e : s + r;
}

void TensorField::updateCache()
{
    m_spatial->setCacheInformation(-1, 0, false);
    if (!m_transient || !m_spatial->scene())
        return;
    const FrameMapper& frames = m_spatial->objectFrameMapper();
    m_spatial->setCacheInformation(frames.computeFrameNumber(m_offset + m_dataStartTime),
        frames.computeFrameNumber(m_offset + m_dataStartTime + m_duration), false);
}

void TensorField::updateTransientInfo()
{
    if (!m_spatial->scene())
        return;
    const double t = getApparentElapsedTime();
    struct Step
    {
        double time = -1.0;
        int file = -1;
        bool set = false;
    };
    Step before;
    Step after;
    for (const auto& [number, set] : m_transientDescription.timeSets) {
        const std::size_t n = std::min(set.timeValues.size(), set.fileNumbers.size());
        for (std::size_t i = 0; i < n; ++i) {
            const double u = set.timeValues[i];
            if (u < m_dataStartTimeLimit || u > m_dataEndTimeLimit)
                continue;
            // Equal distances go to the step met later.
            if (u <= t) {
                if (!before.set || t - u <= t - before.time)
                    before = { u, set.fileNumbers[i], true };
            } else if (!after.set || u - t <= after.time - t) {
                after = { u, set.fileNumbers[i], true };
            }
        }
    }
    if (!before.set) {
        before = after;
        after = Step();
    }
    if ((m_storageA->sliceIndex() != before.file && m_storageB->sliceIndex() == before.file)
        || (m_storageB->sliceIndex() != after.file && m_storageA->sliceIndex() == after.file)) {
        if (m_spatial->consoleDebug())
            qInfo() << "swap grids:" << m_storageA->sliceTime() << "->" << m_storageB->sliceTime() << " at time: " << t;
        std::swap(m_storageA, m_storageB);
    }
    const bool reloadA = m_resampleRequested || m_storageA->reloadPending() || m_storageA->sliceIndex() != before.file;
    const bool reloadB = m_resampleRequested || m_storageB->reloadPending() || m_storageB->sliceIndex() != after.file;
    const auto logSlice = [](const char* prefix, int number, const AbstractVectorFieldStorage& storage) {
        qInfo() << prefix << number << ":" << (storage.reloadPending() ? "true" : "false") << storage.sliceTime()
                << storage.sliceIndex();
    };
    const bool debug = m_spatial->consoleDebug() && (reloadA || reloadB);
    if (debug) {
        logSlice("Slice ", 1, *m_storageA);
        logSlice("Slice ", 2, *m_storageB);
    }
    m_storageA->setReloadPending(reloadA);
    m_storageA->setSliceTime(before.time);
    m_storageA->setSliceIndex(before.file);
    m_storageB->setReloadPending(reloadB);
    m_storageB->setSliceTime(after.time);
    m_storageB->setSliceIndex(after.file);
    // Taken once here rather than per lookup; clamped, so a time that moved on without a resampling never
    // extrapolates past a slice.
    const double span = after.time - before.time;
    m_blendWeight = after.file != -1 && span > 0.0 ? std::clamp((t - before.time) / span, 0.0, 1.0) : 0.0;
    if (debug) {
        logSlice("New slice ", 1, *m_storageA);
        logSlice("New slice ", 2, *m_storageB);
    }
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

void TensorField::setAutomaticRangeValues(double minimum, double medium, double maximum)
{
    m_colorMapper.m_keys[0].m_value = minimum;
    m_colorMapper.m_keys[1].m_value = medium;
    m_colorMapper.m_keys[2].m_value = maximum;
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
    if (!(currentExtentPose() == m_clippedExtent))
        m_resampleRequested = true;
    if (m_transient || m_resampleRequested)
        resampleGridLazyIfInitialized();
}

TensorField::ExtentPose TensorField::currentExtentPose() const
{
    ExtentPose pose;
    Spatial* extent = extentObject();
    if (!extent)
        return pose;
    pose.object = extent;
    pose.active = extent->behavior() != Node::NodeState::inactive;
    pose.transform = extent->transform();
    pose.scale = extent->scale();
    return pose;
}

void TensorField::addToMemoryConsumption(Utility::MemoryConsumption& report) const
{
    const auto megabytes
        = [](std::uint64_t bytes) { return static_cast<float>(static_cast<double>(bytes) / 1048576.0); };
    report.insertConsumer(QStringLiteral("airflow grid 1"), megabytes(m_storageA->byteSize()));
    if (m_transient)
        report.insertConsumer(QStringLiteral("airflow grid 2"), megabytes(m_storageB->byteSize()));
}

} // namespace Merix::Core
