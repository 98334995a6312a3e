// The main liquid's pressure-solver formulations: which settings record and statistics prefix a solve uses, the
// settings of the coupled pressure solve built from a record, and the five statistics every solve logs.

#include "core/solvers/merix_solver.h"

#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/utility/error_reporting.h"

#include <units.h>

#include <stdexcept>

namespace Merix::Core {

MerixSolver::SolverUserInstructions MerixSolver::getInstructions(const SolverVariant& variant, bool postprocess) const
{
    if (!postprocess)
        return m_instructionsDI;
    // The DF record goes to the divergence-free pass directly; only the position shift has a solve of its own.
    switch (variant) {
    case MerixDI:
        throwCritical<std::runtime_error>("Solver instructions undefined for MerixDI and postprocess!");
    case MerixDFVDIP:
        throwCritical<std::runtime_error>("Solver instructions undefined for MerixDFVDIP and postprocess!");
    case MerixDIPS:
        break;
    }
    return m_instructionsPS;
}

std::string MerixSolver::getSolverVariantPrefix(const SolverVariant& variant, bool postprocess) const
{
    if (postprocess && variant == MerixDI)
        throwCritical<std::runtime_error>("Solver undefined for MerixDI and postprocess!");
    switch (variant) {
    case MerixDI:
        return "DI";
    case MerixDIPS:
        return postprocess ? "PS" : "DI";
    case MerixDFVDIP:
        // Never registered: the instructions of this request fail first.
        return postprocess ? "Error" : "DIP";
    }
    return {};
}

ImplicitPressureSolverSettings MerixSolver::getPressureSolverSettings(bool postprocess)
{
    PressureSourceTerm sourceTerm = PredictedErrorSourceTerm {};
    if (postprocess && m_solverType == MerixDIPS)
        sourceTerm = OnlyCurrentErrorSourceTerm {};
    // The prefix first, so that MerixDI in post-processing fails with the prefix's message.
    const std::string prefix = getSolverVariantPrefix(m_solverType, postprocess);
    const SolverUserInstructions instructions = getInstructions(m_solverType, postprocess);
    return getPressureSolverSettings(instructions, sourceTerm, prefix);
}

ImplicitPressureSolverSettings MerixSolver::getPressureSolverSettings(
    const SolverUserInstructions& instructions, const PressureSourceTerm& sourceTerm, const std::string& prefix)
{
    ImplicitPressureSolverSettings settings;
    settings.sourceTerm = sourceTerm;
    settings.enableEquationOfState = m_enableEquationOfState;
    settings.bulkModulus = m_bulkModulus;
    settings.forceCoefficient = forceCoefficient();
    settings.iterativeSettings = static_cast<const IterativePressureSolverSettings&>(instructions);
    settings.clampMinimumPressure = instructions.clampMinimumPressure;
    settings.minimumPressureClampValue = instructions.minimumPressureClampValue;
    settings.clampHighPressure = highPressureAction() == HighPressureAction::Clamp;
    settings.maximumPressure = pressureLimit();
    settings.pressureInitialValue = m_pressureInitialValue;
    settings.useLastErrorForInitialPressure = m_useLastErrorForInitialPressure;
    settings.enableKernelCorrection = m_enableKernelCorrection;
    settings.correctNextToFreeSolids = true;
    settings.clampNegativeDensityError = m_clampNegativeDensityError;
    settings.gcSymmetric = m_gcSymmetric;
    settings.enableVoidPressureGradient = true;
    // Only main and equation-of-state liquids (8) and snow (16) enter the pressure system.
    settings.neighborFilterMask = ParticleProvider::FilterMask { 0x18u, 0u };
    ensureStatisticsForSolverAreRegistered(prefix);
    settings.statisticsCallback = [this, prefix](const PressureSolverIterationStatistic& statistic) {
        const auto found = m_pressureSolverStatistics.find(prefix);
        if (found == m_pressureSolverStatistics.end())
            return;
        const PressureSolverStatistics& items = found->second;
        const auto log = [&items](PressureSolverStatistic slot, double value) {
            items[slot]->updateForAverageReduction();
            items[slot]->logFloat(static_cast<float>(value));
        };
        // The record's density errors are fractions; the statistics show percent.
        log(kDensityErrorAverage, 100.0 * statistic.avgDensityError);
        log(kDensityErrorMaximum, 100.0 * statistic.maxDensityError);
        log(kPressureChange, statistic.avgPressureChange);
        log(kResidual, statistic.avgResidual);
        log(kIterations, static_cast<double>(statistic.iterations));
    };
    return settings;
}

void MerixSolver::ensureStatisticsForSolverAreRegistered(const std::string& prefix)
{
    if (m_pressureSolverStatistics.count(prefix) != 0)
        return;
    // A worker object's statistics belong to the solver it works for.
    ParticleSolver* owner = isMpiWorkerObject() && mpiSceneSolver() ? mpiSceneSolver() : this;
    using Identifier = StatisticMetaInfo::Identifier;
    using Percent = units::concentration::percent;
    using Dimensionless = units::dimensionless::scalar;
    const auto weight = [this] { return particleBasedAverageStatistic(); };
    const std::string densityError = prefix + " Density Error";

    PressureSolverStatistics items {};
    StatisticRegisterItemBase* item
        = owner->registerStatistic<Percent, float>(Identifier(densityError, StatisticType::Average()), " ");
    item->setGranularImpl(true);
    item->setAverageReductionCallbackImpl(weight);
    items[kDensityErrorAverage] = item;
    item = owner->registerStatistic<Percent, float>(Identifier(densityError, StatisticType::Maximum()), " ");
    item->setGranularImpl(true);
    items[kDensityErrorMaximum] = item;
    item = owner->registerStatistic<units::pressure::pascals, float>(
        Identifier(prefix + " Pressure Change", StatisticType::Average()), " ");
    item->setAdvancedImpl(true);
    item->setGranularImpl(true);
    item->setAverageReductionCallbackImpl(weight);
    items[kPressureChange] = item;
    item = owner->registerStatistic<Dimensionless, float>(
        Identifier(prefix + " Residual", StatisticType::Average()), " ");
    item->setGranularImpl(true);
    item->setAverageReductionCallbackImpl(weight);
    items[kResidual] = item;
    items[kIterations] = owner->registerStatistic<Dimensionless, float>(
        Identifier(prefix + " Iterations", StatisticType::None()), " ");
    m_pressureSolverStatistics.emplace(prefix, items);
}

const MerixSolver::PressureSolverStatistics* MerixSolver::pressureSolverStatistics(const std::string& prefix) const
{
    const auto found = m_pressureSolverStatistics.find(prefix);
    return found == m_pressureSolverStatistics.end() ? nullptr : &found->second;
}

} // namespace Merix::Core
