"""The sensor plane from a script: a horizontal plane inside a block of liquid resting in a tank reads the rest
density, the pressure the liquid carries there and no flow, and hands its cells to the CSV and buffer-set exports."""

import csv
import glob
import os

import numpy as np
import pytest

from test_gravity_up_axis import never, setting, write

SPACING = 0.02
DEPTH = 0.3
BLOCK = 0.4
PLANE = 0.2
# The plane lies this far below the liquid's surface.
BELOW = 0.15
GRAVITY = 9.81
# Three frames of the block resting on the tank's floor, as filled.
FRAMES = 3


def plane_in_block(mx, scene):
    liquid = scene.create_object("Merix Solver", "Liquid")
    write(liquid, "spacing", SPACING)
    source = scene.create_object("Volume Source", "Block")
    write(source, "fill method", "uniform")
    write(source, "fill type", "all")
    write(source, "scale", (BLOCK, BLOCK, DEPTH))
    write(source, "position", (0.0, 0.0, 0.5 * DEPTH))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    # A tank that holds the block as filled: a new "Box" stands on its own y axis, so its scale is (width, height,
    # depth); its floor lies at height 0.
    tank = scene.create_object("Box", "Tank")
    write(tank, "scale", (BLOCK, 2.0 * DEPTH, BLOCK))
    write(tank, "position", (0.0, 0.0, DEPTH))
    plane = scene.create_object("Sensor plane", "Plane")
    write(plane, "scale", (PLANE, 1.0, PLANE))
    write(plane, "position", (0.0, 0.0, DEPTH - BELOW))
    # Joined to the liquid by default when it was made.
    assert plane.get_connected_objects("Particles", False) == [liquid]
    return liquid, plane


def test_a_plane_in_still_liquid_reads_its_density_and_pressure_and_exports_its_cells(mx, manager, scene):
    liquid, plane = plane_in_block(mx, scene)
    assert type(plane).__name__ == "SensorPlane"
    # The liquid sets the plane's cells and threshold.
    rest = setting(liquid, "rest density")
    assert setting(plane, "cell size") == pytest.approx(SPACING)
    assert setting(plane, "density threshold") == pytest.approx(0.4 * rest)
    write(plane, "property", "Density")
    manager.simulate(0, FRAMES, never, None)

    assert plane.names_of_measured_values()[:3] == ["FlowRate", "VelocityMagnitude", "VelocityX"]
    buffer = plane.get_sensor_buffer(False, ["Density", "Pressure", "FlowRate"])
    assert set(buffer.keys()) >= {"Position", "Density", "Pressure", "FlowRate"}
    density = np.array(buffer["Density"])
    pressure = np.array(buffer["Pressure"])
    positions = np.array(buffer["Position"])
    cells = round(PLANE / SPACING) ** 2
    assert len(density) == cells
    # The cells lie on the plane, at its height.
    assert np.allclose(positions[:, 2], DEPTH - BELOW, atol=1e-5)
    # The particles of the plane's layer, as the liquid holds them.
    views, _ = liquid._bufferset(manager)
    particles = np.array(views[0]["Position"])
    particle_pressure = np.array(views[0]["Pressure"])
    particle_velocity = np.array(views[0]["Velocity"])
    del views
    layer = (np.abs(particles[:, 2] - (DEPTH - BELOW)) < SPACING) & np.all(np.abs(particles[:, :2]) < 0.5 * PLANE, axis=1)
    assert layer.sum() > 100
    # Cubic-spline interpolation between the particles of a liquid that has left its lattice reads a little low.
    assert np.mean(density) == pytest.approx(rest, rel=0.02), density
    assert np.abs(density - rest).max() < 0.08 * rest, density
    # The cells interpolate the pressure the liquid's particles carry there. Filled without pressure, the block's
    # pressure rises through the hydrostatic rho g d of this depth and sways about it for a while (sound waves): the
    # cells are held against the particles, and against hydrostatics only loosely.
    assert np.median(pressure) == pytest.approx(np.median(particle_pressure[layer]), rel=0.25)
    assert 0.0 < np.median(pressure) < 1.25 * rest * GRAVITY * BELOW
    # Each cell's flow rate (positive against the plane's normal, here downwards) is the liquid's sinking speed
    # there times the cell's area. The block barely moves three frames after filling (its sound waves move the
    # layers up and down by a few mm/s, differently with depth), so the cells' kernel average and the mean over the
    # particles within a spacing of the plane are held within half the layer's spread of speeds, not of their mean.
    sinking = -np.mean(particle_velocity[layer, 2])
    spread = np.std(particle_velocity[layer, 2])
    assert np.mean(np.array(buffer["FlowRate"])) == pytest.approx(
        sinking * SPACING * SPACING, abs=0.5 * max(abs(sinking), spread) * SPACING * SPACING)

    # The CSV export of the last frame, read back.
    plane.export_sample_data_to_csv(FRAMES, FRAMES, True, ["Density"], never, None)
    files = [f for f in glob.glob(os.path.join(manager.working_dir(), "**", "Plane", "*.csv"), recursive=True)]
    assert files, "no CSV file written"
    with open(sorted(files)[-1], newline="") as handle:
        rows = list(csv.reader(handle, delimiter=";"))
    header = rows[0]
    assert "Density" in header
    column = header.index("Density")
    values = np.array([float(row[column]) for row in rows[1:]])
    assert len(values) == cells
    assert np.mean(values) == pytest.approx(rest, rel=0.02)


def test_a_names_list_given_as_one_string_is_refused(mx, scene):
    _, plane = plane_in_block(mx, scene)
    with pytest.raises(TypeError):
        plane.get_sensor_buffer(False, "Density")


def test_a_property_outside_the_ten_is_refused_and_the_selection_kept(mx, scene):
    plane = scene.create_object("Sensor plane", "Plane")
    write(plane, "property", "Pressure")
    meta = plane.metautil
    index = meta.property_index("property")
    assert len(meta.get_enum_values(index)) == 10
    assert meta.set_property_enum(index, "Viscosity") is False
    assert setting(plane, "property") == "Pressure"
    write(plane, "property", "NormalVelocity")
    assert setting(plane, "property") == "NormalVelocity"
