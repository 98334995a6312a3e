"""Processes forked from a script that uses the engine (os.fork, multiprocessing's "fork" start method): a child that
calls the module is refused at once with an error that names the "spawn" start method, which works; a child that only
ends leaves the parent's scenes, untitled folder and lock files alone and waits for none of the parent's work (a job
that another thread of the parent waits for). So does a child forked on a thread of the script, and one forked in a
status callback or cancel check of a run or an export: the job call it is inside raises the refusal at once (or what
its callback raised, sys.exit's SystemExit among them), while the parent's job goes on to its end."""

import glob
import json
import os
import subprocess
import sys

import pytest

from conftest import script_env

FORKED = ('This process was forked (os.fork, or the "fork" start method of multiprocessing) from one that had started '
          'the engine, whose threads and scenes it cannot use: start it with the "spawn" start method of '
          'multiprocessing (multiprocessing.get_context("spawn")) instead.')

# The parent: a saved scene and an untitled one open, optionally a job of the module under way on a thread; then the
# child (argv[2]) and, once it has ended (or after 60 s, killed), what the parent finds of its scenes, as JSON on the
# last line.
PARENT = f"""
import glob, json, multiprocessing, os, sys, threading, time
sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
from tank_scenes import liquid_tank
import _merixpy as mx, _merixpy_testhooks as hooks


def calls_in_child(send, refused=None):
    # Every call that would use the parent's engine or scenes, each on its own.
    refused = refused or {{}}
    for name, call in [("new_scene", mx.new_scene),
                       ("load_scene", lambda: mx.load_scene(saved.path(), False)),
                       ("simulate", lambda: saved.simulate(0, 1, lambda: False, None)),
                       ("path", lambda: saved.path()),
                       ("metautil", lambda: liquid.metautil),
                       ("close_scene", lambda: mx.close_scene(untitled)),
                       ("prepare_core", mx.prepare_core)]:
        try:
            call()
            refused[name] = "ran"
        except RuntimeError as error:
            refused[name] = str(error)
    send(json.dumps(refused))


def new_scene_in_child(connection):
    try:
        manager = mx.new_scene()
        manager.simulate(0, 1, lambda: False, None)
        connection.send("ran: " + str(manager.elapsed_time > 0))
    except RuntimeError as error:
        connection.send(str(error))


def fork_in_job(job, where, how, writing):
    # Runs job(cancel, status), whose status callback or cancel check (`where`) forks once: a run's while its worker
    # waits in a held step (hooks.hold_steps_from), an export's at its end. Under the sanitizer build a fork while
    # another thread allocates can leave the child's allocator locked, whatever the child does. The child returns
    # from the callback (`how`: its job call then raises) or calls sys.exit(0) in it. In the parent: the child's pid,
    # once the job has ended.
    pids = []

    def fork_once(now):
        if pids or not now:
            return
        pids.append(os.fork())
        if pids[0] == 0 and how == "exits":
            sys.exit(0)
        if pids[0] != 0:
            hooks.release_held_steps()

    def status(first, second, done):
        if where.endswith("status callback"):
            fork_once(hooks.steps_held() or (done and "export" in where))

    def cancel():
        if where.endswith("cancel check"):
            fork_once(hooks.steps_held())
        return False

    try:
        job(cancel, status)
    except RuntimeError as error:
        if not pids or pids[0] != 0:
            raise
        calls_in_child(lambda text: os.write(writing, text.encode()), {{"job": str(error)}})
        os.close(writing)
        sys.exit(0)
    return pids[0]


def wait_for(pid, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


if __name__ == "__main__":
    mx.set_progress_line(False)
    folder, child = sys.argv[1], sys.argv[2]
    saved, liquid = liquid_tank(mx, hooks, folder, (4, 4, 4))
    untitled = mx.new_scene()
    written = os.path.join(untitled.working_dir(), "written by the parent")
    open(written, "w").close()
    locks = sorted(glob.glob(os.path.join(folder, "**", "scene.lock"), recursive=True)
                   + glob.glob(os.path.join(untitled.working_dir(), "scene.lock")))
    stop, running, gate = threading.Event(), threading.Event(), threading.Event()
    # A job of the module that waits on a thread until the parent stops it, rather than a run, forked from once the
    # job reported its first step (its thread has started) while its status callback waits for the gate: under the
    # sanitizer build a fork while another thread allocates memory (a run's step, a thread's start) may leave the
    # child's allocator locked (the sanitizer's allocator takes no fork handlers), whatever the child does.
    run = threading.Thread(target=lambda: hooks.run_job(
        stop.is_set, lambda percent, value, done: value == 5 and not done and (running.set() or gate.wait()),
        [("range", 0, 10), ("set", 5, 0), ("wait_abort", 120000, 0)], 1))
    if child == "only ends while a job goes on":
        run.start()
        running.wait()
    if "on a thread" in child:
        # A scene made and closed as well: the child leaves the managers of closed scenes alone too.
        mx.close_scene(mx.new_scene())
    found = {{}}
    if child.startswith("multiprocessing"):
        context = multiprocessing.get_context(child.split()[1])
        receiving, sending = context.Pipe(duplex=False)
        process = context.Process(target=new_scene_in_child, args=(sending,))
        process.start()
        process.join(60)
        if process.is_alive():
            process.kill()
            process.join()
            found["child"] = "hung"
        else:
            found["child"] = (process.exitcode, receiving.recv() if receiving.poll() else None)
    else:
        reading, writing = os.pipe()
        where, _, how = child.partition(": ")
        if where.startswith("in a run's"):
            hooks.hold_steps_from(saved, 0.05)
            pid = fork_in_job(lambda cancel, status: saved.simulate(0, 8, cancel, status), where, how, writing)
            found["frames"] = sorted(os.path.basename(path) for path in glob.glob(
                os.path.join(folder, "**", "liquid", "[0-9]*.mxstate"), recursive=True))
        elif where.startswith("in an export's"):
            saved.simulate(0, 8, lambda: False, None)
            pid = fork_in_job(lambda cancel, status: liquid.export_sample_data_to_csv(0, 8, cancel, status), where,
                              how, writing)
            found["frames"] = sorted(os.path.basename(path) for path in glob.glob(
                os.path.join(folder, "**", "liquid", "*.csv"), recursive=True))
        else:
            forked = []

            def fork():
                forked.append(os.fork())
                if forked[0] == 0:
                    os.close(reading)
                    if how == "calls the module" or where == "calls the module":
                        calls_in_child(lambda text: os.write(writing, text.encode()))
                    os.close(writing)
                    # The child's own end: exit functions, the module's clean-up, the process's static objects; forked
                    # on a thread, that thread's end ends the child, without the interpreter's end.
                    sys.exit(0)

            if where == "on a thread":
                forking = threading.Thread(target=fork)
                forking.start()
                forking.join()
            else:
                fork()
            pid = forked[0]
        os.close(writing)
        found["child"] = wait_for(pid)
        with os.fdopen(reading) as pipe:
            text = pipe.read()
        found["calls"] = json.loads(text) if text else None
    found["untitled folder kept"] = os.path.exists(written)
    found["locks kept"] = all(os.path.exists(path) for path in locks) and len(locks) == 2
    stop.set()
    gate.set()
    if run.is_alive():
        run.join()
    mx.close_scene(saved)
    mx.close_scene(untitled)
    # The parent's own close removes its lock files and its never-saved folder.
    found["closed"] = (any(os.path.exists(path) for path in locks), os.path.exists(written))
    print(json.dumps(found), flush=True)
"""


def run_parent(tmp_path, child):
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True, exist_ok=True)
    script = tmp_path / "parent.py"
    script.write_text(PARENT)
    result = subprocess.run([sys.executable, str(script), str(tmp_path / "scene"), child], env=script_env(home),
                            cwd=tmp_path, capture_output=True, text=True, timeout=180)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Could not remove" not in result.stdout + result.stderr
    return json.loads(result.stdout.splitlines()[-1])


KEPT = {"untitled folder kept": True, "locks kept": True, "closed": [False, False]}


def test_a_forked_child_that_calls_the_module_is_refused_at_once_and_its_end_leaves_the_parents_scenes(tmp_path):
    found = run_parent(tmp_path, "calls the module")
    assert found.pop("calls") == dict.fromkeys(
        ["new_scene", "load_scene", "simulate", "path", "metautil", "close_scene", "prepare_core"], FORKED)
    assert found == {"child": 0, **KEPT}


@pytest.mark.parametrize("child", ["only ends", "only ends while a job goes on"])
def test_a_forked_child_that_only_ends_waits_for_none_of_the_parents_work_and_leaves_its_scenes(tmp_path, child):
    found = run_parent(tmp_path, child)
    assert found == {"child": 0, "calls": None, **KEPT}


@pytest.mark.parametrize("child", ["on a thread: only ends", "on a thread: calls the module"])
def test_a_child_forked_on_a_thread_ends_cleanly_and_leaves_the_parents_scenes(tmp_path, child):
    found = run_parent(tmp_path, child)
    calls = found.pop("calls")
    assert calls == (None if child.endswith("only ends") else dict.fromkeys(
        ["new_scene", "load_scene", "simulate", "path", "metautil", "close_scene", "prepare_core"], FORKED))
    assert found == {"child": 0, **KEPT}


FRAMES = [f"{frame:06d}.mxstate" for frame in range(9)]
CSV_FILES = [f"{frame:06d}.csv" for frame in range(9)]


@pytest.mark.parametrize("child, files", [
    ("in a run's status callback: returns", FRAMES),
    ("in a run's status callback: exits", FRAMES),
    ("in a run's cancel check: returns", FRAMES),
    ("in an export's status callback: returns", CSV_FILES),
])
def test_a_child_forked_in_a_callback_of_a_job_is_refused_at_once_and_the_parents_job_goes_on(tmp_path, child, files):
    found = run_parent(tmp_path, child)
    calls = found.pop("calls")
    if child.endswith("exits"):
        # sys.exit in the callback ends the child, as it would end any script.
        assert calls is None
    else:
        assert calls == dict.fromkeys(
            ["job", "new_scene", "load_scene", "simulate", "path", "metautil", "close_scene", "prepare_core"], FORKED)
    # The parent's job wrote every frame; the child wrote, removed and waited for nothing.
    assert found == {"child": 0, "frames": files, **KEPT}


@pytest.mark.parametrize("method, outcome", [("fork", [0, FORKED]), ("spawn", [0, "ran: True"])])
def test_a_multiprocessing_child_is_refused_under_fork_and_works_under_spawn(tmp_path, method, outcome):
    found = run_parent(tmp_path, "multiprocessing " + method)
    assert found == {"child": outcome, **KEPT}
