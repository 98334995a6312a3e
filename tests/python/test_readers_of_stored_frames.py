"""The exports, renderings, post-processing and frame loads of a scene that ran read its stored frames and write only
what they were asked to write: the run's data (frames, frame record, histories, the solids' sampling caches) stay as
the run wrote them, byte for byte and untouched, also in a folder that another process holds, and a write that fails
names the file the call was asked to write."""

import gc
import hashlib
import os
import json
import subprocess
import sys

import pytest

from conftest import script_env
from module_walk import documented_callables

never = lambda: False  # noqa: E731
FRAMES = 4


def quick_start_scene(mx, hooks, folder):
    """The quick start's scene (a liquid block falling into a "Box" tank), with a force sensor on the tank and a
    renderer with a camera, saved in `folder`, run for FRAMES frames and closed; returns its file."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    scene.create_object("Merix Solver", "Liquid")
    tank = scene.create_object("Box", "Tank")
    for obj, scale, position in [(tank, (0.4, 1.0, 0.4), (0, 0, 0.5)),
                                 (scene.create_object("Volume Source", "Block"), (0.1, 0.1, 0.1), (0, 0, 0.15))]:
        for name, value in [("scale", scale), ("position", position)]:
            assert obj.metautil.set_property_vec3d(obj.metautil.property_index(name), value)
    mx.connect_objects(tank, scene.create_object("Force sensor", "Force"), "TriangleMesh", "TriangleMesh")
    renderer = scene.create_object("Merix renderer", "Renderer")
    camera = scene.create_object("Camera", "Camera")
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    for name, value in (("imageWidth", 8), ("imageHeight", 6)):
        assert hooks.set_property(renderer, name, value)
    assert manager.save_scene_as("quick_start", str(folder), False, False, 0.0, 1, True)
    manager.simulate(0, FRAMES, never, None)
    path = manager.path()
    del scene, tank, renderer, camera
    gc.collect()
    mx.close_scene(manager)
    return path


def run_data(folder):
    """{path below the data folder: (sha256, size, mtime in ns)} of every file of its SimData."""
    files = {}
    for root, _, names in os.walk(os.path.join(folder, "SimData")):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                digest = hashlib.sha256(file.read()).hexdigest()
            status = os.stat(path)
            files[os.path.relpath(path, folder)] = (digest, status.st_size, status.st_mtime_ns)
    return files


def readers(scene, ensight_folder):
    """(name, call) of every call that reads the scene's stored frames: each export, rendering and post-processing
    kind of the module and the frame load, on the scene's objects that have them."""
    liquid, tank, force, renderer, camera = (scene.find_object(name)
                                             for name in ("Liquid", "Tank", "Force", "Renderer", "Camera"))
    return [
        ("ParticleFluid.export_sample_data_to_csv", lambda: liquid.export_sample_data_to_csv(1, 3, never, None)),
        ("ParticleFluid.export_sample_data_to_ensight", lambda: liquid.export_sample_data_to_ensight(
            1, 3, ensight_folder("liquid"), True, True, liquid.ensight_exportable_data(), never, None)),
        ("ParticleFluid.ensight_exportable_data", liquid.ensight_exportable_data),
        ("SphRigid.export_sample_data_to_ensight", lambda: tank.export_sample_data_to_ensight(
            1, 3, ensight_folder("tank"), True, True, tank.ensight_exportable_data(), never, None)),
        ("SphRigid.ensight_exportable_data", tank.ensight_exportable_data),
        ("SphRigid.export_sample_data_to_csv", lambda: tank.export_sample_data_to_csv(1, 3, False, never, None)),
        ("ForceSensor.export_sample_data_to_csv", lambda: force.export_sample_data_to_csv(
            1, 3, False, force.names_of_measured_values(), never, None)),
        ("MerixRenderer.render_connected_cameras", lambda: renderer.render_connected_cameras(1, 2, never, None)),
        ("MerixRenderer.render", lambda: renderer.render(1, 2, [camera], never, None)),
    ]


def liquid_csv(path):
    return path.startswith("SimData/FluidData/Liquid/") and path.endswith(".csv")


# What a reader writes into the run's data folder, as the README names them: a liquid's CSV files beside its frames;
# post-processing re-records the statistics histories of the objects it processes and their entries of the frame
# record.
OWN_FILES = {
    "ParticleFluid.export_sample_data_to_csv": liquid_csv,
    "SceneManager.post_process": lambda path: path.endswith(".stats") or path == "SimData/frameInfo.xml",
}


def changes(before, after, own=None):
    """The run's files that a call changed or removed, and the files it added, other than its own."""
    own = own or (lambda path: False)
    changed = sorted(path for path in before if after.get(path) != before[path] and not own(path))
    added = sorted(path for path in after if path not in before and not own(path))
    return changed, added


def test_every_reader_of_the_stored_frames_leaves_the_runs_data_as_the_run_wrote_it(mx, hooks, tmp_path):
    path = quick_start_scene(mx, hooks, tmp_path / "scene")
    data = os.path.splitext(path)[0]
    before = run_data(data)
    assert "SimData/RigidData/Tank.mxsampling" in before
    manager = mx.load_scene(path, False)
    scene = manager.current_scene()

    def ensight(name):
        target = tmp_path / "ensight" / name
        target.mkdir(parents=True, exist_ok=True)
        return str(target)

    calls = readers(scene, ensight) + [
        ("SceneManager.load_frame", lambda: manager.load_frame(2)),
        ("SceneManager.post_process", lambda: manager.post_process(1, 3, [], never, None)),
    ]
    # The table holds every export, rendering and post-processing call the module has: a new one is walked too.
    walked = {name for name, _ in calls}
    found = {name for name, _, _ in documented_callables()
             if name.rsplit(".", 1)[-1].startswith(("export_sample_data", "render", "post_process"))}
    solid_sensors = {"HeightSensor", "YPlusSensor", "ThermalSensor", "WettingSensor", "SensorMesh", "SensorPlane"}
    assert found - walked <= {f"{cls}.export_sample_data_to_csv" for cls in solid_sensors}, found - walked
    outcomes = {}
    for name, call in calls:
        state = run_data(data)
        try:
            call()
            outcomes[name] = "done"
        except RuntimeError as error:
            outcomes[name] = str(error)
        assert changes(state, run_data(data), OWN_FILES.get(name)) == ([], []), name
    # The frames, the sampling caches and the solids' data of the run are as it wrote them.
    assert changes(before, run_data(data), lambda path: liquid_csv(path) or OWN_FILES["SceneManager.post_process"](
        path)) == ([], [])
    # The calls ran (the solid's CSV export refuses a dynamic sampling, before it makes anything).
    assert [name for name, result in outcomes.items() if result != "done"] == ["SphRigid.export_sample_data_to_csv"]
    assert outcomes["SphRigid.export_sample_data_to_csv"].startswith(
        "Rigid particle CSV export is currently not supported when using dynamic sampling! \"Tank\" samples "
        "dynamically: switch its setting \"dynamic sampling\" off")
    assert not os.path.exists(os.path.join(data, "SimData", "RigidData", "Tank"))
    # A run writes its data again: the sampling the readers made goes to the cache with the run's frames.
    manager.simulate(FRAMES, FRAMES + 1, never, None)
    assert os.path.getsize(os.path.join(data, "SimData", "RigidData", "Tank.mxsampling")) > 1000
    del scene
    gc.collect()
    mx.close_scene(manager)


HOLDER = """
import sys
import _merixpy as mx
mx.set_progress_line(False)
manager = mx.load_scene(sys.argv[1], False)
# Single steps from the last frame take the folder and replace no frame.
manager.load_frame(int(sys.argv[2]))
manager.simulate_prepare()
print("holding", flush=True)
sys.stdin.readline()
manager.simulate_cleanup()
"""

REFUSED = """
import json, os, sys
import _merixpy as mx
never = lambda: False
mx.set_progress_line(False)
manager = mx.load_scene(sys.argv[1], False)
scene = manager.current_scene()
outcomes = {}
try:
    manager.simulate(0, 2, never, None)
    outcomes["simulate"] = "done"
except RuntimeError as error:
    outcomes["simulate"] = str(error)
liquid, force = scene.find_object("Liquid"), scene.find_object("Force")
for name, call in [("liquid csv", lambda: liquid.export_sample_data_to_csv(1, 3, never, None)),
                   ("force csv", lambda: force.export_sample_data_to_csv(1, 3, False, [], never, None)),
                   ("load_frame", lambda: manager.load_frame(3))]:
    try:
        call()
        outcomes[name] = "done"
    except RuntimeError as error:
        outcomes[name] = str(error)
print(json.dumps(outcomes))
"""


def test_a_process_the_folder_lock_refused_writes_only_the_export_files_into_the_folder(mx, hooks, tmp_path):
    path = quick_start_scene(mx, hooks, tmp_path / "scene")
    data = os.path.splitext(path)[0]
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, str(FRAMES)], env=script_env(home), cwd=tmp_path,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        # The engine's start-up lines come first; a holder that ended early ends the lines.
        assert "holding" in (line.strip() for line in iter(holder.stdout.readline, ""))
        before = run_data(data)
        result = subprocess.run([sys.executable, "-c", REFUSED, path], env=script_env(home), cwd=tmp_path,
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stderr[-3000:]
        outcomes = json.loads(result.stdout.splitlines()[-1])
        assert "is in use by process" in outcomes["simulate"] or "holds" in outcomes["simulate"], outcomes
        assert outcomes["liquid csv"] == outcomes["load_frame"] == "done", outcomes
        assert changes(before, run_data(data), liquid_csv) == ([], [])
    finally:
        holder.stdin.write("\n")
        holder.stdin.flush()
        holder.wait(timeout=120)


def test_an_export_that_cannot_write_names_its_own_file(mx, hooks, tmp_path):
    """A folder in the place of the export's CSV file (a file no writer can replace, as on a read-only folder): the
    export fails naming that file, not a file of the run's."""
    path = quick_start_scene(mx, hooks, tmp_path / "scene")
    data = os.path.splitext(path)[0]
    target = os.path.join(data, "SimData", "FluidData", "Liquid", "000002.csv")
    os.makedirs(target)
    before = run_data(data)
    manager = mx.load_scene(path, False)
    liquid = manager.current_scene().find_object("Liquid")
    with pytest.raises(RuntimeError) as failed:
        liquid.export_sample_data_to_csv(2, 2, never, None)
    assert target in str(failed.value)
    assert "mxsampling" not in str(failed.value)
    assert changes(before, run_data(data), liquid_csv) == ([], [])
    del liquid
    gc.collect()
    mx.close_scene(manager)
