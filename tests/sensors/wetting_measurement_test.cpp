// The wetting sensor over a scene's BVH collider: which samples a liquid wets (strictly inside its contact
// radius), how "Current", "Accumulated" and "WettingTimes" follow the updates, the export of the samples as a
// table and a buffer set, and the wetting saved and loaded with a frame.

#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/sensors/sensor_manager.h"
#include "core/sensors/wet_map_sampling_extension.h"
#include "core/utility/file_path.h"
#include "sensors/liquid_wall_support.h"
#include "sensors/sensor_test_support.h"
#include "spatial/rigid_collider_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;

constexpr double kSpacing = 0.1;

/// An initialised scene with a BVH collider, a solid (one cell) of the given samples, a liquid of the given
/// particles and a wetting sensor on both.
struct WetScene
{
    WetScene(const std::vector<vec3f>& samples, const std::vector<vec3f>& particles, bool noBoundaryGap = false)
        : wall(makeSolid(kSpacing, 1))
        , liquid(kSpacing)
    {
        scene.setInitialized();
        CollisionManager& collision = *scene.managerRoot()->simulationManager()->collisionManager();
        Manager::PluginTable table;
        collision.addFactoriesToMaps(table, new TestColliderFactory<RigidCollider>(QStringLiteral("Test collider")));
        collider = static_cast<RigidCollider*>(collision.createCollider(QStringLiteral("Test collider")));
        fill(firstCell(*wall), samples);
        liquid.setNoBoundaryGap(noBoundaryGap);
        liquid.place(particles, std::vector<float>(particles.size(), 0.0f));
        collider->subscribeObject(Constants::ObjectType::ObjectParticleFluid, &liquid);
        collider->subscribeObject(Constants::ObjectType::ObjectParticleRigid, wall.get());
        scene.addNodeToMap(&sensor, 0);
        ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &sensor.particlesInputSlot());
        ConnectionSlotInterface::connect_throw(&wall->triangleMeshOutputSlot(), &sensor.rigidSlot());
    }
    ~WetScene()
    {
        sensor.rigidSlot().deleteAllConnections(false);
        sensor.particlesInputSlot().deleteAllConnections(false);
        scene.removeNodeFromMap(sensor.uniqueID());
    }
    void update(double dt) { sensor.update(&scene.sceneState(), dt); }
    WetMapSamplingExtension& record() const { return *firstCell(*wall)->findComponent<WetMapSamplingExtension>(); }
    std::vector<bool> current() const { return flags(record().m_current); }
    std::vector<bool> accumulated() const { return flags(record().m_accumulated); }
    std::vector<float> times() const
    {
        const BufferSet::AbstractBuffer* column = record().m_wettingTimes.buffer();
        const float* items = record().m_wettingTimes.data();
        return column->isEnabled() ? std::vector<float>(items, items + column->size()) : std::vector<float>();
    }

    Scene scene;
    RigidCollider* collider = nullptr;
    std::unique_ptr<SphRigid> wall;
    PlacedLiquid liquid;
    MeshSensor sensor { nullptr };

private:
    std::vector<bool> flags(const BufferSet::TypedBufferRef<bool>& column) const
    {
        const bool* items = column.data();
        return std::vector<bool>(items, items + firstCell(*wall)->particlesConst()->numItems());
    }
};

/// A sample at the origin beside one far away, and a liquid particle 0.05 above the first: only it is touched.
struct OneWetSample : WetScene
{
    OneWetSample()
        : WetScene({ vec3f(0, 0, 0), vec3f(2, 0, 0) }, { vec3f(0, 0.05f, 0) })
    { }
};

TEST(WettingUpdate, ASampleIsWetStrictlyInsideTheContactRadius)
{
    struct Case
    {
        float distance;
        bool noBoundaryGap;
        bool wet;
    };
    // The contact radius is 1.25 spacing (0.125), or the spacing itself without the boundary gap.
    const Case cases[] = {
        { 0.125f, false, false },
        { 0.1249f, false, true },
        { 0.12f, false, true },
        { 0.12f, true, false },
        { 0.1f, true, false },
        { 0.0999f, true, true },
    };
    for (const Case& c : cases) {
        WetScene setup({ vec3f(0, 0, 0) }, { vec3f(0, c.distance, 0) }, c.noBoundaryGap);
        setup.update(0.0);
        EXPECT_EQ(setup.current(), std::vector<bool> { c.wet }) << c.distance << " " << c.noBoundaryGap;
        EXPECT_EQ(setup.accumulated(), std::vector<bool> { c.wet }) << c.distance << " " << c.noBoundaryGap;
        EXPECT_EQ(setup.record().m_anyWetted.load(), c.wet);
    }
}

TEST(WettingUpdate, WhileTrackingEachWetUpdateAddsItsStepInSinglePrecision)
{
    OneWetSample setup;
    setup.sensor.setWettingTimeEnabled(true);
    setup.update(0.04);
    EXPECT_EQ(setup.current(), (std::vector<bool> { true, false }));
    EXPECT_EQ(setup.accumulated(), (std::vector<bool> { true, false }));
    EXPECT_EQ(setup.times(), (std::vector<float> { 0.04f, 0.0f }));
    EXPECT_FALSE(setup.sensor.lazyUpdateRequired());
    EXPECT_TRUE(setup.liquid.m_colorsOutdated);

    setup.update(0.05);
    const auto twoSteps = static_cast<float>(static_cast<double>(0.04f) + 0.05);
    EXPECT_EQ(setup.times(), (std::vector<float> { twoSteps, 0.0f }));
    // An update of no time (the lazy update before colouring) marks without adding.
    setup.update(0.0);
    EXPECT_EQ(setup.current(), (std::vector<bool> { true, false }));
    EXPECT_EQ(setup.times(), (std::vector<float> { twoSteps, 0.0f }));

    // Without tracking the sample is still marked; no time is kept.
    setup.sensor.setWettingTimeEnabled(false);
    setup.update(0.05);
    EXPECT_EQ(setup.current(), (std::vector<bool> { true, false }));
    EXPECT_TRUE(setup.times().empty());
    // Switched on again, the times start at zero.
    setup.sensor.setWettingTimeEnabled(true);
    setup.update(0.05);
    EXPECT_EQ(setup.times(), (std::vector<float> { 0.05f, 0.0f }));
}

TEST(WettingUpdate, AnInactiveLiquidWetsNothingAndTheDriedSampleStaysAccumulated)
{
    OneWetSample setup;
    setup.sensor.setWettingTimeEnabled(true);
    setup.update(0.04);
    setup.liquid.setBehavior(Node::NodeState::inactive);
    setup.liquid.m_colorsOutdated = false;
    setup.update(0.04);
    EXPECT_EQ(setup.current(), (std::vector<bool> { false, false }));
    EXPECT_EQ(setup.accumulated(), (std::vector<bool> { true, false }));
    EXPECT_EQ(setup.times(), (std::vector<float> { 0.04f, 0.0f }));
    EXPECT_TRUE(setup.record().m_anyWetted.load());
    // It is still told to recolour.
    EXPECT_TRUE(setup.liquid.m_colorsOutdated);
}

TEST(WettingUpdate, AnInactiveSolidKeepsEveryValueCurrentIncluded)
{
    OneWetSample setup;
    setup.sensor.setWettingTimeEnabled(true);
    setup.wall->setBehavior(Node::NodeState::inactive);
    setup.record().m_current.data()[1] = true;
    setup.update(0.04);
    EXPECT_EQ(setup.current(), (std::vector<bool> { false, true }));
    EXPECT_EQ(setup.accumulated(), (std::vector<bool> { false, false }));
    EXPECT_EQ(setup.times(), (std::vector<float> { 0.0f, 0.0f }));
}

TEST(WettingUpdate, TheFirstUpdateReadsTheLiquidAsTheCollidersNewTreesOrderedIt)
{
    // A row of samples under a liquid of 16 layers placed in reverse order, and a row far from it: building the
    // trees sorts the liquid's particles, which the marking must then read.
    std::vector<vec3f> samples;
    std::vector<vec3f> particles;
    for (int i = 0; i < 32; ++i) {
        samples.emplace_back(static_cast<float>(i) * 0.1f, 0.0f, 0.0f);
        samples.emplace_back(static_cast<float>(i) * 0.1f, 2.0f, 0.0f);
    }
    for (int i = 31; i >= 0; --i)
        for (int layer = 15; layer >= 0; --layer)
            particles.emplace_back(static_cast<float>(i) * 0.1f, 0.05f, static_cast<float>(layer) * 0.1f);
    WetScene setup(samples, particles);
    setup.update(0.0);
    const std::vector<bool> current = setup.current();
    const vec3f* positions = column<vec3f>(firstCell(*setup.wall), "Position");
    for (std::size_t i = 0; i < current.size(); ++i)
        EXPECT_EQ(current[i], positions[i][1] == 0.0f) << i;
}

// ---------------------------------------------------------------------------------------------------------------
// Export.

std::vector<float> floats(const BufferSet& set, const std::string& name)
{
    const auto* column = set.getTypedBuffer<float>(name);
    return std::vector<float>(column->typedData(), column->typedData() + column->size());
}

TEST(WettingExport, TheValueNamesFollowTheTrackingAndARequestKeepsItsOrder)
{
    OneWetSample setup;
    EXPECT_EQ(setup.sensor.namesOfMeasuredValues(), (std::vector<std::string> { "CurrentWetting", "AccumulatedWetting" }));
    setup.update(0.04);
    // Not tracked: no "WettingTime" column and no error; empty names are dropped.
    std::unique_ptr<BufferSet> set
        = setup.sensor.exportSampleDataToBufferSet(false, { "WettingTime", "", "CurrentWetting" });
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->buffers().size(), 2u);
    EXPECT_EQ(floats(*set, "CurrentWetting"), (std::vector<float> { 1.0f, 0.0f }));

    setup.sensor.setWettingTimeEnabled(true);
    EXPECT_EQ(setup.sensor.namesOfMeasuredValues().back(), "WettingTime");
    setup.update(0.04);
    set = setup.sensor.exportSampleDataToBufferSet(false, { "AccumulatedWetting", "WettingTime", "CurrentWetting" });
    ASSERT_NE(set, nullptr);
    std::vector<std::string> names;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : set->buffers()) {
        names.push_back(column->name());
        EXPECT_NE(column->flags() & 8u, 0u) << column->name();
    }
    EXPECT_EQ(names, (std::vector<std::string> { "Position", "AccumulatedWetting", "WettingTime", "CurrentWetting" }));
    EXPECT_EQ(floats(*set, "AccumulatedWetting"), (std::vector<float> { 1.0f, 0.0f }));
    EXPECT_EQ(floats(*set, "WettingTime"), (std::vector<float> { 0.04f, 0.0f }));
    const vec3f* positions = set->getTypedBuffer<vec3f>("Position")->typedData();
    EXPECT_EQ(positions[1], vec3f(2, 0, 0));

    MeshSensor alone;
    EXPECT_EQ(alone.exportSampleDataToBufferSet(false, { "CurrentWetting" }), nullptr);
}

TEST(WettingExport, ObjectSpacePositionsAreInTheSolidsOwnFrame)
{
    OneWetSample setup;
    setup.wall->setPosition(Math::vec3d(1.0, 0.0, 0.0));
    const std::unique_ptr<BufferSet> world = setup.sensor.exportSampleDataToBufferSet(false, {});
    const std::unique_ptr<BufferSet> local = setup.sensor.exportSampleDataToBufferSet(true, {});
    ASSERT_TRUE(world && local);
    for (std::size_t i = 0; i < 2; ++i) {
        const vec3f w = world->getTypedBuffer<vec3f>("Position")->typedData()[i];
        const vec3f l = local->getTypedBuffer<vec3f>("Position")->typedData()[i];
        EXPECT_FLOAT_EQ(l[0], w[0] - 1.0f) << i;
        EXPECT_FLOAT_EQ(l[1], w[1]) << i;
    }
}

TEST(WettingExport, ASampleWithANegativeIdLeavesZerosInItsRowAlsoInAReusedTable)
{
    OneWetSample setup;
    setup.update(0.04);
    std::unique_ptr<PositionalSensorData> table = setup.sensor.initForExport({ "CurrentWetting" });
    EXPECT_EQ(table->tableName(), "WettingTime");
    setup.sensor.refillForExport(false, setup.wall.get(), *table);
    const std::unique_ptr<BufferSet> before = table->toBufferSet();
    EXPECT_EQ(floats(*before, "CurrentWetting"), (std::vector<float> { 1.0f, 0.0f }));

    // The next frame leaves the wet sample out: its row must not show the frame before.
    column<unsigned int>(firstCell(*setup.wall), "ID")[0] = 0x80000000u;
    setup.sensor.refillForExport(false, setup.wall.get(), *table);
    const std::unique_ptr<BufferSet> after = table->toBufferSet();
    EXPECT_EQ(floats(*after, "CurrentWetting"), (std::vector<float> { 0.0f, 0.0f }));
    EXPECT_EQ(after->getTypedBuffer<vec3f>("Position")->typedData()[0], vec3f(0, 0, 0));
    EXPECT_EQ(after->getTypedBuffer<vec3f>("Position")->typedData()[1], vec3f(2, 0, 0));
}

// ---------------------------------------------------------------------------------------------------------------
// Frame data.

/// A handler's scene in a temporary folder with a wetting sensor (tracking) on a solid of three samples, both
/// entered in the scene.
struct FrameScene
{
    FrameScene()
        : solid(3)
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        Manager::PluginTable plugins;
        SensorManager& sensors = *handler.managerRoot()->sensorManager();
        sensors.addFactoriesToMaps(plugins, new RecordingFactory<MeshSensor>(QStringLiteral("Test wetting sensor")));
        sensor = dynamic_cast<MeshSensor*>(
            sensors.createObject(QStringLiteral("Test wetting sensor"), QStringLiteral("Wetting")));
        scene->addNodeToMap(sensor, 0);
        scene->addNodeToMap(&solid.solid, 0);
        unsigned int* ids = column<unsigned int>(solid.cell, "ID");
        for (unsigned int i = 0; i < 3; ++i)
            ids[i] = i;
        sensor->setWettingTimeEnabled(true);
        ConnectionSlotInterface::connect_throw(&solid.solid.triangleMeshOutputSlot(), &sensor->rigidSlot());
    }
    ~FrameScene()
    {
        sensor->rigidSlot().deleteAllConnections(false);
        scene->removeNodeFromMap(sensor->uniqueID());
        scene->removeNodeFromMap(solid.solid.uniqueID());
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    WetMapSamplingExtension& record() const { return *solid.cell->findComponent<WetMapSamplingExtension>(); }
    QString path()
    {
        return sensor->frameDataItem()->absolutePath(
            Storage::FrameRigidValues { solid.solid.getCurrentObjectFrame(), &solid.solid });
    }

    QTemporaryDir temp;
    SceneHandler handler;
    Scene* scene = nullptr;
    SampledSolid solid;
    MeshSensor* sensor = nullptr;
};

TEST(WettingFrameData, TheColumnsComeBackFromTheFramesFileAndAMissingFileClearsThem)
{
    FrameScene setup;
    WetMapSamplingExtension& record = setup.record();
    record.m_current.data()[1] = true;
    record.m_accumulated.data()[1] = true;
    record.m_accumulated.data()[2] = true;
    record.m_wettingTimes.data()[2] = 0.25f;
    record.m_anyWetted = true;
    const SceneState& state = setup.scene->sceneState();
    EXPECT_EQ(setup.sensor->saveFrameData(state), Constants::ReturnType::ReturnSuccess);
    ASSERT_FALSE(setup.path().isEmpty());
    EXPECT_TRUE(setup.path().endsWith(QStringLiteral("_") + setup.solid.solid.objectName() + QStringLiteral(".mxstate")))
        << setup.path().toStdString();
    ASSERT_TRUE(QFile::exists(setup.path()));

    setup.sensor->reset();
    record.m_anyWetted = false;
    EXPECT_EQ(setup.sensor->loadFrameData(state), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(std::vector<bool>(record.m_current.data(), record.m_current.data() + 3),
        (std::vector<bool> { false, true, false }));
    EXPECT_EQ(std::vector<bool>(record.m_accumulated.data(), record.m_accumulated.data() + 3),
        (std::vector<bool> { false, true, true }));
    EXPECT_EQ(setup.solid.column("WettingTimes"), (std::vector<float> { 0.0f, 0.0f, 0.25f }));
    EXPECT_TRUE(record.m_anyWetted.load());

    ASSERT_TRUE(QFile::remove(setup.path()));
    EXPECT_EQ(setup.sensor->loadFrameData(state), Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(std::vector<bool>(record.m_accumulated.data(), record.m_accumulated.data() + 3),
        (std::vector<bool> { false, false, false }));
    EXPECT_EQ(setup.solid.column("WettingTimes"), (std::vector<float> { 0.0f, 0.0f, 0.0f }));
    EXPECT_FALSE(record.m_anyWetted.load());
}

} // namespace
} // namespace Merix::Test
