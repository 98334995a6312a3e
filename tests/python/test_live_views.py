"""NumPy arrays over a scene's particle columns (`_bufferset`, the README's NumPy access) against every call of the
module: each call refuses while they live, with a refusal that says what holds them and how to let them go, or leaves
them on the engine's live columns. Whatever a script calls next, no array reaches memory the engine freed or moved."""

import gc
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import script_env
from module_walk import SIGNATURE, documented_callables
from tank_scenes import liquid_tank

HERE = os.path.dirname(os.path.abspath(__file__))
REFUSAL = "^Buffer views of this scene are still in use; release them first: "
DOCUMENTED_REFUSAL = 'RuntimeError "Buffer views of this scene are still in use; release them first: ..."'
never = lambda: False  # noqa: E731


def test_every_call_of_the_module_refuses_or_keeps_the_arrays_on_the_live_columns(tmp_path):
    """live_view_walk.py calls every public callable it finds by walking the module, and writes every setting of the
    viewed liquid and solid; a child process with a time limit, so that a fault cannot take the test run with it."""
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    result = subprocess.run([sys.executable, os.path.join(HERE, "live_view_walk.py"), str(tmp_path / "walk")],
                            env=script_env(home), cwd=tmp_path, capture_output=True, text=True, timeout=400)
    lines = result.stdout.splitlines()
    assert lines, result.stderr[-3000:]
    report = json.loads(lines[-1])
    assert report["faults"] == [], result.stdout[-3000:]
    assert result.returncode == 0, result.stderr[-3000:]
    assert report["calls"] > 250
    # Everything that loads, walks or steps frames, or frees particles, refused; found by the walk, not named to it.
    for name in ["SceneManager.load_frame", "SceneManager.simulate", "SceneManager.post_process",
                 "SceneManager.simulate_prepare", "SceneManager.reset_simulationdata", "SceneManager.crop_right",
                 "ParticleFluid.export_sample_data_to_csv", "ParticleFluid.export_sample_data_to_ensight",
                 "SphRigid.export_sample_data_to_csv", "SphRigid.export_sample_data_to_ensight",
                 "MerixRenderer.render_connected_cameras", "MerixRenderer.render",
                 "SensorPlane.export_sample_data_to_csv", "SphRigid.ensight_exportable_data", "Scene.delete_object",
                 "close_scene"]:
        assert name in report["refused"], name
    # Every class a signature names had an object to call it on.
    assert report["left_out"] == []
    # Each call that refused says so in its docstring, as the README lists them.
    docs = {name: function.__doc__ or "" for name, function, _ in documented_callables()}
    assert [name for name in sorted(set(report["refused"])) if DOCUMENTED_REFUSAL not in docs[name]] == []
    # And each that names it refused, or shares the text of one that refused (the sensors' exports, one function; the
    # link calls are walked with the slot pairs they take by test_connection_walk.py).
    text = {name: "\n".join(line for line in doc.splitlines() if not SIGNATURE.match(line)) for name, doc in docs.items()}
    refused_texts = {text[name] for name in report["refused"]}
    named = {name for name, doc in docs.items() if DOCUMENTED_REFUSAL in doc and text[name] not in refused_texts}
    assert named == {"connect_objects", "disconnect_objects"}


@pytest.fixture
def tank_scene(mx, hooks, tmp_path):
    manager, liquid = liquid_tank(mx, hooks, tmp_path, (3, 3, 3))
    manager.simulate(0, 4, never, None)
    yield manager, liquid
    gc.collect()
    mx.close_scene(manager)


def csv_files(manager):
    return sorted(name for _, _, names in os.walk(manager.working_dir()) for name in names if name.endswith(".csv"))


def test_the_refusal_names_what_holds_the_data_and_a_del_lets_every_call_run(mx, tank_scene):
    manager, liquid = tank_scene
    positions = np.asarray(liquid._bufferset(manager)[0][0]["Position"])
    before = positions.copy()
    for call in (lambda: liquid.export_sample_data_to_csv(0, 4, never, None),
                 lambda: manager.load_frame(2),
                 lambda: manager.simulate(4, 5, never, None)):
        with pytest.raises(RuntimeError, match=REFUSAL) as refused:
            call()
        # What holds the data in place, and how a script lets it go.
        for text in ("NumPy array", "_bufferset", "numpy.asarray keeps its Buffer alive", "(del positions)",
                     "numpy.array(buffer) makes a copy", "all_buffers_released()"):
            assert text in str(refused.value)
    assert csv_files(manager) == []
    assert np.array_equal(positions, before)
    assert not manager.all_buffers_released()
    # A copy holds nothing.
    copied = np.array(liquid._bufferset(manager)[0][0]["Position"])
    del positions
    gc.collect()
    assert manager.all_buffers_released()
    liquid.export_sample_data_to_csv(0, 4, never, None)
    assert csv_files(manager) == [f"{frame:06d}.csv" for frame in range(5)]
    manager.load_frame(2)
    assert copied.shape == before.shape


def test_arrays_of_a_solid_hold_its_sampling_in_place(mx, hooks, tank_scene):
    """A setting that makes the solid sample anew frees its particle sets: refused at the sampling while arrays of it
    live, so the array stays on the sampling the engine keeps."""
    manager, liquid = tank_scene
    tank = manager.current_scene().find_object("tank")
    boundary = np.asarray(tank._bufferset(manager)[0][0]["Position"])
    address, count = hooks.column_memory(tank, "Position")
    util = tank.metautil
    scale = util.property_index("scale")
    assert util.set_property_vec3d(scale, (0.5, 1.0, 0.5))
    with pytest.raises(RuntimeError, match=REFUSAL):
        tank.ensight_exportable_data()
    assert hooks.column_memory(tank, "Position") == (address, count)
    assert boundary.__array_interface__["data"][0] == address and len(boundary) == count
    del boundary
    gc.collect()
    # Released, the solid samples anew, and a new array lies on its new sampling.
    tank.ensight_exportable_data()
    boundary = np.asarray(tank._bufferset(manager)[0][0]["Position"])
    assert (boundary.__array_interface__["data"][0], len(boundary)) == hooks.column_memory(tank, "Position")
