#pragma once

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// One triangle as three full vertex records, for builders that form triangles before they are indexed.
struct Triangle
{
    TNPVertex vertices[3];
};

/// Builders that append primitive shapes to a caller's mesh, numbering their vertices from the mesh's
/// vertex count so they add to existing geometry. Closed shapes face outward: a triangle (a, b, c) faces
/// (b − a) × (c − a). Only the sphere stores real normals; the other builders append zero normals, and the
/// cylinder and the arrow end by recomputing them. Each builder marks the mesh's change flag.
class MeshGenerator
{
public:
    /// Four vertices p0 … p3 and the triangles of appendQuad: outward for corners listed counter-clockwise
    /// as seen from outside.
    static void addQuadToMesh(IndexedTriMesh* mesh, const Math::vec3f& p0, const Math::vec3f& p1, const Math::vec3f& p2,
        const Math::vec3f& p3);
    /// As addQuadToMesh with the opposite winding: outward for corners listed clockwise.
    static void addQuadToMesh_CW(IndexedTriMesh* mesh, const Math::vec3f& p0, const Math::vec3f& p1,
        const Math::vec3f& p2, const Math::vec3f& p3);
    /// The box's six faces, four own vertices each: 24 vertices, 12 triangles. The box is not tested for
    /// validity.
    static void addCuboidToMesh(IndexedTriMesh* mesh, const AABB& box);
    /// A fan of 72 segments of 5° around the y axis: a centre raised by `apexHeight` (72 copies with
    /// `separateCenters`) and 72 rim points (radiusX·sin θ, 0, radiusZ·cos θ) around `center`. Faces +y
    /// (a flat disc with radii of one sign), −y with `flip`.
    static void addCircleToMesh(IndexedTriMesh* mesh, const Math::vec3f& center, float radiusX, float radiusZ,
        float apexHeight, bool flip, bool separateCenters);
    /// The base disc at `center` (facing +y) and the mantle up to the apex at `center` + (0, height, 0).
    static void addConeToMesh(
        IndexedTriMesh* mesh, const Math::vec3f& center, float radiusX, float radiusZ, float height);
    /// A latitude-longitude sphere: the two poles on the y axis, then `nrOfHorizontalSegments` meridians of
    /// `nrOfVerticalSplits` − 1 ring points at θ = thetaStart + i/V·thetaRange (radians); the caps join the
    /// poles to the first and last ring. A full sphere (0, π, both caps) has 2 + H·(V − 1) vertices and
    /// 2H·(V − 1) triangles. Fewer than 2 splits, fewer than 4 segments or a radius ≤ 0 fail with a critical
    /// message and std::domain_error before anything is appended, as does a radius too small to normalise the
    /// ring offsets ("Normalizing a zero vector is undefined").
    static void addSphereToMesh(IndexedTriMesh* mesh, float radius, int nrOfVerticalSplits, int nrOfHorizontalSegments,
        const Math::vec3f& center, float thetaStart, float thetaRange, bool topCap, bool bottomCap);
    /// A cylinder of height 1 and diameter 1 around the y axis, centred at the origin, grown by
    /// `halfThickness` g: radii 0.5 + g.x and 0.5 + g.z, height 1 + 2·g.y. With both caps or a zero g it is
    /// the outer wall with the discs the flags ask for (a missing disc leaves that end open). With an open
    /// end and a non-zero g it is a thick-walled vessel or tube: an inner wall of radii 0.5 − g.x, 0.5 − g.z
    /// (left out with `skipInnerWall`), a ring joining the walls at each open end and an outer and inner disc
    /// at a closed end, every triangle facing away from the material. Ends by recomputing the normals.
    static void addCylinderToMesh(
        IndexedTriMesh* mesh, bool topCap, bool bottomCap, const Math::vec3f& halfThickness, bool skipInnerWall);
    /// The curved side of a cylinder sector around the z axis through `center`: ceil(angleRange / angleStep)
    /// strip segments (angles in degrees, measured from +y towards −x) at `radius`, `height` high and centred
    /// on center.z, facing away from the axis; below 360° two side quads from the axis out to the rim close
    /// the sector's ends. A step that is not positive and finite, or a range of more than 2^20 steps, fails
    /// with a critical message and std::domain_error before anything is appended.
    static void addPieceOfCakeToMesh(IndexedTriMesh* mesh, const Math::vec3f& center, float radius, float height,
        float angleRange, float startAngle, float angleStep);
    /// Replaces the mesh's content by an arrow along +y: a closed shaft of radius 0.025 from y = 0 to 1 and a
    /// cone head up to y = 1.15 (or, with `boxHead`, a box from y = 0.95 to 1.05); normals recomputed.
    static void createArrowMesh(IndexedTriMesh* mesh, bool boxHead);
};

} // namespace Merix::Core
