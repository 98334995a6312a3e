#include "core/solvers/density_update.h"

#include "core/buffers/buffer_group.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/thermo_base_solver.h"
#include "core/solvers/solid_gap.h"
#include "core/solvers/sph_engine.h"
#include "core/solvers/sph_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/steps/particle_world_state.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/sph_kernel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

using Math::simd_float4;
using Math::vec3f;
using FilterMask = ParticleProvider::FilterMask;
using AccuData = SphDensityUpdate::AccuData;
using ThreadData = SphDensityUpdate::ThreadData;

/// Position of deleted particles and of the lanes that pad a last group of neighbours.
constexpr float kFar = 9999999.0f;
/// "Flags" values and bits read and written by the pass.
constexpr std::uint8_t kDeleted = 1;
constexpr std::uint8_t kScriptedBits = 0x42;
constexpr std::uint8_t kSummedScriptedBits = 0x48;
constexpr std::uint8_t kDrivenBySolid = 0x0A;
constexpr std::uint8_t kProtected = 0x04;
constexpr std::uint8_t kRefinementCandidate = 0x10;
constexpr std::uint8_t kBoundaryContact = 0x20;
/// Filter bits that open the fluid and the rigid section of a stored external list.
constexpr std::uint32_t kFluidSectionBits = 0x38;
constexpr std::uint32_t kRigidSectionBits = 0x1c0;
/// Particles per chunk of the density pass.
constexpr std::uint64_t kChunkSize = 64;

float horizontalSum(simd_float4 v)
{
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v.m_Value);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

/// w(q) of the kernel family at distances `r`, zero from the support on.
template <class K>
simd_float4 shape(simd_float4 r, simd_float4 inverseRadius)
{
    const simd_float4 q = r * inverseRadius;
    return Math::select(q < simd_float4(1.0f), K::Smoothing::shape(q), simd_float4());
}

/// The three coordinates of four listed particles; lanes past `count` lie far away.
struct Gathered
{
    simd_float4 x, y, z;
};

/// The listed particles k … k + 3 (all present).
inline Gathered gatherFull(const vec3f* positions, const NeighborList& list, std::size_t k)
{
    std::uint32_t j[4];
    std::memcpy(j, static_cast<const unsigned char*>(list.m_data) + 4 * k, sizeof(j));
    const vec3f& a = positions[j[0]];
    const vec3f& b = positions[j[1]];
    const vec3f& c = positions[j[2]];
    const vec3f& d = positions[j[3]];
    return { simd_float4(a[0], b[0], c[0], d[0]), simd_float4(a[1], b[1], c[1], d[1]),
        simd_float4(a[2], b[2], c[2], d[2]) };
}

/// The listed particles from k on, fewer than four; the missing lanes lie far away.
inline Gathered gatherTail(const vec3f* positions, const NeighborList& list, std::size_t k, std::size_t count)
{
    alignas(16) float x[4] = { kFar, kFar, kFar, kFar };
    alignas(16) float y[4] = { kFar, kFar, kFar, kFar };
    alignas(16) float z[4] = { kFar, kFar, kFar, kFar };
    for (std::size_t lane = 0; k + lane < count; ++lane) {
        const vec3f& p = positions[list[k + lane]];
        x[lane] = p[0];
        y[lane] = p[1];
        z[lane] = p[2];
    }
    return { _mm_load_ps(x), _mm_load_ps(y), _mm_load_ps(z) };
}

/// The listed particles k … k + 3, the missing lanes far away.
inline Gathered gather(const vec3f* positions, const NeighborList& list, std::size_t k, std::size_t count)
{
    return k + 4 <= count ? gatherFull(positions, list, k) : gatherTail(positions, list, k, count);
}

inline simd_float4 distances(const Gathered& g, const vec3f& p)
{
    const simd_float4 dx = g.x - simd_float4(p[0]);
    const simd_float4 dy = g.y - simd_float4(p[1]);
    const simd_float4 dz = g.z - simd_float4(p[2]);
    return Math::sqrt((dx * dx + dy * dy) + dz * dz);
}

inline std::uint8_t loadFlag(std::uint8_t* flags, std::size_t i)
{
    return std::atomic_ref<std::uint8_t>(flags[i]).load(std::memory_order_relaxed);
}

inline void storeFlag(std::uint8_t* flags, std::size_t i, std::uint8_t value)
{
    std::atomic_ref<std::uint8_t>(flags[i]).store(value, std::memory_order_relaxed);
}

/// How the particles of one neighbour solver count in the mixed-resolution fluid sum.
template <class K>
struct Interaction
{
    const ParticleColliderInterface* m_provider = nullptr;
    /// Null when a pairwise kernel is needed and missing: the provider adds nothing.
    const K* m_kernel = nullptr;
    const SphSolver* m_solver = nullptr;
    simd_float4 m_inverseRadius;
    /// N × g of the kernel.
    float m_scale = 0.0f;
    /// 1 for a coarser neighbour solver, else 0.
    float m_coarser = 0.0f;
    float m_spacing = 0.0f;
};

/// The solver's columns as the pass reads and writes them, taken when the list is built.
struct SolverColumns
{
    float* m_density;
    std::uint8_t* m_flags;
    vec3f* m_velocity;
    vec3f* m_position;
    /// Null unless per-particle rest densities are in use.
    const float* m_restDensities;
    /// Null unless the solver's thermodynamics is active.
    ThermoBaseSolver* m_thermo;
    /// The snow's plastic volume ratios ("plastic_defgraddet"), null for other solvers.
    const float* m_plasticRatios;
};

/// Everything one density pass of one solver reads, fixed when the list is built; K is the kernel type.
template <class K>
class DensityPass
{
public:
    DensityPass(SphSolver* solver, const SolverColumns& columns, const Kernel::KernelSet<K>& kernels,
        const FilterMask& fluidFilter, const FilterMask& rigidFilter, bool primaryPass, bool deleteStuck, bool guard)
        : m_solver(solver)
        , m_kernels(&kernels)
        , m_fluidFilter(fluidFilter)
        , m_rigidFilter(rigidFilter)
        , m_primaryPass(primaryPass)
        , m_deleteStuck(deleteStuck)
        , m_guard(guard)
    {
        const K& fluid = kernels.own();
        const K& rigid = kernels.boundary();
        m_fluidN = fluid.radiusAgnosticValueCoefficient();
        m_rigidN = rigid.radiusAgnosticValueCoefficient();
        m_fluidInverseRadius = simd_float4(fluid.inverseSupportRadius());
        m_rigidInverseRadius = simd_float4(rigid.inverseSupportRadius());
        m_rigidSpacing = static_cast<float>(solver->rigidSpacing());
        m_massFactor
            = static_cast<float>(solver->samplingCorrection()) * static_cast<float>(solver->densityCorrection());
        m_clampMin = static_cast<float>(solver->minDensityClampValue());
        m_clampMax = static_cast<float>(solver->minFluidMaxDensityCoefficient());
        m_stuckThreshold = solver->stuckThreshold();
        m_maxDensityThreshold = solver->maxDensityThreshold();
        m_refineThreshold = solver->refineDensityThreshold();
        m_autoRefinement = solver->enableAutoRefinement();
        m_mixed = solver->mixedSpacing();
        m_spacing = solver->spacing();
        m_supportFactor = fluid.supportFactor();
        m_dimension = fluid.dimension();
        m_sigma = fluid.sigma();
        m_ownMask = solver->objectMask();
        m_density = columns.m_density;
        m_flags = columns.m_flags;
        m_velocity = columns.m_velocity;
        m_position = columns.m_position;
        m_restDensities = columns.m_restDensities;
        m_restDensity = solver->restDensity();
        m_thermo = columns.m_thermo;
        m_plasticRatios = columns.m_plasticRatios;
        m_ownLists = solver->m_ownNeighbors.data();
        m_numOwnLists = solver->m_ownNeighbors.size();
        m_externalLists = solver->m_externalNeighbors.data();
        m_numExternalLists = solver->m_externalNeighbors.size();
        m_supportRadius = static_cast<float>(solver->supportRadius());
        if (m_mixed)
            resolveInteractions();
    }

    // The per-particle work, shared by both ways of finding neighbours.

    void reset(AccuData& a, std::size_t i) const
    {
        a.sum = simd_float4();
        a.coarserSum = simd_float4();
        a.coarserSpacingSum = simd_float4();
        a.scriptingSampling = nullptr;
        a.rigidDensityRaw = 0.0f;
        const std::uint8_t f = loadFlag(m_flags, i);
        a.scripted = (f & kScriptedBits) != 0;
        a.fixedDensity = a.scripted && (f & kSummedScriptedBits) == 0;
        if (a.fixedDensity) {
            m_density[i] = static_cast<float>(restDensity(i));
            if (m_thermo)
                m_thermo->setParticleVolumeScaleFactor(static_cast<unsigned int>(i), 1.0f);
        }
    }

    void finishRigid(AccuData& a, std::size_t i, ThreadData& data) const
    {
        if (!a.scripted && a.scriptingSampling) {
            if (loadFlag(m_flags, i) != kDeleted)
                storeFlag(m_flags, i, kDrivenBySolid);
            m_velocity[i] = a.scriptingSampling->baseRigid()->getScriptedVelocityForNearbyFluidParticles(m_position[i]);
            data.stats.velocitiesChanged = true;
            a.scripted = true;
        }
        a.rigidDensityRaw = horizontalSum(a.sum) * m_rigidN;
        a.rigidDensity = a.rigidDensityRaw * m_massFactor;
        a.sum = simd_float4();
        if (a.rigidDensity > 1e-6f && !a.fixedDensity) {
            const std::uint8_t f = loadFlag(m_flags, i);
            if (f != kDeleted)
                storeFlag(m_flags, i, static_cast<std::uint8_t>(f | kBoundaryContact));
        }
    }

    void finishFluid(AccuData& a, std::size_t i, ThreadData& data) const
    {
        if (m_mixed)
            a.fluidDensity = mixedFluidDensity(a, i);
        else
            a.fluidDensity = (horizontalSum(a.sum) + 1.0f) * m_fluidN;
        if (a.fixedDensity)
            return;
        if (m_thermo)
            m_thermo->setParticleVolumeScaleFactor(
                static_cast<unsigned int>(i), 1.0f / (a.fluidDensity + a.rigidDensity));
        const float rel = std::max(a.rigidDensity + a.fluidDensity, std::min(a.rigidDensity + m_clampMin, m_clampMax));
        m_density[i] = static_cast<float>(static_cast<double>(rel) * restDensity(i));
        if (a.scripted)
            return;
        ++data.stats.unscriptedParticles;
        if (!m_deleteStuck)
            return;
        if (m_guard && (loadFlag(m_flags, i) & kProtected) != 0)
            return;
        const float relRaw = std::abs(m_massFactor - 1.0f) < 1e-6f
            ? rel
            : std::max(a.rigidDensityRaw + a.fluidDensity, std::min(a.rigidDensityRaw + m_clampMin, m_clampMax));
        // Snow that compacted plastically is denser than its rest density without being pressed into anything: the
        // density limit holds against the density its plastic volume ratio explains (a stretched snow's limit stays).
        const float compaction = m_plasticRatios ? std::min(1.0f, m_plasticRatios[i]) : 1.0f;
        const bool inSolid = static_cast<double>(a.rigidDensityRaw) > m_stuckThreshold;
        const bool stuck = inSolid
            || static_cast<double>(m_plasticRatios ? relRaw * compaction : relRaw) >= m_maxDensityThreshold;
        if (!stuck || (m_guard && nextToProtected(i)) || betweenSolids(i, inSolid))
            return;
        data.deletedRecords.push_back({ i, m_position[i], DeletedParticlesSerializer::StuckParticle });
        ++data.stats.deletedParticles;
        storeFlag(m_flags, i, kDeleted);
    }

    // Stored lists.

    /// The rigid sum over the boundary cells of the rigid section. The own list and the fluid section hold fluid
    /// particles, which have no sample volumes: they are never read as boundary cells, whatever the filter.
    void storedRigid(AccuData& a, const SPHEngine::CachedNeighborQuery::ParticleVisitor<AccuData, ThreadData>& v) const
    {
        if (!v.m_ownList || (m_rigidFilter.anyOf & kRigidSectionBits) == 0
            || (v.m_ownList->m_flags & NeighborIndices::ExternalRigid) == 0)
            return;
        const ExternalNeighborInfo& external = m_externalLists[v.m_index];
        const std::uint16_t rigidBegin = std::min(external.m_firstRigidGroup, external.m_size);
        const bool skipVirtual = a.scripted;
        external.forEachGroup(rigidBegin, external.m_size,
            [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                if (!m_rigidFilter.passes(v.m_masks->mask(object)))
                    return;
                const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                const RigidCell c = rigidCell(cell, skipVirtual);
                const NeighborList list { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count };
                const float* volumes = cell->volumeScales();
                const VirtualWallLayer layer
                    = VirtualWallLayer::of(*cell, m_rigidSpacing, static_cast<unsigned>(m_dimension));
                for (std::size_t k = 0; k < count; k += 4) {
                    const Gathered g = gather(c.m_positions, list, k, count);
                    alignas(16) float weight[4];
                    std::uint32_t j[4] = { 0, 0, 0, 0 };
                    bool valid[4] = { false, false, false, false };
                    for (std::size_t lane = 0; lane < 4; ++lane) {
                        valid[lane] = k + lane < count;
                        j[lane] = valid[lane] ? list[k + lane] : 0u;
                        weight[lane] = valid[lane] ? volumes[j[lane]] : 0.0f;
                    }
                    if (!c.m_skip) {
                        simd_float4 w = shape<K>(distances(g, v.m_position), m_rigidInverseRadius);
                        if (layer)
                            w = (w + behindWall(layer, g, v.m_position, j, valid)) * simd_float4(layer.m_volumeFactor);
                        a.sum += w * simd_float4(_mm_load_ps(weight)) * simd_float4(c.m_areaRatio);
                    }
                    if (c.m_drives)
                        a.scriptingSampling = cell;
                }
            });
    }

    void storedFluid(AccuData& a, const SPHEngine::CachedNeighborQuery::ParticleVisitor<AccuData, ThreadData>& v,
        ThreadData& data) const
    {
        if (!v.m_ownList)
            return;
        const NeighborIndices& own = *v.m_ownList;
        const std::uint16_t flags = own.m_flags;
        if (m_fluidFilter.passes(m_ownMask))
            storedFluidGroup(a, v.m_position, m_solver, NeighborList { own.m_indices, own.m_size }, data);
        const bool fluids
            = (m_fluidFilter.anyOf & kFluidSectionBits) != 0 && (flags & NeighborIndices::ExternalFluid) != 0;
        const bool rigids
            = (m_fluidFilter.anyOf & kRigidSectionBits) != 0 && (flags & NeighborIndices::ExternalRigid) != 0;
        if (!fluids && !rigids)
            return;
        const ExternalNeighborInfo& external = m_externalLists[v.m_index];
        const std::uint16_t rigidBegin = std::min(external.m_firstRigidGroup, external.m_size);
        const auto group = [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
            if (m_fluidFilter.passes(v.m_masks->mask(object)))
                storedFluidGroup(a, v.m_position, object,
                    NeighborList { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count }, data);
        };
        if (fluids)
            external.forEachGroup(0, rigidBegin, group);
        if (rigids)
            external.forEachGroup(rigidBegin, external.m_size, group);
    }

    // Tree traversal.

    void traverseNode(const SPHEngine::NeighborlessQuery::ParticleVisitor<AccuData, ThreadData>& v) const
    {
        using NeighborVisitor = SPHEngine::NeighborlessQuery::NeighborVisitor<AccuData, ThreadData>;
        ThreadData& data = v.m_threadData->m_value;
        const std::uint32_t first = v.m_node->m_begin;
        const std::uint32_t count = v.m_node->numElements();
        AccuData* records = v.m_scratch;
        for (std::uint32_t k = 0; k < count; ++k)
            reset(records[k], first + k);

        v.forNeighbors(m_rigidFilter, [&](const NeighborVisitor& nv) {
            if (nv.m_neighbor->m_type != ColliderObject::RigidSubsamplingObject)
                return;
            const auto* cell = static_cast<const RigidParticleSubsampling*>(nv.m_neighbor->m_object);
            const RigidCell c = rigidCell(cell, false);
            const bool virtualFluid = cell->baseRigid()->useAsVirtualFluidParticles();
            const float* volumes = cell->volumeScales();
            const VirtualWallLayer layer
                = VirtualWallLayer::of(*cell, m_rigidSpacing, static_cast<unsigned>(m_dimension));
            nv.processSphNeighbors([&](AccuData& a, const SPHEngine::NeighborLanes& lanes) {
                if (!(a.scripted && virtualFluid)) {
                    const simd_float4 weight(volumes[lanes.m_index[0]], volumes[lanes.m_index[1]],
                        volumes[lanes.m_index[2]], volumes[lanes.m_index[3]]);
                    const simd_float4 r = Math::sqrt(simd_float4(_mm_loadu_ps(lanes.m_distanceSquared)));
                    simd_float4 w = shape<K>(r, m_rigidInverseRadius);
                    if (layer)
                        w = (w + behindWall(layer, lanes)) * simd_float4(layer.m_volumeFactor);
                    a.sum += w * weight * simd_float4(c.m_areaRatio);
                }
                if (c.m_drives)
                    a.scriptingSampling = cell;
            });
        });
        for (std::uint32_t k = 0; k < count; ++k)
            finishRigid(records[k], first + k, data);

        if (m_mixed) {
            v.forNeighbors(m_fluidFilter, [&](const NeighborVisitor& nv) {
                const Interaction<K>* interaction = find(nv.m_neighbor->m_object);
                if (!interaction->m_kernel) {
                    noteMissing(*interaction, data);
                    return;
                }
                const Interaction<K> in = *interaction;
                nv.processSphNeighborsExcludingCoincidentInLeaf(
                    [&](AccuData& a, const SPHEngine::NeighborLanes& lanes) {
                        const simd_float4 r = Math::sqrt(simd_float4(_mm_loadu_ps(lanes.m_distanceSquared)));
                        addMixed(a, shape<K>(r, in.m_inverseRadius) * simd_float4(in.m_scale), in);
                    });
            });
        } else {
            v.forNeighbors(m_fluidFilter, [&](const NeighborVisitor& nv) {
                nv.processSphNeighborsExcludingCoincidentInLeaf(
                    [&](AccuData& a, const SPHEngine::NeighborLanes& lanes) {
                        const simd_float4 r = Math::sqrt(simd_float4(_mm_loadu_ps(lanes.m_distanceSquared)));
                        a.sum += shape<K>(r, m_fluidInverseRadius);
                    });
            });
        }
        for (std::uint32_t k = 0; k < count; ++k)
            finishFluid(records[k], first + k, data);
    }

private:
    /// The kernel weights of the partners behind four boundary particles of a backed wall (VirtualWallLayer),
    /// seen from the particle at `p`.
    simd_float4 behindWall(const VirtualWallLayer& layer, const Gathered& g, const vec3f& p,
        const std::uint32_t (&j)[4], const bool (&valid)[4]) const
    {
        Math::vec3s offset;
        simd_float4 weight;
        layer.offsets(j, valid, offset, weight);
        const Math::vec3s delta(simd_float4(p[0]) - g.x, simd_float4(p[1]) - g.y, simd_float4(p[2]) - g.z);
        return partnerShape(VirtualWallLayer::toPartner(delta, offset)) * weight;
    }

    /// The same for the four lanes of a tree traversal, whose offsets run from the particle to its neighbours.
    simd_float4 behindWall(const VirtualWallLayer& layer, const SPHEngine::NeighborLanes& lanes) const
    {
        static constexpr bool kAll[4] = { true, true, true, true };
        Math::vec3s offset;
        simd_float4 weight;
        layer.offsets(lanes.m_index, kAll, offset, weight);
        const Math::vec3s delta(-simd_float4(_mm_loadu_ps(lanes.m_dx)), -simd_float4(_mm_loadu_ps(lanes.m_dy)),
            -simd_float4(_mm_loadu_ps(lanes.m_dz)));
        return partnerShape(VirtualWallLayer::toPartner(delta, offset)) * weight;
    }

    simd_float4 partnerShape(const Math::vec3s& r) const
    {
        return shape<K>(Math::sqrt((r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]), m_rigidInverseRadius);
    }

    /// What the rigid sum needs of one boundary cell.
    struct RigidCell
    {
        const vec3f* m_positions;
        float m_areaRatio;
        bool m_skip;
        bool m_drives;
    };

    RigidCell rigidCell(const RigidParticleSubsampling* cell, bool scripted) const
    {
        const SphRigid* solid = cell->baseRigid();
        const float ratio = static_cast<float>(cell->sampling()->getSpacing()) / m_rigidSpacing;
        return { cell->positionRef().data(), ratio * ratio, scripted && solid->useAsVirtualFluidParticles(),
            m_primaryPass && solid->drivesNearbyFluidParticles() };
    }

    double restDensity(std::size_t i) const
    {
        return m_restDensities ? static_cast<double>(m_restDensities[i]) : m_restDensity;
    }

    void storedFluidGroup(AccuData& a, const vec3f& p, const ParticleColliderInterface* object,
        const NeighborList& list, ThreadData& data) const
    {
        const std::size_t count = list.size();
        const vec3f* positions = object->positionRef().data();
        if (!m_mixed) {
            simd_float4 sum;
            std::size_t k = 0;
            for (; k + 4 <= count; k += 4)
                sum += shape<K>(distances(gatherFull(positions, list, k), p), m_fluidInverseRadius);
            if (k < count)
                sum += shape<K>(distances(gatherTail(positions, list, k, count), p), m_fluidInverseRadius);
            a.sum += sum;
            return;
        }
        const Interaction<K>* interaction = find(object);
        if (!interaction->m_kernel) {
            noteMissing(*interaction, data);
            return;
        }
        const Interaction<K> in = *interaction;
        for (std::size_t k = 0; k < count; k += 4)
            addMixed(a,
                shape<K>(distances(gather(positions, list, k, count), p), in.m_inverseRadius) * simd_float4(in.m_scale),
                in);
    }

    static void addMixed(AccuData& a, simd_float4 c, const Interaction<K>& in)
    {
        a.sum += c;
        a.coarserSum += simd_float4(in.m_coarser) * c;
        a.coarserSpacingSum += simd_float4(in.m_coarser * in.m_spacing) * c;
    }

    static void noteMissing(const Interaction<K>& interaction, ThreadData& data)
    {
        if (!data.missingPairwiseKernel)
            data.missingPairwiseKernel = interaction.m_solver;
    }

    /// The fluid density across resolutions: the plain sum with the own self term up to 0.8, above it a self term
    /// of a smoothing length blended towards the coarser neighbours' spacing.
    float mixedFluidDensity(AccuData& a, std::size_t i) const
    {
        const float sum = horizontalSum(a.sum);
        const float plain = sum + m_fluidN;
        float fluid = plain;
        if (plain > 0.8f) {
            const float coarser = horizontalSum(a.coarserSum);
            const float t = (coarser - 0.25f) / 0.85f;
            float omega = 0.0f;
            if (t >= 1.0f)
                omega = 1.0f;
            else if (t > 0.0f && t * t * t > 1e-6f)
                omega = t * t * t;
            const double h = m_spacing;
            float blended = static_cast<float>(h);
            if (omega > 0.0f) {
                const double k = horizontalSum(a.coarserSpacingSum) / coarser;
                const double target = std::max(0.64 * std::max(k, h) + 0.36 * std::min(k, h), 0.82 * std::max(k, h));
                blended = static_cast<float>(h * (1.0 - omega) + target * omega);
            }
            const float g = (plain - 0.8f) / 0.19999999f;
            const float effective = g >= 1.0f ? blended : g * blended + (1.0f - g) * static_cast<float>(h);
            const double radius = static_cast<double>(effective) * m_supportFactor;
            const float inverse = static_cast<float>(1.0 / radius);
            const float self = static_cast<float>(
                m_sigma * std::pow(h * static_cast<double>(inverse), static_cast<double>(m_dimension)));
            fluid = std::max(0.8f, sum + self);
        }
        const std::uint8_t f = loadFlag(m_flags, i);
        if (m_autoRefinement && (f & kScriptedBits) == 0
            && static_cast<double>(fluid) + static_cast<double>(a.rigidDensity) < m_refineThreshold) {
            if (f != kDeleted)
                storeFlag(m_flags, i, static_cast<std::uint8_t>(f | kRefinementCandidate));
        } else {
            storeFlag(m_flags, i, static_cast<std::uint8_t>(f & ~kRefinementCandidate));
        }
        return fluid;
    }

    /// A stuck particle next to a protected one is spared: the own list, when the own solver passes the fluid
    /// filter, and the fluid section groups passing it are read, in either neighbour mode.
    bool nextToProtected(std::size_t i) const
    {
        if (i >= m_numOwnLists)
            return false;
        const NeighborIndices& own = m_ownLists[i];
        if (m_fluidFilter.passes(m_ownMask)) {
            const NeighborList list { own.m_indices, own.m_size };
            for (std::size_t k = 0; k < list.size(); ++k)
                if ((loadFlag(m_flags, list[k]) & kProtected) != 0)
                    return true;
        }
        if ((own.m_flags & NeighborIndices::ExternalFluid) == 0)
            return false;
        const ExternalNeighborInfo& external = m_externalLists[i];
        bool found = false;
        external.forEachGroup(0, std::min(external.m_firstRigidGroup, external.m_size),
            [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                if (found || !m_fluidFilter.passes(object->objectMask()))
                    return;
                const auto* solver = dynamic_cast<const ParticleSolver*>(object);
                if (!solver)
                    return;
                std::uint8_t* flags = const_cast<ParticleSolver*>(solver)->particleStates();
                for (std::size_t k = 0; k < count && !found; ++k)
                    found = (loadFlag(flags, external.groupEntry(offset, k)) & kProtected) != 0;
            });
        return found;
    }

    /// A particle squeezed between the faces of two solids closing on each other is not stuck in either: the
    /// position step keeps it between them and lets it out along the gap (SolidGap). One pressed together with
    /// the liquid beside two solids (in front of a solid's edge driven along another) but not into either is
    /// liquid too, which its pressure spreads again.
    bool betweenSolids(std::size_t i, bool inSolid) const
    {
        if (m_dimension != 3 || i >= m_numOwnLists || i >= m_numExternalLists
            || (m_ownLists[i].m_flags & NeighborIndices::ExternalRigid) == 0)
            return false;
        const ExternalNeighborInfo& external = m_externalLists[i];
        if (!inSolid)
            return SolidGap::listsTwoSolids(external);
        SolidGap::Faces faces;
        return SolidGap::between(m_position[i], external, m_supportRadius, static_cast<float>(m_spacing), faces);
    }

    /// The interaction of every fluid of the collider, looked up per neighbour group by address.
    void resolveInteractions()
    {
        m_interactions = std::make_shared<std::vector<Interaction<K>>>();
        m_unknown.m_kernel = &m_kernels->own();
        m_unknown.m_inverseRadius = m_fluidInverseRadius;
        m_unknown.m_scale = m_fluidN;
        m_unknown.m_spacing = static_cast<float>(m_spacing);
        auto* collider = dynamic_cast<BVHCollider*>(m_solver->m_collider);
        if (!collider)
            return;
        for (const auto& object : collider->fluidObjects()) {
            Interaction<K> in = m_unknown;
            in.m_provider = object->m_object;
            const auto* other = dynamic_cast<const SphSolver*>(object->m_object);
            in.m_solver = other;
            if (other && other != m_solver && other->spacing() != m_spacing) {
                const K* pairwise = m_kernels->pairwise().get(other->uniqueID());
                in.m_kernel = pairwise;
                if (pairwise) {
                    const double g = other->particleVolume()
                        / std::pow(pairwise->spacing(), static_cast<double>(pairwise->dimension()));
                    in.m_inverseRadius = simd_float4(pairwise->inverseSupportRadius());
                    in.m_scale = pairwise->radiusAgnosticValueCoefficient() * static_cast<float>(g);
                }
                in.m_coarser = other->spacing() > m_spacing ? 1.0f : 0.0f;
                in.m_spacing = static_cast<float>(other->spacing());
            }
            m_interactions->push_back(in);
        }
    }

    /// Providers outside the collider's fluid list (none in a consistent scene) count with the own kernel.
    const Interaction<K>* find(const ParticleColliderInterface* provider) const
    {
        for (const Interaction<K>& in : *m_interactions)
            if (in.m_provider == provider)
                return &in;
        return &m_unknown;
    }

    SphSolver* m_solver;
    const Kernel::KernelSet<K>* m_kernels;
    FilterMask m_fluidFilter;
    FilterMask m_rigidFilter;
    bool m_primaryPass;
    bool m_deleteStuck;
    bool m_guard;
    bool m_autoRefinement = false;
    bool m_mixed = false;
    float m_fluidN = 0.0f;
    float m_rigidN = 0.0f;
    simd_float4 m_fluidInverseRadius;
    simd_float4 m_rigidInverseRadius;
    float m_rigidSpacing = 0.0f;
    float m_massFactor = 1.0f;
    float m_clampMin = 0.0f;
    float m_clampMax = 0.0f;
    double m_stuckThreshold = 0.0;
    double m_maxDensityThreshold = 0.0;
    const float* m_plasticRatios = nullptr;
    double m_refineThreshold = 0.0;
    double m_spacing = 0.0;
    double m_supportFactor = 0.0;
    std::int64_t m_dimension = 3;
    double m_sigma = 0.0;
    std::uint32_t m_ownMask = 0;
    float* m_density = nullptr;
    std::uint8_t* m_flags = nullptr;
    vec3f* m_velocity = nullptr;
    const vec3f* m_position = nullptr;
    const float* m_restDensities = nullptr;
    double m_restDensity = 0.0;
    ThermoBaseSolver* m_thermo = nullptr;
    const NeighborIndices* m_ownLists = nullptr;
    std::size_t m_numOwnLists = 0;
    const ExternalNeighborInfo* m_externalLists = nullptr;
    std::size_t m_numExternalLists = 0;
    float m_supportRadius = 0.0f;
    std::shared_ptr<std::vector<Interaction<K>>> m_interactions;
    Interaction<K> m_unknown;
};

template <class Queue, class K>
void queueSummation(
    Queue& queue, const SPHEngine::QueryObject& query, const DensityPass<K>& pass, bool useStoredNeighbors)
{
    if (useStoredNeighbors) {
        SPHEngine::CachedNeighborQuery::queueProcessParticles<AccuData>(
            queue, query, [pass](const SPHEngine::CachedNeighborQuery::ParticleVisitor<AccuData, ThreadData>& v) {
                AccuData& a = *v.m_value;
                ThreadData& data = v.m_threadData->m_value;
                pass.reset(a, v.m_index);
                pass.storedRigid(a, v);
                pass.finishRigid(a, v.m_index, data);
                pass.storedFluid(a, v, data);
                pass.finishFluid(a, v.m_index, data);
            });
        return;
    }
    SPHEngine::NeighborlessQuery::queueProcessParticles<AccuData>(queue, query,
        [pass](const SPHEngine::NeighborlessQuery::ParticleVisitor<AccuData, ThreadData>& v) { pass.traverseNode(v); });
}

// The closed-domain correction.

using CensusStats = SphDensityUpdate::PerSolverCorrectionStats;

/// The per-thread census counts of a list start at zero.
struct ZeroCensus
{
    CensusStats operator()(int) const { return {}; }
};

/// Below this magnitude the closed-domain factor changes no density.
constexpr double kNegligibleFactor = 2.220446049250313e-15;
/// Densities are raised up to this multiple of the rest density.
constexpr double kCorrectionCap = 1.002;

/// The scene state of a solver; a solver outside a scene reads that of a scene just reset (time 0, step 0.01).
const SceneState& sceneStateOf(const SphSolver& solver)
{
    static const SceneState kNoScene;
    return solver.scene() ? solver.currentSceneState() : kNoScene;
}

/// The lanes of the gradient sum of one particle.
struct GradientSum
{
    simd_float4 x, y, z;
};

/// How the particles of one fluid provider enter the census of a solver: the cubic-spline kernel's inverse
/// support radius and its gradient normalisation times the weight of the provider's particle size.
struct CensusInteraction
{
    const ParticleColliderInterface* m_provider = nullptr;
    /// False for a provider that fails the filter, is no SPH solver or has another spacing without a pairwise
    /// kernel: its particles add nothing.
    bool m_counts = false;
    simd_float4 m_inverseRadius;
    float m_scale = 0.0f;
};

/// The hole census of one particle of one solver, over its stored lists; fixed when the list is built.
class HoleCensus
{
public:
    HoleCensus(SphSolver& solver, const FilterMask& filter, const std::uint8_t* flags, const vec3f* positions)
        : m_flags(flags)
        , m_positions(positions)
        , m_ownLists(solver.m_ownNeighbors.data())
        , m_numOwnLists(solver.m_ownNeighbors.size())
        , m_externalLists(solver.m_externalNeighbors.data())
        , m_spacing(solver.spacing())
        , m_threshold(solver.holeDetectionThreshold())
        , m_interactions(std::make_shared<std::vector<CensusInteraction>>())
    {
        const Kernel::CubicSplineKernel& own = solver.cubicSplineKernels().own();
        m_own.m_provider = &solver;
        m_own.m_counts = filter.passes(solver.objectMask());
        m_own.m_inverseRadius = simd_float4(own.inverseSupportRadius());
        m_own.m_scale = own.radiusAgnosticGradientCoefficient();
        if (auto* collider = dynamic_cast<BVHCollider*>(solver.m_collider))
            for (const auto& object : collider->fluidObjects())
                m_interactions->push_back(interaction(solver, object->m_object, filter));
    }

    void operator()(std::size_t i, CensusStats& stats) const
    {
        const std::uint8_t f = m_flags[i];
        if (f == kDeleted || (f & kScriptedBits) != 0 || i >= m_numOwnLists)
            return;
        const NeighborIndices own = m_ownLists[i];
        // Particles next to solid boundaries are never counted: their fluid gradient says nothing about holes.
        if ((own.m_flags & NeighborIndices::ExternalRigid) != 0)
            return;
        const vec3f p = m_positions[i];
        GradientSum g;
        if (m_own.m_counts)
            accumulate(g, p, m_positions, NeighborList { own.m_indices, own.m_size }, m_own);
        if ((own.m_flags & NeighborIndices::ExternalFluid) != 0) {
            const ExternalNeighborInfo external = m_externalLists[i];
            external.forEachGroup(0, std::min(external.m_firstRigidGroup, external.m_size),
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                    const CensusInteraction* in = find(object);
                    if (in && in->m_counts)
                        accumulate(g, p, object->positionRef().data(),
                            NeighborList { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count },
                            *in);
                });
        }
        const float gx = horizontalSum(g.x);
        const float gy = horizontalSum(g.y);
        const float gz = horizontalSum(g.z);
        const float magnitude = std::sqrt(gx * gx + gy * gy + gz * gz);
        const auto z = static_cast<double>(static_cast<float>(static_cast<double>(magnitude) * m_spacing));
        if (z > m_threshold)
            stats.holeCount += 1.0;
        if (z > 0.75 * m_threshold)
            stats.nearHoleCount += 1.0;
    }

private:
    static CensusInteraction interaction(
        const SphSolver& solver, const ParticleColliderInterface* provider, const FilterMask& filter)
    {
        CensusInteraction in;
        in.m_provider = provider;
        const auto* other = dynamic_cast<const SphSolver*>(provider);
        if (!other || !filter.passes(provider->objectMask()))
            return in;
        const Kernel::CubicSplineKernel* kernel = &solver.cubicSplineKernels().own();
        float weight = 1.0f;
        if (other->spacing() != solver.spacing()) {
            kernel = solver.cubicSplineKernels().pairwise().get(other->uniqueID());
            if (!kernel)
                return in;
            const auto volumeRatio = static_cast<float>(
                other->particleVolume() / std::pow(kernel->spacing(), static_cast<double>(kernel->dimension())));
            weight = static_cast<float>(solver.levelInterfaceGradientScale()) * volumeRatio;
        }
        in.m_counts = true;
        in.m_inverseRadius = simd_float4(kernel->inverseSupportRadius());
        in.m_scale = kernel->radiusAgnosticGradientCoefficient() * weight;
        return in;
    }

    /// Σ r × F(q) × scale / |r| over the listed particles, four at a time; padded lanes lie far outside the support.
    static void accumulate(
        GradientSum& g, const vec3f& p, const vec3f* positions, const NeighborList& list, const CensusInteraction& in)
    {
        const std::size_t count = list.size();
        const simd_float4 scale(in.m_scale);
        for (std::size_t k = 0; k < count; k += 4) {
            const Gathered n = gather(positions, list, k, count);
            const simd_float4 dx = n.x - simd_float4(p[0]);
            const simd_float4 dy = n.y - simd_float4(p[1]);
            const simd_float4 dz = n.z - simd_float4(p[2]);
            const simd_float4 r = Math::sqrt((dx * dx + dy * dy) + dz * dz);
            const simd_float4 q = r * in.m_inverseRadius;
            const simd_float4 inside = (r > simd_float4(1e-6f)) & (q < simd_float4(1.0f));
            // Lanes outside the support may divide by zero; the mask drops them.
            const simd_float4 factor
                = Math::select(inside, Kernel::Smoothing::CubicSpline::shapeDerivative(q) * scale / r, simd_float4());
            g.x += dx * factor;
            g.y += dy * factor;
            g.z += dz * factor;
        }
    }

    const CensusInteraction* find(const ParticleColliderInterface* provider) const
    {
        for (const CensusInteraction& in : *m_interactions)
            if (in.m_provider == provider)
                return &in;
        return nullptr;
    }

    const std::uint8_t* m_flags;
    const vec3f* m_positions;
    const NeighborIndices* m_ownLists;
    std::size_t m_numOwnLists;
    const ExternalNeighborInfo* m_externalLists;
    double m_spacing;
    double m_threshold;
    CensusInteraction m_own;
    std::shared_ptr<std::vector<CensusInteraction>> m_interactions;
};

/// Logs `factor` into the solver's closed-domain statistic, registering a dimensionless float item when there is
/// none. An item of another kind under the name keeps its values.
void logClosedDomainFactor(SphSolver& solver, const StatisticMetaInfo::Identifier& id, float factor)
{
    using FactorItem = StatisticRegisterItem<units::dimensionless::scalar, float>;
    StatisticRegisterItemBase* existing = solver.getBaseByIdentifier(id);
    auto* item = dynamic_cast<FactorItem*>(existing);
    if (!item) {
        if (existing)
            return;
        item = solver.registerStatistic<units::dimensionless::scalar, float>(id, " ");
    }
    item->updateForAverageReduction();
    item->logFloat(factor);
}

} // namespace

SphDensityUpdate::SphDensityUpdate(std::string name)
    : CompositeGenericStep<SphSolver*>(std::move(name))
{ }

SphDensityUpdate::~SphDensityUpdate() = default;

namespace {

/// The snow's plastic volume ratios where its solver holds them enabled, else null.
const float* plasticRatios(SphSolver& solver)
{
    const auto* ratios = dynamic_cast<const BufferSet::TypedBuffer<float>*>(
        solver.particleColumns().getRawBuffer("plastic_defgraddet", true));
    return ratios && ratios->isEnabled() && ratios->size() >= solver.getNumParticles() ? ratios->typedData() : nullptr;
}

} // namespace

std::unique_ptr<ParallelUtils::AbstractQueue> SphDensityUpdate::computeFluidParticleDensity(SphSolver* solver,
    ParticleWorldState& state, bool useStoredNeighbors, const FilterMask& fluidFilter, const FilterMask& rigidFilter,
    bool primaryPass, const StatsCallback& statsCallback, bool deleteStuckParticles, bool useNeighborGuard)
{
    solver->setupOwnQueryObject();
    SPHEngine::QueryObject& query = solver->m_ownQuery;
    query.m_chunkSize = kChunkSize;
    query.m_chunkCount = (query.m_total + kChunkSize - 1) / kChunkSize;
    const SolverColumns columns { solver->m_densities.data(), solver->m_flags.data(), solver->m_velocities.data(),
        solver->m_positions.data(), solver->usePerParticleRestDensity() ? solver->m_restDensities.data() : nullptr,
        solver->thermodynamicsActive() ? solver->m_thermoSolver.get() : nullptr, plasticRatios(*solver) };

    auto queue = SPHEngine::createQueue([](int) { return ThreadData {}; }, OMP::get_max_threads());
    const auto summation = [&](const auto& kernels) {
        using K = std::decay_t<decltype(kernels.own())>;
        queueSummation(*queue, query,
            DensityPass<K>(solver, columns, kernels, fluidFilter, rigidFilter, primaryPass, deleteStuckParticles,
                useNeighborGuard),
            useStoredNeighbors);
    };
    if (query.m_chunkCount > 0) {
        switch (solver->densityKernelType()) {
        case SphSolver::DensityKernelType::CubicSpline:
            summation(solver->cubicSplineKernels());
            break;
        case SphSolver::DensityKernelType::WendlandC6:
            summation(solver->wendlandC6Kernels());
            break;
        case SphSolver::DensityKernelType::WendlandC6_24:
            summation(solver->wendlandC6_24Kernels());
            break;
        default:
            // A stored type outside the three selects no kernel: nothing is summed.
            break;
        }
    }

    // One message per list however many threads met a neighbour solver without its pairwise kernel; the fold runs
    // under one critical section, so the flag needs no lock.
    auto logged = std::make_shared<bool>(false);
    const std::string name = solver->objectName().toStdString();
    queue->addFold(
        [statsCallback, logged, name](auto& local) {
            ThreadData& data = local.m_value;
            if (data.missingPairwiseKernel && !*logged) {
                *logged = true;
                logCritical("No pairwise kernel of " + name + " for the liquid "
                    + data.missingPairwiseKernel->objectName().toStdString()
                    + " of another spacing: its particles take no part in the densities of " + name + ".");
            }
            if (statsCallback)
                statsCallback(data.stats, data.deletedRecords);
        },
        ParallelUtils::FoldUnordered);
    if (deleteStuckParticles) {
        queue->addEach([solver](auto& local) {
            const vec3f far(kFar, kFar, kFar);
            for (const DeletedParticlesSerializer::ParticleData& record : local.m_value.deletedRecords) {
                if (record.m_index < solver->m_ownNeighbors.size())
                    solver->m_ownNeighbors[record.m_index] = kEmptyNeighborIndices;
                solver->m_positions[record.m_index] = far;
            }
        });
    }
    state.markAsModified(BufferGroup("Fluids", "Density"));
    return queue;
}

std::unique_ptr<ParallelUtils::AbstractQueue> SphDensityUpdate::computeHoleCensus(
    SphSolver* solver, ParticleWorldState& state, const FilterMask& fluidFilter, PerSolverCorrectionStats* result)
{
    auto list
        = std::make_unique<ParallelUtils::OpList<unsigned char, ZeroCensus>>(OMP::get_max_threads(), ZeroCensus {});
    const HoleCensus census(*solver, fluidFilter, solver->m_flags.data(), solver->m_positions.data());
    solver->mapSimulationParticlesWithLocalData(state, {}, {}, list, census, ParallelUtils::ScheduleHints {});
    list->addFold(
        [result](CensusStats& local) {
            result->holeCount += local.holeCount;
            result->nearHoleCount += local.nearHoleCount;
        },
        ParallelUtils::FoldUnordered);
    return list;
}

double SphDensityUpdate::adjustClosedDomainFactor(
    double factor, double step, const PerSolverCorrectionStats& census, double factorMax)
{
    if (census.holeCount > 8.0)
        factor += step;
    else if (census.nearHoleCount < 1.0)
        factor -= step;
    return std::max(std::min(factor, factorMax), 0.0);
}

void SphDensityUpdate::runCorrectionForClosedDomains(ParticleWorldState& state)
{
    if (m_instances.empty())
        return;
    SphSolver* lead = m_instances.front();
    if (!lead->optimizeForClosedDomain() || !lead->enableDensityCorrectionForClosedDomain())
        return;
    const StatisticMetaInfo::Identifier id(m_closedDomainStatisticName, StatisticType::None());

    if (!m_closedDomainFactorsInitialized) {
        const auto time = static_cast<float>(sceneStateOf(*lead).m_time);
        double factor = lead->loadStatisticNew(id, time, true).value_or(0.0f);
        std::vector<PerSolverCorrectionStats> counts(m_instances.size());
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
        lists.reserve(m_instances.size());
        for (std::size_t k = 0; k < m_instances.size(); ++k)
            lists.push_back(computeHoleCensus(m_instances[k], state, m_fluidFilterMask, &counts[k]));
        ParallelUtils::mergedExecution(lists);

        double step = std::numeric_limits<double>::max();
        PerSolverCorrectionStats total;
        for (std::size_t k = 0; k < m_instances.size(); ++k) {
            const double ratio = sceneStateOf(*m_instances[k]).m_timeStep / m_instances[k]->spacing();
            step = std::min(step, ratio < 1.0 ? 1e-4 * ratio : 1e-4);
            total.holeCount += counts[k].holeCount;
            total.nearHoleCount += counts[k].nearHoleCount;
        }
        factor = adjustClosedDomainFactor(factor, step, total, lead->densityScaleMax());
        for (SphSolver* solver : m_instances)
            logClosedDomainFactor(*solver, id, static_cast<float>(factor));
        m_closedDomainFactorsInitialized = true;
    }

    // The factor applied is the one recorded at the solver's time, never the one just logged.
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
    for (SphSolver* solver : m_instances) {
        const std::optional<float> loaded
            = solver->loadStatisticNew(id, static_cast<float>(sceneStateOf(*solver).m_time), true);
        if (!loaded || std::abs(static_cast<double>(*loaded)) < kNegligibleFactor)
            continue;
        const double factor = *loaded;
        auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
        float* densities = solver->m_densities.data();
        const std::uint8_t* flags = solver->m_flags.data();
        solver->mapSimulationParticles(
            state, { "Density" }, {}, list,
            [solver, densities, flags, factor](std::size_t i) {
                const std::uint8_t f = flags[i];
                if (f == kDeleted || (f & kScriptedBits) != 0)
                    return;
                const double rest = solver->getParticleRestDensity(i);
                const auto cap = static_cast<float>(kCorrectionCap * rest);
                if (densities[i] < cap)
                    densities[i] = static_cast<float>(
                        std::min(static_cast<double>(cap), rest * factor + static_cast<double>(densities[i])));
            },
            ParallelUtils::ScheduleHints {});
        lists.push_back(std::move(list));
    }
    ParallelUtils::mergedExecution(lists);
}

} // namespace Merix::Core
