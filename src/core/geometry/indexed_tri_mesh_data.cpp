#include "core/geometry/indexed_tri_mesh_data.h"

#include "core/context/scene_context.h"
#include "core/geometry/assimp_progress_adapter.h"
#include "core/objects/node.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QtEndian>

#include <assimp/DefaultIOSystem.h>
#include <assimp/IOStream.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <set>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

const char* const kEndlessReadText = "The file ends before the data it announces.";

/// The largest file whose end and header are checked before the importer reads it (the checks read it whole), and
/// the pieces they read it in.
constexpr qint64 kLargestCheckedFile = qint64(1) << 30;
constexpr qint64 kCheckPieceBytes = qint64(1) << 24;

/// A file stream of the importer that ends the import of a damaged file instead of letting a reader spin
/// at its end: some readers, given a file shorter than the data its header announces, keep asking for
/// the missing bytes forever. A reader served short that often has lost its way: the stream throws, the
/// importer gives up on the file and `tripped` tells why.
class GuardedIOStream : public Assimp::IOStream
{
public:
    GuardedIOStream(Assimp::IOStream* inner, bool* tripped)
        : m_Inner(inner)
        , m_Tripped(tripped)
    { }
    ~GuardedIOStream() override { delete m_Inner; }

    std::size_t Read(void* buffer, std::size_t size, std::size_t count) override
    {
        const std::size_t read = m_Inner->Read(buffer, size, count);
        if (read < count && size > 0 && ++m_ShortReads > kShortReadLimit) {
            *m_Tripped = true;
            throw std::runtime_error(kEndlessReadText);
        }
        return read;
    }
    std::size_t Write(const void* buffer, std::size_t size, std::size_t count) override
    {
        return m_Inner->Write(buffer, size, count);
    }
    aiReturn Seek(std::size_t offset, aiOrigin origin) override { return m_Inner->Seek(offset, origin); }
    std::size_t Tell() const override { return m_Inner->Tell(); }
    std::size_t FileSize() const override { return m_Inner->FileSize(); }
    void Flush() override { m_Inner->Flush(); }

private:
    static constexpr int kShortReadLimit = 1000;

    Assimp::IOStream* m_Inner;
    bool* m_Tripped;
    int m_ShortReads = 0;
};

const char* const kStoppedText = "The import was stopped.";

/// A file the importer reads, opened through the engine's opener (what is no regular file is never opened), read
/// in pieces so that a stop asked for while a large file is read ends the read between two pieces.
class DataFileIOStream : public Assimp::IOStream
{
public:
    DataFileIOStream(std::FILE* file, ProgressInterface* progress)
        : m_File(file)
        , m_Progress(progress)
    { }
    ~DataFileIOStream() override { std::fclose(m_File); }

    std::size_t Read(void* buffer, std::size_t size, std::size_t count) override
    {
        if (size == 0 || count == 0)
            return 0;
        // Whole items, as fread gives them: the pieces are a multiple of the item size.
        const std::size_t itemsPerPiece = std::max<std::size_t>(1, kPieceBytes / size);
        std::size_t items = 0;
        auto* at = static_cast<char*>(buffer);
        while (items < count) {
            if (m_Progress && m_Progress->getAbortRequested())
                throw std::runtime_error(kStoppedText);
            const std::size_t want = std::min(itemsPerPiece, count - items);
            const std::size_t got = std::fread(at + items * size, size, want, m_File);
            items += got;
            if (got < want)
                break;
        }
        return items;
    }
    std::size_t Write(const void*, std::size_t, std::size_t) override { return 0; }
    aiReturn Seek(std::size_t offset, aiOrigin origin) override
    {
        const int whence = origin == aiOrigin_SET ? SEEK_SET : origin == aiOrigin_CUR ? SEEK_CUR : SEEK_END;
        return std::fseek(m_File, static_cast<long>(offset), whence) == 0 ? aiReturn_SUCCESS : aiReturn_FAILURE;
    }
    std::size_t Tell() const override
    {
        const long at = std::ftell(m_File);
        return at < 0 ? 0 : static_cast<std::size_t>(at);
    }
    std::size_t FileSize() const override
    {
        struct stat status
        { };
        return ::fstat(::fileno(m_File), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
    }
    void Flush() override { }

private:
    static constexpr std::size_t kPieceBytes = std::size_t(1) << 24;

    std::FILE* m_File;
    ProgressInterface* m_Progress;
};

/// The importer's files: the mesh file and the files it names (an OBJ's materials), each read through the opener.
/// A FIFO, a device or a folder named by a mesh file counts as missing: the importer goes on without it.
class GuardedIOSystem : public Assimp::DefaultIOSystem
{
public:
    explicit GuardedIOSystem(ProgressInterface* progress)
        : m_Progress(progress)
    { }

    bool Exists(const char* file) const override
    {
        // The default opens the file to see whether it is there, which a FIFO would answer never.
        return file && !fileReadRefusal(QString::fromLocal8Bit(file));
    }
    Assimp::IOStream* Open(const char* file, const char* mode) override
    {
        // The importer only reads.
        if (!file || !mode || std::strchr(mode, 'w') || std::strchr(mode, 'a') || std::strchr(mode, '+'))
            return nullptr;
        FileReadRefusal refusal;
        std::FILE* stream = openDataFileStream(QString::fromLocal8Bit(file), &refusal);
        return stream ? new GuardedIOStream(new DataFileIOStream(stream, m_Progress), &m_Tripped) : nullptr;
    }
    void Close(Assimp::IOStream* file) override { delete file; }

    bool tripped() const { return m_Tripped; }

private:
    ProgressInterface* m_Progress;
    bool m_Tripped = false;
};

const char* const kImplausibleCountText = "The file announces more elements than it can hold.";

/// Whether a PLY header announces an element count larger than the file: the reader allocates for every
/// announced element before it reads one, so a damaged count would ask for gigabytes. Every element takes
/// at least one byte, so such a count cannot be honest. Files of other formats pass.
bool announcesImplausibleCount(const QString& fileName, qint64 fileSize)
{
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, fileName, QIODevice::ReadOnly, &refusal))
        return false;
    const QByteArray head = file.read(1 << 16);
    if (!head.startsWith("ply"))
        return false;
    const qsizetype end = head.indexOf("end_header");
    for (const QByteArray& line : head.left(end < 0 ? head.size() : end).split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() < 3 || words[0] != "element")
            continue;
        bool valid = false;
        const qulonglong count = words[2].toULongLong(&valid);
        if (!valid || count > static_cast<qulonglong>(fileSize))
            return true;
    }
    return false;
}

/// Removes the faces with a corner outside their mesh's vertices: readers pass such faces unchecked, and the
/// triangulation would read outside the vertex array. Sets each mesh's primitive kinds from the faces left.
/// Returns how many faces went.
std::size_t dropFacesOutsideTheirMesh(aiScene* scene)
{
    std::size_t dropped = 0;
    for (unsigned int m = 0; m < scene->mNumMeshes && scene->mMeshes; ++m) {
        aiMesh* mesh = scene->mMeshes[m];
        if (!mesh || !mesh->mFaces)
            continue;
        const unsigned int vertexCount = mesh->mVertices ? mesh->mNumVertices : 0u;
        unsigned int kept = 0;
        for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
            aiFace& face = mesh->mFaces[f];
            const bool inside = face.mIndices && face.mNumIndices > 0
                && std::all_of(face.mIndices, face.mIndices + face.mNumIndices,
                    [vertexCount](unsigned int index) { return index < vertexCount; });
            if (!inside) {
                ++dropped;
                continue;
            }
            // Exchanging the members keeps every index array owned by exactly one face of the array, which
            // the mesh deletes whole.
            std::swap(mesh->mFaces[kept].mNumIndices, face.mNumIndices);
            std::swap(mesh->mFaces[kept].mIndices, face.mIndices);
            ++kept;
        }
        mesh->mNumFaces = kept;
        // The triangulation trusts the primitive kinds the mesh claims; they must describe the faces left.
        unsigned int kinds = 0;
        for (unsigned int f = 0; f < kept; ++f) {
            const unsigned int corners = mesh->mFaces[f].mNumIndices;
            kinds |= corners == 1 ? aiPrimitiveType_POINT
                : corners == 2    ? aiPrimitiveType_LINE
                : corners == 3    ? aiPrimitiveType_TRIANGLE
                                  : aiPrimitiveType_POLYGON;
        }
        mesh->mPrimitiveTypes = kinds;
    }
    return dropped;
}

/// The vertices of the scene whose coordinates are not finite: their faces would silently fall out of every
/// sampling and their box would be NaN. Counted by position, since some readers repeat a vertex per face corner.
std::size_t countNonFiniteVertices(const aiScene* scene)
{
    std::set<std::array<std::uint32_t, 3>> positions;
    for (unsigned int m = 0; m < scene->mNumMeshes && scene->mMeshes; ++m) {
        const aiMesh* mesh = scene->mMeshes[m];
        if (!mesh || !mesh->mVertices)
            continue;
        for (unsigned int v = 0; v < mesh->mNumVertices; ++v) {
            const aiVector3D& p = mesh->mVertices[v];
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                positions.insert({ std::bit_cast<std::uint32_t>(p.x), std::bit_cast<std::uint32_t>(p.y),
                    std::bit_cast<std::uint32_t>(p.z) });
        }
    }
    return positions.size();
}

// --- Files cut short ---------------------------------------------------------------------------------------
// The readers import what they got of a file that ends early. Where the format tells how it ends (ASCII STL's
// "endsolid", the element counts of a PLY header, the fields of an OBJ statement), a file that ends before is
// refused rather than imported in part.

QByteArray lastLine(const QByteArray& text)
{
    const QByteArray trimmed = text.trimmed();
    const qsizetype start = trimmed.lastIndexOf('\n');
    return trimmed.mid(start + 1).simplified();
}

bool asciiStlCutShort(const QByteArray& text)
{
    return !lastLine(text).startsWith("endsolid");
}

/// A last OBJ statement without its line end and with fewer fields than it needs.
bool objCutShort(const QByteArray& text)
{
    if (text.isEmpty() || text.endsWith('\n') || text.endsWith('\r'))
        return false;
    const QList<QByteArray> words = lastLine(text).split(' ');
    const QByteArray& keyword = words.front();
    const qsizetype fields = words.size() - 1;
    return ((keyword == "v" || keyword == "vn") && fields < 3) || (keyword == "f" && fields < 3);
}

struct PlyProperty
{
    int size = 0; // bytes of the value, or of each list item
    int countSize = 0; // bytes of a list's count; 0 for a value
};

struct PlyElement
{
    std::uint64_t count = 0;
    std::vector<PlyProperty> properties;
};

int plyTypeSize(const QByteArray& type)
{
    static const std::pair<const char*, int> kSizes[] = { { "char", 1 }, { "uchar", 1 }, { "int8", 1 }, { "uint8", 1 },
        { "short", 2 }, { "ushort", 2 }, { "int16", 2 }, { "uint16", 2 }, { "int", 4 }, { "uint", 4 }, { "int32", 4 },
        { "uint32", 4 }, { "float", 4 }, { "float32", 4 }, { "double", 8 }, { "float64", 8 } };
    for (const auto& [name, size] : kSizes)
        if (type == name)
            return size;
    return 0;
}

enum class PlyState { Whole, CutShort, BadHeader };

/// Walks the data of a PLY file through the elements its header announces. A header whose types are unknown or
/// whose "end_header" is not followed by its line end is bad: the reader would take the data at a wrong place or
/// size (and crashes on some of them).
PlyState plyState(const QByteArray& file)
{
    const qsizetype headerEnd = file.indexOf("end_header");
    if (headerEnd < 0)
        return PlyState::Whole;
    const qsizetype lineEnd = headerEnd + 10;
    qsizetype dataStart = -1;
    if (file.mid(lineEnd, 1) == "\n")
        dataStart = lineEnd;
    else if (file.mid(lineEnd, 2) == "\r\n")
        dataStart = lineEnd + 1;
    else
        return file.size() <= lineEnd ? PlyState::CutShort : PlyState::BadHeader;
    std::vector<PlyElement> elements;
    QByteArray format;
    for (const QByteArray& line : file.left(headerEnd).split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() >= 2 && words[0] == "format") {
            format = words[1];
        } else if (words.size() >= 3 && words[0] == "element") {
            elements.push_back(PlyElement { words[2].toULongLong(), {} });
        } else if (words.size() >= 3 && words[0] == "property" && !elements.empty()) {
            PlyProperty property;
            if (words[1] == "list" && words.size() >= 5) {
                property.countSize = plyTypeSize(words[2]);
                property.size = plyTypeSize(words[3]);
                if (property.countSize == 0)
                    return PlyState::BadHeader;
            } else {
                property.size = plyTypeSize(words[1]);
            }
            if (property.size == 0)
                return PlyState::BadHeader;
            elements.back().properties.push_back(property);
        }
    }
    const char* data = file.constData() + dataStart + 1;
    const std::uint64_t size = static_cast<std::uint64_t>(file.size() - dataStart - 1);

    if (format == "ascii") {
        // Whole lines, one element each; the last one must hold all its fields.
        const QList<QByteArray> lines = QByteArray::fromRawData(data, static_cast<qsizetype>(size)).split('\n');
        std::uint64_t line = 0;
        for (const PlyElement& element : elements) {
            for (std::uint64_t i = 0; i < element.count; ++i, ++line) {
                while (line < std::uint64_t(lines.size()) && lines[qsizetype(line)].trimmed().isEmpty())
                    ++line;
                if (line >= std::uint64_t(lines.size()))
                    return PlyState::CutShort;
                const QList<QByteArray> fields = lines[qsizetype(line)].simplified().split(' ');
                std::uint64_t needed = 0;
                std::uint64_t at = 0;
                for (const PlyProperty& property : element.properties) {
                    if (property.countSize == 0) {
                        ++needed;
                        ++at;
                        continue;
                    }
                    const std::uint64_t items
                        = at < std::uint64_t(fields.size()) ? fields[qsizetype(at)].toULongLong() : 0;
                    needed += 1 + items;
                    at += 1 + items;
                }
                if (std::uint64_t(fields.size()) < needed)
                    return PlyState::CutShort;
            }
        }
        return PlyState::Whole;
    }
    const bool bigEndian = format == "binary_big_endian";
    if (!bigEndian && format != "binary_little_endian")
        return PlyState::Whole;
    std::uint64_t at = 0;
    const auto readCount = [&](int bytes) {
        std::uint64_t value = 0;
        for (int b = 0; b < bytes; ++b) {
            const auto byte
                = static_cast<unsigned char>(data[at + static_cast<std::uint64_t>(bigEndian ? b : bytes - 1 - b)]);
            value = (value << 8) | byte;
        }
        return value;
    };
    for (const PlyElement& element : elements) {
        std::uint64_t fixed = 0;
        bool lists = false;
        for (const PlyProperty& property : element.properties) {
            fixed += property.countSize == 0 ? std::uint64_t(property.size) : 0;
            lists = lists || property.countSize != 0;
        }
        if (!lists) {
            // Counts beyond the file are refused before the import; here only the bytes are compared.
            if (fixed > 0 && element.count > (size - at) / fixed)
                return PlyState::CutShort;
            at += element.count * fixed;
            continue;
        }
        for (std::uint64_t i = 0; i < element.count; ++i) {
            for (const PlyProperty& property : element.properties) {
                if (property.countSize == 0) {
                    if (size - at < std::uint64_t(property.size))
                        return PlyState::CutShort;
                    at += std::uint64_t(property.size);
                    continue;
                }
                if (size - at < std::uint64_t(property.countSize))
                    return PlyState::CutShort;
                const std::uint64_t items = readCount(property.countSize);
                at += std::uint64_t(property.countSize);
                if (items > (size - at) / std::uint64_t(property.size))
                    return PlyState::CutShort;
                at += items * std::uint64_t(property.size);
            }
        }
    }
    return PlyState::Whole;
}

/// Why a file that ends before its data do, or whose PLY header is bad, cannot be read; empty when it is whole
/// (or its format does not tell).
QString truncationOrBadHeader(const QString& fileName, ProgressInterface* progress)
{
    QFile file;
    FileReadRefusal refusal;
    // Files beyond what one byte array holds are left to the importer's own checks.
    if (!openDataFile(file, fileName, QIODevice::ReadOnly, &refusal) || file.size() > kLargestCheckedFile)
        return {};
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(file.size()));
    // In pieces, so that a stop asked for meanwhile ends the read.
    for (QByteArray piece = file.read(kCheckPieceBytes); !piece.isEmpty(); piece = file.read(kCheckPieceBytes)) {
        bytes += piece;
        if (progress && progress->getAbortRequested())
            throw std::runtime_error(kStoppedText);
    }
    const auto cutShort = [](const char* format) { return QStringLiteral("The %1 file is cut short.").arg(format); };
    if (bytes.startsWith("ply")) {
        const PlyState state = plyState(bytes);
        if (state == PlyState::BadHeader)
            return QStringLiteral("The PLY header is damaged.");
        return state == PlyState::CutShort ? cutShort("PLY") : QString();
    }
    // A binary STL may begin with "solid" too; its size follows from its facet count.
    const bool binaryStl = bytes.size() >= 84
        && std::uint64_t(bytes.size())
            == 84 + 50 * std::uint64_t(qFromLittleEndian<std::uint32_t>(bytes.constData() + 80));
    if (bytes.trimmed().startsWith("solid") && !binaryStl)
        return asciiStlCutShort(bytes) ? cutShort("ASCII STL") : QString();
    if (QFileInfo(fileName).suffix().compare(QLatin1String("obj"), Qt::CaseInsensitive) == 0)
        return objCutShort(bytes) ? cutShort("OBJ") : QString();
    return {};
}

/// Why the file at `fileName`, a regular file, is no mesh of the format its name gives, as far as its first bytes tell,
/// before the importer sees it: some readers crash on such files (a PLY of zero bytes). Empty when the check passes.
/// No mesh file has holes (a sparse file, whose holes read as zero bytes): that is refused for every format, where
/// a reader would take a 20 GB hole for its data.
QString notAMeshCause(const QString& fileName)
{
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, fileName, QIODevice::ReadOnly, &refusal))
        return {};
    if (hasHoles(file.handle()))
        return QStringLiteral(
            "The file has holes (stretches of zero bytes that no disk block holds): no mesh file has.");
    const QByteArray head = file.read(qint64(1) << 16);
    const qint64 size = file.size();
    if (size > 0 && std::all_of(head.begin(), head.end(), [](char c) { return c == '\0'; }))
        return QStringLiteral("The file holds only zero bytes where its header belongs.");
    const QString suffix = QFileInfo(fileName).suffix().toLower();
    if (suffix == QLatin1String("ply") && !(head.startsWith("ply\n") || head.startsWith("ply\r\n")))
        return QStringLiteral("The PLY file does not begin with \"ply\".");
    // Formats that are text only: a zero byte shows another file under their name.
    static const QStringList kTextFormats = { QStringLiteral("obj"), QStringLiteral("ase"), QStringLiteral("dae"),
        QStringLiteral("xgl"), QStringLiteral("ac"), QStringLiteral("lws"), QStringLiteral("ifc") };
    if (kTextFormats.contains(suffix) && head.contains('\0'))
        return QStringLiteral("The %1 file is no text file: it holds zero bytes.").arg(suffix.toUpper());
    // The ASE reader takes any text for a scene of its own.
    if (suffix == QLatin1String("ase") && !head.trimmed().startsWith("*3DSMAX_ASCIIEXPORT"))
        return QStringLiteral("The ASE file does not begin with \"*3DSMAX_ASCIIEXPORT\".");
    if (suffix == QLatin1String("stl")) {
        const bool binary = size >= 84
            && std::uint64_t(size) == 84 + 50 * std::uint64_t(qFromLittleEndian<std::uint32_t>(head.constData() + 80));
        if (!binary && !(head.trimmed().startsWith("solid") && !head.contains('\0')))
            return QStringLiteral("The STL file is neither a binary STL of its size nor an ASCII STL that begins with "
                                  "\"solid\".");
    }
    return {};
}

// --- Polygons ------------------------------------------------------------------------------------------------

/// Calls `triangle(first, middle, last)` (corner positions) for the halving of a polygon of `corners` corners:
/// the triangle of both ends and the middle corner, then each half alike.
template <class Triangle>
void forEachHalvingTriangle(
    unsigned int corners, std::vector<std::pair<unsigned int, unsigned int>>& ranges, const Triangle& triangle)
{
    ranges.assign(1, { 0u, corners - 1 });
    while (!ranges.empty()) {
        const auto [first, last] = ranges.back();
        ranges.pop_back();
        if (last - first < 2)
            continue;
        const unsigned int middle = first + (last - first) / 2;
        triangle(first, middle, last);
        ranges.emplace_back(first, middle);
        ranges.emplace_back(middle, last);
    }
}

/// Whether the halving covers the polygon, seen along its normal, without folds: the triangles' areas, taken
/// without their sign, add up to the polygon's area within a thousandth. That holds for convex polygons and
/// for outlines that only wobble at the scale of their rounding (a circle of 10^5 corners written with six
/// digits turns either way from corner to corner), and fails for every polygon with a real dent.
bool halvingCoversPolygon(
    const aiMesh& mesh, const aiFace& face, std::vector<std::pair<unsigned int, unsigned int>>& ranges)
{
    const unsigned int n = face.mNumIndices;
    aiVector3D normal(0, 0, 0);
    for (unsigned int i = 0; i < n; ++i) {
        const aiVector3D& a = mesh.mVertices[face.mIndices[i]];
        const aiVector3D& b = mesh.mVertices[face.mIndices[(i + 1) % n]];
        normal += aiVector3D((a.y - b.y) * (a.z + b.z), (a.z - b.z) * (a.x + b.x), (a.x - b.x) * (a.y + b.y));
    }
    const float ax = std::abs(normal.x), ay = std::abs(normal.y), az = std::abs(normal.z);
    if (!(std::max(ax, std::max(ay, az)) > 0.0f))
        return false;
    const int drop = ax >= ay && ax >= az ? 0 : (ay >= az ? 1 : 2);
    const auto planar = [&](unsigned int corner) {
        const aiVector3D& p = mesh.mVertices[face.mIndices[corner]];
        return drop == 0 ? std::pair<double, double>(p.y, p.z)
            : drop == 1  ? std::pair<double, double>(p.z, p.x)
                         : std::pair<double, double>(p.x, p.y);
    };
    double signedSum = 0.0;
    double absoluteSum = 0.0;
    forEachHalvingTriangle(n, ranges, [&](unsigned int a, unsigned int b, unsigned int c) {
        const auto [xa, ya] = planar(a);
        const auto [xb, yb] = planar(b);
        const auto [xc, yc] = planar(c);
        const double area = (xb - xa) * (yc - ya) - (yb - ya) * (xc - xa);
        signedSum += area;
        absoluteSum += std::abs(area);
    });
    return std::isfinite(absoluteSum) && absoluteSum > 0.0 && absoluteSum <= 1.001 * std::abs(signedSum);
}

/// Splits every face of more than four corners whose halving covers it (above) into those triangles. Each
/// triangle then spans its part of the outline only, where a fan from one corner gives n − 2 triangles reaching
/// across the whole polygon, each of which every cell the polygon meets must test. Other polygons are left to
/// the importer's triangulation.
void splitPolygonsByHalving(aiScene* scene)
{
    for (unsigned int m = 0; m < scene->mNumMeshes && scene->mMeshes; ++m) {
        aiMesh* mesh = scene->mMeshes[m];
        if (!mesh || !mesh->mFaces || !mesh->mVertices || !(mesh->mPrimitiveTypes & aiPrimitiveType_POLYGON))
            continue;
        std::size_t total = 0;
        std::vector<bool> split(mesh->mNumFaces, false);
        std::vector<std::pair<unsigned int, unsigned int>> ranges;
        for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            split[f] = face.mNumIndices > 4 && halvingCoversPolygon(*mesh, face, ranges);
            total += split[f] ? face.mNumIndices - 2 : 1;
        }
        if (total == mesh->mNumFaces || total > std::numeric_limits<unsigned int>::max())
            continue;
        auto* faces = new aiFace[total];
        std::size_t next = 0;
        unsigned int kinds = 0;
        for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
            aiFace& face = mesh->mFaces[f];
            if (!split[f]) {
                const unsigned int corners = face.mNumIndices;
                kinds |= corners == 1 ? aiPrimitiveType_POINT
                    : corners == 2    ? aiPrimitiveType_LINE
                    : corners == 3    ? aiPrimitiveType_TRIANGLE
                                      : aiPrimitiveType_POLYGON;
                std::swap(faces[next].mNumIndices, face.mNumIndices);
                std::swap(faces[next].mIndices, face.mIndices);
                ++next;
                continue;
            }
            kinds |= aiPrimitiveType_TRIANGLE;
            forEachHalvingTriangle(face.mNumIndices, ranges, [&](unsigned int a, unsigned int b, unsigned int c) {
                aiFace& triangle = faces[next++];
                triangle.mNumIndices = 3;
                triangle.mIndices = new unsigned int[3] { face.mIndices[a], face.mIndices[b], face.mIndices[c] };
            });
        }
        delete[] mesh->mFaces;
        mesh->mFaces = faces;
        mesh->mNumFaces = static_cast<unsigned int>(total);
        mesh->mPrimitiveTypes = kinds;
    }
}

} // namespace

ProgressInterface* meshReadProgress(const Node& node)
{
    const SceneContext* owner = node.sceneContext();
    return owner ? owner->progressInterface() : nullptr;
}

bool meshReadStopped(const Node& node)
{
    ProgressInterface* progress = meshReadProgress(node);
    return progress && progress->getAbortRequested();
}

IndexedTriMeshData::IndexedTriMeshData(const QString& fileName, ProgressInterface* progress, bool triangulate)
    : m_FileName(fileName)
{
    const QFileInfo info(fileName);
    // A folder, a FIFO, a device or a link circle is there, not missing: refused as the scene file is.
    if (const QString cause = notRegularFileCause(fileName); !cause.isEmpty())
        throw InvalidFileError(
            QStringLiteral("Cannot open the mesh file \"%1\": %2").arg(fileName, cause).toStdString());
    if (fileName.isEmpty() || !info.exists())
        throw FileNotFoundError((fileName + " not found").toStdString());

    // Checked before the reader sees it, which would crash on some damaged files or read a sparse file's holes.
    if (const QString reason = notAMeshCause(fileName); !reason.isEmpty())
        throw InvalidFileError(("Cannot load the triangle mesh with file " + fileName + ".\n" + reason).toStdString());

    m_Importer = std::make_unique<Assimp::Importer>();
    auto* files = new GuardedIOSystem(progress);
    m_Importer->SetIOHandler(files); // the importer owns it
    AssimpProgressAdapter* adapter = progress ? new AssimpProgressAdapter(progress) : nullptr;
    if (adapter)
        m_Importer->SetProgressHandler(adapter); // owned by the importer too
    const bool implausible = announcesImplausibleCount(fileName, info.size());
    // Before the reader, whose own complaint about the missing end would hide the cause.
    if (const QString reason = implausible ? QString() : truncationOrBadHeader(fileName, progress); !reason.isEmpty())
        throw InvalidFileError(("Cannot load the triangle mesh with file " + fileName + ".\n" + reason).toStdString());
    const aiScene* scene = implausible ? nullptr : m_Importer->ReadFile(fileName.toLocal8Bit().constData(), 0u);
    // Asked between the parts that follow the read too: each takes a while for millions of faces.
    const auto stopAsked = [progress] {
        if (progress && progress->getAbortRequested())
            throw InvalidFileError(kStoppedText);
    };
    // The triangulation runs only once every face lies inside its mesh.
    if (scene) {
        stopAsked();
        if (const std::size_t nonFinite = countNonFiniteVertices(scene))
            throw InvalidFileError(
                QStringLiteral("Cannot load the triangle mesh with file %1.\n%2 vertices are not finite numbers.")
                    .arg(fileName)
                    .arg(nonFinite)
                    .toStdString());
        m_DroppedFaces = dropFacesOutsideTheirMesh(const_cast<aiScene*>(scene));
        if (triangulate) {
            splitPolygonsByHalving(const_cast<aiScene*>(scene));
            stopAsked();
            scene = m_Importer->ApplyPostProcessing(aiProcess_Triangulate);
        }
        stopAsked();
    }
    if (!scene) {
        QString reason = QString::fromUtf8(m_Importer->GetErrorString());
        if (implausible)
            reason = kImplausibleCountText;
        else if (files->tripped())
            reason = kEndlessReadText;
        QString message = "Cannot load the triangle mesh with file " + fileName + ".\n" + reason;
        if (std::any_of(fileName.begin(), fileName.end(), [](QChar c) { return c.unicode() >= 128; }))
            message += "\nThe filename contains non-ascii characters which can cause problems on some platform "
                       "for importing 3d models.";
        throw InvalidFileError(message.toStdString());
    }
    if (scene->mNumMeshes == 0 || !scene->mMeshes)
        throw InvalidFileError(("No mesh found in file " + fileName + ".").toStdString());
    // The progress serves the read alone: the data may outlive it (read as a job, used by the caller afterwards).
    if (adapter)
        adapter->detach();
}

IndexedTriMeshData::~IndexedTriMeshData() = default;

const aiScene* IndexedTriMeshData::scene() const
{
    return m_Importer->GetScene();
}

std::vector<std::string> IndexedTriMeshData::groups() const
{
    const aiScene* imported = scene();
    std::vector<std::string> names;
    names.reserve(imported->mNumMeshes);
    for (unsigned int i = 0; i < imported->mNumMeshes; ++i)
        names.emplace_back(imported->mMeshes[i]->mName.C_Str());
    return names;
}

} // namespace Merix::Core
