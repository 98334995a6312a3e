#include "legacy_test_support.h"

#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/sensors/mesh_sensor.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace Merix::Core {
namespace {

using Merix::Test::ExposedLoader;
using Merix::Test::MessageCapture;
using Merix::Test::SceneFileScene;
using Merix::Test::seedFile;

TEST(LegacyConnectionsTest, OldSlotNamesAreRewrittenByRuleOrderGateAndNodeClass)
{
    SceneFileScene files;
    std::map<std::string, Node*> nodes { { "-", nullptr } };
    for (const auto& [key, type] : std::map<std::string, const char*> { { "area", "Area source" },
             { "group", "Transform group" }, { "rigid", "Box" }, { "material", "Surface material" },
             { "air", "Air Flow" }, { "visualizer", "Vector field visualizer" }, { "liquid", "Merix Solver" } })
        nodes[key] = Merix::Test::createIn<Node>(*files.scene, type, key.c_str());
    const struct
    {
        const char* version;
        const char* from;
        const char* to;
        const char* fromSlot;
        const char* toSlot;
        const char* expectedFrom;
        const char* expectedTo;
    } cases[] = {
        { "1.1.0", "area", "liquid", "Particles", "Particles", "ParticleEmitter", "ParticleEmitter" },
        { "1.2.0", "area", "liquid", "Particles", "Particles", "Particles", "Particles" },
        { "1.1.0", "area", "liquid", "particles", "particles", "particles", "particles" },
        { "1.1.0", "group", "liquid", "Particles", "Particles", "Particles", "Particles" },
        { "1.1.0", "rigid", "material", "TriangleMesh", "TriangleMesh", "Material", "Material" },
        { "1.1.0", "rigid", "-", "TriangleMesh", "TriangleMesh", "TriangleMesh", "TriangleMesh" },
        // Rule 3 hands its name on to rule 5.
        { "1.1.0", "air", "visualizer", "ForceField", "ForceField", "VectorField", "VectorField" },
        { "5.0.0-beta16", "air", "visualizer", "AirFlow", "AirFlow", "VectorField", "VectorField" },
        { "5.0.0-beta17", "air", "visualizer", "AirFlow", "AirFlow", "AirFlow", "AirFlow" },
        { "5.0.0", "group", "visualizer", "AirFlow", "AirFlow", "AirFlow", "AirFlow" },
        { "5.1.0-alpha2", "group", "group", "VelocityField", "Other", "TensorField", "TensorField" },
        { "5.1.0-alpha2", "group", "-", "Other", "TemperatureSamples", "TensorField", "TensorField" },
        { "5.1.0-alpha3", "group", "group", "VelocityField", "Other", "VelocityField", "Other" },
    };
    for (const auto& c : cases) {
        ExposedLoader loader(QString::fromLatin1(c.version), files.scene.get());
        QString fromSlot = QString::fromLatin1(c.fromSlot);
        QString toSlot = QString::fromLatin1(c.toSlot);
        loader.correctConnections(nodes.at(c.from), nodes.at(c.to), fromSlot, toSlot);
        EXPECT_EQ(fromSlot, QString::fromLatin1(c.expectedFrom)) << c.version << " " << c.from << " " << c.fromSlot;
        EXPECT_EQ(toSlot, QString::fromLatin1(c.expectedTo)) << c.version << " " << c.to << " " << c.toSlot;
        EXPECT_TRUE(loader.m_legacyWettingSensorConnections.empty());
    }
}

/// Three solids on one wetting sensor, as files before 2.2.1 connected them.
QByteArray sensorWithThreeSolids(const char* version)
{
    return seedFile(version, R"(<objects>
<object type="Box" uid="2000" name="A"/>
<object type="Box" uid="2001" name="B"/>
<object type="Box" uid="2002" name="C"/>
<object type="Mesh sensor" uid="2003" name="Wet"/>
</objects>
<connections>
<connect from="2000" to="2003" fromId="TriangleMesh" toId="TriangleMesh"/>
<connect from="2001" to="2003" fromId="TriangleMesh" toId="TriangleMesh"/>
<connect from="2002" to="2003" fromId="TriangleMesh" toId="TriangleMesh"/>
</connections>
)");
}

std::vector<std::pair<MeshSensor*, Node*>> sensorsAndSolids(const SceneFileScene& files)
{
    std::vector<std::pair<MeshSensor*, Node*>> result;
    for (const auto& [uid, node] : files.scene->nodes())
        if (auto* sensor = dynamic_cast<MeshSensor*>(node))
            result.emplace_back(
                sensor, sensor->rigidSlot().size() == 1 ? sensor->rigidSlot().getConnection(0)->getNode() : nullptr);
    return result;
}

TEST(LegacyConnectionsTest, FurtherSolidsOfAnOldWettingSensorEachGetACopyOfTheSensor)
{
    const QString message = QStringLiteral(
        "Added additional wetting sensors because multiple rigids per sensor are not supported anymore.");
    {
        SceneFileScene files;
        MessageCapture capture;
        ASSERT_EQ(files.loadText(sensorWithThreeSolids("2.2.0")), 1);
        const auto sensors = sensorsAndSolids(files);
        ASSERT_EQ(sensors.size(), 3u);
        std::map<QString, QString> solidBySensor;
        for (const auto& [sensor, solid] : sensors) {
            ASSERT_NE(solid, nullptr);
            EXPECT_EQ(sensor->objectName().left(3), QStringLiteral("Wet"));
            solidBySensor[solid->objectName()] = sensor->objectName();
        }
        EXPECT_EQ(solidBySensor.size(), 3u);
        EXPECT_EQ(solidBySensor.at(QStringLiteral("A")), QStringLiteral("Wet"));
        EXPECT_EQ(Merix::Test::countLogged(capture, QtInfoMsg, message), 1);
    }
    {
        // From 2.2.1 on the further solids are refused like any link to a full slot.
        SceneFileScene files;
        MessageCapture capture;
        ASSERT_EQ(files.loadText(sensorWithThreeSolids("2.2.1")), 1);
        const auto sensors = sensorsAndSolids(files);
        ASSERT_EQ(sensors.size(), 1u);
        EXPECT_EQ(sensors.front().second->objectName(), QStringLiteral("A"));
        EXPECT_EQ(Merix::Test::countLogged(capture, QtWarningMsg, QStringLiteral("the input slot is full")), 2);
        EXPECT_EQ(Merix::Test::countLogged(capture, QtInfoMsg, message), 0);
    }
}

std::vector<double> keyTimes(const Node* node, const char* name)
{
    std::vector<double> times;
    const Keyframes* keyframes = KeyframeManager::keyframes(node);
    if (!keyframes)
        return times;
    const auto found = keyframes->sequences().find(name);
    if (found == keyframes->sequences().end() || !found->second)
        return times;
    for (const auto& key : found->second->keys())
        times.push_back(key->time());
    return times;
}

void keyAt(Node* node, const char* name, double time)
{
    KeyframeManager::getOrCreateKeyframes(node)
        ->getOrCreateKeySequence(node, QString::fromLatin1(name))
        ->createKeyframe(time, QVariant(time * 1000.0));
}

TEST(LegacyKeyframesTest, SpringAndDamperKeysOfCarSuspensionModelsMoveByVersionUnitAndTheModelsOwnRecord)
{
    using Record = LegacyCarSuspensionModelSettings;
    enum class Recorded { None, NonUniform, Uniform, OtherModel };
    const std::vector<double> keyed { 1.0, 2.0 };
    const std::vector<double> none;
    const struct
    {
        const char* version;
        bool nonlinear;
        CarSuspensionModel::MappedUnit unit;
        Recorded record;
        const char* oldName;
        const char* newName;
        bool keysMove; ///< the old name's keys end under the new name
        bool oldKept; ///< the old name keeps its keys
    } cases[] = {
        { "4.0.0", true, CarSuspensionModel::Coefficient, Recorded::NonUniform, "frontSpringConstant",
            "frontSpringNonlinearCoefficient", true, false },
        { "4.0.0", true, CarSuspensionModel::Force, Recorded::NonUniform, "rearSpringConstant", "rearSpringNonlinear",
            true, false },
        { "4.0.0", true, CarSuspensionModel::Coefficient, Recorded::None, "frontSpringConstant",
            "frontSpringNonlinearCoefficient", false, false },
        { "4.0.0", true, CarSuspensionModel::Coefficient, Recorded::Uniform, "frontSpringConstant",
            "frontSpringNonlinearCoefficient", false, false },
        { "4.0.0", true, CarSuspensionModel::Coefficient, Recorded::OtherModel, "frontSpringConstant",
            "frontSpringNonlinearCoefficient", false, false },
        { "4.0.0", false, CarSuspensionModel::Coefficient, Recorded::NonUniform, "frontSpringConstant",
            "frontSpringNonlinearCoefficient", false, false },
        { "4.0.0", true, CarSuspensionModel::Coefficient, Recorded::NonUniform, "rearDamperConstant",
            "rearDamperNonlinear", true, false },
        { "4.2.0", true, CarSuspensionModel::Coefficient, Recorded::None, "frontSpringNonlinear",
            "frontSpringNonlinearCoefficient", true, false },
        { "4.2.0", true, CarSuspensionModel::Force, Recorded::None, "rearSpringNonlinear",
            "rearSpringNonlinearCoefficient", false, true },
        { "4.2.0", false, CarSuspensionModel::Coefficient, Recorded::None, "frontSpringNonlinear",
            "frontSpringNonlinearCoefficient", false, true },
        { "5.0.0-beta14", true, CarSuspensionModel::Coefficient, Recorded::None, "frontSpringNonlinear",
            "frontSpringNonlinearCoefficient", false, true },
        { "5.0.0-beta14", true, CarSuspensionModel::Coefficient, Recorded::NonUniform, "frontSpringConstant",
            "frontSpringNonlinearCoefficient", false, true },
    };
    // One scene for all cases; each case's two models are deleted after it.
    SceneFileScene files;
    for (const auto& c : cases) {
        auto* model = Merix::Test::createIn<CarSuspensionModel>(*files.scene, "Car Suspension Model", "Car");
        auto* other = Merix::Test::createIn<CarSuspensionModel>(*files.scene, "Car Suspension Model", "Other");
        model->setProperty("nonlinearSprings", c.nonlinear);
        model->setProperty("nonlinearDampers", c.nonlinear);
        model->setMappedUnit(c.unit);
        ExposedLoader loader(QString::fromLatin1(c.version), files.scene.get());
        if (c.record != Recorded::None) {
            auto record = std::make_unique<Record>();
            record->model = c.record == Recorded::OtherModel ? other : model;
            record->uniformParameters = c.record == Recorded::Uniform;
            loader.m_legacyCarSuspensionSettings.push_back(std::move(record));
        }
        keyAt(model, c.oldName, 1.0);
        keyAt(model, c.oldName, 2.0);
        loader.correctKeyframes(model);
        EXPECT_EQ(keyTimes(model, c.newName), c.keysMove ? keyed : none) << c.version << " " << c.oldName;
        EXPECT_EQ(keyTimes(model, c.oldName), c.oldKept ? keyed : none) << c.version << " " << c.oldName;
        files.scene->deleteObject(model, false);
        files.scene->deleteObject(other, false);
    }
}

TEST(LegacyKeyframesTest, ThermodynamicSystemTypeKeysBecomeStepKeysOfTheThermodynamicsSwitch)
{
    SceneFileScene files;
    auto* liquid = Merix::Test::createIn<MerixSolver>(*files.scene, "Merix Solver", "Liquid");
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(liquid);
    const auto old = keyframes->getOrCreateKeySequence(liquid, QStringLiteral("thermodynamicSystemType"));
    using Type = ThermoEnums::ThermodynamicSystemType;
    old->createKeyframe(0.0, QVariant::fromValue(Type::None));
    old->createKeyframe(1.0, QVariant::fromValue(Type::Closed));
    old->createKeyframe(2.0, QVariant::fromValue(Type::Isolated));
    keyframes->getOrCreateKeySequence(liquid, QStringLiteral("thermodynamicsEnabled"))
        ->createKeyframe(5.0, QVariant(false));

    const ExposedLoader loader(QStringLiteral("5.1.0"), files.scene.get());
    loader.correctKeyframes(liquid);

    EXPECT_EQ(keyframes->sequences().count("thermodynamicSystemType"), 0u);
    const auto enabled = keyframes->getKeySequence(QStringLiteral("thermodynamicsEnabled"));
    ASSERT_NE(enabled, nullptr);
    const auto& keys = enabled->keys();
    ASSERT_EQ(keys.size(), 4u);
    const bool values[] = { false, true, true, false };
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(keys[i]->time(), static_cast<double>(i));
        EXPECT_EQ(keys[i]->value().userType(), QMetaType::Bool);
        EXPECT_EQ(keys[i]->value().toBool(), values[i]) << i;
        EXPECT_EQ(keys[i]->curve()->type(), Constants::Step) << i;
    }
    EXPECT_EQ(keys[3]->time(), 5.0);
}

} // namespace
} // namespace Merix::Core
