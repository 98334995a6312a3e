"""save_scene_as and load_scene as jobs, seen from scripts in interpreters of their own: other threads run while the
scene's data are carried or read, and a Ctrl-C stops them: a stopped copy leaves no copy and the scene where it was, a
stopped load leaves no scene open; a move, which changes the data where they are, goes on to its end and the Ctrl-C is
raised with the scene at its new place. An empty directory is refused before anything is written."""

import json
import os

import pytest

from test_import_mesh import write_grid

HERE = os.path.dirname(os.path.abspath(__file__))

# A tank scene of 300 stored liquid frames: three simulated ones, the last copied over the frames after it, so that
# carrying its data takes long enough for a Ctrl-C to come in the middle. A watching thread counts its turns while the
# call runs and sends SIGINT to the process once the call has begun.
PROLOGUE = f"""
import glob, json, os, shutil, signal, sys, threading, time
sys.path.insert(0, {HERE!r})
import _merixpy as mx, _merixpy_testhooks as hooks
from tank_scenes import liquid_tank
mx.set_progress_line(False)

def many_frames(manager):
    manager.simulate(0, 2, lambda: False, None)
    (last,) = glob.glob(os.path.join(manager.working_dir(), "**", "liquid", "000002.mxstate"), recursive=True)
    for frame in range(3, 300):
        shutil.copyfile(last, os.path.join(os.path.dirname(last), f"{{frame:06d}}.mxstate"))

ticks = []
sent = []

def interrupt_when(started, delay=0.0):
    def watch():
        while not started():
            ticks.append(time.monotonic())
            time.sleep(0.001)
        time.sleep(delay)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
        for _ in range(50):
            ticks.append(time.monotonic())
            time.sleep(0.001)
    threading.Thread(target=watch, daemon=True).start()

# True from the moment the main thread calls the module's function `name` (a profile hook sees the call).
def entered(name):
    calls = []
    def profile(frame, event, arg):
        if event == "c_call" and getattr(arg, "__name__", "") == name:
            calls.append(True)
    sys.setprofile(profile)
    return lambda: bool(calls)

def files(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder) for root, _, names in os.walk(folder)
                  for name in names)
"""


def run(run_script, body):
    result = run_script(PROLOGUE + body)
    return json.loads(result.stdout.splitlines()[-1])


def test_a_ctrl_c_during_a_copy_removes_the_copy_and_leaves_the_scene_where_it_was(run_script):
    outcome = run(run_script, """
manager, liquid = liquid_tank(mx, hooks, os.path.abspath("scene"), (3, 3, 3))
many_frames(manager)
before = files("scene")
copy = os.path.abspath("copy")
interrupt_when(lambda: any(name.endswith(".mxstate") for _, _, names in os.walk(copy) for name in names))
start = time.monotonic()
try:
    manager.save_scene_as("copy", copy, False, True, 0.02, 1, False)
    raised = None
except KeyboardInterrupt:
    raised = time.monotonic()
ticks_during = len([tick for tick in ticks if start < tick < (raised or time.monotonic())])
print(json.dumps({"raised": raised is not None, "after_signal": raised - sent[0] if raised else None,
                  "ticks": ticks_during, "copy": files(copy) if os.path.exists(copy) else [],
                  "path": manager.path(), "same": files("scene") == before}))
""")
    assert outcome["raised"], outcome
    # No copy is left, and the scene keeps its file and data.
    assert outcome["copy"] == []
    assert outcome["path"].endswith("/scene/tank.mxscene")
    assert outcome["same"]
    # Other threads ran while the data were carried.
    assert outcome["ticks"] > 0


def test_a_stopped_copy_into_a_missing_nested_folder_takes_the_folders_it_made_along(run_script):
    outcome = run(run_script, """
manager, liquid = liquid_tank(mx, hooks, os.path.abspath("scene"), (3, 3, 3))
many_frames(manager)
os.makedirs("kept")
open(os.path.join("kept", "note.txt"), "w").write("the user's")
target = os.path.abspath(os.path.join("kept", "new", "nested", "copy"))
interrupt_when(lambda: any(name.endswith(".mxstate") for _, _, names in os.walk(target) for name in names))
try:
    manager.save_scene_as("copy", target, False, True, 0.02, 1, False)
    raised = False
except KeyboardInterrupt:
    raised = True
print(json.dumps({"raised": raised, "kept": sorted(os.listdir("kept"))}))
""")
    # The folders the copy made on its way are gone; the folder that was there keeps what it held.
    assert outcome == {"raised": True, "kept": ["note.txt"]}


def test_a_ctrl_c_during_a_move_is_raised_with_the_scene_at_its_new_place(run_script):
    """An untitled scene's folder moves, its frames compressed where they are: the save-as goes on to its end."""
    outcome = run(run_script, """
mx.set_default_scene_dir(os.path.abspath("untitled"))
manager, liquid = liquid_tank(mx, hooks, None, (3, 3, 3))
many_frames(manager)
target = os.path.abspath("moved")
os.makedirs(target)
interrupt_when(entered("save_scene_as"), 0.05)
try:
    saved = manager.save_scene_as("moved", target, False, True, 0.02, 1, False)
    raised = False
except KeyboardInterrupt:
    raised = True
frames = glob.glob(os.path.join(target, "moved", "**", "liquid", "[0-9]" * 6 + ".mxstate"), recursive=True)
print(json.dumps({"raised": raised, "path": manager.path(), "frames": len(frames)}))
""")
    assert outcome == {"raised": True, "path": outcome["path"], "frames": 300}
    assert outcome["path"].endswith("/moved/moved.mxscene")


def test_a_ctrl_c_during_a_load_leaves_no_scene_open(run_script):
    outcome = run(run_script, """
manager, liquid = liquid_tank(mx, hooks, os.path.abspath("scene"), (3, 3, 3))
many_frames(manager)
path = manager.path()
del liquid
mx.close_scene(manager)
interrupt_when(entered("load_scene"), 0.005)
start = time.monotonic()
try:
    opened = mx.load_scene(path, False)
    raised = False
except KeyboardInterrupt:
    raised = True
    opened = None
end = time.monotonic()
sys.setprofile(None)
ticks_during = len([tick for tick in ticks if start < tick < end])
# Nothing of the stopped load holds the scene: it opens again at once.
again = mx.load_scene(path, False)
print(json.dumps({"raised": raised, "returned": opened is not None, "ticks": ticks_during,
                  "again": again.path() == path}))
""")
    assert outcome["raised"] and not outcome["returned"], outcome
    assert outcome["again"]
    # Other threads ran while the scene was read.
    assert outcome["ticks"] > 0


def test_an_empty_directory_is_refused_before_anything_is_written(mx, manager, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    name = f"merix-empty-directory-{os.getpid()}"
    with pytest.raises(ValueError, match=f'^save_scene_as: the directory is empty; name the folder to save the scene '
                                         f'"{name}" into'):
        manager.save_scene_as(name, "", False, False, 0.0, 1, True)
    assert os.listdir(tmp_path) == []
    # "" once put the scene file, its data folder and a lock file at the file system's root.
    assert not os.path.exists("/" + name) and not os.path.exists(f"/{name}.mxscene")
    assert manager.path().endswith("untitled.mxscene")


def test_a_ctrl_c_while_a_scene_reads_a_large_mesh_stops_the_read_before_its_end(run_script, tmp_path):
    """A scene whose mesh resource reads a mesh file of 2 million triangles (put in the place of the small one it
    was saved with), opened once whole and once with a Ctrl-C sent as the read of the file begins: the stopped read
    holds its file a fraction of the time the whole read holds it (it once went on to the end, and the load took the
    signal only then); no scene is left open."""
    mesh, large = tmp_path / "grid.obj", tmp_path / "large.obj"
    write_grid(mesh, 10)
    write_grid(large, 1000)
    outcome = run(run_script, f"""
mesh = {str(mesh)!r}
mx.set_default_scene_dir(os.path.abspath("untitled"))
manager = mx.new_scene()
manager.current_scene().import_mesh(mesh, True, True, "m")
assert manager.save_scene_as("meshes", os.path.abspath("scene"), False, False, 0.0, 1, True)
path = manager.path()
mx.close_scene(manager)
os.replace({str(large)!r}, mesh)

def mesh_open():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.path.realpath(f"/proc/self/fd/{{fd}}") == mesh:
                return True
        except OSError:
            pass
    return False

def load(interrupt):
    # From the first opening of the mesh file (the checks before the read open it too) to its last closing.
    held = {{"opened": None, "closed": None, "done": False}}
    def watch():
        was_open = False
        while not held["done"]:
            now, is_open = time.monotonic(), mesh_open()
            if is_open and held["opened"] is None:
                held["opened"] = now
                if interrupt:
                    os.kill(os.getpid(), signal.SIGINT)
            elif was_open and not is_open:
                held["closed"] = now
            was_open = is_open
            time.sleep(0.001)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        opened = mx.load_scene(path, False)
        raised = False
    except KeyboardInterrupt:
        opened, raised = None, True
    returned = time.monotonic()
    held["done"] = True
    watcher.join()
    # A closing the watcher had no turn to see came before the call returned.
    return opened, raised, (held["closed"] or returned) - held["opened"]

whole, raised_whole, whole_read = load(False)
mx.close_scene(whole)
stopped, raised, stopped_read = load(True)
# Nothing of the stopped load holds the scene: it opens again.
again = mx.load_scene(path, False)
print(json.dumps({{"raised": raised, "returned": stopped is not None, "whole_raised": raised_whole,
                  "whole_read": whole_read, "stopped_read": stopped_read, "again": again.path() == path}}))
""")
    assert outcome["raised"] and not outcome["returned"] and not outcome["whole_raised"], outcome
    assert outcome["again"]
    # The stopped read let its file go long before a whole read does: it stopped inside the read.
    assert outcome["stopped_read"] < 0.5 * outcome["whole_read"], outcome
