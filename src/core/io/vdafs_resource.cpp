#include "core/io/vdafs_resource.h"

#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/property_meta_info.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"
#include "core/storage/storage_item.h"
#include "core/utility/file_kind.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextStream>

#include <units.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Merix::Core {

namespace {

const QString kImportGroup = QStringLiteral("Import");
constexpr const char* kPoseSequenceNames[6]
    = { "positionX", "positionY", "positionZ", "orientationPHI", "orientationTHETA", "orientationPSI" };
constexpr float kDegreesPerRadian = 57.29578f;

/// The first three comma-separated numbers of `line`; empty parts are dropped, and a part that is missing,
/// unreadable or not finite reads as 0.
void readThreeNumbers(const QString& line, float (&values)[3])
{
    const QStringList parts = line.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (int i = 0; i < 3; ++i) {
        values[i] = 0.0f;
        if (i >= parts.size())
            continue;
        bool ok = false;
        const float value = parts[i].trimmed().toFloat(&ok);
        if (ok && std::isfinite(value))
            values[i] = value;
    }
}

/// Lines of VDA-FS are cards of 80 columns; a far longer one is no such file, and is not read whole.
constexpr qint64 kLongestLine = 4096;

/// The next line of `stream`; std::length_error when it is longer than kLongestLine.
QString readBoundedLine(QTextStream& stream)
{
    QString line = stream.readLine(kLongestLine + 1);
    if (line.size() > kLongestLine)
        throw std::length_error("line too long");
    return line;
}

} // namespace

VDAFSResource::VDAFSResource(PluginFactory* factory)
    : m_units(units::length::meters {})
{
    setFactory(factory);
    m_file = registerStorage(
        Storage::variableFile(QStringLiteral("*.vda"), QStringLiteral("Geometries"), Storage::Category::Resources));
    // The placement comes from the file: no clipping object may be attached.
    clippingInputSlot().setNumAllowedConnections(0);
}

VDAFSResource::~VDAFSResource() = default;

void VDAFSResource::addProperties()
{
    Spatial::addProperties();
    removeProperty(QStringLiteral("scale"));
    for (const char* name : { "position", "orientation" })
        if (PropertyMetaInfo* info = propertyMetaInfo(QString::fromLatin1(name)))
            info->m_Writable = false;

    addProperty(QStringLiteral("filePath"), QStringLiteral("file"), kImportGroup,
        QStringLiteral("Path to the imported file."), false);
    addProperty(QStringLiteral("importTimestep"), QStringLiteral("sample time interval"), kImportGroup,
        QStringLiteral("Defines the time interval between the respective imported samples in seconds."), false);
    addProperty(QStringLiteral("timeOffset"), QStringLiteral("time offset"), kImportGroup,
        QStringLiteral("Defines the time offset of the movement in seconds."), false);
    addProperty(QStringLiteral("units"), QStringLiteral("units"), kImportGroup,
        QStringLiteral("Allows to uniformly scale the imported positional data (with the origin as scale center)."),
        false);
    addProperty(QStringLiteral("numRepeatedKeyframes"), QStringLiteral("num. repetitions"), kImportGroup,
        QStringLiteral("Specifies how often the movement from the imported data should be repeated."), false);
    PropertyMetaInfo* transpose
        = addProperty(QStringLiteral("transposeMatrices"), QStringLiteral("transpose matrices"), kImportGroup,
            QStringLiteral("This allows to switch from interpreting the imported rotation matrices row-major to "
                           "column-major."),
            false);
    transpose->m_Visibility = Visibility::Advanced;
}

void VDAFSResource::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addTopLevelGroup(kImportGroup, true);
    setPropertyGroupEnabled(QStringLiteral("Appearance"), false);
}

bool VDAFSResource::initInstance(Constants::InitMode mode)
{
    const bool initialised = Spatial::initInstance(mode);
    if (initialised) {
        clearKeyframes();
        loadKeyframesFromVDAFSFile(storedAbsolutePath());
    }
    return initialised;
}

// Settings.

FilePath VDAFSResource::filePath() const
{
    return m_file->filePathObj();
}

QString VDAFSResource::resolvePath(const FilePath& path) const
{
    // An empty path names no file (resolved, it would name a folder that exists).
    if (path.m_path.isEmpty())
        return {};
    if (const Scene* owner = scene())
        return owner->serializer().absolutePath(path);
    // Outside a scene a relative path names a file below the working directory.
    return path.absolutePath(QDir::currentPath());
}

QString VDAFSResource::storedAbsolutePath() const
{
    return m_file->absolutePath();
}

void VDAFSResource::setFilePath(const FilePath& path)
{
    const QString absolute = resolvePath(path);
    if (const std::optional<FileReadRefusal> refusal = fileReadRefusal(absolute); refusal && refusal->missing) {
        qCritical() << objectName() << ": File " << absolute << " not found!";
        return;
    }
    // Refused as a missing file is, in the words of its cause, and nothing changes: a FIFO would keep the reader
    // waiting for a writer, a device or a sparse file give it one endless line.
    QFile file;
    FileReadRefusal opening;
    const QString cause
        = openDataFile(file, absolute, QIODevice::ReadOnly, &opening) ? notTextCause(file) : opening.cause;
    if (!cause.isEmpty()) {
        qCritical().noquote()
            << QStringLiteral("%1: The file \"%2\" is not read: %3").arg(objectName(), absolute, cause);
        return;
    }
    file.close();
    if (absolute == storedAbsolutePath())
        return;
    m_file->setPath(absolute);
    if (isInitialized()) {
        clearKeyframes();
        loadKeyframesFromVDAFSFile(storedAbsolutePath());
    }
}

void VDAFSResource::setImportTimestep(double step)
{
    if (step == m_importTimestep)
        return;
    m_importTimestep = step;
    rebuildKeyframes();
}

void VDAFSResource::setTimeOffset(double offset)
{
    if (offset == m_timeOffset)
        return;
    m_timeOffset = offset;
    rebuildKeyframes();
}

void VDAFSResource::setUnits(const LengthUnit& unit)
{
    if (unit.unit() == m_units)
        return;
    m_units = unit.unit();
    rebuildKeyframes();
}

void VDAFSResource::setNumRepeatedKeyframes(int count)
{
    if (count < 1 || count == m_numRepeatedKeyframes)
        return;
    // A script's or a file's huge count would lay down billions of keyframes (or loop as long without records).
    if (std::int64_t(count) * std::int64_t(std::max<std::size_t>(m_records.size(), 1)) > kMaxRepeatedKeyframes) {
        qWarning().noquote() << QStringLiteral("%1: %2 repetitions of %3 records are refused: the motion may have at "
                                               "most %4 keyframes.")
                                    .arg(objectName())
                                    .arg(count)
                                    .arg(m_records.size())
                                    .arg(kMaxRepeatedKeyframes);
        return;
    }
    m_numRepeatedKeyframes = count;
    rebuildKeyframes();
}

void VDAFSResource::setTransposeMatrices(bool transpose)
{
    if (transpose == m_transposeMatrices)
        return;
    m_transposeMatrices = transpose;
    if (isInitialized()) {
        clearKeyframes();
        loadKeyframesFromVDAFSFile(storedAbsolutePath());
    }
}

void VDAFSResource::rebuildKeyframes()
{
    clearKeyframes();
    createKeyframes();
}

// Keyframes.

void VDAFSResource::notifyScene()
{
    Scene* owner = scene();
    if (!owner)
        return;
    owner->setPropertyRefreshNeeded(true);
    Q_EMIT owner->sceneChanged();
}

void VDAFSResource::createKeyframes()
{
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(this);
    std::shared_ptr<KeySequence> sequences[6];
    for (int i = 0; i < 6; ++i)
        sequences[i] = keyframes->getOrCreateKeySequence(this, QString::fromLatin1(kPoseSequenceNames[i]));

    const Units::Unit metre(units::length::meters {});
    double time = m_timeOffset;
    // A count taken before a file of many records was read lays down the repetitions that fit.
    int repetitions = m_records.empty() ? 0 : m_numRepeatedKeyframes;
    if (std::int64_t(repetitions) * std::int64_t(m_records.size()) > kMaxRepeatedKeyframes) {
        repetitions = int(kMaxRepeatedKeyframes / std::int64_t(m_records.size()));
        qWarning().noquote() << QStringLiteral("%1: only %2 of %3 repetitions are laid down: the motion may have at "
                                               "most %4 keyframes.")
                                    .arg(objectName())
                                    .arg(repetitions)
                                    .arg(m_numRepeatedKeyframes)
                                    .arg(kMaxRepeatedKeyframes);
    }
    for (int repetition = 0; repetition < repetitions; ++repetition) {
        for (const Record& record : m_records) {
            for (int i = 0; i < 3; ++i) {
                const auto position = static_cast<float>(m_units.convertTo(metre, record.position[i]));
                sequences[i]->createKeyframe(time, QVariant(position));
                sequences[3 + i]->createKeyframe(time, QVariant(record.angles[i]));
            }
            time += m_importTimestep;
        }
    }
    if (scene()) {
        Spatial::updateProperties();
        notifyScene();
    }
}

void VDAFSResource::clearKeyframes()
{
    if (Keyframes* keyframes = KeyframeManager::keyframes(this))
        for (const char* name : kPoseSequenceNames)
            keyframes->sequences().erase(name);
    notifyScene();
}

void VDAFSResource::loadKeyframesFromVDAFSFile(const QString& path)
{
    if (!scene())
        return;
    m_records.clear();
    if (!path.isEmpty() && parse(path, &m_records))
        createKeyframes();
}

// Reading.

VDAFSResource::Record VDAFSResource::recordFromMatrix(const float (&a)[3][3], const float (&position)[3])
{
    Record record;
    std::copy(std::begin(position), std::end(position), std::begin(record.position));
    if (std::abs(a[2][0]) < 1.0f) {
        record.angles[0] = std::atan2(a[2][1], a[2][2]) * kDegreesPerRadian;
        record.angles[1] = std::asin(-a[2][0]) * kDegreesPerRadian;
        record.angles[2] = std::atan2(a[1][0], a[0][0]) * kDegreesPerRadian;
    } else {
        // A quarter turn about the middle axis couples φ and ψ: all of it is taken as ψ, and entries beyond ±1
        // (no rotation) are clamped rather than fed to asin.
        record.angles[0] = 0.0f;
        record.angles[1] = -std::clamp(a[2][0], -1.0f, 1.0f) * 90.0f;
        record.angles[2] = std::atan2(-a[0][1], a[1][1]) * kDegreesPerRadian;
    }
    return record;
}

void VDAFSResource::parseTmat(QTextStream& stream, std::vector<Record>& records) const
{
    float values[4][3];
    for (auto& line : values) {
        if (stream.atEnd())
            return;
        readThreeNumbers(readBoundedLine(stream), line);
    }
    float matrix[3][3];
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            matrix[k][j] = m_transposeMatrices ? values[j][k] : values[k][j];
    records.push_back(recordFromMatrix(matrix, values[3]));
}

bool VDAFSResource::parse(const QString& path, std::vector<Record>* records)
{
    if (!records) {
        const char* text = "Output vector cannot be null.";
        qCritical() << text;
        throw std::invalid_argument(text);
    }
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, QIODevice::ReadOnly | QIODevice::Text, &refusal)) {
        // What is no regular file is named by its kind: a FIFO would keep the reader waiting for a writer, a device
        // such as /dev/zero be read without end.
        if (refusal.notRegular)
            qCritical().noquote() << QStringLiteral("Cannot open given input file \"%1\": %2").arg(path, refusal.cause);
        else
            qCritical() << "Cannot open given input file" << path << ".";
        return false;
    }
    // A file of holes or zero bytes (a sparse file) would be one endless line.
    if (const QString cause = notTextCause(file); !cause.isEmpty()) {
        qCritical().noquote() << QStringLiteral("Cannot open given input file \"%1\": %2").arg(path, cause);
        return false;
    }
    QTextStream stream(&file);
    try {
        return parseStream(stream, path, records);
    } catch (const std::length_error&) {
        qCritical().noquote() << QStringLiteral("The VDA-FS file \"%1\" holds a line of more than %2 characters: it is "
                                                "no VDA-FS file. Stopped parsing.")
                                     .arg(path)
                                     .arg(kLongestLine);
        return false;
    }
}

bool VDAFSResource::parseStream(QTextStream& stream, const QString& path, std::vector<Record>* records)
{
    static const QRegularExpression header(QStringLiteral("([A-Za-z0-9]+) = HEADER/([0-9]+)"));
    static const QRegularExpression beginSet(QStringLiteral("([A-Za-z0-9]+) = BEGINSET"));
    static const QRegularExpression tmat(QStringLiteral("([A-Za-z0-9]+) = TMAT /"));

    const QRegularExpressionMatch headerMatch = header.match(readBoundedLine(stream));
    if (!headerMatch.hasMatch()) {
        // With the file it concerns, which the scene's other messages do not name.
        qCritical() << "Wrong header. Stopped parsing." << path;
        return false;
    }
    m_headerName = headerMatch.captured(1);
    m_closedSets = 0;
    m_currentSetName.clear();
    const QString endLine = m_headerName + QStringLiteral(" = END");

    while (!stream.atEnd()) {
        const QString line = readBoundedLine(stream);
        if (line.contains(endLine)) {
            if (m_closedSets < 1) {
                qWarning() << objectName() << ": vda-file" << path << "did not contain any TMAT sub-group.";
                return false;
            }
            return true;
        }
        if (!m_currentSetName.isEmpty()) {
            if (line.contains(m_currentSetName + QStringLiteral(" = ENDSET"))) {
                ++m_closedSets;
                m_currentSetName.clear();
            } else if (tmat.match(line).hasMatch()) {
                parseTmat(stream, *records);
            }
            continue;
        }
        const QRegularExpressionMatch setMatch = beginSet.match(line);
        if (!setMatch.hasMatch())
            continue;
        if (m_closedSets < 1)
            m_currentSetName = setMatch.captured(1);
        else
            qWarning() << objectName() << ": Currently only a single TMAT sub-group is supported.";
    }
    qWarning() << objectName() << ": vda-file" << path << "ends before its end line" << endLine << ".";
    return false;
}

} // namespace Merix::Core
