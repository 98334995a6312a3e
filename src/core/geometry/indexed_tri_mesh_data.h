#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <memory>
#include <string>
#include <vector>

struct aiScene;
namespace Assimp {
class Importer;
}

namespace Merix::Core {

class Node;
class ProgressInterface;

/// The progress a mesh file that `node` reads reports to: the one the host gave the node's scene for its job (the
/// opening of a scene gives its own, so that a stop asked for while a large mesh is read ends the read between two
/// pieces of the file), or null.
ProgressInterface* meshReadProgress(const Node& node);
/// Whether that progress asks to stop: a read that failed then was stopped, which is no fault of the file.
bool meshReadStopped(const Node& node);

/// One imported mesh file: the importer that owns the imported scene, and the file name as given. The
/// scene's meshes are the file's groups; an object that exists always holds at least one. Not copied.
class IndexedTriMeshData
{
public:
    /// Imports `fileName`. A missing file, a folder or an empty name throws FileNotFoundError
    /// ("<name> not found"); a file the importer cannot read or one without meshes throws InvalidFileError.
    /// `triangulate` lets the importer split polygons into triangles. `progress` (may be null) hears the
    /// importer's progress and can stop it, which ends in InvalidFileError; it is not used after the import.
    IndexedTriMeshData(const QString& fileName, ProgressInterface* progress, bool triangulate);
    IndexedTriMeshData(const IndexedTriMeshData&) = delete;
    IndexedTriMeshData& operator=(const IndexedTriMeshData&) = delete;
    ~IndexedTriMeshData();

    /// The imported scene, owned by the importer. A merged load (IndexedTriMesh::loadFromAssimpFile)
    /// releases its face and position arrays.
    const aiScene* scene() const;
    /// The names of the scene's meshes in scene order (they may be empty or repeated).
    std::vector<std::string> groups() const;
    const QString& fileName() const { return m_FileName; }
    /// True once a merged load has released the scene's arrays: the data feeds no further load.
    bool consumed() const { return m_Consumed; }
    /// Faces the import dropped because a corner lay outside their group's vertices; the loads count them
    /// among their skipped faces.
    std::size_t droppedFaces() const { return m_DroppedFaces; }
    void markConsumed() const { m_Consumed = true; }

private:
    std::unique_ptr<Assimp::Importer> m_Importer;
    QString m_FileName;
    std::size_t m_DroppedFaces = 0;
    mutable bool m_Consumed = false;
};

} // namespace Merix::Core
