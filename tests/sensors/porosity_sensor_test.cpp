#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/sensors/porosity_overlap.h"
#include "core/sensors/porosity_sensor.h"
#include "core/solids/bullet_pointers.h"
#include "core/solids/particle_rigid.h"
#include "sensors/sensor_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace {

using Merix::Core::ConnectionSlotInterface;
using Merix::Core::PorositySensor;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::ParticleCloud;
using Merix::Test::SensorScene;

/// A boundary-particle solid without particles, offered to particle sensors on a "Particles" output.
class OfferedSolid : public Merix::Core::ParticleRigid
{
public:
    OfferedSolid()
        : m_output(this, this)
    {
        addBuiltInSlot(&m_output);
    }
    ~OfferedSolid() override { m_output.deleteAllConnections(true); }

    double volume() const override { return 1.0; }
    Merix::Core::BulletPointers computeBulletCollisionShape() override { return {}; }
    bool createMeshForGeometry() override { return false; }
    void updateWorldSpaceParticles(std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>&) override { }
    bool enableMeshColoring() const override { return false; }
    void updateMeshColoringState() override { }
    std::pair<unsigned int, unsigned int> addParticles(const Merix::Core::BufferSet&, bool) override { return {}; }
    bool thermodynamicsActive() const override { return false; }
    bool thermallyInteractsWithOtherObjects() const override { return false; }

    Merix::Core::ParticlePostProcessorSlot::Output& particlesOutput() { return m_output; }

private:
    Merix::Core::ParticlePostProcessorSlot::Output m_output;
};

Merix::Core::PorosityBox unitBox(float half = 1.0f)
{
    Merix::Core::PorosityBox box;
    box.axes[0] = vec3f(1.0f, 0.0f, 0.0f);
    box.axes[1] = vec3f(0.0f, 1.0f, 0.0f);
    box.axes[2] = vec3f(0.0f, 0.0f, 1.0f);
    box.center = vec3f(0.0f, 0.0f, 0.0f);
    for (float& h : box.halfExtents)
        h = half;
    return box;
}

TEST(PorosityOverlap, IsTheSharedVolumeOfTheBoxAndTheParticlesCube)
{
    struct Case
    {
        const char* what;
        vec3f position;
        float r;
        float expected;
    };
    const float r = 0.1f;
    const Case cases[] = {
        { "inside", vec3f(0.2f, -0.3f, 0.5f), r, 8.0f * r * r * r },
        { "centre on a face", vec3f(1.0f, 0.0f, 0.0f), r, 4.0f * r * r * r },
        { "centre on an edge", vec3f(1.0f, -1.0f, 0.0f), r, 2.0f * r * r * r },
        { "touching from outside", vec3f(1.1f, 0.0f, 0.0f), r, 0.0f },
        { "outside", vec3f(3.0f, 0.0f, 0.0f), r, 0.0f },
        { "larger than the box", vec3f(0.5f, 0.0f, 0.0f), 5.0f, 8.0f },
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Merix::Core::porosityOverlapVolume(unitBox(), c.position, c.r), c.expected, 1e-6f) << c.what;

    // A turned box: 45 degrees about z puts the point (1, 0, 0) inside, 0.71 from the face along its axis.
    Merix::Core::PorosityBox turned = unitBox();
    const float s = std::sqrt(0.5f);
    turned.axes[0] = vec3f(s, s, 0.0f);
    turned.axes[1] = vec3f(-s, s, 0.0f);
    EXPECT_NEAR(Merix::Core::porosityOverlapVolume(turned, vec3f(1.0f, 0.0f, 0.0f), r), 8.0f * r * r * r, 1e-6f);
    EXPECT_NEAR(Merix::Core::porosityOverlapVolume(turned, vec3f(1.0f, 1.0f, 0.0f) * (1.0f / s) * 0.5f, r),
        4.0f * r * r * r, 1e-6f);
}

/// The latest value of each logged statistic by name.
std::map<std::string, float> logged(const PorositySensor& sensor)
{
    std::map<std::string, float> values;
    for (const auto& [name, statistic] : sensor.statisticsSnapshots())
        values[name] = statistic.value().toFloat();
    return values;
}

class PorosityMeasurement : public testing::Test
{
protected:
    PorosityMeasurement()
    {
        sensor = fixture.add<PorositySensor>(QStringLiteral("Porosity sensor"), QStringLiteral("Porosity"));
        sensor->setScale(vec3d(2.0, 2.0, 2.0));
        sensor->updateWorldTransform();
    }
    ~PorosityMeasurement() override { sensor->particlesInputSlot().deleteAllConnections(false); }

    void connect(ParticleCloud& cloud)
    {
        ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&cloud.particlesOutput(), &sensor->particlesInputSlot()));
    }

    SensorScene fixture;
    PorositySensor* sensor = nullptr;
};

TEST_F(PorosityMeasurement, SumsTheOverlapsOfEveryProviderOverAllChunks)
{
    // 3000 particles in chunks of 64 inside the box, 10 on its faces, 5 outside; a second provider inside.
    const float r = 0.01f;
    ParticleCloud cloud(r, 64);
    cloud.setPositions(Merix::Test::boxTestPositions(3000));
    ParticleCloud second(2.0 * r);
    second.setPositions({ vec3f(0.0f, 0.0f, 0.0f) });
    connect(cloud);
    connect(second);

    sensor->update(nullptr, 0.0);
    const double cube = 8.0 * r * r * r;
    const double nonVoid = 3000 * cube + 10 * cube / 2 + 8 * cube;
    const auto values = logged(*sensor);
    EXPECT_NEAR(values.at("Non-Void Volume"), nonVoid, 1e-9);
    EXPECT_NEAR(values.at("Scaled Non-Void Volume"), 0.7 * nonVoid, 1e-9) << "the default correction";
    EXPECT_FLOAT_EQ(values.at("Tot. Volume"), 8.0f);
    EXPECT_FLOAT_EQ(values.at("Porosity"), static_cast<float>((8.0 - nonVoid) / 8.0));
    EXPECT_FLOAT_EQ(values.at("Scaled Porosity"), static_cast<float>((8.0 - 0.7 * nonVoid) / 8.0));
    EXPECT_GE(values.at("Compute Volume"), 0.0f);

    // The correction scales only the scaled results.
    sensor->setCorrectionValue(1.0);
    EXPECT_TRUE(sensor->lazyUpdateRequired());
    sensor->prepareLazyAccess();
    const auto corrected = logged(*sensor);
    EXPECT_NEAR(corrected.at("Scaled Non-Void Volume"), nonVoid, 1e-9);
    EXPECT_EQ(corrected.at("Non-Void Volume"), values.at("Non-Void Volume"));
    EXPECT_EQ(corrected.at("Porosity"), values.at("Porosity"));
}

TEST_F(PorosityMeasurement, AnEmptyBoxAndADegenerateBox)
{
    sensor->setScale(vec3d(1.0, 1.0, 1.0));
    sensor->update(nullptr, 0.0);
    const std::map<std::string, float> empty { { "Porosity", 1.0f }, { "Scaled Porosity", 1.0f },
        { "Non-Void Volume", 0.0f }, { "Scaled Non-Void Volume", 0.0f }, { "Tot. Volume", 1.0f } };
    auto values = logged(*sensor);
    values.erase("Compute Volume");
    values.erase("Memory");
    EXPECT_EQ(values, empty);

    SensorScene other;
    auto* flat = other.add<PorositySensor>(QStringLiteral("Porosity sensor"), QStringLiteral("Flat"));
    flat->setScale(vec3d(1.0, 0.0, 1.0));
    flat->update(nullptr, 0.0);
    auto flatValues = logged(*flat);
    flatValues.erase("Memory");
    EXPECT_EQ(flatValues,
        (std::map<std::string, float> {
            { "Non-Void Volume", 0.0f }, { "Scaled Non-Void Volume", 0.0f }, { "Tot. Volume", 0.0f } }));
}

TEST_F(PorosityMeasurement, AParticleSetWithoutPositionsFailsTheUpdate)
{
    ParticleCloud missing(0.1);
    missing.set().addUniqueBuffer<float>("Density", false);
    missing.set().resize(10);
    connect(missing);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [this] { sensor->update(nullptr, 0.0); }, "Buffer Position does not exist!");
    auto values = logged(*sensor);
    values.erase("Memory");
    EXPECT_TRUE(values.empty()) << "no statistic of the failed update";

    ParticleCloud wrong(0.1);
    wrong.set().addUniqueBuffer<float>("Position", false);
    wrong.set().resize(10);
    sensor->particlesInputSlot().deleteAllConnections(false);
    connect(wrong);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [this] { sensor->update(nullptr, 0.0); }, "Buffer has wrong type!");
}

TEST_F(PorosityMeasurement, ConnectionsAndMovesMarkTheResultsStale)
{
    EXPECT_EQ(sensor->box().halfExtents(), vec3f(1.0f, 1.0f, 1.0f));
    sensor->setPosition(vec3d(0.0, 3.0, 0.0));
    sensor->updateWorldTransform();
    EXPECT_EQ(sensor->box().center(), vec3f(0.0f, 3.0f, 0.0f)) << "the box follows the sensor";
    sensor->prepareLazyAccess();

    ParticleCloud cloud(0.1);
    cloud.setPositions({ vec3f(0.0f, 3.0f, 0.0f) });
    connect(cloud);
    EXPECT_TRUE(sensor->lazyUpdateRequired()) << "a connection";
    sensor->prepareLazyAccess();
    cloud.setPosition(vec3d(1.0, 0.0, 0.0));
    cloud.updateWorldTransform();
    EXPECT_TRUE(sensor->lazyUpdateRequired()) << "a moved provider";
    sensor->prepareLazyAccess();
    EXPECT_NEAR(logged(*sensor).at("Non-Void Volume"), 0.008, 1e-9);
    ConnectionSlotInterface::disconnect(&cloud.particlesOutput(), &sensor->particlesInputSlot());
    EXPECT_TRUE(sensor->lazyUpdateRequired()) << "a disconnection";
    sensor->prepareLazyAccess();
    cloud.setPosition(vec3d(2.0, 0.0, 0.0));
    cloud.updateWorldTransform();
    EXPECT_FALSE(sensor->lazyUpdateRequired()) << "a disconnected provider is no longer followed";

    ASSERT_NE(sensor->propertyMetaInfo(QStringLiteral("correctionValue")), nullptr);
    EXPECT_EQ(sensor->propertyMetaInfo(QStringLiteral("correctionValue"))->m_DisplayName,
        QStringLiteral("sampling correction"));
    EXPECT_EQ(sensor->property("correctionValue").toDouble(), 0.7);
}

TEST(PorositySolids, ASolidsPostProcessingUseFollowsItsConnection)
{
    SensorScene fixture;
    OfferedSolid solid;
    const auto useCount = [&solid] { return solid.postprocessingColliderUseCount(); };
    {
        auto* sensor = fixture.add<PorositySensor>(QStringLiteral("Porosity sensor"), QStringLiteral("Porosity"));
        ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&solid.particlesOutput(), &sensor->particlesInputSlot()));
        EXPECT_EQ(useCount(), 1);
        EXPECT_NE(solid.colliderMask() & OfferedSolid::kPostprocessingColliderMask, 0u);
        ConnectionSlotInterface::disconnect(&solid.particlesOutput(), &sensor->particlesInputSlot());
        EXPECT_EQ(useCount(), 0);
        EXPECT_EQ(solid.colliderMask() & OfferedSolid::kPostprocessingColliderMask, 0u);

        ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&solid.particlesOutput(), &sensor->particlesInputSlot()));
        EXPECT_EQ(useCount(), 1);
        fixture.remove(sensor);
    }
    EXPECT_EQ(useCount(), 0) << "a deleted sensor gives its use back";
    EXPECT_EQ(solid.particlesOutput().size(), 0u);
}

} // namespace
