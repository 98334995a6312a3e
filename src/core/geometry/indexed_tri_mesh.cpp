#include "core/geometry/indexed_tri_mesh.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/sort.h"
#include "core/utility/math/matrix_utils.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>

namespace Merix::Core {

namespace {

const std::string kPositionName = "Position";
const std::string kNormalName = "normals";
const std::string kTexCoordName = "texcoords";

/// Below this many items a loop runs on the calling thread: waking the team costs more than the work, and
/// display meshes and primitives are far smaller.
constexpr std::int64_t kMinParallelItems = 4096;

/// Row `row` of the upper-left 3×3 block of a column-major matrix with `rows` rows, times v. Each double
/// product is added to a float running sum, so the result does not depend on how the compiler would keep
/// intermediate sums.
float rowTimes(const double* m, int rows, int row, const Math::vec3f& v)
{
    float sum = static_cast<float>(m[row] * v[0]);
    sum = static_cast<float>(sum + m[rows + row] * v[1]);
    return static_cast<float>(sum + m[2 * rows + row] * v[2]);
}

/// m·(p, 1) with the homogeneous division.
Math::vec3f transformPoint(const Math::matrix44d& m, const Math::vec3f& p)
{
    Math::vec4f result;
    for (int row = 0; row < 4; ++row)
        result[row] = static_cast<float>(rowTimes(m.data(), 4, row, p) + m[12 + row]);
    const float inverseW = 1.0f / result[3];
    return Math::vec3f(result[0] * inverseW, result[1] * inverseW, result[2] * inverseW);
}

/// q·n, renormalised; a zero normal stays zero.
Math::vec3f transformNormal(const Math::matrix33d& q, const Math::vec3f& n)
{
    Math::vec3f result(rowTimes(q.data(), 3, 0, n), rowTimes(q.data(), 3, 1, n), rowTimes(q.data(), 3, 2, n));
    result.pseudoNormalize();
    return result;
}

} // namespace

IndexedTriMesh::IndexedTriMesh()
    : m_VoxelTreeObserver(std::make_shared<DirtyFlag::Observer>())
{
    m_DirtyFlag.addObserver(m_VoxelTreeObserver);
    addVertexBuffers();
}

IndexedTriMesh::IndexedTriMesh(const IndexedTriMesh& other)
    : IndexedTriMesh()
{
    *this = other;
}

IndexedTriMesh& IndexedTriMesh::operator=(const IndexedTriMesh& other)
{
    if (this == &other) {
        m_DirtyFlag.setDirty();
        return *this;
    }
    m_Name = other.m_Name;
    const std::size_t count = other.getNumVertices();
    m_VertexBuffers.resize(count);
    setHasTexCoordBuffer(other.hasTexCoordBuffer());
    for (const auto& source : other.m_VertexBuffers.buffers()) {
        if (!source->isEnabled())
            continue;
        if (BufferSet::AbstractBuffer* target = m_VertexBuffers.findBuffer(source->name()))
            source->copy(target, 0, 0, count);
    }
    m_Triangles = other.m_Triangles;
    m_DirtyFlag.setDirty();
    return *this;
}

IndexedTriMesh::~IndexedTriMesh() = default;

void IndexedTriMesh::addVertexBuffers()
{
    m_VertexBuffers.addUniqueBuffer<Math::vec3f>(kPositionName, true, &m_Positions, Math::vec3f());
    m_VertexBuffers.addUniqueBuffer<Math::vec3f>(kNormalName, true, &m_Normals, Math::vec3f());
    m_VertexBuffers.addDisabledUniqueBuffer<Math::vec3f>(kTexCoordName, true, &m_TexCoords, Math::vec3f());
}

bool IndexedTriMesh::isEmpty() const
{
    return m_Triangles.empty();
}

int IndexedTriMesh::getType() const
{
    return 0;
}

Utility::MemoryConsumption IndexedTriMesh::memoryConsumption() const
{
    Utility::MemoryConsumption result = Utility::MemoryReporter::memoryConsumption();
    result.insertConsumer("vertex buffer", static_cast<unsigned long>(m_VertexBuffers.byteSize()));
    result.insertConsumer("triangles", static_cast<unsigned long>(m_Triangles.capacity() * sizeof(TriangleIndexed)));
    return result;
}

bool IndexedTriMesh::hasTexCoordBuffer() const
{
    const BufferSet::AbstractBuffer* column = m_VertexBuffers.findBuffer(kTexCoordName);
    return column && column->isEnabled();
}

void IndexedTriMesh::resize(std::size_t vertexCount, std::size_t triangleCount)
{
    m_VertexBuffers.resize(vertexCount);
    m_Triangles.resize(triangleCount);
    m_DirtyFlag.setDirty();
}

void IndexedTriMesh::appendVertex(const TNPVertex& vertex)
{
    const std::size_t index = m_VertexBuffers.numItems();
    m_VertexBuffers.resize(index + 1);
    m_Positions[index] = vertex.position;
    m_Normals[index] = vertex.normal;
}

void IndexedTriMesh::appendQuad(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d)
{
    m_Triangles.emplace_back(a, b, d);
    m_Triangles.emplace_back(b, c, d);
    m_DirtyFlag.setDirty();
}

void IndexedTriMesh::appendMesh(const IndexedTriMesh& other)
{
    if (other.isEmpty())
        return;
    const std::size_t firstTriangle = m_Triangles.size();
    const auto offset = static_cast<std::uint32_t>(getNumVertices());
    const auto appended = static_cast<std::int64_t>(other.m_Triangles.size());
    m_Triangles.resize(firstTriangle + other.m_Triangles.size());
    TriangleIndexed* target = m_Triangles.data() + firstTriangle;
    const TriangleIndexed* source = other.m_Triangles.data();
#pragma omp parallel for schedule(static) if (appended >= kMinParallelItems)
    for (std::int64_t i = 0; i < appended; ++i)
        target[i] = TriangleIndexed(source[i].first + offset, source[i].second + offset, source[i].third + offset);

    const std::size_t count = other.getNumVertices();
    m_VertexBuffers.resize(offset + count);
    other.m_Positions.buffer()->copy(m_Positions.buffer(), 0, offset, count);
    other.m_Normals.buffer()->copy(m_Normals.buffer(), 0, offset, count);
    if (other.hasTexCoordBuffer()) {
        setHasTexCoordBuffer(true);
        other.m_TexCoords.buffer()->copy(m_TexCoords.buffer(), 0, offset, count);
    }
    m_DirtyFlag.setDirty();
}

void IndexedTriMesh::setHasTexCoordBuffer(bool enable)
{
    BufferSet::AbstractBuffer* column = m_VertexBuffers.findBuffer(kTexCoordName);
    if (column->isEnabled() == enable)
        return;
    m_VertexBuffers.setBufferEnabled(column, enable);
    // Disabling shrinks the column to no items but keeps its room; a mesh without coordinates holds none.
    if (!enable)
        column->clear();
}

void IndexedTriMesh::recomputeNormals()
{
    const auto count = static_cast<std::int64_t>(getNumVertices());
    Math::vec3f* normals = m_Normals.data();
    const Math::vec3f* positions = m_Positions.data();
#pragma omp parallel for schedule(static) if (count >= kMinParallelItems)
    for (std::int64_t i = 0; i < count; ++i)
        normals[i] = Math::vec3f();

    // Serial, so that vertices shared by triangles of different threads need no locking.
    for (const TriangleIndexed& t : m_Triangles) {
        const Math::vec3f& p0 = positions[t.first];
        const Math::vec3f n = Math::vec3f::crossProduct(positions[t.second] - p0, positions[t.third] - p0);
        normals[t.first] += n;
        normals[t.second] += n;
        normals[t.third] += n;
    }

#pragma omp parallel for schedule(static) if (count >= kMinParallelItems)
    for (std::int64_t i = 0; i < count; ++i) {
        const Math::vec3f& n = normals[i];
        const double length = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
        if (length > 0.0)
            normals[i] = Math::vec3f(static_cast<float>(n[0] / length), static_cast<float>(n[1] / length),
                static_cast<float>(n[2] / length));
    }
    m_DirtyFlag.setDirty();
}

void IndexedTriMesh::transformMesh(const Math::matrix44d& m)
{
    m_DirtyFlag.setDirty();
    const Math::matrix33d normalMatrix = Math::MatrixUtils::makeNormalMatrix(m);
    const auto count = static_cast<std::int64_t>(getNumVertices());
    Math::vec3f* positions = m_Positions.data();
    Math::vec3f* normals = m_Normals.data();
#pragma omp parallel for schedule(static) if (count >= kMinParallelItems)
    for (std::int64_t i = 0; i < count; ++i) {
        positions[i] = transformPoint(m, positions[i]);
        normals[i] = transformNormal(normalMatrix, normals[i]);
    }
}

void IndexedTriMesh::flipFaceNormals()
{
    m_DirtyFlag.setDirty();
    const auto count = static_cast<std::int64_t>(m_Triangles.size());
    TriangleIndexed* triangles = m_Triangles.data();
#pragma omp parallel for schedule(static) if (count >= kMinParallelItems)
    for (std::int64_t i = 0; i < count; ++i)
        std::swap(triangles[i].second, triangles[i].third);
}

void IndexedTriMesh::flipVertexNormals()
{
    m_DirtyFlag.setDirty();
    const auto count = static_cast<std::int64_t>(getNumVertices());
    Math::vec3f* normals = m_Normals.data();
#pragma omp parallel for schedule(static) if (count >= kMinParallelItems)
    for (std::int64_t i = 0; i < count; ++i)
        normals[i] = Math::vec3f(-normals[i][0], -normals[i][1], -normals[i][2]);
}

void IndexedTriMesh::flip()
{
    flipVertexNormals();
    flipFaceNormals();
}

IndexedTriMesh IndexedTriMesh::transformedMesh(const Math::matrix44f& m) const
{
    IndexedTriMesh copy(*this);
    copy.m_DirtyFlag.setDirty();
    Math::matrix44d wide;
    for (int i = 0; i < 16; ++i)
        wide[i] = m[i];
    const Math::matrix33d normalWide = Math::MatrixUtils::makeNormalMatrix(wide);
    float q[9];
    for (int i = 0; i < 9; ++i)
        q[i] = static_cast<float>(normalWide[i]);
    const auto count = static_cast<std::int64_t>(copy.getNumVertices());
    Math::vec3f* positions = copy.m_Positions.data();
    Math::vec3f* normals = copy.m_Normals.data();
#pragma omp parallel for schedule(static) if (count >= kMinParallelItems)
    for (std::int64_t i = 0; i < count; ++i) {
        const Math::vec3f p = positions[i];
        const float inverseW = 1.0f / (m[3] * p[0] + m[7] * p[1] + m[11] * p[2] + m[15]);
        positions[i] = Math::vec3f((m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12]) * inverseW,
            (m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13]) * inverseW,
            (m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]) * inverseW);
        const Math::vec3f n = normals[i];
        Math::vec3f turned(q[0] * n[0] + q[3] * n[1] + q[6] * n[2], q[1] * n[0] + q[4] * n[1] + q[7] * n[2],
            q[2] * n[0] + q[5] * n[1] + q[8] * n[2]);
        turned.pseudoNormalize();
        normals[i] = turned;
    }
    return copy;
}

AABB IndexedTriMesh::calculateAABB(const Math::matrix44d& m) const
{
    std::vector<AABB> partial(static_cast<std::size_t>(OMP::get_max_threads()));
    const auto count = static_cast<std::int64_t>(getNumVertices());
    const Math::vec3f* positions = m_Positions.data();
#pragma omp parallel for schedule(static) if (count >= kMinParallelItems)
    for (std::int64_t i = 0; i < count; ++i)
        partial[static_cast<std::size_t>(OMP::get_thread_num())].insertPoint(transformPoint(m, positions[i]));

    AABB result;
    for (const AABB& box : partial)
        result.merge(box);
    return result;
}

namespace {

/// Per vertex, the other vertices that share a triangle with it, each once.
std::vector<std::unordered_set<std::uint32_t>> vertexNeighbours(
    std::size_t vertexCount, const std::vector<TriangleIndexed>& triangles)
{
    std::vector<std::unordered_set<std::uint32_t>> neighbours(vertexCount);
    for (const TriangleIndexed& t : triangles) {
        neighbours[t.first].insert({ t.second, t.third });
        neighbours[t.second].insert({ t.first, t.third });
        neighbours[t.third].insert({ t.first, t.second });
    }
    return neighbours;
}

/// (1 − d²·f)³ with f = 1/radius²; not positive beyond the radius. With radius 0, f is infinite and every
/// weight is NaN or −∞, so nothing contributes.
float smoothingWeight(const Math::vec3f& a, const Math::vec3f& b, float f)
{
    const float t = 1.0f - (b - a).squaredLength() * f;
    return t * t * t;
}

} // namespace

template <class NewValue>
void IndexedTriMesh::smoothColumn(unsigned iterations, BufferSet::TypedBufferRef<Math::vec3f>& column,
    const std::string& swapName, const NewValue& newValue)
{
    const std::size_t count = column.buffer()->size();
    const auto neighbours = vertexNeighbours(count, m_Triangles);
    BufferSet::TypedBufferRef<Math::vec3f> swap;
    m_VertexBuffers.addUniqueBuffer<Math::vec3f>(swapName, true, &swap, Math::vec3f());
    column.buffer()->copy(swap.buffer(), 0, 0, count);

    Math::vec3f* source = column.data();
    Math::vec3f* target = swap.data();
    const auto signedCount = static_cast<std::int64_t>(count);
    for (unsigned iteration = 0; iteration < iterations; ++iteration) {
#pragma omp parallel for schedule(static) if (signedCount >= kMinParallelItems)
        for (std::int64_t i = 0; i < signedCount; ++i)
            target[i] = newValue(static_cast<std::uint32_t>(i), source, neighbours[static_cast<std::size_t>(i)]);
        std::swap(source, target);
    }
    // After an odd number of rounds the result lies in the temporary column: exchange the storage instead of
    // copying it back.
    if (iterations % 2 == 1)
        column.buffer()->swapData(swap.buffer());
    m_VertexBuffers.removeBuffer(swap.buffer());
}

void IndexedTriMesh::smoothMeshPositions(unsigned iterations, float radius)
{
    if (iterations == 0)
        return;
    const float f = (1.0f / radius) * (1.0f / radius);
    smoothColumn(iterations, m_Positions, "positionsSwap",
        [f](std::uint32_t i, const Math::vec3f* positions, const std::unordered_set<std::uint32_t>& around) {
            const Math::vec3f& pi = positions[i];
            Math::vec3f sum = pi;
            float weight = 1.0f;
            for (const std::uint32_t j : around) {
                const float w = smoothingWeight(pi, positions[j], f);
                if (w > 0.0f) {
                    sum += positions[j] * w;
                    weight += w;
                }
            }
            return sum / weight;
        });
}

void IndexedTriMesh::smoothMeshNormals(unsigned iterations, float radius)
{
    if (iterations == 0)
        return;
    const float f = (1.0f / radius) * (1.0f / radius);
    const Math::vec3f* positions = m_Positions.data();
    smoothColumn(iterations, m_Normals, "normalsSwap",
        [f, positions](std::uint32_t i, const Math::vec3f* normals, const std::unordered_set<std::uint32_t>& around) {
            const Math::vec3f& pi = positions[i];
            Math::vec3f sum = normals[i] * 2.0f;
            for (const std::uint32_t j : around) {
                const float w = smoothingWeight(pi, positions[j], f);
                if (w > 0.0f)
                    sum += normals[j] * w;
            }
            sum.pseudoNormalize();
            return sum;
        });
}

namespace {

using Edge = std::pair<unsigned, unsigned>;

Edge orderedEdge(unsigned a, unsigned b)
{
    return a < b ? Edge(a, b) : Edge(b, a);
}

/// The three edges of every triangle through the engine's sort, then made unique: for meshes whose indices
/// are too sparse for a table over the vertices.
void sortedEdges(const std::vector<TriangleIndexed>& triangles, std::vector<Edge>* edges, int team)
{
    const auto count = static_cast<std::int64_t>(triangles.size());
    edges->resize(static_cast<std::size_t>(3 * count));
    Edge* out = edges->data();
#pragma omp parallel for schedule(static) num_threads(team) if (count >= kMinParallelItems)
    for (std::int64_t t = 0; t < count; ++t) {
        const TriangleIndexed& tri = triangles[static_cast<std::size_t>(t)];
        out[3 * t] = orderedEdge(tri.first, tri.second);
        out[3 * t + 1] = orderedEdge(tri.first, tri.third);
        out[3 * t + 2] = orderedEdge(tri.second, tri.third);
    }
    InlineSingleton<Sort>::Instance().sort(edges->begin(), edges->end(), static_cast<std::uint32_t>(team),
        [](const Edge& a, const Edge& b) { return a < b; });
    edges->erase(std::unique(edges->begin(), edges->end()), edges->end());
}

/// Exclusive prefix sum of `values` in place; returns the total.
std::uint64_t exclusiveScan(std::vector<std::uint64_t>& values)
{
    std::uint64_t sum = 0;
    for (std::uint64_t& value : values)
        sum += std::exchange(value, sum);
    return sum;
}

} // namespace

bool IndexedTriMesh::isClosed() const
{
    const std::size_t vertices = m_Positions.buffer() ? getNumVertices() : 0;
    if (m_Triangles.empty() || vertices == 0)
        return false;
    // One number per distinct position, compared by their bits: a total order even for NaN coordinates.
    const auto key = [this](std::uint32_t i) {
        const Math::vec3f& p = m_Positions[i];
        return std::array<std::uint32_t, 3> { std::bit_cast<std::uint32_t>(p[0]), std::bit_cast<std::uint32_t>(p[1]),
            std::bit_cast<std::uint32_t>(p[2]) };
    };
    std::vector<std::uint32_t> order(vertices);
    for (std::size_t i = 0; i < vertices; ++i)
        order[i] = static_cast<std::uint32_t>(i);
    std::sort(order.begin(), order.end(), [&key](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
    std::vector<std::uint32_t> point(vertices);
    std::uint32_t distinct = 0;
    for (std::size_t k = 0; k < vertices; ++k) {
        if (k > 0 && key(order[k]) != key(order[k - 1]))
            ++distinct;
        point[order[k]] = distinct;
    }

    std::vector<std::uint64_t> edges;
    edges.reserve(3 * m_Triangles.size());
    const auto edge
        = [](std::uint32_t a, std::uint32_t b) { return (std::uint64_t { std::min(a, b) } << 32) | std::max(a, b); };
    for (const TriangleIndexed& t : m_Triangles) {
        if (t.first >= vertices || t.second >= vertices || t.third >= vertices)
            return false;
        const std::uint32_t a = point[t.first];
        const std::uint32_t b = point[t.second];
        const std::uint32_t c = point[t.third];
        if (a == b || b == c || a == c)
            continue;
        edges.push_back(edge(a, b));
        edges.push_back(edge(b, c));
        edges.push_back(edge(c, a));
    }
    if (edges.empty())
        return false;
    std::sort(edges.begin(), edges.end());
    for (std::size_t k = 0; k < edges.size();) {
        std::size_t end = k;
        while (end < edges.size() && edges[end] == edges[k])
            ++end;
        if (end - k != 2)
            return false;
        k = end;
    }
    return true;
}

void IndexedTriMesh::computeEdges(std::vector<std::pair<unsigned, unsigned>>* edges, int threads) const
{
    const auto count = static_cast<std::int64_t>(m_Triangles.size());
    const TriangleIndexed* triangles = m_Triangles.data();
    const int team = std::max(threads, 1);
    if (count == 0) {
        edges->clear();
        return;
    }
    std::uint32_t maxIndex = 0;
#pragma omp parallel for schedule(static) num_threads(team) reduction(max : maxIndex) if (count >= kMinParallelItems)
    for (std::int64_t t = 0; t < count; ++t)
        maxIndex = std::max({ maxIndex, triangles[t].first, triangles[t].second, triangles[t].third });
    // The edges are grouped by their smaller index in a table over the indices; that table would dwarf the
    // edges themselves when the indices are sparse.
    const std::uint64_t tableSize = std::uint64_t { maxIndex } + 1;
    if (tableSize > 4 * static_cast<std::uint64_t>(3 * count)) {
        sortedEdges(m_Triangles, edges, team);
        return;
    }

    // A counting sort by the smaller index, then each vertex's few larger indices sorted and made unique.
    // Slots within a group are taken in any order, but every group is sorted afterwards, so the list does not
    // depend on the threads.
    const auto vertices = static_cast<std::int64_t>(tableSize);
    std::vector<std::uint64_t> offsets(static_cast<std::size_t>(vertices) + 1, 0);
    std::uint64_t* slot = offsets.data();
    const auto countEdge = [slot](unsigned a, unsigned b) {
        std::atomic_ref<std::uint64_t>(slot[std::min(a, b)]).fetch_add(1, std::memory_order_relaxed);
    };
#pragma omp parallel for schedule(static) num_threads(team) if (count >= kMinParallelItems)
    for (std::int64_t t = 0; t < count; ++t) {
        const TriangleIndexed& tri = triangles[t];
        countEdge(tri.first, tri.second);
        countEdge(tri.first, tri.third);
        countEdge(tri.second, tri.third);
    }
    exclusiveScan(offsets);
    std::vector<std::uint64_t> cursor(offsets.begin(), offsets.end() - 1);
    auto larger = std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(3 * count));
    std::uint32_t* largerData = larger.get();
    std::uint64_t* cursorData = cursor.data();
    const auto placeEdge = [largerData, cursorData](unsigned a, unsigned b) {
        const std::uint64_t at
            = std::atomic_ref<std::uint64_t>(cursorData[std::min(a, b)]).fetch_add(1, std::memory_order_relaxed);
        largerData[at] = std::max(a, b);
    };
#pragma omp parallel for schedule(static) num_threads(team) if (count >= kMinParallelItems)
    for (std::int64_t t = 0; t < count; ++t) {
        const TriangleIndexed& tri = triangles[t];
        placeEdge(tri.first, tri.second);
        placeEdge(tri.first, tri.third);
        placeEdge(tri.second, tri.third);
    }

    // The cursors end at the next group's start; they become the unique counts.
#pragma omp parallel for schedule(static) num_threads(team) if (vertices >= kMinParallelItems)
    for (std::int64_t v = 0; v < vertices; ++v) {
        std::uint32_t* first = largerData + offsets[static_cast<std::size_t>(v)];
        std::uint32_t* last = largerData + offsets[static_cast<std::size_t>(v) + 1];
        std::sort(first, last);
        cursorData[v] = static_cast<std::uint64_t>(std::unique(first, last) - first);
    }
    const std::uint64_t total = exclusiveScan(cursor);
    edges->resize(static_cast<std::size_t>(total));
    Edge* out = edges->data();
#pragma omp parallel for schedule(static) num_threads(team) if (vertices >= kMinParallelItems)
    for (std::int64_t v = 0; v < vertices; ++v) {
        const std::uint64_t end = static_cast<std::size_t>(v) + 1 < cursor.size() ? cursorData[v + 1] : total;
        const std::uint32_t* from = largerData + offsets[static_cast<std::size_t>(v)];
        for (std::uint64_t k = cursorData[v]; k < end; ++k)
            out[k] = Edge(static_cast<unsigned>(v), *from++);
    }
}

} // namespace Merix::Core
