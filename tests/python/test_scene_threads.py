"""Scenes of one process made, run and closed from several Python threads. A close that waits for another scene's run
closes the scene it was given, whatever other threads make or close meanwhile, and two closes that wait at once close
their own scenes; a scene whose export waits is not closed meanwhile; threads that make, run and close scenes in any
order end without an error."""

import gc
import glob
import os
import re
import threading
import time

import pytest

from test_jobs import never

CLOSED = r"^The scene of this manager was closed \(close_scene\); open a scene with load_scene or new_scene\.$"
BUSY = r"^The scene is busy with a running job\.$"
NOT_OPEN = r"^The scene manager is not open\.$"

TANK = """
def tank(mx, hooks, folder, cells):
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    box = scene.create_object("Box", "tank")
    assert hooks.set_property(liquid, "spacing", 0.05)
    for axis, count in zip("XYZ", cells):
        assert hooks.set_property(source, "scale" + axis, 0.05 * count)
    for obj, scale, position in [(box, (0.4, 1.0, 0.4), (0, 0, 0.5)), (source, None, (0, 0, 0.15))]:
        meta = obj.metautil
        if scale:
            assert meta.set_property_vec3d(meta.property_index("scale"), scale)
        assert meta.set_property_vec3d(meta.property_index("position"), position)
    if folder is not None:
        assert manager.save_scene_as("tank", str(folder), False, False, 0.0, 1, True)
    return manager
"""
namespace = {}
exec(TANK, namespace)
tank = namespace["tank"]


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


@pytest.mark.parametrize("new_scenes", [1, 8])
def test_a_close_that_waits_closes_its_scene_while_other_threads_make_and_close_scenes(
        mx, hooks, tmp_path, capsys, new_scenes):
    running = tank(mx, hooks, tmp_path / "running", (6, 6, 6))
    closing = tank(mx, hooks, tmp_path / "closing", (4, 4, 4))
    kept = tank(mx, hooks, tmp_path / "kept", (4, 4, 4))
    closing_path, running_path, kept_path = closing.path(), running.path(), kept.path()
    thread, errors, stop = start_run(running, 20)
    capsys.readouterr()
    closer, close_errors = on_thread(lambda: close(mx, closing))
    time.sleep(0.3)
    # While it waits the scene is busy: a second close and its calls are refused, naming nothing else.
    with pytest.raises(RuntimeError, match=BUSY):
        mx.close_scene(closing)
    with pytest.raises(RuntimeError, match=BUSY):
        closing.path()
    # Meanwhile new scenes come (each one's entry moves the others) and go (each close waits too).
    made = [mx.new_scene() for _ in range(new_scenes)]
    gone, gone_errors = on_thread(lambda: close(mx, *made[::2]))
    time.sleep(0.3)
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


@pytest.mark.parametrize("order", ["made first closes first", "made last closes first"])
def test_two_closes_that_wait_at_once_close_their_own_scenes(mx, hooks, tmp_path, capsys, order):
    running = tank(mx, hooks, tmp_path / "running", (6, 6, 6))
    first, second, kept = (tank(mx, hooks, tmp_path / name, (4, 4, 4)) for name in ("first", "second", "kept"))
    closing = [first, second] if order == "made first closes first" else [second, first]
    paths = [manager.path() for manager in closing]
    thread, errors, stop = start_run(running, 20)
    capsys.readouterr()
    closers = []
    for manager in closing:
        closers.append(on_thread(lambda manager=manager: close(mx, manager)))
        time.sleep(0.3)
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


@pytest.mark.parametrize("action", ["close_scene", "delete_object"])
def test_a_scene_whose_export_waits_for_another_scenes_run_is_neither_closed_nor_emptied_meanwhile(
        mx, hooks, tmp_path, action):
    running = tank(mx, hooks, tmp_path / "running", (6, 6, 6))
    exporting = tank(mx, hooks, tmp_path / "exporting", (4, 4, 4))
    exporting.simulate(0, 2, never, None)
    scene = exporting.current_scene()
    liquid = scene.find_object("liquid")
    thread, errors, stop = start_run(running, 15)
    exporter, export_errors = on_thread(lambda: liquid.export_sample_data_to_csv(0, 2, never, None))
    time.sleep(0.3)
    # The export keeps the scene's objects while it waits for the turn.
    with pytest.raises(RuntimeError, match=BUSY):
        if action == "close_scene":
            close(mx, exporting)
        else:
            scene.delete_object(liquid)
    stop.set()
    exporter.join()
    thread.join()
    assert (errors, export_errors) == ([], [])
    assert len(glob.glob(os.path.join(exporting.working_dir(), "**", "*.csv"), recursive=True)) == 3
    del scene, liquid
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
