#pragma once

#include "core/particles/particle_provider.h"
#include "core/utility/aabb.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"
#include "core/utility/small_vector.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class ParticleArray;
class ParticleRigid;
class RigidParticleSubsampling;
namespace Utility {
struct DeleteRequest;
}

/// Calls visit(k) for every lattice cell k (x outermost, z innermost) whose index lies both in
/// [trunc((box.min - origin) * inverseCellSize), trunc((box.max - origin) * inverseCellSize)] and in [lo, hi]; a
/// truncated value beyond the int range counts as the smallest int.
template <class F>
void rasterizeAABBFunc(const Math::vec3f& origin, float inverseCellSize, const AABB& box, const Math::vec3i& lo,
    const Math::vec3i& hi, F visit)
{
    auto toCell = [](float value) {
        const float t = std::trunc(value);
        return t >= -2147483648.0f && t < 2147483648.0f ? static_cast<int>(t) : INT_MIN;
    };
    Math::vec3i a;
    Math::vec3i b;
    for (int axis = 0; axis < 3; ++axis) {
        a[axis] = std::max(lo[axis], toCell((box.min()[axis] - origin[axis]) * inverseCellSize));
        b[axis] = std::min(hi[axis], toCell((box.max()[axis] - origin[axis]) * inverseCellSize));
    }
    for (int x = a[0]; x <= b[0]; ++x)
        for (int y = a[1]; y <= b[1]; ++y)
            for (int z = a[2]; z <= b[2]; ++z)
                visit(Math::vec3i(x, y, z));
}

/// One resolution level of a solid's boundary sampling: its cells in order, its level index and flags.
class UniformRigidSampling
{
public:
    /// One triangle of the mesh near a sampled box, prepared for the closest-point and overlap tests.
    struct CachedTriangle
    {
        // The overlap test's data first, so that a test reads two or three neighbouring cache lines.
        /// Per-axis extent of the vertices.
        Math::vec3f m_lower;
        Math::vec3f m_upper;
        /// The separating axes besides x, y and z, four to a group: the normal and the edge × coordinate axes that
        /// are not zero (a zero axis never separates). Each axis is split by component into its part >= 0 and its
        /// part < 0, so a box projects without a branch per component; the triangle's interval on each axis
        /// beside it, and unused lanes hold an interval that nothing separates from.
        struct alignas(16) AxisGroup
        {
            float m_positive[3][4];
            float m_negative[3][4];
            float m_lower[4];
            float m_upper[4];
        };
        std::uint32_t m_numAxisGroups = 0;
        AxisGroup m_axisGroups[3];

        /// Unit normal; zero for a triangle without area.
        Math::vec3f m_normal;
        float m_planeOffset = 0.0f;
        /// m00, m01, m10, m11 of the inverse of the projected edge matrix.
        float m_inverseProjection[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
        float m_projectedV0[2] = { 0.0f, 0.0f };
        std::uint8_t m_projectionAxes[2] = { 0, 1 };
        bool m_degenerate = false;
        Math::vec3f m_vertices[3];
        /// In the mesh's triangle list as the sampling mesh tree ordered it.
        std::uint32_t m_triangleIndex = 0;
        /// The edges A→B, B→C, C→A and max(|edge|², 1e-6) of each.
        Math::vec3f m_edges[3];
        float m_edgeDenominators[3] = { 0.0f, 0.0f, 0.0f };
        /// The vertices and the edges from them by component, lane e for vertex e (lane 3 repeats lane 0), and
        /// the edges' denominators: the closest-point query tries the three of a kind at once.
        alignas(16) float m_vertexLanes[3][4] = {};
        alignas(16) float m_edgeLanes[3][4] = {};
        alignas(16) float m_edgeDenominatorLanes[4] = {};
    };
    /// A closest surface point and the triangle it lies on.
    using SurfacePoint = std::pair<Math::vec3f, const CachedTriangle*>;
    struct CachedSamplingResources;

    /// A lattice voxel of a sampled box that the surface passes through.
    struct SurfaceVoxel
    {
        /// Particles whose exclusion box overlaps the voxel and that lie near enough to it to decide a test of
        /// the hole filling (within 1.05 x the larger of radius / 2 and 0.8 spacings of its box; the ones farther
        /// out can neither cover a part of it nor crowd a point in it, so leaving them out changes nothing).
        SmallVector<Math::vec3f, std::uint16_t, DefaultMemoryAllocator, 8> m_nearbyParticles;
        /// Local lattice coordinates, 0 ... n + 1.
        std::int32_t m_coordinates[3] = { 0, 0, 0 };
        AABB m_box;
        /// The box around its triangles' boxes: a box beside it meets none of them.
        Math::vec3f m_trianglesLower;
        Math::vec3f m_trianglesUpper;
        std::uint32_t m_firstPair = 0xFFFFFFFFu;
        std::int32_t m_pairCount = 0;
        bool m_done = false;
        /// Inside the box, not in its ring.
        bool m_interior = false;
        /// getClosestPoint of the box's centre, found by the first pass and reused by every hole-filling round.
        SurfacePoint m_centreClosest { Math::vec3f(0.0f, 0.0f, 0.0f), nullptr };

        /// The nearest point to p on the voxel's triangles; `out` unchanged for a voxel without triangles.
        void getClosestPoint(const Math::vec3f& p, const CachedSamplingResources& resources, SurfacePoint* out) const;
        /// One of the voxel's triangles overlaps the closed box.
        bool intersectsAABB(const AABB& box, const CachedSamplingResources& resources) const;
    };

    /// Working memory of one thread for the cell sampling, reused from call to call (buffers keep their capacity).
    struct CachedSamplingResources
    {
        std::vector<SurfaceVoxel*> m_surfaceVoxels;
        /// The voxels' storage, grown one voxel at a time as boxes need them (a box lists a few thousand of its
        /// (n + 2)^3 voxels); a deque keeps the listed addresses while it grows.
        std::deque<SurfaceVoxel> m_voxelStorage;
        std::vector<CachedTriangle> m_triangles;
        /// (index into m_triangles, index into m_surfaceVoxels).
        std::vector<std::pair<std::uint32_t, std::uint32_t>> m_voxelTrianglePairs;
        /// Per local voxel (x * c^2 + y * c + z) its index in m_surfaceVoxels, 0xFFFF for none.
        std::vector<std::uint16_t> m_voxelIndexGrid;
        /// Per local row (x * c + y) a bit per z of the listed voxels, so that registering skips empty cells.
        std::vector<std::uint64_t> m_voxelRowMasks;
        /// The triangle record of each mesh triangle met in the current call; scratch of the collection.
        std::vector<std::uint32_t> m_triangleSlots;
        /// Per local voxel the positions registered with it, kept or not (at most kMaxNearbyParticles); dense
        /// beside the index grid, so that registering reads no voxel that keeps nothing.
        std::vector<std::uint8_t> m_registeredCounts;
        /// The surface voxels in their new order while the list is reordered; scratch.
        std::vector<SurfaceVoxel*> m_voxelOrder;
        /// Pair counts per voxel while the pairs are sorted, then the pairs in their new order; scratch.
        std::vector<std::uint32_t> m_pairCounts;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> m_sortedPairs;
        /// The side c of the grids above and the voxel records the last call listed: the next call with the same
        /// side resets the grid cells of those records only.
        int m_gridSide = 0;
        std::size_t m_listedVoxels = 0;
    };

    /// Nearby positions a surface voxel holds; one more refuses the sampling.
    static constexpr std::size_t kMaxNearbyParticles = 255;
    /// Voxels per side of the boxes that a whole level and a cell's octants are sampled in.
    static constexpr int kBoxVoxels = 32;
    /// The largest box side the 16-bit voxel index grid holds: (n + 2)^3 below 65535.
    static constexpr int kMaxBoxVoxels = 38;

    UniformRigidSampling(ParticleRigid* solid, std::size_t levelIndex);
    ~UniformRigidSampling();
    UniformRigidSampling(const UniformRigidSampling&) = delete;
    UniformRigidSampling& operator=(const UniformRigidSampling&) = delete;

    ParticleRigid* solid() const { return m_solid; }
    std::size_t levelIndex() const { return m_levelIndex; }
    /// The solid's spacing times 2 to the level index (defined in particle_rigid.h, which completes the solid).
    inline double getSpacing() const;
    /// The lattice of the level from the solid's sampling box and sampling scale factor f: spacing / f, the box's
    /// lower corner as origin.
    void setupSamplingGrid();
    double latticeSpacing() const { return m_latticeSpacing; }
    float latticeSpacingF() const { return m_latticeSpacingF; }
    float inverseLatticeSpacing() const { return m_inverseLatticeSpacing; }
    const Math::vec3f& latticeOrigin() const { return m_latticeOrigin; }
    /// Half the lattice spacing (sampling scale).
    double particleRadius() const { return 0.5 * m_latticeSpacing; }
    /// Particles of the active cells, as last listed.
    std::uint64_t activeParticleCount() const { return m_activeParticleCount; }
    /// Centre of the active cells' regions in object space, as last listed.
    const Math::vec3f& activeCentre() const { return m_activeCentre; }
    /// Lists, in cell order, the cells whose relevant flag is set and that hold particles (with dynamic sampling
    /// only), with their global offsets, the particle count and the centre.
    void updateRelevantSubsamplingsByCollider();
    /// With dynamic sampling only: lists, in cell order, every cell that holds particles, relevant or not.
    void listAllSubsamplingsWithParticles();
    /// A lazily sampled level as before any step chose its cells: none relevant, none active; generated cells keep
    /// their particles.
    void forgetRelevantCells();
    /// With dynamic sampling only: rates every cell with the solid's listeners and lists, in cell order, the
    /// relevant ones that hold particles; a cell the rating drops loses its relevant flag, and a registered cell
    /// whose rating changed its state asks its collider for an update.
    void updateRelevantSubsamplings();
    /// With dynamic sampling and a request to delete all data: every cell cleared, no active cell.
    void deleteData(const Utility::DeleteRequest& request);

    // Sampling of the surface (uniform_rigid_sampling_cells.cpp), in the sampling scale of the solid.
    /// Samples the box of `n` lattice voxels per side (aligned to the lattice) and calls addParticle(position times f,
    /// triangle index) once per particle; a ring of one voxel around the box is examined so that boxes sampled
    /// apart agree at their faces. n outside 1 ... 38 is refused (std::invalid_argument) before any work.
    void generateBoundarySamplingForCell(const AABB& box,
        const std::function<void(const Math::vec3f&, unsigned)>& addParticle, int n,
        CachedSamplingResources& resources) const;
    /// Samples one cell's region as its eight octants of 32 voxels into its "objectSpacePosition".
    void generateBoundarySamplingForSubrigidImpl(
        RigidParticleSubsampling* cell, CachedSamplingResources& resources) const;
    /// The recursive search for a surface point in `box` of `voxel` that no nearby particle covers.
    static bool fillHoleFunc(int depth, float spacing, float radius, const AABB& box, const SurfaceVoxel& voxel,
        const Math::vec3f& target, const CachedSamplingResources& resources, SurfacePoint* out);
    /// Samples the whole level into its single cell, in parallel over the 32-voxel boxes near the surface. A
    /// failure inside the parallel loop ends it and is rethrown on the calling thread.
    void generateBoundaryParticles_Grid();
    /// Replaces the cells by one empty cell per 64-voxel box near the surface (the first cell is kept, reset).
    void generateSamplingObjects();
    /// One level's share of SphRigid::mpiSyncParticleSampling, on the MPI thread of every worker in level order
    /// (sph_rigid_mpi_sampling.cpp). With dynamic sampling the master broadcasts its cell count and each cell's
    /// record, and a worker replaces all its cells by fresh ones carrying those records, none active; otherwise the
    /// master broadcasts the single cell's item count and the items of its enabled columns with flag 2 or 128,
    /// which the worker's cell, sized to the count, receives. The workers trust what they receive.
    void mpiSyncParticleSampling();

    // The sampling cache and the extension data files (sph_rigid_sampling_cache.cpp, sph_rigid_extension_data.cpp).
    /// Reads the cache behind its header: the whole set into the single cell, or (`dynamic`) the table of cell
    /// records, which replace the cells. Every record must sit at its place and point at a block inside the file
    /// behind the table (or at none); otherwise, or for an empty table, false and no cell changes.
    bool loadParticleSampling(std::ifstream& file, bool dynamic);
    /// Reads the entries behind an extension file's timestamp into this level's cells (by cell index and "ID")
    /// and closes the file. A count, length or index the file cannot hold, or an index given twice, rejects the
    /// whole file. Cells that got no data, and cells whose entry the stream reader refused, have the columns of
    /// `flagMask` reset and are reported with false after the parallel phase; true when every entry loaded.
    bool loadSubsamplingExtensionFromDisk(std::ifstream& file, unsigned int flagMask,
        const std::function<void(RigidParticleSubsampling&, bool)>& callback);

    /// Set on the first level of a solid that does not sample adaptively: its cells serve every level.
    bool servesAllLevels() const { return m_servesAllLevels; }
    /// The base level or the level that serves all: the cells the simulation reads.
    bool isSimulationLevel() const { return m_levelIndex == 0 || m_servesAllLevels; }
    /// Sets the flag; the level bits of the cells' object masks follow at once.
    void setServesAllLevels(bool all);
    /// The level counts towards the solid's maximum speed.
    bool inUse() const { return m_inUse; }
    void setInUse(bool inUse) { m_inUse = inUse; }

    std::size_t numSubsamplings() const { return m_cells.size(); }
    /// Unchecked.
    RigidParticleSubsampling* getSubsampling(std::size_t i) const { return m_cells[i].get(); }
    /// Appends a cell, which is active from then on; the level owns it.
    RigidParticleSubsampling* addSubsampling(std::unique_ptr<RigidParticleSubsampling> cell);
    /// The cells that count towards the solid's speed, in order.
    const std::vector<RigidParticleSubsampling*>& activeSubsamplings() const { return m_activeCells; }
    /// Keeps exactly one cell (the first; created over an unbounded region when there is none), resets its
    /// collider status and makes it the only active cell.
    void ensureHasSingleSubsampling();
    /// The first cell. Without `force` refused while the solid samples lazily: "singularSubsampling called while
    /// dynamic sampling is enabled for <name>!" (std::runtime_error).
    RigidParticleSubsampling* singularSubsampling(bool force) const;
    /// The particles of all cells.
    std::size_t getNumParticles() const;
    /// Without lazy sampling the first cell cut into chunks of its chunk size (global = local indices); with it
    /// one chunk per cell, the cells numbered one after another.
    std::size_t getNumParticleChunks() const;
    ParticleProvider::ParticleChunk getParticleChunk(std::size_t chunkIndex) const;
    /// Every chunk of getParticleChunk in order, the global offsets summed in one pass. The table is the level's
    /// own: it stays valid until the next call or until a cell changes size.
    const std::vector<ParticleProvider::ParticleChunk>& refreshParticleChunks();
    /// The cell holding global particle `globalIndex` and the local index there. With lazy sampling an index
    /// no cell holds is refused: "Could not find subsampling for global particle index!" (std::runtime_error).
    std::pair<ParticleArray*, std::size_t> getLocalFromGlobalIndex(std::size_t globalIndex) const;
    /// 656 bytes per slot of the cell list's capacity and the bytes of every cell's particle set.
    std::size_t getByteSize() const;

    // The level's cubic spline kernel of the boundary-particle volumes, normalised in units of the spacing
    // cubed: weight(r) = kernelNorm() * W(r * invSupportRadius()).
    /// Support radius over spacing; 2 unless set.
    double kernelRadiusFactor() const { return m_kernelRadiusFactor; }
    /// Rebuilds the kernel constants.
    void setKernelRadiusFactor(double factor);
    /// The constants from the factor and the current spacing; call again when the solid's spacing changes.
    void recreateKernel();
    float invSupportRadius() const { return m_invSupportRadius; }
    Math::simd_float4 invSupportRadius4() const { return m_invSupportRadius4; }
    /// (8/pi) / f^3.
    float kernelNorm() const { return m_kernelNorm; }
    Math::simd_float4 kernelNorm4() const { return m_kernelNorm4; }
    /// What a liquid counts of a boundary particle's stored volume (one over its own kernel sum): for a wall backed
    /// by a virtual layer (SphRigid::backsWallWithVirtualLayer) the kernel sum of a particle in a flat single layer
    /// of the level's lattice (the in-plane row's for a solid in a two-dimensional liquid's plane), so that such a
    /// wall counts with the lattice volume of each particle; 1 for every other solid
    /// (docs/decisions/solids_boundary_sampling.md).
    float flatLayerKernelSum() const { return m_flatLayerKernelSum; }

private:
    ParticleRigid* m_solid;
    std::size_t m_levelIndex;
    bool m_servesAllLevels = false;
    bool m_inUse = false;
    std::vector<std::unique_ptr<RigidParticleSubsampling>> m_cells;
    std::vector<RigidParticleSubsampling*> m_activeCells;
    std::vector<ParticleProvider::ParticleChunk> m_chunkTable;
    /// Lists, in cell order, the cells that hold particles (and, with `relevantOnly`, are relevant).
    void listCellsWithParticles(bool relevantOnly);
    /// Relists the offsets and the count of m_activeCells.
    void relistActiveCells();
    /// Relists m_activeCells and sets the centre from `box`, the union of their valid regions.
    void finishActiveCells(const AABB& box);
    double m_latticeSpacing = 0.0;
    float m_latticeSpacingF = 0.0f;
    float m_inverseLatticeSpacing = 0.0f;
    Math::vec3f m_latticeOrigin { 0.0f, 0.0f, 0.0f };
    Math::vec3f m_activeCentre { 0.0f, 0.0f, 0.0f };
    std::uint64_t m_activeParticleCount = 0;
    // Kernel constants, rebuilt by recreateKernel.
    double m_kernelRadiusFactor = 2.0;
    float m_invSupportRadius = 0.0f;
    Math::simd_float4 m_invSupportRadius4;
    float m_kernelNorm = 0.0f;
    Math::simd_float4 m_kernelNorm4;
    float m_flatLayerKernelSum = 1.0f;
};

} // namespace Merix::Core
