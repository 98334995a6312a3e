// The wetting film of a solid: its two settings, the film-mass columns, the film step that marks the boundary
// particles next to liquid wet and lets the film of dry ones evaporate into the liquid's air objects, and the
// film volume statistic.

#include "core/solids/sph_rigid.h"

#include "core/parallel/omp_wrappers.h"
#include "core/solids/collider_cells.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/sph_engine.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/spatial/bvh_collider.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/string_utils.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace {

/// Film-mass density when no evaporating liquid is connected (water at 20 °C, kg/m³).
constexpr double kReferenceFilmDensity = 998.2071;
/// The evaporating area of a boundary particle is this times spacing² over its kernel sum.
constexpr double kAreaFactor = 0.785;
/// Film settings below this magnitude are stored as exactly 0.
constexpr double kFilmSettingEpsilon = 2.220446049250313e-15;
/// The liquid particle objects the wet test looks at.
constexpr ParticleProvider::FilterMask kLiquidFilter { 0x08u, 0x01u };

using WetVisitor = SPHEngine::NeighborlessQuery::ParticleVisitor<unsigned char, int>;
using WetNeighborVisitor = SPHEngine::NeighborlessQuery::NeighborVisitor<unsigned char, int>;

/// The air object of an evaporation-factor record.
struct AirOfRecord
{
    Air* operator()(const EvaporationSolver::EvaporationFactorHelper* record) const { return record->m_air; }
};

/// A film setting as stored: null when refused (negative or NaN), else the value with tiny magnitudes as 0.
bool acceptedFilmSetting(double value, double current, double& stored)
{
    if (value == current || !(value >= 0.0))
        return false;
    stored = std::abs(value) < kFilmSettingEpsilon ? 0.0 : value;
    return true;
}

/// One group of boundary particles of the wet test: all dry, then wet wherever a liquid particle lies strictly
/// within the larger of the two radii.
void markWetGroup(const WetVisitor& v)
{
    RigidParticleSubsampling* cell = cellOf(*v.m_object);
    std::uint8_t* wet = cell ? cell->hasFluidNeighbors() : nullptr;
    if (!wet)
        return;
    const std::uint32_t first = v.m_node->m_begin;
    const std::uint32_t end = v.m_node->m_end;
    std::fill(wet + first, wet + end, std::uint8_t(0));
    v.forNeighbors(kLiquidFilter, [wet](const WetNeighborVisitor& nv) {
        nv.processSphNeighborsSingle([wet](const unsigned char&, std::uint32_t i, std::uint32_t) { wet[i] = 1; });
    });
}

} // namespace

void SphRigid::setFilmMax(double filmMax)
{
    const std::function<void()> guard = createSamplingTypeChangedGuard();
    double stored = 0.0;
    if (acceptedFilmSetting(filmMax, m_filmMax, stored))
        m_filmMax = stored;
    showHideStatistics();
    if (guard)
        guard();
}

void SphRigid::setFilmAbsorptionRate(double rate)
{
    double stored = 0.0;
    if (acceptedFilmSetting(rate, m_filmAbsorptionRate, stored))
        m_filmAbsorptionRate = stored;
}

std::vector<Air*> SphRigid::getActiveAndUpdatedAirObjects()
{
    std::vector<Air*> airs;
    m_airInput.forEachConnectedObject([&airs](Air* air) {
        if (air && air->isActive(true))
            airs.push_back(air);
    });
    return airs;
}

MerixSolver* SphRigid::evaporatingLiquid() const
{
    MerixSolver* found = nullptr;
    m_particleSpacingInput.forEachConnectedObject([&found](ParticleSolver* peer) {
        auto* liquid = dynamic_cast<MerixSolver*>(peer);
        if (!found && liquid && liquid->behavior() != NodeState::inactive
            && liquid->evaporationSolver()->performEvaporation())
            found = liquid;
    });
    return found;
}

void SphRigid::integrate(double timestep)
{
    integrateFilm(timestep);
    if (m_trackVolumeScaleMinMax)
        computeMinMaxVolumeScaleFactor();
    m_colorsOutdated = true;
}

void SphRigid::integrateFilm(double timestep)
{
    if (m_filmMax == 0.0)
        return;
    double referenceDensity = kReferenceFilmDensity;
    if (MerixSolver* liquid = evaporatingLiquid()) {
        EvaporationSolver& evaporation = *liquid->evaporationSolver();
        referenceDensity = liquid->restDensity();
        const double area = kAreaFactor * spacing() * spacing();
        const double temperature = liquid->thermoSolverFluid()->temperature();
        evaporation.preprocessEvaporationFactors(timestep);

        for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
            if (level->levelIndex() != 0 && !level->inUse())
                continue;
            for (std::size_t i = 0; i < level->numSubsamplings(); ++i)
                if (RigidParticleSubsampling* cell = level->getSubsampling(i))
                    if (BufferSet::AbstractBuffer* flags = cell->particleSet().findBuffer("HasFluidNeighbors");
                        flags && !flags->isEnabled())
                        cell->particleSet().setBufferEnabled(flags, true);
        }

        SceneContext* owner = sceneContext();
        auto* collider = owner ? dynamic_cast<BVHCollider*>(owner->collider()) : nullptr;
        const BVHNode* node = collider ? collider->findNodeForRigid(this) : nullptr;
        if (!node)
            throwCritical<std::runtime_error>(
                "Could not find object node for " + objectName().toStdString() + " in collider!");
        markWetParticles(*collider, *node);
        const std::uint64_t evaporated
            = evaporateFilm(m_samplings.front()->refreshParticleChunks(), evaporation, area, temperature);
        evaporation.postprocessEvaporationFactors();

        if ((liquid->getNumParticles() == 0 || evaporation.noParticlesReported()) && evaporated == 0
            && !m_filmWarningGiven) {
            qWarning().noquote().nospace()
                << "No more film mass left to evaporate from " << objectName() << " at time "
                << StringUtils::timeToString(owner->sceneState().m_time, StringUtils::Auto, 0, StringUtils::Seconds, 4);
            m_filmWarningGiven = true;
        }
    }
    if (m_filmVolumeStatistic) {
        const double volume
            = static_cast<double>(sumFilmMasses(m_samplings.front()->refreshParticleChunks())) / referenceDensity;
        m_filmVolumeStatistic->updateForAverageReduction();
        m_filmVolumeStatistic->logFloat(static_cast<float>(volume));
    }
}

void SphRigid::markWetParticles(BVHCollider& collider, const BVHNode& node)
{
    SPHEngine::QueryObject query;
    query.initialize(&collider, &node, 0xFFFFFFFFu);
    auto queue = SPHEngine::createQueue([](int) { return 0; }, OMP::get_max_threads());
    if (query.m_chunkCount > 0)
        SPHEngine::NeighborlessQuery::queueProcessParticles<unsigned char>(*queue, query, markWetGroup);
    queue->execute();
}

std::uint64_t SphRigid::evaporateFilm(
    const std::vector<ParticleChunk>& chunks, const EvaporationSolver& evaporation, double area, double temperature)
{
    const std::vector<EvaporationSolver::EvaporationFactorHelper*>& records = evaporation.activeFactorHelpers();
    const AirOfRecord airOf;
    const auto count = static_cast<std::int64_t>(chunks.size());
    std::atomic<std::uint64_t> evaporated { 0 };
#pragma omp parallel
    {
        // Each thread asks for a record's factor once, the first time one of its particles needs it: a record is
        // marked condensating exactly when some particle evaporates into it, as with a call per particle.
        constexpr std::size_t kCached = 8;
        double factors[kCached];
        bool known[kCached] = {};
        const auto factorOf = [&](std::size_t k) {
            if (k >= kCached)
                return evaporation.evaporationFactor(static_cast<int>(k), temperature);
            if (!known[k]) {
                factors[k] = evaporation.evaporationFactor(static_cast<int>(k), temperature);
                known[k] = true;
            }
            return factors[k];
        };
        std::uint64_t mine = 0;
#pragma omp for schedule(guided, 2)
        for (std::int64_t c = 0; c < count; ++c) {
            const ParticleChunk& chunk = chunks[static_cast<std::size_t>(c)];
            auto* cell = static_cast<RigidParticleSubsampling*>(chunk.array);
            float* film = cell->filmMasses();
            const std::uint8_t* wet = cell->hasFluidNeighbors();
            const Math::vec3f* positions = cell->positionRef().data();
            const float* kernelSums = cell->kernelSums();
            if (!film || !wet)
                continue;
            for (std::size_t p = chunk.begin; p < chunk.end; ++p) {
                if (wet[p] != 0)
                    continue;
                std::size_t k = 0;
                for (; k < records.size(); ++k)
                    if (const Air* air = airOf(records[k]); air && air->isInside(positions[p]))
                        break;
                if (k == records.size() || film[p] == 0.0f)
                    continue;
                const double left
                    = static_cast<double>(film[p]) - factorOf(k) * area / static_cast<double>(kernelSums[p]);
                film[p] = static_cast<float>(std::max(left, 0.0));
                ++mine;
            }
        }
        evaporated.fetch_add(mine, std::memory_order_relaxed);
    }
    return evaporated.load(std::memory_order_relaxed);
}

float SphRigid::sumFilmMasses(const std::vector<ParticleChunk>& chunks)
{
    const auto count = static_cast<std::int64_t>(chunks.size());
    std::atomic<float> total { 0.0f };
#pragma omp parallel
    {
        float mine = 0.0f;
#pragma omp for schedule(static)
        for (std::int64_t c = 0; c < count; ++c) {
            const ParticleChunk& chunk = chunks[static_cast<std::size_t>(c)];
            const float* film = static_cast<const RigidParticleSubsampling*>(chunk.array)->filmMasses();
            if (!film)
                continue;
            for (std::size_t p = chunk.begin; p < chunk.end; ++p)
                mine += film[p];
        }
        // The order of the additions depends on thread timing, and with it the last bits of the total.
        float seen = total.load(std::memory_order_relaxed);
        while (!total.compare_exchange_weak(seen, seen + mine, std::memory_order_relaxed)) { }
    }
    return total.load(std::memory_order_relaxed);
}

} // namespace Merix::Core
