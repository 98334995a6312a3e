"""The changes of a scene's stored data that touch several files, for the scripts of test_stored_data_commit.py (which
put this folder on their module path and preload the file faults library, file_faults.cpp): a small scene with a
liquid and a solid whose later frames refer to the static data of frame 0, each change as a call, and what a frame
holds, compared by particle ID."""

import ctypes
import gc
import os
import shutil
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "python"))

import _merixpy as mx  # noqa: E402
from example_settings import set_value  # noqa: E402

LAST = 4
NAMES = ("Liquid", "Solid")
# Loaded where a script preloads it (it then stands between the engine and the system); None elsewhere.
faults = ctypes.CDLL(os.environ["MERIX_FILE_FAULTS"]) if os.environ.get("MERIX_FILE_FAULTS") else None
if faults:
    faults.merix_faults_disarm.restype = ctypes.c_long


def never():
    return False


def start():
    mx.prepare_core()
    mx.bootstrap_core()
    mx.set_progress_line(False)


def fill(scene):
    """A liquid block in a tank and a solid volume beside it."""
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", 0.05)
    set_value(tank, "scale", (0.5, 1.0, 0.5))
    set_value(tank, "position", (0.0, 0.0, 0.5))
    set_value(source, "scale", (0.15, 0.15, 0.15))
    set_value(source, "position", (0.0, 0.0, 0.2))
    set_value(source, "fill method", "uniform")
    solid = scene.create_object("Solid Volume Solver", "Solid")
    block = scene.create_object("Solid Volume Source", "SolidBlock")
    set_value(solid, "spacing", 0.05)
    set_value(block, "scale", (0.1, 0.1, 0.1))
    set_value(block, "position", (-0.6, 0.0, 0.1))


def build(folder):
    """The scene "qs" in `folder`, frames 0 to LAST stored; returns its frames."""
    manager = mx.new_scene()
    fill(manager.current_scene())
    assert manager.save_scene_as("qs", folder, False, False, 0.0, 1, True)
    manager.simulate(0, LAST, never, None)
    stored = frames(manager)
    mx.close_scene(manager)
    return stored


def frames(manager):
    """{frame: {object: (sorted IDs, positions in ID order)}} of every stored frame, with the time of frame 1 under "t1"
    (it tells the frame rate); {} when the scene holds no frame."""
    found = {}
    scene = manager.current_scene()
    for frame in range(0, 2 * LAST + 2):
        try:
            manager.load_frame(frame)
        except IndexError:
            continue
        if frame == 1:
            found["t1"] = round(manager.elapsed_time, 9)
        found[frame] = {}
        for name in NAMES:
            views, _ = scene.find_object(name)._bufferset(manager)
            ids = np.array(views[0]["ID"])
            positions = np.array(views[0]["Position"])
            del views
            order = np.argsort(ids, kind="stable")
            found[frame][name] = (ids[order].tolist(), positions[order].tolist())
    gc.collect()
    return found


def thinned(stored, step):
    """What a save-as that keeps every step-th frame makes of `stored`."""
    kept = {frame // step: data for frame, data in stored.items() if frame != "t1" and frame % step == 0}
    kept["t1"] = round(stored["t1"] * step, 9)
    return kept


def kept(stored, first, last):
    """The frames first to last of `stored`."""
    result = {frame: data for frame, data in stored.items() if frame != "t1" and first <= frame <= last}
    if first <= 1 <= last:
        result["t1"] = stored["t1"]
    return result


def leftovers(folder):
    """Files of a change that no opening may find: staged names, the journal or its mark, temporary names."""
    found = []
    # A walk, not a glob: the engine's temporaries (".merix-tmp-<tag>.<file>") begin with a dot.
    for root, _, names in os.walk(folder, followlinks=True):
        for name in names:
            path = os.path.join(root, name)
            if os.path.isfile(path) and ("__" in name or "journal" in name or name.count(".") > 1):
                found.append(os.path.relpath(path, folder))
    return sorted(found)


def reopened(path):
    """The frames of the scene file at `path` as an opening finds them ("absent" when there is no scene file), and the
    leftovers there."""
    # A scene file still staged is named by the journal in the data folder beside it.
    if not os.path.exists(path) and not os.path.exists(os.path.join(path[:-len(".mxscene")], "stored_data.journal")):
        return "absent", []
    manager = mx.load_scene(path, False)
    try:
        return frames(manager), leftovers(os.path.dirname(path))
    finally:
        mx.close_scene(manager)


# Each change: (the folder it works in below `work`, a call on the opened scene that makes it, the scene file to open
# afterwards, the outcomes it may leave given the frames stored before and the frames the call leaves).
def save_as_in_place(manager, work):
    return manager.save_scene_as("qs", os.path.join(work, "scene"), False, False, 0.0, 2, True)


def crop_left(manager, work):
    manager.crop_left(2 * 0.02)


def crop_right(manager, work):
    manager.crop_right(2 * 0.02)


def reset(manager, work):
    manager.reset_simulationdata()


def run_from_frame_2(manager, work):
    manager.load_frame(2)
    manager.simulate(2, 3, never, None)


CHANGES = {
    "save-as in place": (save_as_in_place, lambda old, new: [old, thinned(old, 2)]),
    "crop on the left": (crop_left, lambda old, new: [old, kept(old, 2, LAST)]),
    "crop on the right": (crop_right, lambda old, new: [old, kept(old, 0, 2)]),
    "reset": (reset, lambda old, new: [old, {}]),
    # The run replaces frames 3 on with its frame 3, at the commit point after that frame is written.
    "run from a stored frame": (run_from_frame_2, lambda old, new: [old, new]),
}


def start_with_base(work):
    """A driver's start: the engine, and the scene "qs" built in "<work>/base"; (that folder, its frames)."""
    start()
    base = os.path.join(work, "base")
    os.makedirs(base)
    return base, build(base)


def counted_steps(work, change):
    """A driver's start, then `change` (called with the opened copy and its folder) made once on a copy of the base in
    "<work>/run" with every call counted: (the base's folder, its frames, the copy's folder, the change's steps)."""
    base, old = start_with_base(work)
    run = os.path.join(work, "run")
    trace = os.path.join(work, "trace.txt")
    manager = open_copy(base, run)
    faults.merix_faults_arm(b"count", 0, trace.encode(), None, None)
    change(manager, run)
    count = faults.merix_faults_disarm()
    mx.close_scene(manager)
    return base, old, run, steps(trace, count)


def open_copy(base, work):
    """The scene of `base` copied into "<work>/scene", opened."""
    shutil.rmtree(work, ignore_errors=True)
    shutil.copytree(base, os.path.join(work, "scene"))
    return mx.load_scene(os.path.join(work, "scene", "qs.mxscene"), False)


def steps(trace, count):
    """The calls of a change's steps in its trace (file_faults.cpp): {step: the call's number}. A snapshot taken before
    call k is the folder as a process killed there leaves it; "the end" is after the last call."""
    calls = []
    with open(trace) as lines:
        for line in lines:
            number, call, first, second = line.rstrip("\n").split("\t")
            calls.append((int(number), call, first, second))
    staged = lambda path: "__" in os.path.basename(path)
    # The last journal put in place: a run that replaces frames holds the files of its start in a journal of its own
    # before its replacement's.
    commit = [k for k, call, a, b in calls if call == "rename" and b.endswith("/stored_data.journal")][-1]
    made = [k for k, call, a, b in calls if k < commit and call in ("link", "rename") and staged(b)]
    named = [k for k, call, a, b in calls if k > commit and call == "rename" and staged(a)]
    removed = [k for k, call, a, b in calls
               if k > commit and call == "unlink" and not staged(a) and "journal" not in a]
    moved = [k for k, call, a, b in calls if call == "rename" and a.endswith("/untitled")]
    found = {"the first staged file": made[0], "the last staged file": made[-1], "the commit point": commit,
             "the step after it": commit + 1, "the last name": named[-1], "the end": count + 1}
    if removed:
        found["the last removal"] = removed[-1]
    if moved:
        found.update({"the folder's move": moved[0], "the step after the move": moved[0] + 1})
    found["the journal's removal"] = next(k for k, call, a, b in calls
                                         if k > commit and call == "unlink" and a.endswith("/stored_data.journal"))
    return found


def outcome(state, accepted):
    """The index of `state` among the accepted outcomes of a change, or "wrong"."""
    return next((index for index, candidate in enumerate(accepted) if state == candidate), "wrong")
