#pragma once

#include "core/utility/math/vec.h"
#include "core/utility/poisson_sampling/dart_grid.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace Merix::Core {

/// Poisson-disk sampling of a volume given as cubic octree voxels: darts are thrown until no free space
/// remains, and no two samples end up closer than the radius. All work is in radius units against the shared
/// dart grid (cell edge 1): points already in the grid block darts, and every accepted sample is added to it.
/// Every call seeds its own generator with 1, so a call is reproducible; `sampleVoxelsFast` gives the same
/// samples for any number of threads.
class PoissonVolumeSampling
{
public:
    /// The minimal standard generator (multiplier 16807, modulus 2^31 − 1).
    using Engine = std::linear_congruential_engine<std::uint_fast32_t, 16807, 0, 2147483647>;

    /// An axis-aligned cubic voxel: minimum corner and level (edge = level-0 edge · 2^level).
    class Voxel
    {
    public:
        Voxel() = default;
        Voxel(const Math::vec3f& position, std::uint8_t level)
            : m_position(position)
            , m_level(level)
        { }
        Voxel(const Voxel&) = default;
        Voxel& operator=(const Voxel&) = default;
        virtual ~Voxel() = default;

        Math::vec3f m_position;
        std::uint8_t m_level = 0;
    };

    /// One dart of a batch: its voxel and the dart's relative position inside it, each component in [0, 1).
    struct DartTask
    {
        DartTask() = default;
        DartTask(const Voxel& voxel, const Math::vec3f& offset)
            : m_voxel(voxel)
            , m_offset(offset)
        { }

        Voxel m_voxel;
        Math::vec3f m_offset;
    };

    /// Voxels of one edge length for the volume-weighted choice; the weight is the sum of 8^(stored level).
    class LogBin
    {
    public:
        LogBin(int index, float edge);

        void addVoxel(const Voxel& voxel);
        /// Swaps the last voxel into the removed one's place.
        void removeVoxel(std::vector<Voxel>::iterator voxel);
        std::vector<Voxel>::iterator chooseRandomVoxel(Engine& engine);

        std::int32_t m_index;
        std::uint64_t m_weight = 0;
        float m_edge;
        /// The diagonal does not exceed one radius: a sample anywhere inside may cover the voxel.
        bool m_covering;
        std::vector<Voxel> m_voxels;
    };

    /// A voxel waiting in a refinement queue with its edge in radius units.
    struct QueuedVoxel
    {
        Voxel voxel;
        float edge;
    };

    /// A first-in first-out queue that keeps its storage between darts.
    class VoxelQueue
    {
    public:
        void clear()
        {
            m_items.clear();
            m_head = 0;
        }
        bool empty() const { return m_head == m_items.size(); }
        void push(const QueuedVoxel& item) { m_items.push_back(item); }
        QueuedVoxel pop() { return m_items[m_head++]; }

    private:
        std::vector<QueuedVoxel> m_items;
        std::size_t m_head = 0;
    };

    explicit PoissonVolumeSampling(std::shared_ptr<DartGrid> grid);

    const std::shared_ptr<DartGrid>& grid() const { return m_grid; }

    /// The sixteen bins of `sampleVoxels`: voxel k levels below the largest goes, in radius units relative to
    /// `origin`, into bin k with stored level 16 − k. Voxels more than 15 levels below the largest have no bin
    /// and are counted in `skipped`; `overflow` is set when the weights exceed 64 bits.
    static std::vector<LogBin> buildLogBins(const std::vector<Voxel>& voxels, float radius, float voxelSize,
        Math::vec3f& origin, std::size_t& skipped, bool& overflow);
    /// Volume-weighted sequential sampling of `voxels` (world units, minimum corner and level); accepted
    /// samples are appended to `out` when given.
    void sampleVoxels(const std::vector<Voxel>& voxels, float radius, float voxelSize, std::vector<Math::vec3f>* out);
    /// Parallel sampling: `out` (expected empty) receives the existing samples that stay, then the new samples,
    /// in world units. `verbose` logs the opening and closing messages.
    void sampleVoxelsFast(const std::vector<Voxel>& voxels, float radius, float voxelSize,
        const std::vector<Math::vec3f>& existingSamples, std::vector<Math::vec3f>& out, bool verbose);
    /// The same sub-voxels and darts drawn and evaluated one after the other; always logs.
    void sampleVoxelsFast_SP(const std::vector<Voxel>& voxels, float radius, float voxelSize,
        const std::vector<Math::vec3f>& existingSamples, std::vector<Math::vec3f>& out);

    /// One dart with a fixed relative offset, refined breadth-first; the grid is only read.
    bool findSamplePosition(VoxelQueue& queue, const std::vector<Math::vec3f>& nearSamples, const Math::vec3f& offset,
        const DartGrid& grid, Math::vec3f& result) const;
    /// One dart drawing a fresh position per refined voxel; an accepted one is appended to `out` (when given)
    /// and inserted into the grid.
    bool findSamplePosition(VoxelQueue& queue, const std::vector<Math::vec3f>& nearSamples, DartGrid& grid,
        std::uniform_real_distribution<float>& distribution, Engine& engine, std::vector<Math::vec3f>* out) const;

    /// True when every corner of the voxel [lo, lo + edge] lies within one radius of `sample`.
    static bool covers(const Math::vec3f& sample, const Math::vec3f& lo, float edge);
    /// The corner of child i (0 to 7) of a voxel with corner `lo` and edge `edge`.
    static Math::vec3f childCorner(const Math::vec3f& lo, float edge, int i);

private:
    /// The pre-split of the fast variants: the minimum corners of the sub-voxels (all of level 4) in radius
    /// units, and their edge.
    float preSplit(
        const std::vector<Voxel>& voxels, float radius, float voxelSize, std::vector<Math::vec3f>& subVoxels) const;
    void addExistingSamples(
        const std::vector<Math::vec3f>& existingSamples, float radius, std::vector<Math::vec3f>& out) const;
    /// Pre-split, existing samples, `sample(subVoxels, edge, engine)` with the engine seeded with 1, then the
    /// scaling of the new points to world units and the messages.
    void runPreSplitSampling(const std::vector<Voxel>& voxels, float radius, float voxelSize,
        const std::vector<Math::vec3f>& existingSamples, std::vector<Math::vec3f>& out, bool verbose,
        const std::function<void(std::vector<Math::vec3f>&, float, Engine&)>& sample);
    /// The parallel batches of `sampleVoxelsFast` over the sub-voxels, appending accepted samples to `out`.
    void throwDartBatches(
        std::vector<Math::vec3f>& subVoxels, float edge, Engine& engine, std::vector<Math::vec3f>& out);
    void gatherNearSamples(const Math::vec3f& centre, float threshold, std::vector<Math::vec3f>& near) const;
    /// The same through `hood`, which later queries near `centre` reuse.
    void gatherNearSamples(const Math::vec3f& centre, float threshold, std::vector<Math::vec3f>& near,
        DartGrid::Neighbourhood& hood) const;
    /// The dart variants of `findSamplePosition` through the neighbourhood of the gather before them.
    static bool findSamplePosition(VoxelQueue& queue, const std::vector<Math::vec3f>& nearSamples,
        const Math::vec3f& offset, const DartGrid& grid, DartGrid::Neighbourhood& hood, Math::vec3f& result);
    static bool findSamplePosition(VoxelQueue& queue, const std::vector<Math::vec3f>& nearSamples, DartGrid& grid,
        DartGrid::Neighbourhood& hood, std::uniform_real_distribution<float>& distribution, Engine& engine,
        std::vector<Math::vec3f>* out);

    std::shared_ptr<DartGrid> m_grid;
};

} // namespace Merix::Core
