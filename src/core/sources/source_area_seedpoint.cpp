#include "core/sources/source_area_seedpoint.h"

#include "core/buffers/typed_buffer.h"
#include "core/geometry/mesh_cache.h"
#include "core/objects/chain_walk.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/sources/area_source.h"
#include "core/sources/seed_point.h"
#include "core/sources/source_rigid_connection.h"
#include "core/spatial/bvh_scene.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix_utils.h"
#include "core/volumes/rle_volume_parallel.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

namespace {

/// The single-precision 0.01 of the clearance 0.99 · b_r.
constexpr double kClearanceFraction = 0.009999999776482582;

/// A solver's boundary spacing: its spacing, halved without a boundary gap.
double boundarySpacing(const ParticleSolver* solver)
{
    const auto* sph = dynamic_cast<const SphSolver*>(solver);
    return sph && sph->noBoundaryGap() ? solver->spacing() * 0.5 : solver->spacing();
}

/// The part of a clipped cell width that a wall crossing at `height` takes away from the cell centred at `x`.
float overhang(float height, float x, float halfCell)
{
    const float distance = std::abs(height - x);
    return distance < halfCell ? halfCell - distance : 0.0f;
}

/// The width of the fine cell at height `x` of gate ray `ray`, less what the walls nearest above and below it
/// cut off.
float clippedWidth(const RLEVolume::HitList& ray, float x, float cell)
{
    const float half = cell * 0.5f;
    const auto* above = std::lower_bound(
        ray.begin(), ray.end(), x, [](const RLEVolume::RayHit& hit, float value) { return hit.height < value; });
    float c = cell;
    if (above != ray.end())
        c -= overhang(above->height, x, half);
    if (above != ray.begin())
        c -= overhang((above - 1)->height, x, half);
    return c;
}

struct RowLocal
{
    double area = 0.0;
    bool ambiguous = false;
    int thread = 0;
};

} // namespace

// Cached layer.

CachedParticleSourceArea::CachedParticleSourceArea(AreaSource* source)
    : SourceArea(source)
{
    m_cachedParticles.addUniqueBuffer<vec3f>("Position", true, &m_cachedPositions, vec3f(0.0f, 0.0f, 0.0f));
}

CachedParticleSourceArea::~CachedParticleSourceArea() = default;

vec3f CachedParticleSourceArea::getRandomAreaSample(const Math::vec2f& u) const
{
    const std::size_t n = m_cachedParticles.numItems();
    if (n == 0)
        return vec3f(0.0f, 0.0f, 0.0f);
    // Clamped in floating point: u outside [0, 1) or NaN must not index outside the cache.
    const float scaled = std::floor(static_cast<float>(n) * u[0]);
    const std::size_t index
        = scaled >= 0.0f ? std::min(static_cast<std::size_t>(std::min(scaled, static_cast<float>(n))), n - 1) : 0;
    return m_cachedPositions[index];
}

void CachedParticleSourceArea::releaseParticleLayer(BufferSet* set) const
{
    const std::size_t n = m_cachedParticles.numItems();
    std::size_t first = 0;
    appendPositions(set, n, first);
    if (n == 0)
        return;
    vec3f* out = set->getTypedBuffer<vec3f>("Position")->typedData() + first;
    const vec3f* in = m_cachedPositions.data();
    // One plain block copy, split into a contiguous block per thread: a layer of a large area is megabytes.
#pragma omp parallel
    {
        const auto threads = static_cast<std::size_t>(OMP::get_num_threads());
        const auto thread = static_cast<std::size_t>(OMP::get_thread_num());
        const std::size_t begin = n * thread / threads;
        const std::size_t end = n * (thread + 1) / threads;
        if (end > begin)
            std::memcpy(static_cast<void*>(out + begin), in + begin, (end - begin) * sizeof(vec3f));
    }
}

void CachedParticleSourceArea::fillBackplaneBufferSet(BufferSet* set, const std::string& name) const
{
    const std::size_t n = m_cachedParticles.numItems();
    // The column is checked before the set changes.
    set->getTypedBuffer<vec3f>(name);
    set->resize(n + m_backplaneOnlyPoints.size());
    vec3f* out = set->getTypedBuffer<vec3f>(name)->typedData();
    std::copy(m_cachedPositions.data(), m_cachedPositions.data() + n, out);
    std::copy(m_backplaneOnlyPoints.begin(), m_backplaneOnlyPoints.end(), out + n);
}

// Seed-point area.

PlanarSeedpointArea::PlanarSeedpointArea(AreaSource* source)
    : CachedParticleSourceArea(source)
{ }

PlanarSeedpointArea::~PlanarSeedpointArea() = default;

double PlanarSeedpointArea::sampleRows(const RLEVolume::HitList* rows, std::size_t numRows,
    const RLEVolume::HitList* gate, std::size_t numGateRays, const BVHScene<TriangleSurfaceRobust>* tree,
    const RowSampling& grid, std::vector<CachedParticle>& out)
{
    out.clear();
    const int threads = std::max(1, OMP::get_max_threads());
    std::vector<std::vector<CachedParticle>> lists(static_cast<std::size_t>(threads));
    const double cellD = grid.boundarySpacing;
    const auto cell = static_cast<float>(cellD);
    const auto invB = static_cast<float>(1.0 / cellD);
    const double clearance = grid.clearanceSpacing - kClearanceFraction * grid.clearanceSpacing;
    const auto thr2 = static_cast<float>(clearance * clearance);
    const std::int32_t k = std::max(1, grid.ratio);
    double area = 0.0;
    bool ambiguous = false;

    const auto create = [](int thread) { return RowLocal { 0.0, false, thread }; };
    ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
    list.mapWithLocalData(numRows, [&](std::size_t r, RowLocal& local) {
        const RLEVolume::HitList& row = rows[r];
        // An odd row is reported after the list: a throw here would leave the other threads' rows half done.
        if (local.ambiguous || row.size() % 2 != 0) {
            local.ambiguous = true;
            return;
        }
        std::vector<CachedParticle>& samples = lists[static_cast<std::size_t>(local.thread)];
        const auto ri = static_cast<std::int64_t>(r);
        const float x = static_cast<float>(static_cast<double>(ri) * cellD);
        const float px = grid.origin[0] + x;
        const bool emittingRow = ri % k == 0;
        for (unsigned int h = 0; h + 1 < row.size(); h += 2) {
            const float a = row[h].height;
            const float b = row[h + 1].height;
            const float s0 = a * invB;
            const float s1 = b * invB;
            // Clamped in floating point before the conversion: the closing crossings bound every run.
            float jf = std::ceil(s0);
            if (!(jf >= grid.firstColumn))
                jf = grid.firstColumn;
            float ef = std::floor(s1);
            if (!(ef <= grid.lastColumn))
                ef = grid.lastColumn;
            const auto j = static_cast<std::int64_t>(jf);
            const auto e = static_cast<std::int64_t>(ef);
            const std::int64_t n = e - j + 1;
            double v = 0.0;
            std::int64_t w = 0;
            for (std::int64_t q = j; q <= e; ++q) {
                const auto qf = static_cast<float>(q);
                if (n <= 2 || (std::abs(qf - s0) > 0.25f && std::abs(s1 - qf) > 0.25f)) {
                    float c = cell;
                    if (gate && q >= 0 && static_cast<std::size_t>(q) < numGateRays)
                        c = clippedWidth(gate[q], x, cell);
                    v += c;
                    ++w;
                }
                const vec3f p(px, 0.0f, grid.origin[2] + static_cast<float>(static_cast<double>(q) * cellD));
                bool source = false;
                if (emittingRow && q % k == 0) {
                    ClosestLeafResult nearest(thr2 + 1e-6f);
                    if (tree)
                        tree->getClosestLeaf(p, nearest);
                    source = nearest.m_squaredDistance > thr2;
                }
                samples.push_back(CachedParticle { p, source });
            }
            if (w > 0)
                local.area += (v / static_cast<double>(w)) * static_cast<double>(b - a);
        }
    });
    list.addFold(
        [&area, &ambiguous](RowLocal& local) {
            area += local.area;
            ambiguous = ambiguous || local.ambiguous;
        },
        ParallelUtils::FoldUnordered);
    list.execute();

    if (ambiguous)
        throwCritical<std::runtime_error>("RLE volume is ambiguous!");
    std::size_t total = 0;
    for (const auto& samples : lists)
        total += samples.size();
    out.reserve(total);
    for (const auto& samples : lists)
        out.insert(out.end(), samples.begin(), samples.end());
    return area;
}

void PlanarSeedpointArea::updateArea(SphRigid* backplane)
{
    AreaSource& source = *m_source;
    if (source.staticSourceArea() && !m_updatePending)
        return;
    m_updatePending = false;

    // The source frame: rotated and moved with the source, not scaled.
    source.updateWorldTransform();
    const Math::matrix44d toLocal = Math::MatrixUtils::worldTransform(
        source.storedGlobalPosition(), source.storedGlobalOrientation(), vec3d(1.0, 1.0, 1.0))
                                        .inverted();

    const double s = source.sourceSpacing();
    double bf = s;
    double br = s;
    std::int32_t ratio = 1;
    if (auto* liquid = dynamic_cast<SphLiquidSolver*>(source.receiver())) {
        const ParticleSolver* finest = followChain<ParticleSolver>(
            liquid, [](ParticleSolver* s) { return s->finerSolver(); }, "FluidRefinement");
        bf = boundarySpacing(finest);
        br = boundarySpacing(liquid);
        // At least 1, clamped before the conversion: a ratio of 0 would divide by zero in the emission test.
        const double q = std::round(s / bf);
        ratio = q >= 1.0 ? static_cast<std::int32_t>(std::min(q, 2147483647.0)) : 1;
    }

    const Math::matrix44d world = source.transform();
    AABB box;
    for (const double cx : { -0.5, 0.5 })
        for (const double cz : { -0.5, 0.5 })
            box.insertPoint(Math::cast<float>(world * vec3d(cx, 0.0, cz)));

    std::vector<vec3f> seeds;
    source.seedPointInputSlot().forEachConnectedObject([&seeds, &toLocal](SeedPoint* point) {
        point->updateWorldTransform();
        seeds.push_back(Math::cast<float>(toLocal * point->storedGlobalPosition()));
    });
    if (seeds.empty())
        seeds.emplace_back(0.0f, 0.0f, 0.0f);

    SourceRigidConnection::RigidTransforms rigids;
    const bool changed = source.rigidConnection().getRigids(box, toLocal, rigids);
    const vec3d scale = source.scale();
    if (!changed && s == m_cachedSpacing && scale == m_cachedScale && bf == m_cachedBoundarySpacing
        && seeds == m_cachedSeedPoints)
        return;

    if (backplane)
        backplane->setDirtyParticleSampling(true);
    m_cachedSpacing = s;
    m_cachedScale = scale;
    m_cachedBoundarySpacing = bf;
    m_cachedSeedPoints = seeds;
    if (source.consoleDebug())
        qInfo() << "Updating cached source particles!";
    m_cachedParticles.resize(0);
    m_backplaneOnlyPoints.clear();
    // An empty cache has no area, also when the computation stops early.
    m_emittingArea = 0.0;

    BVHScene<TriangleSurfaceRobust> scene;
    for (const auto& [rigid, transform] : rigids) {
        auto cache = std::make_shared<MeshCache<TriangleSurfaceRobust>>();
        cache->m_Mesh = &rigid->particleMesh();
        cache->m_Transform = transform;
        {
            ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
            cache->computeCache(&list);
            list.execute();
        }
        // Before the tree is built: the robust boxes carry the tolerance.
        cache->m_RayTolerance = 0.25 * s;
        scene.m_meshes.push_back(std::move(cache));
    }

    const double X = scale[0];
    const double Z = scale[2];
    if (X < bf || Z < bf) {
        qWarning().noquote() << source.objectName()
                + QStringLiteral(": Scale of area source is too small to generate any particles!");
        return;
    }

    const auto cell = static_cast<float>(bf);
    const vec3f o(static_cast<float>(-(X - bf) * 0.5), 0.0f, static_cast<float>(-(Z - bf) * 0.5));
    const AABB inner(o, vec3f(-o[0], 0.0f, -o[2]));
    const AABB selection(vec3f(o[0] - cell, -cell, o[2] - cell), vec3f(cell - o[0], cell, cell - o[2]));
    std::vector<const TriangleSurfaceRobust*>& selected = scene.m_bvh->m_container.m_elements;
    selected.clear();
    for (const auto& cache : scene.m_meshes)
        for (const TriangleSurfaceRobust& record : cache->m_Surfaces)
            if (selection.intersectsTriangle(record.vertices[0], record.vertices[1], record.vertices[2],
                    record.projection.planeOffset, record.projection.normal))
                selected.push_back(&record);
    scene.m_bvh->buildBVH(BVHScene<TriangleSurfaceRobust>::Tree::ThreadedBuildInterface(
        BVHScene<TriangleSurfaceRobust>::kPoolBlockSize, 1));

    const Math::vec2f cells(cell, cell);
    const auto spanX = static_cast<float>(X - bf);
    const auto spanZ = static_cast<float>(Z - bf);
    const vec3f xAxis(1.0f, 0.0f, 0.0f);
    const vec3f yAxis(0.0f, 1.0f, 0.0f);
    const vec3f zAxis(0.0f, 0.0f, 1.0f);
    RLEVolume across;
    across.fromMesh(scene, cells, Math::vec2f(0.0f, spanZ), vec3f(o[0], 0.0f, 0.0f), xAxis, yAxis, zAxis, inner);
    RLEVolume along;
    along.fromMesh(scene, cells, Math::vec2f(spanX, 0.0f), vec3f(0.0f, 0.0f, o[2]), zAxis, xAxis, yAxis, inner);

    // Closing: the rectangle's own edges, half a fine cell beyond the rows' ends, bound every run.
    const float bottom = -cell * 0.5f;
    const float top = spanZ + cell * 0.5f;
    const auto rows = static_cast<long>(along.numColumns());
    ParallelFailure failure;
#pragma omp parallel for schedule(static)
    for (long r = 0; r < rows; ++r) {
        failure.run([&] {
            RLEVolume::HitList& hits = along.hits(static_cast<std::size_t>(r));
            hits.push_back(RLEVolume::RayHit { bottom, 0u });
            hits.push_back(RLEVolume::RayHit { top, 0u });
            std::sort(hits.begin(), hits.end(),
                [](const RLEVolume::RayHit& p, const RLEVolume::RayHit& q) { return p.height < q.height; });
        });
    }
    failure.rethrowIfFailed();

    const RLEVolume filled = along.floodfillVolume(seeds, &across, nullptr, 0.25f * cell, source.consoleDebug());

    RowSampling grid;
    grid.boundarySpacing = bf;
    grid.ratio = ratio;
    grid.clearanceSpacing = br;
    grid.origin = o;
    grid.firstColumn = std::ceil(bottom / cell);
    grid.lastColumn = std::floor(top / cell);
    std::vector<CachedParticle> samples;
    const std::size_t numRows = filled.numColumns();
    const std::size_t numGate = across.numColumns();
    const double area = sampleRows(numRows > 0 ? &filled.hits(0) : nullptr, numRows,
        numGate > 0 ? &across.hits(0) : nullptr, numGate, &scene, grid, samples);

    std::size_t emitted = 0;
    for (const CachedParticle& sample : samples)
        emitted += sample.isSourceParticle ? 1 : 0;
    m_cachedParticles.resize(emitted);
    m_backplaneOnlyPoints.reserve(samples.size() - emitted);
    std::size_t next = 0;
    for (const CachedParticle& sample : samples) {
        if (sample.isSourceParticle)
            m_cachedPositions[next++] = sample.position;
        else
            m_backplaneOnlyPoints.push_back(sample.position);
    }
    m_emittingArea = area;

    if (emitted >= 2) {
        const auto count = static_cast<std::uint32_t>(emitted);
        const GenericGridDomain<float> domain = ParticleBVHFactory::computeDomain(m_cachedParticles, count);
        ParticleBVHFactory::reorderInDomain(&m_cachedParticles, count, domain, true);
    }
}

} // namespace Merix::Core
