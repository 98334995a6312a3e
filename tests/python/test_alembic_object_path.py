"""An "Alembic Mesh" from a script, set up without a poly mesh of its archive (no object path, a path to nothing, a
path to a transform): a path that names no poly mesh is told by name with the archive's poly meshes where it is set,
and a run refuses to start with the solid (RuntimeError naming what to set, nothing written), where before the liquid
fell through it unseen; with the cube's path a block dropped on it rests on its top, and an inactive solid does not
hold up a run."""

import glob
import os
import re
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as write  # noqa: E402
from test_jobs import never  # noqa: E402

CUBE = os.path.join(os.path.dirname(__file__), "..", "io", "data", "alembic", "cube_static.abc")
TOP = 0.5  # the archive's cube: 1 m around the origin
NO_PATH = 'has no "alembic object path" naming a poly mesh of the archive'

# (object path, behaviour, what a run's refusal says or None, whether it is told when the path is set)
CASES = [("", "active", NO_PATH, False),
         ("/nothing", "active", 'finds no poly mesh at its "alembic object path" "/nothing"', True),
         ("/cube_xform", "active", 'finds no poly mesh at its "alembic object path" "/cube_xform"', True),
         ("/cube_xform/cube", "active", None, False),
         ("", "inactive", None, False)]


@pytest.mark.parametrize("path, behaviour, refused, told", CASES,
                         ids=[f"{path or 'no path'}, {b}" for path, b, _, _ in CASES])
def test_a_solid_without_its_mesh_is_told_and_refuses_the_run(manager, scene, capfd, path, behaviour, refused, told):
    liquid = scene.create_object("Merix Solver", "liquid")
    write(liquid, "spacing", 0.1)
    block = scene.create_object("Volume Source", "block")
    write(block, "scale", (0.4, 0.4, 0.4))
    write(block, "position", (0.0, 0.0, TOP + 0.3))
    write(block, "fill method", "uniform")
    write(block, "fill type", "all")
    solid = scene.create_object("Alembic Mesh", "cube")
    if path:
        write(solid, "alembic object path", path)
    write(solid, "behavior", behaviour)
    write(solid, "path", os.path.abspath(CUBE))
    said = capfd.readouterr().out
    frames = manager.working_dir()
    stored = sorted(glob.glob(os.path.join(frames, "**", "*.mx*"), recursive=True))
    if told:
        # Told where it was set up, naming the poly mesh to choose.
        assert f'The Alembic Mesh "cube" {refused}' in said and '("/cube_xform/cube")' in said, said
    else:
        assert "The Alembic Mesh" not in said, said
    if refused:
        for run in (lambda: manager.simulate(0, 5, never, None), manager.simulate_prepare):
            with pytest.raises(RuntimeError, match=f'^The Alembic Mesh "cube" {re.escape(refused)}.*: it has no mesh, '
                                                   r'and liquid passes through it\. Set "alembic object path" to one '
                                                   r'of the archive\'s poly meshes \("/cube_xform/cube"\)\.$'):
                run()
        assert sorted(glob.glob(os.path.join(frames, "**", "*.mx*"), recursive=True)) == stored
        return
    manager.simulate(0, 15, never, None)
    views, _ = liquid._bufferset(manager)
    lowest = np.array(views[0]["Position"])[:, 2].min()
    del views
    # 0.3 s at 50 frames per second: in free fall the lowest particles, 0.15 m above the cube's top, would be 0.29 m
    # below it.
    if behaviour == "active":
        assert lowest > TOP, lowest
    else:
        assert lowest < TOP - 0.25, lowest


@pytest.mark.parametrize("behaviour", ["active", "inactive"])
def test_a_solid_without_an_archive_refuses_the_run(manager, scene, behaviour):
    """No archive at all ran without a word, the liquid falling through where the solid stood."""
    liquid = scene.create_object("Merix Solver", "liquid")
    write(liquid, "spacing", 0.1)
    write(scene.create_object("Volume Source", "block"), "scale", (0.2, 0.2, 0.2))
    write(scene.create_object("Alembic Mesh", "cube"), "behavior", behaviour)
    frames = manager.working_dir()
    stored = sorted(glob.glob(os.path.join(frames, "**", "*.mx*"), recursive=True))
    if behaviour == "inactive":
        manager.simulate(0, 1, never, None)
        return
    for run in (lambda: manager.simulate(0, 1, never, None), manager.simulate_prepare):
        with pytest.raises(RuntimeError, match=r'^The Alembic Mesh "cube" has no archive: it has no mesh, and liquid '
                                               r'passes through it\. Set its "path" to an Alembic archive '
                                               r'\(\.abc\), or make it inactive\.$'):
            run()
    assert sorted(glob.glob(os.path.join(frames, "**", "*.mx*"), recursive=True)) == stored


def test_a_stored_solid_without_its_path_is_told_when_the_scene_is_opened(mx, tmp_path, capfd):
    manager = mx.new_scene()
    write(manager.current_scene().create_object("Alembic Mesh", "cube"), "path", os.path.abspath(CUBE))
    assert manager.save_scene_as("stored", str(tmp_path), False, False, 0.0, 1, True)
    mx.close_scene(manager)
    capfd.readouterr()
    manager = mx.load_scene(str(tmp_path / "stored.mxscene"), False)
    try:
        assert f'The Alembic Mesh "cube" {NO_PATH}' in capfd.readouterr().out
        with pytest.raises(RuntimeError, match=re.escape(NO_PATH)):
            manager.simulate(0, 1, never, None)
    finally:
        mx.close_scene(manager)
