"""Processes forked from a script that uses the engine (os.fork, multiprocessing's "fork" start method): a child that
calls the module is refused at once with an error that names the "spawn" start method, which works; a child that only
ends leaves the parent's scenes, untitled folder and lock files alone and waits for none of the parent's work (a job
that another thread of the parent waits for)."""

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


def calls_in_child(send):
    # Every call that would use the parent's engine or scenes, each on its own.
    refused = {{}}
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
        pid = os.fork()
        if pid == 0:
            os.close(reading)
            if child == "calls the module":
                calls_in_child(lambda text: os.write(writing, text.encode()))
            os.close(writing)
            # The child's own end: exit functions, the module's clean-up, the process's static objects.
            sys.exit(0)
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


@pytest.mark.parametrize("method, outcome", [("fork", [0, FORKED]), ("spawn", [0, "ran: True"])])
def test_a_multiprocessing_child_is_refused_under_fork_and_works_under_spawn(tmp_path, method, outcome):
    found = run_parent(tmp_path, "multiprocessing " + method)
    assert found == {"child": outcome, **KEPT}
