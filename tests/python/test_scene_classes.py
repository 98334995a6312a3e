"""The Python classes of the scene object types and the objects that never belong to Python."""

import gc

import pytest

# Every scene class with its Python base, in the order of creation.
CLASSES = [
    ("QObject", None), ("JXObject", "QObject"), ("MetaUtil", None), ("JXNode", "JXObject"), ("Scene", "JXNode"),
    ("Group", "JXNode"), ("Spatial", "JXNode"), ("Air", "Spatial"), ("AirPressure", "Spatial"),
    ("ClippingObject", "Spatial"), ("DragForce", "Spatial"), ("OpenBoundaryPlane", "Spatial"),
    ("Pathlines", "Spatial"), ("PeriodicBoundaryPlane", "Spatial"), ("SeedPoint", "Spatial"),
    ("PointGravity", "Spatial"), ("PorositySensor", "Spatial"), ("RotationalForce", "Spatial"),
    ("TensorFieldBox", "Spatial"), ("VDAFSResource", "Spatial"), ("VolumeSensor", "Spatial"),
    ("SimulationDomainBoundary", "Spatial"), ("BoxDomain", "SimulationDomainBoundary"),
    ("CylindricalDomain", "SimulationDomainBoundary"), ("MaximumVelocityCondition", "SimulationDomainBoundary"),
    ("OutflowDomain", "SimulationDomainBoundary"), ("Light", "Spatial"), ("DirectionalLight", "Light"),
    ("PointLight", "Light"), ("Source", "Spatial"), ("AreaSource", "Source"), ("SolidVolumeSource", "Source"),
    ("VolumeSource", "Source"), ("FloatFieldWrapper", "Spatial"), ("SensorPlane", "FloatFieldWrapper"),
    ("SensorMesh", "JXNode"), ("VectorFieldVisualizer", "FloatFieldWrapper"), ("HeightField", "FloatFieldWrapper"),
    ("VelocityProjectionField", "FloatFieldWrapper"), ("ForceSensor", "JXNode"), ("HeightSensor", "JXNode"),
    ("YPlusSensor", "JXNode"), ("ThermalSensor", "JXNode"), ("WettingSensor", "JXNode"), ("SphRigid", "Spatial"),
    ("SphBox", "SphRigid"), ("AlembicRigid", "SphRigid"), ("SphCapsule", "SphRigid"), ("SphCuboid", "SphRigid"),
    ("SphCylinder", "SphRigid"), ("SphFileRigid", "SphRigid"), ("SphPlane", "SphRigid"), ("SphSphere", "SphRigid"),
    ("SphPorousRigid", "SphRigid"), ("ParticleFluid", "JXNode"), ("LiquidSolver", "ParticleFluid"),
    ("SolidVolumeSolver", "ParticleFluid"), ("MerixSolver", "LiquidSolver"),
    ("PeriodicBoundarySolver", "MerixSolver"), ("SnowSolver", "LiquidSolver"), ("TransformGroup", "Spatial"),
    ("CarSuspensionModel", "JXNode"), ("MerixRenderer", "JXNode"), ("Camera", "Spatial"),
    ("PointCloudResource", "Spatial"), ("AirFlow", "Spatial"), ("AccelerationField", "Spatial"),
    ("StatisticResource", "JXNode"),
]


def test_classes_in_order_with_their_bases(mx):
    names = [name for name in vars(mx) if isinstance(getattr(mx, name), type)]
    scene_classes = names[names.index("QObject"):names.index("StatisticResource") + 1]
    # The property-access class comes right after the object class it serves.
    assert scene_classes.index("MetaUtil") == scene_classes.index("JXObject") + 1
    assert scene_classes == [name for name, _ in CLASSES]
    # After the quantity class come the exception classes, with the translators.
    assert names[-4:] == ["Quantity", "FileNotFoundError", "InvalidFileFormat", "GroupError"]
    for name, base in CLASSES:
        bases = getattr(mx, name).__bases__
        assert [b.__name__ for b in bases] == ([base] if base else ["pybind11_object"]), name
    assert not hasattr(mx, "MeshSensor")


def test_skipped_core_bases_stay_apart(mx):
    assert not issubclass(mx.AlembicRigid, mx.SphFileRigid)
    assert not issubclass(mx.AirFlow, mx.DragForce)
    assert not issubclass(mx.SolidVolumeSource, mx.VolumeSource)
    assert issubclass(mx.HeightField, mx.FloatFieldWrapper)
    for name in ("ParticleFluid", "SensorMesh", "WettingSensor", "CarSuspensionModel"):
        assert not issubclass(getattr(mx, name), mx.Spatial)


@pytest.mark.parametrize("name", ["Scene", "JXNode", "Quantity", "SceneManager", "MerixSolver"])
def test_no_class_can_be_called(mx, name):
    with pytest.raises(TypeError, match=f"^_merixpy.{name}: No constructor defined!$"):
        getattr(mx, name)()


@pytest.fixture
def scene(mx):
    manager = mx.new_scene()
    yield manager.current_scene()
    mx.close_scene(manager)


def test_objects_come_as_the_class_of_their_run_time_type(mx, hooks, scene):
    liquid = hooks.create_object(scene, "Merix Solver", "liquid")
    assert type(liquid) is mx.MerixSolver
    assert [c.__name__ for c in type(liquid).__mro__[:6]] == [
        "MerixSolver", "LiquidSolver", "ParticleFluid", "JXNode", "JXObject", "QObject"]
    assert type(hooks.create_object(scene, "Box", "box")) is mx.SphBox
    assert type(hooks.create_object(scene, "Camera", "camera")) is mx.Camera
    # Types without a class of their own come as the declared type, not as their nearest registered base.
    assert type(hooks.create_object(scene, "Void Solver", "void")) is mx.JXNode
    assert type(hooks.create_object(scene, "Boundary solver", "boundary")) is mx.JXNode


def test_one_python_object_per_scene_object(mx, scene):
    manager = mx.new_scene()
    try:
        assert manager.current_scene() is manager.current_scene()
        assert type(manager.current_scene()) is mx.Scene
    finally:
        mx.close_scene(manager)


def test_no_new_attributes(scene):
    with pytest.raises(AttributeError):
        scene.anything = 1


def test_dropping_python_objects_keeps_scene_objects(mx, hooks, scene):
    hooks.create_object(scene, "Camera", "kept")
    gc.collect()
    assert "kept" in scene.object_names


def test_deleted_object_raises_on_use(mx, hooks, scene):
    camera = hooks.create_object(scene, "Camera", "gone")
    assert hooks.delete_object(scene, camera, False)
    with pytest.raises(RuntimeError, match="^The scene object behind this Python object was deleted.$"):
        hooks.address(camera)
    with pytest.raises(RuntimeError, match="^The scene object behind this Python object was deleted.$"):
        camera.statistic_names


def test_deleted_on_another_thread_raises_on_use(mx, hooks, scene):
    camera = hooks.create_object(scene, "Camera", "gone")
    assert hooks.delete_object(scene, camera, True)
    with pytest.raises(RuntimeError, match="^The scene object behind this Python object was deleted.$"):
        hooks.address(camera)


def test_recycled_address_never_returns_the_old_object(run_script):
    # Without the sanitizer's quarantine the allocator hands freed addresses out again soon.
    out = run_script("""
        import _merixpy as mx, _merixpy_testhooks as hooks
        mx.prepare_core()
        mx.bootstrap_core()
        scene = mx.new_scene().current_scene()
        seen = {}
        old = hooks.create_object(scene, "Camera", "first")
        for round_ in range(500):
            seen[hooks.address(old)] = old
            hooks.delete_object(scene, old, False)
            new = hooks.create_object(scene, "Camera", f"cam{round_}")
            if hooks.address(new) in seen:
                print("reused", new is seen[hooks.address(new)])
                break
            old = new
        else:
            print("no reuse")
    """, env={"ASAN_OPTIONS": "detect_leaks=0:quarantine_size_mb=0"}).stdout.splitlines()
    assert out[-1] in ("reused False", "no reuse")
    assert out[-1] == "reused False"


def test_statistic_names_are_byte_sorted_without_hidden_ones(hooks, scene):
    camera = hooks.create_object(scene, "Camera", "camera")
    for name, hidden in [("beta", False), ("Zeta", False), ("alpha", False), ("secret", True)]:
        hooks.add_statistic(camera, name, hidden)
    assert camera.statistic_names == ["Zeta", "alpha", "beta"]


def test_scene_objects_of_a_closed_scene_are_dead(mx, hooks):
    manager = mx.new_scene()
    scene = manager.current_scene()
    camera = hooks.create_object(scene, "Camera", "camera")
    mx.close_scene(manager)
    for dead in (scene, camera):
        with pytest.raises(RuntimeError, match="was deleted"):
            dead.object_names if dead is scene else hooks.address(dead)


def test_object_names_leave_out_static_objects(hooks, scene):
    before = scene.object_names
    hooks.create_object(scene, "Camera", "b_cam")
    hooks.create_object(scene, "Camera", "a_cam")
    # In creation (id) order, without the scene's built-in objects.
    assert scene.object_names == before + ["b_cam", "a_cam"]
