"""The sensors' export methods from scripts: the names of the measured values, the per-sample data of a frame range
as CSV files (a job with progress and cancelling), the current samples as a buffer set, and the arguments they
refuse."""

import glob
import os

import numpy as np
import pytest

from test_jobs import never

SPACING = 0.05
FRAMES = 1


@pytest.fixture(scope="module")
def tank_scene(mx):
    """One scene for the module's tests: its simulation is their slow part."""
    import gc

    import _merixpy_testhooks as hooks

    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    box = scene.create_object("Box", "Tank")
    sensor = scene.create_object("Force sensor", "Force")
    assert hooks.set_property(liquid, "spacing", SPACING)
    for axis, value in zip("XYZ", (0.2, 0.3, 0.2)):
        assert hooks.set_property(box, "scale" + axis, value)
    assert hooks.set_property(box, "positionZ", 0.15)
    for axis, value in zip("XYZ", (0.2, 0.2, 2 * SPACING)):
        assert hooks.set_property(source, "scale" + axis, value)
    assert hooks.set_property(source, "positionZ", SPACING)
    mx.connect_objects(box, sensor, "TriangleMesh", "TriangleMesh")
    # Joined to the liquid by default when it was made.
    assert sensor.get_connected_objects("Particles", False) == [liquid]
    manager.simulate(0, FRAMES, never, None)
    yield manager, sensor
    del sensor
    gc.collect()
    mx.close_scene(manager)


@pytest.fixture
def tank(hooks, tank_scene):
    """A force sensor on a tank holding a liquid layer of 4 x 4 x 2 particles, simulated over frames 0 to 1; its
    tracking is off again after the test."""
    sensor = tank_scene[1]
    yield sensor
    assert hooks.set_property(sensor, "trackMaxShearStress", False)
    assert hooks.set_property(sensor, "trackMaxPressure", False)


def values(buffer):
    return np.asarray(memoryview(buffer))


def test_the_names_follow_the_tracking(hooks, tank):
    assert tank.names_of_measured_values() == ["PressureForce", "AdhesionForce", "FrictionForce", "Pressure",
                                               "ShearStress"]
    assert hooks.set_property(tank, "trackMaxShearStress", True)
    assert hooks.set_property(tank, "trackMaxPressure", True)
    assert tank.names_of_measured_values()[-2:] == ["MaxPressure", "MaxShearStress"]


def test_the_buffer_holds_the_requested_values_of_the_current_state(tank):
    with pytest.raises(ValueError, match="^The sensor measures no value named 'NotMeasured'; its values are: "
                                         "PressureForce, AdhesionForce, FrictionForce, Pressure, ShearStress.$"):
        tank.get_sensor_buffer(False, ["PressureForce", "Pressure", "NotMeasured", "Pressure"])
    buffer = tank.get_sensor_buffer(False, ["PressureForce", "Pressure", "Pressure"])
    assert buffer.keys() == ["Position", "PressureForce", "Pressure"], "the sensor's order, repetitions once"
    forces = values(buffer["PressureForce"])
    pressures = values(buffer["Pressure"])
    assert len(forces) == len(pressures) == len(values(buffer["Position"])) > 0
    assert (pressures >= 0).all() and pressures.max() > 0
    # The liquid presses the tank down: the floor's samples carry the pressure force of the layer on them.
    assert forces[:, 2].sum() < 0
    assert np.isfinite(forces).all()
    other = tank.get_sensor_buffer(False, [])
    assert other.keys() == ["Position"]


def test_csv_files_are_written_per_frame_and_a_reversed_range_is_refused(tank_scene, tank):
    manager = tank_scene[0]
    reports = []
    tank.export_sample_data_to_csv(0, FRAMES, False, ["Pressure", "FrictionForce"], never,
                                   lambda percent, value, done: reports.append(done))
    files = sorted(glob.glob(os.path.join(manager.working_dir(), "**", "Force", "*.csv"), recursive=True))
    assert len(files) == FRAMES + 1
    with open(files[-1]) as csv:
        header = csv.readline().strip()
        rows = csv.readlines()
    assert header == "PositionX;PositionY;PositionZ;FrictionForceX;FrictionForceY;FrictionForceZ;Pressure"
    assert len(rows) > 0
    assert reports and reports[-1] is True

    for path in files:
        os.remove(path)
    with pytest.raises(ValueError, match="are reversed"):
        tank.export_sample_data_to_csv(FRAMES, FRAMES - 1, False, ["Pressure"], never, None)
    assert glob.glob(os.path.join(manager.working_dir(), "**", "Force", "*.csv"), recursive=True) == []


def test_wrong_arguments_are_refused(tank):
    with pytest.raises(TypeError):
        tank.export_sample_data_to_csv(0.0, 1, False, ["Pressure"], never, None)
    with pytest.raises(TypeError):
        tank.get_sensor_buffer(False, "Pressure")
    with pytest.raises(TypeError):
        tank.export_sample_data_to_csv(0, 1, False, ["Pressure"], None, None)


@pytest.mark.parametrize("kind, names", [("Force sensor", ["PressureForce", "AdhesionForce", "FrictionForce",
                                                                "Pressure", "ShearStress"]),
                                         ("Y+ sensor", ["CurrentY+", "EvaluatedNormal"]),
                                         ("Thermal sensor", ["HeatFlux", "HeatTransferCoefficient",
                                                             "FluidTemperature", "SurfaceArea"])])
def test_a_sensor_without_a_solid_names_its_values_but_has_no_buffer(scene, kind, names):
    sensor = scene.create_object(kind, "Lonely")
    assert sensor.names_of_measured_values() == names
    with pytest.raises(RuntimeError, match="Could not create sensor buffer. Check if the object is set up properly."):
        sensor.get_sensor_buffer(False, names)
    # Nothing to export: no file, no error.
    sensor.export_sample_data_to_csv(0, 1, False, names, never, None)
