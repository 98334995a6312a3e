#include "core/solvers/pressure_solver_settings.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

PressureSolverIterationStatistic& PressureSolverIterationStatistic::operator+=(
    const PressureSolverIterationStatistic& other)
{
    avgDensityError += other.avgDensityError;
    maxDensityError = std::max(maxDensityError, other.maxDensityError);
    maxResidual = std::max(maxResidual, other.maxResidual);
    avgResidual += other.avgResidual;
    avgPressure += other.avgPressure;
    avgPressureChange += other.avgPressureChange;
    highDensityFraction += other.highDensityFraction;
    return *this;
}

IterativePressureSolverSettings::IterativePressureSolverSettings(std::uint32_t minIterations,
    std::uint32_t maxIterations, double toleratedResidual, double highDensityThreshold,
    StoppingCriterion stoppingCriterion, double maxToleratedHighDensityPercentage, double rjOmega,
    bool enableAdaptiveRjOmega, bool enableImprovedRJ)
    : minIterations(minIterations)
    , maxIterations(maxIterations)
    , toleratedResidual(toleratedResidual)
    , highDensityThreshold(highDensityThreshold)
    , stoppingCriterion(stoppingCriterion)
    , maxToleratedHighDensityPercentage(maxToleratedHighDensityPercentage)
    , rjOmega(rjOmega)
    , enableAdaptiveRjOmega(enableAdaptiveRjOmega)
    , enableImprovedRJ(enableImprovedRJ)
{ }

bool IterativePressureSolverSettings::evaluateThresholds(const PressureSolverIterationStatistic& statistic) const
{
    if (statistic.equivalentParticleCount == 0.0)
        return false;
    // The pressure is settled when its mean change is within the tolerated pascals or within a share of the mean
    // pressure itself: the pascals alone would hold a deep liquid's solve on the iteration's slowest, smoothest mode
    // long after its density test is met (that mode hardly changes the density).
    if (checkPressureChange && statistic.avgPressureChange > maxToleratedPressureChange
        && statistic.avgPressureChange > kSettledPressureChangeShare * std::abs(statistic.avgPressure))
        return true;
    switch (stoppingCriterion) {
    case StoppingCriterion::DensityErrorMax:
        return 100.0 * statistic.maxDensityError > toleratedResidual;
    case StoppingCriterion::ResidualMax:
        return statistic.maxResidual > toleratedResidual;
    case StoppingCriterion::ResidualAvg:
        return statistic.avgResidual > toleratedResidual;
    case StoppingCriterion::DensityErrorCombined:
        if (100.0 * statistic.avgDensityError > toleratedResidual)
            return true;
        return statistic.highDensityFraction > 0.01 * maxToleratedHighDensityPercentage;
    case StoppingCriterion::DensityErrorAvg:
        break;
    }
    // A criterion outside the enumeration (a damaged or hand-written scene) behaves as the average test.
    return 100.0 * statistic.avgDensityError > toleratedResidual;
}

bool IterativePressureSolverSettings::evaluateAbortCriteria(const PressureSolverIterationStatistic& statistic) const
{
    if (statistic.iterations < minIterations)
        return true;
    if (statistic.iterations < maxIterations)
        return evaluateThresholds(statistic);
    return false;
}

void IterativePressureSolverSettings::prepareRJOmega() const
{
    omega = rjOmega;
    omegaStep = 0.05;
    bestAvgDensityErrorPercentage = -1.0;
    bestMaxDensityErrorPercentage = -1.0;
}

void IterativePressureSolverSettings::updateRJOmega(const PressureSolverIterationStatistic& statistic) const
{
    if (!enableAdaptiveRjOmega || !evaluateThresholds(statistic))
        return;
    const double average = 100.0 * statistic.avgDensityError;
    const double maximum = 100.0 * statistic.maxDensityError;
    if (!(bestAvgDensityErrorPercentage > 0.0)) {
        bestAvgDensityErrorPercentage = average;
        bestMaxDensityErrorPercentage = maximum;
        return;
    }
    const bool worse
        = average > bestAvgDensityErrorPercentage || (maximum > 0.5 && maximum > bestMaxDensityErrorPercentage);
    const bool unchanged = !worse && maximum > 0.5 && !(bestMaxDensityErrorPercentage > maximum);
    if (worse) {
        if (omegaStep > 0.0) {
            omega -= 0.05;
            omegaStep = -0.06;
        } else {
            omega += omegaStep;
            omegaStep *= 1.2;
        }
    } else if (!unchanged) {
        if (omegaStep < 0.0) {
            omegaStep = 0.05;
        } else {
            omega += omegaStep;
            omegaStep *= 1.2;
        }
        bestMaxDensityErrorPercentage = std::min(maximum, bestMaxDensityErrorPercentage);
        bestAvgDensityErrorPercentage = std::min(average, bestAvgDensityErrorPercentage);
    }
    // Written so that a NaN omega ends at the upper bound.
    omega = omega < 0.7 ? std::max(omega, 0.2) : 0.7;
}

namespace {

/// Only compression drives pressure when clamping: positive values and NaN become 0.
double clampedSource(const ImplicitPressureSolverSettings& settings, float s)
{
    if (settings.clampNegativeDensityError)
        return s < 0.0f ? static_cast<double>(s) : 0.0;
    return static_cast<double>(s);
}

} // namespace

double OnlyCurrentErrorSourceTerm::operator()(const ImplicitPressureSolverSettings& settings, PressureSolverComponent*,
    std::size_t, double, double, double currentError, double) const
{
    return clampedSource(settings, static_cast<float>(currentError));
}

double PredictedErrorSourceTerm::operator()(const ImplicitPressureSolverSettings& settings, PressureSolverComponent*,
    std::size_t, double, double, double currentError, double predictedChange) const
{
    return clampedSource(settings, static_cast<float>(currentError + predictedChange));
}

double DivergencePredictedErrorHybridSourceTerm::operator()(const ImplicitPressureSolverSettings& settings,
    PressureSolverComponent*, std::size_t, double, double, double currentError, double predictedChange) const
{
    const float current = static_cast<float>(currentError);
    const float compression = current > 0.0f ? current : 0.0f;
    return clampedSource(settings, compression + static_cast<float>(predictedChange));
}

} // namespace Merix::Core
