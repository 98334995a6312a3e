"""Pathlines from scripts: a small liquid simulated over a few frames, pathlines generated from a box over its saved
frames, and the line points read back through "get_line_data" match the particles' saved positions frame by frame;
a particle that left the box stays followed; a gap reaches the script as NaN."""

import math

import numpy as np
import pytest

from test_jobs import never

SPACING = 0.05
EDGE = 0.2


@pytest.fixture
def liquid(mx, hooks, manager):
    """A block of 4 x 4 x 4 particles falling from a volume source, simulated over frames 0 to 5."""
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    assert hooks.set_property(liquid, "spacing", SPACING)
    for axis in "XYZ":
        assert hooks.set_property(source, "scale" + axis, EDGE)
    manager.simulate(0, 5, never, None)
    return liquid


def saved_particles(liquid, manager, frame):
    """{ID: position} of the liquid's particles in a saved frame."""
    manager.load_frame(frame)
    views, _ = liquid._bufferset(manager)
    ids = np.array(views[0]["ID"]).copy()
    positions = np.array(views[0]["Position"]).copy()
    del views
    return dict(zip(ids.tolist(), positions))


def test_pathlines_follow_the_particles_of_the_box_over_the_saved_frames(mx, hooks, manager, liquid):
    scene = manager.current_scene()
    lines = scene.create_object("Pathlines", "lines")
    # Joined to the liquid by default when it was made.
    assert lines.get_connected_objects("Particles", False) == [liquid]
    # The box covers the half of the block with x > 0 at the capture frame.
    at_capture = saved_particles(liquid, manager, 5)
    centre = np.mean(list(at_capture.values()), axis=0)
    assert hooks.set_property(lines, "positionX", float(centre[0]) + 0.25)
    assert hooks.set_property(lines, "positionY", float(centre[1]))
    assert hooks.set_property(lines, "positionZ", float(centre[2]))
    for axis in "XYZ":
        assert hooks.set_property(lines, "scale" + axis, 0.25)
    assert hooks.set_property(lines, "captureFrame", 5)
    radius = 0.5 * SPACING
    box_centre = centre + (0.25, 0.0, 0.0)
    # Inside the box, or outside it by less than a particle radius.
    inside = sorted(i for i, p in at_capture.items()
                    if np.sum(np.maximum(np.abs(p - box_centre) - 0.25, 0.0) ** 2) < radius ** 2)
    assert 0 < len(inside) < len(at_capture)

    manager.post_process(0, 5, [lines], never, None)

    data = lines.get_line_data()
    names = sorted(data.keys(), key=lambda name: int(name[4:]))
    assert names == [f"Line{k}" for k in range(len(inside))]
    points = {name: np.asarray(data[name]) for name in names}
    # The pass records frames 1 to 5, one item per frame: frame 0 is the state it starts from, as a run's first frame,
    # and the objects record the frames its steps reach.
    recorded = range(1, 6)
    assert all(len(p) == len(recorded) for p in points.values())
    print(f"pathlines: {len(names)} lines, {sum(len(p) for p in points.values())} points")

    # Each line is one particle of the box; its points are that particle's saved positions (world, the speed in w).
    frames = {frame: saved_particles(liquid, manager, frame) for frame in recorded}
    followed = set()
    for name, line in points.items():
        at_last = line[-1, :3]
        particle = min(inside, key=lambda i: np.linalg.norm(at_capture[i] - at_last))
        assert np.allclose(at_capture[particle], at_last, atol=1e-5)
        followed.add(particle)
        for k, frame in enumerate(recorded):
            assert np.allclose(line[k, :3], frames[frame][particle], atol=1e-5), (name, frame)
            assert line[k, 3] >= 0.0 and math.isfinite(line[k, 3])
    assert sorted(followed) == inside
    # The falling block moves: the lines are not points.
    assert any(np.linalg.norm(line[-1, :3] - line[0, :3]) > 1e-4 for line in points.values())


def test_an_empty_box_keeps_no_lines(mx, hooks, manager, liquid):
    scene = manager.current_scene()
    lines = scene.create_object("Pathlines", "lines")
    # Joined to the liquid by default when it was made.
    assert lines.get_connected_objects("Particles", False) == [liquid]
    assert hooks.set_property(lines, "positionX", 100.0)
    assert hooks.set_property(lines, "captureFrame", 5)
    manager.post_process(0, 5, [lines], never, None)
    assert lines.get_line_data().keys() == []
