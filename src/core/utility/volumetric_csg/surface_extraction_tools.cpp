#include "core/utility/volumetric_csg/surface_extraction_tools.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/math/matrix.h"
#include "core/utility/volumetric_csg/static_blocks.h"

#include <xmmintrin.h>

namespace Merix::Core::SurfaceExtractionTools {

using Math::vec3f;

namespace {

/// Four vertices at once, one per SSE lane, with the operations of the scalar path in the same order
/// (true divisions and square roots), so both give the same bits.
struct FourLanes
{
    __m128 c[3];

    void load(const vec3f* v)
    {
        for (int a = 0; a < 3; ++a)
            c[a] = _mm_setr_ps(v[0][a], v[1][a], v[2][a], v[3][a]);
    }
    void store(vec3f* v) const
    {
        alignas(16) float lanes[3][4];
        for (int a = 0; a < 3; ++a)
            _mm_store_ps(lanes[a], c[a]);
        for (int l = 0; l < 4; ++l)
            v[l] = vec3f(lanes[0][l], lanes[1][l], lanes[2][l]);
    }
    /// vec3f::pseudoNormalize per lane: divided by the length where it is greater than 0.
    void pseudoNormalize()
    {
        const __m128 length = _mm_sqrt_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(c[0], c[0]), _mm_mul_ps(c[1], c[1])), _mm_mul_ps(c[2], c[2])));
        const __m128 positive = _mm_cmpgt_ps(length, _mm_setzero_ps());
        for (__m128& x : c)
            x = _mm_or_ps(_mm_and_ps(positive, _mm_div_ps(x, length)), _mm_andnot_ps(positive, x));
    }
    /// matrix44f · vec3f as a homogeneous point, divided by the fourth component.
    void transformPoint(const Math::matrix44f& m)
    {
        __m128 h[4];
        for (int r = 0; r < 4; ++r)
            h[r] = _mm_add_ps(
                _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(m(r, 0)), c[0]), _mm_mul_ps(_mm_set1_ps(m(r, 1)), c[1])),
                    _mm_mul_ps(_mm_set1_ps(m(r, 2)), c[2])),
                _mm_set1_ps(m(r, 3)));
        const __m128 inverseW = _mm_div_ps(_mm_set1_ps(1.0f), h[3]);
        for (int a = 0; a < 3; ++a)
            c[a] = _mm_mul_ps(h[a], inverseW);
    }
};

} // namespace

void postProcessMesh(IndexedTriMesh* mesh, const vec3f& scale)
{
    Math::matrix44f scaling;
    for (int i = 0; i < 3; ++i)
        scaling(i, i) = scale[i];
    // The normal matrix; a singular scale inverts to the identity.
    const Math::matrix44f normalMatrix = scaling.inverted().transposed();
    vec3f* positions = mesh->getPositions().data();
    vec3f* normals = mesh->getNormals().data();
    if (!positions)
        return;
    forEachStaticBlock(static_cast<long>(mesh->getNumVertices()), [&](long begin, long end) {
        long i = begin;
        for (; i + 4 <= end; i += 4) {
            FourLanes lanes;
            lanes.load(positions + i);
            for (int a = 0; a < 3; ++a)
                lanes.c[a] = _mm_mul_ps(lanes.c[a], _mm_set1_ps(scale[a]));
            lanes.store(positions + i);
            lanes.load(normals + i);
            lanes.pseudoNormalize();
            lanes.transformPoint(normalMatrix);
            lanes.pseudoNormalize();
            lanes.store(normals + i);
        }
        for (; i < end; ++i) {
            for (int a = 0; a < 3; ++a)
                positions[i][a] *= scale[a];
            vec3f normal = normals[i];
            normal.pseudoNormalize();
            normal = normalMatrix * normal;
            normal.pseudoNormalize();
            normals[i] = normal;
        }
    });
}

void addConcaveEdgeQuad(const std::uint32_t vertexIndices[4], bool lowerCornerInside, std::uint8_t d,
    const vec3f* positions, std::vector<TriangleIndexed>& out)
{
    const std::uint32_t* v = vertexIndices;
    const vec3f& p0 = positions[v[0]];
    const vec3f& p1 = positions[v[1]];
    const vec3f& p2 = positions[v[2]];
    const vec3f& p3 = positions[v[3]];
    const float alongV1V2
        = vec3f::crossProduct(p1 - p0, p2 - p0).length() + vec3f::crossProduct(p3 - p1, p2 - p1).length();
    const float alongV0V3
        = vec3f::crossProduct(p1 - p0, p3 - p0).length() + vec3f::crossProduct(p3 - p0, p2 - p0).length();
    TriangleIndexed triangles[2];
    if (alongV1V2 > alongV0V3 + 1e-7f) {
        triangles[0] = TriangleIndexed(v[0], v[1], v[3]);
        triangles[1] = TriangleIndexed(v[0], v[3], v[2]);
    } else {
        triangles[0] = TriangleIndexed(v[0], v[1], v[2]);
        triangles[1] = TriangleIndexed(v[1], v[3], v[2]);
    }
    const bool flip = lowerCornerInside != (d != 1);
    for (const TriangleIndexed& t : triangles)
        out.push_back(flip ? t : TriangleIndexed(t.third, t.second, t.first));
}

} // namespace Merix::Core::SurfaceExtractionTools
