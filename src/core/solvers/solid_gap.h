#pragma once

// A liquid particle between the faces of two solids that close on each other (a scripted cube driven against a
// tank's wall, a solid pressed onto another): the two faces, read from the particle's listed boundary samples, and
// the rule that keeps the particle between them and lets it out along the gap.

#include "core/utility/math/vec.h"

#include <array>
#include <cstdint>

namespace Merix::Core {

struct ExternalNeighborInfo;

namespace SolidGap {

/// The faces of two solids on either side of a particle, across the gap's normal.
struct Faces
{
    /// From the first solid's face towards the second's.
    Math::vec3f normal;
    /// Along the normal: the outermost listed sample of the first solid and the innermost of the second.
    float low = 0.0f;
    float high = 0.0f;
    /// The faces' own velocities at their samples nearest the particle.
    Math::vec3f lowVelocity;
    Math::vec3f highVelocity;
    /// Whether the listed samples tell which side of the gap each solid lies on (faces that meet do not).
    bool sided = true;
    /// The way out along the gap's plane (unit): towards the nearest end of a face, of eight directions.
    Math::vec3f out;
    /// How far out along `out` the listed face samples of each solid reach from the particle: where the gap
    /// ends, when the shorter lies within view.
    float lowReach = 0.0f;
    float highReach = 0.0f;
    /// Where along `out` the faces were read (the particle's position there).
    float start = 0.0f;
    /// How far the listed samples let one see along the gap.
    float view = 0.0f;
};

/// A plane fitted to weighted points: through their weighted centre, along the least weighted spread.
struct PlaneFit
{
    Math::vec3f centre;
    /// Unit, either sign; zero when the points do not spread.
    Math::vec3f normal;
    /// How far the points spread off the plane against their whole spread (0 for points in one plane).
    float bend = 1.0f;
};

/// The plane of points from their weight sum `w` (> 0), first moments and second moments (xx, yy, zz, xy, xz, yz):
/// the eigenvector of the smallest eigenvalue of their covariance, by power iteration on trace - covariance.
PlaneFit fitPlane(float w, const Math::vec3f& first, const std::array<float, 6>& second);
/// The same, the iteration started from `start` (not across the plane looked for): points that lie in a plane
/// through the place they are seen from give the centre no part across it, which the start above relies on.
PlaneFit fitPlane(float w, const Math::vec3f& first, const std::array<float, 6>& second, const Math::vec3f& start);

/// Adds the point at `d` with weight `w` to the sums `fitPlane` reads.
inline void addToPlaneSums(
    float w, const Math::vec3f& d, float& weight, Math::vec3f& first, std::array<float, 6>& second)
{
    weight += w;
    first += d * w;
    second[0] += w * d[0] * d[0];
    second[1] += w * d[1] * d[1];
    second[2] += w * d[2] * d[2];
    second[3] += w * d[0] * d[1];
    second[4] += w * d[0] * d[2];
    second[5] += w * d[1] * d[2];
}

/// Whether the rigid section of `info` lists samples of two different solids.
bool listsTwoSolids(const ExternalNeighborInfo& info);

/// Whether the particle at `p` lies between two different solids whose listed samples within `radius` lie on
/// opposite sides of it, about parallel, both with samples within a spacing of the line across; their faces
/// then. A solid whose samples near the particle bend over an edge is read by the face its nearest sample lies on;
/// where none is flat (a cube's lower edge over a tank's corner), each by its slab across each of the solids' own
/// axes (a tank turned about the vertical turns them), and a solid read so is judged by that slab's samples. Only
/// the rigid section of `info` is read; a list whose samples all belong to one solid answers false after one pass
/// over its group headers.
bool between(const Math::vec3f& p, const ExternalNeighborInfo& info, float radius, float spacing, Faces& faces);

/// Keeps the particle at `p` (velocity `v`) that lies between `faces` out of both solids. Squeezed into a gap that
/// holds no layer (narrower than 0.75 `spacing`), it leaves the gap: where the gap ends within view it goes half a
/// spacing past the shorter face's end (from where the faces were read; one read past the end already goes no
/// further), half a spacing in front of the face that goes on, and moves with that face; otherwise it moves `escape`
/// out along the gap's plane, on its middle plane, its velocity across the gap the faces' mean. A gap that holds a
/// layer is left to the liquid's pressure, except that in one of about a `spacing` (below 1.1) a particle the step
/// carried past either face's samples goes back to the gap's middle plane, its velocity across the gap the faces'
/// mean. Returns whether it moved.
bool keepBetween(const Faces& faces, float spacing, float escape, Math::vec3f& p, Math::vec3f& v);

/// `faces` read at a step's start moved to where the step leaves them: each face's plane across the gap by its
/// nearest sample's speed over `dt`, so that a particle kept between them lies between the faces the next step reads,
/// not inside a solid that closed on it within the step.
void moveFaces(Faces& faces, float dt);

/// Whether the gap between `faces` holds a layer of the liquid (0.75 `spacing` or more across, its sides told).
bool holdsLayer(const Faces& faces, float spacing);

/// Keeps a particle next to a solid that a step (from `before` to `p`, velocity `v`) carried past the face of the
/// solid nearest where it ended: one that crossed the plane of that face's samples, where they lie all around the
/// crossing, is set down a quarter spacing in front of them (a `fast` step of a quarter spacing or more: where it
/// was, when nearer), and loses its speed into the face. The face is the plane of the solid's samples near that
/// place, or over an edge or a corner the slab across an axis of the solid's own frame through its samples the step
/// crossed along it, the axis the step runs along most first; a step through both faces of a concave corner is set
/// down in front of each. A fast step is read for a solid with a sample within a spacing of where it ended, a slower
/// one within 0.45 spacing (nearer than liquid resting on a face lies to its samples), and only where two faces
/// across the solid's axes meet in a concave corner (a tank's wall over its floor). Only the rigid section of
/// `info` (listed at `before`) is read. Returns whether it moved.
bool keepInFront(const Math::vec3f& before, const ExternalNeighborInfo& info, float radius, float spacing, bool fast,
    Math::vec3f& p, Math::vec3f& v);

} // namespace SolidGap
} // namespace Merix::Core
