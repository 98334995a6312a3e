// The main liquid's pressure-solver formulations: record and prefix selection, the settings of the coupled pressure
// solve and the five statistics each solve logs.

#include "common/expect_critical.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/units/unit.h"
#include "solvers/merix_solver_test_support.h"

#include <gtest/gtest.h>

#include <units.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MerixSolverScene;
using Criterion = IterativePressureSolverSettings::StoppingCriterion;
using Identifier = StatisticMetaInfo::Identifier;

namespace {

/// Tells the three records apart by their maximum iteration counts.
void markRecords(MerixSolver& liquid)
{
    liquid.setMaxIterationsDI(44);
    liquid.setMaxIterationsDF(55);
    liquid.setMaxIterationsPS(33);
}

float loggedValue(const StatisticRegisterItemBase* item)
{
    const auto& snapshot = item->statisticsSnapshot();
    return snapshot.empty() ? std::numeric_limits<float>::quiet_NaN() : snapshot.begin()->second.value().toFloat();
}

const StatisticRegisterItemBase* registered(
    MerixSolver& owner, const std::string& name, const StatisticTypeInfoInterface& type)
{
    return owner.getBaseByIdentifier(Identifier(name, type));
}

} // namespace

TEST(MerixSolverVariants, EachFormulationSelectsItsRecordAndPrefix)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    markRecords(*liquid);
    struct Row
    {
        int variant;
        bool postprocess;
        std::optional<std::uint32_t> maxIterations;
        std::string prefix;
    };
    // A value outside the enumeration behaves as MerixDIPS for the record and has no prefix.
    const Row rows[] = {
        { MerixSolver::MerixDI, false, 44u, "DI" },
        { MerixSolver::MerixDIPS, false, 44u, "DI" },
        { MerixSolver::MerixDFVDIP, false, 44u, "DIP" },
        { MerixSolver::MerixDIPS, true, 33u, "PS" },
        { MerixSolver::MerixDFVDIP, true, std::nullopt, "Error" },
        { 7, false, 44u, "" },
        { 7, true, 33u, "" },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.variant << (row.postprocess ? " post-processing" : ""));
        const auto variant = static_cast<MerixSolver::SolverVariant>(row.variant);
        if (row.maxIterations) {
            EXPECT_EQ(liquid->getInstructions(variant, row.postprocess).maxIterations, *row.maxIterations);
        }
        EXPECT_EQ(liquid->getSolverVariantPrefix(variant, row.postprocess), row.prefix);
    }

    const MerixSolver::SolverVariant di = MerixSolver::MerixDI;
    const MerixSolver::SolverVariant dfv = MerixSolver::MerixDFVDIP;
    expectCriticalThrow<std::runtime_error>(
        [&] { liquid->getInstructions(di, true); }, "Solver instructions undefined for MerixDI and postprocess!");
    expectCriticalThrow<std::runtime_error>(
        [&] { liquid->getInstructions(dfv, true); }, "Solver instructions undefined for MerixDFVDIP and postprocess!");
    expectCriticalThrow<std::runtime_error>(
        [&] { liquid->getSolverVariantPrefix(di, true); }, "Solver undefined for MerixDI and postprocess!");

    // A copy: changing it leaves the solver's record alone.
    MerixSolver::SolverUserInstructions copy = liquid->getInstructions(di, false);
    copy.maxIterations = 1;
    EXPECT_EQ(copy.maxIterations, 1u);
    EXPECT_EQ(liquid->maxIterationsDI(), 44);
}

TEST(MerixSolverVariants, TheCurrentFormulationGivesItsSolvesSettingsAndStatistics)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    markRecords(*liquid);
    struct Row
    {
        MerixSolver::SolverVariant variant;
        bool postprocess;
        std::uint32_t maxIterations;
        bool currentErrorOnly;
        std::string prefix;
    };
    for (const Row& row : { Row { MerixSolver::MerixDI, false, 44u, false, "DI" },
             Row { MerixSolver::MerixDFVDIP, false, 44u, false, "DIP" },
             Row { MerixSolver::MerixDIPS, true, 33u, true, "PS" } }) {
        SCOPED_TRACE(row.prefix);
        liquid->setSolverType(row.variant);
        const ImplicitPressureSolverSettings settings = liquid->getPressureSolverSettings(row.postprocess);
        EXPECT_EQ(settings.iterativeSettings.maxIterations, row.maxIterations);
        EXPECT_EQ(settings.sourceTerm.target_type(),
            row.currentErrorOnly ? typeid(OnlyCurrentErrorSourceTerm) : typeid(PredictedErrorSourceTerm));
        EXPECT_NE(liquid->pressureSolverStatistics(row.prefix), nullptr);
    }
}

TEST(MerixSolverVariants, AFailingPostprocessingRequestRegistersNothing)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    const std::size_t before = liquid->registeredStatistics().size();
    liquid->setSolverType(MerixSolver::MerixDI);
    expectCriticalThrow<std::runtime_error>(
        [&] { liquid->getPressureSolverSettings(true); }, "Solver undefined for MerixDI and postprocess!");
    liquid->setSolverType(MerixSolver::MerixDFVDIP);
    expectCriticalThrow<std::runtime_error>([&] { liquid->getPressureSolverSettings(true); },
        "Solver instructions undefined for MerixDFVDIP and postprocess!");
    EXPECT_EQ(liquid->registeredStatistics().size(), before);
    EXPECT_EQ(liquid->pressureSolverStatistics("Error"), nullptr);
}

TEST(MerixSolverVariants, SettingsFromARecordTakeEveryFieldFromTheRecordAndTheLiquid)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    liquid->setProperty("pressureInitialValue", 0.25);
    liquid->setProperty("useLastErrorForInitialPressure", false);
    liquid->setProperty("clampNegativeDensityError", true);
    liquid->setEnableKernelCorrection(true);
    liquid->setProperty("gcSymmetric", false);
    liquid->setEnableEquationOfState(true);
    liquid->setProperty("bulkModulus", 3.0e8);
    liquid->setProperty("forceCoefficient", 1.7);

    MerixSolver::SolverUserInstructions record(
        2, 9, 0.3, 4.0, Criterion::ResidualAvg, false, -50.0, 0.2, 0.6, false, false);
    record.checkPressureChange = true;
    record.maxToleratedPressureChange = 3.0;
    record.omega = 0.4;
    record.omegaStep = -0.06;
    record.bestAvgDensityErrorPercentage = 0.7;
    record.bestMaxDensityErrorPercentage = 1.1;
    const ImplicitPressureSolverSettings settings
        = liquid->getPressureSolverSettings(record, DivergencePredictedErrorHybridSourceTerm {}, "DFV");

    EXPECT_EQ(settings.sourceTerm.target_type(), typeid(DivergencePredictedErrorHybridSourceTerm));
    EXPECT_TRUE(settings.enableEquationOfState);
    EXPECT_EQ(settings.bulkModulus, 3.0e8);
    EXPECT_EQ(settings.forceCoefficient, 1.7);
    const IterativePressureSolverSettings& iteration = settings.iterativeSettings;
    EXPECT_EQ(iteration.minIterations, 2u);
    EXPECT_EQ(iteration.maxIterations, 9u);
    EXPECT_EQ(iteration.toleratedResidual, 0.3);
    EXPECT_EQ(iteration.highDensityThreshold, 4.0);
    EXPECT_TRUE(iteration.checkPressureChange);
    EXPECT_EQ(iteration.maxToleratedPressureChange, 3.0);
    EXPECT_EQ(iteration.stoppingCriterion, Criterion::ResidualAvg);
    EXPECT_EQ(iteration.maxToleratedHighDensityPercentage, 0.2);
    EXPECT_EQ(iteration.rjOmega, 0.6);
    EXPECT_FALSE(iteration.enableAdaptiveRjOmega);
    EXPECT_FALSE(iteration.enableImprovedRJ);
    EXPECT_EQ(iteration.omega, 0.4);
    EXPECT_EQ(iteration.omegaStep, -0.06);
    EXPECT_EQ(iteration.bestAvgDensityErrorPercentage, 0.7);
    EXPECT_EQ(iteration.bestMaxDensityErrorPercentage, 1.1);
    EXPECT_FALSE(settings.clampMinimumPressure);
    EXPECT_EQ(settings.minimumPressureClampValue, -50.0);
    EXPECT_EQ(settings.maximumPressure, 1e10);
    EXPECT_EQ(settings.pressureInitialValue, 0.25);
    EXPECT_FALSE(settings.useLastErrorForInitialPressure);
    EXPECT_FALSE(settings.scaleInitialPressureByPredictedChange) << "warm-start damping stays off";
    EXPECT_TRUE(settings.enableKernelCorrection);
    EXPECT_TRUE(settings.clampNegativeDensityError);
    EXPECT_FALSE(settings.gcSymmetric);
    EXPECT_TRUE(settings.enableVoidPressureGradient);
    EXPECT_EQ(settings.neighborFilterMask, (ParticleProvider::FilterMask { 24u, 0u })) << "liquids and snow";
    EXPECT_TRUE(settings.statisticsCallback);
    EXPECT_FALSE(settings.prepareCallback);
    EXPECT_NE(liquid->pressureSolverStatistics("DFV"), nullptr);

    // The high-pressure clamp follows the liquid's high-pressure action.
    using Action = SphLiquidSolver::HighPressureAction;
    for (const Action action : { Action::None, Action::Clamp, Action::Delete }) {
        liquid->setProperty("highPressureAction", QVariant::fromValue(action));
        EXPECT_EQ(liquid->getPressureSolverSettings(record, PredictedErrorSourceTerm {}, "DFV").clampHighPressure,
            action == Action::Clamp)
            << static_cast<int>(action);
    }
}

TEST(MerixSolverVariants, ASolvesFiveStatisticsAreRegisteredOnceAndLoggedInPercent)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    const ImplicitPressureSolverSettings settings = liquid->getPressureSolverSettings(false);
    const std::size_t count = liquid->registeredStatistics().size();
    liquid->getPressureSolverSettings(false);
    EXPECT_EQ(liquid->registeredStatistics().size(), count) << "the DI statistics exist once";

    const MerixSolver::PressureSolverStatistics* items = liquid->pressureSolverStatistics("DI");
    ASSERT_NE(items, nullptr);
    const Units::Unit percent(units::concentration::percent {});
    const Units::Unit pascal(units::pressure::pascals {});
    const Units::Unit none = Units::Unit::dimensionless();
    using Msg = StatisticMetaInfo::MsgType;
    struct Row
    {
        MerixSolver::PressureSolverStatistic slot;
        std::string name;
        ReductionType reduction;
        Units::Unit unit;
        bool granular;
        bool advanced;
        bool weighted;
    };
    const Row rows[] = {
        { MerixSolver::kDensityErrorAverage, "DI Density Error", ReductionType::Average, percent, true, false, true },
        { MerixSolver::kDensityErrorMaximum, "DI Density Error", ReductionType::Maximum, percent, true, false, false },
        { MerixSolver::kPressureChange, "DI Pressure Change", ReductionType::Average, pascal, true, true, true },
        { MerixSolver::kResidual, "DI Residual", ReductionType::Average, none, true, false, true },
        { MerixSolver::kIterations, "DI Iterations", ReductionType::None, none, false, false, false },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name + " " + std::to_string(static_cast<int>(row.reduction)));
        const StatisticRegisterItemBase* item = (*items)[row.slot];
        ASSERT_NE(item, nullptr);
        const StatisticMetaInfo& info = *item->metaInfos().at(0);
        EXPECT_EQ(info.identifier().name(), row.name);
        EXPECT_EQ(info.identifier().reductionType(), row.reduction);
        EXPECT_TRUE(info.unit() == row.unit);
        EXPECT_EQ(info.m_msgTypes.testFlag(Msg::MsgGranularStatistic), row.granular);
        EXPECT_EQ(info.m_msgTypes.testFlag(Msg::MsgAdvanced), row.advanced);
        EXPECT_EQ(item, registered(*liquid, row.name, info.identifier().typeInfo())) << "registered on the liquid";
    }

    PressureSolverIterationStatistic iteration;
    iteration.avgDensityError = 0.001;
    iteration.maxDensityError = 0.004;
    iteration.avgPressureChange = 12.5;
    iteration.avgResidual = 0.02;
    iteration.maxResidual = 0.9;
    iteration.iterations = 7;
    settings.statisticsCallback(iteration);
    EXPECT_FLOAT_EQ(loggedValue((*items)[MerixSolver::kDensityErrorAverage]), 0.1f);
    EXPECT_FLOAT_EQ(loggedValue((*items)[MerixSolver::kDensityErrorMaximum]), 0.4f);
    EXPECT_FLOAT_EQ(loggedValue((*items)[MerixSolver::kPressureChange]), 12.5f);
    EXPECT_FLOAT_EQ(loggedValue((*items)[MerixSolver::kResidual]), 0.02f) << "the average residual";
    EXPECT_FLOAT_EQ(loggedValue((*items)[MerixSolver::kIterations]), 7.0f);
    // The averages carry the liquid's particle weight.
    const auto& weight = dynamic_cast<const StatisticType::Average&>(
        (*items)[MerixSolver::kDensityErrorAverage]->metaInfos().at(0)->identifier().typeInfo());
    EXPECT_FALSE(std::isinf(weight.weight()));
}

TEST(MerixSolverVariants, AWorkerObjectRegistersItsStatisticsOnTheSolverItWorksFor)
{
    MerixSolverScene scene;
    MerixSolver* liquid = scene.add();
    MerixSolver worker(nullptr);
    MerixSolver remote(nullptr);
    liquid->linkMpiCompanions(&worker, &remote);
    const std::size_t own = worker.registeredStatistics().size();
    worker.getPressureSolverSettings(false);
    EXPECT_EQ(worker.registeredStatistics().size(), own);
    EXPECT_NE(registered(*liquid, "DI Iterations", StatisticType::None()), nullptr);
    EXPECT_NE(worker.pressureSolverStatistics("DI"), nullptr);
}
