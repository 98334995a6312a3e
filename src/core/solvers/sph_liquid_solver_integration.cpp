// The liquid's semi-implicit Euler step, as two passes (the velocity with its CFL and high-pressure rules, then the
// position with the new velocity), and the time step a liquid allows.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/liquid_integration_groups.h"
#include "core/solvers/solid_gap.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/steps/particle_world_state.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

// The NaN rules of the time-step minima and the strict comparisons of the safety rules need IEEE arithmetic.
#ifdef __FAST_MATH__
#error "The liquid's integration and time-step limits must be compiled without -ffast-math."
#endif

namespace Merix::Core {

// Named, so that the constants cannot meet those of other files in one unity batch.
namespace LiquidIntegration {

using DeletedRecords = std::vector<DeletedParticlesSerializer::ParticleData>;

constexpr float kFar = 9999999.0f;
constexpr std::uint8_t kBoundaryContact = 0x20;
/// Below this a time-step limit counts as zero and stops the simulation.
constexpr double kZeroTimestep = 1e-10;

using HookAddress = void (*)(SphLiquidSolver*, std::size_t, double);

/// Particles per block of the passes: the unit of the map; blocks are stepped in groups.
constexpr std::size_t kBlock = 1024;
static_assert(kBlock / kGroup <= kMaxGroupsPerRun, "one velocity loop call covers a block");

std::size_t blockCount(std::size_t count)
{
    return (count + kBlock - 1) / kBlock;
}

/// The largest component magnitude the bound search starts from: three of its squares stay finite in float.
constexpr float kLargestBound = 1e19f;

static_assert(sizeof(Math::vec3f) == 3 * sizeof(float), "the group loops read vec3f columns as float arrays");

/// The per-particle step, component by component, as the group loops round it.
inline void addScaled(Math::vec3f& target, const Math::vec3f& source, double dt)
{
    for (int k = 0; k < 3; ++k)
        target[k] += static_cast<float>(static_cast<double>(source[k]) * dt);
}

/// The layer's position rule over [begin, end); particles marked deleted stay where they are.
inline void movePositions(std::size_t begin, std::size_t end, double dt, const std::uint8_t* flags,
    const Math::vec3f* velocities, Math::vec3f* positions)
{
    const std::size_t last = begin + (end - begin) / kGroup * kGroup;
    std::size_t i = begin;
    while (i < last) {
        i = movePositionGroups(
            flags, reinterpret_cast<const float*>(velocities), reinterpret_cast<float*>(positions), dt, i, last);
        if (i == last)
            break;
        // The group at i holds a deleted particle.
        for (const std::size_t groupEnd = i + kGroup; i < groupEnd; ++i)
            if (flags[i] != kDeleted)
                addScaled(positions[i], velocities[i], dt);
    }
    for (; i < end; ++i)
        if (flags[i] != kDeleted)
            addScaled(positions[i], velocities[i], dt);
}

/// The largest float f with (double)f <= limit: for a float p, p > f exactly when (double)p > limit.
inline float floatBelow(double limit)
{
    float f = static_cast<float>(limit);
    if (static_cast<double>(f) > limit)
        f = std::nextafter(f, -std::numeric_limits<float>::infinity());
    return f;
}

/// A bound b on the velocity component magnitudes such that a particle whose three components are all at most b
/// in magnitude moves at most `limit` in dt, squares, sums, root and product rounded as the CFL rule rounds them:
/// its float speed is at most √((b² + b²) + b²) in float, since rounded products, sums and roots never decrease.
/// Below the exact bound by a few floats at most; -1 (every group is checked particle by particle) when no such
/// bound is found near the guess.
inline float velocityComponentBound(double limit, double dt, bool ruleActive)
{
    if (!ruleActive)
        return std::numeric_limits<float>::infinity();
    const auto safe = [limit, dt](float b) {
        const float square = b * b;
        return !(static_cast<double>(std::sqrt((square + square) + square)) * dt > limit);
    };
    if (!(limit >= 0.0) || !(dt > 0.0))
        return -1.0f;
    float b = static_cast<float>(std::min(limit / dt / std::sqrt(3.0), double { kLargestBound }));
    for (int attempt = 0; attempt < 64; ++attempt) {
        if (b >= 0.0f && safe(b))
            return b;
        b = std::nextafter(b, 0.0f);
    }
    return -1.0f;
}

/// The velocity pass's per-particle work, with a group form that gives the same results: a group of 16 particles
/// without deleted, prescribed or over-pressured ones is stepped in one vector loop, and the CFL rule is applied
/// particle by particle only in a group where some new velocity component exceeds the bound of the rule.
struct VelocityPass
{
    SphLiquidSolver* solver = nullptr;
    double dt = 0.0;
    double allowed = 0.0;
    double allowedAtBoundary = 0.0;
    double pressureLimit = 0.0;
    ParticleSolver::CFLViolationHandling handling = ParticleSolver::Ignore;
    bool halfAtBoundary = false;
    bool deleteHighPressure = false;
    bool callHook = false;
    /// Whether the eight-lane vector loop runs.
    bool wide = false;
    /// `pressure > pressureThreshold` in float is `(double)pressure > pressureLimit`.
    float pressureThreshold = 0.0f;
    /// A particle none of whose new velocity components exceeds this in magnitude cannot violate the CFL rule.
    float componentBound = 0.0f;
    std::uint8_t* flags = nullptr;
    Math::vec3f* velocities = nullptr;
    const Math::vec3f* accelerations = nullptr;
    Math::vec3f* positions = nullptr;
    const float* pressures = nullptr;
    float* temperatures = nullptr;
    const float* temperatureChanges = nullptr;
    /// The neighbour lists of the first `listed` particles (the collider's, from this step's start).
    const NeighborIndices* lists = nullptr;
    const ExternalNeighborInfo* external = nullptr;
    std::size_t listed = 0;

    void remove(std::size_t i, DeletedParticlesSerializer::DeletionCriterion criterion, DeletedRecords& deleted) const
    {
        deleted.push_back({ i, positions[i], criterion });
        flags[i] = kDeleted;
        positions[i] = Math::vec3f(kFar, kFar, kFar);
    }

    /// Whether particle i lists boundary samples of a solid (a body's or a tank's) among its neighbours. Read only
    /// for a particle that breaks its limit; lists shorter than the liquid (not built yet) count as none.
    bool listsSolid(std::size_t i) const
    {
        if (i >= listed || (lists[i].m_flags & NeighborIndices::ExternalRigid) == 0)
            return false;
        const ExternalNeighborInfo& info = external[i];
        if (info.m_firstRigidGroup == ExternalNeighborInfo::kNoRigidGroup || info.m_firstRigidGroup >= info.m_size)
            return false;
        bool found = false;
        info.forEachGroup(info.m_firstRigidGroup, info.m_size,
            [&found](const ParticleColliderInterface*, std::uint16_t, std::uint16_t count) { found |= count != 0; });
        return found;
    }

    /// The CFL rule on the stored new velocity of particle i, whose "Flags" byte before the pass was `flag`. A
    /// particle next to a solid is slowed to the limit rather than deleted: that limit is what keeps it from
    /// stepping through the solid's layer, and the solid's squeeze (a heavy body landing, liquid driven into a gap)
    /// is no reason to lose it. Next to a solid means in boundary contact, or listing a solid's samples within the
    /// liquid's support though none lies within the boundary kernel's reach (a particle thrown along a closing
    /// gap's rim): that one keeps the plain limit, to which it is slowed. Only a particle that lists no solid
    /// (free in the air or in the bulk) is deleted.
    void applyCflRule(std::size_t i, std::uint8_t flag, DeletedRecords& deleted) const
    {
        const bool atBoundary = (flag & kBoundaryContact) != 0;
        const double limit = halfAtBoundary && atBoundary ? allowedAtBoundary : allowed;
        Math::vec3f& v = velocities[i];
        const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        const double moved = static_cast<double>(speed) * dt;
        if (!(moved > limit))
            return;
        if (handling == ParticleSolver::DeleteParticles && !atBoundary && !listsSolid(i)) {
            remove(i, DeletedParticlesSerializer::CflViolation, deleted);
            return;
        }
        const double factor = limit / moved;
        for (int k = 0; k < 3; ++k)
            v[k] = static_cast<float>(static_cast<double>(v[k]) * factor);
    }

    void particle(std::size_t i, DeletedRecords& deleted) const
    {
        const std::uint8_t flag = flags[i];
        if (flag == kDeleted || (flag & kPrescribedBits) != 0)
            return;
        if (deleteHighPressure && static_cast<double>(pressures[i]) > pressureLimit) {
            remove(i, DeletedParticlesSerializer::HighPressure, deleted);
            return;
        }
        addScaled(velocities[i], accelerations[i], dt);
        if (handling != ParticleSolver::Ignore)
            applyCflRule(i, flag, deleted);
        if (callHook)
            solver->integratedVelocityCallback(i, dt);
        if (temperatures)
            temperatures[i] += static_cast<float>(dt) * temperatureChanges[i];
    }

    void block(std::size_t begin, std::size_t end, DeletedRecords& deleted) const
    {
        const bool cfl = handling != ParticleSolver::Ignore;
        if (cfl && deleteHighPressure)
            groups<true, true>(begin, end, deleted);
        else if (cfl)
            groups<true, false>(begin, end, deleted);
        else if (deleteHighPressure)
            groups<false, true>(begin, end, deleted);
        else
            groups<false, false>(begin, end, deleted);
    }

    /// The block [begin, end) group by group, the rules that are switched on known at compile time: runs of groups
    /// that need no per-particle rule go through the vector loop, the others and a remainder shorter than a group
    /// particle by particle.
    template <bool cfl, bool pressure>
    void groups(std::size_t begin, std::size_t end, DeletedRecords& deleted) const
    {
        const VelocityGroupColumns columns { flags, pressures, reinterpret_cast<float*>(velocities),
            reinterpret_cast<const float*>(accelerations), dt, componentBound, pressureThreshold };
        const std::size_t last = begin + (end - begin) / kGroup * kGroup;
        std::size_t i = begin;
        while (i < last) {
            std::uint64_t overBound = 0;
            const std::size_t stop = wide ? stepVelocityGroupsWide<cfl, pressure>(columns, i, last, overBound)
                                          : stepVelocityGroups<cfl, pressure>(columns, i, last, overBound);
            finishGroups(i, stop, overBound, deleted);
            i = stop;
            if (i < last) {
                for (const std::size_t groupEnd = i + kGroup; i < groupEnd; ++i)
                    particle(i, deleted);
            }
        }
        for (; i < end; ++i)
            particle(i, deleted);
    }

    /// The rest of the per-particle work for the particles [begin, stop) whose velocities the vector loop stepped:
    /// the CFL rule in the groups with a component over the bound (bit k: the k-th group), the hooks and the
    /// temperatures.
    void finishGroups(std::size_t begin, std::size_t stop, std::uint64_t overBound, DeletedRecords& deleted) const
    {
        for (; overBound != 0; overBound &= overBound - 1) {
            const std::size_t first = begin + kGroup * static_cast<std::size_t>(std::countr_zero(overBound));
            for (std::size_t i = first; i < first + kGroup; ++i)
                applyCflRule(i, flags[i], deleted);
        }
        if (callHook)
            for (std::size_t i = begin; i < stop; ++i)
                solver->integratedVelocityCallback(i, dt);
        if (temperatures) {
            const auto timestep = static_cast<float>(dt);
            for (std::size_t i = begin; i < stop; ++i)
                temperatures[i] += timestep * temperatureChanges[i];
        }
    }
};

/// Keeps a particle that the step moved between the faces of two solids out of both (SolidGap): read from the
/// boundary samples the particle listed at the step's start, only for particles next to a solid whose list holds
/// two solids; and one beside one solid that a fast step carried through its face in front of it
/// (SolidGap::keepInFront).
struct GapGuard
{
    const std::uint8_t* flags = nullptr;
    const NeighborIndices* lists = nullptr;
    const ExternalNeighborInfo* external = nullptr;
    std::size_t listed = 0;
    Math::vec3f* positions = nullptr;
    Math::vec3f* velocities = nullptr;
    float radius = 0.0f;
    float spacing = 0.0f;
    float escape = 0.0f;
    /// Steps longer than this are checked against the face of the solid they end nearest.
    double fast = 0.0;
    /// Steps beside one solid shorter than this are left to the boundary's pressure.
    double slow = 0.0;
    double dt = 0.0;

    void particle(std::size_t i) const
    {
        const std::uint8_t flag = flags[i];
        if (i >= listed || (flag & kBoundaryContact) == 0 || (flag & kPrescribedBits) != 0
            || (lists[i].m_flags & NeighborIndices::ExternalRigid) == 0)
            return;
        // The faces are read where the particle was before the step moved it, so that a particle pressed through
        // the faces' plane within the step is still seen between them.
        Math::vec3f before = positions[i];
        addScaled(before, velocities[i], -dt);
        SolidGap::Faces faces;
        if (SolidGap::between(before, external[i], radius, spacing, faces)) {
            // Judged against the faces where the step leaves them: a face closing at 3 m/s moves a fifth of a
            // spacing a step, and the middle plane read at the start then lies inside it.
            SolidGap::moveFaces(faces, static_cast<float>(dt));
            if (SolidGap::keepBetween(faces, spacing, escape, positions[i], velocities[i])) {
                // Put back between a layer's faces, a particle driven along the gap may still have crossed a third
                // face where the gap ends: a tank's wall, where a cube's bottom lies a layer over the floor.
                const Math::vec3f step = positions[i] - before;
                if (SolidGap::holdsLayer(faces, spacing) && static_cast<double>(step.dot(step)) > fast * fast)
                    SolidGap::keepInFront(before, external[i], radius, spacing, true, positions[i], velocities[i]);
                return;
            }
            // A gap left to the liquid's pressure keeps no particle from a third face: driven up out of the layer
            // under a cube's bottom into the corner of a tank's floor and wall, one crossed the wall's samples.
        }
        // Beside one face, a step of a quarter spacing or more may carry the particle through its samples, where the
        // boundary's pressure no longer brings it back (liquid shot out of a closing gap at a floor). A slower one
        // does so only from nearer than liquid rests: set down there in a concave corner (a tank's wall over its
        // floor), whose samples push it out between them, it slipped past the wall in the next steps (at 0.17-0.22
        // spacing a step; in a tank turned about the vertical at 0.09). Resting and slowly moving liquid, most of
        // the particles next to a tank's walls, is not looked at: the pass over their samples cost a liquid in a Box
        // 1.4 % of its run.
        const Math::vec3f& v = velocities[i];
        const double step = static_cast<double>(v.dot(v)) * dt * dt;
        if (step > slow * slow)
            SolidGap::keepInFront(
                before, external[i], radius, spacing, step > fast * fast, positions[i], velocities[i]);
    }
};

} // namespace LiquidIntegration

namespace LI = LiquidIntegration;

// The hooks are virtual; the passes call them per particle only when a derived solver replaced them, so that the
// layer's own rule runs inline. GCC resolves the final overrider of a bound member-function pointer to a plain
// address; elsewhere every solver counts as overriding, which only costs speed.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpmf-conversions"
bool SphLiquidSolver::overridesIntegratedVelocityCallback()
{
    return reinterpret_cast<LI::HookAddress>(this->*(&SphLiquidSolver::integratedVelocityCallback))
        != reinterpret_cast<LI::HookAddress>(&SphLiquidSolver::integratedVelocityCallback);
}

bool SphLiquidSolver::overridesIntegrateParticlePosition()
{
    return reinterpret_cast<LI::HookAddress>(this->*(&SphLiquidSolver::integrateParticlePosition))
        != reinterpret_cast<LI::HookAddress>(&SphLiquidSolver::integrateParticlePosition);
}
#pragma GCC diagnostic pop
#else
bool SphLiquidSolver::overridesIntegratedVelocityCallback()
{
    return true;
}

bool SphLiquidSolver::overridesIntegrateParticlePosition()
{
    return true;
}
#endif

std::unique_ptr<ParallelUtils::AbstractQueue> SphLiquidSolver::integrateVelocities(ParticleWorldState& state)
{
    if (m_isMpiRemoteObject)
        return nullptr;
    const double dt = state.m_timestep;
    if (m_cfl > m_cflViolationNumber && m_adaptiveTimestep) {
        qWarning() << "CFL violation number smaller than CFL number, automatically setting it to CFL number for "
                   << objectName();
        setCflViolationNumber(m_cfl);
    }

    LI::VelocityPass pass;
    pass.solver = this;
    pass.dt = dt;
    pass.allowed = maxDeltaPositionCFLDeletion(m_spacing, m_cflViolationNumber);
    pass.allowedAtBoundary
        = maxDeltaPositionCFLDeletion(m_noBoundaryGap ? 0.5 * m_spacing : m_spacing, m_cflViolationNumber);
    pass.halfAtBoundary = m_noBoundaryGap;
    pass.handling = m_onCFLViolation;
    pass.deleteHighPressure = m_highPressureAction == HighPressureAction::Delete;
    pass.pressureLimit = m_pressureLimit;
    pass.callHook = overridesIntegratedVelocityCallback();
    pass.wide = LI::hasWideVectors();
    pass.pressureThreshold = LI::floatBelow(m_pressureLimit);
    pass.componentBound = LI::velocityComponentBound(
        m_noBoundaryGap ? std::min(pass.allowed, pass.allowedAtBoundary) : pass.allowed, dt, pass.handling != Ignore);
    using Type = ThermoEnums::ThermodynamicSystemType;
    const Type systemType = thermodynamicSystemType();
    if (!m_evaporation->performEvaporation() && systemType != Type::None && systemType != Type::ConstantTemperature
        && systemType != Type::ConstantHeatflux) {
        // Columns that are not enabled hold no items: the temperatures then stay as they are.
        const BufferSet::AbstractBuffer* t = m_particles.findBuffer("temperature");
        const BufferSet::AbstractBuffer* c = m_particles.findBuffer("temperature_change");
        if (t && t->isEnabled() && c && c->isEnabled()) {
            pass.temperatures = m_thermoSolver->temperatures().data();
            pass.temperatureChanges = m_thermoSolver->temperatureChanges().data();
        }
    }
    // A liquid whose forces were never computed has no acceleration column yet: it then accelerates by nothing.
    addSimulationBuffers();
    pass.flags = m_flags.data();
    pass.velocities = m_velocities.data();
    pass.accelerations = m_accelerations.data();
    pass.positions = m_positions.data();
    pass.pressures = m_pressures.data();
    pass.lists = m_ownNeighbors.data();
    pass.external = m_externalNeighbors.data();
    pass.listed = std::min({ getNumParticles(), m_ownNeighbors.size(), m_externalNeighbors.size() });

    const auto create = [](int) { return LI::DeletedRecords(); };
    auto queue
        = std::make_unique<ParallelUtils::OpList<unsigned char, decltype(create)>>(OMP::get_max_threads(), create);
    // Every particle is visited, whether or not it borders another worker; nothing waits for neighbour data.
    state.waitForNeighborData(fluidDataGroup("Velocity"), nullptr);
    const std::size_t count = getNumParticles();
    // No barrier after the map: a thread's fold reads only the records of its own share of the map (and the IDs,
    // which the map does not write), so it may start while other threads still step their particles.
    if (count > 0) {
        queue->mapWithLocalData(
            LI::blockCount(count),
            [pass, count](std::size_t block, LI::DeletedRecords& deleted) {
                pass.block(block * LI::kBlock, std::min(count, (block + 1) * LI::kBlock), deleted);
            },
            {}, ParallelUtils::NoBarrier);
    }
    state.markAsModified(fluidDataGroup("Velocity"));

    const double time = scene() ? currentSceneState().m_time : 0.0;
    queue->addFold(
        [this, time](LI::DeletedRecords& deleted) {
            if (DeletedParticlesSerializer* serializer = getDeletedParticlesSerializer())
                serializer->addParticles(deleted, this, time);
            addDeletedParticles(deleted.size());
        },
        ParallelUtils::FoldUnordered);
    queue->addMaster([this] {
        if (StatisticRegisterItemBase* item = m_liquidStatistics[kDeletedBySolver]) {
            item->updateForAverageReduction();
            item->logFloat(static_cast<float>(numDeletedParticles()));
        }
    });
    return queue;
}

std::unique_ptr<ParallelUtils::AbstractQueue> SphLiquidSolver::integratePositions(ParticleWorldState& state)
{
    if (m_isMpiRemoteObject || !m_applyPositionIntegration)
        return nullptr;
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const double dt = state.m_timestep;
    state.waitForNeighborData(fluidDataGroup("Position"), nullptr);
    const std::size_t count = getNumParticles();
    if (count > 0) {
        const std::uint8_t* flags = m_flags.data();
        LI::GapGuard guard;
        guard.flags = flags;
        // Two-dimensional liquids keep their own rules: their solids' samples fit no face across a plane.
        if (solverDimension() == ThreeDimensional)
            guard.listed = std::min({ count, m_ownNeighbors.size(), m_externalNeighbors.size() });
        guard.lists = m_ownNeighbors.data();
        guard.external = m_externalNeighbors.data();
        guard.positions = m_positions.data();
        guard.velocities = m_velocities.data();
        guard.radius = static_cast<float>(supportRadius());
        guard.spacing = static_cast<float>(m_spacing);
        guard.dt = dt;
        guard.fast = 0.25 * m_spacing;
        guard.slow = 0.05 * m_spacing;
        // Out along the gap by the distance a particle next to a solid may move in a step.
        guard.escape = static_cast<float>(maxDeltaPositionCFLDeletion(0.5 * m_spacing, m_cflViolationNumber));
        if (overridesIntegrateParticlePosition()) {
            queue->map(count, [this, dt, flags, guard](std::size_t i) {
                if (flags[i] == LI::kDeleted)
                    return;
                integrateParticlePosition(i, dt);
                guard.particle(i);
            });
        } else {
            queue->map(LI::blockCount(count),
                [dt, count, flags, guard, velocities = m_velocities.data(), positions = m_positions.data()](
                    std::size_t block) {
                    const std::size_t begin = block * LI::kBlock;
                    const std::size_t end = std::min(count, (block + 1) * LI::kBlock);
                    LI::movePositions(begin, end, dt, flags, velocities, positions);
                    for (std::size_t i = begin; i < end; ++i)
                        if (flags[i] != LI::kDeleted)
                            guard.particle(i);
                });
        }
    }
    setPositionsConsistentWithCollider(false, true);
    state.markAsModified(fluidDataGroup("Position"));
    return queue;
}

namespace {

/// How far a solid next to the liquid may move in one step, in liquid spacings (times the CFL number).
constexpr double kSolidSweep = 0.25;

/// The largest particle speed of the solids' cells that particles next to solids list as neighbours.
double fastestSolidNearby(
    const std::uint8_t* flags, const NeighborIndices* lists, const ExternalNeighborInfo* external, std::size_t count)
{
    return ParallelUtils::getMinMax(count, [flags, lists, external](std::size_t i) {
        if (flags[i] == LI::kDeleted || (lists[i].m_flags & NeighborIndices::ExternalRigid) == 0)
            return 0.0;
        const ExternalNeighborInfo& info = external[i];
        if (info.m_firstRigidGroup == ExternalNeighborInfo::kNoRigidGroup)
            return 0.0;
        double fastest = 0.0;
        info.forEachGroup(info.m_firstRigidGroup, info.m_size,
            [&fastest](const ParticleColliderInterface* object, std::uint16_t, std::uint16_t) {
                fastest = std::max(fastest, static_cast<const RigidParticleSubsampling*>(object)->maxParticleSpeed());
            });
        return fastest;
    }).second;
}

} // namespace

// Time-step limits.

double SphLiquidSolver::computeRequiredTimestep(double solidSpeed)
{
    if (m_evaporation->onlyEvaporationRequired())
        return m_evaporation->computeRequiredTimestepForEvaporation();
    if (getNumParticles() == 0)
        return m_adaptiveTimestep ? maxTimestep() : m_fixedTimestep;

    const double cflTimestep = computeMaxCflTimestep(solidSpeed);
    if (StatisticRegisterItemBase* item = m_liquidStatistics[kCflTimeStep]) {
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(cflTimestep));
    }
    if (!m_adaptiveTimestep)
        return m_fixedTimestep;
    if (cflTimestep < LI::kZeroTimestep)
        throwCritical<std::runtime_error>(
            "Computed CFL timestep for " + objectName().toStdString() + " is zero. Aborting the simulation.");
    // In this argument order a NaN limit never replaces the limit before it.
    double timestep = std::min(maxTimestep(), cflTimestep);
    timestep = std::min(computeMaxThermoTimestep(), timestep);
    timestep = std::min(computeMaxMiscTimestep(), timestep);
    return timestep;
}

double SphLiquidSolver::computeMaxCflTimestep(double solidSpeed) const
{
    const double speed = std::max(m_maxVelocity, solidSpeed);
    const double acceleration = m_maxAcceleration;
    const double t1 = computeCflTimestep(acceleration, speed, maxDeltaPositionCFLTimestep(m_spacing));
    if (!m_noBoundaryGap)
        return t1;

    // The particles next to solids may move only half as far; only their own speeds and the solids' count.
    const std::uint8_t* flags = m_flags.data();
    const Math::vec3f* velocities = m_velocities.data();
    const NeighborIndices* lists = m_ownNeighbors.data();
    const std::size_t count = std::min<std::size_t>(getNumParticles(), m_ownNeighbors.size());
    const float largestSquare = ParallelUtils::getMinMax(count, [flags, velocities, lists](std::size_t i) {
        if (flags[i] == LI::kDeleted || (lists[i].m_flags & NeighborIndices::ExternalRigid) == 0)
            return 0.0f;
        const Math::vec3f v = velocities[i];
        return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    }).second;
    const double boundarySpeed = std::max(solidSpeed, std::sqrt(static_cast<double>(std::max(largestSquare, 0.0f))));
    const double t2 = computeCflTimestep(acceleration, boundarySpeed, maxDeltaPositionCFLTimestep(0.5 * m_spacing));
    const double t12 = std::min(t2, t1);
    // A solid closes on the liquid next to it by at most kSolidSweep spacings a step: the pressure solve must bring
    // the particles in its path up to its speed within the step, and a flat face closing half a spacing a step on
    // resting particles ran over them first (a steel cube landing at 4.3 m/s pressed four into its own boundary,
    // where they were deleted as stuck). Only solids within the particles' reach count, and a step no solid anywhere
    // is fast enough for is not searched.
    const double sweep = maxDeltaPositionCFLTimestep(kSolidSweep * m_spacing);
    if (!(solidSpeed * std::min(t12, maxTimestep()) > sweep))
        return t12;
    const double nearby = fastestSolidNearby(
        flags, lists, m_externalNeighbors.data(), std::min<std::size_t>(count, m_externalNeighbors.size()));
    return nearby > 0.0 ? std::min(t12, sweep / nearby) : t12;
}

double SphLiquidSolver::computeCflTimestep(double acceleration, double speed, double displacement) const
{
    return 2.0 * displacement / (speed + std::sqrt(acceleration * 4.0 * displacement + speed * speed));
}

double SphLiquidSolver::computeMaxThermoTimestep() const
{
    const ThermoSolverFluid* thermo = thermoSolverFluid();
    if (thermo->thermodynamicSystemType() == ThermoEnums::ThermodynamicSystemType::None
        || !thermo->temperatureChangeComputationRequired())
        return kNoLimit;
    const double timestep = thermo->maximumTimestepTemperature();
    if (timestep < LI::kZeroTimestep)
        throwCritical<std::runtime_error>("Computed timestep due to thermodynamics for " + objectName().toStdString()
            + " is zero. Aborting the simulation.");
    return timestep;
}

} // namespace Merix::Core
