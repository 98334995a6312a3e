#include "core/geometry/mesh_cache.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/op_list.h"
#include "core/utility/aabb.h"
#include "core/utility/math/matrix_utils.h"

#include <cmath>

namespace Merix::Core {

using Math::vec3f;

namespace {

/// Divides by the length when it is positive; zero and NaN vectors stay as they are.
vec3f normalizedIfPositive(const vec3f& v)
{
    const float length = v.length();
    return length > 0.0f ? v / length : v;
}

} // namespace

TriangleProjection TriangleProjection::fromVertices(const vec3f& v0, const vec3f& v1, const vec3f& v2)
{
    TriangleProjection block;
    const vec3f e1 = v1 - v0;
    const vec3f e2 = v2 - v0;
    // The cross product of the unit edges is tested before it is normalised: its squared length is the squared
    // sine of the corner angle, so collinear vertices, whose product is rounding noise, get no normal instead
    // of a unit vector pointing anywhere. The size of the triangle does not enter.
    const vec3f cross = vec3f::crossProduct(normalizedIfPositive(e1), normalizedIfPositive(e2));
    if (!(cross.squaredLength() >= kMinSquaredNormal)) {
        block.degenerate = 1;
        return block;
    }
    const vec3f n = cross / cross.length();
    block.normal = n;

    const float ax = std::abs(n[0]);
    const float ay = std::abs(n[1]);
    const float az = std::abs(n[2]);
    int a0 = 0;
    int a1 = 1;
    if (ay >= ax && ay >= az) {
        a0 = 2;
        a1 = 0;
    } else if (!(az >= ax)) {
        a0 = 1;
        a1 = 2;
    }

    const double du1 = e1[a0];
    const double dv1 = e1[a1];
    const double du2 = e2[a0];
    const double dv2 = e2[a1];
    const double det = du1 * dv2 - du2 * dv1;
    double inverse = kSingularInverse;
    if (std::abs(det) <= kMinDeterminant)
        block.degenerate = 1;
    else
        inverse = 1.0 / det;
    block.weightMatrix[0] = static_cast<float>(dv2 * inverse);
    block.weightMatrix[1] = static_cast<float>(-du2 * inverse);
    block.weightMatrix[2] = static_cast<float>(-dv1 * inverse);
    block.weightMatrix[3] = static_cast<float>(du1 * inverse);
    block.projectionOrigin[0] = v0[a0];
    block.projectionOrigin[1] = v0[a1];
    block.projectionAxes[0] = static_cast<std::uint8_t>(a0);
    block.projectionAxes[1] = static_cast<std::uint8_t>(a1);
    block.planeOffset = n.dot(v0);
    return block;
}

template <class T>
void TriangleSurfaceBase<T>::setWorldVertices(const vec3f& p0, const vec3f& p1, const vec3f& p2)
{
    projection = TriangleProjection::fromVertices(p0, p1, p2);
    // From the empty box: coordinates that are not numbers are ignored, and a triangle wholly beyond ±9999
    // on an axis keeps 9999 as one end there.
    AABB bounds;
    bounds.insertPoint(p0);
    bounds.insertPoint(p1);
    bounds.insertPoint(p2);
    center = (bounds.min() + bounds.max()) * 0.5f;
    vertices[0] = p0;
    vertices[1] = p1;
    vertices[2] = p2;
}

void TriangleSurfaceRobust::resetRayFrame()
{
    for (vec3f& edge : rayEdges)
        edge = vec3f();
    rayProjection.normal = vec3f();
}

void TriangleSurfaceRobust::prepareRayFrame(const vec3f& c0, const vec3f& c1, const vec3f& c2)
{
    vec3f p[3];
    for (int k = 0; k < 3; ++k)
        p[k] = vec3f(vertices[k].dot(c0), vertices[k].dot(c1), vertices[k].dot(c2));

    // Edge (i, j): a = Yi − Yj, b = Xj − Xi, c from the midpoint, so that the same edge seen from its
    // neighbour (j, i) gets the exact negation and a ray through it is counted once.
    static constexpr int kPairs[3][2] = { { 0, 1 }, { 2, 0 }, { 1, 2 } };
    float sumC = 0.0f;
    for (int e = 0; e < 3; ++e) {
        const vec3f& vi = p[kPairs[e][0]];
        const vec3f& vj = p[kPairs[e][1]];
        const float a = vi[1] - vj[1];
        const float b = vj[0] - vi[0];
        const float c = -0.5f * ((vi[0] + vj[0]) * a + (vi[1] + vj[1]) * b);
        rayEdges[e] = vec3f(a, b, c);
        sumC += c;
    }
    if (sumC < 0.0f) {
        for (vec3f& edge : rayEdges)
            edge = -edge;
    }

    rayProjection = TriangleProjection::fromVertices(p[0], p[1], p[2]);
    if (rayProjection.degenerate) {
        rayProjection.normal = vec3f();
        rayProjection.planeOffset = 0.0f;
    }
}

template <class T>
void MeshCache<T>::computeCache(ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>* list)
{
    const Math::matrix33d normalMatrix = Math::MatrixUtils::makeNormalMatrix(m_Transform);

    m_Vertices.clear();
    const bool hasPositions = m_Mesh->getPositions().buffer() != nullptr;
    const auto numVertices = hasPositions ? static_cast<std::uint32_t>(m_Mesh->getNumVertices()) : 0u;
    m_Vertices.resize(numVertices);
    const std::size_t numTriangles = m_Mesh->getNumTriangles();
    m_Surfaces.resize(numTriangles);

    struct FloatMatrices
    {
        float m[16];
        float n[9];
    } matrices;
    for (int k = 0; k < 16; ++k)
        matrices.m[k] = static_cast<float>(m_Transform[k]);
    for (int k = 0; k < 9; ++k)
        matrices.n[k] = static_cast<float>(normalMatrix[k]);

    const ParallelUtils::ScheduleHints staticHints;
    if (numVertices > 0) {
        list->map(
            numVertices,
            [this, matrices](std::size_t i) {
                const float* m = matrices.m;
                const float* n = matrices.n;
                const vec3f& p = m_Mesh->getPositions()[i];
                const vec3f* normals = m_Mesh->getNormals().data();
                const vec3f normal = normals ? normals[i] : vec3f();
                const float x = p[0], y = p[1], z = p[2];
                const float r = 1.0f / (m[3] * x + m[7] * y + m[11] * z + m[15]);
                NPVertex& vertex = m_Vertices[i];
                vertex.position = vec3f((m[0] * x + m[4] * y + m[8] * z + m[12]) * r,
                    (m[1] * x + m[5] * y + m[9] * z + m[13]) * r, (m[2] * x + m[6] * y + m[10] * z + m[14]) * r);
                const float nx = normal[0], ny = normal[1], nz = normal[2];
                vertex.normal = normalizedIfPositive(vec3f(n[0] * nx + n[3] * ny + n[6] * nz,
                    n[1] * nx + n[4] * ny + n[7] * nz, n[2] * nx + n[5] * ny + n[8] * nz));
            },
            staticHints, ParallelUtils::BarrierAfter);
    }
    if (numTriangles > 0) {
        list->map(
            numTriangles,
            [this](std::size_t t) {
                const TriangleIndexed& triangle = m_Mesh->getTriangles()[t];
                T& record = m_Surfaces[t];
                record.setWorldVertices(m_Vertices[triangle.first].position, m_Vertices[triangle.second].position,
                    m_Vertices[triangle.third].position);
                record.meshCache = this;
                record.triangleIndex = static_cast<std::uint32_t>(t);
                record.resetRayFrame();
            },
            staticHints, ParallelUtils::NoBarrier);
    }
}

template class TriangleSurfaceBase<TriangleSurfaceFast>;
template class TriangleSurfaceBase<TriangleSurfaceRobust>;
template class TriangleSurfaceBase<Renderer::TriangleSurface>;
template class MeshCache<TriangleSurfaceFast>;
template class MeshCache<TriangleSurfaceRobust>;
template class MeshCache<Renderer::TriangleSurface>;

} // namespace Merix::Core
