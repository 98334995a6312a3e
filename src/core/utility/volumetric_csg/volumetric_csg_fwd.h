#pragma once

#include "core/utility/host_build_check.h"

// Names of the octree-volume classes for headers that only pass them on.
namespace Merix::Core {

class Area;
class GridNode;
class InvertedVolume;
class OctreeHermite;
class SolidVolume;

} // namespace Merix::Core
