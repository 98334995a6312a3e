// File import of IndexedTriMesh: the one place besides IndexedTriMeshData that sees assimp's records.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/indexed_tri_mesh_data.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

#include <assimp/scene.h>

#include <exception>

namespace Merix::Core {

namespace {

Math::vec3f toVec(const aiVector3D& v)
{
    return Math::vec3f(v.x, v.y, v.z);
}

} // namespace

bool IndexedTriMesh::loadFromFile(const QString& fileName, bool triangulate)
{
    try {
        const IndexedTriMeshData data(fileName, triangulate);
        loadFromAssimpFile(data);
        return true;
    } catch (const std::exception& error) {
        logCritical(error.what());
        return false;
    }
}

void IndexedTriMesh::loadFromAssimpFile(const IndexedTriMeshData& data)
{
    // The merged load releases each group's arrays as soon as they are copied, which lowers the memory
    // held while large files are read; the data object is documented as consumed by it.
    auto* scene = const_cast<aiScene*>(data.scene());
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
            if (face.mNumIndices != 3 || !face.mIndices || face.mIndices[0] >= groupVertices
                || face.mIndices[1] >= groupVertices || face.mIndices[2] >= groupVertices) {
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

} // namespace Merix::Core
