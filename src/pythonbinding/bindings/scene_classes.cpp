// The Python classes of the scene object types: one per exposed core class, created in a fixed order,
// each with at most one Python base on its core class's chain of first bases. None has a constructor or an
// attribute dictionary; objects reach Python only as references the module never owns (object_handles.h).

#include "bindings.h"
#include "object_handles.h"
#include "sensor_exports.h"

#include "core/domains/box_domain.h"
#include "core/domains/clipping_object.h"
#include "core/domains/cylindrical_domain.h"
#include "core/domains/maximum_velocity_condition.h"
#include "core/domains/outflow_domain.h"
#include "core/domains/periodic_boundary_plane.h"
#include "core/domains/simulation_domain_boundary.h"
#include "core/fields/acceleration_field.h"
#include "core/fields/air_flow.h"
#include "core/fields/air_pressure.h"
#include "core/fields/drag_force.h"
#include "core/fields/point_cloud_resource.h"
#include "core/fields/point_gravity.h"
#include "core/fields/rotational_force.h"
#include "core/fields/tensor_field_box.h"
#include "core/io/vdafs_resource.h"
#include "core/objects/object_group.h"
#include "core/objects/spatial.h"
#include "core/objects/statistic_resource.h"
#include "core/objects/transform_group.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/point_light.h"
#include "core/scene/scene.h"
#include "core/sensors/data_field_wrapper.h"
#include "core/sensors/force_sensor.h"
#include "core/sensors/height_field.h"
#include "core/sensors/height_sensor.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/pathlines.h"
#include "core/sensors/porosity_sensor.h"
#include "core/sensors/sensor_mesh.h"
#include "core/sensors/sensor_plane.h"
#include "core/sensors/thermal_sensor.h"
#include "core/sensors/vector_field_visualizer.h"
#include "core/sensors/velocity_projection_field.h"
#include "core/sensors/volume_sensor.h"
#include "core/sensors/y_plus_sensor.h"
#include "core/solids/alembic_rigid.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/sph_box.h"
#include "core/solids/sph_capsule.h"
#include "core/solids/sph_cuboid.h"
#include "core/solids/sph_cylinder.h"
#include "core/solids/sph_file_rigid.h"
#include "core/solids/sph_plane.h"
#include "core/solids/sph_porous_rigid.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/sph_sphere.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/open_boundary_plane.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/periodic_boundary_solver.h"
#include "core/solvers/snow_solver.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/sources/area_source.h"
#include "core/sources/seed_point.h"
#include "core/sources/solid_volume_source.h"
#include "core/sources/source.h"
#include "core/sources/volume_source.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_user.h"

#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace py = pybind11;

namespace Merix::merixpy {

using namespace Merix::Core;

namespace {

template <class T, class Base = void>
auto makeClass(py::module_& m, const char* name)
{
    if constexpr (std::is_void_v<Base>) {
        return py::class_<T>(m, name);
    } else {
        static_assert(std::is_base_of_v<Base, T>);
        return py::class_<T, Base>(m, name);
    }
}

std::vector<std::string> statisticNames(const Object& object)
{
    std::vector<std::string> names;
    const FloatRecorder* recorder = object.statisticsRecorder();
    if (!recorder)
        return names;
    // The recorder keeps its sequences sorted by name as byte strings.
    for (const auto& [name, sequence] : recorder->sequences()) {
        if (!sequence.m_metaInfo || StatisticUser::isStatisticVisible(sequence.m_metaInfo.get()))
            names.push_back(checkedUtf8(name, "statistic name"));
    }
    return names;
}

std::vector<std::string> objectNames(const Scene& scene)
{
    std::vector<std::string> names;
    for (const auto& [id, node] : scene.nodes()) {
        if (node && !node->isStatic() && node->isListedInScene())
            names.push_back(node->objectName().toStdString());
    }
    return names;
}

} // namespace

void registerSceneClasses(py::module_& m)
{
    makeClass<QObject>(m, "QObject");
    auto jxObject = makeClass<Object, QObject>(m, "JXObject");
    registerMetaUtil(m, jxObject);
    jxObject.def_property_readonly("statistic_names",
        getter(jxObject, [](ObjectArg<Object> self) { return statisticNames(self.required()); }),
        "The names of the object's visible statistics, sorted.");
    registerObjectMethods(jxObject);
    registerNodeMethods(makeClass<Node, Object>(m, "JXNode"), jxObject);

    auto scene = makeClass<Scene, Node>(m, "Scene");
    registerSceneMethods(scene);
    scene.def_property_readonly("object_names",
        getter(scene, [](ObjectArg<Scene> self) { return objectNames(self.required()); }),
        "The names of the scene's objects, by unique id.");
    registerSceneFrameMethods(scene);
    registerGroupMethods(makeClass<ObjectGroup, Node>(m, "Group"));
    registerSpatialMethods(makeClass<Spatial, Node>(m, "Spatial"));
    makeClass<Air, Spatial>(m, "Air");
    makeClass<AirPressure, Spatial>(m, "AirPressure");
    makeClass<ClippingObject, Spatial>(m, "ClippingObject");
    makeClass<DragForce, Spatial>(m, "DragForce");
    makeClass<OpenBoundaryPlane, Spatial>(m, "OpenBoundaryPlane");
    registerPathlinesMethods(makeClass<Pathlines, Spatial>(m, "Pathlines"));
    makeClass<PeriodicBoundaryPlane, Spatial>(m, "PeriodicBoundaryPlane");
    makeClass<SeedPoint, Spatial>(m, "SeedPoint");
    makeClass<PointGravity, Spatial>(m, "PointGravity");
    makeClass<PorositySensor, Spatial>(m, "PorositySensor");
    makeClass<RotationalForce, Spatial>(m, "RotationalForce");
    makeClass<TensorFieldBox, Spatial>(m, "TensorFieldBox");
    makeClass<VDAFSResource, Spatial>(m, "VDAFSResource");
    makeClass<VolumeSensor, Spatial>(m, "VolumeSensor");
    makeClass<SimulationDomainBoundary, Spatial>(m, "SimulationDomainBoundary");
    makeClass<BoxDomain, SimulationDomainBoundary>(m, "BoxDomain");
    makeClass<CylindricalDomain, SimulationDomainBoundary>(m, "CylindricalDomain");
    makeClass<MaximumVelocityCondition, SimulationDomainBoundary>(m, "MaximumVelocityCondition");
    makeClass<OutflowDomain, SimulationDomainBoundary>(m, "OutflowDomain");
    makeClass<Light, Spatial>(m, "Light");
    makeClass<DirectionalLight, Light>(m, "DirectionalLight");
    makeClass<PointLight, Light>(m, "PointLight");
    makeClass<Source, Spatial>(m, "Source");
    makeClass<AreaSource, Source>(m, "AreaSource");
    makeClass<SolidVolumeSource, Source>(m, "SolidVolumeSource");
    makeClass<VolumeSource, Source>(m, "VolumeSource");
    registerFieldWrapperMethods(makeClass<DataFieldWrapper<float>, Spatial>(m, "FloatFieldWrapper"));
    register_csv_and_bufferset_export<SensorPlane>(makeClass<SensorPlane, DataFieldWrapper<float>>(m, "SensorPlane"));
    register_csv_and_bufferset_export<SensorMesh>(makeClass<SensorMesh, Node>(m, "SensorMesh"));
    makeClass<VectorFieldVisualizer, DataFieldWrapper<float>>(m, "VectorFieldVisualizer");
    makeClass<HeightField, DataFieldWrapper<float>>(m, "HeightField");
    makeClass<VelocityProjectionField, DataFieldWrapper<float>>(m, "VelocityProjectionField");
    register_csv_and_bufferset_export<ForceSensor>(makeClass<ForceSensor, Node>(m, "ForceSensor"));
    register_csv_and_bufferset_export<HeightSensor>(makeClass<HeightSensor, Node>(m, "HeightSensor"));
    register_csv_and_bufferset_export<YPlusSensor>(makeClass<YPlusSensor, Node>(m, "YPlusSensor"));
    register_csv_and_bufferset_export<ThermalSensor>(makeClass<ThermalSensor, Node>(m, "ThermalSensor"));
    register_csv_and_bufferset_export<MeshSensor>(makeClass<MeshSensor, Node>(m, "WettingSensor"));
    auto sphRigid = makeClass<SphRigid, Spatial>(m, "SphRigid");
    registerRigidActionMethods(sphRigid);
    registerSphRigidMethods(sphRigid);
    makeClass<SphBox, SphRigid>(m, "SphBox");
    makeClass<AlembicRigid, SphRigid>(m, "AlembicRigid");
    makeClass<SphCapsule, SphRigid>(m, "SphCapsule");
    makeClass<SphCuboid, SphRigid>(m, "SphCuboid");
    makeClass<SphCylinder, SphRigid>(m, "SphCylinder");
    makeClass<SphFileRigid, SphRigid>(m, "SphFileRigid");
    makeClass<SphPlane, SphRigid>(m, "SphPlane");
    makeClass<SphSphere, SphRigid>(m, "SphSphere");
    makeClass<SphPorousRigid, SphRigid>(m, "SphPorousRigid");
    registerParticleFluidMethods(makeClass<ParticleSolver, Node>(m, "ParticleFluid"));
    auto liquidSolver = makeClass<SphLiquidSolver, ParticleSolver>(m, "LiquidSolver");
    registerLiquidSolverMethods(liquidSolver);
    registerLiquidSolverSeedMethod(liquidSolver);
    makeClass<SolidVolumeSolver, ParticleSolver>(m, "SolidVolumeSolver");
    makeClass<MerixSolver, SphLiquidSolver>(m, "MerixSolver");
    makeClass<PeriodicBoundarySolver, MerixSolver>(m, "PeriodicBoundarySolver");
    makeClass<SnowSolver, SphLiquidSolver>(m, "SnowSolver");
    makeClass<TransformGroup, Spatial>(m, "TransformGroup");
    registerCarSuspensionMethods(makeClass<CarSuspensionModel, Node>(m, "CarSuspensionModel"));
    auto renderer = makeClass<Renderer::MerixRenderer, Node>(m, "MerixRenderer");
    makeClass<Camera, Spatial>(m, "Camera");
    registerRendererMethods(renderer);
    registerPointCloudMethods(makeClass<PointCloudResource, Spatial>(m, "PointCloudResource"));
    registerVectorFieldImportMethod(makeClass<AirFlow, Spatial>(m, "AirFlow"));
    registerVectorFieldImportMethod(makeClass<AccelerationField, Spatial>(m, "AccelerationField"));
    registerStatisticResourceMethods(makeClass<StatisticResource, Node>(m, "StatisticResource"));
}

} // namespace Merix::merixpy
