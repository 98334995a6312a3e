#include "core/fields/ensight_import.h"

#include "core/fields/tensor_sample_file.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/math/vec.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QIODevice>
#include <QtCore/QRegularExpression>
#include <QtCore/QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace Merix::Core {

namespace {

[[noreturn]] void throwCaseSyntax(const QString& text)
{
    throw ParserInvalidSyntaxException(text.toStdString());
}

const QRegularExpression& caseWhiteSpace()
{
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    return whiteSpace;
}

/// Reads the optional time-set and file-set numbers at the front of `values` and returns the index of the first
/// value after them.
int readCaseSetNumbers(const QStringList& values, int& timeSet, int& fileSet)
{
    int index = 0;
    if (index < values.size() && CaseFileIn::valueToInt(timeSet, values[index], false)) {
        ++index;
        if (index < values.size() && CaseFileIn::valueToInt(fileSet, values[index], false))
            ++index;
    }
    return index;
}

/// The file pattern that ends a GEOMETRY or VARIABLE entry, at values[index] (`missing` when there is none): its
/// name and wildcard count. A pattern without wildcards names one file for every time step, so the set belongs to
/// no time set. `section` opens the message of a pattern with too many wildcards.
template <class Set>
void readCaseFilePattern(Set& set, const QStringList& values, int index, const char* section, const QString& missing)
{
    if (index >= values.size())
        throwCaseSyntax(missing);
    set.fileName = values[index];
    set.wildcardCount = static_cast<int>(set.fileName.count(QLatin1Char('*')));
    if (set.wildcardCount > 15)
        throwCaseSyntax(
            QStringLiteral("%1: No more than 15 wildcards ('*') must be used in the path/file name. Found %2")
                .arg(QString::fromLatin1(section), QString::number(set.wildcardCount)));
    if (set.wildcardCount == 0)
        set.timeSet = -1;
}

/// The integer of the entry at entries[index], which must be `key` with exactly one value (else `message`); index
/// moves past it.
int readCaseIntegerEntry(const CaseFileIn::Entries& entries, int& index, QLatin1String key, const QString& message)
{
    if (index >= entries.size() || entries[index].first != key || entries[index].second.size() != 1)
        throwCaseSyntax(message);
    int value = 0;
    CaseFileIn::valueToInt(value, entries[index].second[0], true);
    ++index;
    return value;
}

std::ifstream openEnsightDataFile(const QString& path)
{
    std::ifstream file;
    FileReadRefusal refusal;
    if (openDataFile(file, path, &refusal))
        return file;
    if (!refusal.notRegular)
        throwCritical<FileIOException>(QStringLiteral("Could not open file %1").arg(path).toStdString());
    throwCritical<FileIOException>(QStringLiteral("Could not open file %1: %2").arg(path, refusal.cause).toStdString());
}

/// A position as merge key: zeros of either sign are one key; NaN positions never take part.
struct EnsightMergeKey
{
    float x, y, z;
    bool operator==(const EnsightMergeKey& other) const { return x == other.x && y == other.y && z == other.z; }
};

struct EnsightMergeKeyHash
{
    static std::int64_t bitsOf(float value)
    {
        std::int32_t bits = 0;
        const float canonical = value == 0.0f ? 0.0f : value;
        std::memcpy(&bits, &canonical, sizeof(bits));
        return bits;
    }
    std::size_t operator()(const EnsightMergeKey& key) const
    {
        const std::int64_t hash = (bitsOf(key.x) * 73856093) ^ (bitsOf(key.y) * 19349663) ^ (bitsOf(key.z) * 83492791);
        return static_cast<std::size_t>(hash);
    }
};

/// Merges the samples of one part that sit at equal positions: the first keeps the mean velocity, the others are
/// removed from every enabled buffer of the part.
void mergeEnsightPartSamples(EnsightPart& part)
{
    BufferSet& set = part.buffers;
    auto* positions = set.getTypedBuffer<Math::vec3f>("Position");
    auto* velocities = set.getTypedBuffer<Math::vec3f>("Velocity");
    const Math::vec3f* position = positions->typedData();
    Math::vec3f* velocity = velocities->typedData();
    const std::size_t n = set.numItems();

    std::unordered_multimap<EnsightMergeKey, std::pair<std::size_t, std::size_t>, EnsightMergeKeyHash> samples;
    samples.reserve(n);
    std::vector<unsigned int> duplicates;
    for (std::size_t i = 0; i < n; ++i) {
        const Math::vec3f& p = position[i];
        if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]))
            continue;
        const EnsightMergeKey key { p[0], p[1], p[2] };
        const auto found = samples.find(key);
        if (found != samples.end()) {
            velocity[found->second.first] += velocity[i];
            ++found->second.second;
            duplicates.push_back(static_cast<unsigned int>(i));
        } else {
            samples.emplace(key, std::make_pair(i, std::size_t { 1 }));
        }
    }
    if (duplicates.empty())
        return;
    for (const auto& entry : samples)
        if (entry.second.second >= 2)
            velocity[entry.second.first] /= static_cast<float>(entry.second.second);
    std::sort(duplicates.begin(), duplicates.end());
    for (const auto& column : set.buffers())
        if (column->isEnabled())
            column->swapToEnd(duplicates);
    set.resize(n - duplicates.size());
}

} // namespace

CaseFileInfo::TimeSet::~TimeSet() = default;
CaseFileInfo::~CaseFileInfo() = default;

// --- Lines ----------------------------------------------------------------------------------------------------

AsciiFileIn::AsciiFileIn(QTextStream* stream, int maxLineLength)
    : m_stream(stream)
    , m_maxLineLength(std::max(1, maxLineLength))
{ }

qint64 AsciiFileIn::inputSize() const
{
    return m_stream->device() ? m_stream->device()->size() : -1;
}

QString AsciiFileIn::readLine()
{
    for (;;) {
        if (m_pending.isEmpty()) {
            if (m_stream->atEnd()) {
                m_atEnd = true;
                m_line.clear();
                return m_line;
            }
            // Never more than one piece at a time: a line without end (a sparse file) is not held whole.
            m_pending = m_stream->readLine(m_maxLineLength);
            if (m_pending.isEmpty())
                continue;
        }
        // Longer lines come in pieces, each handled as a line of its own.
        m_line = m_pending.left(m_maxLineLength);
        m_pending.remove(0, m_line.size());
        return m_line;
    }
}

// --- Case file parser -----------------------------------------------------------------------------------------

CaseFileIn::CaseFileIn(AsciiFileIn* input, CaseFileInfo* info)
    : m_input(input)
    , m_info(info)
{ }

bool CaseFileIn::parse()
{
    try {
        readSections();
    } catch (const std::exception& error) {
        logCritical(error.what());
        m_info->valid = false;
    }
    return m_info->valid;
}

bool CaseFileIn::valueToInt(int& out, const QString& text, bool throwOnError)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (ok)
        out = value;
    else if (throwOnError)
        throwCaseSyntax(QStringLiteral("Expected an integer value."));
    return ok;
}

bool CaseFileIn::valueToFloat(float& out, const QString& text, bool throwOnError)
{
    bool ok = false;
    const float value = text.toFloat(&ok);
    if (ok)
        out = value;
    else if (throwOnError)
        throwCaseSyntax(QStringLiteral("Expected a float value."));
    return ok;
}

void CaseFileIn::valuesToInt(std::vector<int>& out, const QStringList& texts)
{
    out.resize(static_cast<std::size_t>(texts.size()));
    for (int i = 0; i < texts.size(); ++i)
        valueToInt(out[static_cast<std::size_t>(i)], texts[i], true);
}

void CaseFileIn::valuesToDouble(std::vector<double>& out, const QStringList& texts)
{
    out.resize(static_cast<std::size_t>(texts.size()));
    for (int i = 0; i < texts.size(); ++i) {
        bool ok = false;
        const double value = texts[i].toDouble(&ok);
        if (!ok)
            throwCaseSyntax(QStringLiteral("Expected a double value."));
        out[static_cast<std::size_t>(i)] = value;
    }
}

QString CaseFileIn::readLine()
{
    m_line = m_input->readLine();
    if (!m_line.isEmpty() && m_line.at(0).isUpper()) {
        if (m_line.startsWith(QLatin1String("FORMAT")))
            m_lineSection = FormatSection;
        else if (m_line.startsWith(QLatin1String("GEOMETRY")))
            m_lineSection = GeometrySection;
        else if (m_line.startsWith(QLatin1String("VARIABLE")))
            m_lineSection = VariableSection;
        else if (m_line.startsWith(QLatin1String("TIME")))
            m_lineSection = TimeSection;
        else
            m_lineSection = UnknownSection;
    }
    return m_line;
}

void CaseFileIn::readSections()
{
    m_info->valid = false;
    readLine();
    while (!m_input->atEnd()) {
        if (m_lineSection == m_currentSection)
            break;
        m_currentSection = m_lineSection;
        const Entries entries = readSection();
        switch (m_currentSection) {
        case FormatSection:
            parseFormatSection(entries);
            break;
        case GeometrySection:
            parseGeometrySection(entries);
            break;
        case VariableSection:
            parseVariableSection(entries);
            break;
        case TimeSection:
            parseTimeSection(entries);
            break;
        default:
            throwCaseSyntax(QStringLiteral("Invalid section detected in Ensight case file."));
        }
    }
    m_info->valid = true;
}

CaseFileIn::Entries CaseFileIn::readSection()
{
    // The head line that opened the section is not one of its entries.
    Entries entries;
    for (;;) {
        readLine();
        if (m_input->atEnd() || m_lineSection != m_currentSection)
            break;
        QString line = m_line;
        const int comment = line.indexOf(QLatin1Char('#'));
        if (comment >= 0)
            line.truncate(comment);
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon >= 0) {
            entries.append(
                Entry(line.left(colon).trimmed(), line.mid(colon + 1).split(caseWhiteSpace(), Qt::SkipEmptyParts)));
            continue;
        }
        if (entries.isEmpty())
            throwCaseSyntax(QStringLiteral("A key has to be defined before values can be read."));
        entries.last().second.append(line.split(caseWhiteSpace(), Qt::SkipEmptyParts));
    }
    return entries;
}

void CaseFileIn::parseFormatSection(const Entries& entries)
{
    // A FORMAT section without entries names no format: it is refused like a wrong one.
    if (entries.isEmpty())
        throwCaseSyntax(QStringLiteral("Only the ensight gold format can be imported."));
    const Entry& first = entries.first();
    const QStringList& values = first.second;
    const bool gold = values.contains(QStringLiteral("ensight gold"))
        || (values.contains(QStringLiteral("ensight")) && values.contains(QStringLiteral("gold")));
    if (first.first != QLatin1String("type") || !gold)
        throwCaseSyntax(QStringLiteral("Only the ensight gold format can be imported."));
}

void CaseFileIn::parseGeometrySection(const Entries& entries)
{
    for (const Entry& entry : entries) {
        m_info->geometrySets.emplace_back();
        CaseFileInfo::GeometrySet& set = m_info->geometrySets.back();
        if (entry.first != QLatin1String("model"))
            throwCaseSyntax(QStringLiteral("%1 is no supported key in the GEOMETRY section.").arg(entry.first));
        const QStringList& values = entry.second;
        int index = readCaseSetNumbers(values, set.timeSet, set.fileSet);
        readCaseFilePattern(set, values, index, "GEOMETRY",
            QStringLiteral("GEOMETRY: Key 'model' must have at least a filename attribute"));
        ++index;
        if (index < values.size()) {
            if (values[index].contains(QLatin1String("change_coords_only")))
                throwCaseSyntax(QStringLiteral("GEOMETRY:model: change_coords_only not yet supported."));
            if (values[index].contains(QLatin1String("changing_geometry_per_part")))
                throwCaseSyntax(QStringLiteral("GEOMETRY:model: changing_geometry_per_part not yet supported."));
        }
    }
}

void CaseFileIn::parseVariableSection(const Entries& entries)
{
    for (const Entry& entry : entries) {
        bool perNode = true;
        bool scalar = true;
        if (entry.first == QLatin1String("scalar per node")) {
        } else if (entry.first == QLatin1String("scalar per element")) {
            perNode = false;
        } else if (entry.first == QLatin1String("vector per node")) {
            scalar = false;
        } else if (entry.first == QLatin1String("vector per element")) {
            perNode = false;
            scalar = false;
        } else {
            continue;
        }
        m_info->variableSets.emplace_back();
        CaseFileInfo::VariableSet& set = m_info->variableSets.back();
        set.perNode = perNode;
        set.scalar = scalar;
        const QStringList& values = entry.second;
        int index = readCaseSetNumbers(values, set.timeSet, set.fileSet);
        if (index >= values.size())
            throwCaseSyntax(QStringLiteral("VARIABLE: A variable name must be given."));
        set.description = values[index++];
        readCaseFilePattern(set, values, index, "VARIABLE", QStringLiteral("VARIABLE: A file name must be given."));
    }
}

void CaseFileIn::parseTimeSection(const Entries& entries)
{
    if (entries.isEmpty())
        return;
    int index = 0;
    const int count = entries.size();
    if (entries[0].first == QLatin1String("maximum time steps")) {
        if (entries[0].second.size() != 1)
            throwCaseSyntax(QStringLiteral("TIME: Only one number must be provided for 'maximum time steps'."));
        m_info->maximumTimeSteps = entries[0].second[0].toInt(nullptr, 10);
        ++index;
    }
    // The step count sizes the generated file numbers: it cannot exceed the bytes of the file that gives it.
    const qint64 stepLimit = m_input->inputSize();
    while (index < count) {
        CaseFileInfo::TimeSet set;
        const Entry& head = entries[index];
        if (head.first != QLatin1String("time set") || head.second.isEmpty())
            throwCaseSyntax(QStringLiteral("TIME: Time set."));
        valueToInt(set.number, head.second[0], true);
        ++index;

        const int steps = readCaseIntegerEntry(
            entries, index, QLatin1String("number of steps"), QStringLiteral("TIME: Number of steps."));
        if (steps < 0 || (stepLimit >= 0 && steps > stepLimit))
            throwCaseSyntax(QStringLiteral("TIME: Number of steps."));

        if (index >= count)
            throwCaseSyntax(QStringLiteral("TIME: Incomplete time set."));
        const Entry& numbers = entries[index];
        if (numbers.first == QLatin1String("filename numbers")) {
            valuesToInt(set.fileNumbers, numbers.second);
            ++index;
        } else if (numbers.first == QLatin1String("filename numbers file") && numbers.second.size() == 1) {
            throwCaseSyntax(QStringLiteral("TIME: Filename numbers file: Not yet supported"));
        } else if (numbers.first == QLatin1String("filename start number") && numbers.second.size() == 1) {
            int start = 0;
            valueToInt(start, numbers.second[0], true);
            ++index;
            const int increment = readCaseIntegerEntry(
                entries, index, QLatin1String("filename increment"), QStringLiteral("TIME: Incomplete time set."));
            set.fileNumbers.reserve(static_cast<std::size_t>(steps));
            for (int step = 0; step < steps; ++step) {
                const std::int64_t number = std::int64_t { start } + std::int64_t { step } * increment;
                if (number > std::numeric_limits<int>::max() || number < std::numeric_limits<int>::min())
                    throwCaseSyntax(QStringLiteral("TIME: Incomplete time set."));
                set.fileNumbers.push_back(static_cast<int>(number));
            }
        } else {
            throwCaseSyntax(QStringLiteral("TIME: Incomplete time set."));
        }

        if (index >= count)
            throwCaseSyntax(QStringLiteral("TIME: Incomplete time set."));
        const Entry& times = entries[index];
        if (times.first == QLatin1String("time values file") && times.second.size() == 1)
            throwCaseSyntax(QStringLiteral("TIME: Time values file: Not yet supported"));
        if (times.first != QLatin1String("time values"))
            throwCaseSyntax(QStringLiteral("TIME: Incomplete time set."));
        valuesToDouble(set.timeValues, times.second);
        ++index;
        m_info->timeSets[set.number] = std::move(set);
    }
}

// --- Importer -------------------------------------------------------------------------------------------------

EnsightImport::EnsightImport(const QString& casePath)
    : m_caseDirectory(QFileInfo(casePath).path())
{
    QFile file;
    // A device or a pipe has no end for the line reader to reach (/dev/zero holds one endless line).
    FileReadRefusal refusal;
    if (!openDataFile(file, casePath, QIODevice::ReadOnly, &refusal)) {
        logCritical(("Could not open for import: " + casePath
            + (refusal.notRegular ? QStringLiteral(" (") + refusal.cause + QStringLiteral(")") : QString()))
                        .toStdString());
        return;
    }
    if (const QString cause = notTextCause(file); !cause.isEmpty()) {
        logCritical(("Could not open for import: " + casePath + " (" + cause + ")").toStdString());
        return;
    }
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    AsciiFileIn input(&stream, 1024);
    CaseFileIn parser(&input, &m_caseFileInfo);
    if (!parser.parse())
        logCritical("The case file could not be parsed properly (see the other messages).");
}

EnsightImport::~EnsightImport() = default;

QString EnsightImport::fullFilePath(const QString& directory, const QString& fileName, int fileNumber)
{
    QString path = QStringLiteral("%1/%2").arg(directory, fileName);
    const int wildcards = static_cast<int>(fileName.count(QLatin1Char('*')));
    if (wildcards > 0) {
        const int first = path.indexOf(QLatin1Char('*'), directory.size());
        if (first >= 0)
            path.replace(first, wildcards, QStringLiteral("%1").arg(fileNumber, wildcards, 10, QLatin1Char('0')));
    }
    return path;
}

std::pair<int, int> EnsightImport::timesetAndFrame(double time) const
{
    std::pair<int, int> result { -1, -1 };
    double best = std::numeric_limits<double>::max();
    for (const auto& [number, set] : m_caseFileInfo.timeSets) {
        for (std::size_t i = 0; i < set.timeValues.size(); ++i) {
            const double t = set.timeValues[i];
            if (t > time)
                break;
            // A time value without a file number names no file.
            if (i >= set.fileNumbers.size())
                continue;
            const double distance = time - t;
            if (distance <= best) {
                best = distance;
                result = { set.fileNumbers[i], number };
            }
        }
    }
    return result;
}

bool EnsightImport::readGeometryFiles(double time)
{
    const auto [fileNumber, timeSet] = timesetAndFrame(time);
    for (const CaseFileInfo::GeometrySet& set : m_caseFileInfo.geometrySets) {
        if (set.timeSet >= 1 && set.timeSet != timeSet)
            continue;
        std::ifstream file = openEnsightDataFile(fullFilePath(m_caseDirectory, set.fileName, fileNumber));
        GeometryFileIn reader(&file, &m_parts);
        if (!reader.read())
            return false;
    }
    return true;
}

bool EnsightImport::readVariableFiles(double time, const QMap<QString, QString>& variableFiles)
{
    const auto [fileNumber, timeSet] = timesetAndFrame(time);
    for (const CaseFileInfo::VariableSet& set : m_caseFileInfo.variableSets) {
        if (set.timeSet >= 1 && set.timeSet != timeSet)
            continue;
        const auto target = variableFiles.constFind(set.fileName);
        if (target == variableFiles.constEnd())
            continue;
        std::ifstream file = openEnsightDataFile(fullFilePath(m_caseDirectory, set.fileName, fileNumber));
        VariableFileIn reader(&file, &m_parts, set.perNode, set.scalar, target.value());
        if (!reader.read())
            return false;
    }
    return true;
}

template <class T>
void computeVariableValueForCentroid(EnsightPart& part, T* values)
{
    for (const EnsightElementGroup& group : part.groups) {
        if (group.elementCount == 0 || !group.centroidsAdded)
            continue;
        const int* nodes = group.connectivity.data();
        for (std::size_t j = 0; j < group.elementCount; ++j) {
            const std::size_t begin = group.elementBegin(j);
            const std::size_t end = group.elementEnd(j);
            if (end <= begin)
                continue;
            T sum = values[group.centroidStart + j];
            for (std::size_t k = begin; k < end; ++k)
                sum += values[nodes[k]];
            values[group.centroidStart + j] = sum / static_cast<float>(end - begin);
        }
    }
}

template void computeVariableValueForCentroid<float>(EnsightPart&, float*);
template void computeVariableValueForCentroid<Math::vec3f>(EnsightPart&, Math::vec3f*);

void EnsightImport::processAdditionalNodeIndices(const std::vector<std::string>& bufferNames, bool addCentroidItems)
{
    for (EnsightPart& part : m_parts) {
        std::vector<BufferSet::AbstractBuffer*> selected;
        for (const auto& column : part.buffers.buffers())
            if (column->isEnabled()
                && std::find(bufferNames.begin(), bufferNames.end(), column->name()) != bufferNames.end())
                selected.push_back(column.get());

        for (EnsightElementGroup& group : part.groups) {
            if (addCentroidItems) {
                group.centroidStart = part.buffers.numItems();
                part.buffers.resize(group.centroidStart + group.elementCount);
                group.centroidsAdded = true;
                Math::vec3f* positions = part.buffers.getTypedBuffer<Math::vec3f>("Position")->typedData();
                const int* nodes = group.connectivity.data();
                for (std::size_t j = 0; j < group.elementCount; ++j) {
                    const std::size_t begin = group.elementBegin(j);
                    const std::size_t end = group.elementEnd(j);
                    if (end <= begin)
                        continue;
                    Math::vec3f sum;
                    for (std::size_t k = begin; k < end; ++k)
                        sum += positions[nodes[k]];
                    positions[group.centroidStart + j] = sum / static_cast<float>(end - begin);
                }
            } else if (group.elementCount > 0
                && (!group.centroidsAdded || group.centroidStart + group.elementCount > part.buffers.numItems())) {
                // Without centroid items the values would be written onto node items.
                throwCritical<std::runtime_error>("No additional node, but there should be!");
            }
        }

        for (BufferSet::AbstractBuffer* column : selected) {
            if (column->typeIndex() == std::type_index(typeid(float)))
                computeVariableValueForCentroid(part, static_cast<float*>(column->data()));
            else if (column->typeIndex() == std::type_index(typeid(Math::vec3f)))
                computeVariableValueForCentroid(part, static_cast<Math::vec3f*>(column->data()));
        }
    }
}

bool EnsightImport::writeTensorFile(const QString& path)
{
    for (EnsightPart& part : m_parts)
        if (part.buffers.numItems() > 0 && part.buffers.findBuffer("Velocity"))
            mergeEnsightPartSamples(part);

    std::vector<TensorSampleFile::Block> blocks;
    for (EnsightPart& part : m_parts) {
        const bool hasItems = part.buffers.numItems() > 0;
        if (hasItems && !part.buffers.findBuffer("Velocity")) {
            // Positions without vectors would shift every later vector of the file onto the wrong sample.
            qWarning().noquote() << QStringLiteral(
                "Part %1 (%2) has no \"Velocity\" values and is left out of the tensor field file.")
                                        .arg(part.number)
                                        .arg(part.description);
            continue;
        }
        const auto* positions = part.buffers.getTypedBuffer<Math::vec3f>("Position");
        if (!hasItems)
            continue;
        const auto* velocities = part.buffers.getTypedBuffer<Math::vec3f>("Velocity");
        blocks.push_back({ positions->typedData(), velocities->typedData(), part.buffers.numItems() });
    }
    return TensorSampleFile::write(path, blocks, Math::vec3f(), Math::vec3f());
}

} // namespace Merix::Core
