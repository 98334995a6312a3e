"""The sensor mesh from scripts: a plate inside a liquid reads the liquid's density and pressure at its samples as
the kernel-weighted averages of the particles around them, a plate in a falling block measures the volume flux
through its upper face, and the samples come back as a buffer set and as CSV files."""

import glob
import math
import os

import numpy as np
import pytest

from test_gravity_up_axis import never, setting, write

SPACING = 0.02
GRAVITY = 9.81
PLATE = (0.12, 0.12, 0.06)


def values(buffer):
    return np.asarray(memoryview(buffer))


def block_around_plate(mx, scene, plate_height, tank, plate_size=PLATE):
    """A liquid block 0.2 m deep, in a tank or falling freely, with a passive plate at `plate_height`."""
    liquid = scene.create_object("Merix Solver", "Liquid")
    write(liquid, "spacing", SPACING)
    if tank:
        box = scene.create_object("Box", "Tank")
        write(box, "scale", (0.3 + 0.5 * SPACING, 0.4, 0.3 + 0.5 * SPACING))
        write(box, "position", (0.0, 0.0, 0.2))
    source = scene.create_object("Volume Source", "Block")
    write(source, "fill method", "uniform")
    write(source, "fill type", "all")
    write(source, "scale", (0.3, 0.3, 0.2))
    write(source, "position", (0.0, 0.0, 0.1))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    plate = scene.create_object("Cuboid", "Plate")
    write(plate, "scale", plate_size)
    write(plate, "position", (0.0, 0.0, plate_height))
    # The plate only measures: the liquid fills it and flows through it.
    write(plate, "behavior", "inactive")
    sensor = scene.create_object("Sensor mesh", "Probe")
    # Joined to the liquid by default when it was made.
    assert sensor.get_connected_objects("Particles", False) == [liquid]
    mx.connect_objects(plate, sensor, "TriangleMesh", "TriangleMesh")
    return liquid, sensor


def kernel_average(samples, particles, quantity, spacing):
    """The cubic-spline weights (support 2 spacings, times the particle volume) of the particles around each
    sample: their sum, and the weighted sum of `quantity`."""
    h = 2.0 * spacing
    sigma = 8.0 / math.pi / 8.0
    weights = np.zeros(len(samples))
    sums = np.zeros(len(samples))
    for i, x in enumerate(samples):
        q = np.linalg.norm(particles - x, axis=1) / h
        w = np.where(q < 0.5, 6.0 * (q ** 3 - q ** 2) + 1.0, np.where(q < 1.0, 2.0 * (1.0 - q) ** 3, 0.0)) * sigma
        weights[i] = w.sum()
        sums[i] = (w * quantity).sum()
    return weights, sums


def test_a_plate_in_a_liquid_reads_the_density_and_pressure_around_its_samples(mx, manager, scene):
    liquid, sensor = block_around_plate(mx, scene, 0.08, tank=True)
    assert type(sensor).__name__ == "SensorMesh"
    assert setting(sensor, "propertyMapper") == "FlowRate"
    assert setting(sensor, "flowRateOptions") == "TwoSided_Sum"
    write(sensor, "propertyMapper", "Pressure")
    manager.simulate(0, 2, never, None)

    views, _ = liquid._bufferset(manager)
    positions = np.array(views[0]["Position"])
    pressures = np.array(views[0]["Pressure"])
    del views
    buffer = sensor.get_sensor_buffer(False, ["Pressure", "Density"])
    samples = values(buffer["Position"])
    pressure = values(buffer["Pressure"])
    density = values(buffer["Density"])
    assert len(samples) > 100
    weights, weighted = kernel_average(samples, positions, pressures, SPACING)
    reached = weights > 0.0
    assert reached.all()
    # The samples hold the Shepard average of the pressure and the SPH density of the rest density 1000.
    np.testing.assert_allclose(pressure, weighted / weights, rtol=2e-3, atol=0.5)
    np.testing.assert_allclose(density, 1000.0 * weights, rtol=2e-3)
    # Inside the liquid the SPH density is the rest density, and the pressure grows with depth (the tank has not
    # settled after two frames: the hydrostatic value is the validation program's).
    assert density.mean() == pytest.approx(1000.0, rel=0.03)
    top = samples[:, 2] > 0.08 + 0.5 * PLATE[2] - 1e-4
    bottom = samples[:, 2] < 0.08 - 0.5 * PLATE[2] + 1e-4
    assert pressure[bottom].mean() > pressure[top].mean() > 0.0

    # The statistics of the update: the samples' mean.
    time = sensor.frame_to_seconds(2, True, False)
    assert sensor.get_statistic("Avg. Pressure", time) == pytest.approx(pressure.mean(), rel=1e-3)


def test_a_plate_in_a_falling_block_measures_the_flux_through_its_upper_face(mx, manager, scene):
    # Two kernel supports of liquid around the plate on every side.
    plate = (0.2, 0.2, 0.06)
    liquid, sensor = block_around_plate(mx, scene, 0.1, tank=False, plate_size=plate)
    write(sensor, "flowRateOptions", "OneSided")
    write(sensor, "flowRateIsRelative", False)
    manager.simulate(0, 1, never, None)

    time = sensor.frame_to_seconds(1, True, False)
    views, _ = liquid._bufferset(manager)
    velocity = np.array(views[0]["Velocity"])
    del views
    # The block falls as one: every particle at g t.
    assert velocity[:, 2].mean() == pytest.approx(-GRAVITY * time, rel=0.02)
    expected = GRAVITY * time * plate[0] * plate[1]
    assert sensor.get_statistic("Flow Rate", time) == pytest.approx(expected, rel=0.05)
    # Flipped, the lower face's flux: the liquid leaves through it, none enters.
    write(sensor, "flowRateOptions", "OneSided_Flipped")
    buffer = sensor.get_sensor_buffer(False, ["FlowRate"])
    samples = values(buffer["Position"])
    flux = values(buffer["FlowRate"])
    lower = samples[:, 2] < 0.1 - 0.5 * plate[2] + 1e-4
    upper = samples[:, 2] > 0.1 + 0.5 * plate[2] - 1e-4
    assert flux[lower].sum() == pytest.approx(expected, rel=0.05)
    # Every sample of the upper face faces up, so none of them counts now.
    assert flux[upper].sum() < 1e-3 * expected


def test_the_samples_come_back_as_csv_files_in_world_or_object_space(mx, manager, scene):
    liquid, sensor = block_around_plate(mx, scene, 0.08, tank=True)
    write(sensor, "propertyMapper", "VelocityZ")
    manager.simulate(0, 1, never, None)
    assert sensor.names_of_measured_values()[:3] == ["FlowRate", "VelocityMagnitude", "VelocityX"]

    world = values(sensor.get_sensor_buffer(False, ["Density"])["Position"])
    local = values(sensor.get_sensor_buffer(True, ["Density"])["Position"])
    # Object space: the plate's unit cube before its scale and placement.
    np.testing.assert_allclose(local, (world - np.array([0.0, 0.0, 0.08])) / np.array(PLATE), atol=1e-4)

    sensor.export_sample_data_to_csv(0, 1, True, ["Pressure", "Density"], never, None)
    files = sorted(glob.glob(os.path.join(manager.working_dir(), "**", "Probe", "*.csv"), recursive=True))
    assert [os.path.basename(path) for path in files] == ["000000.csv", "000001.csv"]
    with open(files[-1]) as csv:
        header = csv.readline().strip()
        rows = np.array([[float(cell) for cell in line.split(";")] for line in csv])
    assert header == "PositionX;PositionY;PositionZ;Density;Pressure"
    assert len(rows) == len(world)
    assert np.abs(rows[:, :3]).max() == pytest.approx(0.5, abs=1e-4)
    assert rows[:, 3].mean() == pytest.approx(1000.0, rel=0.05)


@pytest.mark.parametrize("behaviour", ["active", "inactive"])
def test_connecting_a_solid_that_holds_liquid_says_that_it_goes_passive(mx, scene, capfd, behaviour):
    """A sensor mesh joined to the tank's own surface made the tank passive without a word: its liquid fell through
    the floor."""
    tank = scene.create_object("Box", "Tank")
    write(tank, "behavior", behaviour)
    sensor = scene.create_object("Sensor mesh", "Probe")
    capfd.readouterr()
    mx.connect_objects(tank, sensor, "TriangleMesh", "TriangleMesh")
    said = capfd.readouterr()
    told = ('"Tank" is passive now: connected to the sensor mesh "Probe", it measures the liquid and no longer '
            'holds it back')
    # A solid set passive by its user is told nothing.
    assert (told in said.out + said.err) == (behaviour == "active"), said
    assert setting(tank, "behavior") == "inactive"
