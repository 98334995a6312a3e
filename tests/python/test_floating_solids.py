"""Dynamic solids in a liquid, seen from a script: the liquid's forces reach them, so a crate lighter than the liquid
floats and one heavier sinks to the floor, without a word in the log about missing force columns."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

FRAMES = 40
EDGE = 0.15


def test_a_light_crate_floats_and_a_heavy_one_sinks(mx, manager, scene, capfd):
    liquid = scene.create_object("Merix Solver", "Liquid")
    block = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", 0.05)
    set_value(tank, "scale", (0.8, 0.4, 0.5))
    set_value(tank, "position", (0.0, 0.0, 0.25))
    set_value(block, "scale", (0.8, 0.4, 0.2))
    set_value(block, "position", (0.0, 0.0, 0.1))
    crates = {}
    # Dropped side by side from the same height, the bottoms just at the liquid's surface.
    for x, density in ((-0.2, 250.0), (0.2, 2500.0)):
        crate = scene.create_object("Cuboid", f"Crate {density:g}")
        set_value(crate, "scale", (EDGE, EDGE, EDGE))
        set_value(crate, "position", (x, 0.0, 0.3))
        set_value(crate, "density", density)
        set_value(crate, "rigid type", "dynamic")
        crates[density] = crate
    capfd.readouterr()

    manager.simulate(0, FRAMES, lambda: False, None)

    out, err = capfd.readouterr()
    assert "lack the columns" not in out + err

    def track(crate, name):
        return np.array([crate.get_statistic(name, crate.frame_to_seconds(f, False, False)) for f in range(FRAMES + 1)])

    heights = {density: track(crate, "Position Z") for density, crate in crates.items()}
    # Free fall would pass the surface at 2 m/s within 10 frames and land both crates alike on the floor.
    assert track(crates[250.0], "Linear Velocity Z").max() > 0.1, "the liquid lifts the light crate back up"
    # The heavy crate stands a liquid layer (1.15 spacings) off the floor, the light one floats in the surface of
    # three layers: both are held below, where they end.
    assert heights[250.0][-1] > heights[2500.0][-1]
    manager.load_frame(FRAMES)
    views, _ = liquid._bufferset(manager)
    depths = np.asarray(views[0]["Position"])[:, 2]
    bottom, top = float(depths.min()), float(depths.max())
    del views, depths
    assert heights[250.0][-1] - 0.5 * EDGE < top < heights[250.0][-1] + 0.5 * EDGE, "the light crate is in the surface"
    assert heights[2500.0][-1] - 0.5 * EDGE < bottom + 0.05, "the heavy crate rests on the floor"


def test_a_falling_crate_limits_the_liquids_time_step(manager, scene):
    """The time step keeps every particle within half a spacing a step next to a solid, the solid's own particles
    included: a dynamic crate in free fall is as fast as its body, not as its (unused) scripted velocity."""
    spacing = 0.05
    liquid = scene.create_object("Merix Solver", "Liquid")
    block = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", spacing)
    set_value(liquid, "no gap", True)
    set_value(tank, "scale", (0.4, 0.4, 0.3))
    set_value(tank, "position", (0.0, 0.0, 0.15))
    set_value(block, "scale", (0.4, 0.4, 0.1))
    set_value(block, "position", (0.0, 0.0, 0.05))
    # Beside the tank: it never meets the still liquid, whose own speed allows the largest step.
    crate = scene.create_object("Cuboid", "Crate")
    set_value(crate, "scale", (EDGE, EDGE, EDGE))
    set_value(crate, "position", (1.0, 0.0, 1.0))
    set_value(crate, "rigid type", "dynamic")
    frames = 40

    manager.simulate(0, frames, lambda: False, None)

    times = [crate.frame_to_seconds(f, False, False) for f in range(1, frames + 1)]
    steps = np.array([liquid.get_statistic("Time Step", t) for t in times])
    speeds = np.abs([crate.get_statistic("Linear Velocity Z", t) for t in times])
    measured = np.array([crate.get_statistic("Max. Velocity", t) for t in times])
    # At 0.8 s the crate falls at 7.8 m/s: the largest step (5 ms) would carry it 0.8 of a spacing.
    assert speeds[-1] > 7.0
    # Measured at the start of a step, the speed lags by at most one step's gain, g * 5 ms.
    np.testing.assert_allclose(measured, speeds, atol=0.06)
    assert np.all(steps * speeds <= 0.5 * spacing * 1.001 + 1e-6), (steps * speeds).max()
    assert steps[-1] < 0.004
    # Away from the liquid the solid is not held to the quarter spacing a solid next to it is.
    assert steps[-1] * speeds[-1] > 0.4 * spacing


def test_a_solid_driven_through_the_liquid_closes_on_it_a_quarter_spacing_a_step(manager, scene):
    """A solid next to the liquid moves at most a quarter spacing a step (a flat face closing half a spacing a step
    runs over the particles in its path before the pressure brings them up to its speed); the liquid keeps every
    particle."""
    spacing = 0.05
    speed = 4.0
    liquid = scene.create_object("Merix Solver", "Liquid")
    block = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", spacing)
    set_value(liquid, "no gap", True)
    set_value(tank, "scale", (0.8, 0.4, 0.3))
    set_value(tank, "position", (0.0, 0.0, 0.15))
    set_value(block, "scale", (0.8, 0.4, 0.1))
    set_value(block, "position", (0.0, 0.0, 0.05))
    crate = scene.create_object("Cuboid", "Crate")
    set_value(crate, "scale", (0.1, 0.1, 0.1))
    set_value(crate, "position", (-0.3, 0.0, 0.1))
    # Through the liquid along x at 4 m/s: the half-spacing limit next to solids alone would allow 6.2 ms, more
    # than the largest step of 5 ms.
    crate.set_keyframes("positionX", [(0.0, -0.3, "Linear"), (0.15, 0.3, "Linear")], False)
    frames = 6

    manager.simulate(0, frames, lambda: False, None)

    times = [crate.frame_to_seconds(f, False, False) for f in range(1, frames + 1)]
    steps = np.array([liquid.get_statistic("Time Step", t) for t in times])
    speeds = np.array([crate.get_statistic("Max. Velocity", t) for t in times])
    moving = speeds > 0.5 * speed
    assert moving.sum() >= 3, speeds
    assert np.all(steps[moving] * speeds[moving] <= 0.25 * spacing * 1.001), (steps * speeds / spacing)
    counts = [liquid.get_statistic("Simulated Particles", t) for t in times]
    assert counts[0] > 0 and counts == [counts[0]] * frames, counts
