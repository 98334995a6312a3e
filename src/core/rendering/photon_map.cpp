#include "core/rendering/photon_map.h"

#include "core/buffers/buffer_set_impl.h"
#include "core/buffers/typed_buffer.h"
#include "core/objects/material.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/tracer_records.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_scene.h"
#include "core/spatial/particle_bvh_factory.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Merix::Core::Renderer {

using Math::vec3f;

namespace {

const vec3f kPhotonNoDepositPosition(PhotonMap::kNoDeposit, PhotonMap::kNoDeposit, PhotonMap::kNoDeposit);

/// The renderer's tree-build policy: pool blocks of 4096 nodes, parallel from the first task.
constexpr std::uint64_t kPhotonTreeBlockSize = 4096;
constexpr std::uint64_t kPhotonTreeMinParallelTasks = 1;

} // namespace

PhotonMap::PhotonMap()
{
    m_photons.addUniqueBuffer<vec3f>("Position", true, &m_positions, kPhotonNoDepositPosition);
    m_photons.addUniqueBuffer<vec3f>("PhotonData", true, &m_powers, vec3f(0.0f, 0.0f, 0.0f));
    m_photons.addUniqueBuffer<vec3f>("PhotonNormals", true, &m_directions, vec3f(0.0f, 0.0f, 0.0f));
}

PhotonMap::~PhotonMap()
{
    m_kernel.reset();
    m_positions.bind(nullptr);
    m_powers.bind(nullptr);
    m_directions.bind(nullptr);
}

void PhotonMap::clear()
{
    m_hasPhotons = false;
    m_numStored = 0;
    m_photons.resize(0);
    m_tree.m_container.m_numElements = 0;
    m_tree.clear(false, kPhotonTreeBlockSize);
}

void tracePhotonRays(MerixRenderer& renderer, PhotonMap& map, PhotonMaps kind, const std::vector<Light::Photon>& rays)
{
    // Sized from nothing, so photons that stay lost carry the columns' defaults rather than an earlier frame's.
    map.m_photons.resize(0);
    map.m_photons.resize(rays.size());
    map.m_numStored = 0;
    if (rays.empty())
        return;

    vec3f* positions = map.m_positions.data();
    vec3f* powers = map.m_powers.data();
    vec3f* directions = map.m_directions.data();
    const Light::Photon* photons = rays.data();
    const bool caustics = kind == Caustics;
    MerixRenderer* tracer = &renderer;
    const std::size_t domainCount = renderer.samplingDomains().size();

    // As in the pixel pass: the workers copy the shared parts of their engines and take no lock at the start.
    const RandomEngine prototype(domainCount, 0);
    const auto createEngine
        = [&prototype](int thread) { return RandomEngine(prototype, static_cast<std::uint32_t>(thread)); };
    ParallelUtils::OpList<unsigned char, decltype(createEngine)> list(OMP::get_max_threads(), createEngine);
    list.mapWithLocalData(
        rays.size(),
        [=](std::size_t i, RandomEngine& engine) {
            positions[i] = kPhotonNoDepositPosition;
            engine.redrawCounters();
            const Light::Photon& photon = photons[i];
            TracerHints hints;
            hints.maxDistance = TracerIntersection::kNoHitDistance;
            const TracerIntersection hit = tracer->getIntersection(Ray(photon.position, photon.direction), hints);
            if (!hit.hasHit || !hit.material)
                return;
            const vec3f first = photon.position + photon.direction * hit.hit.m_Distance;
            Material::PhotonFlags flags;
            const Material::PhotonDeposit deposit = hit.material->tracePhoton(tracer, hit, &flags, &engine);
            if (!PhotonMap::holdsDeposit(deposit.position))
                return;
            // Caustics are light that passed a volume and came to rest elsewhere than where it first met the scene.
            if (caustics && (!flags.passedVolume || deposit.position == first))
                return;
            positions[i] = deposit.position;
            const float length = deposit.direction.length();
            directions[i] = length > 0.0f ? deposit.direction / length : deposit.direction;
            powers[i] = Math::cwiseProduct(flags.power, photon.power);
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.addBarrier();
    list.execute();
}

void MerixRenderer::generatePhotonMap(PhotonMap* map, PhotonMaps kind)
{
    map->m_hasPhotons = false;

    // 1. The liquids that receive photons for this map, their box and the widest kernel radius.
    std::vector<const Light::ParticleTree*> trees;
    AABB receiving(vec3f(9999.0f, 9999.0f, 9999.0f), vec3f(-9999.0f, -9999.0f, -9999.0f));
    float margin = 0.0f;
    for (const FluidData& record : m_fluidRecords) {
        Material* material = record.solver ? record.solver->getMaterial() : nullptr;
        if (!material || !material->needsPhotonMap(kind) || !record.particleTree || record.particleTree->m_nodes.empty()
            || record.particleTree->root()->numElements() == 0)
            continue;
        trees.push_back(record.particleTree);
        const AABB& box = record.particleTree->root()->m_aabb;
        if (box.isValid()) {
            receiving.insertPoint(box.min());
            receiving.insertPoint(box.max());
        }
        margin = std::max(margin, record.kernelRadius);
    }
    if (m_lights.empty() || m_fluidRecords.empty() || trees.empty()) {
        map->clear();
        return;
    }

    // 2. The scene box: every triangle and the receiving liquids.
    AABB sceneBox = receiving;
    if (m_triangleScene && m_triangleScene->m_bvh && !m_triangleScene->m_bvh->m_container.m_elements.empty()) {
        const AABB& triangles = m_triangleScene->m_bvh->root()->m_aabb;
        if (triangles.isValid()) {
            sceneBox.insertPoint(triangles.min());
            sceneBox.insertPoint(triangles.max());
        }
    }

    // 3. The photon area of the emitting lights.
    float area = 0.0f;
    for (Light* light : m_lights)
        if (light->enablePhotonMapping())
            area += light->computePhotonArea(margin, trees, receiving, sceneBox);
    if (std::fabs(area) < 0.000001f) {
        map->clear();
        return;
    }

    // 4. The photon budget. Settings or an area that would make the spacing or the count meaningless leave the
    // map empty instead of emitting a wrapped or infinite number of photons.
    const double spacing = map->m_photonSpacing;
    if (!(m_maxNumPhotons > 0) || !(spacing > 0.0) || !std::isfinite(spacing) || !std::isfinite(area)
        || !(map->m_photonsPerCell > 0)) {
        qWarning().noquote() << QStringLiteral(
            "No photons were emitted: the photon spacing, the photons per cell and the maximum photon count must be "
            "positive and the photon area finite.");
        map->clear();
        return;
    }
    map->m_hasPhotons = true;
    double squaredSpacing = spacing * spacing;
    // Compared in double: the estimate can exceed every integer type for tiny spacings.
    const double estimate = std::ceil(static_cast<double>(area) / squaredSpacing);
    if (estimate > static_cast<double>(m_maxNumPhotons)) {
        qWarning().noquote() << QStringLiteral(
            "The photon spacing was increased automatically because the photon count exceeded the user-specified "
            "maximum. Consider increasing the photon spacing or the maximum photon count.");
        squaredSpacing = static_cast<double>(area / static_cast<float>(m_maxNumPhotons));
    }
    const double effectiveSpacing = std::sqrt(squaredSpacing);
    const double cellSize = std::sqrt(static_cast<double>(map->m_photonsPerCell) * squaredSpacing);
    map->m_effectiveSpacing = effectiveSpacing;
    map->m_cellSize = cellSize;
    if (consoleDebug())
        qInfo() << "Used photon size is " << effectiveSpacing;

    // 5. Emission, the gathering kernel and the tables the threads read.
    std::vector<Light::Photon> rays;
    for (Light* light : m_lights)
        if (light->enablePhotonMapping())
            light->getPhotonRays(&rays, static_cast<float>(effectiveSpacing));
    map->m_kernel
        = std::make_unique<PhotonMap::GatheringKernel>(effectiveSpacing, 2.0 * cellSize / effectiveSpacing, 2);
    RandomEngine::prepareHaltonTables();

    // 6. Tracing.
    tracePhotonRays(*this, *map, kind, rays);

    // 7. Morton order in cells of R_g from the scene box's corner; lost photons sort last and stay out of the tree.
    const auto count = static_cast<std::uint32_t>(map->m_photons.numItems());
    GenericGridDomain<float> domain {};
    domain.m_cellSize = static_cast<float>(cellSize);
    domain.m_invCellSize = static_cast<float>(1.0 / cellSize);
    domain.m_origin = sceneBox.min();
    map->m_gridOrigin = domain.m_origin;
    const vec3f* positions = map->m_positions.data();
    const auto holds
        = [positions](std::uint64_t i, int, const uint2&) { return PhotonMap::holdsDeposit(positions[i]); };
    const auto [records, stored] = ParticleBVHFactory::reorderInDomain(&map->m_photons, count, domain, true, holds);

    // 8. The tree over the stored photons, read from the shared records at once.
    BVHParticleContainer& container = map->m_tree.m_container;
    container.m_sortedKeys = records;
    container.m_positions.bind(map->m_photons.getTypedBuffer<vec3f>("Position"));
    container.m_numElements = static_cast<std::uint32_t>(stored);
    container.m_leafSize = PhotonMap::kTreeLeafSize;
    map->m_tree.buildBVH(ParticleBVH::ThreadedBuildInterface(kPhotonTreeBlockSize, kPhotonTreeMinParallelTasks));
    map->m_tree.setupNodeChunkCache(10.0f, 0);
    map->m_tree.recomputeBoundingVolumes();
    map->m_numStored = static_cast<std::uint32_t>(stored);
}

void MerixRenderer::generateCausticMap()
{
    generatePhotonMap(m_photonMaps[Caustics].get(), Caustics);
}

void MerixRenderer::generateSubsurfaceMap()
{
    // The subsurface map follows the finest of the liquids whose material scatters under its surface.
    PhotonMap& subsurface = *m_photonMaps[Subsurface];
    double spacing = std::numeric_limits<double>::max();
    bool needed = false;
    for (const FluidData& record : m_fluidRecords) {
        Material* material = record.solver ? record.solver->getMaterial() : nullptr;
        // The frame's particle tree, not the solver's count: a liquid the scene build left without particles
        // receives no photons.
        const bool empty = !record.particleTree || record.particleTree->m_nodes.empty()
            || record.particleTree->root()->numElements() == 0;
        if (!material || !material->needsPhotonMap(Subsurface) || empty)
            continue;
        needed = true;
        spacing = std::min(spacing, std::min(material->subsurfaceRadius(), 1.5 * record.solver->spacing()));
    }
    subsurface.m_photonSpacing = spacing;
    subsurface.m_enabled = needed;
    generatePhotonMap(&subsurface, Subsurface);
}

void MerixRenderer::generatePhotonMaps()
{
    if (enablePhotonMapping())
        generateCausticMap();
    else
        m_photonMaps[Caustics]->m_enabled = false;
    generateSubsurfaceMap();
}

} // namespace Merix::Core::Renderer
