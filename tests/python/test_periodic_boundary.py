"""A periodic boundary from a script: a block of liquid flying along x between two periodic planes leaves through
one plane, comes back through the other and stays between them."""

import os
import re
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as write  # noqa: E402

SPACING = 0.05
LENGTH = 1.0
SPEED = 2.0
FRAMES = 10  # at 50 per second: 0.2 s, so the block moves by 0.4 m


def build(scene, mx):
    """The liquid, its block, the periodic solver and its two planes; returns the objects."""
    write(scene.find_object("DefaultGravity"), "gravity", (0.0, 0.0, 0.0))
    liquid = scene.create_object("Merix Solver", "Liquid")
    write(liquid, "spacing", SPACING)
    block = scene.create_object("Volume Source", "Block")
    write(block, "scale", (0.2, 0.2, 0.2))
    write(block, "position", (0.7, 0.0, 0.0))
    write(block, "fill method", "uniform")
    write(block, "fill type", "all")
    write(block, "emit velocity", (SPEED, 0.0, 0.0))
    periodic = scene.create_object("Periodic boundary solver", "Periodic")
    # The first plane at x = 0 turned by +90 degrees about z, the second at x = L by -90 degrees: both normals
    # face the liquid between them.
    planes = []
    for name, x, angle in (("First", 0.0, 90.0), ("Second", LENGTH, -90.0)):
        plane = scene.create_object("Periodic boundary plane", name)
        write(plane, "position", (x, 0.0, 0.0))
        write(plane, "euler angles", (0.0, 0.0, angle))
        write(plane, "scale", (2.0, 1.0, 2.0))
        planes.append(plane)
    mx.connect_objects(liquid, periodic, "Particles", "Particles")
    mx.connect_objects(planes[0], periodic, "PeriodicBoundaryDomain", "PeriodicBoundaryDomain")
    return liquid, periodic, planes


def positions_by_id(liquid, manager):
    views, _ = liquid._bufferset(manager)
    with memoryview(views[0]["Position"]) as view:
        positions = np.array(view)
    with memoryview(views[0]["Velocity"]) as view:
        velocities = np.array(view)
    with memoryview(views[0]["ID"]) as view:
        ids = np.array(view)
    del views
    order = np.argsort(ids)
    return ids[order], positions[order], velocities[order]


def test_a_liquid_between_two_periodic_planes_wraps_and_stays_between_them(mx, tmp_path):
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid, periodic, planes = build(scene, mx)
    # The planes' normals (their local -y axes) face the liquid.
    for plane, normal in zip(planes, ((1.0, 0.0, 0.0), (-1.0, 0.0, 0.0))):
        axis = np.array(plane.transform())[:3, 1]
        assert -axis / np.linalg.norm(axis) == pytest.approx(normal, abs=1e-9)
    # Scripts address slots by label, which reaches only the first of the solver's two plane inputs; the scene
    # file names the second by its id.
    assert manager.save_scene_as("periodic", str(tmp_path), False, False, 0.0, 1, True)
    path = manager.path()
    del liquid, periodic, planes, scene
    mx.close_scene(manager)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    uids = dict((name, uid) for uid, name in re.findall(r'<object type="[^"]*" uid="(\d+)" name="([^"]*)"', text))
    first = f'<connect from="{uids["First"]}" to="{uids["Periodic"]}" fromId="PeriodicBoundaryDomain" ' \
            'toId="PeriodicBoundaryDomain"/>'
    assert first in text
    second = first.replace(uids["First"], uids["Second"], 1).replace('toId="PeriodicBoundaryDomain"',
                                                                     'toId="PeriodicBoundaryDomain_1"')
    with open(path, "w", encoding="utf-8") as file:
        file.write(text.replace(first, first + second))

    manager = mx.load_scene(path, False)
    try:
        scene = manager.current_scene()
        liquid = scene.find_object("Liquid")
        connected = [peers for label, peers in scene.find_object("Periodic").get_connection_slots(False)
                     if label == "PeriodicBoundaryDomain"]
        assert [len(peers) for peers in connected] == [1, 1]
        manager.simulate(0, FRAMES, lambda: False, None)
        ids, end, velocities = positions_by_id(liquid, manager)
        # The block as its source filled it, from the run's stored first frame.
        manager.load_frame(0)
        ids0, start, _ = positions_by_id(liquid, manager)
        assert len(ids0) == 64
        assert np.array_equal(ids, ids0), "no particle was lost"
        # Between the planes, within a quarter spacing.
        assert end[:, 0].min() >= -0.25 * SPACING and end[:, 0].max() <= LENGTH + 0.25 * SPACING
        # Each particle flew 0.4 m along x; those that crossed x = 1 came back in at x = 0.
        travelled = SPEED * FRAMES / 50.0
        expected = np.mod(start[:, 0] + travelled, LENGTH)
        wrapped = start[:, 0] + travelled > LENGTH
        assert wrapped.sum() > 0
        assert np.abs(end[:, 0] - expected).max() < 0.5 * SPACING
        assert np.abs(end[:, 1:] - start[:, 1:]).max() < 0.5 * SPACING
        assert velocities[:, 0] == pytest.approx(SPEED, abs=0.1 * SPEED)
    finally:
        del scene, liquid
        mx.close_scene(manager)
