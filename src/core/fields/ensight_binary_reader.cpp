#include "core/fields/ensight_binary_reader.h"

#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/math/vec.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <istream>
#include <string>

namespace Merix::Core {

const std::array<const char*, kEnsightElementTypeCount> elTypeStr
    = { "unsupported", "point", "bar2", "bar3", "tria3", "tria6", "quad4", "quad8", "tetra4", "tetra10", "pyramid5",
          "pyramid13", "penta6", "penta15", "hexa8", "hexa20", "nsided", "nfaced" };
const std::array<const char*, kEnsightElementTypeCount> elTypeStrAlt = { "g_unsupported", "g_point", "g_bar2", "g_bar3",
    "g_tria3", "g_tria6", "g_quad4", "g_quad8", "g_tetra4", "g_tetra10", "g_pyramid5", "g_pyramid13", "g_penta6",
    "g_penta15", "g_hexa8", "g_hexa20", "g_nsided", "g_nfaced" };
const std::array<int, kEnsightElementTypeCount> elNumNodes
    = { 0, 1, 2, 3, 3, 6, 4, 8, 4, 10, 5, 13, 6, 15, 8, 20, 0, 0 };

namespace {

[[noreturn]] void throwEnsightSyntax(const QString& text)
{
    throw ParserInvalidSyntaxException(text.toStdString());
}

/// Room for `extra` more entries, grown by the buffer sets' rule so that block after block appends stay cheap.
/// Below this many items a loop runs on the calling thread: waking a team costs more than it saves.
constexpr long long kEnsightParallelItems = 16384;
/// The node index check is one pass over 4-byte entries, bound by memory: below this many entries one thread does
/// it in about a millisecond or less, which a team start-up on a busy machine can cost alone.
constexpr long long kEnsightParallelCheckEntries = 1LL << 22;

template <class T>
void reserveForAppend(std::vector<T>& values, std::size_t extra)
{
    const std::size_t needed = values.size() + extra;
    if (needed > values.capacity())
        values.reserve(grownBufferCapacity(values.capacity(), needed));
}

} // namespace

// --- Element groups and parts ---------------------------------------------------------------------------------

EnsightElementGroup::~EnsightElementGroup() = default;

float EnsightElementGroup::weight(std::size_t) const
{
    return 1.0f;
}

EnsightPart::~EnsightPart() = default;

EnsightElementGroup* EnsightPart::findGroup(EnsightElementType type)
{
    for (EnsightElementGroup& group : groups)
        if (group.type == type)
            return &group;
    return nullptr;
}

// --- Records --------------------------------------------------------------------------------------------------

BinaryFileIn::BinaryFileIn(std::istream* stream)
    : m_stream(stream)
{
    const std::istream::pos_type start = m_stream->tellg();
    m_stream->seekg(0, std::ios::end);
    const std::istream::pos_type end = m_stream->tellg();
    m_stream->seekg(start);
    if (start >= 0 && end >= start) {
        m_position = static_cast<std::uint64_t>(start);
        m_size = static_cast<std::uint64_t>(end);
    } else {
        m_stream->clear();
        m_failed = true;
    }
}

BinaryFileIn::~BinaryFileIn() = default;

std::uint64_t BinaryFileIn::remaining() const
{
    return m_size > m_position ? m_size - m_position : 0;
}

QString BinaryFileIn::readText(const QString& expected)
{
    if (m_failed || remaining() < kRecordSize) {
        m_failed = true;
        return QString();
    }
    m_stream->read(m_record.data(), kRecordSize);
    if (!*m_stream) {
        m_failed = true;
        return QString();
    }
    m_position += kRecordSize;
    m_record[kRecordSize - 1] = 0;
    const QString text = QString::fromLatin1(m_record.data(), static_cast<int>(std::strlen(m_record.data()))).trimmed();
    if (!expected.isEmpty() && !text.startsWith(expected, Qt::CaseInsensitive))
        throwEnsightSyntax(
            QStringLiteral("Invalid syntax or ordering. Expected %1, but found %2.").arg(expected, text));
    return text;
}

QString BinaryFileIn::tryReadText(const QString& expected)
{
    const QString text = readText();
    if (m_failed)
        return QString();
    if (text.startsWith(expected, Qt::CaseInsensitive))
        return text;
    m_position -= kRecordSize;
    m_stream->seekg(static_cast<std::streamoff>(m_position));
    return QString();
}

QString BinaryFileIn::peekText()
{
    const QString text = readText();
    if (m_failed)
        return QString();
    m_position -= kRecordSize;
    m_stream->seekg(static_cast<std::streamoff>(m_position));
    return text;
}

int BinaryFileIn::readInt()
{
    std::int32_t value = 0;
    if (m_failed || remaining() < sizeof(value) || !m_stream->read(reinterpret_cast<char*>(&value), sizeof(value))) {
        m_failed = true;
        return 0;
    }
    m_position += sizeof(value);
    return value;
}

float BinaryFileIn::readFloat()
{
    float value = 0.0f;
    if (m_failed || remaining() < sizeof(value) || !m_stream->read(reinterpret_cast<char*>(&value), sizeof(value))) {
        m_failed = true;
        return 0.0f;
    }
    m_position += sizeof(value);
    return value;
}

void BinaryFileIn::requireItems(std::int64_t count, std::size_t itemSize, const char* what) const
{
    if (count < 0)
        throwEnsightSyntax(QStringLiteral("Invalid %1 count: %2.").arg(QLatin1String(what)).arg(count));
    // Counts come from the file: compare in a width that cannot overflow before anything is sized for them.
    const std::uint64_t left = remaining();
    if (static_cast<std::uint64_t>(count) > left / itemSize)
        throwEnsightSyntax(QStringLiteral("The file ends before its %1 (%2 values of %3 bytes, %4 bytes left).")
                               .arg(QLatin1String(what))
                               .arg(count)
                               .arg(itemSize)
                               .arg(left));
}

void BinaryFileIn::readInts(std::vector<int>& out, std::size_t count)
{
    out.resize(count);
    if (count == 0)
        return;
    m_stream->read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(int)));
    if (!*m_stream)
        throwEnsightSyntax(QStringLiteral("The file could not be read."));
    m_position += count * sizeof(int);
}

void BinaryFileIn::readFloats(std::vector<float>& out, std::size_t count)
{
    out.resize(count);
    readFloatsInto(out.data(), count);
}

void BinaryFileIn::readFloatsInto(float* out, std::size_t count)
{
    if (count == 0)
        return;
    m_stream->read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count * sizeof(float)));
    if (!*m_stream)
        throwEnsightSyntax(QStringLiteral("The file could not be read."));
    m_position += count * sizeof(float);
}

void BinaryFileIn::readComponents(Math::vec3f* out, std::size_t count)
{
    // Item block by item block: the x, y and z pieces of a block are read side by side into a buffer that stays in
    // the cache, and each item is written once.
    constexpr std::size_t kBlock = 16384;
    m_block.resize(3 * std::min(count, kBlock));
    const std::uint64_t base = m_position;
    for (std::size_t begin = 0; begin < count; begin += kBlock) {
        const std::size_t n = std::min(kBlock, count - begin);
        for (std::size_t component = 0; component < 3; ++component) {
            m_position = base + (component * count + begin) * sizeof(float);
            m_stream->seekg(static_cast<std::streamoff>(m_position));
            readFloatsInto(m_block.data() + component * n, n);
        }
        const float* x = m_block.data();
        const float* y = x + n;
        const float* z = y + n;
        static_assert(sizeof(Math::vec3f) == 3 * sizeof(float));
        float* target = reinterpret_cast<float*>(out + begin);
        // Four items at a time: three loads, nine shuffles and three stores instead of twelve scalar stores. The
        // columns are far larger than the caches and are not read again here, so aligned targets are streamed
        // past the caches: the stores then need not first fetch the lines they overwrite, which bounded this pass.
        const bool streamed = reinterpret_cast<std::uintptr_t>(target) % 16 == 0;
        std::size_t i = 0;
        const auto interleave = [&](auto store) {
            for (; i + 4 <= n; i += 4) {
                const __m128 xs = _mm_loadu_ps(x + i);
                const __m128 ys = _mm_loadu_ps(y + i);
                const __m128 zs = _mm_loadu_ps(z + i);
                const __m128 xyLow = _mm_unpacklo_ps(xs, ys); // x0 y0 x1 y1
                const __m128 xyHigh = _mm_unpackhi_ps(xs, ys); // x2 y2 x3 y3
                const __m128 yzLow = _mm_unpacklo_ps(ys, zs); // y0 z0 y1 z1
                const __m128 yzHigh = _mm_unpackhi_ps(ys, zs); // y2 z2 y3 z3
                const __m128 zxLow = _mm_unpacklo_ps(zs, xs); // z0 x0 z1 x1
                const __m128 zxHigh = _mm_unpackhi_ps(zs, xs); // z2 x2 z3 x3
                float* items = target + 3 * i;
                store(items, _mm_shuffle_ps(xyLow, zxLow, _MM_SHUFFLE(3, 0, 1, 0))); // x0 y0 z0 x1
                store(items + 4, _mm_shuffle_ps(yzLow, xyHigh, _MM_SHUFFLE(1, 0, 3, 2))); // y1 z1 x2 y2
                store(items + 8, _mm_shuffle_ps(zxHigh, yzHigh, _MM_SHUFFLE(3, 2, 3, 0))); // z2 x3 y3 z3
            }
        };
        if (streamed) {
            interleave([](float* at, __m128 v) { _mm_stream_ps(at, v); });
            _mm_sfence();
        } else {
            interleave([](float* at, __m128 v) { _mm_storeu_ps(at, v); });
        }
        for (; i < n; ++i) {
            target[3 * i] = x[i];
            target[3 * i + 1] = y[i];
            target[3 * i + 2] = z[i];
        }
    }
    m_position = base + 3 * count * sizeof(float);
    m_stream->seekg(static_cast<std::streamoff>(m_position));
}

void BinaryFileIn::skipBytes(std::uint64_t count)
{
    m_position += count;
    m_stream->seekg(static_cast<std::streamoff>(m_position));
}

// --- Geometry -------------------------------------------------------------------------------------------------

GeometryFileIn::GeometryFileIn(std::istream* stream, std::vector<EnsightPart>* parts)
    : BinaryFileIn(stream)
    , m_parts(parts)
{ }

GeometryFileIn::~GeometryFileIn() = default;

EnsightElementType GeometryFileIn::getElementType(const QString& text)
{
    static_assert(elTypeStr.size() == elTypeStrAlt.size());
    for (std::size_t i = 0; i < elTypeStr.size(); ++i)
        if (text.startsWith(QLatin1String(elTypeStr[i])) || text.startsWith(QLatin1String(elTypeStrAlt[i])))
            return static_cast<EnsightElementType>(i);
    return EnsightUnsupported;
}

bool GeometryFileIn::read()
{
    try {
        readFileHeader();
        while (!m_failed) {
            if (readPart() || m_failed)
                continue;
            // A record at a part boundary that starts no part would be met again and again.
            const QString found = peekText();
            throwEnsightSyntax(QStringLiteral("Invalid syntax or ordering. Expected %1, but found %2.")
                                   .arg(QStringLiteral("part"), found));
        }
    } catch (const std::exception& error) {
        logCritical(error.what());
        return false;
    }
    return true;
}

void GeometryFileIn::readFileHeader()
{
    readText(QStringLiteral("C Binary"));
    const QString first = readText();
    const QString second = readText();
    m_description = first + second;
    m_nodeIdMode = getIdType(QStringLiteral("node id"));
    m_elementIdMode = getIdType(QStringLiteral("element id"));
    if (!tryReadText(QStringLiteral("extents")).isEmpty()) {
        requireItems(6, sizeof(float), "extents");
        skipBytes(6 * sizeof(float));
    }
}

EnsightIdMode GeometryFileIn::getIdType(const QString& key)
{
    const QString text = readText(key);
    const QString setting = text.mid(key.size()).trimmed();
    if (setting.contains(QLatin1String("off")))
        return EnsightIdMode::IdOff;
    if (setting.contains(QLatin1String("given")))
        return EnsightIdMode::IdGiven;
    if (setting.contains(QLatin1String("assign")))
        return EnsightIdMode::IdAssign;
    if (setting.contains(QLatin1String("ignore")))
        return EnsightIdMode::IdIgnore;
    throwEnsightSyntax(QStringLiteral("Invalid parameter for %1. Expected any of <off|given|assign|ignore>").arg(key));
}

bool GeometryFileIn::readPart()
{
    const QString head = tryReadText(QStringLiteral("part"));
    if (head.contains(QLatin1String("conn_change")) || head.contains(QLatin1String("coord_change"))
        || head.contains(QLatin1String("no_change")))
        throwEnsightSyntax(
            QStringLiteral("Keywords 'conn_change', 'coord_change' or 'no_change' for parts are not supported."));
    if (head.isEmpty() || m_failed)
        return false;

    const int number = readInt();
    const QString description = readText();
    // The file ended right after the part record: nothing of the part is there.
    if (m_failed)
        return true;
    for (const EnsightPart& existing : *m_parts)
        if (existing.number == number)
            throwEnsightSyntax(QStringLiteral("Part numbers have to be unique: %1.").arg(number));
    m_parts->emplace_back(number, description);
    EnsightPart& part = m_parts->back();

    while (!m_failed) {
        const QString next = peekText();
        if (m_failed || next.startsWith(QLatin1String("part")))
            break;
        const QString record = readText();
        const EnsightElementType type = getElementType(record);
        if (type != EnsightUnsupported) {
            const int count = readInt();
            if (m_failed)
                break;
            if (idsPresent(m_elementIdMode)) {
                requireItems(count, sizeof(int), "element ids");
                skipBytes(static_cast<std::uint64_t>(count) * sizeof(int));
            }
            EnsightElementGroup* group = part.findGroup(type);
            if (!group) {
                part.groups.emplace_back(type);
                group = &part.groups.back();
            }
            readElementData(*group, count);
        } else if (record.startsWith(QLatin1String("coordinates"))) {
            const int count = readInt();
            if (m_failed)
                break;
            const std::size_t idBytes = idsPresent(m_nodeIdMode) ? sizeof(int) : 0;
            requireItems(count, 3 * sizeof(float) + idBytes, "coordinates");
            const auto n = static_cast<std::size_t>(count);
            // Every item is written from the file: the new column is sized without its default items.
            auto* positions = part.buffers.addUniqueBuffer<Math::vec3f>("Position", false, nullptr, Math::vec3f());
            part.buffers.resizeForOverwrite(n, { positions });
            skipBytes(n * idBytes);
            readComponents(positions->typedData(), n);
            part.nodeCount = n;
        } else {
            throwEnsightSyntax(QStringLiteral("This element/section type is not supported: %1").arg(record));
        }
    }

    // The file counts nodes from 1; an index outside the part's nodes would make later passes read and write
    // beyond the part's buffers. The node count came from an int, so the test and the count fit 32-bit lanes:
    // e lies in [1, nodes] exactly when e - 1, taken unsigned, is below it.
    const auto nodes = static_cast<unsigned>(std::min<std::size_t>(part.nodeCount, INT_MAX));
    for (EnsightElementGroup& group : part.groups) {
        unsigned* entries = reinterpret_cast<unsigned*>(group.connectivity.data());
        const auto count = static_cast<long long>(group.connectivity.size());
        unsigned outside = 0;
#pragma omp parallel for schedule(static) reduction(+ : outside) if (count > kEnsightParallelCheckEntries)
        for (long long i = 0; i < count; ++i) {
            // Without a branch, so that the pass vectorises.
            const unsigned inside = entries[i] - 1u < nodes ? 1u : 0u;
            outside += 1u - inside;
            entries[i] -= inside;
        }
        if (outside > 0)
            throwEnsightSyntax(QStringLiteral("Part %1 has %2 element node indices outside its %3 nodes.")
                                   .arg(part.number)
                                   .arg(outside)
                                   .arg(nodes));
    }
    return true;
}

void GeometryFileIn::readElementData(EnsightElementGroup& group, int count)
{
    if (count < 0)
        throwEnsightSyntax(QStringLiteral("Invalid element count: %1.").arg(count));
    const auto n = static_cast<std::size_t>(count);
    const std::size_t start = group.connectivity.size();
    std::vector<int>& offsets = group.elementOffsets;
    // Offsets are ints: the connectivity of a group must stay addressable by them.
    const auto checkTotal = [&](std::uint64_t entries) {
        if (start + entries > static_cast<std::uint64_t>(INT_MAX))
            throwEnsightSyntax(QStringLiteral("Too many element nodes in one part."));
    };

    if (group.type == EnsightNSided) {
        requireItems(count, sizeof(int), "nsided");
        readInts(m_counts, n);
        std::uint64_t total = 0;
        for (const int nodes : m_counts) {
            if (nodes < 0)
                throwEnsightSyntax(QStringLiteral("Invalid nsided node count: %1.").arg(nodes));
            total += static_cast<std::uint64_t>(nodes);
        }
        requireItems(static_cast<std::int64_t>(std::min<std::uint64_t>(total, INT64_MAX)), sizeof(int), "nsided node");
        checkTotal(total);
        reserveForAppend(offsets, n);
        std::size_t running = start;
        for (const int nodes : m_counts) {
            offsets.push_back(static_cast<int>(running));
            running += static_cast<std::size_t>(nodes);
        }
        std::vector<int> entries;
        readInts(entries, static_cast<std::size_t>(total));
        reserveForAppend(group.connectivity, entries.size());
        group.connectivity.insert(group.connectivity.end(), entries.begin(), entries.end());
    } else if (group.type == EnsightNFaced) {
        std::vector<int> faces;
        requireItems(count, sizeof(int), "nfaced");
        readInts(faces, n);
        std::uint64_t faceTotal = 0;
        for (const int f : faces) {
            if (f < 0)
                throwEnsightSyntax(QStringLiteral("Invalid nfaced face count: %1.").arg(f));
            faceTotal += static_cast<std::uint64_t>(f);
        }
        requireItems(
            static_cast<std::int64_t>(std::min<std::uint64_t>(faceTotal, INT64_MAX)), sizeof(int), "nfaced face");
        readInts(m_counts, static_cast<std::size_t>(faceTotal));
        std::uint64_t nodeTotal = 0;
        for (const int k : m_counts) {
            if (k < 0)
                throwEnsightSyntax(QStringLiteral("Invalid nfaced face node count: %1.").arg(k));
            nodeTotal += static_cast<std::uint64_t>(k);
        }
        requireItems(
            static_cast<std::int64_t>(std::min<std::uint64_t>(nodeTotal, INT64_MAX)), sizeof(int), "nfaced node");
        checkTotal(nodeTotal);
        std::vector<int> entries;
        readInts(entries, static_cast<std::size_t>(nodeTotal));
        reserveForAppend(offsets, n);
        std::size_t face = 0;
        std::size_t entry = 0;
        std::vector<int> corners;
        for (std::size_t element = 0; element < n; ++element) {
            corners.clear();
            for (int f = 0; f < faces[element]; ++f, ++face) {
                const auto k = static_cast<std::size_t>(m_counts[face]);
                corners.insert(corners.end(), entries.begin() + static_cast<std::ptrdiff_t>(entry),
                    entries.begin() + static_cast<std::ptrdiff_t>(entry + k));
                entry += k;
            }
            // A polyhedron is kept as the set of its corner nodes.
            std::sort(corners.begin(), corners.end());
            corners.erase(std::unique(corners.begin(), corners.end()), corners.end());
            offsets.push_back(static_cast<int>(group.connectivity.size()));
            reserveForAppend(group.connectivity, corners.size());
            group.connectivity.insert(group.connectivity.end(), corners.begin(), corners.end());
        }
    } else {
        const auto k = static_cast<std::size_t>(elNumNodes[static_cast<std::size_t>(group.type)]);
        const std::uint64_t total = static_cast<std::uint64_t>(n) * k;
        requireItems(static_cast<std::int64_t>(total), sizeof(int), elTypeStr[static_cast<std::size_t>(group.type)]);
        checkTotal(total);
        reserveForAppend(offsets, n);
        const std::size_t first = offsets.size();
        offsets.resize(first + n);
        int* offset = offsets.data() + first;
        // checkTotal keeps every offset within an int: computed as ints, the loop vectorises.
        const int base = static_cast<int>(start);
        const int step = static_cast<int>(k);
        const int elements = static_cast<int>(n);
        for (int i = 0; i < elements; ++i)
            offset[i] = base + i * step;
        reserveForAppend(group.connectivity, static_cast<std::size_t>(total));
        // Block by block through a buffer that stays in the cache: appended from there, the entries need no zero
        // fill before they are read.
        constexpr std::uint64_t kEntryBlock = 16384;
        for (std::uint64_t done = 0; done < total; done += kEntryBlock) {
            readInts(m_counts, static_cast<std::size_t>(std::min(kEntryBlock, total - done)));
            group.connectivity.insert(group.connectivity.end(), m_counts.begin(), m_counts.end());
        }
    }
    group.elementCount += n;
}

// --- Variables ------------------------------------------------------------------------------------------------

VariableFileIn::VariableFileIn(
    std::istream* stream, std::vector<EnsightPart>* parts, bool perNode, bool scalar, const QString& bufferName)
    : BinaryFileIn(stream)
    , m_parts(parts)
    , m_perNode(perNode)
    , m_scalar(scalar)
    , m_bufferName(bufferName)
{ }

VariableFileIn::~VariableFileIn() = default;

bool VariableFileIn::isEmptyPart()
{
    const QString next = peekText();
    return next.startsWith(QLatin1String("part"));
}

EnsightPart& VariableFileIn::findPart(int number)
{
    for (EnsightPart& part : *m_parts)
        if (part.number == number)
            return part;
    throwEnsightSyntax(
        QStringLiteral("Variable file points to a part not known from the geometry file: %1").arg(number));
}

void VariableFileIn::prepareBuffers(EnsightPart& part)
{
    const auto prepare = [&part](const std::string& name, bool scalar) {
        BufferSet::AbstractBuffer* column = part.buffers.findBuffer(name);
        if (column && column->isEnabled())
            column->resetData();
        else if (scalar)
            part.buffers.addUniqueBuffer<float>(name, false, nullptr, 0.0f);
        else
            part.buffers.addUniqueBuffer<Math::vec3f>(name, false, nullptr, Math::vec3f());
    };
    prepare(m_bufferName.toStdString(), m_scalar);
    if (!m_perNode)
        prepare("weight", true);
}

bool VariableFileIn::read()
{
    try {
        readText();
        if (m_failed)
            return true;
        const std::string bufferName = m_bufferName.toStdString();
        for (;;) {
            readText(QStringLiteral("part"));
            if (m_failed)
                return true;
            const int number = readInt();
            if (m_failed)
                return true;
            if (isEmptyPart()) {
                if (m_failed)
                    return true;
                continue;
            }
            if (m_failed)
                return true;
            EnsightPart& part = findPart(number);
            prepareBuffers(part);
            if (!m_perNode) {
                readElementBlocks(part);
                if (m_failed)
                    return true;
                continue;
            }
            readText(QStringLiteral("coordinates"));
            if (m_failed)
                return true;
            const std::size_t n = part.buffers.numItems();
            if (m_scalar) {
                auto* values = part.buffers.getTypedBuffer<float>(bufferName);
                requireItems(static_cast<std::int64_t>(n), sizeof(float), "node value");
                readFloatsInto(values->typedData(), n);
            } else {
                auto* values = part.buffers.getTypedBuffer<Math::vec3f>(bufferName);
                requireItems(static_cast<std::int64_t>(n), 3 * sizeof(float), "node vector");
                readComponents(values->typedData(), n);
            }
            if (m_failed)
                return true;
        }
    } catch (const std::exception& error) {
        logCritical(error.what());
        return false;
    }
}

void VariableFileIn::readElementBlocks(EnsightPart& part)
{
    const std::string bufferName = m_bufferName.toStdString();
    for (;;) {
        const QString record = readText();
        if (m_failed)
            return;
        const EnsightElementType type = GeometryFileIn::getElementType(record);
        if (type == EnsightUnsupported)
            throwEnsightSyntax(QStringLiteral("Unsupported element type: %1").arg(record));
        float* scalarValues = nullptr;
        Math::vec3f* vectorValues = nullptr;
        if (m_scalar)
            scalarValues = part.buffers.getTypedBuffer<float>(bufferName)->typedData();
        else
            vectorValues = part.buffers.getTypedBuffer<Math::vec3f>(bufferName)->typedData();
        float* weights = part.buffers.getTypedBuffer<float>("weight")->typedData();
        const EnsightElementGroup* group = part.findGroup(type);
        if (!group)
            throwEnsightSyntax((m_scalar
                    ? QStringLiteral("Variable file points to an element type not known from the geometry file: %1")
                    : QStringLiteral("Variable file points to an elementy type not known from the geometry file: %1"))
                                   .arg(part.number));
        // The connectivity addresses the nodes the geometry gave; items removed since would be written past.
        if (part.buffers.numItems() < part.nodeCount)
            throwEnsightSyntax(QStringLiteral("Part %1 lost nodes after its geometry was read.").arg(part.number));
        const std::size_t count = group->elementCount;
        requireItems(static_cast<std::int64_t>(count), (m_scalar ? 1 : 3) * sizeof(float), "element value");
        readFloats(m_x, count);
        if (!m_scalar) {
            readFloats(m_y, count);
            readFloats(m_z, count);
        }
        const int* nodes = group->connectivity.data();
        for (std::size_t element = 0; element < count; ++element) {
            const float w = group->weight(element);
            const std::size_t end = group->elementEnd(element);
            if (m_scalar) {
                const float v = m_x[element];
                for (std::size_t k = group->elementBegin(element); k < end; ++k) {
                    scalarValues[nodes[k]] += v;
                    weights[nodes[k]] += w;
                }
            } else {
                const Math::vec3f v(m_x[element], m_y[element], m_z[element]);
                const float length = v.squaredLength();
                for (std::size_t k = group->elementBegin(element); k < end; ++k) {
                    Math::vec3f& target = vectorValues[nodes[k]];
                    if (length > target.squaredLength()) {
                        target = v;
                        weights[nodes[k]] = w;
                    }
                }
            }
        }
        const QString next = peekText();
        if (m_failed || next.startsWith(QLatin1String("part"))) {
            divideByWeight(part, m_scalar, bufferName);
            return;
        }
    }
}

void VariableFileIn::divideByWeight(EnsightPart& part, bool scalar, const std::string& bufferName)
{
    const float* weights = part.buffers.getTypedBuffer<float>("weight")->typedData();
    const auto items = static_cast<long long>(part.buffers.numItems());
    if (scalar) {
        float* values = part.buffers.getTypedBuffer<float>(bufferName)->typedData();
#pragma omp parallel for schedule(static) if (items > kEnsightParallelItems)
        for (long long i = 0; i < items; ++i)
            values[i] = weights[i] == 0.0f ? 0.0f : values[i] / weights[i];
    } else {
        Math::vec3f* values = part.buffers.getTypedBuffer<Math::vec3f>(bufferName)->typedData();
#pragma omp parallel for schedule(static) if (items > kEnsightParallelItems)
        for (long long i = 0; i < items; ++i)
            values[i] = weights[i] == 0.0f ? Math::vec3f() : values[i] / weights[i];
    }
}

} // namespace Merix::Core
