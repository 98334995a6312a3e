// The outflow domain's flow-rate feedback: the nominal speed, the measured layer, the backlog of connected sources,
// the shares of the sources, and the degenerate cross-sections that must not script unbounded speeds.

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/domains/outflow_domain.h"
#include "core/scene/scene.h"
#include "core/solvers/merix_solver.h"
#include "core/sources/area_source.h"
#include "core/statistics/statistic_register_item.h"
#include "core/utility/math/quat.h"

#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace Merix::Test {
namespace {

using Core::ConnectionSlotInterface;
using Core::OutflowDomain;
using Math::vec3d;
using Math::vec3f;

/// An outflow domain in a scene, with liquids and area sources made on demand.
struct FlowRateScene
{
    FlowRateScene()
    {
        scene.setInitialized();
        domain = dynamic_cast<OutflowDomain*>(create("Outflow domain", "Out"));
        domain->setScale(vec3d(2.0, 3.0, 1.0));
        domain->updateWorldTransform();
    }
    Core::Node* create(const char* type, const char* name)
    {
        return scene.createObject(QString::fromUtf8(type), QString::fromUtf8(name), Core::Constants::InitMode::New, 0);
    }
    Core::MerixSolver* liquid(double spacing, const std::vector<vec3f>& positions = {})
    {
        auto* solver = dynamic_cast<Core::MerixSolver*>(create("Merix Solver", "Liquid"));
        solver->setSpacing(spacing);
        solver->resizeParticlesVector(positions.size(), false);
        vec3f* x = solver->particleColumns().getTypedBuffer<vec3f>("Position")->typedData();
        std::copy(positions.begin(), positions.end(), x);
        return solver;
    }
    Core::AreaSource* source(const vec3d& scale)
    {
        auto* s = dynamic_cast<Core::AreaSource*>(create("Area source", "Src"));
        s->setAreaType(Core::AreaSource::Rectangle);
        s->setScale(scale);
        ConnectionSlotInterface::connect_throw(&s->flowRateInputSlot(), &domain->flowRateOutputSlot());
        return s;
    }
    /// The speed the last run logged, if it logged one.
    std::optional<double> logged() const
    {
        const Core::StatisticRegisterItemBase* item = domain->getBaseByIdentifier(
            Core::StatisticMetaInfo::Identifier("Scripted Velocity", Core::StatisticType::None()));
        if (!item || item->statisticsSnapshot().empty())
            return std::nullopt;
        return item->statisticsSnapshot().begin()->second.value().toDouble();
    }
    /// One run of the feedback, as the collider starts it, from a clean snapshot.
    vec3d run()
    {
        domain->clearStatisticsSnapshot();
        domain->prepareDomainQueries();
        return domain->scriptedParticleVelocity();
    }

    Core::Scene scene;
    OutflowDomain* domain = nullptr;
};

/// `layers` of a 20 × 20 lattice of spacing 0.05 across the unit square at the base, one above the other.
std::vector<vec3f> layerLattice(int layers)
{
    std::vector<vec3f> points;
    for (int k = 0; k < layers; ++k)
        for (int j = 0; j < 20; ++j)
            for (int i = 0; i < 20; ++i)
                points.emplace_back(-0.475f + 0.05f * static_cast<float>(i), -0.475f + 0.05f * static_cast<float>(j),
                    0.025f + 0.05f * static_cast<float>(k));
    return points;
}

TEST(OutflowFlowRate, WithoutCorrectionTheNominalSpeedIsScripted)
{
    const auto nominal = static_cast<double>(static_cast<float>(1.0 / 6.0));
    struct Case
    {
        double multiplier;
        bool source;
        double speed;
    };
    for (const Case& c :
        { Case { 2.0, false, nominal }, Case { 0.5, false, 1.0 / 12.0 }, Case { 2.0, true, nominal / 1.1 } }) {
        FlowRateScene f;
        f.domain->setFlowrateCorrectionMethod(OutflowDomain::none);
        f.domain->setOutflowType(OutflowDomain::OutflowControlType::velocity);
        f.domain->setMaxVelocityMultiplier(c.multiplier);
        if (c.source)
            f.source(vec3d(1.0, 1.0, 1.0));
        if (!c.source) {
            EXPECT_EQ(f.run(), vec3d(0.0, 0.0, 0.0)) << "velocity control without a source runs no feedback";
        }
        f.domain->setOutflowType(OutflowDomain::OutflowControlType::flowrate);
        const vec3d v = f.run();
        EXPECT_EQ(v[0], 0.0);
        EXPECT_EQ(v[1], 0.0);
        EXPECT_DOUBLE_EQ(v[2], c.speed) << c.multiplier << (c.source ? " with a source" : "");
        ASSERT_TRUE(f.logged().has_value());
        EXPECT_NEAR(*f.logged(), c.speed, 1e-7);
    }

    // The speed points along the turned axis.
    FlowRateScene f;
    f.domain->setFlowrateCorrectionMethod(OutflowDomain::none);
    const double h = std::sqrt(0.5);
    f.domain->setGlobalOrientation(Math::quatd(h, 0.0, h, 0.0));
    f.domain->updateWorldTransform();
    const vec3d v = f.run();
    EXPECT_NEAR(v[0], nominal, 1e-12);
    EXPECT_NEAR(v[2], 0.0, 1e-12);
}

TEST(OutflowFlowRate, TheMeasuredLayerSetsTheSpeed)
{
    // A unit cross-section, a liquid of spacing 0.05: the layer is 0.4 high and t is 1.
    struct Case
    {
        int layers;
        bool above;
        double speed;
    };
    for (const Case& c :
        { Case { 8, true, 1.0 }, Case { 4, true, 2.0 }, Case { 2, true, 2.0 }, Case { 2, false, 1.0 } }) {
        FlowRateScene f;
        f.domain->setScale(vec3d(1.0, 1.0, 4.0));
        f.domain->updateWorldTransform();
        std::vector<vec3f> points = layerLattice(c.layers);
        if (c.above)
            points.emplace_back(0.0f, 0.0f, 1.0f);
        // Outside the region: neither volume nor height.
        points.emplace_back(0.6f, 0.0f, 0.1f);
        points.emplace_back(0.0f, 0.0f, 5.0f);
        f.liquid(0.05, points);
        const vec3d v = f.run();
        EXPECT_NEAR(v[2], c.speed, 1e-5) << c.layers << " layers";
        ASSERT_TRUE(f.logged().has_value());
        EXPECT_NEAR(*f.logged(), c.speed, 1e-5);
    }
}

TEST(OutflowFlowRate, EveryLiquidOfTheSceneCountsInTheMeasurement)
{
    // Four layers split over two liquids fill the layer as four layers of one do; the fluid above it belongs to a
    // third liquid and still says that the layer is not the top of the fluid.
    FlowRateScene f;
    f.domain->setScale(vec3d(1.0, 1.0, 4.0));
    f.domain->updateWorldTransform();
    const std::vector<vec3f> lattice = layerLattice(4);
    const auto half = static_cast<std::ptrdiff_t>(lattice.size() / 2);
    f.liquid(0.05, std::vector<vec3f>(lattice.begin(), lattice.begin() + half));
    f.liquid(0.05, std::vector<vec3f>(lattice.begin() + half, lattice.end()));
    EXPECT_NEAR(f.run()[2], 1.0, 1e-5) << "the layer is the top of the fluid";
    f.liquid(0.05, { vec3f(0.0f, 0.0f, 1.0f) });
    EXPECT_NEAR(f.run()[2], 2.0, 1e-5) << "fluid above the layer";
}

TEST(OutflowFlowRate, AnEmptyLayerBelowFluidKeepsTheNominalSpeedAndLogsNothing)
{
    FlowRateScene f;
    f.domain->setScale(vec3d(1.0, 1.0, 4.0));
    f.domain->updateWorldTransform();
    f.domain->setTargetFlowRate(2.0);
    f.liquid(0.05, { vec3f(0.0f, 0.0f, 2.0f) });
    const vec3d v = f.run();
    EXPECT_EQ(v, vec3d(0.0, 0.0, 2.0));
    EXPECT_FALSE(f.logged().has_value());
}

TEST(OutflowFlowRate, ABacklogOfTheSourcesRaisesTheRate)
{
    // One particle layer across the area is A·G = 0.05 m³, 400 particles of the liquid.
    struct Case
    {
        unsigned long deleted;
        double factor;
    };
    for (const Case& c : { Case { 200, 1.0 }, Case { 600, 1.05 }, Case { 800, 1.1 }, Case { 4000, 1.1 } }) {
        FlowRateScene f;
        f.domain->setScale(vec3d(1.0, 1.0, 4.0));
        f.domain->updateWorldTransform();
        std::vector<vec3f> points = layerLattice(8);
        points.emplace_back(0.0f, 0.0f, 1.0f);
        Core::MerixSolver* liquid = f.liquid(0.05, points);
        f.source(vec3d(1.0, 1.0, 1.0));
        f.domain->postProcessParticleHandling(liquid, 0, c.deleted);
        f.domain->prepareSourceEmission();
        EXPECT_NEAR(f.domain->volumeToEmit(), 1.25e-4 * static_cast<double>(c.deleted), 1e-12);
        EXPECT_NEAR(f.run()[2], 1.0 / c.factor, 1e-5) << c.deleted << " particles deleted";
    }
}

TEST(OutflowFlowRate, SourcesShareTheBacklogByTheirAreas)
{
    FlowRateScene f;
    Core::MerixSolver* liquid = f.liquid(2.0);
    f.domain->prepareSourceEmission();
    EXPECT_EQ(f.domain->totalSourceArea(), 0.0);
    EXPECT_EQ(f.domain->volumeToEmit(), 0.0);
    f.domain->postProcessParticleHandling(liquid, 0, 1);
    f.domain->prepareSourceEmission();
    EXPECT_EQ(f.domain->volumeToEmit(), 8.0) << "without sources the backlog is the deleted volume";
    EXPECT_EQ(f.domain->volumeToEmit(1.0), 0.0) << "no source area: nothing to hand out";

    f.source(vec3d(1.0, 1.0, 1.0));
    Core::AreaSource* large = f.source(vec3d(3.0, 1.0, 1.0));
    ASSERT_TRUE(large->active());
    f.domain->prepareSourceEmission();
    EXPECT_DOUBLE_EQ(f.domain->totalSourceArea(), 4.0);
    EXPECT_DOUBLE_EQ(f.domain->volumeToEmit(1.0), 2.0);
    EXPECT_DOUBLE_EQ(f.domain->volumeToEmit(3.0), 6.0);
    EXPECT_EQ(f.domain->volumeToEmit(std::numeric_limits<double>::infinity()), 0.0) << "an unbounded share";
    EXPECT_EQ(f.domain->volumeToEmit(std::numeric_limits<double>::quiet_NaN()), 0.0);

    large->setBehavior(Core::Node::NodeState::inactive);
    f.domain->prepareSourceEmission();
    EXPECT_DOUBLE_EQ(f.domain->totalSourceArea(), 1.0) << "an inactive source adds no area";
    EXPECT_DOUBLE_EQ(f.domain->volumeToEmit(1.0), 8.0);
}

TEST(OutflowFlowRate, AnEmptyCrossSectionScriptsNoSpeedAndWarnsOnce)
{
    FlowRateScene f;
    f.liquid(0.05, layerLattice(2));
    MessageCapture messages;
    const auto warnings = [&messages] {
        int n = 0;
        for (const QString& text : messages.texts(QtWarningMsg))
            n += text.contains(QStringLiteral("no cross-section area")) ? 1 : 0;
        return n;
    };
    f.domain->setScale(vec3d(0.0, 3.0, 1.0));
    f.domain->updateWorldTransform();
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(f.run(), vec3d(0.0, 0.0, 0.0));
        EXPECT_FALSE(f.logged().has_value());
    }
    EXPECT_EQ(warnings(), 1);

    f.domain->setScale(vec3d(2.0, 3.0, 1.0));
    f.domain->updateWorldTransform();
    const vec3d v = f.run();
    EXPECT_TRUE(std::isfinite(v[2]) && v[2] > 0.0);
    f.domain->setShape(OutflowDomain::OutflowShape::cylinder);
    f.domain->setScale(vec3d(0.0, 0.0, 1.0));
    f.domain->updateWorldTransform();
    EXPECT_EQ(f.run(), vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(warnings(), 2) << "a valid area in between re-arms the warning";
}

TEST(OutflowFlowRate, AFlatDomainScriptsAFiniteSpeed)
{
    FlowRateScene f;
    f.domain->setScale(vec3d(1.0, 1.0, 0.0));
    f.domain->updateWorldTransform();
    f.liquid(0.05, { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.1f, 0.1f, 0.0f) });
    const vec3d v = f.run();
    EXPECT_EQ(v, vec3d(0.0, 0.0, static_cast<float>(1.0))) << "a layer of no height measures nothing";
}

TEST(OutflowFlowRate, EveryWorkerGoesOnWithTheRootsFoldedRecord)
{
    // Locally four layers (0.2 m³, below the layer height 0.4); the other worker holds 0.1 m³ and fluid up to 1 m.
    using R = OutflowDomain::ReductionData;
    const R theirs { 0.1, 1.0 };
    for (const std::uint32_t rank : { 0u, 1u }) {
        SCOPED_TRACE(rank);
        FlowRateScene f;
        f.domain->setScale(vec3d(1.0, 1.0, 4.0));
        f.domain->updateWorldTransform();
        f.liquid(0.05, layerLattice(4));
        const std::uint32_t peer = 1u - rank;
        ReplayMpiBackend::Traffic traffic;
        // The root receives the worker's record; a worker receives the root's broadcast.
        traffic.inbox[peer].push_back(ReplayMpiBackend::bytesOf(rank == 0 ? theirs : R { 0.3, 1.0 }));
        vec3d v;
        {
            ReplayMpiBackend::Installed backend(2, rank, &traffic);
            v = f.run();
        }
        ASSERT_EQ(traffic.sent.size(), 1u);
        EXPECT_EQ(traffic.sent[0].rank, peer);
        const R sent = rank == 0 ? R { 0.3, 1.0 } : R { 0.2, 0.175 };
        R actual;
        ASSERT_EQ(traffic.sent[0].bytes.size(), sizeof(R));
        std::memcpy(&actual, traffic.sent[0].bytes.data(), sizeof(R));
        EXPECT_NEAR(actual.volume, sent.volume, 1e-9);
        EXPECT_NEAR(actual.maxHeight, sent.maxHeight, 1e-6);
        EXPECT_NEAR(v[2], 0.4 / 0.3, 1e-5) << "the speed of the folded record";
    }
}

TEST(OutflowFlowRate, RecordsCombineByAddingVolumesAndKeepingTheHigherHeight)
{
    using R = OutflowDomain::ReductionData;
    struct Case
    {
        R a;
        R b;
        R expected;
    };
    for (const Case& c :
        { Case { { 0.2, 0.1 }, { 0.3, 0.4 }, { 0.5, 0.4 } }, Case { { 0.2, 0.4 }, { 0.3, 0.1 }, { 0.5, 0.4 } },
            Case { { 0.0, 0.0 }, { 1.0, std::numeric_limits<double>::quiet_NaN() }, { 1.0, 0.0 } } }) {
        const R r = R::combine(c.a, c.b);
        EXPECT_DOUBLE_EQ(r.volume, c.expected.volume);
        EXPECT_EQ(r.maxHeight, c.expected.maxHeight);
    }
}

} // namespace
} // namespace Merix::Test
