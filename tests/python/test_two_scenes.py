"""Two scenes of one process at once: a process runs the work of one scene at a time. Runs started from two Python
threads end with the frames of their runs alone, the second one waiting for the first (told once in the log); a
post-process, an export and a frame load of a scene, and closing a scene, wait while another scene runs, and give
what they give alone; a wait ends on its cancel check and on Ctrl-C; a callback of a run that would start another scene is refused, naming
the running one."""

import gc
import glob
import os
import re
import threading

import pytest

from tank_scenes import liquid_tank
from test_jobs import Recorder, never


def tank_scene(mx, hooks, folder, cells):
    """The tank of tank_scenes.py, saved as "<folder>/tank.mxscene"."""
    return liquid_tank(mx, hooks, folder, cells)


def particles(manager, liquid):
    """The liquid's particles now: {ID: position}."""
    views, _ = liquid._bufferset(manager)
    ids = memoryview(views[0]["ID"]).tolist()
    positions = [tuple(p) for p in memoryview(views[0]["Position"]).tolist()]
    del views
    gc.collect()
    assert len(ids) == len(set(ids))
    return dict(zip(ids, positions))


def close(mx, *managers):
    gc.collect()
    for manager in managers:
        mx.close_scene(manager)


FRAMES = 3
CELLS = [(4, 4, 4), (5, 3, 4)]


@pytest.fixture(scope="module")
def alone(mx, tmp_path_factory):
    """The two tanks, each run alone over frames 0 to FRAMES: (time, particles) of each."""
    import _merixpy_testhooks as hooks

    results = []
    folder = tmp_path_factory.mktemp("alone")
    for i, cells in enumerate(CELLS):
        manager, liquid = tank_scene(mx, hooks, folder / str(i), cells)
        manager.simulate(0, FRAMES, never, None)
        results.append((manager.elapsed_time, particles(manager, liquid)))
        close(mx, manager)
    return results


def waits_told(out):
    return re.findall(r'Scene "(.*?)" waits for Scene "(.*?)" to finish: a process runs the work of one scene at a '
                      r"time \(scenes run side by side in processes of their own\)\.", out)


def test_two_scenes_run_from_two_threads_at_once_give_the_frames_of_their_runs_alone(
        mx, hooks, tmp_path, alone, capsys):
    capsys.readouterr()
    for repetition in range(3):
        tanks = [tank_scene(mx, hooks, tmp_path / f"{repetition}-{i}", cells) for i, cells in enumerate(CELLS)]
        start = threading.Barrier(2)
        errors = []

        def run(manager):
            start.wait()
            try:
                manager.simulate(0, FRAMES, never, None)
            except Exception as error:  # noqa: BLE001 - every error fails the test below
                errors.append(repr(error))

        threads = [threading.Thread(target=run, args=(manager,)) for manager, _ in tanks]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        for (manager, liquid), (time, expected) in zip(tanks, alone):
            assert manager.elapsed_time == time
            assert particles(manager, liquid) == expected
        # One of the two waited for the other, and the log says so once.
        paths = {manager.path() for manager, _ in tanks}
        (waiter, holder), = waits_told(capsys.readouterr().out)
        assert {waiter, holder} == paths
        close(mx, *(manager for manager, _ in tanks))


def csv_contents(folder):
    files = sorted(glob.glob(os.path.join(folder, "**", "*.csv"), recursive=True))
    assert files
    contents = {}
    for path in files:
        with open(path) as csv:
            contents[os.path.relpath(path, folder)] = csv.read()
    return contents


def test_a_post_process_an_export_a_frame_load_and_a_close_wait_while_another_scene_runs(
        mx, hooks, tmp_path, alone, capsys):
    first, liquid = tank_scene(mx, hooks, tmp_path / "first", CELLS[0])
    first.simulate(0, FRAMES, never, None)
    # What each gives alone.
    liquid.export_sample_data_to_csv(0, FRAMES, never, None)
    exported = csv_contents(first.working_dir())
    first.load_frame(2)
    frame_two = particles(first, liquid)
    first.load_frame(FRAMES)
    # Closing a scene frees data of the process (its collider's scratch) that the running scene uses.
    closed, _ = tank_scene(mx, hooks, tmp_path / "closed", CELLS[1])
    actions = {
        "post-process": (first, lambda: first.post_process(0, FRAMES, [], never, None)),
        "export": (first, lambda: liquid.export_sample_data_to_csv(0, FRAMES, never, None)),
        "frame load": (first, lambda: first.load_frame(2)),
        "close": (closed, lambda: (gc.collect(), mx.close_scene(closed))),
    }
    for name, (waiter, action) in actions.items():
        waiter_path = waiter.path()
        second, other = tank_scene(mx, hooks, tmp_path / f"second-{name}", CELLS[1])
        running = threading.Event()
        errors = []

        def run():
            try:
                second.simulate(0, FRAMES, never, lambda *status: running.set())
            except Exception as error:  # noqa: BLE001 - every error fails the test below
                errors.append(repr(error))
            running.set()

        thread = threading.Thread(target=run)
        thread.start()
        running.wait()
        capsys.readouterr()
        action()
        out = capsys.readouterr().out
        thread.join()
        assert errors == [], name
        assert waits_told(out) == [(waiter_path, second.path())], name
        assert (second.elapsed_time, particles(second, other)) == alone[1], name
        assert csv_contents(first.working_dir()) == exported, name
        if name == "frame load":
            assert particles(first, liquid) == frame_two
            first.load_frame(FRAMES)
        close(mx, second)
    close(mx, first)


@pytest.mark.parametrize("same_scene", [False, True], ids=["another scene", "a second thread of the same scene"])
def test_a_run_waiting_for_the_running_work_ends_on_its_cancel_check(mx, hooks, tmp_path, capsys, same_scene):
    running, _ = tank_scene(mx, hooks, tmp_path / "running", CELLS[0])
    waiting, _ = (running, None) if same_scene else tank_scene(mx, hooks, tmp_path / "waiting", CELLS[1])
    # Held on a thread of its own, as a run of the scene holds it.
    holder = hooks.EngineTurnHolder(running)
    capsys.readouterr()
    checks = []
    status = Recorder()
    try:
        assert waiting.simulate(0, FRAMES, lambda: checks.append(1) or True, status) is None
    finally:
        holder.release()
    out = capsys.readouterr().out
    assert checks == [1]
    assert status.calls == [(0.0, 0, True)]
    assert "Canceled simulation." in out
    assert "Started simulation" not in out
    assert waits_told(out) == [(waiting.path(), running.path())]
    assert waiting.elapsed_time == 0.0
    assert not glob.glob(os.path.join(waiting.working_dir(), "**", "*.mxstate"), recursive=True)
    close(mx, *({running, waiting}))


def test_ctrl_c_ends_the_wait_for_another_scene(run_script):
    out = run_script("""
        import _thread, threading, time
        import _merixpy as mx, _merixpy_testhooks as hooks
        running, waiting = mx.new_scene(), mx.new_scene()
        holder = hooks.EngineTurnHolder(running)
        threading.Timer(0.3, _thread.interrupt_main).start()
        started = time.monotonic()
        try:
            waiting.simulate(0, 2, lambda: False, None)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic() - started < 5, waiting.elapsed_time, hooks.gil_released())
        holder.release()
    """).stdout.splitlines()
    assert out[-1] == "interrupted True 0.0 False"


def test_a_callback_of_a_run_that_starts_another_scene_is_refused_naming_the_running_one(mx, hooks, tmp_path):
    running, _ = tank_scene(mx, hooks, tmp_path / "running", CELLS[0])
    other, _ = tank_scene(mx, hooks, tmp_path / "other", CELLS[1])
    # Waiting there would wait for the run that waits for the callback.
    refusal = (f'Scene "{other.path()}" cannot run on a thread that takes part in the work of Scene '
               f'"{running.path()}" (in a callback of its run, say): it would wait for itself. Start it when that '
               "work has ended, or run the scenes in processes of their own.")
    with pytest.raises(RuntimeError, match="^" + re.escape(refusal) + "$"):
        running.simulate(0, FRAMES, never, lambda *status: other.simulate(0, 1, never, None))
    assert other.elapsed_time == 0.0
    # Both scenes run afterwards.
    other.simulate(0, 1, never, None)
    running.simulate(0, 1, never, None)
    close(mx, running, other)


def test_objects_of_another_scene_are_refused_naming_both_scenes(mx, hooks):
    first, liquid = tank_scene(mx, hooks, None, (3, 3, 3))
    first.simulate(0, 1, never, None)
    second = mx.new_scene()
    scene, other = first.current_scene(), second.current_scene()
    renderer = scene.create_object("Merix renderer", "renderer")
    group = scene.create_object("Group", "group")
    stranger = other.create_object("Camera", "stranger")
    ours, theirs = (f'the scene "{manager.path()}"' for manager in (first, second))
    calls = [
        (lambda: liquid._bufferset(second),
         f'_bufferset: "manager" holds {theirs}, but "liquid" is an object of {ours}: pass the manager of its own '
         "scene."),
        (lambda: mx.connect_objects(stranger, renderer, "Camera", "Camera"),
         f"""Cannot connect 'Camera' of 'stranger' to 'Camera' of 'renderer': "renderer" is an object of {ours}, """
         f"not of {theirs}."),
        (lambda: group.add_object(stranger),
         f'Cannot add "stranger" to the group "group": "stranger" is an object of {theirs}, not of {ours}.'),
        (lambda: scene.delete_object(stranger),
         f'Cannot delete "stranger": "stranger" is an object of {theirs}, not of {ours}.'),
        (lambda: first.post_process(0, 1, [stranger], never, None),
         f'Cannot post-process item 0 of "objects": "stranger" is an object of {theirs}, not of {ours}.'),
        (lambda: renderer.render(0, 0, [stranger], never, None),
         f'render: item 0 of the camera list: "stranger" is an object of {theirs}, not of {ours}.'),
    ]
    for call, message in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    # Nothing was linked or deleted.
    assert renderer.get_connected_objects("Camera", False) == [] and group.list_sub_objects() == []
    assert other.find_object("stranger") is stranger

    # The views of the liquid's particles belong to its own scene: they keep that scene open, whatever else closes.
    closed = mx.new_scene()
    mx.close_scene(closed)
    with pytest.raises(RuntimeError, match=r"^The scene of this manager was closed \(close_scene\)"):
        liquid._bufferset(closed)
    views, _ = liquid._bufferset(first)
    positions = memoryview(views[0]["Position"])
    before = positions.tolist()
    assert before
    mx.close_scene(second)
    with pytest.raises(RuntimeError, match="^Buffer views of this scene are still in use; release them first: "):
        mx.close_scene(first)
    assert positions.tolist() == before
    del views, positions
    close(mx, first)
