"""The scene's up axis from scripts: turning it turns the scene's gravity, and a two-dimensional liquid in the x-y plane
falls down y under it."""

import numpy as np
import pytest


def never():
    return False


def setting(obj, name):
    meta = obj.metautil
    index = meta.property_index(name)
    return getattr(meta, "get_property_" + meta.get_typename(index))(index)


def write(obj, name, value):
    meta = obj.metautil
    index = meta.property_index(name)
    kind = meta.get_typename(index)
    assert getattr(meta, "set_property_" + kind)(index, value) is True, name


@pytest.mark.parametrize("axis, down", [("AXIS_Y", (0.0, -9.81, 0.0)), ("AXIS_Z", (0.0, 0.0, -9.81))])
def test_the_default_gravity_turns_with_the_up_axis(scene, axis, down):
    write(scene, "up axis", "AXIS_Y" if axis == "AXIS_Z" else "AXIS_Z")
    write(scene, "up axis", axis)
    gravity = scene.find_object("DefaultGravity")
    assert setting(gravity, "gravity") == pytest.approx(down)
    assert setting(scene.create_object("Gravity", "more"), "gravity") == pytest.approx(down)


def test_a_two_dimensional_liquid_falls_down_the_scenes_up_axis(manager, scene):
    write(scene, "up axis", "AXIS_Y")
    liquid = scene.create_object("Merix Solver", "liquid")
    write(liquid, "dimension", "TwoDimensional")
    write(liquid, "spacing", 0.05)
    source = scene.create_object("Volume Source", "block")
    write(source, "scale", (0.2, 0.2, 0.05))
    write(source, "fill method", "uniform")
    write(source, "fill type", "all")
    # Five frames at 50 per second: 0.1 s of free fall from the first step on.
    manager.simulate(0, 5, never, None)
    particles, _ = liquid._bufferset(manager)
    with memoryview(particles[0]["Velocity"]) as view:
        velocities = np.array(view)
    del particles
    assert len(velocities) == 16
    mean = velocities.mean(axis=0)
    assert mean[1] == pytest.approx(-9.81 * 0.1, rel=0.1)
    assert abs(mean[0]) < 1e-3 and mean[2] == 0.0
