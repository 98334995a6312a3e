#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/geometry_provider.h"
#include "core/utility/aabb.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"
#include "core/utility/memory_consumption.h"

#include <QtCore/QString>

#include <cstdint>
#include <vector>

namespace Merix::Core {

class IndexedTriMeshData;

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
    /// Transforms every position as a point (with the homogeneous division) and every normal by the normal
    /// matrix, renormalised. Marks the change flag.
    void transformMesh(const Math::matrix44d& m);
    /// The box of the positions transformed by `m`; the empty box for a mesh without vertices.
    AABB calculateAABB(const Math::matrix44d& m = Math::matrix44d()) const;

    /// Imports `fileName` and fills this mesh with all its groups merged, replacing what it held. On any
    /// failure the error goes out as a critical message, the mesh is left unchanged and the result is
    /// false. `triangulate` asks the importer to split polygons into triangles; without it, faces other
    /// than triangles are skipped with a warning.
    bool loadFromFile(const QString& fileName, bool triangulate);
    /// Fills this mesh with all groups of `data` merged, replacing what it held. Consumes the imported
    /// scene's face and position arrays: `data` feeds no further load afterwards.
    void loadFromAssimpFile(const IndexedTriMeshData& data);

private:
    void addVertexBuffers();

    DirtyFlag m_DirtyFlag;
    BufferSet m_VertexBuffers;
    BufferSet::TypedBufferRef<Math::vec3f> m_Positions;
    BufferSet::TypedBufferRef<Math::vec3f> m_Normals;
    BufferSet::TypedBufferRef<Math::vec3f> m_TexCoords;
    std::vector<TriangleIndexed> m_Triangles;
    QString m_Name;
};

} // namespace Merix::Core
