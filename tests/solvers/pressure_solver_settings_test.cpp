// Pressure-solve settings: defaults, the stopping criteria, the adaptation of the relaxation factor, the source
// terms and the combination of iteration statistics.

#include "core/solvers/pressure_solver_settings.h"

#include <QtCore/QMetaEnum>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace Merix::Core;
using Criterion = IterativePressureSolverSettings::StoppingCriterion;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A statistic of a solver with particles whose per-iteration fields are all zero.
PressureSolverIterationStatistic zeroStatistic()
{
    PressureSolverIterationStatistic statistic;
    statistic.maxDensityError = 0.0;
    return statistic;
}

} // namespace

TEST(PressureSolverSettings, DefaultsAndConstructorArgumentOrder)
{
    const IterativePressureSolverSettings iterative;
    EXPECT_EQ(iterative.minIterations, 1u);
    EXPECT_EQ(iterative.maxIterations, 100u);
    EXPECT_EQ(iterative.toleratedResidual, 0.1);
    EXPECT_EQ(iterative.highDensityThreshold, 5.0);
    EXPECT_FALSE(iterative.checkPressureChange);
    EXPECT_EQ(iterative.maxToleratedPressureChange, 10.0);
    EXPECT_EQ(iterative.stoppingCriterion, Criterion::DensityErrorCombined);
    EXPECT_EQ(iterative.maxToleratedHighDensityPercentage, 0.01);
    EXPECT_EQ(iterative.rjOmega, 0.5);
    EXPECT_TRUE(iterative.enableAdaptiveRjOmega);
    EXPECT_FALSE(iterative.enableImprovedRJ);
    EXPECT_EQ(iterative.omega, 0.5);
    EXPECT_EQ(iterative.omegaStep, 0.05);
    EXPECT_EQ(iterative.bestAvgDensityErrorPercentage, -1.0);
    EXPECT_EQ(iterative.bestMaxDensityErrorPercentage, -1.0);

    const IterativePressureSolverSettings given(3, 40, 0.2, 7.0, Criterion::ResidualAvg, 0.3, 0.6, false, true);
    EXPECT_EQ(given.minIterations, 3u);
    EXPECT_EQ(given.maxIterations, 40u);
    EXPECT_EQ(given.toleratedResidual, 0.2);
    EXPECT_EQ(given.highDensityThreshold, 7.0);
    EXPECT_EQ(given.stoppingCriterion, Criterion::ResidualAvg);
    EXPECT_EQ(given.maxToleratedHighDensityPercentage, 0.3);
    EXPECT_EQ(given.rjOmega, 0.6);
    EXPECT_FALSE(given.enableAdaptiveRjOmega);
    EXPECT_TRUE(given.enableImprovedRJ);
    EXPECT_FALSE(given.checkPressureChange);
    EXPECT_EQ(given.maxToleratedPressureChange, 10.0);
    EXPECT_EQ(given.omega, 0.5) << "the running omega starts at 0.5, not at rjOmega";
    EXPECT_EQ(given.omegaStep, 0.05);
    EXPECT_EQ(given.bestAvgDensityErrorPercentage, -1.0);

    const ImplicitPressureSolverSettings settings;
    ASSERT_TRUE(settings.sourceTerm);
    EXPECT_NE(settings.sourceTerm.target<PredictedErrorSourceTerm>(), nullptr);
    EXPECT_FALSE(settings.enableEquationOfState);
    EXPECT_EQ(settings.bulkModulus, 2.2e9);
    EXPECT_EQ(settings.forceCoefficient, 1.2);
    EXPECT_TRUE(settings.clampMinimumPressure);
    EXPECT_EQ(settings.minimumPressureClampValue, 0.0);
    EXPECT_FALSE(settings.clampHighPressure);
    EXPECT_EQ(settings.maximumPressure, 1e10);
    EXPECT_EQ(settings.pressureInitialValue, 0.5);
    EXPECT_TRUE(settings.useLastErrorForInitialPressure);
    EXPECT_FALSE(settings.scaleInitialPressureByPredictedChange);
    EXPECT_FALSE(settings.enableKernelCorrection);
    EXPECT_TRUE(settings.clampNegativeDensityError);
    EXPECT_TRUE(settings.gcSymmetric);
    EXPECT_FALSE(settings.enableVoidPressureGradient);
    EXPECT_FALSE(settings.statisticsCallback);
    EXPECT_FALSE(settings.prepareCallback);
    EXPECT_EQ(settings.neighborFilterMask.anyOf, 0xFFFFFFFFu);
    EXPECT_EQ(settings.neighborFilterMask.allOf, 0u);

    const PressureSolverIterationStatistic statistic;
    EXPECT_EQ(statistic.avgDensityError, 0.0);
    EXPECT_EQ(statistic.maxDensityError, std::numeric_limits<double>::lowest());
    EXPECT_EQ(statistic.iterations, 0u);
    EXPECT_EQ(statistic.particleWeight, 1.0);
    EXPECT_EQ(statistic.equivalentParticleCount, 1.0);
    EXPECT_EQ(statistic.highDensityLimit, 0.01);
}

TEST(PressureSolverSettings, EnumerationKeysAreStoredByName)
{
    const QMetaEnum criteria = QMetaEnum::fromType<Criterion>();
    const std::vector<const char*> criterionKeys
        = { "DensityErrorAvg", "DensityErrorMax", "ResidualMax", "ResidualAvg", "DensityErrorCombined" };
    ASSERT_EQ(criteria.keyCount(), 5);
    for (int value = 0; value < 5; ++value)
        EXPECT_STREQ(criteria.valueToKey(value), criterionKeys[value]);
    const QMetaEnum sources = QMetaEnum::fromType<ImplicitPressureSolverSettings::SourceTerm>();
    const std::vector<const char*> sourceKeys
        = { "OnlyDivergence", "CurrentDensity", "PredictedDensity", "PredictedDensityWithoutCurrentError" };
    ASSERT_EQ(sources.keyCount(), 4);
    for (int value = 0; value < 4; ++value)
        EXPECT_STREQ(sources.valueToKey(value), sourceKeys[value]);
}

TEST(PressureSolverSettings, CriteriaCompareStrictlyAndTakeNaNAsMet)
{
    struct Case
    {
        const char* what;
        Criterion criterion;
        double avgDensity, maxDensity, maxResidual, avgResidual, highDensity;
        bool iterateOn;
    };
    // Tolerance 0.1 (percent for the density errors), tolerated high-density share 0.01 % = 1e-4.
    const std::vector<Case> cases = {
        { "avg above", Criterion::DensityErrorAvg, 0.0011, 0, 0, 0, 0, true },
        { "avg equal", Criterion::DensityErrorAvg, 0.001, 0, 0, 0, 0, false },
        { "avg NaN", Criterion::DensityErrorAvg, kNaN, 0, 0, 0, 0, false },
        { "avg ignores max", Criterion::DensityErrorAvg, 0, 1.0, 1.0, 1.0, 1.0, false },
        { "max above", Criterion::DensityErrorMax, 0, 0.0011, 0, 0, 0, true },
        { "max equal", Criterion::DensityErrorMax, 0, 0.001, 0, 0, 0, false },
        { "max NaN", Criterion::DensityErrorMax, 0, kNaN, 0, 0, 0, false },
        { "residual max above", Criterion::ResidualMax, 0, 0, 0.11, 0, 0, true },
        { "residual max equal", Criterion::ResidualMax, 0, 0, 0.1, 0, 0, false },
        { "residual max not in percent", Criterion::ResidualMax, 0, 0, 0.01, 0, 0, false },
        { "residual avg above", Criterion::ResidualAvg, 0, 0, 0, 0.11, 0, true },
        { "residual avg NaN", Criterion::ResidualAvg, 0, 0, 0, kNaN, 0, false },
        { "combined avg above", Criterion::DensityErrorCombined, 0.0011, 0, 0, 0, 0, true },
        { "combined avg equal, no high density", Criterion::DensityErrorCombined, 0.001, 0, 0, 0, 0, false },
        { "combined high-density share above", Criterion::DensityErrorCombined, 0, 0, 0, 0, 1.1e-4, true },
        { "combined high-density share equal", Criterion::DensityErrorCombined, 0, 0, 0, 0, 1e-4, false },
        { "combined NaN", Criterion::DensityErrorCombined, kNaN, 0, 0, 0, kNaN, false },
        { "unknown criterion takes the average", static_cast<Criterion>(17), 0.0011, 0, 0, 0, 0, true },
        { "unknown criterion, average met", static_cast<Criterion>(-3), 0, 1.0, 1.0, 1.0, 1.0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IterativePressureSolverSettings settings;
        settings.stoppingCriterion = c.criterion;
        PressureSolverIterationStatistic statistic = zeroStatistic();
        statistic.avgDensityError = c.avgDensity;
        statistic.maxDensityError = c.maxDensity;
        statistic.maxResidual = c.maxResidual;
        statistic.avgResidual = c.avgResidual;
        statistic.highDensityFraction = c.highDensity;
        EXPECT_EQ(settings.evaluateThresholds(statistic), c.iterateOn);
    }
}

TEST(PressureSolverSettings, PressureChangeEmptySolversAndIterationLimits)
{
    IterativePressureSolverSettings settings;
    settings.checkPressureChange = true;
    PressureSolverIterationStatistic statistic = zeroStatistic();
    statistic.avgPressureChange = 10.5;
    EXPECT_TRUE(settings.evaluateThresholds(statistic)) << "a large pressure change goes on";
    statistic.avgPressureChange = 10.0;
    EXPECT_FALSE(settings.evaluateThresholds(statistic)) << "equality is met";
    settings.checkPressureChange = false;
    statistic.avgPressureChange = 1e9;
    EXPECT_FALSE(settings.evaluateThresholds(statistic)) << "the change is checked only when asked for";

    // Above a mean pressure of 1000 Pa a change counts as settled within 1 % of the mean pressure; below it the
    // tolerated pascals decide. The density test is met in every row.
    struct Row
    {
        double meanPressure;
        double change;
        bool iterateOn;
    };
    for (const Row& row : { Row { 5000.0, 40.0, false }, Row { 5000.0, 50.0, false }, Row { 5000.0, 50.5, true },
             Row { -5000.0, 40.0, false }, Row { -5000.0, 60.0, true }, Row { 500.0, 9.0, false },
             Row { 500.0, 11.0, true }, Row { 1e7, 9e4, false }, Row { kNaN, 40.0, false } }) {
        SCOPED_TRACE(testing::Message() << row.meanPressure << " Pa, change " << row.change);
        settings.checkPressureChange = true;
        statistic.avgPressure = row.meanPressure;
        statistic.avgPressureChange = row.change;
        EXPECT_EQ(settings.evaluateThresholds(statistic), row.iterateOn);
    }
    statistic.avgPressure = 0.0;

    // A solver without particles is converged for every criterion, whatever its errors say.
    settings.checkPressureChange = true;
    statistic.equivalentParticleCount = 0.0;
    statistic.avgDensityError = statistic.maxDensityError = statistic.maxResidual = statistic.avgResidual = 5.0;
    for (int criterion = 0; criterion < 5; ++criterion) {
        settings.stoppingCriterion = static_cast<Criterion>(criterion);
        EXPECT_FALSE(settings.evaluateThresholds(statistic)) << criterion;
    }
    statistic.iterations = 0;
    EXPECT_TRUE(settings.evaluateAbortCriteria(statistic)) << "minIterations still holds it";
    statistic.iterations = 1;
    EXPECT_FALSE(settings.evaluateAbortCriteria(statistic));

    // Far from converged: maxIterations stops, minIterations wins over a smaller maximum.
    PressureSolverIterationStatistic bad = zeroStatistic();
    bad.avgDensityError = 1.0;
    IterativePressureSolverSettings limits;
    limits.maxIterations = 3;
    bad.iterations = 2;
    EXPECT_TRUE(limits.evaluateAbortCriteria(bad));
    bad.iterations = 3;
    EXPECT_FALSE(limits.evaluateAbortCriteria(bad));
    limits.minIterations = 5;
    bad.iterations = 4;
    EXPECT_TRUE(limits.evaluateAbortCriteria(bad));
    bad.iterations = 5;
    EXPECT_FALSE(limits.evaluateAbortCriteria(bad));
}

TEST(PressureSolverSettings, OmegaRisesFallsAndResetsItsStep)
{
    IterativePressureSolverSettings settings;
    settings.omega = 0.9;
    settings.omegaStep = -1.0;
    settings.bestAvgDensityErrorPercentage = 3.0;
    settings.prepareRJOmega();
    EXPECT_EQ(settings.omega, 0.5);
    EXPECT_EQ(settings.omegaStep, 0.05);
    EXPECT_EQ(settings.bestAvgDensityErrorPercentage, -1.0);
    EXPECT_EQ(settings.bestMaxDensityErrorPercentage, -1.0);

    const auto iteration = [](double avgPercent, double maxPercent) {
        PressureSolverIterationStatistic statistic = zeroStatistic();
        statistic.avgDensityError = avgPercent / 100.0;
        statistic.maxDensityError = maxPercent / 100.0;
        return statistic;
    };
    settings.updateRJOmega(iteration(2.0, 4.0));
    EXPECT_EQ(settings.omega, 0.5) << "the first update only records the best values";
    EXPECT_DOUBLE_EQ(settings.bestAvgDensityErrorPercentage, 2.0);
    EXPECT_DOUBLE_EQ(settings.bestMaxDensityErrorPercentage, 4.0);

    struct Step
    {
        const char* what;
        double avg, max;
        double omega, omegaStep;
    };
    const std::vector<Step> walk = {
        { "better", 1.5, 3.0, 0.55, 0.06 },
        { "better", 1.0, 2.0, 0.61, 0.072 },
        { "worse", 1.2, 2.5, 0.56, -0.06 },
        { "worse", 1.3, 2.6, 0.50, -0.072 },
        { "better after a fall resets the step only", 0.9, 1.0, 0.50, 0.05 },
        { "unchanged: equal maximum above 0.5", 0.9, 1.0, 0.50, 0.05 },
    };
    for (const Step& step : walk) {
        SCOPED_TRACE(step.what);
        settings.updateRJOmega(iteration(step.avg, step.max));
        EXPECT_NEAR(settings.omega, step.omega, 1e-12);
        EXPECT_NEAR(settings.omegaStep, step.omegaStep, 1e-12);
    }
    EXPECT_DOUBLE_EQ(settings.bestAvgDensityErrorPercentage, 0.9);
    EXPECT_DOUBLE_EQ(settings.bestMaxDensityErrorPercentage, 1.0);

    // Converged statistics change nothing.
    settings.updateRJOmega(iteration(0.01, 0.0));
    EXPECT_NEAR(settings.omega, 0.5, 1e-12);
}

TEST(PressureSolverSettings, OmegaIsClampedAndAdaptationCanBeOff)
{
    IterativePressureSolverSettings settings;
    settings.rjOmega = 1.5;
    settings.prepareRJOmega();
    PressureSolverIterationStatistic statistic = zeroStatistic();
    statistic.avgDensityError = 0.02;
    statistic.maxDensityError = 0.04;
    settings.updateRJOmega(statistic);
    EXPECT_EQ(settings.omega, 1.5) << "the recording update leaves even an out-of-range omega";
    statistic.avgDensityError = 0.01;
    settings.updateRJOmega(statistic);
    EXPECT_EQ(settings.omega, 0.7);

    settings.omega = 0.1;
    settings.omegaStep = -0.06;
    statistic.avgDensityError = 0.5;
    settings.updateRJOmega(statistic);
    EXPECT_EQ(settings.omega, 0.2) << "worse from 0.1 ends at the lower bound";
    settings.omega = kNaN;
    settings.updateRJOmega(statistic);
    EXPECT_EQ(settings.omega, 0.7) << "NaN becomes the upper bound";

    IterativePressureSolverSettings fixed;
    fixed.enableAdaptiveRjOmega = false;
    fixed.rjOmega = 0.3;
    fixed.prepareRJOmega();
    for (double error : { 0.02, 0.01, 0.5 }) {
        statistic.avgDensityError = error;
        fixed.updateRJOmega(statistic);
    }
    EXPECT_EQ(fixed.omega, 0.3);
    EXPECT_EQ(fixed.omegaStep, 0.05);
    EXPECT_EQ(fixed.bestAvgDensityErrorPercentage, -1.0);
}

TEST(PressureSolverSettings, SourceTerms)
{
    struct Case
    {
        bool clamp;
        double current, predicted;
        double only, predictedError, hybrid;
    };
    const std::vector<Case> cases = {
        { true, -2.0, -3.0, -2.0, -5.0, -3.0 },
        { true, 2.0, 1.0, 0.0, 0.0, 0.0 },
        { false, 2.0, 1.0, 2.0, 3.0, 3.0 },
        { true, 2.0, -3.0, 0.0, -1.0, -1.0 },
        { true, kNaN, -3.0, 0.0, 0.0, -3.0 },
    };
    ImplicitPressureSolverSettings settings;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.current << ", " << c.predicted << (c.clamp ? " clamped" : ""));
        settings.clampNegativeDensityError = c.clamp;
        EXPECT_EQ(OnlyCurrentErrorSourceTerm {}(settings, nullptr, 0, 1000.0, 100.0, c.current, c.predicted), c.only);
        EXPECT_EQ(
            PredictedErrorSourceTerm {}(settings, nullptr, 0, 1000.0, 100.0, c.current, c.predicted), c.predictedError);
        EXPECT_EQ(
            DivergencePredictedErrorHybridSourceTerm {}(settings, nullptr, 0, 1000.0, 100.0, c.current, c.predicted),
            c.hybrid);
    }
    // Single precision: the sum is rounded to float.
    settings.clampNegativeDensityError = false;
    EXPECT_EQ(PredictedErrorSourceTerm {}(settings, nullptr, 0, 0, 0, 0.1, 0.2), static_cast<double>(0.3f));
    settings.clampNegativeDensityError = true;
    EXPECT_EQ(settings.sourceTerm(settings, nullptr, 3, 1000.0, 100.0, -2.0, -3.0), -5.0) << "the default";
}

TEST(PressureSolverSettings, StatisticsCombineByTheirColumns)
{
    PressureSolverIterationStatistic a;
    a.avgDensityError = 0.1;
    a.maxDensityError = 0.3;
    a.maxResidual = 2.0;
    a.avgResidual = 0.5;
    a.avgPressure = 10.0;
    a.avgPressureChange = 1.0;
    a.iterations = 4;
    a.highDensityFraction = 0.25;
    a.particleWeight = 0.5;
    a.equivalentParticleCount = 8.0;
    a.highDensityLimit = 0.05;
    PressureSolverIterationStatistic b;
    b.avgDensityError = 0.2;
    b.maxDensityError = 0.2;
    b.maxResidual = 3.0;
    b.avgResidual = 0.25;
    b.avgPressure = 5.0;
    b.avgPressureChange = 2.0;
    b.iterations = 9;
    b.highDensityFraction = 0.5;
    b.particleWeight = 0.125;
    b.equivalentParticleCount = 2.0;
    b.highDensityLimit = 0.07;
    const PressureSolverIterationStatistic sum = a + b;
    EXPECT_DOUBLE_EQ(sum.avgDensityError, 0.3);
    EXPECT_EQ(sum.maxDensityError, 0.3);
    EXPECT_EQ(sum.maxResidual, 3.0);
    EXPECT_EQ(sum.avgResidual, 0.75);
    EXPECT_EQ(sum.avgPressure, 15.0);
    EXPECT_EQ(sum.avgPressureChange, 3.0);
    EXPECT_EQ(sum.highDensityFraction, 0.75);
    EXPECT_EQ(sum.iterations, 4u) << "the first worker's value";
    EXPECT_EQ(sum.particleWeight, 0.5);
    EXPECT_EQ(sum.equivalentParticleCount, 8.0);
    EXPECT_EQ(sum.highDensityLimit, 0.05);
    // The empty statistic (lowest maximum) is neutral.
    PressureSolverIterationStatistic empty;
    empty.particleWeight = 3.0;
    PressureSolverIterationStatistic folded = a;
    folded += empty;
    EXPECT_EQ(std::memcmp(&folded.avgDensityError, &a.avgDensityError, 6 * sizeof(double)), 0);
    EXPECT_EQ(folded.particleWeight, 0.5);
}
