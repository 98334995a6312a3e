"""An "Alembic Mesh" from a script: set up without a poly mesh of its archive (no object path, a path to nothing, a
path to a transform), it says so by name with the archive's poly meshes when its file is set, and a run refuses to
start with it (RuntimeError, nothing written), where before the liquid fell through it; with the cube's path a block
dropped on it rests on its top, and an inactive one (told all the same) does not hold up a run."""

import glob
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as write  # noqa: E402
from test_jobs import never  # noqa: E402

CUBE = os.path.join(os.path.dirname(__file__), "..", "io", "data", "alembic", "cube_static.abc")
TOP = 0.5  # the archive's cube: 1 m around the origin

# (object path, behaviour, what is told or None)
CASES = [("", "active", 'has no "alembic object path" naming a poly mesh of the archive'),
         ("/nothing", "active", 'finds no poly mesh at its "alembic object path" "/nothing"'),
         ("/cube_xform", "active", 'finds no poly mesh at its "alembic object path" "/cube_xform"'),
         ("/cube_xform/cube", "active", None),
         ("", "inactive", 'has no "alembic object path" naming a poly mesh of the archive')]


@pytest.mark.parametrize("path, behaviour, told", CASES, ids=[f"{path or 'no path'}, {b}" for path, b, _ in CASES])
def test_a_solid_without_its_mesh_is_told_and_refuses_the_run(manager, scene, capfd, path, behaviour, told):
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
        assert f'The Alembic Mesh "cube" {told}' in said and '("/cube_xform/cube")' in said, said
    else:
        assert "The Alembic Mesh" not in said, said
    if told and behaviour == "active":
        for run in (lambda: manager.simulate(0, 5, never, None), manager.simulate_prepare):
            with pytest.raises(RuntimeError, match=r'^The Alembic Mesh "cube" .*liquid passes through it\. Set '
                                                   r'"alembic object path" to one of the archive\'s poly meshes '
                                                   r'\("/cube_xform/cube"\)\.$'):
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
