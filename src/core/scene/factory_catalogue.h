#pragma once

#include "core/objects/plugin_factory.h"

#include <cstdint>

// The built-in factories, one row each: the factory class, the class it creates, how it is written (Plain:
// generated here, creating its class with the constructor that takes the factory; Own: written out, see
// builtin_factories.h and shared_mesh_factories.h), plug-in name, object name, inherits text, plug-in type,
// category, flags, version (major, minor, patch) and help text.

// The simulation manager's factories, in the order it registers them.
#define MERIX_SIMULATION_MANAGER_FACTORIES(X)                                                                          \
    X(BoxDomainFactory, BoxDomain, Plain, "Box domain", "BoxDomain", "BoundaryDomainVolume", ObjectSimulationBoundary, \
        CategoryBoundaryDomainsAndConditions, kListed, 3, 1, 0,                                                        \
        "Defines a box-shaped boundary region for the simulation domain. Particles inside or outside the "             \
        "domain can be scripted or deleted.")                                                                          \
    X(CylindricalDomainFactory, CylindricalDomain, Plain, "Cylindrical domain", "CylindricalDomain",                   \
        "BoundaryDomainVolume", ObjectSimulationBoundary, CategoryBoundaryDomainsAndConditions, kListed, 3, 1, 0,      \
        "Defines a cylintrical-shaped boundary region for the simulation domain. Particles inside or outside "         \
        "the domain can be scripted or deleted.")                                                                      \
    X(MaximumVelocityConditionFactory, MaximumVelocityCondition, Plain, "Maximum velocity condition",                  \
        "MaximumVelocityCondition", "SimulationBoundaryDomain", ObjectSimulationBoundary,                              \
        CategoryBoundaryDomainsAndConditions, kListed, 3, 1, 0,                                                        \
        "Deletes fluid particles that exceed the given maximum velocity.")                                             \
    X(OpenBoundaryPlaneFactory, OpenBoundaryPlane, Plain, "Open boundary plane", "OpenBoundaryPlane", "Physical",      \
        ObjectSimulationBoundary, CategoryBoundaryDomainsAndConditions, kExperimental, 4, 1, 0,                        \
        "Defines a plane on which an open pressure boundary condition of zero velocity gradient is applied.")          \
    X(PeriodicBoundaryPlaneFactory, PeriodicBoundaryPlane, Plain, "Periodic boundary plane", "PeriodicBoundaryPlane",  \
        "Physical", ObjectParticleFluid, CategoryBoundaryDomainsAndConditions, kListed, 5, 0, 0,                       \
        "Periodic boundary plane.")                                                                                    \
    X(GravityFactory, Gravity, Plain, "Gravity", "Gravity", "JXForceField", ObjectNone, CategoryForceFields, kListed,  \
        3, 1, 0, "Causes uniform acceleration in a specified direction.")                                              \
    X(DragFactory, DragForce, Plain, "Drag Force", "DragForce", "JXForceField", ObjectNone, CategoryForceFields,       \
        kListed, 3, 1, 0, "The drag force models the effect of wind onto the surface of a fluid.")                     \
    X(AirFlowFactory, AirFlow, Plain, "Air Flow", "AirFlow", "Merix::Drag", ObjectNone, CategoryForceFields, kListed,  \
        3, 1, 0,                                                                                                       \
        "The air flow models the effect of wind acting on the surface of a fluid. It is the same as the "              \
        "normal drag force apart that sample points can be loaded from disk that specify the wind velocity.")          \
    X(AccelerationFieldFactory, AccelerationField, Plain, "Acceleration Field", "AccelerationField", "ForceField",     \
        ObjectNone, CategoryForceFields, kListed, 5, 0, 0, "Acceleration fields model external accelerations.")        \
    X(TensorFieldBoxFactory, TensorFieldBox, Own, "Tensor Field box", "TensorFieldBox", "JXSpatial", ObjectNone,       \
        CategoryForceFields, kListed, 3, 1, 0,                                                                         \
        "The tensor field box can be used to discard sample points of an imported tensor field.")                      \
    X(OutflowDomainFactory, OutflowDomain, Plain, "Outflow domain", "OutflowDomain", "OutflowDomainVolume",            \
        ObjectSimulationBoundary, CategoryBoundaryDomainsAndConditions, kExperimental, 3, 2, 0,                        \
        "Prototype: The ouflow domain allows to specify a maximum flow rate to be removed from the "                   \
        "simulation.")                                                                                                 \
    X(CarSuspensionModelFactory, CarSuspensionModel, Plain, "Car Suspension Model", "CarSuspensionModel",              \
        "JXPhysical", ObjectNone, CategoryForceFields, kListed, 3, 1, 0,                                               \
        "Realizes a car suspension model to lift and rotate the sprung mass of a car based on pressure forces"         \
        " acting on these parts.")                                                                                     \
    X(MpiDomainFactory, MpiDomain, Plain, "Mpi domain", "MpiDomain", "BoxDomain", ObjectSimulationBoundary,            \
        CategoryBoundaryDomainsAndConditions, kExperimental, 3, 1, 0,                                                  \
        "The MPI domain is used to better distribute the regions of the simulation onto different MPI nodes. "         \
        "The domain should be scaled and placed such that it includes all parts of the scene where fluid is "          \
        "expected to flow during the simulation.")                                                                     \
    X(AirPressureFactory, AirPressure, Plain, "Air Pressure", "AirPressure", "JXForceField", ObjectNone,               \
        CategoryForceFields, kListed, 3, 1, 0,                                                                         \
        "The air pressure force models the effect of ambient pressure on fluid.")                                      \
    X(PointGravityFactory, PointGravity, Own, "PointGravity", "PointGravity", "JXForceField", ObjectNone,              \
        CategoryForceFields, kInternal, 3, 1, 0,                                                                       \
        "Causes gravitational acceleration in direction of the specified position.")                                   \
    X(RotationalForceFactory, RotationalForce, Plain, "Rotational Force", "RotationalForce", "JXForceField",           \
        ObjectNone, CategoryForceFields, kInternal, 3, 2, 0, "Models a rotational force.")

// The SPH liquid manager's factories, in the order it registers them.
#define MERIX_SPH_LIQUID_MANAGER_FACTORIES(X)                                                                          \
    X(MerixSolverFactory, MerixSolver, Plain, "Merix Solver", "MerixSolver", "SphLiquidSolver", ObjectParticleFluid,   \
        CategorySolvers, kListed, 3, 1, 0,                                                                             \
        "The Merix solver is a highly performant, Lagrangian fluid solver using an implicit formulation for "          \
        "the pressure term.")                                                                                          \
    X(BoundarySolverFactory, BoundarySolver, Plain, "Boundary solver", "BoundarySolver", "Merix Solver",               \
        ObjectParticleFluid, CategorySolvers, kNotInMenu | kExperimental, 4, 1, 0, "Boundary solver.")                 \
    X(PeriodicBoundarySolverFactory, PeriodicBoundarySolver, Plain, "Periodic boundary solver",                        \
        "PeriodicBoundarySolver", "Merix Solver", ObjectParticleFluid, CategorySolvers, kListed, 5, 0, 0,              \
        "Periodic boundary solver.")                                                                                   \
    X(SnowSolverFactory, SnowSolver, Plain, "Snow solver", "SnowSolver", "SphLiquidSolver", ObjectParticleFluid,       \
        CategorySolvers, kListed, 0, 1, 0,                                                                             \
        "The snow solver is a Lagrangian semi-implicit solver for simulating the behavior of snow.")                   \
    X(SolidVolumeSolverFactory, SolidVolumeSolver, Plain, "Solid Volume Solver", "SolidVolumeSolver", "SphSolver",     \
        ObjectParticleFluid, CategorySolvers, kExperimental, 5, 0, 0,                                                  \
        "The SolidVolumeSolver provides an SPH particle representation of a solids´s volume for solving "             \
        "thermal conduction.")                                                                                         \
    X(SphVoidSolverFactory, SphVoidSolver, Plain, "Void Solver", "SphVoidSolver", "SphSolver", ObjectParticleFluid,    \
        CategorySolvers, kExperimental, 5, 0, 0, "Represents void spaces.")                                            \
    X(EosSphFactory, EosSphSolver, Own, "EOS-SPH solver", "SphSolver", "SphLiquidSolver", ObjectParticleFluid,         \
        CategorySolvers, kInternal, 3, 2, 0, "Equation-of-state-based fluid solver.")                                  \
    X(AreaSourceFactory, AreaSource, Plain, "Area source", "AreaSource", "JXParticleSource", ObjectParticleSource,     \
        CategorySources, kListed, 3, 1, 0,                                                                             \
        "The area source can be used to emit a fluid continuously from an area defined by geometry. The area "         \
        "source automatically detects where it intersect with geometry and only emits fluid on the inside.")           \
    X(VolumeSourceFactory, VolumeSource, Plain, "Volume Source", "VolumeSource", "OneTimeSource",                      \
        ObjectParticleSource, CategorySources, kListed, 3, 1, 0,                                                       \
        "The volume source emits fluid at a single point in time. It can automatically detect boundaries due "         \
        "to geometries and can be used to only emit fluid in a specified volume.")                                     \
    X(AirFactory, Air, Plain, "Air Object", "AirObject", "JXPhysical", ObjectNone,                                     \
        CategoryBoundaryDomainsAndConditions, kListed, 3, 1, 0,                                                        \
        "Simulates air properties on an implicit level (i.e., no particle representation).")                           \
    X(SolidVolumeSourceFactory, SolidVolumeSource, Plain, "Solid Volume Source", "SolidVolumeSource", "OneTimeSource", \
        ObjectParticleSource, CategorySources, kExperimental, 5, 0, 0,                                                 \
        "The solid rigid source emits particles at a point in time where the CHT of a solid should be "                \
        "computed. It can automatically detect boundaries due to attached geometries and can be used to only "         \
        "emit particles in a specified volume, here a solids´s volume.")

// The rigid manager's factories, in the order it registers them.
#define MERIX_RIGID_MANAGER_FACTORIES(X)                                                                               \
    X(SphPlaneFactory, SphPlane, Plain, "Plane", "Plane", "JXSphRigid", ObjectParticleRigid, CategorySolids, kListed,  \
        3, 1, 0, "A two-dimenstional rigid body plane.")                                                               \
    X(SphBoxFactory, SphBox, Plain, "Box", "Box", "JXSphRigid", ObjectParticleRigid, CategorySolids, kListed, 3, 1, 0, \
        "A box-shaped rigid body object.")                                                                             \
    X(SphCuboidFactory, SphCuboid, Plain, "Cuboid", "Cuboid", "JXSphRigid", ObjectParticleRigid, CategorySolids,       \
        kListed, 3, 1, 0, "A cuboid-shaped rigid body object.")                                                        \
    X(SphFileRigidFactory, SphFileRigid, Plain, "Mesh", "Mesh", "JXSphFileRigid", ObjectParticleRigid, CategorySolids, \
        kNotInMenu, 3, 1, 0,                                                                                           \
        "This rigid body object uses a mesh which is either provided by a mesh resource object or it loads it"         \
        " directly from a file from disk.")                                                                            \
    X(AlembicRigidFactory, AlembicRigid, Plain, "Alembic Mesh", "AlembicMesh", "JXAlembicRigid", ObjectParticleRigid,  \
        CategorySolids, kNotInMenu, 3, 2, 0,                                                                           \
        "Rigid body object which loads its mesh and transformation from an Alembic file. This also allows to "         \
        "load deforming meshes.")                                                                                      \
    X(SphCylinderFactory, SphCylinder, Plain, "Cylinder", "Cylinder", "JXSphRigid", ObjectParticleRigid,               \
        CategorySolids, kListed, 3, 1, 0,                                                                              \
        "A cylinder-shaped rigid body object. The top and bottom caps can be added or removed.")                       \
    X(SphSphereFactory, SphSphere, Plain, "Sphere", "Sphere", "JXSphRigid", ObjectParticleRigid, CategorySolids,       \
        kListed, 3, 1, 0, "A sphere-shaped rigid body object.")                                                        \
    X(SphCapsuleFactory, SphCapsule, Plain, "Capsule", "Capsule", "JXSphRigid", ObjectParticleRigid, CategorySolids,   \
        kListed, 3, 1, 0, "A capsule-shaped rigid body object.")                                                       \
    X(SphPorousRigidFactory, SphPorousRigid, Plain, "Porous Rigid", "PorousRigid", "JXSphRigid", ObjectParticleRigid,  \
        CategorySolids, kListed, 3, 1, 0,                                                                              \
        "The porous rigid body object can be used to model objects with holes that are too smal to resolve "           \
        "using the particle spacing. This allows to efficiently model for example a car condensor.")                   \
    X(SphAreaSourceBackplaneFactory, SphAreaSourceBackplane, Plain, "Area source backplane", "AreaSourceBackplane",    \
        "AreaSourceFactory", ObjectParticleRigid, CategoryNone, kListed, 3, 1, 0,                                      \
        "Internal rigid used as a backplane for an area source.")

// The collision manager's factories, in the order it registers them.
#define MERIX_COLLISION_MANAGER_FACTORIES(X)                                                                           \
    X(BVHColliderFactory, BVHCollider, Own, "BVHCollider", "BVHCollider", "Collider", ObjectCollider, CategoryNone,    \
        kListed, 3, 1, 0, "Collider based on bounding volume hierarchies.")

// The render manager's factories, in the order it registers them.
#define MERIX_RENDER_MANAGER_FACTORIES(X)                                                                              \
    X(CameraFactory, Camera, Own, "Camera", "Camera", "JXSpatial", ObjectNone, CategoryRendering, kListed, 3, 1, 0,    \
        "The camera allows to specify a viewpoint and projection (orthographic or perspective) to render the "         \
        "scene.")                                                                                                      \
    X(ClippingObjectFactory, ClippingObject, Own, "Clipping object", "ClippingObject", "JXSpatial", ObjectNone,        \
        CategoryRendering, kListed, 3, 1, 0,                                                                           \
        "The clipping object allows to clip certain parts of the scene which are then not rendered. This, for"         \
        " example, allows to look into otherwise closed geometries.")                                                  \
    X(SurfaceMaterialFactory, SurfaceMaterial, Plain, "Surface material", "SurfaceMaterial", "Material",               \
        ObjectMaterial, CategoryMaterials, kListed, 3, 1, 0,                                                           \
        "The surface material allows to render the surface of objects and fluids.")                                    \
    X(TextureMaterialFactory, TextureMaterial, Plain, "Textured surface material", "TextureMaterial", "Material",      \
        ObjectMaterial, CategoryMaterials, kListed, 3, 1, 0,                                                           \
        "The textured surface material allows to project a texture loaded from disk onto an object.")                  \
    X(ColoredMeshMaterialFactory, ColoredMeshMaterial, Own, "Colored mesh material", "ColoredMeshMaterial",            \
        "Material", ObjectMaterial, CategoryMaterials, kNotInMenu, 3, 1, 0,                                            \
        "The colored mesh material can render a spatially varying three-dimensional color texture onto the "           \
        "surface of an object. It is for example used to display the results of a force sensor.")                      \
    X(VolumetricMaterialFactory, VolumetricMaterial, Plain, "Volumetric material", "VolumetricMaterial", "Material",   \
        ObjectMaterial, CategoryMaterials, kListed, 3, 1, 0,                                                           \
        "The volumetric material can be used to render volumetric transparent objects. For example to "                \
        "realistically render a fluid as water or oil.")                                                               \
    X(DirectionalLightFactory, DirectionalLight, Own, "Directional light", "DirectionalLight", "JXLight", ObjectNone,  \
        CategoryLights, kListed, 3, 1, 0,                                                                              \
        "Directional lights emit light from a single given direction and illuminate the whole scene.")                 \
    X(PointLightFactory, PointLight, Own, "Point light", "PointLight", "JXLight", ObjectNone, CategoryLights, kListed, \
        3, 1, 0, "A point light emits light from its position in all directions.")                                     \
    X(MerixRendererFactory, MerixRenderer, Own, "Merix renderer", "MerixRenderer", "", ObjectNone, CategoryRendering,  \
        kListed, 3, 1, 0, "Ray-tracing based renderer capable of rendering particle fluids and meshes.")

// The sensor manager's factories, in the order it registers them.
#define MERIX_SENSOR_MANAGER_FACTORIES(X)                                                                              \
    X(VelocityProjectionFieldFactory, VelocityProjectionField, Plain, "Velocity projection field",                     \
        "VelocityProjectionField", "JXParticleProjectionField", ObjectNone, CategorySensors, kListed, 3, 1, 0,         \
        "The velocity projection field measures and displays fluid velocities projected onto a two-"                   \
        "dimensional area.")                                                                                           \
    X(HeightFieldFactory, HeightField, Plain, "Height field", "HeightField", "JXParticleProjectionField", ObjectNone,  \
        CategorySensors, kListed, 3, 1, 0,                                                                             \
        "The height field measures and displays fluid height projected onto a two-dimensional area.")                  \
    X(SensorPlaneFactory, SensorPlane, Plain, "Sensor plane", "SensorPlane", "JXParticleProjectionField", ObjectNone,  \
        CategorySensors, kListed, 3, 1, 0, "Measures fluid properties like flow rate or velocity.")                    \
    X(VectorFieldVisualizerFactory, VectorFieldVisualizer, Plain, "Vector field visualizer", "VectorFieldVisualizer",  \
        "DataFieldWrapper", ObjectNone, CategorySensors, kListed, 3, 1, 0, "Displays the data of a vector field.")     \
    X(MeshSensorFactory, MeshSensor, Plain, "Wetting sensor", "WettingSensor", "JXSensor", ObjectNone,                 \
        CategorySensors, kListed, 3, 1, 0,                                                                             \
        "The wetting sensor allows to measure the percentage of the surface area of a solid object which is "          \
        "or has been wetted by fluid.")                                                                                \
    X(ForceSensorFactory, ForceSensor, Plain, "Force sensor", "ForceSensor", "JXSensor", ObjectNone, CategorySensors,  \
        kListed, 3, 1, 0, "Measures the force acting on a solid object.")                                              \
    X(PathlinesFactory, Pathlines, Plain, "Pathlines", "Pathlines", "JXSensor", ObjectNone, CategorySensors, kListed,  \
        3, 1, 0,                                                                                                       \
        "Draws pathlines for selected fluid particles. This allows to track which path certain fluid "                 \
        "particles take, i.e. where they came from or where they flow to.")                                            \
    X(VolumeSensorFactory, VolumeSensor, Plain, "Volume sensor", "VolumeSensor", "JXSensor", ObjectNone,               \
        CategorySensors, kListed, 3, 1, 0, "Measures the summed volume of particles inside a box.")                    \
    X(DistanceSensorFactory, DistanceSensor, Plain, "Distance sensor", "Distance", "Sensor", ObjectNone,               \
        CategorySensors, kListed, 3, 1, 0, "Measures the distance between two specified objects in the scene.")        \
    X(SensorMeshFactory, SensorMesh, Plain, "Sensor mesh", "SensorMesh", "JXSensor", ObjectNone, CategorySensors,      \
        kListed, 3, 1, 0, "Measures fluid properties at sample points located on the surface of a mesh.")              \
    X(SingleParticleTrackerFactory, SingleParticleTracker, Plain, "Particle tracker", "ParticleTracker", "JXSensor",   \
        ObjectNone, CategorySensors, kListed, 3, 1, 0, "Tracks a single particle and records statistics for it.")      \
    X(PorositySensorFactory, PorositySensor, Plain, "Porosity sensor", "PorositySensor", "JXParticleSensor",           \
        ObjectNone, CategorySensors, kInternal, 3, 1, 0,                                                               \
        "Measures porosity (fraction of non-void to void space) inside a box.")                                        \
    X(ThermalSensorFactory, ThermalSensor, Plain, "Thermal sensor", "ThermalSensor", "MeshSensorBase", ObjectNone,     \
        CategorySensors, kListed, 4, 0, 0,                                                                             \
        "Measures thermal quantities between fluids and a solid object with a thermal boundary condition.")            \
    X(HeightSensorFactory, HeightSensor, Plain, "Height sensor", "HeightSensor", "Sensor", ObjectNone,                 \
        CategorySensors, kListed, 4, 2, 0, "Measures the fluid height on a solid object.")                             \
    X(DeletedParticlesVisualizerFactory, DeletedParticlesVisualizer, Plain, "Deleted particles visualizer",            \
        "DeletedParticlesVisualizer", "Sensor", ObjectNone, CategorySensors, kListed, 5, 0, 0,                         \
        "Draws deleted particles.")                                                                                    \
    X(YPlusSensorFactory, YPlusSensor, Plain, "Y+ sensor", "Y+Sensor", "Sensor", ObjectNone, CategorySensors, kListed, \
        5, 0, 0, "Measures the dimensionless y+ value on a solid object.")

// The geometry manager's factories, in the order it registers them.
#define MERIX_GEOMETRY_MANAGER_FACTORIES(X)                                                                            \
    X(DualContouringMesherFactory, DualContouringMesher, Plain, "Merix Mesher", "MerixMesher", "JXMeshConstructor",    \
        ObjectMeshing, CategoryMesher, kListed, 3, 1, 0,                                                               \
        "The Merix mesher generates triangle meshes from fluid particles. This can be used to export the "             \
        "surface of a fluid as triangle mesh for use in other software.")

// The transform manager's factories, in the order it registers them.
#define MERIX_TRANSFORM_MANAGER_FACTORIES(X)                                                                           \
    X(SeedPointFactory, SeedPoint, Own, "Point", "Point", "JXSpatial", ObjectTransform, CategoryTransformations,       \
        kListed, 3, 1, 0, "A 3D point in space.")                                                                      \
    X(TransformGroupFactory, TransformGroup, Own, "Transform group", "TransformGroup", "JXSpatial", ObjectTransform,   \
        CategoryTransformations, kListed, 3, 1, 0,                                                                     \
        "This object allows to define a 3D position and orientation. Other objects can then be connected "             \
        "which allows to build a hierarchy of transformations which often simplifies kinematic setups.")

// The resource manager's factories, in the order it registers them.
#define MERIX_RESOURCE_MANAGER_FACTORIES(X)                                                                            \
    X(MeshResourceFactory, MeshResource, Plain, "Mesh resource", "MeshResource", "JXNode", ObjectMaterial,             \
        CategoryResources, kNotInMenu, 3, 1, 0,                                                                        \
        "The mesh resource loads triangle mesh data from a file from disk. It allows to specify a mesh unit "          \
        "and separates meshes defined in a single file.")                                                              \
    X(VDAFSResourceFactory, VDAFSResource, Plain, "VDAFSResource", "VDAFSResource", "JXSpatial", ObjectNone,           \
        CategoryResources, kListed, 3, 1, 0,                                                                           \
        "The VDAFS resource loads transformation data from VDAFS files from disk.")                                    \
    X(StatisticResourceFactory, StatisticResource, Plain, "Statistic resource", "StatisticResource", "JXNode",         \
        ObjectNone, CategoryResources, kListed, 3, 1, 0,                                                               \
        "The statistic resource loads CSV or Calvento stats files as statistics into Calvento which allows to"         \
        " compare them with internally recorded statistics of other objects.")                                         \
    X(PointCloudResourceFactory, PointCloudResource, Plain, "Point cloud resource", "PointCloudResource", "JXNode",    \
        ObjectNone, CategoryResources, kListed, 3, 1, 0,                                                               \
        "Provides the ability to load external point clouds into Calvento.")

// The misc manager's factories, in the order it registers them.
#define MERIX_MISC_MANAGER_FACTORIES(X)                                                                                \
    X(ObjectGroupFactory, ObjectGroup, Plain, "Group", "Group", "JXNode", ObjectNone, CategoryNone, kListed, 5, 0, 0,  \
        "This object helps to structure objects into groups.")

// Every row of every manager.
#define MERIX_FOR_EACH_BUILT_IN_FACTORY(X)                                                                             \
    MERIX_SIMULATION_MANAGER_FACTORIES(X)                                                                              \
    MERIX_SPH_LIQUID_MANAGER_FACTORIES(X)                                                                              \
    MERIX_RIGID_MANAGER_FACTORIES(X)                                                                                   \
    MERIX_COLLISION_MANAGER_FACTORIES(X)                                                                               \
    MERIX_RENDER_MANAGER_FACTORIES(X)                                                                                  \
    MERIX_SENSOR_MANAGER_FACTORIES(X)                                                                                  \
    MERIX_GEOMETRY_MANAGER_FACTORIES(X)                                                                                \
    MERIX_TRANSFORM_MANAGER_FACTORIES(X)                                                                               \
    MERIX_RESOURCE_MANAGER_FACTORIES(X)                                                                                \
    MERIX_MISC_MANAGER_FACTORIES(X)

namespace Merix::Core {

/// The flags of a catalogue row that differ from the base values (in the menu, not experimental, not
/// internal).
enum FactoryFlags : unsigned {
    kListed = 0,
    kNotInMenu = 1,
    kExperimental = 2,
    kInternal = 4,
};

/// What a built-in factory reports; one constant per catalogue row.
struct FactoryDescription
{
    const char* pluginName;
    const char* objectName;
    const char* inherits;
    Constants::ObjectType pluginType;
    ObjectType category;
    unsigned flags;
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t patch;
    const char* help;
};

/// The vendor text of every built-in factory.
QString builtInFactoryVendor();

/// A factory whose descriptive operations answer from its catalogue row.
template <class Base>
class CatalogueFactory : public Base
{
public:
    explicit CatalogueFactory(const FactoryDescription& description)
        : m_description(description)
    { }

    QString pluginName() const override;
    Version pluginVersion() const override;
    QString pluginVendor() const override;
    QString pluginHelp() const override;
    Constants::ObjectType pluginType() const override;
    QString pluginInherits() const override;
    QString objectName() const override;
    bool showInAddMenu() const override;
    bool isExperimental() const override;
    bool isInternal() const override;
    ObjectType objectType() const override;

private:
    const FactoryDescription& m_description;
};

extern template class CatalogueFactory<PluginFactory>;
extern template class CatalogueFactory<ColliderFactory>;

#define MERIX_DECLARE_FACTORY_DESCRIPTION(FACTORY, ...) extern const FactoryDescription k##FACTORY;
MERIX_FOR_EACH_BUILT_IN_FACTORY(MERIX_DECLARE_FACTORY_DESCRIPTION)
#undef MERIX_DECLARE_FACTORY_DESCRIPTION

#define MERIX_DECLARE_FACTORY_Own(FACTORY)
#define MERIX_DECLARE_FACTORY_Plain(FACTORY)                                                                           \
    class FACTORY final : public CatalogueFactory<PluginFactory>                                                       \
    {                                                                                                                  \
    public:                                                                                                            \
        FACTORY();                                                                                                     \
        Object* createInstance() override;                                                                             \
    };
#define MERIX_DECLARE_FACTORY(FACTORY, CREATES, KIND, ...) MERIX_DECLARE_FACTORY_##KIND(FACTORY)
MERIX_FOR_EACH_BUILT_IN_FACTORY(MERIX_DECLARE_FACTORY)
#undef MERIX_DECLARE_FACTORY
#undef MERIX_DECLARE_FACTORY_Plain
#undef MERIX_DECLARE_FACTORY_Own

} // namespace Merix::Core
