// The sensor plane in a liquid at rest: defaults and the reactions to a connected liquid, the per-cell evaluation
// (density, flow rate, statistics), the sample gathering, the active-cell rules and an error while the update list
// is built; and the height and velocity projection fields.

#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/parallel/op_list.h"
#include "core/scene/collision_manager.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/height_field.h"
#include "core/sensors/sensor_plane.h"
#include "core/sensors/velocity_projection_field.h"
#include "core/solids/sph_rigid.h"
#include "core/statistics/statistic_type.h"
#include "core/utility/file_path.h"
#include "core/utility/image.h"
#include "sensors/liquid_wall_support.h"
#include "sensors/sensor_test_support.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace Merix::Test {
namespace {

using namespace Core;
using Mapper = FluidPropertySensor::PropertyMapper;

constexpr double kPlaneSpacing = 0.05;

std::string allText(const MessageCapture& capture)
{
    std::string text;
    for (const CapturedMessage& message : capture.messages())
        text += message.text.toStdString() + "\n";
    return text;
}

/// A block of particles on the lattice of `kPlaneSpacing` filling [-h, h]^3 (cell-centred), at rest.
std::vector<Math::vec3f> restingBlock(float h)
{
    std::vector<Math::vec3f> positions;
    const int n = static_cast<int>(std::lround(2.0f * h / kPlaneSpacing));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k)
                positions.emplace_back(-h + (static_cast<float>(i) + 0.5f) * static_cast<float>(kPlaneSpacing),
                    -h + (static_cast<float>(j) + 0.5f) * static_cast<float>(kPlaneSpacing),
                    -h + (static_cast<float>(k) + 0.5f) * static_cast<float>(kPlaneSpacing));
    return positions;
}

/// An initialised scene with a BVH collider, a liquid of rest density 1000 and a sensor plane through the origin
/// (normal +y, 1 m x 1 m unless changed).
class SensorPlaneTest : public ::testing::Test
{
protected:
    SensorPlaneTest()
        : liquid(kPlaneSpacing)
    {
        CollisionManager& collision = *sensors.scene.managerRoot()->simulationManager()->collisionManager();
        Manager::PluginTable table;
        collision.addFactoriesToMaps(table, new TestColliderFactory<RigidCollider>(QStringLiteral("Test collider")));
        collider = static_cast<RigidCollider*>(collision.createCollider(QStringLiteral("Test collider")));
        liquid.setRestDensity(1000.0);
        plane = level(sensors.add<SensorPlane>(QStringLiteral("Sensor plane"), QStringLiteral("Plane")));
    }
    /// The scene's up axis is z; the tests place their planes with the local axes along the world's.
    template <class T>
    static T* level(T* field)
    {
        field->setOrientationAsEulerAngles(Math::eulerd(0.0, 0.0, 0.0));
        return field;
    }
    ~SensorPlaneTest() override
    {
        if (plane->particlesInputSlot().size() > 0)
            ConnectionSlotInterface::disconnect(&liquid.particlesOutputSlot(), &plane->particlesInputSlot());
    }

    void fill(const std::vector<Math::vec3f>& positions, const Math::vec3f& velocity = Math::vec3f(0.0f, 0.0f, 0.0f))
    {
        liquid.place(positions, std::vector<float>(positions.size(), 0.0f), velocity);
        collider->subscribeObject(Constants::ObjectType::ObjectParticleFluid, &liquid);
    }
    void connect()
    {
        ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &plane->particlesInputSlot());
    }
    /// One evaluation as the sensor manager runs it.
    void evaluate()
    {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        plane->updateDeferred(queues, &sensors.scene.sceneState(), 0.0);
        for (auto& queue : queues)
            queue->execute();
    }

    SensorScene sensors;
    RigidCollider* collider = nullptr;
    PlacedLiquid liquid;
    SensorPlane* plane = nullptr;
};

TEST_F(SensorPlaneTest, ANewPlaneMeasuresTheFlowRateOnAllCellsWithWhiteAndGreyArrows)
{
    EXPECT_EQ(plane->propertyMapper(), Mapper::FlowRate);
    EXPECT_EQ(plane->densityThreshold(), 400.0);
    EXPECT_EQ(plane->imageInput(), SensorPlane::ImageInput::all);
    EXPECT_TRUE(plane->drawSensorArrows());
    EXPECT_EQ(plane->positiveArrowColor(), Color32(255, 255, 255, 255));
    EXPECT_EQ(plane->negativeArrowColor(), Color32(100, 100, 100, 255));
    EXPECT_FALSE(plane->cellSizeEqualsMinSolverSpacing());
    EXPECT_EQ(plane->getColorGradientLabel(), QStringLiteral("Flow rate"));
    EXPECT_TRUE(plane->supportsMPISubstepUpdates());
}

TEST_F(SensorPlaneTest, AMapperOutsideTheTenIsRefusedAndTheSelectionKept)
{
    plane->setPropertyMapper(Mapper::Pressure);
    plane->clearLazyUpdateRequired();
    for (const int index : { -1, 10, 1000 }) {
        MessageCapture capture;
        try {
            plane->setPropertyMapper(static_cast<Mapper>(index));
            ADD_FAILURE() << index << " was taken";
        } catch (const std::runtime_error& error) {
            const std::string text = "Invalid property mapper " + std::to_string(index) + " for Plane";
            EXPECT_EQ(error.what(), text);
            ASSERT_FALSE(capture.texts(QtCriticalMsg).empty());
            EXPECT_EQ(capture.texts(QtCriticalMsg).back().toStdString(), text);
        }
        EXPECT_EQ(plane->propertyMapper(), Mapper::Pressure) << index;
        EXPECT_FALSE(plane->lazyUpdateRequired()) << index;
    }
    // The last of the ten is taken.
    plane->setPropertyMapper(Mapper::NormalVelocity);
    EXPECT_EQ(plane->propertyMapper(), Mapper::NormalVelocity);
    EXPECT_TRUE(plane->lazyUpdateRequired());
}

TEST_F(SensorPlaneTest, AConnectedLiquidSetsTheThresholdAndTheFinerCellSize)
{
    plane->setCellSize(0.2);
    connect();
    EXPECT_DOUBLE_EQ(plane->densityThreshold(), 400.0);
    EXPECT_DOUBLE_EQ(plane->cellSize(), 0.05);
    // Coarser cells are refused while the liquid is connected; the automation follows it.
    plane->setCellSize(0.2);
    EXPECT_DOUBLE_EQ(plane->cellSize(), 0.05);
    liquid.setSpacing(0.1);
    EXPECT_DOUBLE_EQ(plane->cellSize(), 0.05);
    plane->setCellSizeEqualsMinSolverSpacing(true);
    EXPECT_DOUBLE_EQ(plane->cellSize(), 0.1);
    ConnectionSlotInterface::disconnect(&liquid.particlesOutputSlot(), &plane->particlesInputSlot());
    EXPECT_TRUE(plane->fluidPropertySensor().m_solvers.empty());
    liquid.setRestDensity(500.0);
    EXPECT_DOUBLE_EQ(plane->densityThreshold(), 400.0);
}

TEST_F(SensorPlaneTest, ALiquidAtRestShowsItsRestDensityAndNoFlow)
{
    fill(restingBlock(0.5f));
    connect();
    plane->setScale(Math::vec3d(0.6, 1.0, 0.6));
    plane->setPropertyMapper(Mapper::Density);
    evaluate();

    const auto& field = *plane->field();
    ASSERT_EQ(field.width(), 12);
    int visible = 0;
    for (const auto& entry : field.data()) {
        ASSERT_TRUE(entry.valid);
        EXPECT_NEAR(entry.value, 1000.0f, 20.0f);
        visible += entry.visible ? 1 : 0;
    }
    EXPECT_EQ(visible, 144);
    EXPECT_NEAR(plane->getScalarValueFromMapper(Mapper::Density, ReductionTypeNamespace::Average), 1000.0f, 20.0f);
    EXPECT_NEAR(plane->getScalarValueFromMapper(Mapper::Density, ReductionTypeNamespace::Cumulative),
        plane->getScalarValueFromMapper(Mapper::Density, ReductionTypeNamespace::Average), 1e-3f);
    EXPECT_NEAR(plane->getScalarValueFromMapper(Mapper::FlowRate, ReductionTypeNamespace::Sum), 0.0f, 1e-6f);
    // No heat transport: the temperature is not available.
    EXPECT_EQ(plane->getScalarValueFromMapper(Mapper::Temperature, ReductionTypeNamespace::Average),
        std::numeric_limits<float>::infinity());
    EXPECT_NEAR(plane->minValue(), 1000.0f, 20.0f);

    // Selecting it warns once per scene time, leaves every cell without a value and keeps the other statistics.
    plane->setPropertyMapper(Mapper::Temperature);
    MessageCapture capture;
    evaluate();
    evaluate();
    const QString warning = QStringLiteral(
        "\"Plane\" : Selected particle data to visualize not available for at least one connected solver");
    const auto warnings = [&] {
        const std::vector<QString> texts = capture.texts(QtWarningMsg);
        return std::count(texts.begin(), texts.end(), warning);
    };
    EXPECT_EQ(warnings(), 1) << allText(capture);
    plane->reset();
    evaluate();
    EXPECT_EQ(warnings(), 2);
    for (const auto& entry : plane->field()->data())
        EXPECT_FALSE(entry.valid);
    EXPECT_NEAR(plane->getScalarValueFromMapper(Mapper::Density, ReductionTypeNamespace::Maximum), 1000.0f, 20.0f);
}

TEST_F(SensorPlaneTest, ALiquidMovingAlongTheNormalGivesItsFlowRateAndCellsBeyondItAreNotValid)
{
    // The liquid fills x < 0 only; it moves against the normal at 2 m/s.
    std::vector<Math::vec3f> positions;
    for (const Math::vec3f& p : restingBlock(0.5f))
        if (p[0] < 0.0f)
            positions.push_back(p);
    fill(positions, Math::vec3f(0.0f, -2.0f, 0.0f));
    connect();
    plane->setScale(Math::vec3d(1.6, 1.0, 0.6));
    evaluate();
    const auto& field = *plane->field();
    const float cellArea = 0.05f * 0.05f;
    // A cell deep inside: flow rate = speed x area (positive against the normal).
    const auto& inside = field.at(10, 6);
    ASSERT_TRUE(inside.valid);
    EXPECT_NEAR(inside.value, 2.0f * cellArea, 0.02f * cellArea);
    EXPECT_FALSE(field.at(31, 6).valid);
}

TEST_F(SensorPlaneTest, TheSurfaceCellsBelowTheThresholdAreCountedButNotShown)
{
    // Liquid below y = 0 only: the plane lies on its free surface, where the density is about half.
    std::vector<Math::vec3f> positions;
    for (const Math::vec3f& p : restingBlock(0.5f))
        if (p[1] < 0.0f)
            positions.push_back(p);
    fill(positions);
    connect();
    plane->setScale(Math::vec3d(0.6, 1.0, 0.6));
    plane->setPropertyMapper(Mapper::Density);
    plane->setDensityThreshold(600.0);
    evaluate();
    for (const auto& entry : plane->field()->data()) {
        EXPECT_TRUE(entry.valid);
        EXPECT_FALSE(entry.visible);
    }
    EXPECT_NEAR(plane->getScalarValueFromMapper(Mapper::Density, ReductionTypeNamespace::Average), 500.0f, 50.0f);
}

TEST_F(SensorPlaneTest, GatheringHandsOnOneSamplePerActiveCellAtItsIndex)
{
    fill(restingBlock(0.5f));
    connect();
    plane->setScale(Math::vec3d(0.2, 1.0, 0.15));
    std::size_t announced = 0;
    std::mutex lock;
    std::map<std::size_t, Math::vec3f> samples;
    const auto gather = [&](bool local) {
        samples.clear();
        plane->gatherCSVSensorData(
            local, [&](std::size_t n) { announced = n; },
            [&](std::size_t i, const Math::vec3f& position, const FluidPropertySensor::DensityPropertyResult& r) {
                std::lock_guard<std::mutex> guard(lock);
                EXPECT_TRUE(r.valid);
                samples[i] = position;
            });
    };
    plane->setPropertyMapper(Mapper::Density);
    evaluate();
    EXPECT_GT(plane->getScalarValueFromMapper(Mapper::Density, ReductionTypeNamespace::Average), 900.0f);
    gather(true);
    EXPECT_EQ(announced, 12u);
    ASSERT_EQ(samples.size(), 12u);
    // The gathering ran the evaluation without folding any cell: the statistics read 0 until the next update.
    EXPECT_EQ(plane->getScalarValueFromMapper(Mapper::Density, ReductionTypeNamespace::Average), 0.0f);
    EXPECT_EQ(samples[5], Math::vec3f(1.0f, 1.0f, 0.0f));
    gather(false);
    EXPECT_NEAR(samples[0][0], -0.075f, 1e-6f);
    EXPECT_NEAR(samples[0][2], -0.05f, 1e-6f);

    plane->field()->at(2, 0).active = false;
    gather(true);
    EXPECT_EQ(samples.size(), 11u);
    EXPECT_EQ(samples.count(2), 0u);
}

TEST_F(SensorPlaneTest, SeventeenCellsASideMakeFourBlocksAndOnlyTheGridsCellsAreHandedOn)
{
    fill(restingBlock(0.5f));
    connect();
    plane->setScale(Math::vec3d(0.85, 1.0, 0.85));
    std::atomic<int> calls { 0 };
    std::atomic<int> outside { 0 };
    plane->gatherCSVSensorData(
        true, [](std::size_t) {},
        [&](std::size_t i, const Math::vec3f&, const FluidPropertySensor::DensityPropertyResult&) {
            ++calls;
            if (i >= 289)
                ++outside;
        });
    EXPECT_EQ(plane->field()->width(), 17);
    EXPECT_EQ(calls.load(), 289);
    EXPECT_EQ(outside.load(), 0);
}

TEST_F(SensorPlaneTest, NoLiquidEvaluatesNothing)
{
    int calls = 0;
    plane->gatherCSVSensorData(
        true, [&](std::size_t) { ++calls; },
        [&](std::size_t, const Math::vec3f&, const FluidPropertySensor::DensityPropertyResult&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST_F(SensorPlaneTest, AnErrorWhileTheListIsBuiltReachesTheCallerAndTheHalfBuiltListNeverRuns)
{
    fill(restingBlock(0.5f));
    connect();
    plane->setScale(Math::vec3d(0.2, 1.0, 0.2));
    evaluate();
    plane->field()->at(0, 0).value = 7.0f;
    {
        auto list = std::make_unique<SensorPlane::UpdateList>(2, SensorPlane::CreateUpdateThreadData {});
        MessageCapture capture;
        // The reset of the cells is already in the list when the empty start callback is called.
        EXPECT_THROW(plane->updateField(
                         list, false, [] {}, [](int, int, const auto&, auto&) {}, [](auto&) {}, {}),
            std::bad_function_call);
        list.reset();
        EXPECT_EQ(allText(capture).find("destructor failed"), std::string::npos) << allText(capture);
    }
    EXPECT_EQ(plane->field()->at(0, 0).value, 7.0f);

    // A throwing cell callback reaches the caller through the list's execution.
    auto list = std::make_unique<SensorPlane::UpdateList>(2, SensorPlane::CreateUpdateThreadData {});
    plane->updateField(
        list, false, [] {}, [](int, int, const auto&, auto&) { throw std::out_of_range("Array index not valid"); },
        [](auto&) {}, [] {});
    EXPECT_THROW(list->execute(), std::out_of_range);
}

TEST_F(SensorPlaneTest, TheParticlesOfTheRemoteSolverBehindTheLiquidsWorkerObjectAreMeasured)
{
    // Of a distributed liquid the collider may hold the particles of the scene solver, of its worker object or of
    // the remote solver that worker object is linked to; the plane takes all three as the liquid's. Here only the
    // remote solver holds particles, at half the liquid's rest density.
    PlacedLiquid worker(kPlaneSpacing);
    PlacedLiquid remote(kPlaneSpacing);
    remote.setUniqueID(201);
    remote.setRestDensity(500.0);
    liquid.linkMpiCompanions(&worker, &remote);
    // A remote solver's tree comes with the workers' exchange, which a single process has not: the collider is
    // let build it as any liquid's.
    remote.m_isMpiRemoteObject = false;
    const std::vector<Math::vec3f> block = restingBlock(0.5f);
    remote.place(block, std::vector<float>(block.size(), 0.0f));
    collider->subscribeObject(Constants::ObjectType::ObjectParticleFluid, &remote);
    connect();
    plane->setScale(Math::vec3d(0.6, 1.0, 0.6));
    plane->setPropertyMapper(Mapper::Density);
    plane->setDensityThreshold(200.0);
    evaluate();
    collider->unsubscribeObject(Constants::ObjectType::ObjectParticleFluid, &remote);

    const auto& field = *plane->field();
    ASSERT_EQ(field.width(), 12);
    for (const auto& entry : field.data()) {
        ASSERT_TRUE(entry.valid);
        EXPECT_TRUE(entry.visible);
        // The rest densities are the remote solver's own.
        EXPECT_NEAR(entry.value, 500.0f, 10.0f);
    }
}

/// A sub-step of a two-worker run: the state carries no synchronised data, this worker owns the half x < 0 of
/// the space, and the other worker's density statistics arrive for the reduction.
TEST_F(SensorPlaneTest, ADistributedSubStepCountsOwnCellsOnlyKeepsTheFieldAndMergesTheOtherWorkersStatistics)
{
    fill(restingBlock(0.5f));
    connect();
    plane->setScale(Math::vec3d(0.6, 1.0, 0.6));
    plane->setPropertyMapper(Mapper::Density);
    evaluate();
    const auto& field = *plane->field();
    const std::vector<FieldWrapper<float>::FieldEntry> before(field.data().begin(), field.data().end());
    const float ownAverage = plane->getScalarValueFromMapper(Mapper::Density, ReductionTypeNamespace::Average);
    ASSERT_NEAR(ownAverage, 1000.0f, 20.0f);

    // The other worker saw 40 cells of density 1100 to 1300.
    std::array<SensorPlanePropertyStatistics, FluidPropertySensor::kNumMappers> other {};
    SensorPlanePropertyStatistics& otherDensity = other[static_cast<std::size_t>(Mapper::Density)];
    otherDensity.min = 1100.0;
    otherDensity.max = 1300.0;
    otherDensity.sum = 40 * 1200.0;
    otherDensity.count = 40;
    ReplayMpiBackend::Traffic traffic;
    traffic.inbox[1].push_back(ReplayMpiBackend::bytesOf(other));
    {
        ReplayMpiBackend::Installed installed(2, 0, &traffic);
        MPI::World::Instance()->ownWorkerNode().m_ownershipAABB
            = AABB(Math::vec3f(-10.0f, -10.0f, -10.0f), Math::vec3f(0.0f, 10.0f, 10.0f));
        SceneState& state = sensors.scene.sceneState();
        state.m_synchronizedMPIData = false;
        ASSERT_FALSE(state.synchronizedMPIDataAvailable());
        evaluate();
        state.m_synchronizedMPIData = true;
    }

    // No cell entry changes at a state without synchronised data.
    ASSERT_EQ(field.data().size(), before.size());
    for (std::size_t n = 0; n < before.size(); ++n) {
        EXPECT_EQ(field.data()[n].value, before[n].value) << n;
        EXPECT_EQ(field.data()[n].valid, before[n].valid) << n;
        EXPECT_EQ(field.data()[n].visible, before[n].visible) << n;
    }
    // This worker counts the cells whose centres it owns: the 6 columns of 12 with x < 0; the merged record is
    // broadcast to the other worker.
    const SensorPlanePropertyStatistics& merged
        = plane->fluidPropertySensor().m_mappers[static_cast<std::size_t>(Mapper::Density)]->statistics();
    EXPECT_EQ(merged.count, 72u + 40u);
    EXPECT_EQ(merged.max, 1300.0);
    EXPECT_NEAR(merged.min, 1000.0, 20.0);
    EXPECT_DOUBLE_EQ(merged.average, merged.sum / 112.0);
    EXPECT_NEAR((merged.sum - 40 * 1200.0) / 72.0, 1000.0, 20.0);
    ASSERT_EQ(traffic.sent.size(), 1u);
    EXPECT_EQ(traffic.sent[0].rank, 1u);
    EXPECT_EQ(traffic.sent[0].bytes.size(), sizeof(other));
}

TEST_F(SensorPlaneTest, AnImageSwitchesWhiteCellsOffAndTheCellStatusImageWritesThemBack)
{
    plane->setScale(Math::vec3d(1.0, 1.0, 0.4));
    plane->setCellSize(0.1);
    Image image(10, 1);
    for (int i = 0; i < 10; ++i)
        image.m_Pixels[static_cast<std::size_t>(i)] = i < 5 ? Color32(255, 255, 255, 255) : Color32(0, 0, 0, 255);
    const QString path = sensors.temp.path() + QStringLiteral("/cells.png");
    ASSERT_TRUE(image.save(path.toUtf8()));
    plane->setImageInput(SensorPlane::ImageInput::image);
    plane->setActiveCellsImagePath(FilePath(path));
    plane->prepareUpdate();
    plane->reinitializeField();
    const auto& field = *plane->field();
    ASSERT_EQ(field.width(), 10);
    ASSERT_EQ(field.height(), 4);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(field.at(i, j).active, i >= 5) << i << "," << j;

    const QString status = sensors.temp.path() + QStringLiteral("/status.png");
    plane->saveCellStatusInImage(status);
    const Image written(status.toUtf8());
    ASSERT_EQ(written.m_Width, 10);
    ASSERT_EQ(written.m_Height, 4);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(written.m_Pixels[static_cast<std::size_t>(i + 30)],
            i >= 5 ? Color32(0, 0, 0, 255) : Color32(255, 255, 255, 255));
}

TEST_F(SensorPlaneTest, AMissingOrUnreadableImageKeepsEveryCellActive)
{
    plane->setImageInput(SensorPlane::ImageInput::image);
    const QString missing = sensors.temp.path() + QStringLiteral("/missing.png");
    const QString broken = sensors.temp.path() + QStringLiteral("/broken.png");
    QFile file(broken);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a picture");
    file.close();
    struct Case
    {
        QString path;
        std::string message;
    };
    for (const Case& c :
        { Case { QString(), "Plane: \"active cells\" is set to \"image\", but no image path is given." },
            Case { missing, "Plane: " + missing.toStdString() + " is no file." },
            Case { broken, "Plane: " + broken.toStdString() + " could not be opened or is empty." } }) {
        MessageCapture capture;
        plane->setActiveCellsImagePath(FilePath(c.path));
        plane->reinitializeField();
        EXPECT_NE(allText(capture).find(c.message), std::string::npos) << allText(capture);
        for (const auto& entry : plane->field()->data())
            EXPECT_TRUE(entry.active);
    }
}

TEST_F(SensorPlaneTest, TrimeshMakesTheCellsOverASolidBelowThePlaneActiveAndFollowsIt)
{
    Scene& scene = sensors.scene;
    auto* box = dynamic_cast<SphRigid*>(scene.managerRoot()
                                            ->findManager(QStringLiteral("Cuboid"))
                                            ->createObject(QStringLiteral("Cuboid"), QStringLiteral("Block")));
    ASSERT_NE(box, nullptr);
    scene.addNodeToMap(box, 0);
    box->initialize(Constants::InitMode::New);
    level(box);
    // Under the plane's cells of x < 0, well below it.
    box->setScale(Math::vec3d(0.4, 0.2, 1.0));
    box->setPosition(Math::vec3d(-0.27, -0.5, 0.0));
    box->updateWorldTransform();
    plane->setCellSize(0.1);
    plane->prepareUpdate();
    plane->setImageInput(SensorPlane::ImageInput::trimesh);
    ConnectionSlotInterface::connect_throw(&box->triangleMeshOutputSlot(), &plane->triangleMeshInputSlot());
    const auto activeColumns = [this] {
        std::set<int> columns;
        const auto& field = *plane->field();
        for (int i = 0; i < field.width(); ++i)
            if (field.at(i, 4).active)
                columns.insert(i);
        return columns;
    };
    // Cells 0 to 9 of 0.1 m from x = -0.5: the box spans -0.47 to -0.07.
    EXPECT_EQ(activeColumns(), (std::set<int> { 0, 1, 2, 3 }));
    box->setPosition(Math::vec3d(0.23, -0.5, 0.0));
    box->updateWorldTransform();
    EXPECT_EQ(activeColumns(), (std::set<int> { 5, 6, 7, 8 }));
    ConnectionSlotInterface::disconnect(&box->triangleMeshOutputSlot(), &plane->triangleMeshInputSlot());
    EXPECT_TRUE(activeColumns().empty());
    box->manager()->deleteObject(box, false);
    scene.removeNodeFromMap(box->uniqueID());
    delete box;
}

TEST_F(SensorPlaneTest, TrimeshWithoutASolidMakesNoCellActive)
{
    plane->setImageInput(SensorPlane::ImageInput::trimesh);
    plane->reinitializeField();
    for (const auto& entry : plane->field()->data())
        EXPECT_FALSE(entry.active);
}

// Projection fields.

TEST(HeightFieldTest, AnInsertedHeightKeepsTheListDescending)
{
    const float lowest = -std::numeric_limits<float>::infinity();
    float list[4] = { 5.0f, 3.0f, 1.0f, lowest };
    HeightField::insertHeight(list, 4, 4.0f);
    EXPECT_EQ(std::vector<float>(list, list + 4), (std::vector<float> { 5.0f, 4.0f, 3.0f, 1.0f }));
    HeightField::insertHeight(list, 4, 0.0f);
    EXPECT_EQ(std::vector<float>(list, list + 4), (std::vector<float> { 5.0f, 4.0f, 3.0f, 1.0f }));
}

class ProjectionFieldTest : public SensorPlaneTest
{
protected:
    template <class F>
    F* addField(const QString& plugin)
    {
        F* field = level(sensors.add<F>(plugin, plugin));
        ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &field->particlesInputSlot());
        connected.push_back(field);
        return field;
    }
    ~ProjectionFieldTest() override
    {
        for (ParticleSensor* field : connected)
            if (field->particlesInputSlot().size() > 0)
                ConnectionSlotInterface::disconnect(&liquid.particlesOutputSlot(), &field->particlesInputSlot());
    }
    std::vector<ParticleSensor*> connected;
};

TEST_F(ProjectionFieldTest, TenParticlesOverACellGiveTheMeanOfTheirHeightsPlusTheOffset)
{
    std::vector<Math::vec3f> positions;
    // Ten particles stacked over the centre of cell (0, 0) of a 0.2 m cell, one below the plane, one outside.
    for (int k = 0; k < 10; ++k)
        positions.emplace_back(-0.1f, 0.05f * static_cast<float>(k), -0.1f);
    positions.emplace_back(-0.1f, -0.01f, -0.1f);
    positions.emplace_back(0.3f, 0.5f, 0.0f);
    fill(positions);
    auto* height = addField<HeightField>(QStringLiteral("Height field"));
    height->setScale(Math::vec3d(0.4, 1.0, 0.4));
    height->setCellSize(0.2);
    height->setOffset(0.1);
    EXPECT_EQ(height->numberOfNeighborCellsToBeChecked(), 1);
    height->update(nullptr, 0.0);
    EXPECT_EQ(height->heightsPerCell(), 17);
    const auto& field = *height->field();
    ASSERT_TRUE(field.at(0, 0).valid);
    EXPECT_NEAR(field.at(0, 0).value, 0.225f + 0.1f, 1e-5f);
    EXPECT_FALSE(field.at(1, 1).valid);
    EXPECT_EQ(height->getColorGradientLabel(), QStringLiteral("Height"));
    EXPECT_NE(height->getBaseByIdentifier({ "Height", StatisticType::Minimum() }), nullptr);
    EXPECT_NE(height->getBaseByIdentifier({ "Height", StatisticType::Maximum() }), nullptr);
    EXPECT_NE(height->getBaseByIdentifier({ "Height", StatisticType::Average() }), nullptr);

    height->setMeasurementType(HeightField::VolumeHeight);
    EXPECT_EQ(height->samplingType(), ParticleProjectionField::KernelBased);
    EXPECT_EQ(height->numberOfNeighborCellsToBeChecked(), 1);
    height->setCellSize(0.05);
    EXPECT_EQ(height->numberOfNeighborCellsToBeChecked(), 2);
}

TEST_F(ProjectionFieldTest, TheScatterGivesEveryCellItsOverlapsAndHighestHeightsOnAnyNumberOfThreads)
{
    // Particles scattered over and beside a 0.4 m field, many over each cell; worked out particle by particle:
    // each cell's weight is the sum of the shares of the particles' squares in it, its height the mean of its K
    // highest particles plus the offset. Cells finer than the spacing keep one height, 0.2 m cells seventeen.
    std::vector<Math::vec3f> positions;
    for (int n = 0; n < 3000; ++n) {
        const auto t = static_cast<float>(n);
        positions.emplace_back(
            0.23f * std::sin(1.3f * t), 0.5f + 0.45f * std::sin(0.7f * t), 0.23f * std::cos(2.9f * t));
    }
    fill(positions);
    auto* height = addField<HeightField>(QStringLiteral("Height field"));
    height->setScale(Math::vec3d(0.4, 1.0, 0.4));
    height->setOffset(0.1);
    for (const double cell : { 0.04, 0.2 }) {
        height->setCellSize(cell);
        const int cells = static_cast<int>(std::lround(0.4 / cell));
        const int kept = cell < 0.05 ? 1 : 17;
        std::vector<double> weights(static_cast<std::size_t>(cells * cells), 0.0);
        std::vector<std::vector<float>> heights(static_cast<std::size_t>(cells * cells));
        for (int threads : { 1, 8 }) {
            MaxThreadsGuard guard(threads);
            height->update(nullptr, 0.0);
            ASSERT_EQ(height->heightsPerCell(), kept);
            const auto& field = *height->field();
            ASSERT_EQ(field.width(), cells);
            if (threads == 1) {
                const Math::matrix44f toPlane = Math::cast<float>(height->transform().inverted());
                for (const Math::vec3f& x : positions) {
                    const Math::vec3f p = toPlane * x;
                    if (!height->considerParticle(p))
                        continue;
                    for (int j = 0; j < cells; ++j)
                        for (int i = 0; i < cells; ++i) {
                            const double w = height->particleWeightGeometric(Math::vec<2, int>(i, j), p);
                            if (w > 0.0) {
                                weights[static_cast<std::size_t>(j * cells + i)] += w;
                                heights[static_cast<std::size_t>(j * cells + i)].push_back(p[1]);
                            }
                        }
                }
            }
            int valid = 0;
            for (int j = 0; j < cells; ++j)
                for (int i = 0; i < cells; ++i) {
                    std::vector<float> over = heights[static_cast<std::size_t>(j * cells + i)];
                    const auto& entry = field.at(i, j);
                    ASSERT_EQ(entry.valid, !over.empty()) << i << " " << j;
                    // Float sums of a few hundred shares, in any order.
                    const double weight = weights[static_cast<std::size_t>(j * cells + i)];
                    EXPECT_NEAR(entry.weight, weight, 1e-5 + 1e-6 * weight) << i << " " << j;
                    if (over.empty())
                        continue;
                    ++valid;
                    std::sort(over.begin(), over.end(), std::greater<float>());
                    over.resize(std::min<std::size_t>(over.size(), static_cast<std::size_t>(kept)));
                    double sum = 0.0;
                    for (float h : over)
                        sum += h;
                    EXPECT_NEAR(entry.value, static_cast<float>(sum / static_cast<double>(over.size())) + 0.1f, 1e-5f)
                        << i << " " << j << " at " << threads << " threads";
                }
            EXPECT_GT(valid, cells * cells / 2);
        }
    }
}

TEST_F(ProjectionFieldTest, KernelCellsBecomeValidOnlyWhenOneParticleExceedsTheThreshold)
{
    // One particle at a cell's centre makes it valid; the neighbouring cells gather weight but stay invalid.
    fill({ Math::vec3f(0.025f, 0.1f, 0.025f) });
    auto* height = addField<HeightField>(QStringLiteral("Height field"));
    height->setScale(Math::vec3d(0.2, 1.0, 0.2));
    height->setMeasurementType(HeightField::VolumeHeight);
    height->update(nullptr, 0.0);
    const auto& field = *height->field();
    const double peak = 0.45472839;
    EXPECT_NEAR(height->kernelVal(0.0), peak, 1e-6);
    EXPECT_TRUE(field.at(2, 2).valid);
    EXPECT_FALSE(field.at(3, 2).valid);
    EXPECT_GT(field.at(3, 2).weight, 0.0f);
    EXPECT_LT(field.at(3, 2).weight, 0.4 * peak);
}

TEST_F(ProjectionFieldTest, TheVelocityIsTheWeightedMeanSpeedAndProjectFirstDropsTheNormalPart)
{
    fill({ Math::vec3f(0.025f, 0.1f, 0.025f) }, Math::vec3f(0.0f, 3.0f, 4.0f));
    auto* velocity = addField<VelocityProjectionField>(QStringLiteral("Velocity projection field"));
    velocity->setScale(Math::vec3d(0.2, 1.0, 0.2));
    velocity->update(nullptr, 0.0);
    const auto& field = *velocity->field();
    ASSERT_TRUE(field.at(2, 2).valid);
    EXPECT_NEAR(field.at(2, 2).value, 5.0f, 1e-5f);
    velocity->setProjectFirst(true);
    EXPECT_NEAR(velocity->field()->at(2, 2).value, 4.0f, 1e-5f);
    EXPECT_EQ(velocity->getColorGradientLabel(), QStringLiteral("Velocity"));
}

TEST_F(ProjectionFieldTest, DisconnectingTheSolverBlackensTheImage)
{
    fill({ Math::vec3f(0.025f, 0.1f, 0.025f) });
    auto* velocity = addField<VelocityProjectionField>(QStringLiteral("Velocity projection field"));
    velocity->setScale(Math::vec3d(0.2, 1.0, 0.2));
    velocity->update(nullptr, 0.0);
    ConnectionSlotInterface::disconnect(&liquid.particlesOutputSlot(), &velocity->particlesInputSlot());
    for (const Color32& pixel : velocity->image().m_Pixels)
        EXPECT_EQ(pixel, Color32(0, 0, 0, 255));
}

} // namespace
} // namespace Merix::Test
