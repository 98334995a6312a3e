"""A tensor field box from a script: an acceleration field imported from a table of samples reaches as far as the box
joined to it and no farther. A block inside the box takes the samples' acceleration, one just outside it the field's
own (0), however close to the kept samples: before, a block 0.25 m outside the box took the full 4 m/s^2."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as write  # noqa: E402
from test_jobs import never  # noqa: E402

SAMPLE_SPACING = 0.25
PUSH = 4.0
HALF = 0.5  # the box's half extent
BLOCK = 0.1  # the block's edge: 2 x 2 x 2 particles at spacing 0.05


def lattice(path):
    """Samples every 0.25 m over [-1, 1]^3, each pushing along x with 4 m/s^2."""
    rows = ["x;y;z;ax;ay;az"]
    steps = range(-4, 5)
    rows += [f"{SAMPLE_SPACING * i};{SAMPLE_SPACING * j};{SAMPLE_SPACING * k};{PUSH};0;0"
             for i in steps for j in steps for k in steps]
    path.write_text("\n".join(rows) + "\n")


# (the block's nearest face past the box's face along x, in metres; the acceleration along x)
CASES = [(-0.25, PUSH), (-0.1, PUSH), (0.05, 0.0), (0.25, 0.0), (0.45, 0.0)]


@pytest.mark.parametrize("past, expected", CASES, ids=[f"{past:+.2f} m" for past, _ in CASES])
def test_a_field_reaches_as_far_as_its_box(manager, scene, tmp_path, past, expected):
    write(scene.find_object("DefaultGravity"), "gravity", (0.0, 0.0, 0.0))
    liquid = scene.create_object("Merix Solver", "liquid")
    write(liquid, "spacing", 0.05)
    block = scene.create_object("Volume Source", "block")
    write(block, "scale", (BLOCK, BLOCK, BLOCK))
    write(block, "position", (HALF + past + 0.5 * BLOCK, 0.0, 0.0))
    write(block, "fill method", "uniform")
    write(block, "fill type", "all")
    field = scene.create_object("Acceleration Field", "push")
    lattice(tmp_path / "push.csv")
    field.import_from_csv(str(tmp_path / "push.csv"), ";", ["x", "y", "z", "ax", "ay", "az"], never, None)
    box = scene.create_object("Tensor Field box", "box")
    assert field.get_connected_objects("Extent", False) == [box]
    write(box, "scale", (2 * HALF, 2 * HALF, 2 * HALF))
    manager.simulate(0, 2, never, None)
    views, _ = liquid._bufferset(manager)
    velocities = np.array(views[0]["Velocity"])
    del views
    assert len(velocities) == 8
    velocity = velocities.mean(axis=0)
    seconds = scene.frame_to_seconds(2, False, False)
    assert velocity[0] / seconds == pytest.approx(expected, abs=1e-3)
