"""A scripted cube driven through the liquid until its face meets the tank's wall: the liquid squeezed out of the
closing gap leaves along it; none of it is deleted as stuck in a solid and none is pressed through the wall (the
engine before deleted 2-4 of these 896 particles and put 1-3 past a wall)."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

SPACING = 0.025
EDGE = 0.1
WALL = 0.2
WIDTH = 0.25
DEPTH = 0.15
FRAMES = 15


@pytest.mark.parametrize("threads", [1, 2])
def test_the_liquid_leaves_a_closing_gap_along_it(manager, scene, threads):
    set_value(scene, "individualNrOfThreads", True)
    set_value(scene, "threads", threads)
    liquid = scene.create_object("Merix Solver", "Liquid")
    block = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", SPACING)
    # A Box's scale is (width, height, depth) in a scene whose up axis is z.
    set_value(tank, "scale", (2 * WALL, 0.4, WIDTH))
    set_value(tank, "position", (0.0, 0.0, 0.2))
    set_value(block, "scale", (2 * WALL, WIDTH, DEPTH))
    set_value(block, "position", (0.0, 0.0, 0.5 * DEPTH))
    cube = scene.create_object("Cuboid", "Cube")
    set_value(cube, "scale", (EDGE, EDGE, EDGE))
    set_value(cube, "rigid type", "scripted")
    # At 1 m/s, its bottom a spacing over the floor, until its face lies on the wall's (0.2 s), then at rest there
    # to frame 15 (0.3 s).
    start = -0.05
    end = WALL - 0.5 * EDGE
    cube.set_keyframes("positionX", [(0.0, start, "Linear"), (end - start, end, "Linear")], False)
    set_value(cube, "position", (start, 0.0, 0.5 * EDGE + SPACING))

    manager.simulate(0, FRAMES, lambda: False, None)

    deleted = liquid.get_statistic(
        "Cum. Number of Particles Deleted by Solver", liquid.frame_to_seconds(FRAMES, False, False))
    assert deleted == 0, f"{deleted:g} particles deleted from the closing gap"
    manager.load_frame(FRAMES)
    views, _ = liquid._bufferset(manager)
    x = np.array(views[0]["Position"])
    del views, _
    tolerance = 0.25 * SPACING
    outside = (np.abs(x[:, 0]) > WALL + tolerance) | (np.abs(x[:, 1]) > 0.5 * WIDTH + tolerance)
    outside |= x[:, 2] < -tolerance
    assert len(x) == 896
    assert int(outside.sum()) == 0, "no particle is pressed through a wall"
