// Sampling of a solid from its mesh: triangles first, then edges and vertices, thinned on a grid.

#include "core/solids/sph_rigid.h"

namespace Merix::Core {

void SphRigid::sampleTriangles() { }

void SphRigid::sampleVerticesAndEdges() { }

} // namespace Merix::Core
