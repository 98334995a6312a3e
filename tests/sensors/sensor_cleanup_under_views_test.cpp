// The solid sensors' clean-ups while views hold the solid's columns in place (a script's NumPy array over its
// samples): a disconnection and a destruction never throw, the columns the sensor added leave the solid without
// freeing memory a view may read, and once the views are gone the same sensor connects again.

#include "common/view_pin.h"
#include "core/objects/connection_slot_interface.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/height_sensor.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/sensor_mesh.h"
#include "core/sensors/thermal_sensor.h"
#include "core/sensors/y_plus_sensor.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "sensors/mesh_sensor_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;

/// One kind of sensor on a solid's "TriangleMesh" output: how it is made, its input, and what it adds to the solid
/// once it measures (the sensor mesh adds its column when it first measures).
struct SensorKind
{
    const char* name;
    std::function<std::unique_ptr<Node>()> make;
    std::function<ConnectionSlotInterface*(Node&)> input;
    std::function<void(Node&)> attach = [](Node&) {};
};

template <class S>
SensorKind meshSensorKind(const char* name)
{
    return { name, [] { return std::make_unique<S>(nullptr); },
        [](Node& node) -> ConnectionSlotInterface* { return &static_cast<S&>(node).rigidInputSlot(); } };
}

std::vector<SensorKind> sensorKinds()
{
    return {
        meshSensorKind<ForceSensor>("force sensor"),
        meshSensorKind<HeightSensor>("height sensor"),
        meshSensorKind<ThermalSensor>("thermal sensor"),
        meshSensorKind<YPlusSensor>("Y+ sensor"),
        { "wetting sensor", [] { return std::make_unique<MeshSensor>(); },
            [](Node& node) -> ConnectionSlotInterface* { return &static_cast<MeshSensor&>(node).rigidSlot(); } },
        { "sensor mesh", [] { return std::make_unique<SensorMesh>(); },
            [](Node& node) -> ConnectionSlotInterface* { return &static_cast<SensorMesh&>(node).rigidInputSlot(); },
            [](Node& node) { static_cast<SensorMesh&>(node).ensureHasRigidBuffers(); } },
    };
}

std::set<std::string> columnNames(const BufferSet& set)
{
    std::set<std::string> names;
    for (const auto& column : set.buffers())
        names.insert(column->name());
    return names;
}

/// A column of `set` that the sensor added, with the address of its items and a copy of their bytes.
struct AddedColumn
{
    std::string name;
    const char* items;
    std::vector<char> bytes;
};

std::vector<AddedColumn> addedColumns(const BufferSet& set, const std::set<std::string>& before)
{
    std::vector<AddedColumn> added;
    for (const auto& column : set.buffers())
        if (!before.contains(column->name()) && column->isEnabled() && column->size() > 0) {
            const auto* items = static_cast<const char*>(column->data());
            added.push_back(
                { column->name(), items, std::vector<char>(items, items + column->size() * column->itemSize()) });
        }
    return added;
}

TEST(SensorCleanupUnderViews, ADisconnectionReleasesTheSensorsColumnsWithoutThrowingAndTheSensorConnectsAgain)
{
    for (const SensorKind& kind : sensorKinds()) {
        SCOPED_TRACE(kind.name);
        SampledSolid solid(6);
        BufferSet& set = *solid.cell->particles();
        const std::set<std::string> before = columnNames(set);
        std::unique_ptr<Node> sensor = kind.make();
        ConnectionSlotInterface* output = &solid.solid.triangleMeshOutputSlot();
        ConnectionSlotInterface* input = kind.input(*sensor);
        ConnectionSlotInterface::connect_throw(output, input);
        kind.attach(*sensor);
        const std::vector<AddedColumn> added = addedColumns(set, before);
        ASSERT_FALSE(added.empty()) << "the sensor adds columns to the solid's samples";
        {
            const ViewPin view(set);
            ASSERT_NO_THROW(ConnectionSlotInterface::disconnect(output, input));
            EXPECT_EQ(input->size(), 0u);
            EXPECT_EQ(output->size(), 0u);
            for (const AddedColumn& column : added) {
                EXPECT_EQ(set.findBuffer(column.name), nullptr) << column.name;
                // The view's memory is still the column's: read under the address sanitizer.
                EXPECT_EQ(std::vector<char>(column.items, column.items + column.bytes.size()), column.bytes)
                    << column.name;
            }
        }
        // The views gone, the same sensor takes the solid again, and lets it go again.
        ASSERT_NO_THROW(ConnectionSlotInterface::connect_throw(output, input));
        kind.attach(*sensor);
        for (const AddedColumn& column : added)
            EXPECT_NE(set.findBuffer(column.name), nullptr) << column.name;
        ASSERT_NO_THROW(ConnectionSlotInterface::disconnect(output, input));
        EXPECT_EQ(columnNames(set), before);
    }
}

TEST(SensorCleanupUnderViews, ASensorOrItsSolidDestroyedWhileViewsHoldTheColumnsThrowsNothing)
{
    for (const SensorKind& kind : sensorKinds()) {
        for (const bool sensorFirst : { true, false }) {
            SCOPED_TRACE(std::string(kind.name) + (sensorFirst ? ", sensor first" : ", solid first"));
            auto solid = std::make_unique<SampledSolid>(4);
            BufferSet& set = *solid->cell->particles();
            const std::set<std::string> before = columnNames(set);
            std::unique_ptr<Node> sensor = kind.make();
            ConnectionSlotInterface::connect_throw(&solid->solid.triangleMeshOutputSlot(), kind.input(*sensor));
            kind.attach(*sensor);
            // Destroyed as the interpreter's end destroys a scene whose data a script still views: the pins outlive
            // the solid's sets.
            auto view = std::make_unique<ViewPin>(set);
            if (sensorFirst) {
                ASSERT_NO_THROW(sensor.reset());
                EXPECT_EQ(columnNames(set), before);
                ASSERT_NO_THROW(solid.reset());
            } else {
                ASSERT_NO_THROW(solid.reset());
                EXPECT_EQ(kind.input(*sensor)->size(), 0u);
                ASSERT_NO_THROW(sensor.reset());
            }
            view.reset();
        }
    }
}

} // namespace
} // namespace Merix::Test
