#include "scene_managers_support.h"

#include "core/objects/plugin_factory.h"
#include "core/scene/builtin_factories.h"
#include "core/scene/factory_catalogue.h"
#include "core/solids/rigid_body_world.h"
#include "core/storage/storage_item.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace Merix::Core;

namespace {

using T = Constants::ObjectType;

struct CatalogueRow
{
    const char* manager;
    const char* pluginName;
    const char* objectName;
    const char* inherits;
    Constants::ObjectType pluginType;
    int category;
    bool showInAddMenu;
    bool experimental;
    bool internal;
    const char* version;
    const char* creates;
};

// The built-in factories: the manager that registers each, what it reports and the class it creates.
const CatalogueRow kCatalogue[] = {
    { "SimulationManager", "Box domain", "BoxDomain", "BoundaryDomainVolume", T::ObjectSimulationBoundary, 3, true,
        false, false, "3.1.0", "Merix::Core::BoxDomain" },
    { "SimulationManager", "Cylindrical domain", "CylindricalDomain", "BoundaryDomainVolume",
        T::ObjectSimulationBoundary, 3, true, false, false, "3.1.0", "Merix::Core::CylindricalDomain" },
    { "SimulationManager", "Maximum velocity condition", "MaximumVelocityCondition", "SimulationBoundaryDomain",
        T::ObjectSimulationBoundary, 3, true, false, false, "3.1.0", "Merix::Core::MaximumVelocityCondition" },
    { "SimulationManager", "Open boundary plane", "OpenBoundaryPlane", "Physical", T::ObjectSimulationBoundary, 3, true,
        true, false, "4.1.0", "Merix::Core::OpenBoundaryPlane" },
    { "SimulationManager", "Periodic boundary plane", "PeriodicBoundaryPlane", "Physical", T::ObjectParticleFluid, 3,
        true, false, false, "5.0.0", "Merix::Core::PeriodicBoundaryPlane" },
    { "SimulationManager", "Gravity", "Gravity", "JXForceField", T::ObjectNone, 5, true, false, false, "3.1.0",
        "Merix::Core::Gravity" },
    { "SimulationManager", "Drag Force", "DragForce", "JXForceField", T::ObjectNone, 5, true, false, false, "3.1.0",
        "Merix::Core::DragForce" },
    { "SimulationManager", "Air Flow", "AirFlow", "Merix::Drag", T::ObjectNone, 5, true, false, false, "3.1.0",
        "Merix::Core::AirFlow" },
    { "SimulationManager", "Acceleration Field", "AccelerationField", "ForceField", T::ObjectNone, 5, true, false,
        false, "5.0.0", "Merix::Core::AccelerationField" },
    { "SimulationManager", "Tensor Field box", "TensorFieldBox", "JXSpatial", T::ObjectNone, 5, true, false, false,
        "3.1.0", "Merix::Core::TensorFieldBox" },
    { "SimulationManager", "Outflow domain", "OutflowDomain", "OutflowDomainVolume", T::ObjectSimulationBoundary, 3,
        true, true, false, "3.2.0", "Merix::Core::OutflowDomain" },
    { "SimulationManager", "Car Suspension Model", "CarSuspensionModel", "JXPhysical", T::ObjectNone, 5, true, false,
        false, "3.1.0", "Merix::Core::CarSuspensionModel" },
    { "SimulationManager", "Mpi domain", "MpiDomain", "BoxDomain", T::ObjectSimulationBoundary, 3, true, true, false,
        "3.1.0", "Merix::Core::MpiDomain" },
    { "SimulationManager", "Air Pressure", "AirPressure", "JXForceField", T::ObjectNone, 5, true, false, false, "3.1.0",
        "Merix::Core::AirPressure" },
    { "SimulationManager", "PointGravity", "PointGravity", "JXForceField", T::ObjectNone, 5, true, false, true, "3.1.0",
        "Merix::Core::PointGravity" },
    { "SimulationManager", "Rotational Force", "RotationalForce", "JXForceField", T::ObjectNone, 5, true, false, true,
        "3.2.0", "Merix::Core::RotationalForce" },
    { "SphLiquidManager", "Merix Solver", "MerixSolver", "SphLiquidSolver", T::ObjectParticleFluid, 1, true, false,
        false, "3.1.0", "Merix::Core::MerixSolver" },
    { "SphLiquidManager", "Boundary solver", "BoundarySolver", "Merix Solver", T::ObjectParticleFluid, 1, false, true,
        false, "4.1.0", "Merix::Core::BoundarySolver" },
    { "SphLiquidManager", "Periodic boundary solver", "PeriodicBoundarySolver", "Merix Solver", T::ObjectParticleFluid,
        1, true, false, false, "5.0.0", "Merix::Core::PeriodicBoundarySolver" },
    { "SphLiquidManager", "Snow solver", "SnowSolver", "SphLiquidSolver", T::ObjectParticleFluid, 1, true, false, false,
        "0.1.0", "Merix::Core::SnowSolver" },
    { "SphLiquidManager", "Solid Volume Solver", "SolidVolumeSolver", "SphSolver", T::ObjectParticleFluid, 1, true,
        true, false, "5.0.0", "Merix::Core::SolidVolumeSolver" },
    { "SphLiquidManager", "Void Solver", "SphVoidSolver", "SphSolver", T::ObjectParticleFluid, 1, true, true, false,
        "5.0.0", "Merix::Core::SphVoidSolver" },
    { "SphLiquidManager", "EOS-SPH solver", "SphSolver", "SphLiquidSolver", T::ObjectParticleFluid, 1, true, false,
        true, "3.2.0", "Merix::Core::EosSphSolver" },
    { "SphLiquidManager", "Area source", "AreaSource", "JXParticleSource", T::ObjectParticleSource, 2, true, false,
        false, "3.1.0", "Merix::Core::AreaSource" },
    { "SphLiquidManager", "Volume Source", "VolumeSource", "OneTimeSource", T::ObjectParticleSource, 2, true, false,
        false, "3.1.0", "Merix::Core::VolumeSource" },
    { "SphLiquidManager", "Air Object", "AirObject", "JXPhysical", T::ObjectNone, 3, true, false, false, "3.1.0",
        "Merix::Core::Air" },
    { "SphLiquidManager", "Solid Volume Source", "SolidVolumeSource", "OneTimeSource", T::ObjectParticleSource, 2, true,
        true, false, "5.0.0", "Merix::Core::SolidVolumeSource" },
    { "RigidManager", "Plane", "Plane", "JXSphRigid", T::ObjectParticleRigid, 4, true, false, false, "3.1.0",
        "Merix::Core::SphPlane" },
    { "RigidManager", "Box", "Box", "JXSphRigid", T::ObjectParticleRigid, 4, true, false, false, "3.1.0",
        "Merix::Core::SphBox" },
    { "RigidManager", "Cuboid", "Cuboid", "JXSphRigid", T::ObjectParticleRigid, 4, true, false, false, "3.1.0",
        "Merix::Core::SphCuboid" },
    { "RigidManager", "Mesh", "Mesh", "JXSphFileRigid", T::ObjectParticleRigid, 4, false, false, false, "3.1.0",
        "Merix::Core::SphFileRigid" },
    { "RigidManager", "Alembic Mesh", "AlembicMesh", "JXAlembicRigid", T::ObjectParticleRigid, 4, false, false, false,
        "3.2.0", "Merix::Core::AlembicRigid" },
    { "RigidManager", "Cylinder", "Cylinder", "JXSphRigid", T::ObjectParticleRigid, 4, true, false, false, "3.1.0",
        "Merix::Core::SphCylinder" },
    { "RigidManager", "Sphere", "Sphere", "JXSphRigid", T::ObjectParticleRigid, 4, true, false, false, "3.1.0",
        "Merix::Core::SphSphere" },
    { "RigidManager", "Capsule", "Capsule", "JXSphRigid", T::ObjectParticleRigid, 4, true, false, false, "3.1.0",
        "Merix::Core::SphCapsule" },
    { "RigidManager", "Porous Rigid", "PorousRigid", "JXSphRigid", T::ObjectParticleRigid, 4, true, false, false,
        "3.1.0", "Merix::Core::SphPorousRigid" },
    { "RigidManager", "Area source backplane", "AreaSourceBackplane", "AreaSourceFactory", T::ObjectParticleRigid, 0,
        true, false, false, "3.1.0", "Merix::Core::SphAreaSourceBackplane" },
    { "CollisionManager", "BVHCollider", "BVHCollider", "Collider", T::ObjectCollider, 0, true, false, false, "3.1.0",
        "Merix::Core::BVHCollider" },
    { "RenderManager", "Camera", "Camera", "JXSpatial", T::ObjectNone, 6, true, false, false, "3.1.0",
        "Merix::Core::Camera" },
    { "RenderManager", "Clipping object", "ClippingObject", "JXSpatial", T::ObjectNone, 6, true, false, false, "3.1.0",
        "Merix::Core::ClippingObject" },
    { "RenderManager", "Surface material", "SurfaceMaterial", "Material", T::ObjectMaterial, 8, true, false, false,
        "3.1.0", "Merix::Core::SurfaceMaterial" },
    { "RenderManager", "Textured surface material", "TextureMaterial", "Material", T::ObjectMaterial, 8, true, false,
        false, "3.1.0", "Merix::Core::TextureMaterial" },
    { "RenderManager", "Colored mesh material", "ColoredMeshMaterial", "Material", T::ObjectMaterial, 8, false, false,
        false, "3.1.0", "Merix::Core::ColoredMeshMaterial" },
    { "RenderManager", "Volumetric material", "VolumetricMaterial", "Material", T::ObjectMaterial, 8, true, false,
        false, "3.1.0", "Merix::Core::VolumetricMaterial" },
    { "RenderManager", "Directional light", "DirectionalLight", "JXLight", T::ObjectNone, 7, true, false, false,
        "3.1.0", "Merix::Core::DirectionalLight" },
    { "RenderManager", "Point light", "PointLight", "JXLight", T::ObjectNone, 7, true, false, false, "3.1.0",
        "Merix::Core::PointLight" },
    { "RenderManager", "Merix renderer", "MerixRenderer", "", T::ObjectNone, 6, true, false, false, "3.1.0",
        "Merix::Core::Renderer::MerixRenderer" },
    { "SensorManager", "Velocity projection field", "VelocityProjectionField", "JXParticleProjectionField",
        T::ObjectNone, 9, true, false, false, "3.1.0", "Merix::Core::VelocityProjectionField" },
    { "SensorManager", "Height field", "HeightField", "JXParticleProjectionField", T::ObjectNone, 9, true, false, false,
        "3.1.0", "Merix::Core::HeightField" },
    { "SensorManager", "Sensor plane", "SensorPlane", "JXParticleProjectionField", T::ObjectNone, 9, true, false, false,
        "3.1.0", "Merix::Core::SensorPlane" },
    { "SensorManager", "Vector field visualizer", "VectorFieldVisualizer", "DataFieldWrapper", T::ObjectNone, 9, true,
        false, false, "3.1.0", "Merix::Core::VectorFieldVisualizer" },
    { "SensorManager", "Wetting sensor", "WettingSensor", "JXSensor", T::ObjectNone, 9, true, false, false, "3.1.0",
        "Merix::Core::MeshSensor" },
    { "SensorManager", "Force sensor", "ForceSensor", "JXSensor", T::ObjectNone, 9, true, false, false, "3.1.0",
        "Merix::Core::ForceSensor" },
    { "SensorManager", "Pathlines", "Pathlines", "JXSensor", T::ObjectNone, 9, true, false, false, "3.1.0",
        "Merix::Core::Pathlines" },
    { "SensorManager", "Volume sensor", "VolumeSensor", "JXSensor", T::ObjectNone, 9, true, false, false, "3.1.0",
        "Merix::Core::VolumeSensor" },
    { "SensorManager", "Distance sensor", "Distance", "Sensor", T::ObjectNone, 9, true, false, false, "3.1.0",
        "Merix::Core::DistanceSensor" },
    { "SensorManager", "Sensor mesh", "SensorMesh", "JXSensor", T::ObjectNone, 9, true, false, false, "3.1.0",
        "Merix::Core::SensorMesh" },
    { "SensorManager", "Particle tracker", "ParticleTracker", "JXSensor", T::ObjectNone, 9, true, false, false, "3.1.0",
        "Merix::Core::SingleParticleTracker" },
    { "SensorManager", "Porosity sensor", "PorositySensor", "JXParticleSensor", T::ObjectNone, 9, true, false, true,
        "3.1.0", "Merix::Core::PorositySensor" },
    { "SensorManager", "Thermal sensor", "ThermalSensor", "MeshSensorBase", T::ObjectNone, 9, true, false, false,
        "4.0.0", "Merix::Core::ThermalSensor" },
    { "SensorManager", "Height sensor", "HeightSensor", "Sensor", T::ObjectNone, 9, true, false, false, "4.2.0",
        "Merix::Core::HeightSensor" },
    { "SensorManager", "Deleted particles visualizer", "DeletedParticlesVisualizer", "Sensor", T::ObjectNone, 9, true,
        false, false, "5.0.0", "Merix::Core::DeletedParticlesVisualizer" },
    { "SensorManager", "Y+ sensor", "Y+Sensor", "Sensor", T::ObjectNone, 9, true, false, false, "5.0.0",
        "Merix::Core::YPlusSensor" },
    { "GeometryManager", "Merix Mesher", "MerixMesher", "JXMeshConstructor", T::ObjectMeshing, 10, true, false, false,
        "3.1.0", "Merix::Core::DualContouringMesher" },
    { "TransformManager", "Point", "Point", "JXSpatial", T::ObjectTransform, 11, true, false, false, "3.1.0",
        "Merix::Core::SeedPoint" },
    { "TransformManager", "Transform group", "TransformGroup", "JXSpatial", T::ObjectTransform, 11, true, false, false,
        "3.1.0", "Merix::Core::TransformGroup" },
    { "ResourceManager", "Mesh resource", "MeshResource", "JXNode", T::ObjectMaterial, 12, false, false, false, "3.1.0",
        "Merix::Core::MeshResource" },
    { "ResourceManager", "VDAFSResource", "VDAFSResource", "JXSpatial", T::ObjectNone, 12, true, false, false, "3.1.0",
        "Merix::Core::VDAFSResource" },
    { "ResourceManager", "Statistic resource", "StatisticResource", "JXNode", T::ObjectNone, 12, true, false, false,
        "3.1.0", "Merix::Core::StatisticResource" },
    { "ResourceManager", "Point cloud resource", "PointCloudResource", "JXNode", T::ObjectNone, 12, true, false, false,
        "3.1.0", "Merix::Core::PointCloudResource" },
    { "MiscManager", "Group", "Group", "JXNode", T::ObjectNone, 0, true, false, false, "5.0.0",
        "Merix::Core::Node" },
};

/// The folders that receive portable copies of the user-chosen files of the objects that keep such files.
const std::map<std::string, std::vector<std::string>> kUserFileFolders = {
    { "Mesh", { "Geometries", "Geometries" } },
    { "Alembic Mesh", { "Geometries", "Geometries" } },
    { "Air Flow", { "Tensors" } },
    { "Acceleration Field", { "Tensors" } },
    { "Textured surface material", { "Images" } },
    { "Sensor plane", { "Images" } },
    { "Mesh resource", { "Geometries" } },
    { "VDAFSResource", { "Geometries" } },
};

/// The portable-copy folders of an object's user-chosen files in registration order; each file's filter must be a
/// file-dialog filter ("*.vda", "Alembic archive (*.abc)"), never a folder name.
std::vector<std::string> userFileFolders(const Object& object)
{
    std::vector<std::string> folders;
    const auto* node = dynamic_cast<const Node*>(&object);
    if (!node)
        return folders;
    for (const auto& item : node->storageMetaInfo()) {
        const auto* file = dynamic_cast<const Storage::VariableStorageItem*>(item.get());
        if (!file)
            continue;
        EXPECT_TRUE(file->filter().contains(QLatin1Char('*'))) << file->filter().toStdString();
        EXPECT_FALSE(file->subdirectory().contains(QLatin1Char('*'))) << file->subdirectory().toStdString();
        folders.push_back(file->subdirectory().toStdString());
    }
    return folders;
}

std::string printRow(const testing::TestParamInfo<CatalogueRow>& info)
{
    std::string name = info.param.pluginName;
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

/// One scene's managers serve every row: building them reads the display meshes.
class CatalogueRowTest : public testing::TestWithParam<CatalogueRow>
{
protected:
    static void SetUpTestSuite() { s_managed = std::make_unique<Merix::Test::ManagedScene>(); }
    static void TearDownTestSuite() { s_managed.reset(); }

    static std::unique_ptr<Merix::Test::ManagedScene> s_managed;
    Merix::Test::ManagedScene& managed = *s_managed;
};

std::unique_ptr<Merix::Test::ManagedScene> CatalogueRowTest::s_managed;

} // namespace

TEST_P(CatalogueRowTest, IsRegisteredByItsManagerWithItsValues)
{
    const CatalogueRow& row = GetParam();
    const QString pluginName = QString::fromUtf8(row.pluginName);
    Manager* manager = managed.root.findManager(pluginName);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(QString::fromLatin1(manager->metaObject()->className()),
        QStringLiteral("Merix::Core::") + QString::fromLatin1(row.manager));

    PluginFactory* factory = manager->findFactory(pluginName);
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->pluginName(), pluginName);
    EXPECT_EQ(factory->objectName(), QString::fromUtf8(row.objectName));
    EXPECT_EQ(factory->pluginInherits(), QString::fromUtf8(row.inherits));
    EXPECT_EQ(factory->pluginType(), row.pluginType);
    EXPECT_EQ(static_cast<int>(factory->objectType()), row.category);
    EXPECT_EQ(factory->showInAddMenu(), row.showInAddMenu);
    EXPECT_EQ(factory->isExperimental(), row.experimental);
    EXPECT_EQ(factory->isInternal(), row.internal);
    EXPECT_EQ(factory->pluginVersion().toString(), QString::fromLatin1(row.version));
    EXPECT_EQ(factory->pluginVendor(), builtInFactoryVendor());
    EXPECT_FALSE(factory->pluginHelp().isEmpty());

    std::unique_ptr<Object> instance(factory->createInstance());
    ASSERT_NE(instance, nullptr);
    EXPECT_STREQ(instance->metaObject()->className(), row.creates);
    // Every object remembers its factory, except the collider, which is made by name only.
    EXPECT_EQ(instance->factory(), row.pluginType == T::ObjectCollider ? nullptr : factory);

    const auto folders = kUserFileFolders.find(row.pluginName);
    EXPECT_EQ(
        userFileFolders(*instance), folders == kUserFileFolders.end() ? std::vector<std::string>() : folders->second);
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueRowTest, testing::ValuesIn(kCatalogue), printRow);

TEST(FactoryCatalogue, PluginNamesAreTheCatalogueInUtf16Order)
{
    Merix::Test::ManagedScene managed;
    const std::vector<std::string> names = managed.root.getPluginNames();
    ASSERT_EQ(names.size(), std::size(kCatalogue));
    const std::vector<std::string> first(names.begin(), names.begin() + 10);
    EXPECT_EQ(first,
        (std::vector<std::string> { "Acceleration Field", "Air Flow", "Air Object", "Air Pressure", "Alembic Mesh",
            "Area source", "Area source backplane", "BVHCollider", "Boundary solver", "Box" }));
    const auto volumeSource = std::find(names.begin(), names.end(), "Volume Source");
    const auto volumeSensor = std::find(names.begin(), names.end(), "Volume sensor");
    EXPECT_LT(volumeSource, volumeSensor) << "capitals sort before small letters";

    std::set<std::string> expected;
    for (const CatalogueRow& row : kCatalogue)
        expected.insert(row.pluginName);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    // Object names are unique too, since new objects are named from them.
    std::set<std::string> objectNames;
    for (const CatalogueRow& row : kCatalogue)
        EXPECT_TRUE(objectNames.insert(row.objectName).second) << row.objectName;
}

TEST(FactoryCatalogue, CategoryNames)
{
    const std::vector<QString> texts { "None", "Solvers", "Sources", "Boundary Domains and Conditions", "Solids",
        "Force Fields", "Rendering", "Lights", "Materials", "Sensors", "Mesher", "Transformations", "Resources" };
    for (int value = 0; value < static_cast<int>(texts.size()); ++value)
        EXPECT_EQ(PluginFactory::categoryName(static_cast<ObjectType>(value)), texts[value]) << value;
    EXPECT_EQ(PluginFactory::categoryName(static_cast<ObjectType>(13)), "None");
    EXPECT_EQ(PluginFactory::categoryName(static_cast<ObjectType>(-1)), "None");
}

TEST(FactoryCatalogue, ColliderFactoryTakesLiquidsSolidsAndBoundaries)
{
    BVHColliderFactory factory;
    EXPECT_EQ(factory.inputObjectTypes(), 22);
}

TEST(FactoryCatalogue, RigidBodyWorldFactory)
{
    ParticleRigidBodyWorldFactory factory;
    EXPECT_EQ(factory.pluginName(), "Particle rigid body");
    EXPECT_EQ(factory.saveDataName(), "merix_rigid_body");
    EXPECT_EQ(factory.pluginVersion().toString(), "3.1.0");
    std::unique_ptr<Object> world(factory.createInstance(nullptr));
    ASSERT_NE(dynamic_cast<Node*>(world.get()), nullptr);
    EXPECT_EQ(static_cast<Node*>(world.get())->uniqueID(), 53u);
}
