#pragma once

// Where a seed-point fill starts when the user gave it no seed point.

#include "core/utility/aabb.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <vector>

namespace Merix::Core {

class IndexedTriMesh;

/// A solid's surface as volume generation places it: its mesh and the transform into the owner's local frame.
struct FloodSurface
{
    const IndexedTriMesh* mesh = nullptr;
    Math::matrix44d toLocal;
};

/// The seeds, in the owner's local frame, of a seed-point fill without seed points: `centre` (the centre of the
/// owner's box), unless it lies inside a closed surface (`IndexedTriMesh::isClosed`), that is inside a solid.
/// Then, along 13 lines through the centre (only those in the plane of a two-dimensional owner, whose flat local
/// axis is `flatAxis`, else −1), the middle of the first stretch on each side that lies beyond every closed surface,
/// up to the next surface or to `samplingBox` shrunk by `clearance`, if it lies at least `clearance` from every
/// surface. Open surfaces (a tank without a lid, a plane) enclose nothing; they only end a stretch. The centre stays
/// the seed when no line finds such a stretch (the box lies wholly inside a solid).
std::vector<Math::vec3f> defaultFloodSeeds(const AABB& samplingBox, const Math::vec3f& centre,
    const std::vector<FloodSurface>& surfaces, float clearance, int flatAxis);

} // namespace Merix::Core
