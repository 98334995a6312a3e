"""Scenes of one process made, run and closed from several Python threads, and the interpreter's end while a run goes
on. A close that waits for another scene's run closes the scene it was given, whatever other threads make or close
meanwhile, and two closes that wait at once close their own scenes; threads that make, run and close scenes in any
order end without an error; a run on another thread when the interpreter ends (a daemon thread, sys.exit, an uncaught
exception, Ctrl-C during a join) stops at its next step as a cancel stops it, keeps its whole frames, and the process
ends with Python's own exit status."""

import gc
import glob
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time
import xml.etree.ElementTree as ElementTree

import pytest

from conftest import script_env
from tank_scenes import liquid_tank
from test_jobs import never

CLOSED = r"^The scene of this manager was closed \(close_scene\); open a scene with load_scene or new_scene\.$"
BUSY = r"^The scene is busy with a running job\.$"
NOT_OPEN = r"^The scene manager is not open\.$"
ENDING = "The interpreter is ending: the work of scenes still under way on other threads stops at its next step."
# What a crash or an abort leaves in the output.
CRASH = re.compile(r"AddressSanitizer|runtime error:|Segmentation|terminate called|pure virtual|Fatal Python error|"
                   r"Scene not set|exception not rethrown")

# The scripts of the child processes take the tests' tank from this folder.
TANK = f"""
import sys
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from tank_scenes import liquid_tank


def tank(mx, hooks, folder, cells):
    return liquid_tank(mx, hooks, folder, cells)[0]
"""


def tank(mx, hooks, folder, cells):
    return liquid_tank(mx, hooks, folder, cells)[0]


def waits_told(out):
    return re.findall(r'Scene "(.*?)" waits for Scene "(.*?)" to finish', out)


def close(mx, *managers):
    gc.collect()
    for manager in managers:
        mx.close_scene(manager)


def start_run(manager, last):
    """Runs frames 0 to last of the manager on a thread; returns, once the run reported, the thread, the list that
    gets its errors and the event that cancels it."""
    running, stop = threading.Event(), threading.Event()
    errors = []

    def run():
        try:
            manager.simulate(0, last, stop.is_set, lambda *status: running.set())
        except Exception as error:  # noqa: BLE001 - every error fails the test
            errors.append(repr(error))
        running.set()

    thread = threading.Thread(target=run)
    thread.start()
    running.wait()
    return thread, errors, stop


def on_thread(action):
    """Runs action on a thread; returns the thread and the list that gets its error."""
    errors = []

    def run():
        try:
            action()
        except Exception as error:  # noqa: BLE001 - every error fails the test
            errors.append(repr(error))

    thread = threading.Thread(target=run)
    thread.start()
    return thread, errors


def wait_until(condition, what, seconds=60):
    """Polls condition until it holds; fails naming what was awaited after `seconds`."""
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not seen within {seconds} s"
        time.sleep(0.02)


def is_busy(manager):
    """Whether the manager refuses its calls as busy (a close of it waits)."""
    try:
        manager.path()
    except RuntimeError as error:
        return re.match(BUSY, str(error)) is not None
    return False


@pytest.mark.parametrize("new_scenes", [1, 8])
def test_a_close_that_waits_closes_its_scene_while_other_threads_make_and_close_scenes(
        mx, hooks, tmp_path, capsys, new_scenes):
    running = tank(mx, hooks, tmp_path / "running", (6, 6, 6))
    closing = tank(mx, hooks, tmp_path / "closing", (4, 4, 4))
    kept = tank(mx, hooks, tmp_path / "kept", (4, 4, 4))
    closing_path, running_path, kept_path = closing.path(), running.path(), kept.path()
    # The run lasts until the test stops it, however slow the machine.
    thread, errors, stop = start_run(running, 400)
    capsys.readouterr()
    closer, close_errors = on_thread(lambda: close(mx, closing))
    wait_until(lambda: is_busy(closing), "the close waits")
    # While it waits the scene is busy: a second close and its calls are refused, naming nothing else.
    with pytest.raises(RuntimeError, match=BUSY):
        mx.close_scene(closing)
    with pytest.raises(RuntimeError, match=BUSY):
        closing.path()
    # Meanwhile new scenes come (each one's entry moves the others) and go (each close waits too).
    made = [mx.new_scene() for _ in range(new_scenes)]
    gone, gone_errors = on_thread(lambda: close(mx, *made[::2]))
    wait_until(lambda: is_busy(made[0]), "the other close waits")
    stop.set()
    closer.join()
    gone.join()
    thread.join()
    out = capsys.readouterr().out
    assert (errors, close_errors, gone_errors) == ([], [], [])
    assert (closing_path, running_path) in waits_told(out)
    with pytest.raises(RuntimeError, match=CLOSED):
        closing.path()
    with pytest.raises(ValueError, match=NOT_OPEN):
        mx.close_scene(closing)
    # The others are the scenes they were.
    assert (running.path(), kept.path()) == (running_path, kept_path)
    for manager in made[::2]:
        with pytest.raises(RuntimeError, match=CLOSED):
            manager.path()
    assert all(manager.current_scene() is not None for manager in made[1::2])
    close(mx, running, kept, *made[1::2])


class CallsOnAnnouncement:
    """Standard output that, at the first line starting with `prefix`, runs each call on another thread and waits for
    it: the other thread's calls land between the engine's turn of a job and its end. Keeps what each call gave."""

    def __init__(self, stream, prefix, calls):
        self.stream, self.prefix, self.calls, self.results = stream, prefix, calls, []

    def write(self, text):
        if text.startswith(self.prefix) and self.calls:
            calls, self.calls = self.calls, []
            for call in calls:
                thread, errors = on_thread(lambda: self.results.append(call()))
                thread.join()
                self.results.extend(errors)
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()


@pytest.mark.parametrize("job", ["simulate", "post_process"])
def test_another_threads_calls_are_refused_from_a_jobs_turn_to_its_end(mx, hooks, tmp_path, monkeypatch, job):
    """A run or pass announces itself after it got the engine's turn, with the interpreter lock free for other threads
    meanwhile: a reset or crop of its scene from another thread then is refused as busy, not done under the job."""
    manager = tank(mx, hooks, tmp_path / "tank", (4, 4, 4))
    if job == "post_process":
        manager.simulate(0, 3, never, None)
    calls = [manager.reset_simulationdata, lambda: manager.crop_left(0.02)]
    prefix = "Started simulation" if job == "simulate" else "Started post-processing"
    out = CallsOnAnnouncement(sys.stdout, prefix, calls)
    monkeypatch.setattr(sys, "stdout", out)
    if job == "simulate":
        manager.simulate(0, 3, never, None)
    else:
        manager.post_process(0, 3, [], never, None)
    monkeypatch.undo()
    assert out.calls == [] and len(out.results) == 2, out.results
    assert all("The scene is busy with a running job." in result for result in out.results), out.results
    # The frames the job ran over stay: no reset or crop took them.
    stored = glob.glob(os.path.join(manager.working_dir(), "SimData", "**", "[0-9]*.mxstate"), recursive=True)
    assert sorted(os.path.basename(path) for path in stored if "liquid" in path) \
        == [f"{frame:06d}.mxstate" for frame in range(4)], stored
    close(mx, manager)


def point_cloud_csv(path):
    """Points 5 cm apart in a 0.5 m cube, all moving at (1, 2, 0) m/s."""
    lines = ["PositionX,PositionY,PositionZ,u,v,w"]
    lines += [f"{0.05 * i},{0.05 * j},{0.05 * k},1,2,0" for i in range(10) for j in range(10) for k in range(10)]
    path.write_text("\n".join(lines))
    return str(path)


def csv_files(folder, name):
    return sorted(glob.glob(os.path.join(folder, "**", name, "*.csv"), recursive=True))


def start_scene_job(mx, hooks, manager, liquid, job, tmp_path):
    """The job's call (taking the cancel check and the status callback), what the job leaves for the test to check
    (a function of nothing returning a list of (file, rows) or sizes), and whether it clamps its frames (it names them
    before its turn)."""
    scene = manager.current_scene()
    if job == "CSV export":
        return ((lambda cancel, status: liquid.export_sample_data_to_csv(0, 1000, cancel, status)),
                lambda: [len(open(path).readlines()) for path in csv_files(manager.working_dir(), "liquid")], True)
    if job == "EnSight export":
        folder = tmp_path / "ensight"
        folder.mkdir()
        return ((lambda cancel, status: liquid.export_sample_data_to_ensight(
                    0, 1000, str(folder), True, False, ["Velocity"], cancel, status)),
                lambda: [os.path.getsize(path) for path in sorted(glob.glob(str(folder / "*.geo*")))], True)
    if job == "sensor export":
        sensor = scene.create_object("Force sensor", "force")
        mx.connect_objects(scene.find_object("tank"), sensor, "TriangleMesh", "TriangleMesh")
        return ((lambda cancel, status: sensor.export_sample_data_to_csv(0, 1000, False, ["Pressure"], cancel,
                                                                         status)),
                lambda: [len(open(path).readlines()) for path in csv_files(manager.working_dir(), "force")], True)
    if job == "rendering":
        renderer = scene.create_object("Merix renderer", "renderer")
        assert hooks.set_property(renderer, "imageWidth", 16) and hooks.set_property(renderer, "imageHeight", 9)
        camera = scene.create_object("Camera", "camera")
        assert hooks.set_property(camera, "positionZ", 5.0)
        return ((lambda cancel, status: renderer.render(0, 6, [camera], cancel, status)),
                lambda: [os.path.basename(path) for path in sorted(
                    glob.glob(os.path.join(manager.working_dir(), "**", "camera", "*.png"), recursive=True))], False)
    cloud = scene.create_object("Point cloud resource", "cloud")
    path = point_cloud_csv(tmp_path / "cloud.csv")
    return ((lambda cancel, status: cloud.import_from_csv(path, ",", cancel, status)),
            lambda: [name for _, _, names in os.walk(manager.working_dir()) for name in names
                     if name.endswith(".mxf")], False)


@pytest.mark.parametrize("job", ["CSV export", "EnSight export", "sensor export", "rendering", "point cloud import"])
def test_a_scene_is_held_by_its_export_rendering_or_import_from_its_call_to_its_end(
        mx, hooks, tmp_path, monkeypatch, job):
    """Other threads' calls that change the scene are refused as busy before the job's turn (while it names the frames
    it clamps) and while it runs, as they are during a run, and so is a call of the job's own status callback; the
    job's files are those of every stored frame, whole."""
    manager, liquid = liquid_tank(mx, hooks, tmp_path / "tank", (4, 4, 4))
    manager.simulate(0, 6, never, None)
    scene = manager.current_scene()
    box, meta = scene.find_object("tank"), liquid.metautil
    spacing = meta.property_index("spacing")
    call, results, clamps = start_scene_job(mx, hooks, manager, liquid, job, tmp_path)
    before = results()
    calls = {
        "crop_left": lambda: manager.crop_left(0.02),
        "crop_right": lambda: manager.crop_right(0.1),
        "reset_simulationdata": manager.reset_simulationdata,
        "set_property_double": lambda: meta.set_property_double(spacing, 0.04),
        "create_object": lambda: scene.create_object("Box", "another"),
        "delete_object": lambda: scene.delete_object(box),
        "save_scene": manager.save_scene,
        "save_scene_as": lambda: manager.save_scene_as("copy", str(tmp_path), False, False, 0.0, 1, True),
        "close_scene": lambda: mx.close_scene(manager),
    }

    def on_other_threads():
        refused = {}
        for name, action in calls.items():
            thread, errors = on_thread(action)
            thread.join()
            refused[name] = bool(errors) and "The scene is busy with a running job." in errors[0]
        return refused

    seen = {}

    def status(percent, value, done):
        if not done and "running" not in seen:
            seen["running"] = on_other_threads()
            try:
                manager.crop_right(0.1)
                seen["own callback"] = "crop_right ran"
            except RuntimeError as error:
                seen["own callback"] = str(error)

    class Announcement:
        def write(self, text):
            if text.startswith("The frames ") and " are clamped to " in text and "before its turn" not in seen:
                seen["before its turn"] = on_other_threads()
            return sys.__stdout__.write(text)

        def flush(self):
            sys.__stdout__.flush()

    monkeypatch.setattr(sys, "stdout", Announcement())
    call(never, status)
    monkeypatch.undo()
    everything = dict.fromkeys(calls, True)
    assert seen.pop("running") == everything
    if clamps:
        assert seen.pop("before its turn") == everything
    assert seen == {"own callback": "The scene is busy with a running job."}
    # Nothing changed under the job: the frames, the objects and the setting are those it began with.
    assert scene.view_frame_range() == (0, 6)
    assert scene.find_object("another") is None and scene.find_object("tank") is not None
    assert meta.get_property_double(spacing) == 0.05
    made = results()
    if job == "EnSight export":
        # One geometry file per frame, each of all 64 particles.
        assert len(made) == 7 and len(set(made)) == 1, made
    elif job.endswith("export"):
        # One file per frame, each with rows below its header.
        assert len(made) == 7 and min(made) > 1, made
    elif job == "rendering":
        assert made == [f"{frame:06d}.png" for frame in range(7)]
    else:
        assert made and not before
    del scene, box, meta
    close(mx, manager)


@pytest.mark.parametrize("order", ["made first closes first", "made last closes first"])
def test_two_closes_that_wait_at_once_close_their_own_scenes(mx, hooks, tmp_path, capsys, order):
    running = tank(mx, hooks, tmp_path / "running", (6, 6, 6))
    first, second, kept = (tank(mx, hooks, tmp_path / name, (4, 4, 4)) for name in ("first", "second", "kept"))
    closing = [first, second] if order == "made first closes first" else [second, first]
    paths = [manager.path() for manager in closing]
    thread, errors, stop = start_run(running, 400)
    capsys.readouterr()
    closers = []
    for manager in closing:
        closers.append(on_thread(lambda manager=manager: close(mx, manager)))
        wait_until(lambda manager=manager: is_busy(manager), "the close waits")
    stop.set()
    for closer, _ in closers:
        closer.join()
    thread.join()
    out = capsys.readouterr().out
    assert errors == [] and [close_errors for _, close_errors in closers] == [[], []]
    assert sorted(waits_told(out)) == sorted((path, running.path()) for path in paths)
    for manager in closing:
        with pytest.raises(RuntimeError, match=CLOSED):
            manager.path()
    assert kept.path().endswith("/kept/tank.mxscene")
    close(mx, running, kept)


@pytest.mark.parametrize("action", ["close_scene", "delete_object", "crop_right", "reset_simulationdata",
                                    "set_property_double"])
def test_a_scene_whose_export_waits_for_another_scenes_run_is_neither_closed_nor_emptied_meanwhile(
        mx, hooks, tmp_path, capsys, action):
    running = tank(mx, hooks, tmp_path / "running", (6, 6, 6))
    exporting = tank(mx, hooks, tmp_path / "exporting", (4, 4, 4))
    exporting.simulate(0, 2, never, None)
    scene = exporting.current_scene()
    liquid = scene.find_object("liquid")
    meta = liquid.metautil
    thread, errors, stop = start_run(running, 400)
    capsys.readouterr()
    exporter, export_errors = on_thread(lambda: liquid.export_sample_data_to_csv(0, 2, never, None))
    told = []
    wait_until(lambda: told.append(capsys.readouterr().out) or waits_told("".join(told)), "the export waits")
    # The export holds the scene while it waits for the turn: its objects, frames and settings stay.
    actions = {
        "close_scene": lambda: close(mx, exporting),
        "delete_object": lambda: scene.delete_object(liquid),
        "crop_right": lambda: exporting.crop_right(0.02),
        "reset_simulationdata": exporting.reset_simulationdata,
        "set_property_double": lambda: meta.set_property_double(meta.property_index("spacing"), 0.04),
    }
    try:
        with pytest.raises(RuntimeError, match=BUSY):
            actions[action]()
    finally:
        stop.set()
    exporter.join()
    thread.join()
    assert (errors, export_errors) == ([], [])
    files = glob.glob(os.path.join(exporting.working_dir(), "**", "*.csv"), recursive=True)
    assert len(files) == 3 and all(len(open(path).readlines()) > 1 for path in files)
    del scene, liquid, meta
    close(mx, running, exporting)


def test_threads_that_make_run_and_close_scenes_in_any_order_end_without_an_error(mx, hooks):
    threads, rounds = 4, 3
    errors = []

    def work(index):
        try:
            for round_ in range(rounds):
                manager = tank(mx, hooks, None, (2, 2, 3))
                if (index + round_) % 3 == 0:
                    manager.simulate(0, 2, never, None)
                    assert manager.elapsed_time > 0
                close(mx, manager)
                with pytest.raises(RuntimeError, match=CLOSED):
                    manager.path()
        except Exception as error:  # noqa: BLE001 - every error fails the test
            errors.append(f"thread {index}: {error!r}")

    workers = [threading.Thread(target=work, args=(index,)) for index in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join(timeout=240)
    assert not any(worker.is_alive() for worker in workers), "deadlock"
    assert errors == []


RUN_ON_THREAD = TANK + """
import os, sys, threading, time
import _merixpy as mx, _merixpy_testhooks as hooks
mx.set_progress_line(False)
manager = tank(mx, hooks, sys.argv[1], (6, 6, 6))
running = threading.Event()

def run():
    manager.simulate(0, 400, lambda: False, lambda *status: running.set())
    print("run returned", flush=True)

thread = threading.Thread(target=run, daemon=sys.argv[2] == "daemon")
thread.start()
running.wait()
print("running", flush=True)
"""


def run_child(tmp_path, code, *args, interrupts=0):
    """Runs code in /usr/bin/python3 with the tests' environment; sends it `interrupts` SIGINTs, 0.3 s apart, from
    half a second after it printed "running". Returns (exit status, stdout, stderr)."""
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True, exist_ok=True)
    child = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=script_env(home), cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if interrupts:
        for line in child.stdout:
            if line.startswith("running"):
                break
        time.sleep(0.5)
        for _ in range(interrupts):
            child.send_signal(signal.SIGINT)
            time.sleep(0.3)
    out, err = child.communicate(timeout=120)
    return child.returncode, out, err


def stored_frames_agree(mx, folder):
    """The scene "tank" saved in folder opens again; the frames its record lists are those on disk, and the last one
    loads. Returns the last one."""
    (record,) = glob.glob(os.path.join(folder, "tank", "**", "frameInfo.xml"), recursive=True)
    root = ElementTree.parse(record).getroot()
    first, last = int(root.get("first")), int(root.get("last"))
    files = glob.glob(os.path.join(folder, "tank", "**", "liquid", "[0-9]*.mxstate"), recursive=True)
    assert sorted(int(os.path.basename(path)[:6]) for path in files) == list(range(first, last + 1))
    manager = mx.load_scene(os.path.join(folder, "tank.mxscene"), False)
    manager.load_frame(last)
    # On a busy machine the interpreter may end before the run completed a frame after the first.
    assert (manager.elapsed_time > 0) == (last > 0), (manager.elapsed_time, last)
    close(mx, manager)
    return last


@pytest.mark.parametrize("end, status", [
    ("", 0),
    ("time.sleep(0.5); sys.exit(3)", 3),
    ("time.sleep(0.5); raise ValueError('the script failed')", 1),
], ids=["the script ends", "sys.exit", "an uncaught exception"])
def test_the_interpreter_ending_stops_the_run_of_a_daemon_thread_at_its_next_step(mx, tmp_path, end, status):
    exit_status, out, err = run_child(tmp_path, RUN_ON_THREAD + end, tmp_path / "scene", "daemon")
    assert exit_status == status, err
    assert not CRASH.search(out + err), out + err
    assert ENDING in out and "Canceled simulation." in out
    if status == 1:
        assert "ValueError: the script failed" in err
    assert stored_frames_agree(mx, tmp_path / "scene") < 400


HELD_UP_CALLBACK = TANK + """
import atexit, queue, sys, threading, time
import _merixpy as mx, _merixpy_testhooks as hooks
mx.set_progress_line(False)
manager = tank(mx, hooks, sys.argv[1], (6, 6, 6))
statuses = queue.Queue(maxsize=1)
read, held, ending = (threading.Event() for _ in range(3))
# Registered after the module's exit function, so it runs before it: the end has begun from here on.
atexit.register(ending.set)

def status(seconds, frame, done):
    if ending.is_set():
        print("status called at the end, done", done, flush=True)
    if read.is_set():
        held.set()
        if sys.argv[2] == "sleeps":
            time.sleep(20)
            print("the callback woke", flush=True)
        else:
            # Nobody reads any more: the second put waits for good.
            statuses.put(frame)
    statuses.put(frame)

threading.Thread(target=lambda: manager.simulate(0, 400, lambda: False, status), daemon=True).start()
for _ in range(3):
    statuses.get()
read.set()
held.wait()
print("held up", flush=True)
"""


@pytest.mark.parametrize("held", ["blocks on a full queue", "sleeps"])
def test_the_interpreters_end_waits_a_bounded_time_for_a_run_whose_status_callback_is_held_up(mx, tmp_path, held):
    """The end stops the run at its next step, calls the callback no more (neither for progress nor with done true),
    waits a few seconds for the call to return and then ends with Python's exit status, the frames whole."""
    exit_status, out, err = run_child(tmp_path, HELD_UP_CALLBACK, tmp_path / "scene", held.split()[0])
    assert exit_status == 0, err
    assert not CRASH.search(out + err), out + err
    assert ENDING in out
    assert "status called at the end" not in out and "the callback woke" not in out, out
    assert "the scenes stay open until the process ends" in err
    assert stored_frames_agree(mx, tmp_path / "scene") < 400


@pytest.mark.parametrize("interrupts", [1, 3])
def test_ctrl_c_during_a_join_raises_keyboard_interrupt_and_the_interpreters_end_stops_the_run(
        mx, tmp_path, interrupts):
    exit_status, out, err = run_child(tmp_path, RUN_ON_THREAD + "thread.join()", tmp_path / "scene", "thread",
                               interrupts=interrupts)
    # Python's own end after an uncaught KeyboardInterrupt.
    assert exit_status == -signal.SIGINT, err
    assert "KeyboardInterrupt" in err
    assert not CRASH.search(out + err), out + err
    assert ENDING in out and "Canceled simulation." in out
    assert stored_frames_agree(mx, tmp_path / "scene") < 400


def test_a_script_that_catches_ctrl_c_cancels_the_run_of_its_thread(mx, tmp_path):
    # After a KeyboardInterrupt in join, join may return at once (Python 3.11): the script waits for its own event.
    code = RUN_ON_THREAD.replace("lambda: False", "stop.is_set").replace(
        'print("run returned", flush=True)', 'print("run returned", flush=True); finished.set()').replace(
        "running = threading.Event()", "running, stop, finished = (threading.Event() for _ in range(3))") \
        + textwrap.dedent("""
            try:
                thread.join()
            except KeyboardInterrupt:
                print("interrupted, cancelling", flush=True)
                stop.set()
                finished.wait()
            print("joined", flush=True)
        """)
    exit_status, out, err = run_child(tmp_path, code, tmp_path / "scene", "thread", interrupts=1)
    assert exit_status == 0, err
    assert not CRASH.search(out + err), out + err
    # The run stops on its cancel function, before the interpreter ends.
    assert out.index("interrupted, cancelling") < out.index("Canceled simulation.") < out.index("run returned") \
        < out.index("joined")
    assert ENDING not in out
    assert stored_frames_agree(mx, tmp_path / "scene") < 400


def test_work_that_would_start_on_another_thread_once_the_interpreter_ends_is_refused(mx, tmp_path):
    # An exit function registered before the module's runs after it: its daemon thread then tries to run and close.
    code = TANK + textwrap.dedent("""
        import atexit, sys, threading
        late, done, seen = threading.Event(), threading.Event(), []

        def after_the_module():
            late.set()
            done.wait(60)
            print("late:", *seen, sep="\\n", flush=True)

        atexit.register(after_the_module)
        import _merixpy as mx, _merixpy_testhooks as hooks
        mx.set_progress_line(False)
        manager = tank(mx, hooks, None, (2, 2, 3))

        def late_work():
            late.wait()
            for name, call in [("simulate", lambda: manager.simulate(0, 1, lambda: False, None)),
                               ("close_scene", lambda: mx.close_scene(manager))]:
                try:
                    call()
                    seen.append(name + " ran")
                except RuntimeError as error:
                    seen.append(f"{name}: {error}")
            done.set()

        threading.Thread(target=late_work, daemon=True).start()
    """)
    exit_status, out, err = run_child(tmp_path, code)
    assert exit_status == 0, err
    assert not CRASH.search(out + err), out + err
    refusal = "The interpreter is ending: no work of a scene starts on this thread any more."
    assert out.splitlines()[-2:] == [f"simulate: {refusal}", f"close_scene: {refusal}"]


def test_a_daemon_thread_that_makes_runs_and_closes_scenes_in_a_loop_ends_with_the_interpreter(mx, tmp_path):
    code = TANK + textwrap.dedent("""
        import sys, threading
        import _merixpy as mx, _merixpy_testhooks as hooks
        mx.set_progress_line(False)
        started = threading.Event()

        def loop():
            while True:
                manager = tank(mx, hooks, None, (2, 2, 3))
                manager.simulate(0, 1, lambda: False, None)
                started.set()
                mx.close_scene(manager)

        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        sys.exit(5)
    """)
    for _ in range(2):
        exit_status, out, err = run_child(tmp_path, code)
        assert exit_status == 5, err
        assert not CRASH.search(out + err), out + err


def test_a_script_whose_first_scene_is_made_on_another_thread_ends_cleanly(tmp_path):
    # That thread made the engine's Qt application, and it has ended when the interpreter ends.
    exit_status, out, err = run_child(tmp_path, textwrap.dedent("""
        import threading
        import _merixpy as mx
        made = []
        thread = threading.Thread(target=lambda: made.extend([mx.new_scene(), mx.new_scene()]))
        thread.start()
        thread.join()
        mx.close_scene(made[0])
        print("closed one of", len(made), flush=True)
    """))
    assert exit_status == 0, err
    assert not CRASH.search(out + err), out + err
    assert out.splitlines()[-1] == "closed one of 2"
