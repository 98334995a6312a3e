#include "core/solvers/viscosity/viscosity_solver.h"

#include "core/objects/property_meta_info.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/implicit_viscosity.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"

#include <QtCore/QDebug>

#include <cmath>
#include <stdexcept>

namespace Merix::Core {

namespace {

const QString kSolverGroup = QStringLiteral("Viscosity Solver");

} // namespace

ViscositySolver::ViscositySolver(SphLiquidSolver* liquid, const QString& prefix)
    : IterativeSolverProperties(liquid, prefix, kSolverGroup)
    , m_liquid(liquid)
{
    m_maxIterations = 100;
}

ViscositySolver::~ViscositySolver()
{
    m_implementation.reset();
}

void ViscositySolver::addProperties()
{
    addPrefixedProperty(QStringLiteral("Enabled"), QStringLiteral("implicit"), QStringLiteral("Viscosity"),
        QStringLiteral("Use an implicit formulation for viscosity. This improves stability and performance for high "
                       "viscosity coeffients."),
        false);
    addPrefixedProperty(QStringLiteral("AfterPressure"), QStringLiteral("after pressure"), m_group,
        QStringLiteral("If true, the viscosity solver is executed as the last step in the fluid update."), false)
        ->m_Visibility
        = Visibility::Advanced;
    IterativeSolverProperties::addProperties();
    addPrefixedProperty(QStringLiteral("SolverInitialization"), QStringLiteral("initialization"), m_group,
        QStringLiteral("Which guess to use when starting to solve the system."), false)
        ->m_Visibility
        = Visibility::Advanced;
    for (const char* name : { "Enabled", "AfterPressure", "SolverInitialization" })
        m_liquid->addPropertyToSynchronizeForMultires(prefixedPropertyName(QString::fromLatin1(name)));
}

void ViscositySolver::addPropertyGroups(const QString& parentGroup)
{
    addPropertyGroup(m_group, parentGroup);
}

void ViscositySolver::enableDisableProperties()
{
    enableDisablePropertyGroup(m_group, m_enabled);
}

void ViscositySolver::setEnabled(bool on)
{
    if (on == m_enabled)
        return;
    m_enabled = on;
    if (!on)
        m_implementation.reset();
    enableDisableProperties();
}

void ViscositySolver::warnIfNotSolved()
{
    if (!m_enabled || m_notSolvedWarned)
        return;
    m_notSolvedWarned = true;
    qWarning().noquote() << QStringLiteral("%1: implicit viscosity is on, but this kind of liquid has no implicit "
                                           "viscosity solve; its viscosity exerts no force.")
                                .arg(m_liquid->objectName());
}

void ViscositySolver::prepareUpdate()
{
    if (m_enabled && !m_implementation)
        m_implementation = std::make_unique<Implementation>(this, m_liquid);
}

void ViscositySolver::update(ParticleWorldState& state, const std::vector<ViscositySolver*>& solvers)
{
    std::vector<Implementation*> implementations;
    implementations.reserve(solvers.size());
    for (ViscositySolver* solver : solvers) {
        if (!solver->m_enabled)
            continue;
        if (!solver->m_implementation)
            throwCritical<std::runtime_error>(
                "Implicit viscosity solver implementation missing in ViscositySolver::update");
        implementations.push_back(solver->m_implementation.get());
    }
    if (!implementations.empty())
        Implementation::update(state, implementations);
}

void ViscositySolver::solveOnlyBoundaryViscosity(
    ParticleWorldState& state, const std::vector<SphLiquidSolver*>& liquids)
{
    using Math::vec3f;
    using Math::vec3s;
    const double dt = state.m_timestep;
    const bool distributed = MPI::World::Instance()->implementation().supportsDistributedComputation();
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> lists;
    lists.reserve(liquids.size());
    const auto queueLiquid = [&](SphLiquidSolver* liquid, const std::unique_ptr<ParallelUtils::OpList<>>& list) {
        // A worker object's timings belong to the solver it works for.
        ParticleSolver& owner
            = liquid->isMpiWorkerObject() && liquid->mpiSceneSolver() ? *liquid->mpiSceneSolver() : *liquid;
        const std::function<void()> timing
            = owner.createScopedPerformanceTiming("Compute Implicit Viscosity", true, false);
        BufferSet& columns = liquid->particleColumns();
        const vec3f* velocities = columns.getTypedBuffer<vec3f>("Velocity")->typedData();
        vec3f* accelerations = columns.getTypedBuffer<vec3f>("Acceleration")->typedData();
        const std::uint8_t* flags = liquid->particleStates();
        const SphLiquidSolver* target = liquid;
        liquid->mapSimulationParticles(
            state, { "Acceleration" }, {}, list,
            [target, velocities, accelerations, flags, dt](std::size_t i) {
                if ((flags[i] & Implementation::kExcludedFlags) != 0)
                    return;
                const vec3f constant = Implementation::computeRigidAcceleration(
                    target, i, [] { return vec3s(); }, [](const vec3s& u) { return u; });
                const vec3f coefficient = Implementation::computeRigidAcceleration(
                    target, i,
                    [] {
                        const Math::simd_float4 one(1.0f);
                        return vec3s(one, one, one);
                    },
                    [](const vec3s&) { return vec3s(); });
                for (int c = 0; c < 3; ++c) {
                    const float predicted
                        = velocities[i][c] + static_cast<float>(dt * static_cast<double>(accelerations[i][c]));
                    const float d = 1.0f - static_cast<float>(dt * static_cast<double>(coefficient[c]));
                    // The boundary coefficient cancels the identity: no velocity solves the component.
                    const float next = std::abs(d) < 1e-6f
                        ? 0.0f
                        : (predicted + static_cast<float>(dt * static_cast<double>(constant[c]))) / d;
                    accelerations[i][c] += static_cast<float>(static_cast<double>(next - predicted) / dt);
                }
            },
            ParallelUtils::ScheduleHints::dynamic(64));
        timing();
    };
    try {
        for (SphLiquidSolver* liquid : liquids) {
            if (distributed && !liquid->isMpiWorkerObject())
                continue;
            auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
            try {
                queueLiquid(liquid, list);
            } catch (...) {
                list->setWasExecuted(true);
                throw;
            }
            lists.push_back(std::move(list));
        }
    } catch (...) {
        // A list that never ran would execute itself when destroyed.
        for (const auto& list : lists)
            list->setWasExecuted(true);
        throw;
    }
    ParallelUtils::mergedExecution(lists);
}

} // namespace Merix::Core
