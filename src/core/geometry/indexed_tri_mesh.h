#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/geometry_provider.h"
#include "core/utility/aabb.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/file_write_channel.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"
#include "core/utility/memory_consumption.h"

#include "core/utility/constants.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

struct aiMesh;

namespace Merix::Core {

class IndexedTriMeshData;
class OctreeHermite;

/// The vertex record builders hand to a mesh. A default record is all zeros.
struct TNPVertex
{
    Math::vec2f texCoord;
    Math::vec3f normal;
    Math::vec3f position;
};

/// One triangle as three vertex indices; it faces the direction of (p1 − p0) × (p2 − p0). The default
/// constructor leaves the indices uninitialised, so large triangle lists are sized without a fill.
struct TriangleIndexed
{
    TriangleIndexed() = default;
    constexpr TriangleIndexed(std::uint32_t a, std::uint32_t b, std::uint32_t c)
        : first(a)
        , second(b)
        , third(c)
    { }

    std::uint32_t first;
    std::uint32_t second;
    std::uint32_t third;

    friend constexpr bool operator==(const TriangleIndexed& x, const TriangleIndexed& y)
    {
        return x.first == y.first && x.second == y.second && x.third == y.third;
    }
};

/// The triangle mesh the whole engine exchanges: per-vertex attributes in named columns of a buffer set
/// ("Position", "normals", the optional "texcoords"), triangles as index triples. A drawable for viewers
/// and a memory reporter. The change flag tells holders of derived data that the geometry changed; the
/// operations that mark it say so. Indices are not validated against the vertex count: callers keep them
/// inside.
class IndexedTriMesh : public GeometryProvider, public Utility::MemoryReporter
{
public:
    IndexedTriMesh();
    /// Copies name, vertex data and triangles; components are not copied.
    IndexedTriMesh(const IndexedTriMesh& other);
    /// Copies name, vertex data and triangles and marks the change flag; components stay as they were.
    IndexedTriMesh& operator=(const IndexedTriMesh& other);
    ~IndexedTriMesh() override;

    /// True when the mesh has no triangles, whatever its vertex count.
    bool isEmpty() const override;
    /// 0: the triangle-mesh kind of drawable.
    int getType() const override;
    /// "vertex buffer" (the buffer set's size) and "triangles" (allocated triangle entries).
    Utility::MemoryConsumption memoryConsumption() const override;

    BufferSet& getVertexBuffers() { return m_VertexBuffers; }
    const BufferSet& getVertexBuffers() const { return m_VertexBuffers; }
    const BufferSet::TypedBufferRef<Math::vec3f>& getPositions() const { return m_Positions; }
    const BufferSet::TypedBufferRef<Math::vec3f>& getNormals() const { return m_Normals; }
    const BufferSet::TypedBufferRef<Math::vec3f>& getTexCoords() const { return m_TexCoords; }
    /// Writers through this list mark the change flag themselves when observers must know.
    std::vector<TriangleIndexed>& getTriangles() { return m_Triangles; }
    const std::vector<TriangleIndexed>& getTriangles() const { return m_Triangles; }
    std::size_t getNumVertices() const { return m_VertexBuffers.numItems(); }
    std::size_t getNumTriangles() const { return m_Triangles.size(); }
    const QString& getName() const { return m_Name; }
    void setName(const QString& name) { m_Name = name; }
    DirtyFlag& getDirtyFlag() { return m_DirtyFlag; }
    bool hasTexCoordBuffer() const;

    /// Sets both counts; new vertices are (0, 0, 0) in every column, new triangles are left for the caller
    /// to fill. Marks the change flag.
    void resize(std::size_t vertexCount, std::size_t triangleCount);
    /// Appends one vertex: its position and normal; the texture coordinate is not stored. Does not mark.
    void appendVertex(const TNPVertex& vertex);
    /// Appends the triangles (a, b, d) and (b, c, d). Marks the change flag.
    void appendQuad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d);
    /// Appends another mesh's triangles (indices offset by this vertex count) and vertex data; a mesh
    /// without triangles appends nothing. Marks the change flag.
    void appendMesh(const IndexedTriMesh& other);
    /// Switches "texcoords" on (all (0, 0, 0)) or off (storage released). Does not mark.
    void setHasTexCoordBuffer(bool enable);

    /// Area-weighted vertex normals from the triangles; a vertex of no triangle gets (0, 0, 0). Marks.
    void recomputeNormals();
    /// Swaps the second and third index of every triangle. Marks the change flag.
    void flipFaceNormals();
    /// Negates every vertex normal. Marks the change flag.
    void flipVertexNormals();
    /// Both flips: the mesh faces the other way. Applied twice it restores the mesh exactly.
    void flip();
    /// Transforms every position as a point (with the homogeneous division) and every normal by the normal
    /// matrix, renormalised. Marks the change flag.
    void transformMesh(const Math::matrix44d& m);
    /// A transformed copy in single precision; this mesh is unchanged and the copy has no voxel tree.
    IndexedTriMesh transformedMesh(const Math::matrix44f& m) const;
    /// The box of the positions transformed by `m`; the empty box for a mesh without vertices.
    AABB calculateAABB(const Math::matrix44d& m = Math::matrix44d()) const;
    /// `iterations` rounds of averaging every position with its triangle neighbours closer than `radius`,
    /// weighted by (1 − d²/radius²)³. Radius 0 changes nothing. Does not mark the change flag.
    void smoothMeshPositions(unsigned iterations, float radius);
    /// As smoothMeshPositions for the normals (distances between the fixed positions, the own normal
    /// counting twice), renormalised. Does not mark the change flag.
    void smoothMeshNormals(unsigned iterations, float radius);
    /// The mesh's voxel tree with `maxDepth` levels: the stored one while the geometry is unchanged and its depth
    /// matches; otherwise a new one sampled on the calling thread over the mesh's box grown by two finest cells,
    /// timed and with its size statistics logged. It replaces the stored tree.
    std::shared_ptr<OctreeHermite> buildVolumetricDataStructure(int maxDepth);
    /// A new voxel tree over the mesh's box extended by `box` (ignored when its minimum exceeds its maximum on
    /// any axis), without margin; replaces the stored tree and leaves its change observer alone.
    std::shared_ptr<OctreeHermite> buildVolumetricDataStructureContainingAABB(const AABB& box, int maxDepth) const;
    /// The mesh becomes the surface of `tree` (grid-leaf extraction), which it keeps as its current voxel tree. A
    /// null tree is refused with a critical message and std::invalid_argument; the mesh is then unchanged.
    void initFromVoxelTree(std::shared_ptr<OctreeHermite> tree);
    /// The sorted unique undirected edges, smaller index first, built on `threads` (at least one). The list
    /// does not depend on the thread count.
    void computeEdges(std::vector<std::pair<unsigned, unsigned>>* edges, int threads) const;
    /// Whether the triangles enclose a volume: every edge, its ends taken by their positions (vertices split
    /// along creases are one point), borders exactly two of them. Triangles with two corners at one point are
    /// left out; a mesh without triangles, or with an index past its vertices, is not closed.
    bool isClosed() const;

    // File types. Import suffixes carry their dot and serve dialogs, name filters and fileTypeSupported;
    // export suffixes and exporter ids are indexed by Constants::MeshExportFormats.
    /// "*" followed by each of the 21 import suffixes, for directory name filters.
    static QStringList supportedFileTypes();
    /// Whether "." + `suffix` is one of the import suffixes exactly (case-sensitive; no dot in `suffix`).
    static bool fileTypeSupported(const QString& suffix);
    /// "Any Mesh Files (*.dae …);;Collada (*.dae);;…;;AssBin (*.assbin)".
    static QString getDialogFileTypeFilter();
    /// The suffix of `format` with its dot; "" for a number outside the five formats (critical message).
    static QString getExportFormatFileExtension(Constants::MeshExportFormats format);
    /// Empties the four tables for the rest of the process; the table operations must not run afterwards.
    static void clearStaticResources();
    static const std::vector<QString>& supportedImportFormats() { return m_SupportedImportFormats; }
    static const std::vector<QString>& supportedImportFormatsApplicationName()
    {
        return m_SupportedImportFormatsApplicationName;
    }
    static const std::vector<QString>& supportedExportFormats() { return m_SupportedExportFormats; }
    static const std::vector<QString>& supportedExportFormatsAssimpName() { return m_SupportedExportFormatsAssimpName; }

    /// Appends one new mesh per group of `data` to `meshes`, named after the group (after the file when it has
    /// one group). Faces of other than three corners or with a corner outside the group are skipped and
    /// counted in one warning. `data` is left as it was.
    static void loadMeshesFromAssimpFile(
        const IndexedTriMeshData& data, std::vector<std::unique_ptr<IndexedTriMesh>>* meshes);
    /// Replaces triangles and vertex data by one imported mesh; faces of other than three corners or with a
    /// corner outside the mesh are skipped with a warning. The name stays. Marks the change flag.
    void initFromAssimpMesh(const aiMesh* mesh);
    /// Writes this mesh (positions, normals when complete, triangles) in `format`; false when the exporter
    /// fails, the folder is missing or the format number is outside the five (critical message). Each file
    /// written replaces the one at its path as a whole (through `channel`): a failed write leaves the old file.
    bool saveUsingAssimp(const QString& fileName, Constants::MeshExportFormats format,
        FileWriteChannel& channel = FileWriteChannel::direct());
    bool saveToFile(const QString& fileName, Constants::MeshExportFormats format,
        FileWriteChannel& channel = FileWriteChannel::direct());

    /// Imports `fileName` and fills this mesh with all its groups merged, replacing what it held. On any
    /// failure the error goes out as a critical message (into `error` instead, when given, for a caller that
    /// reports it with its own context), the mesh is left unchanged and the result is false. `triangulate` asks
    /// the importer to split polygons into triangles; without it, faces other than triangles are skipped with
    /// a warning.
    bool loadFromFile(const QString& fileName, bool triangulate, QString* error = nullptr);
    /// Fills this mesh with all groups of `data` merged, replacing what it held. Consumes the imported
    /// scene's face and position arrays: `data` feeds no further load afterwards (a second load throws
    /// std::logic_error with a critical message).
    void loadFromAssimpFile(const IndexedTriMeshData& data);

private:
    void addVertexBuffers();
    /// Triangles and vertex data from one imported mesh; returns the number of faces skipped (other than
    /// three corners, or a corner outside the mesh). Does not mark the change flag.
    std::size_t copyAssimpMesh(const aiMesh* mesh);
    /// Rounds of neighbour averaging from `column` through a temporary column `swapName`; the result ends in
    /// `column`. `weigh` gives the new value of vertex i from the source values and the neighbour sets.
    template <class NewValue>
    void smoothColumn(unsigned iterations, BufferSet::TypedBufferRef<Math::vec3f>& column, const std::string& swapName,
        const NewValue& newValue);

    static std::vector<QString> m_SupportedImportFormats;
    static std::vector<QString> m_SupportedImportFormatsApplicationName;
    static std::vector<QString> m_SupportedExportFormats;
    static std::vector<QString> m_SupportedExportFormatsAssimpName;

    DirtyFlag m_DirtyFlag;
    BufferSet m_VertexBuffers;
    BufferSet::TypedBufferRef<Math::vec3f> m_Positions;
    BufferSet::TypedBufferRef<Math::vec3f> m_Normals;
    BufferSet::TypedBufferRef<Math::vec3f> m_TexCoords;
    std::vector<TriangleIndexed> m_Triangles;
    /// The volumetric structure of the mesh; null until one is built or given.
    mutable std::shared_ptr<OctreeHermite> m_VoxelTree;
    /// Dirty while m_VoxelTree does not match the geometry.
    std::shared_ptr<DirtyFlag::Observer> m_VoxelTreeObserver;
    QString m_Name;
};

} // namespace Merix::Core
