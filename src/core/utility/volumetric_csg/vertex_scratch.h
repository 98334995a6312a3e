#pragma once

#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/grid_node.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

/// The per-call tables of vertex placement, one record per thread, made on the thread's first use and
/// reused from leaf to leaf: coarse-edge tables of every level, the candidates and acceptance flags of
/// the tested levels and the crossing positions.
struct VertexScratch
{
    /// Start of each level's table: three entries per coarse corner, (2^L + 1)^3 corners.
    static constexpr int kCoarseOffset[6]
        = { 0, 3 * 8, 3 * (8 + 27), 3 * (8 + 27 + 125), 3 * (8 + 27 + 125 + 729), 3 * (8 + 27 + 125 + 729 + 4913) };
    /// Flags of the tested levels 0 … 3; level 3 has the most cubes.
    static constexpr int kMaxTestedCubes = 512;

    /// A crossing as vertex placement reads it.
    struct Crossing
    {
        Math::vec3f point;
        Math::vec3f normal;
    };
    /// One sign cluster of a leaf's surface cube, with `count` crossings from `firstCrossing` on.
    struct Cluster
    {
        std::uint32_t firstCrossing;
        std::uint16_t cube;
        std::uint8_t count;
    };

    std::vector<Math::vec3f> positions;
    /// Zero normals for a leaf that stores none, one per surface edge.
    std::vector<Math::vec3f> zeroNormals;
    // One leaf's vertex generation: its surface cubes (mask and cube index), the crossings of their clusters
    // (surface edge and cube edge of each), the clusters and their positions. Sized to the largest leaf so
    // far, never shrunk.
    std::uint8_t cubeMasks[4096];
    std::uint16_t cubeIndices[4096];
    std::vector<std::uint16_t> crossingSurfaceEdges;
    std::vector<std::uint8_t> crossingCubeEdges;
    std::vector<Cluster> clusters;
    std::vector<Math::vec3f> clusterPositions;
    /// Cluster numbers sorted by crossing count.
    std::vector<std::uint32_t> clusterOrder;
    /// The downscaled edges decoded for the triangulation, with the bucket of each.
    std::vector<GridNode::TriangulationEdge> triangulationEdges;
    std::vector<std::uint8_t> triangulationBuckets;
    /// The coarse edges of the level under test.
    std::vector<GridNode::DownscaledEdge> downscaledEdges;
    std::uint16_t coarseEdges[kCoarseOffset[5]];
    /// Room for every cube of the finest level, so any level can be tested.
    GridNode::VertexCandidate candidates[4096];
    bool acceptedCubes[4][kMaxTestedCubes];

    /// Fills the coarse-edge table of `level` with "no surface edge" and returns it.
    std::uint16_t* clearedCoarseEdges(int level);
};

VertexScratch& vertexScratch();

} // namespace Merix::Core
