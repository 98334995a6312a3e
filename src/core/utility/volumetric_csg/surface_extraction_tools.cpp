#include "core/utility/volumetric_csg/surface_extraction_tools.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/math/matrix.h"
#include "core/utility/volumetric_csg/static_blocks.h"

namespace Merix::Core::SurfaceExtractionTools {

using Math::vec3f;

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
    forEachInStaticBlocks(static_cast<long>(mesh->getNumVertices()), [&](long i) {
        for (int a = 0; a < 3; ++a)
            positions[i][a] *= scale[a];
        vec3f normal = normals[i];
        normal.pseudoNormalize();
        normal = normalMatrix * normal;
        normal.pseudoNormalize();
        normals[i] = normal;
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
