"""Every change of a scene's stored data that touches several files has one commit point: a save-as that thins the
frames in place or moves an untitled scene's data, a crop on either side, a reset and a run that replaces the frames
after its start. Cut short at any step (a kill, which a snapshot of the folder just before the step stands for, and
SIGKILL itself at a few), or failing a step (EIO), with and without hard links, the scene opens with its frames as they
were or as changed, compared by particle ID, never one frame's data under another's number, and the opening leaves no
staged file, journal or temporary file. The call's result says which: True (or no exception) only with the change
whole, False (or "changed no stored data") only with every frame as it was. The steps are picked from one counted run
of each change (file_faults.cpp traces every rename, link, unlink and sync). Under mpirun every worker opens a change
cut short only once worker 0 has finished it, or fails with worker 0's refusal; files under staged names that no
journal names are named at the opening and kept from every change; a solid's damaged static data fail every call that
takes them, naming the file."""

import ast
import json
import os
import re
import pathlib
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from conftest import file_size_limit, script_env

TESTS = os.path.dirname(os.path.abspath(__file__))


def faults_library():
    library = os.environ.get("MERIX_FILE_FAULTS")
    if library and os.path.exists(library):
        return library
    import _merixpy
    beside = os.path.join(os.path.dirname(_merixpy.__file__), "libmerix_file_faults.so")
    return beside if os.path.exists(beside) else None


def preloaded_env(home):
    library = faults_library()
    env = script_env(home)
    env["MERIX_FILE_FAULTS"] = library
    # The sanitizer build's runtime stays first.
    env["LD_PRELOAD"] = ":".join(part for part in (env.get("LD_PRELOAD", ""), library) if part)
    return env


# What every script below begins with.
PRELUDE = f"""
import json, os, shutil, subprocess, sys
sys.path.insert(0, {TESTS!r})
import stored_changes as sc
"""


def run_driver(work, code, *arguments):
    """Runs PRELUDE and `code` in a new interpreter with the file faults library preloaded, `work` and `arguments` on
    its command line; returns the JSON objects it printed, one a line."""
    home = work / "home"
    (home / "config").mkdir(parents=True, exist_ok=True)
    done = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(code), str(work), *arguments],
                          env=preloaded_env(home), cwd=work, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]


pytestmark = pytest.mark.skipif(faults_library() is None, reason="the file faults library is built with the tests")

SNAPSHOTS = r"""
work, changes = sys.argv[1], sys.argv[2:]
base, old = sc.start_with_base(work)
run = os.path.join(work, "run")


def prepare(change):
    shutil.rmtree(run, ignore_errors=True)
    if change != "save-as of an untitled scene":
        manager = sc.open_copy(base, run)
        action, outcomes = sc.CHANGES[change]
        return manager, lambda: action(manager, run), lambda new: outcomes(old, new)
    # The folder it is saved into exists: the untitled scene's folder is moved there (a copy has no journal).
    os.makedirs(os.path.join(run, "untitled"))
    os.makedirs(os.path.join(run, "scene"))
    sc.mx.set_default_scene_dir(os.path.join(run, "untitled"))
    manager = sc.mx.new_scene()
    sc.fill(manager.current_scene())
    manager.simulate(0, sc.LAST, sc.never, None)
    before = sc.frames(manager)
    return (manager, lambda: manager.save_scene_as("qs", os.path.join(run, "scene"), False, False, 0.0, 2, True),
            lambda new: ["absent", sc.thinned(before, 2)])


for entry in changes:
    change, links = entry.rsplit(":", 1)
    manager, call, accepted = prepare(change)
    # Counted once, then done again with the folder snapshot before each step's call.
    trace = os.path.join(work, "trace.txt")
    snaps = os.path.join(work, "snaps")
    shutil.rmtree(snaps, ignore_errors=True)
    if os.path.exists(trace):
        os.remove(trace)
    sc.faults.merix_faults_without_links(0 if links == "links" else 1)
    sc.faults.merix_faults_arm(b"count", 0, trace.encode(), None, None)
    call()
    found = sc.steps(trace, sc.faults.merix_faults_disarm())
    sc.mx.close_scene(manager)
    manager, call, accepted = prepare(change)
    sc.faults.merix_faults_arm(b"snapshot", 0, None, run.encode(), snaps.encode())
    for k in found.values():
        sc.faults.merix_faults_snapshot_at(k)
    result = call()
    count = sc.faults.merix_faults_disarm()
    sc.faults.merix_faults_without_links(0)
    new = sc.frames(manager)
    sc.mx.close_scene(manager)
    states = accepted(new)
    for step, k in found.items():
        folder = run if k > count else os.path.join(snaps, str(k))
        state, left = sc.reopened(os.path.join(folder, "scene", "qs.mxscene"))
        print(json.dumps({"change": change, "links": links, "step": step, "call": k, "result": repr(result),
                          "outcome": sc.outcome(state, states), "left": left}), flush=True)
"""

TABLE = [("save-as in place", "links"), ("save-as in place", "no links"), ("save-as of an untitled scene", "links"),
         ("crop on the left", "links"), ("crop on the left", "no links"), ("crop on the right", "links"),
         ("reset", "links"), ("run from a stored frame", "links")]


@pytest.fixture(scope="module")
def snapshots(tmp_path_factory):
    work = tmp_path_factory.mktemp("snapshots")
    records = run_driver(work, SNAPSHOTS, *[f"{change}:{links}" for change, links in TABLE])
    table = {}
    for record in records:
        table.setdefault((record["change"], record["links"]), []).append(record)
    return table


@pytest.mark.parametrize("change, links", TABLE, ids=[f"{change}, {links}" for change, links in TABLE])
def test_a_change_cut_short_at_any_step_opens_as_it_was_or_as_changed(snapshots, change, links):
    records = snapshots[(change, links)]
    by_step = {record["step"]: record for record in records}
    for record in records:
        assert record["outcome"] != "wrong", record
        assert record["left"] == [], record
    # Before the commit point the frames are as they were (or an untitled scene's copy is absent); from it on, as
    # changed: the opening finishes what the kill cut short. A run stages the record that ends at its start frame
    # with the removal of the frames after it: it once wrote that record first, and a kill before the commit point
    # left the later frames on disk, unlisted.
    for step in ("the first staged file", "the last staged file", "the commit point"):
        assert by_step[step]["outcome"] == 0, by_step[step]
    changed = [step for step in ("the step after it", "the last name", "the last removal", "the journal's removal",
                                 "the end") if step in by_step]
    if change == "save-as of an untitled scene":
        # The folder's rename, just after the commit point, makes the saved scene: before it, there is none.
        assert by_step["the folder's move"]["outcome"] == 0
        changed = [step for step in changed if by_step[step]["call"] > by_step["the folder's move"]["call"]]
    for step in changed:
        assert by_step[step]["outcome"] != 0, by_step[step]
    assert by_step["the end"]["result"] in ("True", "None"), by_step["the end"]


EIO = r"""
work, changes = sys.argv[1], sys.argv[2:]
base, old = sc.start_with_base(work)
for change in changes:
    action, outcomes = sc.CHANGES[change]
    run = os.path.join(work, "run")
    trace = os.path.join(work, change + ".trace")
    manager = sc.open_copy(base, run)
    sc.faults.merix_faults_arm(b"count", 0, trace.encode(), None, None)
    action(manager, run)
    count = sc.faults.merix_faults_disarm()
    states = outcomes(old, sc.frames(manager))
    sc.mx.close_scene(manager)
    for step, k in sc.steps(trace, count).items():
        if k > count or step in ("the last removal", "the end"):
            continue
        manager = sc.open_copy(base, run)
        sc.faults.merix_faults_arm(b"eio", k, None, None, None)
        try:
            result = repr(action(manager, run))
        except Exception as error:
            result = f"{type(error).__name__}: {error}"
        sc.faults.merix_faults_disarm()
        # What the session goes on with: the frames its record lists.
        session = sc.outcome(sc.frames(manager), states)
        sc.mx.close_scene(manager)
        state, left = sc.reopened(os.path.join(run, "scene", "qs.mxscene"))
        print(json.dumps({"change": change, "step": step, "result": result, "outcome": sc.outcome(state, states),
                          "changed": len(states) - 1, "session": session, "left": left}), flush=True)
"""

EIO_CHANGES = ["save-as in place", "crop on the left", "reset", "run from a stored frame"]


@pytest.fixture(scope="module")
def failed_steps(tmp_path_factory):
    work = tmp_path_factory.mktemp("eio")
    return run_driver(work, EIO, *EIO_CHANGES)


@pytest.mark.parametrize("change", EIO_CHANGES)
def test_a_step_that_fails_gives_false_with_the_data_as_they_were_or_true_with_them_changed(failed_steps, change):
    records = [record for record in failed_steps if record["change"] == change]
    assert records
    for record in records:
        assert record["left"] == [], record
        result = record["result"]
        if change == "run from a stored frame":
            # The session's record is the one on disk: a run that failed before its commit point once kept a record
            # in memory that ended at its start frame, which its next write would have put on disk.
            assert record["session"] == record["outcome"], record
        if result in ("True", "None"):
            # A run goes on to write its own frame after the change.
            assert record["outcome"] == record["changed"], record
        elif "passed its commit point" in result:
            # Past its commit point: the change is the scene's, finished by its next opening, and the error says so.
            assert "but it could not be finished" in result and "Input/output error" in result, record
            assert record["outcome"] == 1, record
        else:
            # Refused before it (False: the log names the file and the reason), every frame as it was.
            assert result == "False" or "Input/output error" in result, record
            assert record["outcome"] == 0, record
    # Every step before the commit point that fails leaves the data as they were, named with the system's reason.
    for record in records:
        if record["step"] in ("the first staged file", "the last staged file", "the commit point"):
            assert record["outcome"] == 0, record


EVERY_CALL = r"""
import contextlib, io
work = sys.argv[1]
base, old, run, found = sc.counted_steps(work, sc.run_from_frame_2)
# Every call of the run up to its replacement's end: the files of its start held, the start frame saved again, its
# first frame written, the replacement staged, committed and finished.
last = found["the journal's removal"] + 1
snaps = os.path.join(work, "snaps")
manager = sc.open_copy(base, run)
sc.faults.merix_faults_arm(b"snapshot", 0, None, run.encode(), snaps.encode())
for k in range(1, last + 1):
    sc.faults.merix_faults_snapshot_at(k)
sc.run_from_frame_2(manager, run)
sc.faults.merix_faults_disarm()
states = [old, sc.frames(manager)]
sc.mx.close_scene(manager)
for k in range(1, last + 1):
    told = io.StringIO()
    with contextlib.redirect_stdout(told):
        state, left = sc.reopened(os.path.join(snaps, str(k), "scene", "qs.mxscene"))
    lines = [line for line in told.getvalue().splitlines() if "cut short" in line]
    print(json.dumps({"call": k, "commit": found["the commit point"], "first staged": found["the first staged file"],
                      "outcome": sc.outcome(state, states), "left": left, "told": lines}), flush=True)
"""


def test_a_run_from_a_middle_frame_killed_at_any_call_of_its_start_opens_as_the_opening_says(tmp_path):
    """A run from stored frame 2 of 0 to 4, cut short (a snapshot of the folder) before each call that puts a file in
    place up to the end of its replacement: the files of its start held, the start frame saved again, its frame 3
    written, the replacement of frames 3 and 4 staged, committed and carried out. It once wrote the record that ends
    at frame 2 first, so that a kill before the commit point left frames 3 and 4 on disk and unlisted while the opening
    said "... cut short before its commit point: its 1 staged files are removed, and the stored data are as they were
    before it"; later it removed them as it started, so that a kill before its frame 3 had lost them. Now every frame
    is as it was up to the commit point, as the opening says, and as replaced with the new frame 3 after it."""
    records = run_driver(tmp_path, EVERY_CALL)
    assert records
    commit = records[0]["commit"]
    said = {"before": 0, "after": 0}
    for record in records:
        assert record["outcome"] == (0 if record["call"] <= commit else 1), record
        told = " ".join(record["told"])
        if "cut short before its commit point" in told:
            assert "the stored data are as they were before it" in told and record["outcome"] == 0, record
            said["before"] += 1
        if "cut short after its commit point" in told:
            assert record["outcome"] == 1, record
            said["after"] += 1
        # The staged files and the journal go with the opening (temporaries of the start frame's own files are
        # another matter).
        if record["call"] >= record["first staged"]:
            assert [name for name in record["left"] if "__" in name or "journal" in name] == [], record
    # Each side of the commit point was met, and named.
    assert said["before"] > 0 and said["after"] > 0, said


def test_a_run_stopped_by_a_statistics_history_that_cannot_be_written_counts_the_frames_it_stored(mx, stored, tmp_path):
    """A run of three frames from the last stored one, whose liquid's statistics history cannot be written (a folder
    in its place): the run's first new frame is stored and listed before the history's write fails. The error once
    said "Simulation stopped after 0 of 3 frames." with that frame on disk and listed; now it counts the frames the
    record lists."""
    import stored_changes
    manager = opened_copy(mx, stored, tmp_path)
    history = tmp_path / "scene" / "qs" / "SimData" / "FluidData" / "Liquid.stats"
    if history.exists():
        history.unlink()
    history.mkdir()
    try:
        with pytest.raises(RuntimeError) as raised:
            manager.simulate(stored_changes.LAST, stored_changes.LAST + 3, lambda: False, None)
    finally:
        mx.close_scene(manager)
    history.rmdir()
    frames, _ = stored_changes.reopened(str(tmp_path / "scene" / "qs.mxscene"))
    listed = sorted(frame for frame in frames if frame != "t1")
    assert listed == list(range(stored_changes.LAST + 2)), listed
    message = str(raised.value)
    assert f"Writing of statistics file {history} failed! (a folder is in its place)" in message, message
    assert message.endswith(" Simulation stopped after 1 of 3 frames."), message


KILLED = r"""
work, k = sys.argv[1], int(sys.argv[2])
sc.start()
manager = sc.mx.load_scene(os.path.join(work, "run", "scene", "qs.mxscene"), False)
sc.faults.merix_faults_arm(b"kill", k, None, None, None)
sc.save_as_in_place(manager, os.path.join(work, "run"))
print("not killed")
"""

KILLS = r"""
work = sys.argv[1]
base, old, run, found = sc.counted_steps(work, sc.save_as_in_place)
for step in ("the last staged file", "the commit point", "the last name"):
    shutil.rmtree(run)
    shutil.copytree(base, os.path.join(run, "scene"))
    killed = subprocess.run([sys.executable, "-c", KILLED, work, str(found[step])], capture_output=True, text=True)
    state, left = sc.reopened(os.path.join(run, "scene", "qs.mxscene"))
    print(json.dumps({"step": step, "returncode": killed.returncode, "left": left,
                      "outcome": sc.outcome(state, [old, sc.thinned(old, 2)])}), flush=True)
"""


def test_a_save_as_killed_with_sigkill_opens_as_it_was_before_its_commit_point_and_as_saved_after(tmp_path):
    killed = PRELUDE + textwrap.dedent(KILLED)
    records = {record["step"]: record for record in
               run_driver(tmp_path, KILLS.replace("KILLED", repr(killed)))}
    for step, expected in (("the last staged file", 0), ("the commit point", 0), ("the last name", 1)):
        assert records[step]["returncode"] == -signal.SIGKILL, records[step]
        assert records[step]["outcome"] == expected and records[step]["left"] == [], records[step]


TEMPORARY_KILLED = r"""
work, k = sys.argv[1], int(sys.argv[2])
sc.start()
manager = sc.mx.load_scene(os.path.join(work, "run", "qs.mxscene"), False)
manager.load_frame(1)
sc.faults.merix_faults_without_links(1)
sc.faults.merix_faults_arm(b"kill" if k else b"count", k, os.path.join(work, "trace.txt").encode(), None, None)
manager.simulate(1, 3, sc.never, None)
print(json.dumps({"count": sc.faults.merix_faults_disarm()}), flush=True)
"""

TEMPORARY_KILLS = r"""
import glob
work = sys.argv[1]
sc.start()
sys.path.insert(0, os.path.join(os.path.dirname(sc.__file__), "..", "..", "examples", "python"))
from example_settings import set_value
base = os.path.join(work, "base")
manager = sc.mx.new_scene()
scene = manager.current_scene()
liquid = scene.create_object("Merix Solver", "Liquid")
set_value(liquid, "spacing", 0.04)
for obj, scale, position in [(scene.create_object("Box", "Tank"), (0.4, 1.0, 0.4), (0.0, 0.0, 0.5)),
                             (scene.create_object("Volume Source", "Block"), (0.2, 0.2, 0.2), (0.0, 0.0, 0.3))]:
    set_value(obj, "scale", scale)
    set_value(obj, "position", position)
crate = scene.create_object("Cuboid", "Crate")
set_value(crate, "scale", (0.1, 0.1, 0.1))
set_value(crate, "position", (0.1, 0.0, 0.08))
set_value(crate, "rigid type", "dynamic")
assert manager.save_scene_as("qs", base, False, False, 0.0, 1, True)
manager.simulate(0, 3, sc.never, None)
sc.mx.close_scene(manager)
run = os.path.join(work, "run")
def fresh():
    shutil.rmtree(run, ignore_errors=True)
    shutil.copytree(base, run)
def temporaries():
    return sorted(os.path.relpath(path, run) for path in glob.glob(os.path.join(run, "**", ".merix-tmp-*"),
                                                                   recursive=True))
fresh()
counted = subprocess.run([sys.executable, "-c", KILLED, work, "0"], capture_output=True, text=True)
assert counted.returncode == 0, counted.stderr[-3000:]
# The renames of the run's named temporaries (a file system without hard links or files of no name), one of each kind.
kinds = {}
with open(os.path.join(work, "trace.txt")) as lines:
    for line in lines:
        number, call, first, second = line.rstrip("\n").split("\t")
        if call == "rename" and os.path.basename(first).startswith(".merix-tmp-"):
            kinds.setdefault(os.path.splitext(second)[1], int(number))
print(json.dumps({"kinds": sorted(kinds)}), flush=True)
for kind, k in sorted(kinds.items()):
    fresh()
    killed = subprocess.run([sys.executable, "-c", KILLED, work, str(k)], capture_output=True, text=True)
    left = temporaries()
    manager = sc.mx.load_scene(os.path.join(run, "qs.mxscene"), False)
    manager.load_frame(1)
    sc.mx.close_scene(manager)
    print(json.dumps({"kind": kind, "returncode": killed.returncode, "left by the kill": left,
                      "left after the opening": temporaries()}), flush=True)
"""


def test_every_temporary_a_kill_leaves_in_a_run_with_a_dynamic_solid_goes_at_the_next_opening(tmp_path):
    """A run from a stored frame of a scene with a dynamic solid, on a file system without hard links or files of no
    name, killed just before the rename of its first named temporary of each kind (a frame, a solid's frame extension,
    a history, the record, ...): the kill leaves that temporary, and the next opening removes it."""
    killed = PRELUDE + textwrap.dedent(TEMPORARY_KILLED)
    records = run_driver(tmp_path, TEMPORARY_KILLS.replace("KILLED", repr(killed)))
    kinds = records[0]["kinds"]
    assert {".mxstate", ".mxrigext", ".xml", ".stats"} <= set(kinds), kinds
    for record in records[1:]:
        assert record["returncode"] == -signal.SIGKILL, record
        assert record["left by the kill"] != [], record
        assert record["left after the opening"] == [], record
    assert len(records) == len(kinds) + 1


# --- Failures without injection: a file size limit, a read-only folder ------------------------------------------------

@pytest.fixture(scope="module")
def stored(mx, tmp_path_factory):
    """The scene of the tables in a folder of the module, and its frames."""
    import stored_changes
    folder = tmp_path_factory.mktemp("stored")
    return folder, stored_changes.build(str(folder))


def opened_copy(mx, stored, work):
    import stored_changes
    return stored_changes.open_copy(str(stored[0]), str(work))


def record_and_scene_sizes(folder):
    return os.path.getsize(folder / "qs" / "SimData" / "frameInfo.xml"), os.path.getsize(folder / "qs.mxscene")


# (what the limit cuts, compressed frames, the limit from the sizes of a frame file, the record and the scene file)
LIMITS = [("the frame record", False, lambda frame, record, scene: record - 1),
          ("the scene file", False, lambda frame, record, scene: scene - 1),
          ("a re-compressed frame", True, lambda frame, record, scene: frame // 2)]


@pytest.mark.parametrize("cut, compress, limit", LIMITS, ids=[case[0] for case in LIMITS])
def test_a_save_as_in_place_under_a_file_size_limit_is_false_naming_the_reason_with_every_frame_as_it_was(
        mx, stored, tmp_path, capsys, cut, compress, limit):
    import stored_changes
    manager = opened_copy(mx, stored, tmp_path)
    try:
        folder = tmp_path / "scene"
        frame = max(os.path.getsize(path) for path in (folder / "qs" / "SimData" / "FluidData" / "Liquid").glob("0*"))
        capsys.readouterr()
        with file_size_limit(limit(frame, *record_and_scene_sizes(folder))):
            saved = manager.save_scene_as("qs", str(folder), False, compress, 0.001, 2, True)
        out = capsys.readouterr().out
        assert saved is False
        assert f'Cannot save the scene\'s data into "{folder / "qs"}": ' in out and "File too large" in out, out
        assert "Nothing was saved; the scene keeps its data in" in out, out
        # As it was, in the session and for an opening.
        assert stored_changes.frames(manager) == stored[1]
        assert stored_changes.leftovers(str(folder)) == []
    finally:
        mx.close_scene(manager)
    assert stored_changes.reopened(str(tmp_path / "scene" / "qs.mxscene")) == (stored[1], [])


def test_the_scene_files_writer_names_the_systems_reason(mx, stored, tmp_path, capsys):
    manager = opened_copy(mx, stored, tmp_path)
    try:
        scene_file = tmp_path / "scene" / "qs.mxscene"
        capsys.readouterr()
        with file_size_limit(os.path.getsize(scene_file) // 2):
            assert manager.save_scene() is False
        out = capsys.readouterr().out
        assert f'Failed to save scene "{scene_file}" (File too large)' in out, out
    finally:
        mx.close_scene(manager)


READ_ONLY_SAVE_AS = """
    import json, sys
    sys.path.insert(0, {tests!r})
    import stored_changes as sc
    sc.start()
    manager = sc.mx.load_scene({scene!r}, False)
    print(json.dumps({{"saved": manager.save_scene_as("qs", {folder!r}, False, False, 0.0, 2, True),
                      "frames": repr(sc.frames(manager))}}), flush=True)
"""


def test_a_save_as_in_place_into_a_read_only_frame_folder_is_false_with_every_frame_as_it_was(mx, stored, tmp_path):
    from test_saved_data_faults import namespaces_available, run_with_read_only
    import stored_changes
    if not namespaces_available():
        pytest.skip("needs user and mount namespaces (unshare -rm)")
    shutil.copytree(stored[0], tmp_path / "scene")
    frames = tmp_path / "scene" / "qs" / "SimData" / "FluidData" / "Liquid"
    code = READ_ONLY_SAVE_AS.format(tests=TESTS, scene=str(tmp_path / "scene" / "qs.mxscene"),
                                    folder=str(tmp_path / "scene"))
    done = run_with_read_only(frames, code, tmp_path / "home", tmp_path)
    assert done.returncode == 0, done.stderr
    [record] = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert record["saved"] is False and record["frames"] == repr(stored[1])
    assert f"{frames}/000001.mxstate: Read-only file system" in done.stdout, done.stdout
    assert stored_changes.reopened(str(tmp_path / "scene" / "qs.mxscene")) == (stored[1], [])


# --- A distributed run of a scene whose change was cut short ---------------------------------------------------------

CUT_SAVE_AS = r"""
work, base = sys.argv[1], sys.argv[2]
sc.start()
run = os.path.join(work, "run")
trace = os.path.join(work, "trace.txt")
manager = sc.open_copy(base, run)
sc.faults.merix_faults_arm(b"count", 0, trace.encode(), None, None)
sc.save_as_in_place(manager, run)
step = sc.steps(trace, sc.faults.merix_faults_disarm())["the step after it"]
sc.mx.close_scene(manager)
snaps = os.path.join(work, "snaps")
manager = sc.open_copy(base, run)
sc.faults.merix_faults_arm(b"snapshot", 0, None, run.encode(), snaps.encode())
sc.faults.merix_faults_snapshot_at(step)
sc.save_as_in_place(manager, run)
sc.faults.merix_faults_disarm()
sc.mx.close_scene(manager)
print(json.dumps({"scene": os.path.join(snaps, str(step), "scene")}), flush=True)
"""


@pytest.fixture(scope="module")
def cut_after_commit(stored, tmp_path_factory):
    """The scene folder as a kill just after the commit point of a save-as in place, thinned by 2, leaves it: its
    journal committed, the renumbered frames, the record and the scene file still under their staged names."""
    work = tmp_path_factory.mktemp("cut")
    [record] = run_driver(work, CUT_SAVE_AS, str(stored[0]))
    return record["scene"]


def distributed_run(folder, env=None, preload=()):
    """merix_mpi_run on two workers over frames 2 to 3 of the scene "qs" in `folder` (test_mpi_run.py launches it),
    with the libraries `preload` preloaded into the workers after a sanitized program's runtime; the finished process,
    its standard error without the launcher's event warnings, and its wall time."""
    from test_mpi_run import launch, run_account, tools
    tools()
    runtime = [path for path in os.environ.get("LD_PRELOAD", "").split(":") if "libasan" in path]
    run, seconds = launch(2, [folder / "qs.mxscene", 2, 3], env={"MERIX_MPI_RUN_TIMEOUT": "20", **(env or {})},
                          timeout=120, preload=runtime + list(preload) if preload else None)
    return run, run_account(run.stderr), seconds


def test_every_worker_of_a_distributed_run_opens_a_change_cut_short_once_worker_0_has_finished_it(
        mx, stored, cut_after_commit, tmp_path):
    import stored_changes
    folder = tmp_path / "scene"
    shutil.copytree(cut_after_commit, folder)
    # Worker 0 takes seconds to give the staged files their names (the scene file last): a worker that read the scene
    # meanwhile would run it at the old frame rate, from the old record.
    run, account, _ = distributed_run(folder, {"MERIX_FILE_FAULTS_SLOW_STAGED": "250"}, [faults_library()])
    assert run.returncode == 0, run.stdout + account
    assert run.stdout.count("Done simulating 1 frames.") == 1, run.stdout
    assert account.count(f"The save-as in {folder / 'qs'} was cut short after its commit point: it is finished now") \
        == 1, account
    # The frames as saved, and frame 3 that the run added after them.
    frames, left = stored_changes.reopened(str(folder / "qs.mxscene"))
    saved = stored_changes.thinned(stored[1], 2)
    assert {key: frames.get(key) for key in saved} == saved
    assert sorted(key for key in frames if key != "t1") == [0, 1, 2, 3] and left == []


def test_a_journal_that_worker_0_refuses_ends_every_worker_with_its_refusal_and_nothing_changes(cut_after_commit,
                                                                                                tmp_path):
    folder = tmp_path / "scene"
    shutil.copytree(cut_after_commit, folder)
    journal = folder / "qs" / "stored_data.journal"
    journal.write_bytes(journal.read_bytes().replace(b"name ", b"nAme ", 1))
    before = sorted((str(path), path.stat().st_size) for path in folder.rglob("*"))
    run, account, seconds = distributed_run(folder)
    assert run.returncode == 1, run.stdout + account
    refusal = f"The journal {journal} of a change of the stored data cannot be trusted: line 4 is"
    assert f"merix_mpi_run: worker 0 of 2 failed: {refusal}" in account, account
    # Worker 1 meets the same refusal, unless worker 0's word that it failed came first.
    assert f"merix_mpi_run: worker 1 of 2 failed: {refusal}" in account \
        or "merix_mpi_run: worker 1 of 2 stopped because worker 0 failed." in account, account
    assert "Simulating" not in run.stdout, run.stdout
    # Nothing waited for the time-out, and nothing in the folder changed.
    assert seconds < 15, seconds
    assert sorted((str(path), path.stat().st_size) for path in folder.rglob("*")) == before


# --- A committed journal whose staged files are not all there --------------------------------------------------------

def journal_names(data):
    """The staged files of the journal in `data`, in the order an opening gives them their names (those in the folder
    as the journal lists them, then the scene file beside it)."""
    inside, beside = [], []
    for line in (data / "stored_data.journal").read_text().splitlines():
        if line.startswith("name "):
            path = line.split(" ")[1]
            if path.startswith("../"):
                beside.append((data / ("__saveas__" + path[3:]), data.parent / path[3:]))
            else:
                target = data / path
                inside.append((target.parent / ("__saveas__" + target.name), target))
    return inside + beside


# Which staged files a copy or sync tool left out, or which a finish cut short has named already (a first run of them).
LACKING = {"all staged files": lambda names: ([staged for staged, _ in names], 0),
           "every other staged file": lambda names: ([staged for staged, _ in names[1::2]], 0),
           "the staged record": lambda names: ([staged for staged, target in names
                                                if target.name == "frameInfo.xml"], 0),
           "the staged scene file": lambda names: ([names[-1][0]], 0),
           "none, the first two named": lambda names: ([], 2),
           "none, all named": lambda names: ([], len(names))}


@pytest.mark.parametrize("lacking", list(LACKING))
def test_a_committed_journal_whose_staged_files_are_gone_is_refused_naming_them_and_a_finish_cut_short_finishes(
        mx, stored, cut_after_commit, tmp_path, lacking):
    import stored_changes
    folder = tmp_path / "scene"
    shutil.copytree(cut_after_commit, folder)
    data = folder / "qs"
    names = journal_names(data)
    assert len(names) >= 4 and names[-1][1].name == "qs.mxscene"
    gone, given = LACKING[lacking](names)
    for staged in gone:
        staged.unlink()
    for staged, target in names[:given]:
        staged.rename(target)
    if given == len(names):
        # The scene file is named after the removals: a finish cut short there has removed the frames that go.
        for line in (data / "stored_data.journal").read_text().splitlines():
            if line.startswith("remove "):
                (data / line.split(" ")[1]).unlink(missing_ok=True)
    before = folder_state(folder)
    if not gone:
        assert stored_changes.reopened(str(folder / "qs.mxscene")) == (stored_changes.thinned(stored[1], 2), [])
        return
    with pytest.raises(RuntimeError) as refused:
        mx.load_scene(str(folder / "qs.mxscene"), False)
    text = str(refused.value)
    assert f"The journal {data / 'stored_data.journal'} of a change of the stored data cannot be trusted: " in text, text
    assert "Nothing in its folder was changed; the scene is not opened." in text, text
    # Named: the staged files gone whose targets do not hold what they held (a solid's frame that did not change
    # between the two frames is the same under either name, and finishing would lose nothing of it).
    named = re.findall(r'"([^"]+)"', text.split(" are not there as it names them")[0])
    assert named and set(named) <= {str(staged.relative_to(data)) for staged in gone}, text
    if len(gone) == 1:
        assert named == [str(gone[0].relative_to(data))] and " 1 of the staged files it names (" in text, text
    # Nothing removed: every frame the record lists is there.
    assert folder_state(folder) == before


def test_a_data_folder_linked_from_another_disk_takes_a_save_as_in_place_and_finishes_one_cut_short(
        mx, stored, cut_after_commit, tmp_path):
    """The scene file beside a data folder that is a link to another file system is staged inside the folder, where no
    rename reaches its place: it is copied there whole and renamed beside it, by the save-as and by the next opening
    after a kill past the commit point."""
    import stored_changes
    import tempfile
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(tmp_path).st_dev:
        pytest.skip("no second file system to link the data folder to")
    other = pathlib.Path(tempfile.mkdtemp(dir="/dev/shm", prefix="merix-linked-"))
    try:
        for name, source in (("cut", cut_after_commit), ("live", stored[0])):
            folder = tmp_path / name
            shutil.copytree(source, folder)
            shutil.move(str(folder / "qs"), str(other / name))
            (folder / "qs").symlink_to(other / name)
            if name == "live":
                manager = mx.load_scene(str(folder / "qs.mxscene"), False)
                try:
                    assert manager.save_scene_as("qs", str(folder), False, False, 0.0, 2, True)
                finally:
                    mx.close_scene(manager)
            assert stored_changes.reopened(str(folder / "qs.mxscene")) == (stored_changes.thinned(stored[1], 2), [])
            assert (folder / "qs").is_symlink()
            assert sorted(path.name for path in folder.iterdir()) == ["qs", "qs.mxscene"]
    finally:
        shutil.rmtree(other)


# --- An opening beside another process's change ---------------------------------------------------------------------

SLOW_OPENER = r"""
scene = sys.argv[2]
sc.start()
manager = sc.mx.load_scene(scene, False)
print(json.dumps({"frames": repr(sc.frames(manager))}), flush=True)
sc.mx.close_scene(manager)
"""


def test_an_opening_waits_for_the_change_another_live_process_finishes_and_reads_it_whole(
        mx, stored, cut_after_commit, tmp_path, capsys):
    import stored_changes
    folder = tmp_path / "scene"
    shutil.copytree(cut_after_commit, folder)
    data = folder / "qs"
    staged = lambda: sorted(data.rglob("__saveas__*"))
    before = len(staged())
    assert before >= 3
    # The first process finishes the save-as at its opening, each name taking half a second (a slow share).
    env = preloaded_env(tmp_path / "home")
    (tmp_path / "home" / "config").mkdir(parents=True, exist_ok=True)
    env["MERIX_FILE_FAULTS_SLOW_STAGED"] = "500"
    first = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(SLOW_OPENER), str(tmp_path),
                              str(folder / "qs.mxscene")], env=env, cwd=tmp_path, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        # Opened here once it has given the first staged file its name, with its journal still there.
        while len(staged()) == before and first.poll() is None:
            time.sleep(0.005)
        assert first.poll() is None and (data / "stored_data.journal").exists()
        capsys.readouterr()
        manager = mx.load_scene(str(folder / "qs.mxscene"), False)
        try:
            told = capsys.readouterr().out
            frames = stored_changes.frames(manager)
        finally:
            mx.close_scene(manager)
        out, err = first.communicate(timeout=300)
    finally:
        if first.poll() is None:
            first.kill()
    assert first.returncode == 0, out + err
    saved = stored_changes.thinned(stored[1], 2)
    assert f"The data folder {data} holds a change of its stored data under way in process {first.pid} " in told, told
    assert "the opening waits for it to end." in told, told
    assert frames == saved
    assert ast.literal_eval(json.loads(out.splitlines()[-1])["frames"]) == saved
    assert f"The save-as in {data} was cut short after its commit point: it is finished now" in out + err
    assert stored_changes.leftovers(str(folder)) == []


def test_a_frame_load_beside_another_process_change_of_the_stored_data_is_refused_saying_so(mx, stored, tmp_path):
    """A scene opened before another process began a change in its folder (a save-as in place, a crop): the frame
    files are renamed and removed under it, so a frame read while the change's mark or journal is there is refused,
    and once it is gone the frames load again."""
    import stored_changes
    folder = tmp_path / "scene"
    shutil.copytree(stored[0], folder)
    data = folder / "qs"
    manager = mx.load_scene(str(folder / "qs.mxscene"), False)
    try:
        manager.load_frame(1)
        # What another process's save-as in place makes first: its mark.
        (data / "stored_data.journal").write_bytes(b"Merix stored data change 1\nwhat save-as\nprefix __saveas__\n")
        with pytest.raises(RuntimeError) as refused:
            manager.load_frame(2)
        assert f"The stored data are being changed by another process, or a change of theirs was cut short (its " \
            f"journal {data / 'stored_data.journal'} is there): the frame read now may hold files from before " \
            "the change beside files from after it." in str(refused.value), refused.value
        (data / "stored_data.journal").unlink()
        assert stored_changes.frames(manager) == stored[1]
    finally:
        mx.close_scene(manager)


SLOW_SAVE_AS = r"""
scene = sys.argv[2]
sc.start()
manager = sc.mx.load_scene(scene, False)
print(json.dumps({"saved": manager.save_scene_as("qs", os.path.dirname(scene), False, False, 0.0, 2, True)}),
      flush=True)
sc.mx.close_scene(manager)
"""


def test_a_reader_opened_before_another_process_save_as_in_place_reads_old_frames_or_is_told(mx, stored, tmp_path):
    """Another process thins the frames in place by 2, each staged name given slowly (a slow share): every frame this
    scene loads while it does is the old frame of its number, or refused saying that the data are being changed."""
    import stored_changes
    folder = tmp_path / "scene"
    shutil.copytree(stored[0], folder)
    manager = mx.load_scene(str(folder / "qs.mxscene"), False)
    try:
        env = preloaded_env(tmp_path / "home")
        (tmp_path / "home" / "config").mkdir(parents=True, exist_ok=True)
        env["MERIX_FILE_FAULTS_SLOW_STAGED"] = "150"
        other = subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(SLOW_SAVE_AS), str(tmp_path),
                                  str(folder / "qs.mxscene")], env=env, cwd=tmp_path, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        outcomes = {"old": 0, "told": 0}
        scene = manager.current_scene()
        journal = folder / "qs" / "stored_data.journal"
        numbers = [frame for frame in stored[1] if frame != "t1"]
        begun = False
        try:
            # Until the change has ended (its journal there, then gone): a load after it reads its files under the
            # record this scene read, which reload_framedata reads again.
            while other.poll() is None and not (begun and not journal.exists()):
                frame = numbers[(outcomes["old"] + outcomes["told"]) % len(numbers)]
                begun = begun or journal.exists()
                try:
                    manager.load_frame(frame)
                except RuntimeError as error:
                    assert "The stored data are being changed by another process" in str(error), error
                    outcomes["told"] += 1
                    continue
                loaded = {}
                for name in stored_changes.NAMES:
                    views, _ = scene.find_object(name)._bufferset(manager)
                    ids, positions = np.array(views[0]["ID"]), np.array(views[0]["Position"])
                    del views
                    order = np.argsort(ids, kind="stable")
                    loaded[name] = (ids[order].tolist(), positions[order].tolist())
                if not begun:
                    assert loaded == stored[1][frame], frame
                outcomes["old"] += 1
            out, err = other.communicate(timeout=300)
        finally:
            if other.poll() is None:
                other.kill()
        assert other.returncode == 0 and '"saved": true' in out, out + err
        assert outcomes["told"] > 0, outcomes
    finally:
        mx.close_scene(manager)
    assert stored_changes.reopened(str(folder / "qs.mxscene")) == (stored_changes.thinned(stored[1], 2), [])


def test_an_opening_refuses_a_folder_whose_change_another_live_process_does_not_end_naming_it(
        mx, hooks, stored, tmp_path):
    from test_saved_data_faults import start_holder
    folder = tmp_path / "scene"
    shutil.copytree(stored[0], folder)
    scene = folder / "qs.mxscene"
    mark = folder / "qs" / "stored_data.journal"
    release = tmp_path / "release"
    # A process that holds the folder and has begun a change there (its mark), which it does not end meanwhile.
    holder, pid, _ = start_holder(tmp_path, tmp_path / "holder", f"mx.load_scene({str(scene)!r}, False)",
                                  f"assert manager.save_scene(); open({str(mark)!r}, 'w').write("
                                  "'Merix stored data change 1\\nwhat crop\\nprefix __crop__\\n')", release)
    try:
        before = folder_state(folder)
        hooks.set_live_change_wait(1.0)
        with pytest.raises(RuntimeError) as refused:
            mx.load_scene(str(scene), False)
        assert f"The data folder {folder / 'qs'} holds a change of its stored data under way in process {pid} " \
            "(python3" in str(refused.value), refused.value
        assert "which did not end within 1 s: the scene is not opened" in str(refused.value), refused.value
        assert folder_state(folder) == before
    finally:
        hooks.set_live_change_wait(60.0)
        release.touch()
        holder.wait(timeout=60)
    # Its process gone, the next opening undoes the change it left.
    manager = mx.load_scene(str(scene), False)
    mx.close_scene(manager)
    assert not mark.exists()


def test_temporary_files_of_writes_cut_short_go_at_the_next_opening_and_nothing_else(mx, stored, tmp_path, capsys):
    from test_saved_data_faults import start_holder
    folder = tmp_path / "scene"
    shutil.copytree(stored[0], folder)
    data = folder / "qs"
    outside = tmp_path / "outside"
    outside.mkdir()
    (data / "SimData" / "out").symlink_to(outside)
    # What a kill before a write's rename leaves, of every kind the engine writes below the folders it writes (frames,
    # a dynamic solid's frame extension, domains, histories, records, samplings, CSV samples, sensor images, meshes,
    # a re-compression's, the journal's), and a user's own files named like temporaries of other programs or of the
    # last version (kept: no record or journal names them), in the folder, in a folder of the user's, beside it and
    # behind a folder link out of it.
    temporaries = ["SimData/FluidData/Liquid/.merix-tmp-re4qx1.000004.mxstate",
                   "SimData/FluidData/.merix-tmp-tts0ub.Liquid.stats", "SimData/.merix-tmp-new.frameInfo.xml",
                   "SimData/FluidData/Liquid/.merix-tmp-compress.000001.mxstate",
                   "SimData/RigidData/.merix-tmp-1z141z2.000001.mxrigidstate",
                   "SimData/RigidData/Crate/.merix-tmp-12uttuc.crate_000005.mxrigext",
                   "SimData/MpiDomain_1/.merix-tmp-a0b1c2d.000002.mxdomains",
                   "SimData/FluidData/Liquid/.merix-tmp-zz9zz9z.000003.csv",
                   "SensorData/Plane/.merix-tmp-q1w2e3r.000002.png",
                   "Visualization/Meshes/Mesher/.merix-tmp-k9j8h7.000002.ply",
                   "SimData/RigidData/.merix-tmp-7g6f5d4.Crate.mxsampling", ".merix-tmp-1a2b3c4.scene.stats",
                   ".merix-tmp-new.stored_data.journal", "stored_data.journal.new", "SimData/frameInfo.xml.new"]
    kept = ["notes.backup", "SimData/FluidData/Liquid/000004.mxstate.backup", "SimData/frameInfo.xml.before",
            "SimData/FluidData/Liquid.stats.orig12", "SensorData/mysensor.stats.keep01", "mine/report.xml.backup",
            "mine/bunny.ply.final2", "mine/__tmp__notes.txt", "mine/deep/er/__tmp__x",
            "mine/.merix-tmp-re4qx1.000004.mxstate", "mine/frameInfo.xml.new", "SimData/notes.txt.re4qx1",
            "SimData/FluidData/Liquid/000004.mxstate.re4qx1", "SimData/FluidData/Liquid/__tmp__000001.mxstate",
            "SimData/FluidData/Liquid/000004.mxstate.RE4QX1", "SimData/frameInfo.xml.new.txt",
            "SimData/.merix-tmp-.frameInfo.xml", "SimData/.merix-tmp-RE4.frameInfo.xml",
            "SimData/out/.merix-tmp-re4qx1.000001.mxstate"]
    # Kept while a live process holds the folder: they may be its writes under way.
    release = tmp_path / "release"
    holder, _, _ = start_holder(tmp_path, tmp_path / "holder", f"mx.load_scene({str(folder / 'qs.mxscene')!r}, False)",
                                "assert manager.save_scene()", release)
    try:
        for name in temporaries + kept:
            (data / name).parent.mkdir(parents=True, exist_ok=True)
            (data / name).write_bytes(b"left")
        (folder / ".merix-tmp-re4qx1.qs.mxscene").write_bytes(b"beside")
        manager = mx.load_scene(str(folder / "qs.mxscene"), False)
        mx.close_scene(manager)
        assert all((data / name).exists() for name in temporaries)
    finally:
        release.touch()
        holder.wait(timeout=60)
    capsys.readouterr()
    manager = mx.load_scene(str(folder / "qs.mxscene"), False)
    try:
        told = capsys.readouterr().out
        import stored_changes
        assert stored_changes.frames(manager) == stored[1]
    finally:
        mx.close_scene(manager)
    assert [name for name in temporaries if (data / name).exists()] == []
    assert [name for name in kept if not (data / name).exists()] == []
    assert (folder / ".merix-tmp-re4qx1.qs.mxscene").exists()
    # The console counts them; the session log names each one.
    assert f"The data folder {data} held {len(temporaries)} temporary file(s) of the engine's writes cut short " \
        "before their rename, which are removed (the session log names each)." in told, told
    assert ".merix-tmp-" not in told, told
    with open(mx.get_logfile_path(), errors="replace") as session:
        log = session.read()
    for name in temporaries:
        assert f"Removed the temporary file {data / name} of a write cut short before its rename." in log, name


# --- Files under staged names that no journal names ------------------------------------------------------------------

def folder_state(folder):
    """Every file below `folder` but the lock with its size and time of change."""
    return sorted((str(path), path.stat().st_size, path.stat().st_mtime_ns) for path in folder.rglob("*")
                  if path.is_file() and path.name != "scene.lock")


@pytest.mark.parametrize("change", ["save-as in place", "crop on the left", "crop on the right", "reset",
                                    "run from a stored frame"])
def test_files_under_staged_names_that_no_journal_names_are_named_once_at_the_opening_and_kept_from_every_change(
        mx, stored, tmp_path, capsys, change):
    import stored_changes
    shutil.copytree(stored[0], tmp_path / "scene")
    liquid = tmp_path / "scene" / "qs" / "SimData" / "FluidData" / "Liquid"
    # As a save-as of an earlier version, cut short where the file system makes no second link, left frame 4 under its
    # new number (the frame is copied here, so that the scene still runs): the only copy of a frame, for all the
    # engine can tell.
    shutil.copy2(liquid / "000004.mxstate", liquid / "__saveas__000002.mxstate")
    before = folder_state(tmp_path / "scene")
    capsys.readouterr()
    manager = mx.load_scene(str(tmp_path / "scene" / "qs.mxscene"), False)
    try:
        told = capsys.readouterr().out
        assert told.count("that no journal names") == 1, told
        assert f"The data folder {tmp_path / 'scene' / 'qs'} holds 1 file(s) under the staged names of a save-as" in told
        assert '"SimData/FluidData/Liquid/__saveas__000002.mxstate". A change of an earlier version cut short left ' \
            "them. They are kept, as one may hold the only copy of a frame" in told, told
        try:
            result = stored_changes.CHANGES[change][0](manager, str(tmp_path))
            told = capsys.readouterr().out
        except Exception as error:
            result, told = error, str(error)
        assert result is False or isinstance(result, Exception), result
        assert '("SimData/FluidData/Liquid/__saveas__000002.mxstate"), which may hold the only copy of a frame: ' \
            "nothing was changed" in told, told
        # As it was, in the session too (a run refused there once kept a record that ended at its start frame).
        assert stored_changes.frames(manager) == stored[1]
    finally:
        mx.close_scene(manager)
    after = folder_state(tmp_path / "scene")
    assert [name for name, _, _ in after] == [name for name, _, _ in before]
    # A run has saved its start frame again (the same frame) before it staged the replacement; the record is as it was.
    run = change == "run from a stored frame"
    assert after == before or (run and [entry for entry in after if entry[0].endswith("frameInfo.xml")]
                               == [entry for entry in before if entry[0].endswith("frameInfo.xml")])
    assert (liquid / "__saveas__000002.mxstate").read_bytes() == (liquid / "000004.mxstate").read_bytes()


# --- A stored frame whose data cannot be read -------------------------------------------------------------------------

def cut_static_data(folder):
    path = folder / "000000.mxstatic"
    os.truncate(path, os.path.getsize(path) // 2)
    return path


def flipped_static_data(folder):
    path = folder / "000000.mxstatic"
    data = bytearray(path.read_bytes())
    data[len(data) // 2] ^= 0x80
    path.write_bytes(bytes(data))
    return path


def cut_reference(folder):
    os.truncate(folder / "000003.mxstatic", 6)
    return folder / "000003.mxstatic"


def referenced_data_gone(folder):
    os.remove(folder / "000000.mxstatic")
    return folder / "000000.mxstatic"


# (the damage, which returns the file named; the call; how the call fails, the file's name and its cause)
DAMAGES = {"cut static data": (cut_static_data, "Buffer stream ended unexpectedly!"),
           "flipped bit in static data": (flipped_static_data,
                                          "Buffer stream is damaged: its bytes do not match the digest it was written "
                                          "with."),
           "cut reference": (cut_reference, "ends before the frame it refers to"),
           "referenced data gone": (referenced_data_gone, "data of frame 0 it refers to, ")}
CALLS = {"load_frame": lambda manager, folder: manager.load_frame(3),
         "simulate": lambda manager, folder: manager.simulate(3, 4, lambda: False, None),
         "save_scene_as": lambda manager, folder: manager.save_scene_as("qs", str(folder), False, False, 0.0, 3, True),
         "save_scene_as a copy": lambda manager, folder: manager.save_scene_as("copy", str(folder.parent / "copy"),
                                                                              False, False, 0.0, 1, True),
         "crop_left": lambda manager, folder: manager.crop_left(3 * 0.02)}
# Every call that takes the damaged file meets it: the frame loads read the data, a save-as and a crop check the
# references and the length of the data they keep or hand on. A crop keeps a reference whose data are gone already
# (a scene cropped by an earlier version) as it is: nothing is there to hand on, and its load names the file.
DAMAGED_CALLS = [(damage, call) for damage in DAMAGES for call in CALLS
                 if (damage, call) != ("referenced data gone", "crop_left")]


@pytest.mark.parametrize("damage, call", DAMAGED_CALLS, ids=[f"{damage}, {call}" for damage, call in DAMAGED_CALLS])
def test_a_solids_static_data_that_cannot_be_read_fails_the_call_naming_the_file_and_the_cause(
        mx, stored, tmp_path, capsys, damage, call):
    shutil.copytree(stored[0], tmp_path / "scene")
    solid = tmp_path / "scene" / "qs" / "SimData" / "FluidData" / "Solid"
    damaged, cause = DAMAGES[damage]
    named = damaged(solid)
    files = sorted(os.listdir(solid))
    manager = mx.load_scene(str(tmp_path / "scene" / "qs.mxscene"), False)
    try:
        capsys.readouterr()
        try:
            result = CALLS[call](manager, tmp_path / "scene")
            told = capsys.readouterr().out
        except Exception as error:
            result, told = error, str(error)
        if call.startswith("save_scene_as"):
            assert result is False
        else:
            assert isinstance(result, Exception), result
        assert str(named) in told and cause in told, told
    finally:
        mx.close_scene(manager)
    # Nothing that was stored went, and a copy refused left none.
    assert sorted(os.listdir(solid)) == files
    assert not (tmp_path / "copy").exists()


# --- A mesh imported by a path relative to the working folder ---------------------------------------------------------

PLATE = "".join(f"v {x} {y} {z}\n" for x in (-0.2, 0.2) for y in (-0.2, 0.2) for z in (0.0, 0.05)) + "".join(
    f"f {a} {b} {c}\nf {a} {c} {d}\n" for a, b, c, d in
    ((1, 2, 4, 3), (5, 7, 8, 6), (1, 5, 6, 2), (3, 4, 8, 7), (1, 3, 7, 5), (2, 6, 8, 4)))

RELATIVE_IMPORT = """
    import json, os, sys
    sys.path.insert(0, {tests!r})
    import stored_changes as sc
    sc.start()
    os.chdir({work!r})

    def particles(manager, name):
        manager.simulate(0, 1, sc.never, None)
        views, _ = manager.current_scene().find_object(name)._bufferset(manager)
        count = sum(len(memoryview(view["Position"])) for view in views)
        del views
        return count

    manager = sc.mx.new_scene()
    # A liquid, whose spacing the solid's boundary particles take.
    sc.set_value(manager.current_scene().create_object("Merix Solver", "Liquid"), "spacing", 0.05)
    imported = manager.current_scene().import_mesh(os.path.join("meshes", "plate.obj"), True, True, "m")
    sc.set_value(manager.current_scene().find_object("plate"), "dynamic sampling", False)
    del imported
    assert manager.save_scene_as("a", os.path.join({work!r}, "a"), False, False, 0.0, 1, True)
    first = particles(manager, "plate")
    copied = manager.save_scene_as("b", os.path.join({work!r}, "b"), False, False, 0.0, 1, True)
    sc.mx.close_scene(manager)
    os.chdir("/")
    reopened = sc.mx.load_scene(os.path.join({work!r}, "b", "b.mxscene"), False)
    print(json.dumps({{"first": first, "copied": copied, "again": particles(reopened, "plate")}}), flush=True)
"""


def test_a_mesh_imported_by_a_relative_path_is_read_against_the_working_folder_and_kept_by_a_copy(run_script, tmp_path):
    (tmp_path / "meshes").mkdir()
    (tmp_path / "meshes" / "plate.obj").write_text(PLATE)
    out = run_script(RELATIVE_IMPORT.format(tests=TESTS, work=str(tmp_path))).stdout
    [record] = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    assert record["copied"] is True and record["first"] > 0 and record["again"] == record["first"], out
    assert 'not found' not in out, out
