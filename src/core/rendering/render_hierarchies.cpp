#include "core/rendering/render_hierarchies.h"

namespace Merix::Core {

template class BVH<BVHDefaultLeafContainer<Renderer::TriangleSurface>, BVHNode>;
template class BVH<BVHDefaultLeafContainer<LineSegment>, BVHNode>;

} // namespace Merix::Core
