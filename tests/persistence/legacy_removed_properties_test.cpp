#include "legacy_test_support.h"

#include "core/fields/point_cloud_resource.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/xml_reader_helper.h"
#include "core/rendering/camera.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/mesh_sensor.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/merix_solver.h"
#include "core/units/unit_types.h"

#include <QtCore/QBuffer>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace Merix::Core {
namespace {

using Merix::Test::ExposedLoader;
using Merix::Test::MessageCapture;
using Merix::Test::SceneFileScene;
using Merix::Test::seedFile;

/// A reader standing on one "property" element with the given attributes.
class PropertyElement
{
public:
    explicit PropertyElement(const QByteArray& attributes)
        : m_bytes("<property " + attributes + "/>")
    {
        m_buffer.setData(m_bytes);
        m_buffer.open(QIODevice::ReadOnly);
        m_reader.startReading(&m_buffer, QStringLiteral("test.xml"));
        m_reader.readNextStart();
    }

    XMLReaderHelper* reader() { return &m_reader; }

private:
    QByteArray m_bytes;
    QBuffer m_buffer;
    XMLReaderHelper m_reader { false };
};

bool shown(Object* object, const char* name)
{
    const PropertyMetaInfo* info = object->propertyMetaInfo(QString::fromLatin1(name));
    return info && info->m_ShowInPropertyEditor;
}

/// A fresh object of the kind `key` names, in `files` (each case changes its object); deleted with the holder, so
/// that the cases share one scene.
struct RemovedObjects
{
    RemovedObjects(SceneFileScene& scene, const std::string& key)
        : files(scene)
    {
        const std::map<std::string, const char*> types { { "liquid", "Merix Solver" }, { "camera", "Camera" },
            { "group", "Transform group" }, { "wetting", "Wetting sensor" }, { "car", "Car Suspension Model" },
            { "temperatureCloud", "Point cloud resource" }, { "velocityCloud", "Point cloud resource" } };
        objects[key] = Merix::Test::createIn<Object>(*files.scene, types.at(key), key.c_str());
        // A new cloud carries velocities; the temperature cloud is turned into one of temperatures.
        if (key == "velocityCloud")
            cloud("velocityCloud")->setQuantityUnit(units::velocity::meters_per_second());
        if (key == "temperatureCloud")
            cloud("temperatureCloud")->setQuantityType(TensorFieldEnums::Temperature);
    }
    ~RemovedObjects()
    {
        for (const auto& [key, object] : objects)
            files.scene->deleteObject(dynamic_cast<Node*>(object), false);
    }

    PointCloudResource* cloud(const char* key) { return static_cast<PointCloudResource*>(objects.at(key)); }
    MerixSolver* liquid() { return static_cast<MerixSolver*>(objects.at("liquid")); }

    SceneFileScene& files;
    std::map<std::string, Object*> objects;
};

TEST(LegacyRemovedPropertiesTest, KnownRemovedPropertiesAreTakenOverAndOthersStayUnknown)
{
    using Kind = LoadingPlugin::RemovedPropertyOrEnum;
    const struct
    {
        const char* version;
        const char* object;
        const char* name;
        QByteArray attributes;
        bool known;
        std::function<bool(RemovedObjects&, ExposedLoader&)> effect;
    } cases[] = {
        { "5.1.0", "liquid", "timestep", "val=\"0.004\"", true,
            [](RemovedObjects& o, ExposedLoader&) { return o.liquid()->fixedTimestep() == 0.004; } },
        { "5.1.0", "camera", "timestep", "val=\"0.004\"", false, nullptr },
        { "5.1.0", "camera", "lookAt", "x=\"1\" y=\"2\" z=\"bad\" val=\"9\"", true,
            [](RemovedObjects& o, ExposedLoader& l) {
                return l.m_legacyLookAts.size() == 1 && l.m_legacyLookAts[0].first == o.objects.at("camera")
                    && l.m_legacyLookAts[0].second == Math::vec3d(1.0, 2.0, 0.0);
            } },
        { "5.1.0", "liquid", "lookAt", "x=\"1\"", false, nullptr },
        { "5.1.0", "liquid", "twoDimensionalSolver", "val=\"true\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return o.liquid()->solverDimension() == ParticleSolver::TwoDimensional;
            } },
        { "5.1.0", "liquid", "twoDimensionalSolver", "val=\"True\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return o.liquid()->solverDimension() == ParticleSolver::ThreeDimensional;
            } },
        { "5.1.0", "camera", "twoDimensionalSolver", "val=\"true\"", true, nullptr },
        { "5.1.0", "wetting", "hasFilm", "val=\"true\"", true,
            [](RemovedObjects& o, ExposedLoader& l) {
                return l.m_removedProperties.size() == 1 && l.m_removedProperties[0].first == Kind::HasFilm
                    && l.m_removedProperties[0].second == o.objects.at("wetting");
            } },
        { "5.1.0", "wetting", "hasFilm", "val=\"false\"", true,
            [](RemovedObjects&, ExposedLoader& l) { return l.m_removedProperties.empty(); } },
        { "5.1.0", "liquid", "thermodynamicModel", "val=\"MonaghanAdapted\"", true,
            [](RemovedObjects&, ExposedLoader& l) {
                return l.m_removedProperties.size() == 1
                    && l.m_removedProperties[0].first == Kind::MonaghanThermodynamicModel;
            } },
        { "5.1.0", "liquid", "thermodynamicModel", "val=\"Monaghan\"", true,
            [](RemovedObjects&, ExposedLoader& l) { return l.m_removedProperties.size() == 1; } },
        { "5.1.0", "liquid", "thermodynamicModel", "val=\"Other\"", true,
            [](RemovedObjects&, ExposedLoader& l) { return l.m_removedProperties.empty(); } },
        { "5.1.0", "group", "displayedPhysicalValue", "val=\"ShearStress\"", true,
            [](RemovedObjects&, ExposedLoader& l) {
                return l.m_removedProperties.size() == 1 && l.m_removedProperties[0].first == Kind::ShearStressDisplay;
            } },
        { "5.1.0", "liquid", "negativePressureDI", "val=\"false\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return o.liquid()->clampMinimumPressureDI() && shown(o.liquid(), "minimumPressureClampValueDI");
            } },
        { "5.1.0", "liquid", "negativePressureDI", "val=\"\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return !o.liquid()->clampMinimumPressureDI() && !shown(o.liquid(), "minimumPressureClampValueDI");
            } },
        { "5.1.0", "liquid", "negativePressureDf", "val=\"true\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return !o.liquid()->clampMinimumPressureDF() && !shown(o.liquid(), "minimumPressureClampValueDF");
            } },
        { "5.1.0", "liquid", "negativePressureDF", "val=\"false\"", false, nullptr },
        { "5.1.0", "liquid", "surfaceTensionModel", "val=\"Krimi\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return o.liquid()->cohesionModel() == SphLiquidSolver::CohesionModel::CSS;
            } },
        // No cached point stream exists that an old column name could be found in.
        { "5.1.0", "temperatureCloud", "temperatureColumnName", "val=\"T\"", false, nullptr },
        { "5.1.0", "temperatureCloud", "positionUnit", "val=\"Millimeter\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return o.cloud("temperatureCloud")->positionalUnit() == Units::Unit(units::length::millimeters())
                    && o.cloud("temperatureCloud")->pointDataOutdated();
            } },
        { "5.1.0", "temperatureCloud", "unitTemperature", "val=\"Celsius\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return o.cloud("temperatureCloud")->quantityUnit() == Units::Unit(units::temperature::celsius());
            } },
        { "5.1.0", "velocityCloud", "unitTemperature", "val=\"Celsius\"", false,
            [](RemovedObjects& o, ExposedLoader&) {
                return o.cloud("velocityCloud")->quantityUnit() == Units::Unit(units::velocity::meters_per_second());
            } },
        { "5.1.0", "velocityCloud", "velocityDistanceUnits", "val=\"Millimeter\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return o.cloud("velocityCloud")->quantityUnit() == Units::Unit(Units::Types::MillimetersPerSecond());
            } },
        { "5.1.0", "velocityCloud", "velocityDistanceUnits", "val=\"Kilometer\"", true,
            [](RemovedObjects& o, ExposedLoader&) {
                return o.cloud("velocityCloud")->quantityUnit() == Units::Unit(units::velocity::meters_per_second());
            } },
        { "5.1.0", "temperatureCloud", "velocityDistanceUnits", "val=\"Meter\"", false, nullptr },
        { "5.0.0-beta14", "car", "computeInitialDeflection", "val=\"false\"", true,
            [](RemovedObjects& o, ExposedLoader& l) {
                return static_cast<CarSuspensionModel*>(o.objects.at("car"))->referencePoint()
                    == CarSuspensionModel::UncompressedState
                    && l.m_legacyCarSuspensionSettings.empty();
            } },
        { "4.0.0", "car", "computeInitialDeflection", "val=\"true\"", true,
            [](RemovedObjects& o, ExposedLoader& l) {
                return static_cast<CarSuspensionModel*>(o.objects.at("car"))->referencePoint()
                    == CarSuspensionModel::CompressedState
                    && l.m_legacyCarSuspensionSettings.empty();
            } },
        { "5.0.0-beta13", "car", "parameterInput", "val=\"Uniform\"", true,
            [](RemovedObjects&, ExposedLoader& l) {
                return l.m_legacyCarSuspensionSettings.size() == 1
                    && l.m_legacyCarSuspensionSettings[0]->uniformParameters;
            } },
        { "4.0.0", "car", "parameterInput", "val=\"PerAxle\"", true,
            [](RemovedObjects& o, ExposedLoader& l) {
                const auto& record = *l.m_legacyCarSuspensionSettings.at(0);
                return record.model == o.objects.at("car") && !record.uniformParameters && record.compressionMax == 0.1
                    && record.damperConstant == 60000.0 && record.springConstant == 2100.0;
            } },
        { "4.0.0", "car", "springConstant", "val=\"123\"", true,
            [](RemovedObjects&, ExposedLoader& l) {
                return l.m_legacyCarSuspensionSettings.at(0)->springConstant == 123.0;
            } },
        { "4.0.0", "car", "damperNonlinear", "val=\"soft\"", true,
            [](RemovedObjects&, ExposedLoader& l) {
                return l.m_legacyCarSuspensionSettings.at(0)->damperNonlinear == 0.0;
            } },
        { "4.0.0", "car", "noLongerKnown", "val=\"1\"", false,
            [](RemovedObjects&, ExposedLoader& l) { return l.m_legacyCarSuspensionSettings.size() == 1; } },
        { "5.0.0-beta14", "car", "springConstant", "val=\"123\"", false,
            [](RemovedObjects&, ExposedLoader& l) { return l.m_legacyCarSuspensionSettings.empty(); } },
        { "5.1.0", "group", "noLongerKnown", "val=\"1\"", false, nullptr },
    };
    SceneFileScene files;
    for (const auto& c : cases) {
        RemovedObjects objects(files, c.object);
        ExposedLoader loader(QString::fromLatin1(c.version), objects.files.scene.get());
        PropertyElement element(c.attributes);
        MessageCapture quiet;
        EXPECT_EQ(
            loader.loadRemovedProperty(objects.objects.at(c.object), QString::fromLatin1(c.name), element.reader()),
            c.known)
            << c.version << " " << c.object << " " << c.name;
        if (c.effect) {
            EXPECT_TRUE(c.effect(objects, loader))
                << c.version << " " << c.object << " " << c.name << " " << c.attributes.toStdString();
        }
    }
}

TEST(LegacyRemovedPropertiesTest, CulledRigidParticlesAreReportedAndUnknownLegacyUnitsFailTheRead)
{
    SceneFileScene files;
    RemovedObjects objects(files, "group");
    RemovedObjects clouds(files, "velocityCloud");
    ExposedLoader loader(QStringLiteral("2.9.0"), objects.files.scene.get());
    {
        PropertyElement element("val=\"true\"");
        MessageCapture capture;
        EXPECT_TRUE(loader.loadRemovedProperty(
            objects.objects.at("group"), QStringLiteral("cullRigidParticles"), element.reader()));
        EXPECT_TRUE(capture.contains(QtCriticalMsg,
            QStringLiteral("The property 'cull rigid particles' set for \"group\" has been removed with version 3.0. "
                           "Before simulating, please connect  the respective boundary domains to  \"group\"")));
    }
    for (const char* name : { "positionUnit", "velocityDistanceUnits" }) {
        PropertyElement element("val=\"Furlong\"");
        try {
            loader.loadRemovedProperty(clouds.cloud("velocityCloud"), QString::fromLatin1(name), element.reader());
            ADD_FAILURE() << name;
        } catch (const std::domain_error& error) {
            EXPECT_STREQ(error.what(), "\"Furlong\" is not recognized as valid legacy length unit name.");
        }
    }
}

TEST(LegacyRemovedPropertiesTest, AFilmWettingSensorHandsItsDisplayToEachOfItsSolidsAndLetsThemGo)
{
    SceneFileScene files;
    auto* sensor = Merix::Test::createIn<MeshSensor>(*files.scene, "Wetting sensor", "Wet");
    auto* lonely = Merix::Test::createIn<MeshSensor>(*files.scene, "Wetting sensor", "Lonely");
    auto* a = Merix::Test::createIn<SphRigid>(*files.scene, "Box", "A");
    auto* b = Merix::Test::createIn<SphRigid>(*files.scene, "Box", "B");
    sensor->setProperty("wetColor", QVariant::fromValue(Color32(0, 200, 0, 255)));
    sensor->rigidSlot().setNumAllowedConnections(-1);
    for (SphRigid* rigid : { a, b })
        ConnectionSlotInterface::connect(&rigid->triangleMeshOutputSlot(), &sensor->rigidSlot());
    a->setColor(Color32(10, 20, 30, 255));
    a->setFilmMax(0.25);
    b->setColor(Color32(40, 50, 60, 255));
    b->setFilmMax(0.5);
    b->setAutomaticRange(false);
    b->setMinColoringRange(0.3);
    b->setMidColoringRange(0.4);

    ExposedLoader loader(QStringLiteral("2.9.0"), files.scene.get());
    using Kind = LoadingPlugin::RemovedPropertyOrEnum;
    loader.m_removedProperties = { { Kind::HasFilm, sensor }, { Kind::HasFilm, lonely } };
    MessageCapture capture;
    loader.applyLegacyRemovalsToObjects();

    const struct
    {
        SphRigid* rigid;
        Color32 color;
        double filmMax;
        double mid;
    } expected[] = { { a, Color32(10, 20, 30, 255), 0.25, 0.5 }, { b, Color32(40, 50, 60, 255), 0.5, 0.4 } };
    for (const auto& e : expected) {
        EXPECT_EQ(e.rigid->coloring(), ParticleRigid::WettingFilmBased);
        EXPECT_FALSE(e.rigid->automaticRange());
        EXPECT_EQ(e.rigid->minRangeColor(), e.color);
        EXPECT_EQ(e.rigid->minColoringRange(), 0.0);
        EXPECT_EQ(e.rigid->midColoringRange(), e.mid);
        EXPECT_EQ(e.rigid->maxRangeColor(), Color32(0, 200, 0, 255));
        EXPECT_EQ(e.rigid->maxColoringRange(), e.filmMax);
        EXPECT_TRUE(e.rigid->hasMeshColoring());
        EXPECT_EQ(e.rigid->triangleMeshOutputSlot().size(), 0u);
    }
    EXPECT_EQ(sensor->rigidSlot().size(), 0u);
    EXPECT_EQ(
        Merix::Test::countLogged(capture, QtWarningMsg,
            QStringLiteral("FilmWetting has been removed from the wetting sensor. The sensor parameters have been "
                           "transferred to the connected rigid object(s) and mesh coloring has ben set to' "
                           "WettingFilmBased'. Additionally, the sensor has been disconnected afterwards. If not "
                           "used otherwise, you can remove the sensor from the scene.")),
        2);
}

TEST(LegacyRemovedPropertiesTest, ShearStressDisplaysAndReplacedThermodynamicModelsAreAppliedAfterLoading)
{
    SceneFileScene files;
    using Kind = LoadingPlugin::RemovedPropertyOrEnum;
    const std::pair<ForceSensor::ColoringMode, ForceSensor::ColoringMode> modes[] = {
        { ForceSensor::CurrentPressure, ForceSensor::CurrentShearStress },
        { ForceSensor::AccumulatedMaxPressure, ForceSensor::AccumulatedMaxShearStress },
        { ForceSensor::AccumulatedMaxShearStress, ForceSensor::AccumulatedMaxShearStress },
        { ForceSensor::CurrentShearStress, ForceSensor::CurrentShearStress },
    };
    ExposedLoader loader(QStringLiteral("4.0.0"), files.scene.get());
    std::vector<ForceSensor*> sensors;
    for (const auto& [before, after] : modes) {
        sensors.push_back(Merix::Test::createIn<ForceSensor>(*files.scene, "Force sensor", "Force"));
        sensors.back()->setColoringMode(before);
        loader.m_removedProperties.emplace_back(Kind::ShearStressDisplay, sensors.back());
    }
    auto* closed = Merix::Test::createIn<SphLiquidSolver>(*files.scene, "Merix Solver", "Closed");
    closed->setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType::Closed);
    auto* none = Merix::Test::createIn<SphLiquidSolver>(*files.scene, "Merix Solver", "None");
    loader.m_removedProperties.emplace_back(Kind::MonaghanThermodynamicModel, closed);
    loader.m_removedProperties.emplace_back(Kind::MonaghanThermodynamicModel, none);
    // A record whose object is not of the class its kind needs is skipped.
    loader.m_removedProperties.emplace_back(Kind::ShearStressDisplay, closed);
    loader.m_removedProperties.emplace_back(Kind::HasFilm, nullptr);

    MessageCapture capture;
    loader.applyLegacyRemovalsToObjects();
    for (std::size_t i = 0; i < sensors.size(); ++i)
        EXPECT_EQ(sensors[i]->coloringMode(), modes[i].second) << i;
    EXPECT_EQ(
        Merix::Test::countLogged(capture, QtWarningMsg,
            QStringLiteral("The thermodynamic model has been replaced. If you have scaled the heat capacity of the "
                           "thermodynamics solver to a value other than found in the literature, please scale it "
                           "back.")),
        1);
}

TEST(LegacyRemovedPropertiesTest, EachOldCarSuspensionModelKeepsItsOwnSingleAxleValues)
{
    // Two old models in one file: each record is made by its own model's first removed property.
    const QByteArray xml = seedFile("4.0.0", R"(<objects>
<object type="Car Suspension Model" uid="2000" name="First"/>
<object type="Car Suspension Model" uid="2001" name="Second"/>
<object type="Car Suspension Model" uid="2002" name="PerAxle"/>
</objects>
<properties>
<object uid="2000">
<property name="parameterInput" val="Uniform"/>
<property name="springConstant" val="11"/>
<property name="damperConstant" val="12"/>
<property name="compressionMax" val="0.3"/>
</object>
<object uid="2001">
<property name="springConstant" val="21"/>
<property name="parameterInput" val="Uniform"/>
<property name="expansionMax" val="0.05"/>
<property name="springNonlinear" val="23"/>
</object>
<object uid="2002">
<property name="parameterInput" val="PerAxle"/>
<property name="springConstant" val="31"/>
<property name="frontSpringConstant" val="32"/>
</object>
</properties>
)");
    SceneFileScene files;
    MessageCapture quiet;
    ASSERT_EQ(files.loadText(xml), 1);
    const struct
    {
        const char* name;
        double spring;
        double damper;
        double compression;
        double expansion;
        double springNonlinear;
    } expected[] = {
        { "First", 11.0, 12.0, 0.3, 0.0, 2100.0 },
        { "Second", 21.0, 60000.0, 0.1, 0.05, 23.0 },
    };
    for (const auto& e : expected) {
        Node* model = files.byName(QString::fromLatin1(e.name));
        ASSERT_NE(model, nullptr);
        for (const char* axle : { "front", "rear" }) {
            const auto value = [&](const char* suffix) {
                return model->property((QByteArray(axle) + suffix).constData()).toDouble();
            };
            EXPECT_EQ(value("SpringConstant"), e.spring) << e.name << " " << axle;
            EXPECT_EQ(value("DamperConstant"), e.damper) << e.name << " " << axle;
            EXPECT_EQ(value("CompressionMax"), e.compression) << e.name << " " << axle;
            EXPECT_EQ(value("ExpansionMax"), e.expansion) << e.name << " " << axle;
            EXPECT_EQ(value("SpringNonlinear"), e.springNonlinear) << e.name << " " << axle;
        }
    }
    // Values given per axle stay as the file has them.
    Node* perAxle = files.byName(QStringLiteral("PerAxle"));
    EXPECT_EQ(perAxle->property("frontSpringConstant").toDouble(), 32.0);
    EXPECT_EQ(perAxle->property("rearSpringConstant").toDouble(), 60000.0);
}

} // namespace
} // namespace Merix::Core
