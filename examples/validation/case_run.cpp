// The figures beside their targets and the integrity figures of every case.
#include "validation.h"

namespace Validation {

double g_wallBudget = 900.0;
std::vector<std::pair<QByteArray, QString>> g_liquidSettings;
std::vector<std::pair<QByteArray, QString>> g_tankSettings;
double g_damGap = 0.0;
std::vector<Figure> g_figures;

void report(const std::string& name, double value, bool atMost, double target, const std::string& reference)
{
    const bool passed = std::isfinite(value) && (atMost ? value <= target : value >= target);
    g_figures.push_back({ name, value, atMost ? "<=" : ">=", target, reference, passed });
    std::printf("  %-62s %12.5g   target %s %-10.4g %-28s %s\n", name.c_str(), value, atMost ? "<=" : ">=", target,
        reference.c_str(), passed ? "ok" : "MISSED");
    std::fflush(stdout);
}

void reportIntegrity(CaseRun& run, const std::string& name)
{
    if (run.firstOutsideTime() >= 0.0) {
        const vec3f& p = run.firstOutsidePosition();
        std::printf("  first particle outside the tank at %.3f s: (%.4f, %.4f, %.4f) m\n", run.firstOutsideTime(),
            p[0], p[1], p[2]);
    }
    report(name + ": share of the planned run simulated", run.time() / run.setup().seconds, false, 1.0 - 1e-6,
        "within the time budget");
    report(name + ": particles deleted by the solver", static_cast<double>(run.liquid().numDeletedParticles()), true,
        0.0, "none");
    report(name + ": particles lost or left the tank",
        static_cast<double>(
            run.left() + run.dropped() + (run.lost() ? run.startCount() - std::min(run.startCount(), run.count()) : 0)),
        true, 0.0, "none");
}

double latestStatistic(
    const Core::SphLiquidSolver& solver, const std::string& name, const Core::StatisticTypeInfoInterface& type)
{
    if (const Core::StatisticRegisterItemBase* item
        = solver.getBaseByIdentifier(Core::StatisticMetaInfo::Identifier(name, type)))
        for (const auto& [key, statistic] : item->statisticsSnapshot())
            if (statistic.value().isValid())
                return statistic.value().toDouble();
    return std::numeric_limits<double>::quiet_NaN();
}

} // namespace Validation
