#pragma once

#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

class IndexedTriMesh;
struct TriangleIndexed;

/// The finishing steps both extractors share.
namespace SurfaceExtractionTools {

/// Scales every position by `scale` (about the world origin) and turns every non-zero normal into the
/// unit normal of the scaled surface; zero normals stay zero. A scale with a zero component leaves the
/// normals' directions as they were.
void postProcessMesh(IndexedTriMesh* mesh, const Math::vec3f& scale);

/// The two triangles of the quad V0, V1, V3, V2 split along the diagonal of the smaller area (V1–V2 on a
/// tie), facing away from the inside end of an edge along `d`.
void addConcaveEdgeQuad(const std::uint32_t vertexIndices[4], bool lowerCornerInside, std::uint8_t d,
    const Math::vec3f* positions, std::vector<TriangleIndexed>& out);

} // namespace SurfaceExtractionTools

} // namespace Merix::Core
