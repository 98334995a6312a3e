#include "core/solids/particle_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/geometry/mesh_cache.h"
#include "core/parallel/omp_wrappers.h"
#include "core/particles/particle_array.h"
#include "core/spatial/bvh_scene.h"
#include "core/utility/bvh/closest_leaf_result.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/tolerances.h"

#include <cmath>
#include <memory>
#include <vector>

namespace Merix::Core {

using Math::vec3f;

namespace {

/// Arrows shorter than this have no direction and are not drawn.
constexpr float kMinArrowLength = Math::zeroTolerance<float>();
/// The face normal's cross product is scaled up before its length is taken, so that tiny triangles keep a
/// usable normal.
constexpr float kFaceNormalScale = 10000.0f;

/// The particles of one chunk whose normals are computed.
struct NormalTarget
{
    const vec3f* positions;
    vec3f* normals;
    std::size_t begin;
    std::size_t end;
};

/// An arrow from `from` along the unit direction `direction` scaled by `length`, with the head proportions of
/// the mesh-normal display; nothing for a direction or length without extent.
void addNormalArrow(LineGeometry& lines, const vec3f& from, const vec3f& direction, float length)
{
    const vec3f to = from + direction * length;
    if (!((to - from).length() >= kMinArrowLength))
        return;
    lines.addArrow(from, to, 0.02f * length, 0.04f * length);
}

/// `v` over its length; false for vectors shorter than the zero tolerance (and NaN ones).
bool unitVector(const vec3f& v, vec3f& unit)
{
    const float length = v.length();
    if (!(length >= kMinArrowLength))
        return false;
    unit = v / length;
    return true;
}

} // namespace

void ParticleRigid::computeParticleNormals(int first)
{
    const std::size_t firstIndex = first > 0 ? static_cast<std::size_t>(first) : 0;
    const std::size_t startChunk = getStartChunkIndex(firstIndex);
    const std::size_t chunkCount = getNumParticleChunks();
    // Every visited chunk's columns are found here: a missing one is refused on this thread, before any work.
    std::vector<NormalTarget> targets;
    targets.reserve(chunkCount > startChunk ? chunkCount - startChunk : 0);
    for (std::size_t i = startChunk; i < chunkCount; ++i) {
        const ParticleChunk chunk = getParticleChunk(i);
        BufferSet& particles = *chunk.array->particles();
        const vec3f* positions = particles.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
        vec3f* normals = particles.getTypedBuffer<vec3f>("objectSpaceNormal")->typedData();
        targets.push_back({ positions, normals, std::max(chunk.begin, firstIndex), chunk.end });
    }
    // Without triangles no particle has a closest one: every normal keeps its value.
    if (targets.empty() || triangleMesh().getNumTriangles() == 0)
        return;

    // The closest-triangle scene of the scaled mesh, in the frame the particles' object-space positions use.
    auto cache = std::make_shared<MeshCache<TriangleSurfaceFast>>();
    cache->m_Mesh = &triangleMesh();
    Math::matrix44d scaling;
    Math::MatrixUtils::scale(&scaling, scale());
    cache->m_Transform = scaling;
    BVHScene<TriangleSurfaceFast> sceneOfMesh;
    sceneOfMesh.addMeshCache(cache);
    sceneOfMesh.buildBVH();
    const std::vector<const TriangleSurfaceFast*>& records = sceneOfMesh.m_bvh->m_container.m_elements;
    const float radius = static_cast<float>(spacing());
    const float squaredRadius = radius * radius;

    const std::size_t count = targets.size();
#pragma omp parallel default(none) shared(targets, sceneOfMesh, records, squaredRadius, count)
    {
        const auto [begin, end]
            = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
        for (std::size_t c = begin; c < end; ++c) {
            const NormalTarget& target = targets[c];
            for (std::size_t j = target.begin; j < target.end; ++j) {
                ClosestLeafResult result(squaredRadius);
                sceneOfMesh.getClosestLeaf(target.positions[j], result);
                if (result.found())
                    target.normals[j] = records[result.m_index]->projection.normal;
            }
        }
    }
}

void ParticleRigid::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    Rigid::getDrawables(drawables);
    if (!m_drawSurfaceNormals)
        return;
    const float length = 0.1f / static_cast<float>(scale().length());
    const IndexedTriMesh& mesh = triangleMesh();
    const std::size_t vertexCount = mesh.getNumVertices();
    const vec3f* positions = vertexCount > 0 ? mesh.getPositions().data() : nullptr;
    const vec3f* normals = vertexCount > 0 ? mesh.getNormals().data() : nullptr;

    // Degenerate triangles and zero vertex normals have no direction to draw.
    m_faceNormalLines.clear();
    m_faceNormalLines.setCurrentColor(vec3f(1.0f, 0.0f, 1.0f));
    for (const TriangleIndexed& triangle : mesh.getTriangles()) {
        const vec3f& p0 = positions[triangle.first];
        const vec3f& p1 = positions[triangle.second];
        const vec3f& p2 = positions[triangle.third];
        vec3f n;
        if (!unitVector(vec3f::crossProduct(p1 - p0, p2 - p0) * kFaceNormalScale, n))
            continue;
        const vec3f center = (p0 + p1 + p2) * 0.33333334f;
        addNormalArrow(m_faceNormalLines, center, n, length);
    }

    m_vertexNormalLines.clear();
    m_vertexNormalLines.setCurrentColor(vec3f(1.0f, 1.0f, 0.0f));
    for (const TriangleIndexed& triangle : mesh.getTriangles()) {
        for (const std::uint32_t corner : { triangle.first, triangle.second, triangle.third }) {
            vec3f u;
            if (unitVector(normals[corner], u))
                addNormalArrow(m_vertexNormalLines, positions[corner], u, length);
        }
    }
    drawables.push_back(&m_faceNormalLines);
    drawables.push_back(&m_vertexNormalLines);
}

} // namespace Merix::Core
