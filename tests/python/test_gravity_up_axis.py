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


def falling_block(scene):
    """A y-up scene's two-dimensional liquid of 4 x 4 particles in the x-y plane, filled by a source with the first
    step."""
    write(scene, "up axis", "AXIS_Y")
    liquid = scene.create_object("Merix Solver", "liquid")
    write(liquid, "dimension", "TwoDimensional")
    write(liquid, "spacing", 0.05)
    source = scene.create_object("Volume Source", "block")
    write(source, "scale", (0.2, 0.2, 0.05))
    write(source, "fill method", "uniform")
    write(source, "fill type", "all")
    return liquid


@pytest.mark.parametrize("axis, down", [("AXIS_Y", (0.0, -9.81, 0.0)), ("AXIS_Z", (0.0, 0.0, -9.81))])
def test_the_default_gravity_turns_with_the_up_axis(scene, axis, down):
    write(scene, "up axis", "AXIS_Y" if axis == "AXIS_Z" else "AXIS_Z")
    write(scene, "up axis", axis)
    gravity = scene.find_object("DefaultGravity")
    assert setting(gravity, "gravity") == pytest.approx(down)
    assert setting(scene.create_object("Gravity", "more"), "gravity") == pytest.approx(down)


def test_a_two_dimensional_liquid_falls_down_the_scenes_up_axis(manager, scene):
    liquid = falling_block(scene)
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


def test_a_falling_liquid_gains_exactly_the_scenes_gravity_over_its_simulated_time(manager, scene):
    # Over five frames of free fall, well after the source filled the block, the velocity grows by g times the
    # simulated time to float rounding, and the drop is the mean velocity times that time and the semi-implicit
    # Euler step's g·dt·t/2 more: a time step other than the one counted, or gravity applied twice, shows at once.
    liquid = falling_block(scene)

    def sample():
        particles, _ = liquid._bufferset(manager)
        with memoryview(particles[0]["Velocity"]) as view:
            velocity = np.array(view).mean(axis=0)
        with memoryview(particles[0]["Position"]) as view:
            position = np.array(view).mean(axis=0)
        del particles
        return manager.elapsed_time, velocity, position

    manager.simulate(0, 5, never, None)
    t0, v0, x0 = sample()
    manager.simulate(5, 10, never, None)
    t1, v1, x1 = sample()
    elapsed = t1 - t0
    assert elapsed == pytest.approx(0.1, rel=1e-6)
    assert v1[1] - v0[1] == pytest.approx(-9.81 * elapsed, rel=1e-3)
    step = setting(liquid, "maximal timestep")
    euler = 0.5 * 9.81 * step * elapsed
    assert x1[1] - x0[1] == pytest.approx(0.5 * (v0[1] + v1[1]) * elapsed - euler, abs=0.2 * euler)
