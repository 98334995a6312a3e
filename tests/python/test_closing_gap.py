"""A scripted cube driven through the liquid until its face meets the tank's wall: the liquid squeezed out of the
closing gap leaves along it; none of it is deleted as stuck in a solid and none is pressed through the wall (the
engine before deleted 2-4 of these 896 particles and put 1-3 past a wall). A faster cube whose gap's faces were read
from samples seen from their own centre runs on: the fit took that centre's tiny offset for a direction and the
step stopped on it ("Normalizing a zero vector is undefined" after 7 of 17 frames)."""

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


# (threads, cube's edge, tank (x, y, height), liquid's depth, speed, start, frames, particles): a 0.1 m cube at 1 m/s
# until its face lies on the wall's (0.2 s), then at rest there to 0.3 s; a 0.15 m cube at 2 m/s, keyed to the wall at
# 0.1375 s, run through the frame after the one the step stopped in; the same cube at 3 m/s, which put a particle of
# the layer under it through the wall and the floor at frame 5 (it left at 2.5 m/s).
CASES = [
    (1, EDGE, (2 * WALL, WIDTH, 0.4), DEPTH, 1.0, -0.05, FRAMES, 896),
    (2, EDGE, (2 * WALL, WIDTH, 0.4), DEPTH, 1.0, -0.05, FRAMES, 896),
    (1, 0.15, (0.5, 0.4, 0.5), 0.2, 2.0, -0.1, 8, 2344),
    (1, 0.15, (0.5, 0.4, 0.5), 0.2, 3.0, -0.1, 8, 2344),
]


@pytest.mark.parametrize("threads, edge, tank_size, depth, speed, start, frames, particles", CASES)
def test_the_liquid_leaves_a_closing_gap_along_it(manager, scene, threads, edge, tank_size, depth, speed, start,
                                                  frames, particles):
    set_value(scene, "individualNrOfThreads", True)
    set_value(scene, "threads", threads)
    liquid = scene.create_object("Merix Solver", "Liquid")
    block = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", SPACING)
    length, width, height = tank_size
    wall = 0.5 * length
    # A Box's scale is (width, height, depth) in a scene whose up axis is z.
    set_value(tank, "scale", (length, height, width))
    set_value(tank, "position", (0.0, 0.0, 0.5 * height))
    set_value(block, "scale", (length, width, depth))
    set_value(block, "position", (0.0, 0.0, 0.5 * depth))
    cube = scene.create_object("Cuboid", "Cube")
    set_value(cube, "scale", (edge, edge, edge))
    set_value(cube, "rigid type", "scripted")
    # Its bottom a spacing over the floor, until its face lies on the wall's, then at rest there.
    end = wall - 0.5 * edge
    cube.set_keyframes("positionX", [(0.0, start, "Linear"), ((end - start) / speed, end, "Linear")], False)
    set_value(cube, "position", (start, 0.0, 0.5 * edge + SPACING))

    manager.simulate(0, frames, lambda: False, None)

    deleted = liquid.get_statistic(
        "Cum. Number of Particles Deleted by Solver", liquid.frame_to_seconds(frames, False, False))
    assert deleted == 0, f"{deleted:g} particles deleted from the closing gap"
    manager.load_frame(frames)
    views, _ = liquid._bufferset(manager)
    x = np.array(views[0]["Position"])
    del views, _
    tolerance = 0.25 * SPACING
    outside = (np.abs(x[:, 0]) > wall + tolerance) | (np.abs(x[:, 1]) > 0.5 * width + tolerance)
    outside |= x[:, 2] < -tolerance
    # The jet up the closing gap leaves over the open top, not through a wall: over the rim a particle is splash.
    outside &= x[:, 2] < height
    assert len(x) == particles
    assert int(outside.sum()) == 0, "no particle is pressed through a wall"
