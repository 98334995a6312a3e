#include "core/sources/volume_filling.h"

#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/sort.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/sources/octree_particle_fill.h"
#include "core/sources/volume_source.h"
#include "core/utility/aabb.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/poisson_sampling/dart_grid.h"
#include "core/utility/poisson_sampling/poisson_mesh_sampling.h"
#include "core/utility/poisson_sampling/poisson_volume_sampling.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_nodes.h"
#include "core/utility/volumetric_csg/octree_traversal.h"
#include "core/volumes/rle_volume.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <memory>

namespace Merix::Core {

using Math::matrix44d;
using Math::vec3f;
using Math::vec3i;

namespace {

using Traversal = GenericOctreeTraversal<OctreeNode*, InnerNode*>;
using List = ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>;

/// Squared distance (in radius units) below which a lattice point of the hybrid fill collides with a surface
/// sample: about 1.025 spacings.
constexpr float kHybridCollisionDistanceSquared = 1.05f;
/// Squared distance (in radius units) at which a removed sample is matched to its dart-grid entry.
constexpr float kRemovalMatchDistanceSquared = 0.1f;
constexpr std::size_t kJitterChunk = 10000;
constexpr std::uint64_t kMinstdModulus = 2147483647;

int teamSize()
{
    return std::max(1, OMP::get_max_threads());
}

/// Calls f(k, offset) for every k below `count` with the trim's offset of particle k, chunk by chunk in parallel: each
/// chunk of kJitterChunk particles draws its offsets from its own minimal standard generator seeded with 1.
template <class F>
void forEachJitter(std::size_t count, double spacing, const F& f)
{
    const std::size_t chunks = (count + kJitterChunk - 1) / kJitterChunk;
    List list(teamSize());
    list.mapWithoutLocalData(chunks, [&](std::size_t chunk) {
        std::uint64_t state = 1;
        const std::size_t end = std::min(count, (chunk + 1) * kJitterChunk);
        for (std::size_t k = chunk * kJitterChunk; k < end; ++k) {
            state = state * 16807 % kMinstdModulus;
            f(k, static_cast<float>(((static_cast<double>(state) - 1.0) / 2147483645.0 * 0.5 - 0.25) * spacing));
        }
    });
    list.execute();
}

/// A particle's jittered height beside its index, the record the trim sorts.
struct KeyedIndex
{
    float key;
    unsigned int index;
};

struct KeyedIndexLess
{
    bool operator()(const KeyedIndex& a, const KeyedIndex& b) const { return a.key < b.key; }
};

/// Calls body(thread, begin, end) for each thread of one region over contiguous blocks of [0, count).
template <class F>
void forEachThreadBlock(std::size_t count, const F& body)
{
#pragma omp parallel default(shared)
    {
        const int thread = OMP::get_thread_num();
        const auto [begin, end] = BufferSet::threadBlock(count, OMP::get_num_threads(), thread);
        body(thread, begin, end);
    }
}

vec3f projectDouble(const matrix44d& m, const vec3f& p)
{
    const double x = p[0];
    const double y = p[1];
    const double z = p[2];
    const double w = m[3] * x + m[7] * y + m[11] * z + m[15];
    return vec3f(static_cast<float>((m[0] * x + m[4] * y + m[8] * z + m[12]) / w),
        static_cast<float>((m[1] * x + m[5] * y + m[9] * z + m[13]) / w),
        static_cast<float>((m[2] * x + m[6] * y + m[10] * z + m[14]) / w));
}

vec3f normalisedIfLong(const vec3f& v)
{
    const float length = v.length();
    return length > 0.0f ? v / length : v;
}

/// Grows the set by `points`, copied after its current items.
void appendPoints(BufferSet& particles, const std::vector<vec3f>& points)
{
    auto* positions = particles.getTypedBuffer<vec3f>("Position");
    const std::size_t first = particles.numItems();
    particles.resize(first + points.size());
    std::copy(points.begin(), points.end(), positions->typedData() + first);
}

} // namespace

bool VolumeFilling::usesSolidSurfaces(VolumeComponent::FillType fillType, double effectiveBorderSize)
{
    return effectiveBorderSize == 0.0 && (fillType == VolumeComponent::inside || fillType == VolumeComponent::outside);
}

void VolumeFilling::sampleOctreeSurface(
    OctreeHermite& octree, float spacing, const std::shared_ptr<DartGrid>& grid, std::vector<vec3f>& samples)
{
    IndexedTriMesh mesh;
    octree.extractMesh_OctreeDC(vec3f(1.0f, 1.0f, 1.0f), &mesh);
    const vec3f* corners = mesh.getPositions().data();
    const std::vector<vec3f> vertices(corners, corners + mesh.getNumVertices());
    PoissonMeshSampling sampler(grid);
    sampler.sampleTriangles(mesh.getTriangles(), vertices, vec3f(1.0f, 1.0f, 1.0f), spacing, &samples, nullptr);
}

void VolumeFilling::sampleSolidSurfaces(const std::vector<SolidSurface>& solids, const AABB& box,
    const matrix44d& toLocal, float spacing, const std::shared_ptr<DartGrid>& grid, std::vector<vec3f>& samples)
{
    PoissonMeshSampling sampler(grid);
    for (const SolidSurface& solid : solids) {
        if (!solid.mesh)
            continue;
        const IndexedTriMesh& mesh = *solid.mesh;
        const vec3f* corners = mesh.getPositions().data();
        std::vector<vec3f> vertices(corners, corners + mesh.getNumVertices());
        const matrix44d toBox = toLocal * solid.toWorld;
        forEachThreadBlock(vertices.size(), [&](int, std::size_t begin, std::size_t end) {
            for (std::size_t v = begin; v < end; ++v)
                vertices[v] = projectDouble(toBox, vertices[v]);
        });
        std::vector<TriangleIndexed> kept;
        for (const TriangleIndexed& t : mesh.getTriangles()) {
            // A triangle naming a vertex the mesh lacks goes to the sampler, which refuses the mesh.
            if (t.first >= vertices.size() || t.second >= vertices.size() || t.third >= vertices.size()) {
                kept.push_back(t);
                continue;
            }
            const vec3f& a = vertices[t.first];
            const vec3f& b = vertices[t.second];
            const vec3f& c = vertices[t.third];
            const vec3f normal
                = normalisedIfLong(vec3f::crossProduct(normalisedIfLong(b - a), normalisedIfLong(c - a)));
            if (box.intersectsTriangle(a, b, c, normal.dot(a), normal))
                kept.push_back(t);
        }
        sampler.sampleTriangles(kept, vertices, vec3f(1.0f, 1.0f, 1.0f), spacing, &samples, nullptr);
    }
}

void VolumeFilling::removeSamplesInInsideLeaves(
    const OctreeHermite& octree, float spacing, DartGrid& grid, std::vector<vec3f>& samples)
{
    OctreeNode* root = octree.m_root.get();
    if (!root || samples.empty())
        return;
    std::vector<std::vector<std::uint32_t>> found(static_cast<std::size_t>(teamSize()));
    forEachThreadBlock(samples.size(), [&](int thread, std::size_t begin, std::size_t end) {
        std::vector<std::uint32_t>& list = found[static_cast<std::size_t>(thread)];
        for (std::size_t i = begin; i < end; ++i) {
            const float p[3] = { samples[i][0], samples[i][1], samples[i][2] };
            const OctreeNode* leaf = Traversal::findLeaf(root, p);
            if (leaf && (leaf->m_type & OctreeNode::kInside) != 0)
                list.push_back(static_cast<std::uint32_t>(i));
        }
    });
    std::vector<std::uint32_t> indices;
    for (const auto& list : found)
        indices.insert(indices.end(), list.begin(), list.end());
    std::sort(indices.begin(), indices.end());

    // From the largest index down, so that swapping with the last sample never moves one still to be removed.
    const float invSpacing = 1.0f / spacing;
    for (auto it = indices.rbegin(); it != indices.rend(); ++it) {
        const std::uint32_t i = *it;
        const vec3f p = samples[i] * invSpacing;
        std::optional<vec3f> match;
        grid.forEachInBucket(grid.computeBucket(grid.computeCellCoordinate(p)), [&](const vec3f& q) {
            if (!match && (p - q).squaredLength() < kRemovalMatchDistanceSquared)
                match = q;
        });
        // The first equal point of the bucket is the matched one: an earlier equal point would have matched first.
        if (match)
            grid.erase(*match);
        samples[i] = samples.back();
        samples.pop_back();
    }
}

void VolumeFilling::fillUniform(OctreeHermite& octree, BufferSet& particles)
{
    // The set grows once by the whole count and every point is written in place: growing per node or per leaf
    // copies the column again and again on a fill of millions of particles. The order is that of the point-by-point
    // form: the inside nodes in post-order, then the grid leaves' inside corners in array order.
    const std::vector<OctreeNode*> inside = collectInsideNodes(octree);
    octree.ensureHasGridNodesArray();
    const std::vector<GridNode*>& leaves = octree.m_gridNodes;
    auto insideCorners = [](const GridNode& leaf) {
        std::size_t count = 0;
        for (int x = 0; x < 16; ++x)
            for (int y = 0; y < 16; ++y)
                for (int z = 0; z < 16; ++z)
                    count += leaf.m_signs[GridNode::kStride[0] * x + GridNode::kStride[1] * y + z] ? 1 : 0;
        return count;
    };
    std::size_t total = 0;
    for (const OctreeNode* node : inside)
        total += std::size_t { 1 } << (3 * node->m_area.m_level);
    for (const GridNode* leaf : leaves)
        total += insideCorners(*leaf);
    auto* positions = particles.getTypedBuffer<vec3f>("Position");
    std::size_t item = particles.numItems();
    particles.resizeForOverwrite(item + total, { positions });
    vec3f* data = positions->typedData();
    const float cell = octree.m_cellSize;
    const vec3f& origin = octree.m_origin;
    for (const OctreeNode* node : inside) {
        const vec3i& o = node->m_area.m_min;
        const int e = 1 << node->m_area.m_level;
        for (int x = o[0]; x < o[0] + e; ++x)
            for (int y = o[1]; y < o[1] + e; ++y)
                for (int z = o[2]; z < o[2] + e; ++z)
                    data[item++] = vec3f(static_cast<float>(x) * cell + origin[0],
                        static_cast<float>(y) * cell + origin[1], static_cast<float>(z) * cell + origin[2]);
    }
    for (const GridNode* leaf : leaves) {
        const vec3i& o = leaf->m_area.m_min;
        for (int x = 0; x < 16; ++x)
            for (int y = 0; y < 16; ++y)
                for (int z = 0; z < 16; ++z)
                    if (leaf->m_signs[GridNode::kStride[0] * x + GridNode::kStride[1] * y + z])
                        data[item++] = octree.getRealPos(vec3i(o[0] + x, o[1] + y, o[2] + z));
    }
}

void VolumeFilling::hexagonalColumnHeights(
    const float* crossings, std::size_t count, int i, int j, int side, bool aligned, std::vector<float>& heights)
{
    const bool even = (j % 2) == (i % 2);
    for (std::size_t k = 0; k < count; k += 2) {
        float d = crossings[k];
        if (aligned)
            d = std::ceil(d);
        const float m = k + 1 < count ? crossings[k + 1] : static_cast<float>(side) + (even ? 0.0f : 0.5f);
        float h = even ? d : d + 0.5f;
        const float runLength = m - d + 1.0f + 1e-6f;
        // Also refuses a run that is not a number.
        if (!(runLength >= 1.0f))
            continue;
        const auto n = static_cast<std::int64_t>(std::min(runLength, static_cast<float>(side) + 2.0f));
        for (std::int64_t r = 0; r < n; ++r, h += 1.0f)
            heights.push_back(h);
    }
}

void VolumeFilling::fillHexagonal(const std::shared_ptr<OctreeHermite>& octree, bool aligned, BufferSet& particles)
{
    const RLEVolume volume(octree);
    const int side = volume.nu();
    const GenericDCGrid& lattice = *octree;
    std::vector<std::vector<vec3f>> lists(static_cast<std::size_t>(teamSize()));
    forEachThreadBlock(static_cast<std::size_t>(side) + 1, [&](int thread, std::size_t begin, std::size_t end) {
        std::vector<vec3f>& list = lists[static_cast<std::size_t>(thread)];
        std::vector<float> crossings;
        std::vector<float> heights;
        for (std::size_t i = begin; i < end; ++i)
            for (int j = 0; j <= side; ++j) {
                const RLEVolume::HitList& hits = volume.hits(volume.columnIndex(static_cast<int>(i), j));
                if (hits.size() == 0)
                    continue;
                crossings.clear();
                for (unsigned int k = 0; k < hits.size(); ++k)
                    crossings.push_back(hits[k].height);
                heights.clear();
                hexagonalColumnHeights(
                    crossings.data(), crossings.size(), static_cast<int>(i), j, side, aligned, heights);
                const float x = lattice.m_origin[0] + lattice.m_cellSize * static_cast<float>(i);
                const float y = lattice.m_origin[1] + lattice.m_cellSize * static_cast<float>(j);
                for (float h : heights)
                    list.emplace_back(x, y, lattice.m_origin[2] + lattice.m_cellSize * h);
            }
    });
    OctreeParticleFill::appendPointLists(particles, lists);
}

void VolumeFilling::fillPoissonVolume(
    OctreeHermite& octree, float spacing, bool verbose, const std::shared_ptr<DartGrid>& grid, BufferSet& particles)
{
    using Voxel = PoissonVolumeSampling::Voxel;
    std::vector<Voxel> voxels;
    Traversal::bottomUp<OctreeNode*>(
        octree.m_root.get(), OctreeNode::kInside | OctreeNode::kGrid, 0, [&](OctreeNode* node) {
            const vec3i& o = node->m_area.m_min;
            if ((node->m_type & OctreeNode::kGrid) == 0) {
                voxels.emplace_back(octree.getRealPos(o), node->m_area.m_level);
                return;
            }
            // Only cells with all eight corners inside: the surface samples cover the crossed ones.
            const auto* leaf = static_cast<const GridNode*>(node);
            for (int x = 0; x < 16; ++x)
                for (int y = 0; y < 16; ++y)
                    for (int z = 0; z < 16; ++z) {
                        const int corner = GridNode::kStride[0] * x + GridNode::kStride[1] * y + z;
                        if (GridNode::getCubeBitMask(corner, leaf->m_signs) == 255)
                            voxels.emplace_back(octree.getRealPos(vec3i(o[0] + x, o[1] + y, o[2] + z)), 0);
                    }
        });
    PoissonVolumeSampling sampler(grid);
    std::vector<vec3f> samples;
    sampler.sampleVoxelsFast(voxels, spacing, octree.m_cellSize, {}, samples, verbose);
    appendPoints(particles, samples);
}

std::optional<std::uint64_t> VolumeFilling::maxVolumeParticleCount(double maxVolume, double particleVolume)
{
    const double count = std::round(maxVolume / particleVolume);
    // 2^64: the first value that no longer fits; NaN fails both comparisons.
    if (!(count < 18446744073709551616.0))
        return std::nullopt;
    if (!(count >= 0.0))
        return std::isnan(count) ? std::nullopt : std::optional<std::uint64_t>(0);
    return static_cast<std::uint64_t>(count);
}

std::vector<float> VolumeFilling::maxVolumeJitter(std::size_t count, double spacing)
{
    std::vector<float> jitter(count);
    forEachJitter(count, spacing, [&jitter](std::size_t k, float offset) { jitter[k] = offset; });
    return jitter;
}

void VolumeFilling::trimToMaxVolume(
    BufferSet& particles, std::optional<std::uint64_t> keep, double spacing, const QString& name)
{
    const std::uint64_t count = particles.numItems();
    if (!keep || *keep > count) {
        qWarning().noquote() << QStringLiteral("Specified maximum volume will not be reached by ") + name
                + QStringLiteral(". If you want to emit the maximum volume, please increase the size of the volume "
                                 "source.");
        return;
    }
    if (*keep == count)
        return;
    // Each key is computed once, beside its index: the sort then moves and compares neighbouring memory instead of
    // reading positions and offsets at random, and makes exactly the comparisons and moves of a sort of the
    // indices by JitteredHeightLess, so the kept particles and their order are the same.
    if (*keep == 0) {
        particles.resize(0);
        return;
    }
    // Left uninitialised: every record is written below.
    const auto keyed = std::make_unique_for_overwrite<KeyedIndex[]>(count);
    const vec3f* positions = particles.positions().data();
    forEachJitter(count, spacing, [&keyed, positions](std::size_t k, float offset) {
        keyed[k] = { positions[k][2] + offset, static_cast<unsigned int>(k) };
    });
    InlineSingleton<Sort>::Instance().sort(
        keyed.get(), keyed.get() + count, static_cast<std::uint32_t>(teamSize()), KeyedIndexLess {});
    // Only the kept items are gathered: a shorter list replaces the first items, the rest is cut off.
    const std::size_t kept = static_cast<std::size_t>(*keep);
    std::vector<unsigned int> order(kept);
    List list(teamSize());
    list.mapWithoutLocalData(kept, ParallelUtils::blockBody([&order, &keyed](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k)
            order[k] = keyed[k].index;
    }));
    list.execute();
    particles.reorderItems(order, 0, 0, true);
    particles.resize(kept);
}

void VolumeFilling::transformPositions(BufferSet& particles, const matrix44d& toWorld)
{
    float m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<float>(toWorld[i]);
    vec3f* p = particles.getTypedBuffer<vec3f>("Position")->typedData();
    List list(teamSize());
    list.mapWithoutLocalData(
        particles.numItems(), ParallelUtils::blockBody([p, &m](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                const float x = p[i][0];
                const float y = p[i][1];
                const float z = p[i][2];
                const float w = m[3] * x + m[7] * y + m[11] * z + m[15];
                p[i] = vec3f((m[0] * x + m[4] * y + m[8] * z + m[12]) / w, (m[1] * x + m[5] * y + m[9] * z + m[13]) / w,
                    (m[2] * x + m[6] * y + m[10] * z + m[14]) / w);
            }
        }));
    list.execute();
}

void VolumeFilling::fillVolume(const AABB& box, const std::shared_ptr<OctreeHermite>& octree, const matrix44d& toLocal,
    const matrix44d& toWorld, const VolumeFillSettings& settings, BufferSet& particles)
{
    const int method = settings.method;
    const auto spacing = static_cast<float>(settings.spacing);
    std::shared_ptr<DartGrid> grid;
    if (octree && (method == kPoissonHybrid || method == kPoissonFull || method == kPoissonSurface)) {
        grid = std::make_shared<DartGrid>(DartGrid::kDefaultBucketCount);
        std::vector<vec3f> samples;
        const bool fromSolids = usesSolidSurfaces(settings.fillType, settings.effectiveBorderSize);
        if (fromSolids) {
            sampleSolidSurfaces(settings.solids, box, toLocal, spacing, grid, samples);
            if (method == kPoissonHybrid)
                removeSamplesInInsideLeaves(*octree, spacing, *grid, samples);
            // Samples outside the box are no particles, but stay in the grid as obstacles of the inside fill.
            samples.erase(
                std::remove_if(samples.begin(), samples.end(), [&box](const vec3f& p) { return !box.isInside(p); }),
                samples.end());
        } else {
            sampleOctreeSurface(*octree, spacing, grid, samples);
        }
        appendPoints(particles, samples);
    }

    if (octree) {
        switch (method) {
        case kUniform:
            fillUniform(*octree, particles);
            break;
        case kHexagonal:
            fillHexagonal(octree, settings.aligned, particles);
            break;
        case kPoissonHybrid: {
            const float invSpacing = 1.0f / spacing;
            const DartGrid& samples = *grid;
            fillOctreeUniform_CollisionCheck(
                octree,
                [&samples, invSpacing](
                    const vec3f& p) { return samples.conflicts(p * invSpacing, kHybridCollisionDistanceSquared); },
                particles);
            break;
        }
        case kPoissonFull:
            fillPoissonVolume(*octree, spacing, settings.verbose, grid, particles);
            break;
        case kQuality:
            fillOctreeQuality(*octree, settings.dimension, particles);
            break;
        default:
            break;
        }
    }

    if (settings.useMaxVolume)
        trimToMaxVolume(particles, maxVolumeParticleCount(settings.maxVolume, settings.particleVolume),
            settings.spacing, settings.name);
    transformPositions(particles, toWorld);
}

void VolumeSource::fillVolumeWithParticles(const AABB& box, const std::shared_ptr<OctreeHermite>& octree,
    const Math::matrix44d& toLocal, const Math::matrix44d& toWorld)
{
    VolumeComponent& component = *getVolumeComponent();
    VolumeFilling::VolumeFillSettings settings;
    settings.method = static_cast<int>(fillMethod());
    settings.useMaxVolume = useMaxVolume();
    settings.maxVolume = maxVolume();
    settings.spacing = sourceSpacing();
    settings.fillType = component.fillType();
    settings.effectiveBorderSize = component.effectiveBorderSize();
    settings.aligned = component.alignmentInputSlot().size() > 0;
    settings.dimension = getDimension();
    settings.verbose = consoleDebug();
    settings.name = objectName();
    const auto* solver = dynamic_cast<const ParticleSolver*>(receiver());
    settings.particleVolume = solver ? solver->particleVolume() : particleVolume();
    if (VolumeFilling::usesSolidSurfaces(settings.fillType, settings.effectiveBorderSize)
        && (settings.method == VolumeFilling::kPoissonHybrid || settings.method == VolumeFilling::kPoissonFull
            || settings.method == VolumeFilling::kPoissonSurface))
        for (SphRigid* rigid : component.getRigidsInSourceArea())
            settings.solids.push_back(VolumeFilling::SolidSurface { &rigid->particleMesh(), rigid->transform() });
    VolumeFilling::fillVolume(box, octree, toLocal, toWorld, settings, m_particles);
}

} // namespace Merix::Core
