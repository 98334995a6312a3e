#pragma once

namespace Merix::Core {

/// The adaptive tree of surface cells a grid leaf builds inside itself for octree-wide extraction.
/// Only the owner's handle exists so far; the tree itself comes with the octree extractor.
class GridNodeOctreeWrapper
{
public:
    virtual ~GridNodeOctreeWrapper() = default;
};

} // namespace Merix::Core
