#pragma once

// The explicit conduction pass that every conducting thermal solver builds around its own heat-exchange row.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/particle_solver_impl.h"
#include "core/solvers/thermodynamics/thermo_solver.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

namespace Merix::Core {

namespace ThermoExplicitPass {

/// Each thread's share of the pass: its time-step limit and a neighbour solver of another spacing without
/// pairwise kernel, if it met one.
struct Local
{
    double limit;
    const ParticleSolver* missingKernel;
};

} // namespace ThermoExplicitPass

template <class Row>
std::unique_ptr<ParallelUtils::AbstractQueue> ThermoSolver::explicitPass(ParticleWorldState& state, const Row& row)
{
    using Local = ThermoExplicitPass::Local;
    m_MaximumTimestep_Temperature = m_owner->maxTimestep();
    // Each thread starts from the limit as it stands when the list runs, after recomputeMaximumTimestep below.
    auto create = [this](int) { return Local { m_MaximumTimestep_Temperature, nullptr }; };
    auto list
        = std::make_unique<ParallelUtils::OpList<unsigned char, decltype(create)>>(OMP::get_max_threads(), create);
    float* changes = temperatureChanges().data();
    const std::uint8_t* flags = m_owner->particleStates();
    m_owner->mapSimulationParticlesWithLocalData(state, { "temperature_change" },
        { ParticleSolver::fluidNeighborDependency("temperature", 1),
            ParticleSolver::fluidNeighborDependency("VolumeScaleFactor", 1) },
        list,
        [changes, flags, row](std::size_t i, Local& local) {
            const std::uint8_t s = flags[i];
            if (s == 1 || (s & 0x42) != 0) {
                changes[i] = 0.0f;
                return;
            }
            const TemperatureFuncResult r = row(i, &local.missingKernel);
            changes[i] = r.first;
            if (std::abs(r.first) >= 1e-6f)
                local.limit = std::min(
                    local.limit, 0.5 * static_cast<double>(r.second) / static_cast<double>(std::abs(r.first)));
        },
        ParallelUtils::ScheduleHints::dynamic(64));
    auto missing = std::make_shared<std::set<const ParticleSolver*>>();
    list->addFold(
        [this, missing](Local& local) {
            m_MaximumTimestep_Temperature = std::min(m_MaximumTimestep_Temperature, local.limit);
            if (local.missingKernel)
                missing->insert(local.missingKernel);
        },
        ParallelUtils::FoldUnordered);
    recomputeMaximumTimestep();
    list->addMaster([this, missing] {
        // A neighbour of another spacing is paired only where a kernel exists; one that has none adds nothing.
        for (const ParticleSolver* other : *missing)
            qCritical().noquote() << m_owner->objectName() + QStringLiteral(": no pairwise kernel towards ")
                    + other->objectName() + QStringLiteral("; its heat exchange is skipped.");
        if (m_owner->consoleDebug())
            qInfo() << "m_MaximumTimestep_Temperature: " << m_MaximumTimestep_Temperature;
    });
    return list;
}

} // namespace Merix::Core
