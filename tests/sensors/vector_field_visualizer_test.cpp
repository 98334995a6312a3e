// The vector field visualiser's slice through an air flow, and the sensor manager's default connections of new
// sensors, fields, boxes and visualisers.

#include "core/fields/acceleration_field.h"
#include "core/fields/air_flow.h"
#include "core/objects/connection_slot_interface.h"
#include "core/scene/manager_root.h"
#include "core/sensors/deleted_particles_visualizer.h"
#include "core/sensors/sensor_manager.h"
#include "core/sensors/sensor_plane.h"
#include "core/sensors/vector_field_visualizer.h"
#include "core/statistics/statistic.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "fields/field_scene_support.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace VectorFieldVisualizerTest {
namespace {

using Merix::Core::AccelerationField;
using Merix::Core::AirFlow;
using Merix::Core::ConnectionSlotInterface;
using Merix::Core::SphLiquidSolver;
using Merix::Core::StatisticMetaInfo;
using Merix::Core::VectorFieldVisualizer;
using Merix::Math::vec3d;
namespace StatisticType = Merix::Core::StatisticType;

struct VisualizerScene : Merix::Test::FieldScene
{
    Merix::Core::SensorManager& sensors() { return *scene.managerRoot()->sensorManager(); }

    /// The last value logged under (name, Minimum) and (name, Maximum).
    static std::pair<float, float> logged(const VectorFieldVisualizer& view, const std::string& name)
    {
        const auto value = [&](const Merix::Core::StatisticTypeInfoInterface& type) {
            const Merix::Core::StatisticRegisterItemBase* item
                = view.getBaseByIdentifier(StatisticMetaInfo::Identifier(name, type));
            EXPECT_NE(item, nullptr) << name;
            if (!item || item->statisticsSnapshot().empty())
                return std::numeric_limits<float>::quiet_NaN();
            return item->statisticsSnapshot().begin()->second.value().toFloat();
        };
        return { value(StatisticType::Minimum()), value(StatisticType::Maximum()) };
    }

    static int validCells(const VectorFieldVisualizer& view)
    {
        int valid = 0;
        for (const auto& entry : view.field()->data())
            valid += entry.valid ? 1 : 0;
        return valid;
    }
};

TEST_F(VisualizerScene, ANewVisualiserShowsAnEmptySliceAndLogsNothing)
{
    auto* view = create<VectorFieldVisualizer>("Vector field visualizer");
    EXPECT_EQ(view->cellSize(), 0.01);
    ASSERT_NE(view->field(), nullptr) << "the update of the initialisation builds the cells";
    EXPECT_EQ(view->field()->width(), view->cellsX());
    EXPECT_EQ(validCells(*view), 0);
    EXPECT_EQ(view->getBaseByIdentifier(StatisticMetaInfo::Identifier("Velocity", StatisticType::Minimum())), nullptr);
    EXPECT_EQ(view->particlesInputSlot().numAllowedConnections(), 0);
}

TEST_F(VisualizerScene, AUniformFieldShowsItsLengthInEveryCellAndOutsideCellsStayInvalid)
{
    auto* air = create<AirFlow>("Air Flow");
    air->setVelocity(vec3d(3.0, 4.0, 0.0));
    air->setApplyForceEverywhere(true);
    auto* view = create<VectorFieldVisualizer>("Vector field visualizer");
    ASSERT_EQ(view->connectedVectorField(), air) << "joined by default";
    view->setCellSize(0.1);
    view->update(nullptr, 0.0);
    const int cells = view->cellsX() * view->cellsZ();
    ASSERT_GT(cells, 0);
    EXPECT_EQ(validCells(*view), cells);
    for (const auto& entry : view->field()->data())
        EXPECT_FLOAT_EQ(entry.value, 5.0f);
    EXPECT_EQ(logged(*view, "Velocity"), std::make_pair(5.0f, 5.0f));

    // Only inside the data box: the field holds no data, so no cell is inside and the range stays empty.
    air->setApplyForceEverywhere(false);
    view->update(nullptr, 0.0);
    EXPECT_EQ(validCells(*view), 0);
    EXPECT_TRUE(view->isEmpty());
    EXPECT_EQ(logged(*view, "Velocity"),
        std::make_pair(std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()));

    // Inactive, the slice is empty and nothing is logged.
    air->setApplyForceEverywhere(true);
    view->setBehavior(Merix::Core::Node::NodeState::inactive);
    view->update(nullptr, 0.0);
    EXPECT_EQ(validCells(*view), 0);
}

TEST_F(VisualizerScene, TheCellSizeFollowsAGridFieldAndASecondFieldIsRefused)
{
    auto* air = create<AirFlow>("Air Flow");
    air->setTensorStorageImplementation(AirFlow::Grid);
    air->setCellSize(0.5);
    auto* view = create<VectorFieldVisualizer>("Vector field visualizer");
    ASSERT_EQ(view->connectedVectorField(), air);
    EXPECT_DOUBLE_EQ(view->cellSize(), 0.05);
    EXPECT_EQ(view->getColorGradientLabel(), QStringLiteral("Velocity"));

    // Another field: refused by the limit of one, by default and by hand.
    auto* push = create<AccelerationField>("Acceleration Field");
    EXPECT_FALSE(sensors().makeSensorDefaultConnection(push, view));
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&view->vectorFieldInputSlot(), &push->vectorFieldOutputSlot()));
    // Disconnected and joined to the acceleration field, whose statistics replace the velocity's.
    ConnectionSlotInterface::disconnect(&view->vectorFieldInputSlot(), &air->vectorFieldOutputSlot());
    EXPECT_TRUE(sensors().makeSensorDefaultConnection(push, view));
    EXPECT_EQ(view->getColorGradientLabel(), QStringLiteral("Acceleration"));
    EXPECT_EQ(view->getBaseByIdentifier(StatisticMetaInfo::Identifier("Velocity", StatisticType::Minimum())), nullptr);
    EXPECT_NE(
        view->getBaseByIdentifier(StatisticMetaInfo::Identifier("Acceleration", StatisticType::Maximum())), nullptr);
    // A gridless field leaves the cell size alone.
    EXPECT_DOUBLE_EQ(view->cellSize(), 0.05);
}

TEST_F(VisualizerScene, NewSensorsJoinWhatTheyMeasureOnce)
{
    auto* first = create<SphLiquidSolver>("Merix Solver");
    auto* second = create<SphLiquidSolver>("Merix Solver");
    auto* plane = create<Merix::Core::SensorPlane>("Sensor plane");
    EXPECT_FALSE(sensors().makeSensorDefaultConnection(plane, plane));
    EXPECT_EQ(plane->particlesInputSlot().size(), 2u);
    EXPECT_FALSE(sensors().makeSensorDefaultConnection(plane, first)) << "already joined";
    EXPECT_EQ(plane->particlesInputSlot().size(), 2u);
    // A liquid made later joins the plane through the call with the plane first.
    auto* third = create<SphLiquidSolver>("Merix Solver");
    EXPECT_TRUE(third->particlesOutputSlot().isConnectedTo(plane->particlesInputSlot()));
    EXPECT_EQ(plane->particlesInputSlot().size(), 3u);
    (void)second;

    auto* deleted = create<Merix::Core::DeletedParticlesVisualizer>("Deleted particles visualizer");
    EXPECT_TRUE(deleted->deletedParticlesInputSlot().isConnectedTo(first->deletedParticlesOutputSlot()));
}

TEST_F(VisualizerScene, EverySensorTypeIsMadeByItsName)
{
    for (const char* name :
        { "Velocity projection field", "Height field", "Sensor plane", "Vector field visualizer", "Wetting sensor",
            "Force sensor", "Pathlines", "Volume sensor", "Distance sensor", "Sensor mesh", "Particle tracker",
            "Porosity sensor", "Thermal sensor", "Height sensor", "Deleted particles visualizer", "Y+ sensor" })
        EXPECT_NE(scene.createObject(QString::fromLatin1(name), {}, Merix::Core::Constants::InitMode::New, 0), nullptr)
            << name;
}

} // namespace
} // namespace VectorFieldVisualizerTest
