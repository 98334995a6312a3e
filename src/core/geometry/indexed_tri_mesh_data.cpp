#include "core/geometry/indexed_tri_mesh_data.h"

#include "core/io/assimp_progress_adapter.h"
#include "core/utility/exceptions.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <assimp/DefaultIOSystem.h>
#include <assimp/IOStream.hpp>
#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>

namespace Merix::Core {

namespace {

const char* const kEndlessReadText = "The file ends before the data it announces.";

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

class GuardedIOSystem : public Assimp::DefaultIOSystem
{
public:
    Assimp::IOStream* Open(const char* file, const char* mode) override
    {
        Assimp::IOStream* inner = DefaultIOSystem::Open(file, mode);
        return inner ? new GuardedIOStream(inner, &m_Tripped) : nullptr;
    }
    void Close(Assimp::IOStream* file) override { delete file; }

    bool tripped() const { return m_Tripped; }

private:
    bool m_Tripped = false;
};

const char* const kImplausibleCountText = "The file announces more elements than it can hold.";

/// Whether a PLY header announces an element count larger than the file: the reader allocates for every
/// announced element before it reads one, so a damaged count would ask for gigabytes. Every element takes
/// at least one byte, so such a count cannot be honest. Files of other formats pass.
bool announcesImplausibleCount(const QString& fileName, qint64 fileSize)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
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

} // namespace

IndexedTriMeshData::IndexedTriMeshData(const QString& fileName, ProgressInterface* progress, bool triangulate)
    : m_FileName(fileName)
{
    const QFileInfo info(fileName);
    if (fileName.isEmpty() || !info.exists() || !info.isFile())
        throw FileNotFoundError((fileName + " not found").toStdString());

    m_Importer = std::make_unique<Assimp::Importer>();
    auto* files = new GuardedIOSystem();
    m_Importer->SetIOHandler(files); // the importer owns it
    if (progress)
        m_Importer->SetProgressHandler(new AssimpProgressAdapter(progress)); // owned by the importer too
    const bool implausible = announcesImplausibleCount(fileName, info.size());
    const aiScene* scene = implausible ? nullptr : m_Importer->ReadFile(fileName.toLocal8Bit().constData(), 0u);
    // The triangulation runs only once every face lies inside its mesh.
    if (scene) {
        m_DroppedFaces = dropFacesOutsideTheirMesh(const_cast<aiScene*>(scene));
        if (triangulate)
            scene = m_Importer->ApplyPostProcessing(aiProcess_Triangulate);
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
