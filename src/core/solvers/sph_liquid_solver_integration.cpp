// The liquid's semi-implicit Euler step, as two passes (the velocity with its CFL and high-pressure rules, then the
// position with the new velocity), and the time step a liquid allows.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/scene/particle_world_state.h"
#include "core/scene/scene_state.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
constexpr std::uint8_t kDeleted = 1;
/// Bits of a particle whose motion is prescribed (by a domain or a solid).
constexpr std::uint8_t kPrescribedBits = 0x42;
constexpr std::uint8_t kBoundaryContact = 0x20;
/// Below this a time-step limit counts as zero and stops the simulation.
constexpr double kZeroTimestep = 1e-10;

using HookAddress = void (*)(SphLiquidSolver*, std::size_t, double);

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

    const double allowed = maxDeltaPositionCFLDeletion(m_spacing, m_cflViolationNumber);
    const double allowedAtBoundary
        = maxDeltaPositionCFLDeletion(m_noBoundaryGap ? 0.5 * m_spacing : m_spacing, m_cflViolationNumber);
    using Type = ThermoEnums::ThermodynamicSystemType;
    const Type systemType = thermodynamicSystemType();
    const bool integrateTemperature = !m_evaporation->performEvaporation() && systemType != Type::None
        && systemType != Type::ConstantTemperature && systemType != Type::ConstantHeatflux;
    float* temperatures = nullptr;
    const float* temperatureChanges = nullptr;
    if (integrateTemperature) {
        // Columns that are not enabled hold no items: the temperatures then stay as they are.
        const BufferSet::AbstractBuffer* t = m_particles.findBuffer("temperature");
        const BufferSet::AbstractBuffer* c = m_particles.findBuffer("temperature_change");
        if (t && t->isEnabled() && c && c->isEnabled()) {
            temperatures = m_thermoSolver->temperatures().data();
            temperatureChanges = m_thermoSolver->temperatureChanges().data();
        }
    }

    // A liquid whose forces were never computed has no acceleration column yet: it then accelerates by nothing.
    addSimulationBuffers();
    const auto create = [](int) { return LI::DeletedRecords(); };
    auto queue
        = std::make_unique<ParallelUtils::OpList<unsigned char, decltype(create)>>(OMP::get_max_threads(), create);

    const bool deleteHighPressure = m_highPressureAction == HighPressureAction::Delete;
    const CFLViolationHandling handling = m_onCFLViolation;
    const bool halfAtBoundary = m_noBoundaryGap;
    const double pressureLimit = m_pressureLimit;
    const bool callHook = overridesIntegratedVelocityCallback();
    const auto body = [this, dt, allowed, allowedAtBoundary, deleteHighPressure, handling, halfAtBoundary,
                          pressureLimit, callHook, temperatures, temperatureChanges, flags = m_flags.data(),
                          velocities = m_velocities.data(), accelerations = m_accelerations.data(),
                          positions = m_positions.data(),
                          pressures = m_pressures.data()](std::size_t i, LI::DeletedRecords& deleted) {
        const std::uint8_t flag = flags[i];
        if (flag == LI::kDeleted || (flag & LI::kPrescribedBits) != 0)
            return;
        if (deleteHighPressure && static_cast<double>(pressures[i]) > pressureLimit) {
            deleted.push_back({ i, positions[i], DeletedParticlesSerializer::HighPressure });
            flags[i] = LI::kDeleted;
            positions[i] = Math::vec3f(LI::kFar, LI::kFar, LI::kFar);
            return;
        }
        const Math::vec3f a = accelerations[i];
        Math::vec3f v = velocities[i];
        for (int k = 0; k < 3; ++k)
            v[k] += static_cast<float>(static_cast<double>(a[k]) * dt);
        if (handling != Ignore) {
            const double limit = halfAtBoundary && (flag & LI::kBoundaryContact) != 0 ? allowedAtBoundary : allowed;
            const float speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            const double moved = static_cast<double>(speed) * dt;
            if (moved > limit) {
                if (handling == DeleteParticles) {
                    deleted.push_back({ i, positions[i], DeletedParticlesSerializer::CflViolation });
                    flags[i] = LI::kDeleted;
                    positions[i] = Math::vec3f(LI::kFar, LI::kFar, LI::kFar);
                } else {
                    const double factor = limit / moved;
                    for (int k = 0; k < 3; ++k)
                        v[k] = static_cast<float>(static_cast<double>(v[k]) * factor);
                }
            }
        }
        velocities[i] = v;
        if (callHook)
            integratedVelocityCallback(i, dt);
        if (temperatures)
            temperatures[i] += static_cast<float>(dt) * temperatureChanges[i];
    };
    mapSimulationParticlesWithLocalData(state, { "Velocity" }, {}, queue, body);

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
    const std::uint8_t* flags = m_flags.data();
    if (overridesIntegrateParticlePosition()) {
        mapSimulationParticles(state, { "Position" }, {}, queue, [this, dt, flags](std::size_t i) {
            if (flags[i] != LI::kDeleted)
                integrateParticlePosition(i, dt);
        });
    } else {
        // The layer's rule of integrateParticlePosition, inline.
        mapSimulationParticles(state, { "Position" }, {}, queue,
            [dt, flags, velocities = m_velocities.data(), positions = m_positions.data()](std::size_t i) {
                if (flags[i] == LI::kDeleted)
                    return;
                const Math::vec3f v = velocities[i];
                Math::vec3f& x = positions[i];
                for (int k = 0; k < 3; ++k)
                    x[k] += static_cast<float>(static_cast<double>(v[k]) * dt);
            });
    }
    return queue;
}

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
    return std::min(t2, t1);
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
