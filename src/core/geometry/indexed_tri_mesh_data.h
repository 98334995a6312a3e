#pragma once

#include <QtCore/QString>

#include <memory>
#include <string>
#include <vector>

struct aiScene;
namespace Assimp {
class Importer;
}

namespace Merix::Core {

/// One imported mesh file: the importer that owns the imported scene, and the file name as given. The
/// scene's meshes are the file's groups; an object that exists always holds at least one. Not copied.
class IndexedTriMeshData
{
public:
    /// Imports `fileName`. A missing file, a folder or an empty name throws FileNotFoundError
    /// ("<name> not found"); a file the importer cannot read or one without meshes throws InvalidFileError.
    /// `triangulate` lets the importer split polygons into triangles.
    IndexedTriMeshData(const QString& fileName, bool triangulate);
    IndexedTriMeshData(const IndexedTriMeshData&) = delete;
    IndexedTriMeshData& operator=(const IndexedTriMeshData&) = delete;
    ~IndexedTriMeshData();

    /// The imported scene, owned by the importer. A merged load (IndexedTriMesh::loadFromAssimpFile)
    /// releases its face and position arrays.
    const aiScene* scene() const;
    /// The names of the scene's meshes in scene order (they may be empty or repeated).
    std::vector<std::string> groups() const;
    const QString& fileName() const { return m_FileName; }

private:
    std::unique_ptr<Assimp::Importer> m_Importer;
    QString m_FileName;
};

} // namespace Merix::Core
