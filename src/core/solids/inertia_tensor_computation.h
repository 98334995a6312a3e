#pragma once

#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

class SphCuboid;
class SphRigid;
class SphSphere;

/// Inertia tensors of solids in their own axes, about the object origin (kg·m²): closed forms for cuboids and
/// spheres, point masses over the octree of the enclosed volume for every other mesh. Stateless.
namespace InertiaTensorComputation {

/// By the solid's type: cuboid, sphere or general.
Math::matrix33d computeInitialInertiaTensor(SphRigid* rigid);
/// A homogeneous box of the cuboid's scale as edges, centred at its pivot offset, of its "mass".
Math::matrix33d computeCuboidInertiaTensor(SphCuboid* cuboid);
/// A homogeneous box of edges `extent` centred at `offset`.
Math::matrix33d computeCuboidInertiaTensor(const Math::vec3d& offset, const Math::vec3d& extent, double mass);
/// A homogeneous ball of radius scale x, centred at the pivot offset.
Math::matrix33d computeSphereInertiaTensor(SphSphere* sphere);
/// The enclosed volume of the solid's mesh (its first collision mesh for a mesh-file solid) at the solid's
/// density, sampled at depth 8; the bounding box's tensor at the solid's "mass" when no interior is found.
/// Opens a parallel region of its own.
Math::matrix33d computeGeneralInertiaTensor(SphRigid* rigid);
/// The parallel-axis shift of `tensor` to a point `offset` away; `tensor` itself for a zero offset.
Math::matrix33d addPivot(double mass, const Math::vec3d& offset, const Math::matrix33d& tensor);

} // namespace InertiaTensorComputation

} // namespace Merix::Core
