"""The class "SceneManager": runs on a worker with status reports and cancellation, the abort file, failing
steps, post-processing, the busy scene, single steps, saving and the deletion callback."""

import gc
import os
import re
import struct

import pytest

BUSY = "^The scene is busy with a running job.$"
NO_SCENE = "^Trying to access currentScene of scene handler which is a nullptr!$"


def never():
    return False


class Recorder:
    def __init__(self, action=None):
        self.calls = []
        self.action = action

    def __call__(self, *args):
        self.calls.append(args)
        if self.action:
            self.action()


@pytest.fixture
def manager(mx, hooks):
    manager = mx.new_scene()
    yield manager
    hooks.fail_steps_from(manager, float("inf"), True)
    gc.collect()
    mx.close_scene(manager)


def log_lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_methods_in_order(mx):
    names = [name for name in vars(mx.SceneManager) if not name.startswith("_")]
    assert names == [
        "path", "working_dir", "current_scene", "on_object_delete", "load_frame", "simulate", "simulate_prepare",
        "simulate_cleanup", "simulate_step", "post_process", "get_default_unit", "elapsed_time", "crop_left",
        "crop_right", "save_scene", "save_scene_as", "reset_simulationdata", "reload_statistics", "reload_framedata",
        "get_resource_files", "is_portable", "all_buffers_released"]
    assert isinstance(vars(mx.SceneManager)["elapsed_time"], property)


@pytest.mark.parametrize("call", [
    lambda m: m.simulate(0, 10, None, print),
    lambda m: m.simulate(0.0, 10, never, None),
    lambda m: m.load_frame(2.0),
    lambda m: m.simulate(start=0, end=10, cancel=never, status=None),
    lambda m: m.post_process(0, 10, [1], never, None),
    lambda m: m.post_process(0, 10, None, never, None),
    lambda m: m.save_scene_as("a", "b", False, False, 0.1, 1.5, False),
])
def test_arguments_that_do_not_convert(mx, manager, call):
    with pytest.raises(TypeError):
        call(manager)


def test_elapsed_time_is_read_only(manager):
    with pytest.raises(AttributeError):
        manager.elapsed_time = 1.0


def test_a_manager_without_scene_raises_on_every_use(mx, hooks, manager):
    hooks.delete_scene(manager)
    assert manager.current_scene() is None
    for call in (lambda: manager.elapsed_time, manager.path, lambda: manager.simulate(0, 1, never, None)):
        with pytest.raises(RuntimeError, match=NO_SCENE):
            call()


def test_every_call_of_a_closed_manager_says_that_its_scene_was_closed(mx, tmp_path):
    manager = mx.new_scene()
    mx.close_scene(manager)
    calls = {
        "path": lambda: manager.path(), "working_dir": lambda: manager.working_dir(),
        "current_scene": lambda: manager.current_scene(),
        "on_object_delete": lambda: manager.on_object_delete(lambda node: None),
        "load_frame": lambda: manager.load_frame(0), "simulate": lambda: manager.simulate(0, 1, never, None),
        "simulate_prepare": lambda: manager.simulate_prepare(), "simulate_cleanup": lambda: manager.simulate_cleanup(),
        "simulate_step": lambda: manager.simulate_step(),
        "post_process": lambda: manager.post_process(0, 1, [], never, None),
        "get_default_unit": lambda: manager.get_default_unit("mm"), "elapsed_time": lambda: manager.elapsed_time,
        "crop_left": lambda: manager.crop_left(0.0), "crop_right": lambda: manager.crop_right(0.0),
        "save_scene": lambda: manager.save_scene(),
        "save_scene_as": lambda: manager.save_scene_as("a", str(tmp_path), False, False, 0.0, 1, True),
        "reset_simulationdata": lambda: manager.reset_simulationdata(),
        "reload_statistics": lambda: manager.reload_statistics(), "reload_framedata": lambda: manager.reload_framedata(),
        "get_resource_files": lambda: manager.get_resource_files(), "is_portable": lambda: manager.is_portable(),
        "all_buffers_released": lambda: manager.all_buffers_released(),
    }
    assert sorted(calls) == sorted(name for name in vars(mx.SceneManager) if not name.startswith("_"))
    seen = {}
    for name, call in calls.items():
        try:
            call()
            seen[name] = None
        except RuntimeError as error:
            seen[name] = str(error)
    closed = "The scene of this manager was closed (close_scene); open a scene with load_scene or new_scene."
    assert seen == dict.fromkeys(calls, closed)
    assert list(tmp_path.iterdir()) == []


def test_a_range_with_nothing_to_simulate_changes_nothing(mx, manager, capsys):
    def stored():
        folder = manager.working_dir()
        return {os.path.relpath(os.path.join(root, name), folder): open(os.path.join(root, name), "rb").read()
                for root, _, names in os.walk(folder) for name in names}

    # A scene that never ran, from its start; then one whose frames 0 to 5 are stored, from its middle and last frame.
    for frame in (0, 3, 5):
        if frame == 3:
            manager.simulate(0, 5, never, None)
            manager.load_frame(1)
        before = (stored(), manager.elapsed_time)
        status = Recorder()
        capsys.readouterr()
        manager.simulate(frame, frame, never, status)
        assert (stored(), manager.elapsed_time) == before
        last_call = status.calls[-1]
        assert last_call == (0.0, 0, True)
        assert [type(v) for v in last_call] == [float, int, bool]
        lines = log_lines(capsys)
        assert lines == [f"Nothing to simulate from frame {frame} to frame {frame}: the stored frames stay as they are."]
    manager.load_frame(5)


def test_a_run_reports_and_logs(mx, manager, capsys):
    status = Recorder()
    manager.simulate(0, 10, never, status)
    lines = log_lines(capsys)
    assert re.fullmatch(r"Started simulation from frame 0 to frame 10 with \d+ thread\(s\)\.", lines[0])
    assert "Done simulating  10  frames." in lines
    time, frame, done = status.calls[-1]
    assert (frame, done) == (10, True)
    assert time == pytest.approx(0.2) == manager.elapsed_time
    assert all(not done for *_, done in status.calls[:-1])


def test_a_run_without_status_callback_prints_a_progress_line(mx, manager, capsys, monkeypatch):
    monkeypatch.delenv("MERIX_PROGRESS", raising=False)
    manager.simulate(0, 10, never, None)
    line = capsys.readouterr().err.splitlines()[-1]
    assert re.fullmatch(r"Simulation: frame 10 of 10 \(100 %\), simulated 0.2 s, wall \d+:\d\d, done", line), line
    manager.post_process(0, 10, [], never, None)
    assert capsys.readouterr().err.splitlines()[-1].startswith("Post-processing: frame 10 of 10 (100 %)")
    # A run from a later frame counts its own frames and the time it simulated, not the scene's time.
    manager.simulate(4, 10, never, None)
    line = capsys.readouterr().err.splitlines()[-1]
    assert re.fullmatch(r"Simulation: frame 6 of 6 \(100 %\), simulated 0.12 s, wall \d+:\d\d, done", line), line

    def runs_print_a_line():
        manager.reset_simulationdata()
        manager.simulate(0, 2, never, None)
        return "Simulation:" in capsys.readouterr().err

    manager.simulate(10, 12, never, Recorder())  # a callback replaces the line
    assert "Simulation:" not in capsys.readouterr().err
    monkeypatch.setenv("MERIX_PROGRESS", "0")
    assert not runs_print_a_line() and not mx.progress_line_enabled()
    try:
        mx.set_progress_line(True)  # the module's switch wins over the environment
        assert runs_print_a_line()
        monkeypatch.delenv("MERIX_PROGRESS")
        mx.set_progress_line(False)
        assert not runs_print_a_line()
    finally:
        mx.set_progress_line(None)
    assert runs_print_a_line()


def write_abort_file(manager):
    """A cancellation check that writes the abort file at its first call and never cancels itself."""
    calls = []
    path = os.path.join(manager.working_dir(), "ABORT.txt")

    def check():
        if not calls:
            open(path, "w").close()
        calls.append(1)
        return False

    return check


@pytest.mark.parametrize("run, error, end", [
    (lambda m, hooks: (hooks.fail_steps_from(m, 0.061, True), m.simulate(0, 10, never, None)), RuntimeError,
     r"Simulation: frame 3 of 10 \(30 %\), simulated 0.07 s, wall \d+:\d\d, failed"),
    # The worker may make a step before it sees the cancel or the file.
    (lambda m, hooks: m.simulate(0, 100000, lambda: True, None), None,
     r"Simulation: frame \d+ of 100000 \(0 %\), simulated [\d.]+ s, wall \d+:\d\d, canceled"),
    (lambda m, hooks: m.simulate(0, 100000, write_abort_file(m), None), None,
     r"Simulation: frame \d+ of 100000 \(0 %\), simulated [\d.]+ s, wall \d+:\d\d, canceled"),
    (lambda m, hooks: (m.simulate(0, 10, never, Recorder()), hooks.fail_steps_from(m, 0.061, True),
                       m.post_process(0, 10, [], never, None)), RuntimeError,
     r"Post-processing: frame \d of 10 \(\d0 %\), simulated 0.0\d s, wall \d+:\d\d, failed"),
], ids=["failed run", "canceled run", "aborted run", "failed post-processing"])
def test_the_progress_line_says_done_only_for_a_run_that_finished(mx, hooks, manager, capsys, monkeypatch, run,
                                                                 error, end):
    monkeypatch.delenv("MERIX_PROGRESS", raising=False)
    if error:
        with pytest.raises(error):
            run(manager, hooks)
    else:
        run(manager, hooks)
    line = capsys.readouterr().err.splitlines()[-1]
    assert re.fullmatch(end, line), line


def test_the_progress_line_rewrites_itself_on_a_terminal(run_script, tmp_path):
    # The script's standard error is a terminal: the line is redrawn in place and ends with the run; a log line
    # printed while it shows clears it first.
    result = run_script(f"""
        import os, pty, sys
        import _merixpy as mx
        main, side = pty.openpty()
        os.dup2(side, 2)
        sys.stderr = os.fdopen(2, "w", buffering=1)
        mx.prepare_core()
        mx.bootstrap_core()
        mx.set_default_scene_dir({str(tmp_path)!r})
        manager = mx.new_scene()
        manager.simulate(0, 50, lambda: False, None)
        sys.stderr.flush()
        os.set_blocking(main, False)
        text = b""
        while True:
            try:
                chunk = os.read(main, 65536)
            except (BlockingIOError, OSError):
                break
            if not chunk:
                break
            text += chunk
        print(repr(text.decode()))
    """)
    text = eval(result.stdout.strip().splitlines()[-1])
    line = text[text.index("\rSimulation:"):]
    # The last drawing is padded with blanks over the longer one before it.
    assert line.endswith("\r\n") and line[: -len("\r\n")].rstrip(" ").endswith(", done"), text
    drawn = line[: -len("\r\n")].split("\r")[1:]
    assert drawn and all(part.startswith("Simulation: frame ") for part in drawn), text
    assert drawn[-1].startswith("Simulation: frame 50 of 50 (100 %)"), text


def test_cancel_stops_the_run(mx, manager, capsys):
    status = Recorder()
    manager.simulate(0, 100000, lambda: True, status)
    lines = log_lines(capsys)
    assert "Canceled simulation." in lines
    assert not any("Done simulating" in line for line in lines)
    assert len(status.calls) == 1 and status.calls[0][2] is True
    assert manager.elapsed_time < 1.0


def test_an_abort_file_stops_the_run_once(mx, manager, capsys):
    abort_file = os.path.join(manager.working_dir(), "ABORT.txt")
    # Written once, at the first poll, before the worker's first step.
    status = Recorder(lambda: len(status.calls) == 1 and open(abort_file, "w").close())
    manager.simulate(0, 100000, never, status)
    assert not os.path.exists(abort_file)
    assert "Canceled simulation." in log_lines(capsys)
    stopped_at = manager.elapsed_time
    manager.simulate(0, 2, never, None)
    assert "Done simulating  2  frames." in log_lines(capsys)
    assert stopped_at < 1.0


def test_a_failing_step_stops_the_run_and_raises_its_cause(mx, hooks, manager, capsys):
    hooks.fail_steps_from(manager, 0.061, True)
    status = Recorder()
    with pytest.raises(RuntimeError, match=r"^step failed Simulation stopped after 3 of 10 frames\.$"):
        manager.simulate(0, 10, never, status)
    lines = log_lines(capsys)
    assert "Error: Simulation step failed: step failed" in lines
    assert not any("Done simulating" in line for line in lines)
    # The status stays at the last good step (0.07 s, in frame 3); the failed one is not reported.
    time, frame, done = status.calls[-1]
    assert (frame, done) == (3, True) and time == pytest.approx(0.07)
    # The run was finished: the scene is no longer simulating, and a later run goes on from there.
    assert hooks.run_flags(manager.current_scene()) == (False, False)
    hooks.fail_steps_from(manager, float("inf"), True)
    manager.simulate(3, 4, never, None)
    assert "Done simulating  1  frames." in log_lines(capsys)


def test_an_exception_of_no_standard_type_reaches_python_after_the_finish(mx, hooks, manager, capsys):
    # Frames to post-process first: a pass walks only the frames the scene stores.
    manager.simulate(0, 10, never, None)
    hooks.fail_steps_from(manager, 0.0, False)
    status = Recorder()
    with pytest.raises(RuntimeError):
        manager.post_process(0, 10, [], never, status)
    assert hooks.run_flags(manager.current_scene()) == (False, False)
    with pytest.raises(RuntimeError):
        manager.simulate(0, 10, never, status)
    assert status.calls[-1][2] is True
    # The run was finished before the error came through: the scene is no longer simulating.
    assert hooks.run_flags(manager.current_scene()) == (False, False)
    with pytest.raises(RuntimeError):
        manager.simulate_step()
    hooks.fail_steps_from(manager, float("inf"), True)
    manager.simulate(0, 2, never, None)
    assert "Done simulating  2  frames." in log_lines(capsys)


def test_single_steps(mx, hooks, manager, capsys):
    manager.simulate_prepare()
    manager.simulate_step()
    manager.simulate_step()
    manager.simulate_cleanup()
    assert manager.elapsed_time == pytest.approx(0.02)
    hooks.fail_steps_from(manager, 0.0, True)
    with pytest.raises(RuntimeError, match="^step failed$"):
        manager.simulate_step()
    assert "Error: Simulation step failed: step failed" in log_lines(capsys)


def test_a_failing_update_stops_post_processing_and_raises_its_cause(mx, hooks, manager, capsys):
    manager.simulate(0, 10, never, None)
    hooks.fail_steps_from(manager, 0.0, True)
    capsys.readouterr()
    status = Recorder()
    with pytest.raises(RuntimeError, match=r"^step failed Post-processing stopped after 0 of 10 frames\.$"):
        manager.post_process(0, 10, [], never, status)
    lines = log_lines(capsys)
    assert "Error: Post-processing update failed: step failed" in lines
    assert not any("Done post-processing" in line for line in lines)
    assert status.calls[-1][2] is True
    assert hooks.run_flags(manager.current_scene()) == (False, False)


def test_post_processing_of_every_node(mx, manager, capsys):
    manager.simulate(0, 10, never, None)
    status = Recorder()
    capsys.readouterr()
    manager.post_process(0, 10, [], never, status)
    lines = log_lines(capsys)
    assert lines[0] == "Started post-processing from frame  0  to frame  10 ."
    assert "Done post-processing  10  frames." in lines
    assert status.calls[-1][1:] == (10, True)


@pytest.mark.parametrize("run", ["simulate", "post_process"])
def test_a_failing_status_callback_stops_the_run_and_raises(mx, hooks, manager, capsys, run):
    """As a failing cancellation check does: the worker is asked to stop and joined, the run is finished, and the
    callback's own error reaches the script."""
    manager.simulate(0, 3, never, None)
    calls = []

    def status(*args):
        calls.append(args)
        raise ValueError("no status")

    capsys.readouterr()
    with pytest.raises(ValueError, match="^no status$"):
        if run == "simulate":
            manager.simulate(3, 100000, never, status)
        else:
            manager.post_process(0, 3, [], never, status)
    # One report raised; none was made after it, and the run ended early.
    assert len(calls) == 1
    assert manager.elapsed_time < 1.0
    assert hooks.run_flags(manager.current_scene()) == (False, False)
    lines = log_lines(capsys)
    assert not any(line.startswith("Done ") for line in lines)


def test_the_scene_is_busy_while_it_runs(mx, hooks, manager):
    scene = manager.current_scene()
    camera = hooks.create_object(scene, "Camera", "camera")
    attempts = [
        lambda: manager.elapsed_time, manager.path, manager.all_buffers_released,
        lambda: manager.simulate(0, 1, never, None), manager.simulate_step, lambda: mx.close_scene(manager),
        lambda: scene.object_names, lambda: hooks.address(camera), manager.current_scene,
    ]
    errors = []

    def status(*args):
        for attempt in attempts:
            try:
                attempt()
                errors.append(None)
            except RuntimeError as error:
                errors.append(str(error))

    manager.simulate(0, 3, never, status)
    assert errors and errors == ["The scene is busy with a running job."] * len(errors)
    # Afterwards everything works again.
    assert scene.object_names == ["camera"] or "camera" in scene.object_names
    assert manager.elapsed_time == pytest.approx(0.06)


def test_default_unit_of_a_scene(mx, hooks, manager):
    hooks.set_default_unit(manager.current_scene(), "mm")
    assert manager.get_default_unit("m") == "mm"
    assert manager.get_default_unit("km") == "mm"
    with pytest.raises(ValueError, match='^Unit "parsec" not registered.$'):
        manager.get_default_unit("parsec")


def test_save_as_refuses_an_existing_cache_directory(mx, manager, tmp_path, capsys):
    (tmp_path / "flow").mkdir()
    (tmp_path / "flow" / "keep.txt").write_text("kept")
    assert manager.save_scene_as("flow", str(tmp_path), False, False, 0.02, 1, False) is False
    assert f'Error: Cache directory already exists: "{tmp_path / "flow"}"' in log_lines(capsys)
    assert not (tmp_path / "flow.mxscene").exists()
    assert (tmp_path / "flow" / "keep.txt").read_text() == "kept"


def test_save_of_a_scene_never_saved_is_refused_and_points_to_save_as(mx, manager, capsys):
    # Its data folder goes when the scene closes: a scene file saved now would list frames that are gone.
    untitled = manager.path()
    capsys.readouterr()
    assert manager.save_scene() is False
    [line] = [line for line in log_lines(capsys) if "has never been saved" in line]
    assert f'Cannot save the scene into "{untitled}"' in line and "save_scene_as" in line
    assert not os.path.exists(untitled)


def test_save_as_then_save(mx, manager, tmp_path):
    assert manager.save_scene_as("flow", str(tmp_path), False, False, 0.02, 1, False) is True
    assert manager.path() == str(tmp_path / "flow.mxscene")
    assert manager.working_dir() == str(tmp_path / "flow")
    assert manager.save_scene() is True
    assert manager.is_portable() is True
    assert manager.get_resource_files() == []


TRANSIENT_TENSORS = ("Error: Transient tensor field data is referenced in this scene. Please note, that the "
                     "corresponding .mxtensor files are not included in the list returned by get_resource_files.")


@pytest.mark.parametrize("data_file, warned", [("flow.case", True), ("flow.mxairflow", False)])
def test_resource_files_name_the_transient_tensor_data_they_leave_out(mx, manager, tmp_path, capsys, data_file,
                                                                       warned):
    path = tmp_path / data_file
    # The field reads a sample file as it takes it: an empty one of no samples (magic 2, count 0, the box); a case
    # file must describe a time step (one after the field's window, so that no step file is read yet).
    path.write_bytes(struct.pack("<ii6f", 2, 0, 0, 0, 0, 0, 0, 0) if data_file.endswith(".mxairflow") else
                     b"FORMAT\ntype: ensight gold\nTIME\ntime set: 1\nnumber of steps: 1\nfilename numbers: 0\n"
                     b"time values: 1\n")
    (tmp_path / "flow_000.mxtensor").write_text("")
    wind = manager.current_scene().create_object("Air Flow", "Wind")
    meta = wind.metautil
    assert meta.set_property_Merix_Core_FilePath(meta.property_index("air flow path"), str(path)) is True
    capsys.readouterr()
    files = manager.get_resource_files()
    assert str(path) in files
    assert not any(name.endswith(".mxtensor") for name in files)
    lines = log_lines(capsys)
    assert (TRANSIENT_TENSORS in lines) == warned
    assert all(line == TRANSIENT_TENSORS for line in lines if "Transient" in line)


def enum_value(obj, name):
    meta = obj.metautil
    return meta.get_property_enum(meta.property_index(name))


@pytest.mark.parametrize("stored_method, warned", [("uniform", False), ("quality", True)])
def test_a_reopened_source_warns_only_about_the_fill_it_holds(mx, tmp_path, capsys, stored_method, warned):
    manager = mx.new_scene()
    dam = manager.current_scene().create_object("Volume Source", "Dam")
    meta = dam.metautil
    assert meta.set_property_enum(meta.property_index("fill method"), "uniform") is True
    assert meta.set_property_enum(meta.property_index("fill type"), "all") is True
    assert manager.save_scene_as("dam", str(tmp_path), False, False, 0.0, 1, True) is True
    mx.close_scene(manager)
    scene_file = tmp_path / "dam.mxscene"
    if stored_method != "uniform":
        # A file written by hand or by an older version may hold the pair the setters refuse.
        text = scene_file.read_text()
        stored = '<property name="fillMethod" val="uniform"/>'
        assert text.count(stored) == 1
        scene_file.write_text(text.replace(stored, f'<property name="fillMethod" val="{stored_method}"/>'))
    capsys.readouterr()
    reopened = mx.load_scene(str(scene_file), False)
    try:
        lines = [line for line in log_lines(capsys) if "fill method" in line]
        expected = ["Warning: Dam : The fill method quality is not compatible with the chosen fill type and has been "
                    "adjusted to uniform ."] if warned else []
        assert lines == expected
        loaded = reopened.current_scene().find_object("Dam")
        assert (enum_value(loaded, "fill type"), enum_value(loaded, "fill method")) == ("all", "uniform")
    finally:
        mx.close_scene(reopened)


def deleted_names():
    names = []

    def record(node):
        names.append(node.object_names if hasattr(node, "object_names") else type(node).__name__)

    return names, record


@pytest.mark.parametrize("counted", [True, False])
def test_deletion_callback_on_another_thread(mx, hooks, manager, capsys, counted):
    scene = manager.current_scene()
    first = hooks.create_object(scene, "Camera", "first")
    second = hooks.create_object(scene, "Camera", "second")
    seen = []
    manager.on_object_delete(lambda node: seen.append(node is first or node is second))
    hooks.delete_objects_on_thread(scene, [first, second], counted)
    if counted:
        assert seen == [True, True]
    else:
        # No Python thread waits for the deleting thread: Python may not be called from it.
        assert seen == []
        # That thread's log line waits for the Python thread's next one.
        hooks.log("info", "next line")
        assert any("Object deletion callback not called" in line for line in log_lines(capsys))


def test_deletion_callback_errors_are_logged_and_later_nodes_reported(mx, hooks, manager, capsys):
    scene = manager.current_scene()
    nodes = [hooks.create_object(scene, "Camera", name) for name in ("a", "b")]
    seen = []

    def callback(node):
        seen.append(node)
        if len(seen) == 1:
            raise ValueError("not this one")

    manager.on_object_delete(callback)
    hooks.delete_objects_on_thread(scene, nodes, True)
    assert seen == nodes
    errors = [line for line in log_lines(capsys) if "object deletion callback" in line]
    assert len(errors) == 1
    assert errors[0].startswith("Error: Error when calling object deletion callback: ")
    assert "ValueError: not this one" in errors[0]
    assert hooks.delete_object(scene, hooks.create_object(scene, "Camera", "c"), False)
    assert len(seen) == 3


def test_a_scene_saved_opened_and_saved_again_is_the_same_file(mx, tmp_path, capsys):
    """The open boundary plane makes its companion solver while the file's connections are linked: the objects of
    the file keep their uids, and the second file is the first one byte for byte."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Water")
    scene.create_object("Open boundary plane", "Inlet")
    group = scene.create_object("Transform group", "Parent")
    scene.create_object("Cuboid", "Wall")
    mx.connect_objects(group, liquid, "Transform", "Transform")
    liquid.set_keyframes("individualFramerate", [(0.0, 2.0, "Linear"), (1.0, 3.5, "Step")], False)
    assert manager.save_scene_as("first", str(tmp_path), False, False, 0.02, 1, False) is True
    first = manager.path()
    del liquid, group, scene
    gc.collect()
    mx.close_scene(manager)
    capsys.readouterr()

    manager = mx.load_scene(first, False)
    assert "Could not insert spatial" not in capsys.readouterr().out
    scene = manager.current_scene()
    assert [scene.find_object(name) is not None for name in ("Water", "Inlet", "Parent", "Wall")] == [True] * 4
    assert manager.save_scene_as("second", str(tmp_path), False, False, 0.02, 1, False) is True
    second = manager.path()
    del scene
    gc.collect()
    mx.close_scene(manager)
    with open(first, "rb") as a, open(second, "rb") as b:
        assert a.read() == b.read()


def test_a_scene_file_with_an_unknown_element_is_read_whole_and_refused(mx, errors, tmp_path, capsys):
    manager = mx.new_scene()
    manager.current_scene().create_object("Transform group", "Parent")
    assert manager.save_scene_as("known", str(tmp_path), False, False, 0.02, 1, False) is True
    path = manager.path()
    gc.collect()
    mx.close_scene(manager)
    with open(path, encoding="utf-8") as file:
        text = file.read()
    # Between two known blocks, and a block after it that names an object that does not exist.
    assert text.count("</objects>") == 1
    text = text.replace("</objects>", '</objects>\n  <foo/>', 1).replace(
        "</properties>", '<object uid="99999"><property name="x" val="1"/></object></properties>', 1)
    with open(path, "w", encoding="utf-8") as file:
        file.write(text)
    capsys.readouterr()
    with pytest.raises(errors.InvalidFileFormat, match='Element "foo" not known.'):
        mx.load_scene(path, False)
    out = capsys.readouterr().out
    assert "Cannot find object with uid 99999 while loading properties." in out
