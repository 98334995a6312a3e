#pragma once

#include "core/sensors/force_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

class Collider;
class RigidParticleSubsampling;
struct BVHNode;

/// What the force sensor's measuring pass keeps from one update to the next, so that an update allocates
/// nothing once the sizes have been seen: the threads' scratch lists, the smoothing cache, and with smoothing the
/// samples each sample is smoothed over. A solid's samples do not move against each other, so these lists hold
/// until the solid's chunks change: a cell re-sorted, resampled, added, removed or switched inactive.
struct ForceSensorPassState
{
    using Result = ForceSensor::ForceSensorResult;

    /// One sample the smoothing reads: its raw pressure force and the inverse of its kernel sum, gathered per
    /// update for the chunk being smoothed.
    struct Source
    {
        Math::vec3f pressureForce;
        float inverseKernelSum;
    };

    /// What one thread keeps while it measures a chunk.
    struct ThreadScratch
    {
        std::vector<Result> results;
        std::vector<Result> leafResults;
        std::vector<Source> sources;
        std::vector<const BVHNode*> ownLeaves;
    };

    /// The samples the samples of one chunk are smoothed over.
    struct ChunkNeighbors
    {
        /// A chunk of the solid within the smoothing radius, with the node and tree it had when the lists were
        /// found.
        struct NearChunk
        {
            std::uint64_t chunk;
            const BVHNode* node;
            std::uint64_t treeStamp;
        };
        /// A leaf of a nearby chunk (`near` indexes `nearChunks`) within the smoothing radius of the chunk: its
        /// samples are gathered from `first` on, in the order the lists read them.
        struct Leaf
        {
            std::uint32_t near;
            std::uint32_t first;
            const BVHNode* node;
        };
        /// One neighbour of a sample: its place among the gathered samples and the factor that fades its weight
        /// out towards the smoothing radius (1 inside 0.8 radius).
        struct Entry
        {
            std::uint32_t source;
            float fade;
        };

        bool built = false;
        std::uint32_t sourceCount = 0;
        std::vector<NearChunk> nearChunks;
        std::vector<Leaf> leaves;
        /// Sample i of the chunk (counted from the chunk's first) has the entries [rows[i], rows[i + 1]).
        std::vector<std::uint32_t> rows;
        std::vector<Entry> entries;
    };

    /// One chunk of the solid's chunk range as the lists were found for it.
    struct ChunkKey
    {
        const RigidParticleSubsampling* cell = nullptr;
        const BVHNode* node = nullptr;
        std::uint64_t treeStamp = 0;
        bool measured = false;
        bool inactive = false;

        bool operator==(const ChunkKey&) const = default;
    };

    std::vector<ThreadScratch> threads;
    MeshSensorHelper::SmoothingSensorDataCache<Result> cache;

    /// The chunk range the lists belong to.
    const Collider* collider = nullptr;
    std::uint64_t firstChunk = 0;
    std::vector<ChunkKey> keys;
    std::vector<ChunkNeighbors> neighbors;

    /// Every chunk's lists are found again at the next smoothed update.
    void forgetNeighbors()
    {
        collider = nullptr;
        keys.clear();
        for (ChunkNeighbors& chunk : neighbors)
            chunk.built = false;
    }
};

} // namespace Merix::Core
