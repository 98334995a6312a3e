"""Stored frames from scripts: a frame that cannot be read or written raises with the file, the cause and how far a
run came; a run from such a frame, or over a range the scene cannot run, does not start and changes no file; a run
replaces the frames stored after its start; single steps after a crop or a reset go on from a stored frame or are
refused; while a run is held in its first step other processes wait for it or are told why a frame is
refused; deleting at a time that is no number, before 0 s or past every stored
frame is refused; a frame record that cannot be read refuses every write; a damaged record of deleted particles does
not lock the scene; a data folder that cannot be made fails "save_scene_as"."""

import faulthandler
import gc
import glob
import math
import os
import random
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pytest

from test_jobs import never


def block(hooks, manager):
    """A liquid of 4 x 4 x 4 particles from a volume source, not run."""
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    assert hooks.set_property(liquid, "spacing", 0.05)
    for axis in "XYZ":
        assert hooks.set_property(source, "scale" + axis, 0.2)
    return liquid


@pytest.fixture
def liquid(hooks, manager):
    """The block simulated over frames 0 to 5."""
    liquid = block(hooks, manager)
    manager.simulate(0, 5, never, None)
    return liquid


def frame_path(manager, frame):
    (path,) = glob.glob(os.path.join(manager.working_dir(), "**", "liquid", f"{frame:06d}.mxstate"), recursive=True)
    return path


def record_path(folder):
    (path,) = glob.glob(os.path.join(folder, "**", "frameInfo.xml"), recursive=True)
    return path


def records(manager):
    """The scene's (first, last) in its frame record on disk, and every object's by name."""
    root = ElementTree.parse(record_path(manager.working_dir())).getroot()
    objects = {item.get("name"): (int(item[0].get("first")), int(item[0].get("last"))) for item in root}
    return (int(root.get("first")), int(root.get("last"))), objects


def liquid_frames(manager):
    """The frame numbers of the liquid's files on disk."""
    pattern = os.path.join(manager.working_dir(), "**", "liquid", "[0-9]" * 6 + ".mxstate")
    return sorted(int(os.path.basename(path)[:6]) for path in glob.glob(pattern, recursive=True))


def damage(path):
    with open(path, "rb") as file:
        data = file.read()
    with open(path, "wb") as file:
        file.write(data[: len(data) // 2])


def as_unchecked(path):
    """Rewrites the liquid's frame file at `path` in the layout of earlier versions: its buffer stream in version 56,
    without the digest and the length of a checked one (version 59). Returns the bytes written."""
    with open(path, "rb") as file:
        data = file.read()
    assert struct.unpack_from("<i", data, 4)[0] == 59
    unchecked = data[:4] + struct.pack("<i", 56) + data[24:]
    with open(path, "wb") as file:
        file.write(unchecked)
    return unchecked


def stored_files(folder):
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                files[path] = file.read()
    return files


def stored_data(folder):
    """`stored_files` without the lock file, which the scene's process holds from its first run on, refused or not."""
    return {path: data for path, data in stored_files(folder).items() if os.path.basename(path) != "scene.lock"}


def particle_count(liquid, manager):
    views, _ = liquid._bufferset(manager)
    count = memoryview(views[0]["Position"]).shape[0]
    del views
    gc.collect()
    return count


def positions(liquid, manager):
    views, _ = liquid._bufferset(manager)
    content = bytes(memoryview(views[0]["Position"]))
    del views
    gc.collect()
    return content


def column_names(liquid, manager):
    views, _ = liquid._bufferset(manager)
    names = sorted(views[0].keys())
    del views
    gc.collect()
    return names


def test_a_frame_that_cannot_be_read_raises_with_the_file_and_the_cause(errors, hooks, manager, liquid):
    path = frame_path(manager, 3)
    damage(path)
    manager.load_frame(5)
    before = (manager.elapsed_time, positions(liquid, manager))
    with pytest.raises(errors.InvalidFileFormat, match=f"^Error while reading file: {path}: .+"):
        manager.load_frame(3)
    # The refused frame leaves the scene on the frame it showed.
    assert (manager.elapsed_time, positions(liquid, manager)) == before
    manager.load_frame(4)
    assert particle_count(liquid, manager) == 64


def test_a_frame_with_a_damaged_column_name_is_refused_and_poisons_no_later_frame(errors, manager, liquid):
    manager.load_frame(4)
    names = column_names(liquid, manager)
    path = frame_path(manager, 3)
    # Damage that a checked frame's digest refuses first is still caught in a frame of the earlier layout.
    as_unchecked(path)
    with open(path, "r+b") as file:
        # The first column's name ("ID", after the signature, the stream header and the record header).
        file.seek(36)
        file.write(struct.pack("<I", 0x7FFFFFFF))
    before = positions(liquid, manager)
    with pytest.raises(errors.InvalidFileFormat, match=re.escape(
            f"Error while reading file: {path}: Buffer stream is damaged: a column name is not UTF-8 text.")):
        manager.load_frame(3)
    assert positions(liquid, manager) == before
    for frame in (5, 0, 4):
        manager.load_frame(frame)
        assert column_names(liquid, manager) == names
        assert particle_count(liquid, manager) == 64


def frame_records(data):
    """The stream of a frame file (after its signature, checked or of version 56): the item count and, by column
    name, (offset of the record, offset of its data, its byte count)."""
    version = struct.unpack_from("<i", data, 4)[0]
    assert version in (56, 59)
    at = 8 if version == 56 else 24
    records, items = struct.unpack_from("<II", data, at)
    at += 8
    columns = {}
    for _ in range(records):
        _, byte_count, _, length = struct.unpack_from("<IqII", data, at)
        name = data[at + 20:at + 20 + length].decode()
        columns[name] = (at, at + 20 + length, byte_count)
        at += 20 + length + byte_count
    return items, columns


def repeated_id(data, columns):
    _, start, _ = columns["ID"]
    first = struct.unpack_from("<I", data, start)[0]
    struct.pack_into("<I", data, start + 4 * 9, first)
    return f"the particle ID {first} is held by more than one particle"


def not_finite(column, item, component, value):
    def damage(data, columns):
        _, start, _ = columns[column]
        struct.pack_into("<f", data, start + 12 * item + 4 * component, value)
        return rf"the {column.lower()} of the particle with the ID \d+ is not finite \(.*{value}.*\)"
    return damage


def one_more_item(data, columns):
    items = struct.unpack_from("<I", data, 12)[0]
    struct.pack_into("<I", data, 12, items + 1)
    return rf'Buffer stream is damaged: the column "\w+" records \d+ bytes, but its {items + 1} items took \d+\.'


def longer_id_record(data, columns):
    at, _, byte_count = columns["ID"]
    struct.pack_into("<q", data, at + 4, byte_count + 4)
    return rf'Buffer stream is damaged: the column "ID" records {byte_count + 4} bytes, but its \d+ items took ' \
           rf'{byte_count}\.'


@pytest.fixture
def raw_liquid(hooks, manager):
    """The block simulated over frames 0 to 5 into frames written without compression, whose columns lie plain."""
    liquid = block(hooks, manager)
    assert hooks.set_property(liquid, "useCompression", 0.0)
    manager.simulate(0, 5, never, None)
    return liquid


@pytest.mark.parametrize("damage", [repeated_id, not_finite("Position", 5, 0, math.inf),
                                    not_finite("Velocity", 3, 2, math.nan), not_finite("Position", 63, 1, -math.inf),
                                    one_more_item, longer_id_record],
                         ids=["repeated ID", "infinite position", "NaN velocity", "last position", "item count",
                              "record byte count"])
def test_a_frame_whose_particles_no_liquid_can_have_is_refused_and_no_run_starts_from_it(
        errors, manager, raw_liquid, damage):
    liquid = raw_liquid
    path = frame_path(manager, 2)
    # Particles no liquid can have, in a frame of the earlier layout (no digest), as a reader of such files sees
    # them.
    data = bytearray(as_unchecked(path))
    _, columns = frame_records(data)
    assert all(name in columns for name in ("ID", "Position", "Velocity"))
    cause = damage(data, columns)
    with open(path, "wb") as file:
        file.write(data)
    manager.load_frame(4)
    before = (manager.elapsed_time, positions(liquid, manager))
    stored = stored_files(manager.working_dir())
    with pytest.raises(errors.InvalidFileFormat, match=f"^Error while reading file: {re.escape(path)}: {cause}$"):
        manager.load_frame(2)
    assert (manager.elapsed_time, positions(liquid, manager)) == before
    # The damage never reaches new frames: a run from it does not start.
    with pytest.raises(errors.InvalidFileFormat,
                       match=f"^Cannot start a run from frame 2: Error while reading file: {re.escape(path)}: {cause}"):
        manager.simulate(2, 4, never, None)
    assert stored_files(manager.working_dir()) == stored
    manager.load_frame(3)
    assert particle_count(liquid, manager) == 64


def test_one_bit_flips_of_a_frame_are_refused_naming_it(errors, manager, liquid):
    path = frame_path(manager, 3)
    with open(path, "rb") as file:
        original = file.read()
    manager.load_frame(3)
    count = particle_count(liquid, manager)
    generator = random.Random(2043)
    refused = 0
    faulthandler.dump_traceback_later(120, exit=True, file=sys.__stderr__)
    try:
        for _ in range(100):
            bit = generator.randrange(8 * len(original))
            flipped = bytearray(original)
            flipped[bit // 8] ^= 1 << (bit % 8)
            with open(path, "wb") as file:
                file.write(flipped)
            manager.load_frame(4)
            try:
                manager.load_frame(3)
            except errors.InvalidFileFormat as error:
                assert str(error).startswith(f"Error while reading file: {path}: "), error
                refused += 1
                continue
            pytest.fail(f"bit {bit} of {path} loaded")
    finally:
        faulthandler.cancel_dump_traceback_later()
        with open(path, "wb") as file:
            file.write(original)
    assert refused == 100
    manager.load_frame(3)
    assert particle_count(liquid, manager) == count


@pytest.mark.parametrize("frame", [6, 99, 2**31 - 1])
def test_a_frame_that_is_not_stored_is_refused_naming_it(manager, liquid, frame):
    manager.load_frame(2)
    before = (manager.elapsed_time, positions(liquid, manager))
    with pytest.raises(IndexError, match=f"^Frame {frame} is not stored: the scene holds frames 0 to 5\\.$"):
        manager.load_frame(frame)
    assert (manager.elapsed_time, positions(liquid, manager)) == before


def saved_and_reopened(mx, hooks, manager, tmp_path):
    """The block saved and opened again without ever running."""
    block(hooks, manager)
    assert manager.save_scene_as("unrun", str(tmp_path), False, False, 0.0, 1, True)
    # The saving scene lets its folder go, as closing it would: the reopened one writes there.
    hooks.delete_scene(manager)
    return mx.load_scene(str(tmp_path / "unrun.mxscene"), False)


def reset_after_a_run(mx, hooks, manager, tmp_path):
    block(hooks, manager)
    manager.simulate(0, 5, never, None)
    manager.reset_simulationdata()
    return manager


def reset_saved_and_reopened(mx, hooks, manager, tmp_path):
    """The frame record the reset leaves is the one a later opening reads."""
    block(hooks, manager)
    assert manager.save_scene_as("reset", str(tmp_path), False, False, 0.0, 1, True)
    manager.simulate(0, 5, never, None)
    manager.reset_simulationdata()
    assert manager.save_scene()
    hooks.delete_scene(manager)
    return mx.load_scene(str(tmp_path / "reset.mxscene"), False)


@pytest.mark.parametrize("make", [saved_and_reopened, reset_after_a_run, reset_saved_and_reopened],
                         ids=["saved never run", "reset", "reset and reopened"])
def test_a_scene_that_holds_no_frame_refuses_every_frame(mx, hooks, manager, tmp_path, make):
    opened = make(mx, hooks, manager, tmp_path)
    try:
        liquid = opened.current_scene().find_object("liquid")
        before = (opened.elapsed_time, positions(liquid, opened))
        for frame in (0, 1, 3, 99):
            with pytest.raises(IndexError, match=f"^Frame {frame} is not stored: the scene holds no frame\\.$"):
                opened.load_frame(frame)
            assert (opened.elapsed_time, positions(liquid, opened)) == before
        # A run from anywhere but the start would begin without particles.
        with pytest.raises(IndexError, match="^Cannot start a run from frame 3: it is not stored \\(no frame is stored\\)\\.$"):
            opened.simulate(3, 5, never, None)
        # A run from the start still works and stores its frames.
        opened.simulate(0, 1, never, None)
        opened.load_frame(1)
        assert particle_count(liquid, opened) == 64
    finally:
        if opened is not manager:
            gc.collect()
            mx.close_scene(opened)


LARGEST = "a frame number lies from 0 to 2147483647, and the stored frames are 0 to 5."
REFUSED_RANGES = [
    ((6, 8), IndexError, "Cannot start a run from frame 6: it is not stored (the stored frames are 0 to 5)."),
    ((99, 99), IndexError, "Cannot start a run from frame 99: it is not stored (the stored frames are 0 to 5)."),
    ((5, 2), ValueError,
     "Cannot run from frame 5 to frame 2: the last frame lies before the first (the stored frames are 0 to 5)."),
    ((2**31, 2**31 + 2), IndexError, "Cannot run over frame 2147483648: " + LARGEST),
    ((3, 2**31), IndexError, "Cannot run over frame 2147483648: " + LARGEST),
    ((-1, 3), IndexError, "Cannot run over frame -1: " + LARGEST),
]


def test_a_range_the_scene_cannot_run_is_refused_before_anything_is_announced_or_written(manager, liquid, capsys):
    manager.load_frame(2)
    before = (stored_files(manager.working_dir()), manager.elapsed_time, positions(liquid, manager))
    for (first, last), error, message in REFUSED_RANGES:
        capsys.readouterr()
        with pytest.raises(error, match="^" + re.escape(message) + "$"):
            manager.simulate(first, last, never, None)
        assert "Started simulation" not in capsys.readouterr().out
        assert (stored_files(manager.working_dir()), manager.elapsed_time, positions(liquid, manager)) == before
    # A stored start frame runs on.
    manager.simulate(5, 6, never, None)
    assert records(manager)[0] == (0, 6)


def test_a_start_frame_the_record_lists_over_missing_files_is_refused_with_the_file(errors, manager, liquid):
    # The scene's range raised over frames that were never written; the liquid's own record still ends at 5.
    path = record_path(manager.working_dir())
    with open(path, encoding="utf-8") as file:
        text = file.read()
    raised = text.replace('<CacheInformation first="0" last="5"', '<CacheInformation first="0" last="99"', 1)
    assert raised != text
    with open(path, "w", encoding="utf-8") as file:
        file.write(raised)
    manager.reload_framedata()
    folder = os.path.dirname(frame_path(manager, 5))
    os.remove(frame_path(manager, 4))
    before = stored_files(manager.working_dir())
    for first in (50, 4):
        missing = os.path.join(folder, f"{first:06d}.mxstate")
        with pytest.raises(errors.InvalidFileFormat, match="^" + re.escape(
                f"Cannot start a run from frame {first}: liquid: Cannot load {missing}: No such file or directory "
                "(the stored frames are 0 to 99).") + "$"):
            manager.simulate(first, first + 3, never, None)
        assert stored_files(manager.working_dir()) == before


def test_a_run_replaces_the_frames_stored_after_its_start(manager, liquid):
    # From a stored middle frame: the earlier run's later frames go when the new run starts.
    manager.simulate(2, 3, never, None)
    assert liquid_frames(manager) == [0, 1, 2, 3]
    assert records(manager)[0] == (0, 3)
    # From the start of a scene whose first frames were cropped: a new run, and nothing of the old one beside it.
    manager.crop_left(0.04)
    assert liquid_frames(manager) == [2, 3]
    manager.simulate(0, 1, never, None)
    assert liquid_frames(manager) == [0, 1]
    scene, objects = records(manager)
    assert scene == (0, 1) and objects["liquid"] == (0, 1)
    manager.load_frame(1)
    assert particle_count(liquid, manager) == 64


def stop_by_abort_file(manager, hooks):
    """The run stops before its first step, as a user's abort file stops it."""
    with open(os.path.join(manager.working_dir(), "ABORT.txt"), "w", encoding="utf-8"):
        pass


def fail_first_step(manager, hooks):
    """Every step fails, the run's first among them."""
    hooks.fail_steps_from(manager, 0.0, True)


def no_step(manager, hooks):
    """Single steps prepared and ended without a step."""


RUNS_SAVING_NO_FRAME = [
    ("first step fails from frame 0", 0, fail_first_step, RuntimeError),
    ("first step fails from frame 2", 2, fail_first_step, RuntimeError),
    ("stopped before its first step from frame 0", 0, stop_by_abort_file, None),
    ("stopped before its first step from frame 4", 4, stop_by_abort_file, None),
    ("single steps without a step from frame 3", 3, no_step, None),
]


@pytest.mark.parametrize("first, end, raised", [case[1:] for case in RUNS_SAVING_NO_FRAME],
                         ids=[case[0] for case in RUNS_SAVING_NO_FRAME])
def test_a_run_that_saves_no_new_frame_leaves_the_frames_after_its_start_as_they_were(hooks, manager, liquid,
                                                                                       capsys, first, end, raised):
    before = stored_data(manager.working_dir())
    end(manager, hooks)
    capsys.readouterr()
    if end is no_step:
        manager.load_frame(first)
        manager.simulate_prepare()
        manager.simulate_cleanup()
    elif raised:
        with pytest.raises(raised):
            manager.simulate(first, 5, never, None)
    else:
        manager.simulate(first, 5, never, None)
    told = capsys.readouterr().out
    assert f"The run saved no frame after frame {first}: the frames stored after it stay as they were." in told
    # Every byte of the folder, the frames, their record and histories, is as it was, and every frame loads.
    assert stored_data(manager.working_dir()) == before
    for frame in range(6):
        manager.load_frame(frame)
        assert particle_count(liquid, manager) == 64
    # A run that saves its first frame replaces them as before.
    hooks.fail_steps_from(manager, float("inf"), True)
    manager.simulate(first, first + 1, never, None)
    assert_record_lists_the_files(manager, list(range(first + 2)))


# A child's start: a small liquid scene saved as NAME in the folder given first, run 0-5, "saved" said; it goes on
# once a line comes in.
SAVED_SMALL_RUN = """
    import os, signal, sys, threading, time
    import _merixpy as mx, _merixpy_testhooks as hooks
    mx.prepare_core()
    mx.bootstrap_core()
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    hooks.set_property(liquid, "spacing", 0.05)
    for axis in "XYZ":
        hooks.set_property(source, "scale" + axis, 0.2)
    assert manager.save_scene_as(NAME, sys.argv[1], False, False, 0.0, 1, True)
    manager.simulate(0, 5, lambda: False, None)
    print("saved", flush=True)
    sys.stdin.readline()
"""

KILLED_IN_FIRST_STEP = SAVED_SMALL_RUN.replace("NAME", '"killed"') + """
    first = int(sys.argv[2])
    hooks.hold_steps_from(manager, first / 50)

    def kill():
        while not hooks.steps_held():
            time.sleep(0.005)
        os.kill(os.getpid(), signal.SIGKILL)

    threading.Thread(target=kill, daemon=True).start()
    manager.simulate(first, 5, lambda: False, None)
"""


@pytest.mark.parametrize("first", [0, 3])
def test_a_run_killed_in_its_first_step_leaves_the_frames_after_its_start_as_they_were(run_script, tmp_path, first):
    import subprocess
    import textwrap

    from conftest import script_env

    folder = tmp_path / "run"
    folder.mkdir()
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILLED_IN_FIRST_STEP), str(folder), str(first)],
                             env=script_env(home), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert "saved\n" in iter(child.stdout.readline, "")
    data = folder / "killed"
    before = stored_data(folder)
    child.stdin.write("\n")
    child.stdin.flush()
    assert child.wait(timeout=120) == -9
    # The killed run had saved its start frame again over held files: the journal that holds them is there.
    assert (data / "stored_data.journal").exists()
    opened = run_script(f"""
        import _merixpy as mx
        mx.prepare_core()
        mx.bootstrap_core()
        manager = mx.load_scene({str(folder / "killed.mxscene")!r}, False)
        for frame in range(6):
            manager.load_frame(frame)
        print("loaded", flush=True)
    """)
    assert "loaded" in opened.stdout
    told = opened.stdout + opened.stderr
    assert (f"The replacement of the frames after a run's start in {data} was cut short before its commit point: its "
            in told and "held files have their content back" in told), told
    # Every byte of the scene file, the frames, their record and histories is as the earlier run left them.
    assert stored_data(folder) == before


HELD_IN_FIRST_STEP = SAVED_SMALL_RUN.replace("NAME", '"held"') + """
    hooks.hold_steps_from(manager, 0.0)

    def release():
        while not hooks.steps_held():
            time.sleep(0.005)
        print("held", flush=True)
        sys.stdin.readline()
        hooks.release_held_steps()

    threading.Thread(target=release, daemon=True).start()
    manager.simulate(0, 5, lambda: False, None)
    print("done", flush=True)
"""

OPENS_THE_SCENE = """
    import sys
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    manager = mx.load_scene(sys.argv[1], False)
    print("opened", flush=True)
    # Told once the run has ended: the frames it saved after the opening are in the record read again.
    sys.stdin.readline()
    manager.reload_framedata()
    for frame in range(6):
        manager.load_frame(frame)
    print("loaded", flush=True)
"""


def test_other_processes_wait_for_a_run_in_its_first_step_or_are_told_why_a_frame_is_refused(mx, errors, tmp_path):
    """While a run from frame 0 over frames 0-5 is held in its first step, its later frames are held too: a scene
    another process opened before is refused each frame load with the reason, an opening in another process waits
    for the run's first frame, and once it has been saved both read the new run's frames, none of the old."""
    import subprocess
    import textwrap

    from conftest import script_env

    folder = tmp_path / "run"
    folder.mkdir()
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    env = script_env(home)
    path = str(folder / "held.mxscene")
    run = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HELD_IN_FIRST_STEP), str(folder)], env=env,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    opener = None
    try:
        assert "saved\n" in iter(run.stdout.readline, "")
        reader = mx.load_scene(path, False)
        run.stdin.write("\n")
        run.stdin.flush()
        assert "held\n" in iter(run.stdout.readline, "")
        data = folder / "held"
        journal = data / "stored_data.journal"
        assert journal.exists()
        with pytest.raises(errors.InvalidFileFormat, match=re.escape(
                "The stored data are being changed by another process, or a change of theirs was cut short (its "
                f"journal {journal} is there)")):
            reader.load_frame(3)
        opener = subprocess.Popen([sys.executable, "-c", textwrap.dedent(OPENS_THE_SCENE), path], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        told = iter(opener.stdout.readline, "")
        waits = f"The data folder {data} holds a change of its stored data under way in process {run.pid} "
        assert any(waits in line and line.endswith("the opening waits for it to end.\n") for line in told)
        # Still waiting: the run's first frame is not saved.
        assert opener.poll() is None
        run.stdin.write("\n")
        run.stdin.flush()
        assert "done\n" in iter(run.stdout.readline, "")
        assert run.wait(timeout=60) == 0
        rest = opener.communicate("\n", timeout=60)[0]
        assert opener.returncode == 0 and "opened" in rest and "loaded" in rest, rest
    finally:
        for process in (run, opener):
            if process and process.poll() is None:
                process.kill()
                process.wait()
    # The reader loads the new run's frames once it has ended and the record is read again.
    reader.reload_framedata()
    reader.load_frame(5)
    assert not journal.exists()
    assert [name for _, _, names in os.walk(data) for name in names if name.startswith("__")] == []
    gc.collect()
    mx.close_scene(reader)


def step_to(manager, frame):
    """Single steps until the scene's time reaches `frame` (50 frames per second), which the last step saves."""
    while manager.elapsed_time < frame / 50 - 1e-9:
        manager.simulate_step()


def assert_record_lists_the_files(manager, frames):
    assert liquid_frames(manager) == frames
    scene, objects = records(manager)
    assert scene == objects["liquid"] == (frames[0], frames[-1])


STEP_STARTS = [
    # The current frame 5 was deleted: the steps go on from the last frame kept.
    ("crop_right", lambda manager: manager.crop_right(0.041), [0, 1, 2], 2,
     "Single steps start from frame 2, the last stored frame: frame 5 is not stored."),
    # The current frame stays: the steps go on from it.
    ("crop_left", lambda manager: manager.crop_left(0.041), [2, 3, 4, 5], 5, None),
    # Nothing is stored: the steps start a new run from the scene's start, with the source's particles.
    ("reset", lambda manager: manager.reset_simulationdata(), [], 0,
     "Single steps start from frame 0, the scene's start: no frame is stored."),
]


@pytest.mark.parametrize("change, kept, start, told", [case[1:] for case in STEP_STARTS],
                         ids=[case[0] for case in STEP_STARTS])
def test_single_steps_after_a_crop_or_a_reset_go_on_from_a_stored_frame(manager, liquid, capsys, change, kept, start,
                                                                         told):
    change(manager)
    assert liquid_frames(manager) == kept
    capsys.readouterr()
    manager.simulate_prepare()
    assert manager.elapsed_time == pytest.approx(start / 50)
    lines = capsys.readouterr().out.splitlines()
    assert [line for line in lines if line.startswith("Single steps start")] == ([told] if told else [])
    step_to(manager, start + 2)
    manager.simulate_cleanup()
    # The record lists the frames on disk, without a gap, and every one of them loads.
    assert_record_lists_the_files(manager, list(range(kept[0] if kept else 0, start + 3)))
    for frame in liquid_frames(manager):
        manager.load_frame(frame)
        assert particle_count(liquid, manager) == 64


LOADED_STEPS = [
    # A middle frame loaded between the steps: its later frames belong to the run before and go, as simulate from
    # that frame drops them.
    ("middle", 3, [0, 1, 2, 3, 4], "The run goes on from frame 3: the frames 4 to 7 stored after it are replaced."),
    ("first", 0, [0, 1], "The run goes on from frame 0: the frames 1 to 7 stored after it are replaced."),
    # The last stored frame: nothing to replace.
    ("last", 7, [0, 1, 2, 3, 4, 5, 6, 7, 8], None),
]


@pytest.mark.parametrize("frame, kept, told", [case[1:] for case in LOADED_STEPS],
                         ids=[case[0] for case in LOADED_STEPS])
def test_single_steps_from_a_frame_loaded_between_them_replace_the_later_frames(manager, liquid, capsys, frame, kept,
                                                                                told):
    manager.simulate(5, 6, never, None)
    manager.simulate_prepare()
    step_to(manager, 7)
    assert liquid_frames(manager) == list(range(8))
    manager.load_frame(frame)
    capsys.readouterr()
    step_to(manager, frame + 1)
    manager.simulate_cleanup()
    lines = [line for line in capsys.readouterr().out.splitlines() if line.startswith("The run goes on")]
    assert lines == ([told] if told else [])
    # The record and the files agree, also as the record is read again from disk, and every frame it lists loads.
    assert_record_lists_the_files(manager, kept)
    manager.reload_framedata()
    for stored in kept:
        manager.load_frame(stored)
        assert particle_count(liquid, manager) == 64
    with pytest.raises(IndexError, match=f"^Frame {kept[-1] + 1} is not stored"):
        manager.load_frame(kept[-1] + 1)


def assert_refused_keeping_the_data(manager, call, message):
    before = stored_data(manager.working_dir())
    with pytest.raises(IndexError, match="^" + re.escape(message) + "$"):
        call()
    assert stored_data(manager.working_dir()) == before


def test_single_steps_from_a_frame_a_crop_deleted_are_refused_and_change_nothing(hooks, manager, liquid):
    # crop_left deleted the current frame: going on from the first kept one would replace every frame after it.
    manager.load_frame(1)
    manager.crop_left(0.041)
    assert_refused_keeping_the_data(manager, manager.simulate_prepare,
                                    "Cannot start a run from frame 1: it is not stored (the stored frames are 2 to 5).")
    assert hooks.run_flags(manager.current_scene()) == (False, False)
    # A crop between the steps deletes the frame they go on from: the next step is refused, and simulate_prepare
    # starts them again from the last frame kept.
    manager.load_frame(5)
    manager.simulate_prepare()
    step_to(manager, 6)
    manager.crop_right(0.081)
    assert_refused_keeping_the_data(manager, manager.simulate_step,
                                    "Cannot step on from frame 6: it is not stored (the stored frames are 2 to 4); start "
                                    "the run again from a stored frame.")
    manager.simulate_prepare()
    step_to(manager, 5)
    manager.simulate_cleanup()
    assert_record_lists_the_files(manager, [2, 3, 4, 5])


def test_a_run_from_a_frame_that_cannot_be_read_does_not_start(errors, manager, liquid, capsys):
    damage(frame_path(manager, 3))
    before = stored_files(manager.working_dir())
    capsys.readouterr()
    with pytest.raises(errors.InvalidFileFormat,
                       match=f"^Cannot start a run from frame 3: Error while reading file: {frame_path(manager, 3)}: "):
        manager.simulate(3, 5, never, None)
    assert stored_files(manager.working_dir()) == before
    assert not any("Done simulating" in line for line in capsys.readouterr().out.splitlines())
    # The step-wise run refuses as well.
    with pytest.raises(errors.InvalidFileFormat, match="^Cannot start a run from frame 3: "):
        manager.simulate_prepare()
    assert stored_files(manager.working_dir()) == before


def test_post_processing_stops_at_a_frame_that_cannot_be_read_and_says_how_far_it_came(errors, hooks, manager,
                                                                                       liquid, capsys):
    damage(frame_path(manager, 3))
    capsys.readouterr()
    with pytest.raises(errors.InvalidFileFormat,
                       match=r"^Error while reading file: .*000003\.mxstate: .+ Post-processing stopped after 2 of 5 "
                             r"frames\.$"):
        manager.post_process(0, 5, [], never, None)
    assert hooks.run_flags(manager.current_scene()) == (False, False)
    assert not any("Done post-processing" in line for line in capsys.readouterr().out.splitlines())
    # A damaged first frame: nothing is done.
    with pytest.raises(errors.InvalidFileFormat, match=r"Post-processing stopped after 0 of 2 frames\.$"):
        manager.post_process(3, 5, [], never, None)


def test_a_frame_that_cannot_be_written_raises_after_the_run_is_finished(hooks, manager, liquid, capsys):
    # A folder in the place of frame 4: the frame cannot be replaced.
    path = frame_path(manager, 4)
    os.remove(path)
    os.mkdir(path)
    manager.load_frame(2)
    capsys.readouterr()
    for _ in range(2):
        with pytest.raises(RuntimeError, match=f"^Writing solver data to disk failed for file location: {path} "
                                               r"\(a folder is in its place\) "
                                               r"Simulation stopped after 1 of 3 frames\.$"):
            manager.simulate(2, 5, never, None)
        assert hooks.run_flags(manager.current_scene()) == (False, False)
        manager.load_frame(2)
    os.rmdir(path)
    manager.simulate(2, 5, never, None)
    assert "Done simulating  3  frames." in capsys.readouterr().out.splitlines()


def test_a_run_stopped_by_a_frame_it_cannot_write_keeps_no_statistics_after_its_last_saved_frame(
        hooks, manager, liquid, tmp_path):
    path = frame_path(manager, 4)
    os.remove(path)
    os.mkdir(path)
    manager.load_frame(2)
    with pytest.raises(RuntimeError, match="Simulation stopped after 1 of 3 frames"):
        manager.simulate(2, 5, never, None)
    scene = manager.current_scene()
    table = tmp_path / "history.csv"
    scene.write_statistics_to_csv(str(table), False)
    times = [float(line.split(";")[0]) for line in table.read_text().splitlines()[1:] if line]
    # Frame 3 (0.06 s at 50 frames per second) was the last one saved; the steps towards frame 4 left no rows.
    assert times and times[-1] == pytest.approx(0.06, abs=1e-6)
    [history] = glob.glob(os.path.join(manager.working_dir(), "**", "scene.stats"), recursive=True)
    with open(history, "rb") as file:
        _, _, rows, _, last = struct.unpack("<IIIff", file.read(20))
    assert rows == len(times) and last == pytest.approx(0.06, abs=1e-6)
    os.rmdir(path)


@pytest.mark.parametrize("crop", ["crop_left", "crop_right"])
@pytest.mark.parametrize("time", [math.nan, math.inf, -math.inf])
def test_deleting_at_a_time_that_is_no_number_is_refused(manager, liquid, crop, time):
    before = stored_files(manager.working_dir())
    with pytest.raises(ValueError, match="not finite"):
        getattr(manager, crop)(time)
    assert stored_files(manager.working_dir()) == before


REFUSED_CROPS = [
    ("crop_right", -1.0, "Cannot delete simulation data after -1 s: the scene's time starts at 0 s."),
    ("crop_left", -0.5, "Cannot delete simulation data before -0.5 s: the scene's time starts at 0 s."),
    ("crop_left", 1e308, "Cannot delete simulation data before 1e+308 s: the stored frames are 0 to 5 (0 s to 0.1 s), "
                         "and none would stay. Reset the simulation data to delete every frame."),
    # Frame 6 at 50 frames per second.
    ("crop_left", 0.12, "Cannot delete simulation data before 0.12 s: the stored frames are 0 to 5 (0 s to 0.1 s), "
                        "and none would stay. Reset the simulation data to delete every frame."),
]


def test_a_crop_before_0_s_or_past_every_stored_frame_is_refused_and_a_crop_lists_the_frames_it_keeps(
        manager, liquid):
    before = stored_files(manager.working_dir())
    for crop, time, message in REFUSED_CROPS:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            getattr(manager, crop)(time)
        assert stored_files(manager.working_dir()) == before
    # Within the last frame crop_left keeps that frame alone, and the record lists it alone.
    manager.crop_left(0.11)
    assert liquid_frames(manager) == [5]
    scene, objects = records(manager)
    assert scene == (5, 5) and objects["liquid"] == (5, 5)
    assert set(objects.values()) <= {(5, 5), (-1, 0)}, objects
    with pytest.raises(ValueError, match="^" + re.escape(
            "Cannot delete simulation data after 0.02 s: the stored frames are 5 to 5 (0.1 s to 0.1 s), and none "
            "would stay.")):
        manager.crop_right(0.02)
    manager.load_frame(5)
    assert particle_count(liquid, manager) == 64


def test_a_frame_record_that_cannot_be_read_refuses_every_write_and_names_the_record(
        mx, errors, hooks, manager, liquid, tmp_path, capsys):
    assert manager.save_scene_as("kept", str(tmp_path), False, False, 0.0, 1, True)
    hooks.delete_scene(manager)
    path = record_path(str(tmp_path / "kept"))
    with open(path, "rb") as file:
        sound = file.read()
    cut = sound[: len(sound) // 2]
    damaged = [
        (None, "it is missing"),
        (b"", "it is empty"),
        (cut, f"line {cut.count(bytes([10])) + 1}: Premature end of document"),
        (sound.replace(b'first="0" last="5"', b'first="5" last="2"', 1),
         "it lists the frames 5 to 2, which are no range of frames"),
        (sound.replace(b'first="0"', b'first="x"', 1),
         '"first" of the element "CacheInformation" at line 2 is "x", no frame number'),
    ]
    for text, cause in damaged:
        if text is None:
            os.remove(path)
        else:
            with open(path, "wb") as file:
                file.write(text)
        capsys.readouterr()
        opened = mx.load_scene(str(tmp_path / "kept.mxscene"), False)
        try:
            refusal = f"The frame record {path} cannot be read: {cause}"
            assert refusal in capsys.readouterr().out
            before = stored_files(str(tmp_path))
            for call in (lambda: opened.simulate(6, 8, never, None), lambda: opened.simulate(0, 3, never, None),
                         lambda: opened.crop_right(0.05), lambda: opened.crop_left(0.05),
                         lambda: opened.post_process(0, 5, [], never, None), lambda: opened.load_frame(3),
                         lambda: opened.save_scene_as("copy", str(tmp_path / "copies"), False, False, 0.0, 1, True),
                         lambda: opened.save_scene_as("kept", str(tmp_path), False, False, 0.0, 1, True)):
                with pytest.raises(errors.InvalidFileFormat, match="^" + re.escape(refusal) + ".*, and the scene's "
                                   "data holds frames \\(.+\\)\\. Their range is not known"):
                    call()
            assert not (tmp_path / "copies").exists()
            assert "Started" not in capsys.readouterr().out
            assert stored_files(str(tmp_path)) == before
            # The record restored and read again, the frames load and a run goes on.
            with open(path, "wb") as file:
                file.write(sound)
            opened.reload_framedata()
            opened.load_frame(3)
            assert particle_count(opened.current_scene().find_object("liquid"), opened) == 64
        finally:
            gc.collect()
            mx.close_scene(opened)
    # A reset deletes every frame, and the scene runs anew.
    os.remove(path)
    opened = mx.load_scene(str(tmp_path / "kept.mxscene"), False)
    try:
        opened.reset_simulationdata()
        opened.simulate(0, 1, never, None)
        opened.load_frame(1)
        assert particle_count(opened.current_scene().find_object("liquid"), opened) == 64
    finally:
        gc.collect()
        mx.close_scene(opened)


def test_the_files_of_a_first_frame_that_has_no_record_are_written_anew_by_the_next_run(
        mx, hooks, manager, liquid, tmp_path, capsys):
    # What a first frame that was not written whole leaves: files of frame 0, no record.
    assert manager.save_scene_as("first", str(tmp_path), False, False, 0.0, 1, True)
    hooks.delete_scene(manager)
    data = str(tmp_path / "first")
    os.remove(record_path(data))
    for path in glob.glob(os.path.join(data, "**", "[0-9]" * 6 + ".*"), recursive=True):
        if int(os.path.basename(path)[:6]) != 0:
            os.remove(path)
    capsys.readouterr()
    opened = mx.load_scene(str(tmp_path / "first.mxscene"), False)
    try:
        assert "the scene counts as never run, and its next run from frame 0 writes them anew." in capsys.readouterr().out
        with pytest.raises(IndexError, match="the scene holds no frame"):
            opened.load_frame(0)
        opened.simulate(0, 2, never, None)
        opened.load_frame(2)
        assert particle_count(opened.current_scene().find_object("liquid"), opened) == 64
    finally:
        gc.collect()
        mx.close_scene(opened)


def test_a_damaged_record_of_deleted_particles_opens_the_scene_with_a_warning(mx, hooks, manager, liquid, tmp_path,
                                                                              capsys):
    assert manager.save_scene_as("stored", str(tmp_path), False, False, 0.0, 1, True)
    hooks.delete_scene(manager)
    (record,) = glob.glob(os.path.join(str(tmp_path), "stored", "**", "liquid", "deleted.mxstate"), recursive=True)
    damage(record)
    capsys.readouterr()
    reopened = mx.load_scene(str(tmp_path / "stored.mxscene"), False)
    try:
        assert reopened.current_scene() is not None
        out = capsys.readouterr().out
        assert f"Could not read deleted particles data from : {record} (" in out
        assert "Exception on scene loading" not in out
        reopened.load_frame(4)
        liquid = reopened.current_scene().find_object("liquid")
        assert particle_count(liquid, reopened) == 64
        # A run from here says what the record lacks, and writes a readable one.
        reopened.simulate(4, 5, never, None)
        assert "the records of particles deleted before" in capsys.readouterr().out
    finally:
        gc.collect()
        mx.close_scene(reopened)


def test_a_data_folder_that_cannot_be_made_fails_save_scene_as(manager, liquid, tmp_path):
    # A file where the data folder of "blocked" goes.
    (tmp_path / "blocked").write_text("not a folder")
    assert manager.save_scene_as("blocked", str(tmp_path), False, False, 0.0, 1, True) is False
    assert not (tmp_path / "blocked.mxscene").exists()
    assert (tmp_path / "blocked").read_text() == "not a folder"
    assert manager.save_scene_as("free", str(tmp_path), False, False, 0.0, 1, True) is True


@pytest.fixture
def solid_and_surface(hooks, manager, tmp_path):
    """The liquid's scene with a dynamic block beside it and a mesher of the liquid's surface, simulated over frames 0
    to 5 and saved as "stored" in its own folder."""
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    # A closed cuboid, whose inertia is a formula: an open box's is sampled from its mesh at each run's start.
    block = scene.create_object("Cuboid", "block")
    scene.create_object("Merix Mesher", "surface")
    assert hooks.set_property(liquid, "spacing", 0.05)
    for axis in "XYZ":
        assert hooks.set_property(source, "scale" + axis, 0.2)
        assert hooks.set_property(block, "scale" + axis, 0.2)
    assert hooks.set_property(block, "positionX", 1.0)
    meta = block.metautil
    assert meta.set_property_enum(meta.property_index("rigid type"), "dynamic")
    manager.simulate(0, 5, never, None)
    assert manager.save_scene_as("stored", str(tmp_path), False, False, 0.0, 1, True)
    hooks.delete_scene(manager)
    return tmp_path


@pytest.mark.parametrize("pattern, cause", [
    (os.path.join("RigidData", "000003.*"), "The rigid state file is cut short: 52 bytes after its header are no "
                                            "whole number of 128-byte records."),
    (os.path.join("surface", "000003.ply"), ".+"),
], ids=["rigid state", "surface mesh"])
def test_a_solid_or_mesh_frame_that_cannot_be_read_refuses_the_frame_and_a_run_from_it(
        mx, errors, solid_and_surface, pattern, cause):
    folder = str(solid_and_surface)
    (path,) = glob.glob(os.path.join(folder, "stored", "**", pattern), recursive=True)
    damage(path)
    before = stored_data(folder)
    reopened = mx.load_scene(os.path.join(folder, "stored.mxscene"), False)
    try:
        with pytest.raises(errors.InvalidFileFormat, match=f"^Error while reading file: {path}: {cause}"):
            reopened.load_frame(3)
        with pytest.raises(errors.InvalidFileFormat,
                           match=f"^Cannot start a run from frame 3: Error while reading file: {path}: {cause}"):
            reopened.simulate(3, 5, never, None)
        assert stored_data(folder) == before
        reopened.load_frame(4)
        reopened.simulate(4, 5, never, None)
    finally:
        gc.collect()
        mx.close_scene(reopened)


def checked_frame_offsets(data):
    """Byte offsets of each part of a liquid's frame file (signature, then a checked buffer stream): the signature,
    the version word, the digest, the length, the counts, each record's header, its first, middle and last data
    byte, and the last byte of the file."""
    offsets = list(range(0, 32, 3)) + [len(data) - 1]
    version, _, length, records, _ = struct.unpack_from("<iQQII", data, 4)
    assert version == 59 and length == len(data) - 24
    at = 32
    for _ in range(records):
        _, byte_count, _, name_length = struct.unpack_from("<IqII", data, at)
        start = at + 20 + name_length
        offsets += [at, at + 4, at + 12, at + 16, start, start + byte_count // 2, start + byte_count - 1]
        at = start + byte_count
    assert at == len(data)
    return sorted(set(offsets))


def rigid_state_offsets(data):
    """The header's magic, version, record size, reserved word and digest, and every 16th byte of the records."""
    assert data[:4] == b"MXRS" and struct.unpack_from("<I", data, 4)[0] == 3
    return list(range(0, 24, 3)) + list(range(24, len(data), 16)) + [len(data) - 1]


@pytest.mark.parametrize("pattern, offsets, cached", [
    (os.path.join("liquid", "000003.mxstate"), checked_frame_offsets, False),
    # The solids' states are read into their caches at the scene's first frame load: each damage is seen by a scene
    # opened after it.
    (os.path.join("RigidData", "000003.mxrigidstate"), rigid_state_offsets, True),
], ids=["liquid frame", "rigid state"])
def test_a_flipped_bit_or_a_cut_anywhere_in_a_frame_file_makes_load_frame_raise_naming_it(
        mx, errors, solid_and_surface, pattern, offsets, cached):
    folder = str(solid_and_surface)
    (path,) = glob.glob(os.path.join(folder, "stored", "**", pattern), recursive=True)
    with open(path, "rb") as file:
        original = file.read()
    damaged = [(f"bit {bit} of byte {offset}", original[:offset] + bytes([original[offset] ^ (1 << bit)])
                + original[offset + 1:]) for offset in offsets(original) for bit in (0, 7)]
    damaged += [(f"cut at {length}", original[:length])
                for length in sorted({0, 3, 4, 8, 20, 24, 40, len(original) // 2, len(original) - 1})]
    refused = re.escape(f"Error while reading file: {path}: ")
    reopened = None
    try:
        for what, data in damaged:
            if reopened is None or cached:
                if reopened is not None:
                    mx.close_scene(reopened)
                    reopened = None
                with open(path, "wb") as file:
                    file.write(original)
                reopened = mx.load_scene(os.path.join(folder, "stored.mxscene"), False)
                if not cached:
                    reopened.load_frame(3)
            with open(path, "wb") as file:
                file.write(data)
            if not cached:
                reopened.load_frame(4)
            with pytest.raises(errors.InvalidFileFormat, match=f"^{refused}"):
                reopened.load_frame(3)
                pytest.fail(f"{what} loaded")
        with pytest.raises(errors.InvalidFileFormat, match=f"^Cannot start a run from frame 3: {refused}"):
            reopened.simulate(3, 5, never, None)
    finally:
        with open(path, "wb") as file:
            file.write(original)
        gc.collect()
        if reopened is not None:
            mx.close_scene(reopened)


def test_a_frame_of_the_layout_without_a_digest_loads_as_before(manager, liquid):
    """Frames written by earlier versions (version 56, no digest) load the same particles."""
    manager.load_frame(3)
    expected = positions(liquid, manager)
    path = frame_path(manager, 3)
    as_unchecked(path)
    manager.load_frame(4)
    manager.load_frame(3)
    assert positions(liquid, manager) == expected
