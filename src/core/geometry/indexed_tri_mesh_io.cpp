// File import and export of IndexedTriMesh: the one place besides IndexedTriMeshData that sees assimp's
// records.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_replacement.h"
#include "core/utility/qt_helper_tools.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <assimp/Exporter.hpp>
#include <assimp/IOStream.hpp>
#include <assimp/IOSystem.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>

namespace Merix::Core {

std::vector<QString> IndexedTriMesh::m_SupportedImportFormats
    = { ".dae", ".blend", ".3ds", ".ase", ".obj", ".ifc", ".xgl", ".zgl", ".ply", ".dxf", ".lwo", ".lws", ".lxo",
          ".stl", ".bstl", ".x", ".ac", ".ms3d", ".cob", ".scn", ".assbin" };
std::vector<QString> IndexedTriMesh::m_SupportedImportFormatsApplicationName = { "Collada", "Blender 3D", "3ds Max 3DS",
    "3ds Max ASE", "Wavefront Object", "Industry Foundation Classes (IFC/Step)", "XGL", "XGL",
    "Stanford Polygon Library", "AutoCAD DXF", "LightWave", "LightWave Scene", "Modo", "Stereolithography",
    "Stereolithography binary", "DirectX X", "AC3D", "Milkshape 3D", "TrueSpace", "TrueSpace", "AssBin" };
std::vector<QString> IndexedTriMesh::m_SupportedExportFormats = { ".obj", ".ply", ".ply", ".dae", ".assbin" };
std::vector<QString> IndexedTriMesh::m_SupportedExportFormatsAssimpName = { "obj", "ply", "plyb", "collada", "assbin" };

namespace {

static_assert(sizeof(Math::vec3f) == sizeof(aiVector3D), "the exporter reads the position column in place");
static_assert(sizeof(TriangleIndexed) == 3 * sizeof(unsigned int), "the exporter reads index triples in place");

Math::vec3f toVec(const aiVector3D& v)
{
    return Math::vec3f(v.x, v.y, v.z);
}

/// A face the mesh can hold: three corners, each inside its group's vertices.
bool isUsableTriangle(const aiFace& face, unsigned int groupVertices)
{
    return face.mNumIndices == 3 && face.mIndices && face.mIndices[0] < groupVertices
        && face.mIndices[1] < groupVertices && face.mIndices[2] < groupVertices;
}

/// The index into the export tables, or -1 (critical message) for a number outside the five formats: scene
/// files may hold any number.
int exportFormatIndex(Constants::MeshExportFormats format, std::size_t tableSize)
{
    const int index = static_cast<int>(format);
    if (index < 0 || static_cast<std::size_t>(index) >= tableSize) {
        logCritical(QString("Unknown mesh export format %1.").arg(index).toStdString());
        return -1;
    }
    return index;
}

/// One file of an export, written through a FileReplacement: it takes its path's place when the exporter lets
/// go of it with every byte written, and not when a write failed or an exception ends the export. Exporters
/// release their files through the file system's Close() or by deleting them, so the destructor decides.
class ReplacingExportFile final : public Assimp::IOStream
{
public:
    ReplacingExportFile(const QString& path, FileWriteChannel& channel, bool& failed)
        : m_path(path)
        , m_file(path, channel)
        , m_failed(failed)
        , m_exceptions(std::uncaught_exceptions())
    { }
    ~ReplacingExportFile() override
    {
        if (!m_opened)
            return;
        if (m_writeFailed || std::uncaught_exceptions() > m_exceptions || !m_file.commit()) {
            m_failed = true;
            if (!m_file.errorString().isEmpty())
                qCritical().noquote()
                    << QStringLiteral("Could not write the mesh file \"%1\" (%2).").arg(m_path, m_file.errorString());
        }
    }

    bool open()
    {
        m_opened = m_file.open();
        if (m_opened)
            return true;
        qCritical().noquote()
            << QStringLiteral("Could not write the mesh file \"%1\" (%2).").arg(m_path, m_file.errorString());
        return false;
    }

    size_t Read(void*, size_t, size_t) override { return 0; }
    size_t Write(const void* buffer, size_t size, size_t count) override
    {
        const size_t bytes = size * count;
        if (m_writeFailed || !m_file.stream().write(static_cast<const char*>(buffer), std::streamsize(bytes))) {
            m_writeFailed = true;
            return 0;
        }
        m_written += bytes;
        return count;
    }
    aiReturn Seek(size_t, aiOrigin) override { return aiReturn_FAILURE; }
    size_t Tell() const override { return m_written; }
    size_t FileSize() const override { return m_written; }
    void Flush() override { m_file.stream().flush(); }

private:
    QString m_path;
    FileReplacement m_file;
    bool& m_failed;
    const int m_exceptions;
    size_t m_written = 0;
    bool m_opened = false;
    bool m_writeFailed = false;
};

/// The exporter's file system: every file it writes replaces the one at its path as a whole. `failed` is set
/// when any file could not be made or put in place.
class ReplacingExportFileSystem final : public Assimp::IOSystem
{
public:
    ReplacingExportFileSystem(FileWriteChannel& channel, bool& failed)
        : m_channel(channel)
        , m_failed(failed)
    { }

    bool Exists(const char* path) const override { return QFileInfo::exists(QString::fromLocal8Bit(path)); }
    char getOsSeparator() const override { return '/'; }
    Assimp::IOStream* Open(const char* path, const char* mode) override
    {
        // Exporters only write.
        if (!std::strchr(mode, 'w')) {
            m_failed = true;
            return nullptr;
        }
        auto file = std::make_unique<ReplacingExportFile>(QString::fromLocal8Bit(path), m_channel, m_failed);
        if (!file->open()) {
            m_failed = true;
            return nullptr;
        }
        return file.release();
    }
    void Close(Assimp::IOStream* file) override { std::unique_ptr<Assimp::IOStream> closing(file); }

private:
    FileWriteChannel& m_channel;
    bool& m_failed;
};

void refuseConsumed(const IndexedTriMeshData& data)
{
    if (data.consumed())
        throwCritical<std::logic_error>(("The imported mesh file " + data.fileName()
            + " was already merged into a mesh and can feed no further load.")
                                            .toStdString());
}

} // namespace

QStringList IndexedTriMesh::supportedFileTypes()
{
    return QtHelperTools::supportedFileTypes(m_SupportedImportFormats);
}

bool IndexedTriMesh::fileTypeSupported(const QString& suffix)
{
    return QtHelperTools::fileTypeSupported("." + suffix, m_SupportedImportFormats);
}

QString IndexedTriMesh::getDialogFileTypeFilter()
{
    return QtHelperTools::getDialogFileTypeFilter(
        m_SupportedImportFormats, m_SupportedImportFormatsApplicationName, true, "Mesh");
}

QString IndexedTriMesh::getExportFormatFileExtension(Constants::MeshExportFormats format)
{
    const int index = exportFormatIndex(format, m_SupportedExportFormats.size());
    return index < 0 ? QString() : m_SupportedExportFormats[static_cast<std::size_t>(index)];
}

void IndexedTriMesh::clearStaticResources()
{
    for (std::vector<QString>* table : { &m_SupportedImportFormats, &m_SupportedImportFormatsApplicationName,
             &m_SupportedExportFormats, &m_SupportedExportFormatsAssimpName })
        std::vector<QString>().swap(*table);
}

bool IndexedTriMesh::loadFromFile(const QString& fileName, bool triangulate, QString* error)
{
    try {
        const IndexedTriMeshData data(fileName, nullptr, triangulate);
        loadFromAssimpFile(data);
        return true;
    } catch (const std::exception& failure) {
        if (error)
            *error = QString::fromStdString(failure.what());
        else
            logCritical(failure.what());
        return false;
    }
}

void IndexedTriMesh::loadFromAssimpFile(const IndexedTriMeshData& data)
{
    // The merged load releases each group's arrays as soon as they are copied, which lowers the memory
    // held while large files are read; the data object is documented as consumed by it.
    refuseConsumed(data);
    auto* scene = const_cast<aiScene*>(data.scene());
    data.markConsumed();
    const unsigned int groupCount = scene->mNumMeshes;

    std::size_t faceCount = 0;
    std::size_t vertexCount = 0;
    bool hasTexCoords = false;
    for (unsigned int g = 0; g < groupCount; ++g) {
        const aiMesh* group = scene->mMeshes[g];
        faceCount += group->mNumFaces;
        vertexCount += group->mNumVertices;
        hasTexCoords = hasTexCoords || (group->mTextureCoords[0] && group->mNumVertices > 0);
    }

    // The load replaces whatever the mesh held: old triangles would otherwise index the new vertices.
    m_Triangles.clear();
    m_Triangles.reserve(faceCount);
    std::size_t skipped = 0;
    std::size_t base = 0;
    for (unsigned int g = 0; g < groupCount; ++g) {
        aiMesh* group = scene->mMeshes[g];
        const unsigned int groupVertices = group->mNumVertices;
        for (unsigned int f = 0; f < group->mNumFaces && group->mFaces; ++f) {
            const aiFace& face = group->mFaces[f];
            // A face outside its group's vertices would make every later reader go out of bounds.
            if (!isUsableTriangle(face, groupVertices)) {
                ++skipped;
                continue;
            }
            m_Triangles.emplace_back(static_cast<std::uint32_t>(base + face.mIndices[0]),
                static_cast<std::uint32_t>(base + face.mIndices[1]),
                static_cast<std::uint32_t>(base + face.mIndices[2]));
        }
        delete[] group->mFaces;
        group->mFaces = nullptr;
        base += groupVertices;
    }
    skipped += data.droppedFaces();
    if (skipped > 0)
        qWarning().noquote() << QString("Failed to load %1 faces!").arg(skipped);

    BufferSet::AbstractBuffer* normalColumn = m_Normals.buffer();
    // Only the positions are sized while they are copied; the other columns give their storage back.
    m_VertexBuffers.setBufferEnabled(normalColumn, false);
    normalColumn->clear();
    setHasTexCoordBuffer(false);
    m_VertexBuffers.resize(0);
    m_VertexBuffers.resize(vertexCount);
    base = 0;
    for (unsigned int g = 0; g < groupCount; ++g) {
        aiMesh* group = scene->mMeshes[g];
        for (unsigned int v = 0; v < group->mNumVertices && group->mVertices; ++v)
            m_Positions[base + v] = toVec(group->mVertices[v]);
        delete[] group->mVertices;
        group->mVertices = nullptr;
        base += group->mNumVertices;
    }

    m_VertexBuffers.setBufferEnabled(normalColumn, true);
    setHasTexCoordBuffer(hasTexCoords);
    bool normalsMissing = false;
    base = 0;
    for (unsigned int g = 0; g < groupCount; ++g) {
        const aiMesh* group = scene->mMeshes[g];
        const unsigned int n = group->mNumVertices;
        if (group->mNormals && n > 0) {
            for (unsigned int v = 0; v < n; ++v)
                m_Normals[base + v] = toVec(group->mNormals[v]);
        } else {
            normalsMissing = true;
        }
        if (group->mTextureCoords[0] && n > 0)
            for (unsigned int v = 0; v < n; ++v)
                m_TexCoords[base + v] = toVec(group->mTextureCoords[0][v]);
        base += n;
    }
    if (normalsMissing)
        recomputeNormals();

    m_Name = QFileInfo(data.fileName()).baseName();
    m_DirtyFlag.setDirty();
}

std::size_t IndexedTriMesh::copyAssimpMesh(const aiMesh* mesh)
{
    const unsigned int n = mesh->mNumVertices;
    m_Triangles.clear();
    m_Triangles.reserve(mesh->mNumFaces);
    std::size_t skipped = 0;
    for (unsigned int f = 0; f < mesh->mNumFaces && mesh->mFaces; ++f) {
        const aiFace& face = mesh->mFaces[f];
        if (!isUsableTriangle(face, n)) {
            ++skipped;
            continue;
        }
        m_Triangles.emplace_back(face.mIndices[0], face.mIndices[1], face.mIndices[2]);
    }

    m_VertexBuffers.resize(n);
    for (unsigned int v = 0; v < n && mesh->mVertices; ++v)
        m_Positions[v] = toVec(mesh->mVertices[v]);
    if (mesh->mNormals && n > 0) {
        for (unsigned int v = 0; v < n; ++v)
            m_Normals[v] = toVec(mesh->mNormals[v]);
    } else {
        recomputeNormals();
    }
    const bool hasTexCoords = mesh->mTextureCoords[0] && n > 0;
    setHasTexCoordBuffer(hasTexCoords);
    if (hasTexCoords)
        for (unsigned int v = 0; v < n; ++v)
            m_TexCoords[v] = toVec(mesh->mTextureCoords[0][v]);
    return skipped;
}

void IndexedTriMesh::loadMeshesFromAssimpFile(
    const IndexedTriMeshData& data, std::vector<std::unique_ptr<IndexedTriMesh>>* meshes)
{
    refuseConsumed(data);
    const aiScene* scene = data.scene();
    std::size_t skipped = data.droppedFaces();
    for (unsigned int g = 0; g < scene->mNumMeshes; ++g) {
        const aiMesh* group = scene->mMeshes[g];
        auto& mesh = meshes->emplace_back(std::make_unique<IndexedTriMesh>());
        mesh->m_Name
            = scene->mNumMeshes == 1 ? QFileInfo(data.fileName()).baseName() : QString::fromUtf8(group->mName.C_Str());
        skipped += mesh->copyAssimpMesh(group);
    }
    if (skipped > 0)
        qWarning().noquote() << QString("Failed to load %1 faces from file %2.").arg(skipped).arg(data.fileName());
}

void IndexedTriMesh::initFromAssimpMesh(const aiMesh* mesh)
{
    const std::size_t skipped = copyAssimpMesh(mesh);
    if (skipped > 0)
        qWarning().noquote() << QString("Failed to load %1 faces!").arg(skipped);
    m_DirtyFlag.setDirty();
}

bool IndexedTriMesh::saveToFile(const QString& fileName, Constants::MeshExportFormats format, FileWriteChannel& channel)
{
    return saveUsingAssimp(fileName, format, channel);
}

bool IndexedTriMesh::saveUsingAssimp(
    const QString& fileName, Constants::MeshExportFormats format, FileWriteChannel& channel)
{
    const int formatIndex = exportFormatIndex(format, m_SupportedExportFormatsAssimpName.size());
    if (formatIndex < 0)
        return false;
    const std::size_t vertexCount = getNumVertices();
    for (const TriangleIndexed& t : m_Triangles)
        if (t.first >= vertexCount || t.second >= vertexCount || t.third >= vertexCount) {
            logCritical(
                ("Cannot export the mesh " + m_Name + ": a triangle refers to a missing vertex.").toStdString());
            return false;
        }

    aiScene scene;
    scene.mRootNode = new aiNode();
    scene.mRootNode->mNumMeshes = 1;
    scene.mRootNode->mMeshes = new unsigned int[1] { 0 };
    scene.mNumMaterials = 1;
    scene.mMaterials = new aiMaterial* [1] { new aiMaterial() };
    scene.mNumMeshes = 1;
    scene.mMeshes = new aiMesh* [1] { new aiMesh() };
    aiMesh* mesh = scene.mMeshes[0];
    mesh->mMaterialIndex = 0;
    mesh->mPrimitiveTypes = aiPrimitiveType_TRIANGLE;
    mesh->mFaces = new aiFace[m_Triangles.size()];

    // The scene borrows the mesh's arrays; whatever happens below, they are handed back before the scene's
    // destructor would free them.
    struct Lender
    {
        aiMesh* mesh;
        ~Lender()
        {
            mesh->mNumVertices = 0;
            mesh->mVertices = nullptr;
            mesh->mNormals = nullptr;
            for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
                mesh->mFaces[f].mNumIndices = 0;
                mesh->mFaces[f].mIndices = nullptr;
            }
        }
    } lender { mesh };

    mesh->mNumVertices = static_cast<unsigned int>(vertexCount);
    mesh->mVertices = reinterpret_cast<aiVector3D*>(m_Positions.data());
    if (m_Normals.buffer()->size() == m_Positions.buffer()->size())
        mesh->mNormals = reinterpret_cast<aiVector3D*>(m_Normals.data());
    mesh->mNumFaces = static_cast<unsigned int>(m_Triangles.size());
    for (unsigned int f = 0; f < mesh->mNumFaces; ++f) {
        mesh->mFaces[f].mNumIndices = 3;
        mesh->mFaces[f].mIndices = &m_Triangles[f].first;
    }

    try {
        bool fileFailed = false;
        Assimp::Exporter exporter;
        // The exporter owns its file system.
        exporter.SetIOHandler(std::make_unique<ReplacingExportFileSystem>(channel, fileFailed).release());
        const std::string formatId
            = m_SupportedExportFormatsAssimpName[static_cast<std::size_t>(formatIndex)].toLocal8Bit().toStdString();
        const bool exported
            = exporter.Export(&scene, formatId, fileName.toLocal8Bit().toStdString(), 0u, nullptr) == aiReturn_SUCCESS;
        return exported && !fileFailed;
    } catch (const std::exception& error) {
        logCritical(error.what());
        return false;
    }
}

} // namespace Merix::Core
