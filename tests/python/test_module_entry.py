"""Import, the interpreter check, the start-up functions, the log printer and the module's teardown."""

import os
import re
import subprocess
import sys
import textwrap

import pytest

START_UP = ["set_resource_path", "prepare_core", "bootstrap_core"]


def test_import_gives_doc_and_attribute_order(run_script):
    out = run_script("""
        import _merixpy
        print(_merixpy.__doc__)
        print(list(vars(_merixpy)))
        print(type(_merixpy._cleanup).__name__)
    """).stdout.splitlines()
    assert out[0] == "Python bindings for Calvento"
    names = [n for n in eval(out[1]) if not n.startswith("__")]
    assert names[:3] == START_UP
    assert names[-1] == "_cleanup"
    assert out[2] == "PyCapsule"
    # The functions of the registration in their order, the classes between them.
    order = [names.index(n) for n in ["get_version", "seconds_to_time_string", "new_scene", "load_scene",
                                      "close_scene", "SceneManager", "QObject", "StatisticResource",
                                      "Quantity", "unit_table", "unit_alternatives", "set_exceptions_module"]]
    assert order == sorted(order)


@pytest.mark.parametrize("version, message", [
    ("3.8.1", "Python version mismatch: module was compiled for version 3.11, while the interpreter is "
              "running version 3.8."),
    ("3.10.0", "Python version mismatch: module was compiled for version 3.11, while the interpreter is "
               "running version 3.10."),
    ("x", "Can't parse Python version."),
    ("3", "Can't parse Python version."),
    ("3.11.4 (main, Jun  6 2023)", None),
    ("3.11", None),
])
def test_interpreter_version_check(hooks, version, message):
    assert hooks.version_error(version) == message


def test_start_up_functions_take_text_only(run_script):
    out = run_script("""
        import _merixpy
        for call in (lambda: _merixpy.set_resource_path(5), lambda: _merixpy.set_resource_path(directory="x"),
                     lambda: _merixpy.prepare_core(1)):
            try:
                call()
                print("accepted")
            except TypeError:
                print("TypeError")
        _merixpy.set_resource_path(b"lib")
        _merixpy.set_resource_path(path="lib")
        print("ok")
    """).stdout.split()
    assert out == ["TypeError", "TypeError", "TypeError", "ok"]


LOG_SCRIPT = """
    import _merixpy, _merixpy_testhooks as hooks
    _merixpy.prepare_core()
    _merixpy.bootstrap_core()
    {extra}
    for kind in ("debug", "info", "warning", "critical"):
        hooks.log(kind, "abc")
    print("end")
"""


def test_printer_prefixes_by_message_type(run_script):
    out = run_script(LOG_SCRIPT.format(extra="")).stdout.splitlines()
    assert out[-4:] == ["abc", "Warning: abc", "Error: abc", "end"]


def test_second_bootstrap_prints_every_line_twice(run_script):
    out = run_script(LOG_SCRIPT.format(extra="_merixpy.bootstrap_core()")).stdout.splitlines()
    assert out[-7:] == ["abc", "abc", "Warning: abc", "Warning: abc", "Error: abc", "Error: abc", "end"]


def test_nothing_is_printed_before_bootstrap(run_script):
    out = run_script("""
        import _merixpy, _merixpy_testhooks as hooks
        _merixpy.prepare_core()
        hooks.log("warning", "early")
        print("end")
    """).stdout.splitlines()
    assert out[-1] == "end"
    assert not [line for line in out if "early" in line]


def test_start_up_on_part_of_the_machine_says_so_once_and_asks_qt_nothing_early(run_script):
    # On one processor the thread binding is refused; a second start-up reads the topology again.
    result = run_script("""
        import os
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        import _merixpy
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()
        _merixpy.prepare_core()
        print("end")
    """)
    lines = (result.stdout + result.stderr).splitlines()
    assert "end" in lines
    assert sum("Thread binding will be disabled" in line for line in lines) == 1
    assert not [line for line in lines if "applicationDirPath" in line]


def test_lines_from_other_threads_print_once_each(run_script):
    # Python holds the interpreter lock throughout; the team's other threads may not call Python, so
    # their lines wait for the next line the Python thread prints.
    out = run_script("""
        import _merixpy, _merixpy_testhooks as hooks
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()
        hooks.log_from_threads(8)
        hooks.log("info", "after")
        print("end")
    """).stdout.splitlines()
    lines = [line for line in out if line.startswith("line from thread")]
    assert sorted(lines) == sorted(f"line from thread {i}" for i in range(8))
    assert out.index("end") > max(out.index(line) for line in lines)
    assert out.count("after") == 1


@pytest.mark.parametrize("counted, expected", [
    (True, ["from thread", "marker", "next"]),
    (False, ["marker", "from thread", "next"]),
])
def test_lines_of_threads_while_the_lock_is_released(run_script, counted, expected):
    # A counted release lets the logging thread take the lock and print at once; otherwise the line waits
    # for the Python thread's next line.
    out = run_script(f"""
        import _merixpy, _merixpy_testhooks as hooks
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()
        print("start")
        hooks.log_on_thread("from thread", {counted})
        print("marker")
        hooks.log("info", "next")
    """).stdout.splitlines()
    assert out[out.index("start") + 1:] == expected


def test_a_failing_print_goes_to_stderr(run_script):
    result = run_script("""
        import sys, _merixpy, _merixpy_testhooks as hooks
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()

        class Broken:
            def write(self, text):
                raise OSError("stream gone")

            def flush(self):
                pass

        real, sys.stdout = sys.stdout, Broken()
        hooks.log("warning", "kept")
        sys.stdout = real
        print("still running")
    """)
    assert "Warning: kept" in result.stderr
    assert result.stdout.splitlines()[-1] == "still running"


def last_session_logs(home):
    return sorted(p.name for p in home.rglob("Merix_LastSessionWithoutErrors*.log.htm"))


def test_teardown_closes_managers_then_shuts_core_down(run_script, tmp_path):
    home = tmp_path / "home"
    result = run_script("""
        import _merixpy, _merixpy_testhooks as hooks
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()
        for name in ("one", "two"):
            scene = _merixpy.new_scene().current_scene()
            hooks.report_destruction(hooks.create_object(scene, "Camera", name))
        print("end")
    """, home=home)
    assert result.stderr.count("destroyed one") == 1
    assert result.stderr.count("destroyed two") == 1
    # The core's shutdown keeps the error-free session log under its fixed name.
    assert last_session_logs(home) == ["Merix_LastSessionWithoutErrors.log.htm"]


def test_a_fresh_account_without_its_configuration_folder_gets_no_session_log_but_the_messages(run_script, tmp_path):
    """XDG_CONFIG_HOME names a folder that does not exist (an account without ~/.config): the library makes its Logs
    folder one level deep only, says so, writes no session log, and the script still prints the messages."""
    home = tmp_path / "home"
    missing = home / "config" / "not-made"
    result = run_script("""
        import _merixpy
        scene = _merixpy.new_scene().current_scene()
        print("objects:", len(scene.metautil.property_names) > 0)
        print("log:", _merixpy.get_logfile_path())
    """, home=home, env={"XDG_CONFIG_HOME": str(missing)})
    assert (f"Could not create log directory with path ' \"{missing}/Calvento/Logs\" '. (Note: Parent directory must "
            "exist!) Logs will not be written until the directory is created.") in result.stdout + result.stderr
    # The engine's own lines still reach the script's output; the script is told there is no log.
    assert "objects: True" in result.stdout and "Detected" in result.stdout + result.stderr
    assert "log: None" in result.stdout.splitlines()
    assert not missing.exists() and list(home.rglob("*.log.htm")) == []


TWO_AT_ONCE = """
    import os, sys, time, _merixpy as mx
    name, logs, ready = sys.argv[1:]

    def meet(step):
        open(os.path.join(ready, name + step), "w").close()
        deadline = time.monotonic() + 60
        while len([n for n in os.listdir(ready) if n.endswith(step)]) < 2 and time.monotonic() < deadline:
            time.sleep(0.001)

    mx.prepare_core()
    mx.bootstrap_core()
    # Both scripts name their logs at the same moment, in the same second as two started at once, and both sessions
    # still run when each has its file.
    meet(".started")
    mx.set_log_dir(logs)
    print("log:", mx.get_logfile_path(), flush=True)
    meet(".named")
    if name == "failing":
        print("saved:", mx.new_scene().save_scene())
"""


def test_two_scripts_started_together_keep_their_own_logs_and_the_failed_one_its_file(tmp_path):
    """Two scripts whose logs get the same time in their names: each writes a file of its own; at their ends the
    clean one becomes the last clean session and the failed one keeps its file, neither with the other's lines."""
    from conftest import script_env
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    logs, ready = tmp_path / "logs", tmp_path / "ready"
    logs.mkdir()
    ready.mkdir()
    scripts = {name: subprocess.Popen([sys.executable, "-c", textwrap.dedent(TWO_AT_ONCE), name, logs, ready],
                                      env=script_env(home), cwd=tmp_path, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True) for name in ("failing", "clean")}
    out = {name: script.communicate(timeout=120)[0] for name, script in scripts.items()}
    assert all(script.returncode == 0 for script in scripts.values()), out
    paths = {name: next(line[len("log: "):] for line in text.splitlines() if line.startswith("log: "))
             for name, text in out.items()}
    assert paths["failing"] != paths["clean"] and all(os.path.dirname(p) == str(logs) for p in paths.values())
    assert "saved: False" in out["failing"]
    clean = (logs / "Merix_LastSessionWithoutErrors.log.htm").read_text()
    failed = open(paths["failing"]).read()
    assert not os.path.exists(paths["clean"])
    assert "Error:" not in clean and clean.count("Merix says goodbye") == 1, clean
    assert "Error: Cannot save the scene into" in failed and failed.count("Merix says goodbye") == 1, failed
    assert sorted(os.listdir(logs)) == sorted(["Merix_LastSessionWithoutErrors.log.htm",
                                               os.path.basename(paths["failing"])])


def test_teardown_without_bootstrap_does_not_shut_core_down(run_script, tmp_path):
    home = tmp_path / "home"
    run_script("""
        import _merixpy
        _merixpy.prepare_core()
    """, home=home)
    assert last_session_logs(home) == []


def test_relative_resource_path_becomes_absolute(run_script, tmp_path):
    # The path feeds the loading of the bundled libraries; it must not depend on later directory changes.
    out = run_script("""
        import os, _merixpy, _merixpy_testhooks as hooks
        _merixpy.set_resource_path("res/../lib")
        os.chdir("/")
        print(hooks.resource_path())
        _merixpy.set_resource_path("")
        print(repr(hooks.resource_path()))
    """).stdout.splitlines()
    assert out == [str(tmp_path / "lib"), "''"]


THREADS_SCRIPT = """
    import _merixpy
    {start}
    manager = _merixpy.new_scene()
    {scene}
    manager.simulate(0, 1, lambda: False, None)
"""


def simulated_threads(run_script, start="", scene="", omp=None):
    """The thread count of the script's run, as its output tells it."""
    out = run_script(THREADS_SCRIPT.format(start=start, scene=scene), env={"OMP_NUM_THREADS": omp}).stdout
    return int(re.search(r"Started simulation from frame 0 to frame 1 with (\d+) thread\(s\)", out).group(1))


def test_scripts_simulate_on_the_machines_threads_however_they_start(run_script):
    # Without the start-up calls the first scene starts the engine; OMP_NUM_THREADS decides when set.
    explicit = "_merixpy.prepare_core(); _merixpy.bootstrap_core()"
    machine = simulated_threads(run_script, explicit)
    cores = len(os.sched_getaffinity(0))
    if cores > 1:
        assert machine > 1
    # Three threads asked for, as many as the process may run on at most (two on a two-core machine).
    asked = min(3, cores)
    cases = [
        ("", None, machine),
        ("", "3", asked),
        (explicit, "3", asked),
        ("_merixpy.bootstrap_core()", "3", asked),
        ("_merixpy.prepare_core()", None, machine),
    ]
    for start, omp, expected in cases:
        assert simulated_threads(run_script, start, omp=omp) == expected, (start, omp)


def test_the_scenes_own_thread_count_still_decides(run_script):
    scene = ("util = manager.current_scene().metautil; "
             "assert util.set_property_bool(util.property_index('individualNrOfThreads'), True); "
             "assert util.set_property_int(util.property_index('threads'), 2)")
    assert simulated_threads(run_script, scene=scene, omp="3") == 2


def test_the_resource_path_defaults_to_the_interpreters_folder(run_script):
    # Never the working directory, from which the settings would load libraries.
    result = run_script("""
        import _merixpy, _merixpy_testhooks as hooks
        _merixpy.prepare_core()
        print(hooks.resource_path())
    """)
    assert result.stdout.splitlines()[-1] == os.path.dirname(os.path.realpath(sys.executable))
    assert "Please instantiate" not in result.stdout + result.stderr


WAIT_SCRIPT = """
    import ctypes, sys
    {before}
    import _merixpy
    libc = ctypes.CDLL(None)
    libc.getenv.restype = ctypes.c_char_p
    print("environment:", libc.getenv(b"GOMP_SPINCOUNT"), libc.getenv(b"MERIX_ENGINE_SPINCOUNT"))
    sys.stdout.flush()
    ctypes.CDLL("libgomp.so.1").omp_display_env(1)
    _merixpy.prepare_core()
"""

NO_WAIT_SETTING = {"OMP_WAIT_POLICY": None, "GOMP_SPINCOUNT": None, "OMP_PROC_BIND": None,
                   "MERIX_ENGINE_SPINCOUNT": None}


@pytest.mark.parametrize("env, before, spin_count, left, line", [
    # Without a setting of the user's the run time starts with the engine's bounded spin, whichever way the module
    # is imported, and the environment the script's own programs see is the user's again.
    ({}, "", "1000", None,
     "Waiting OpenMP threads spin for up to 1000 turns, then sleep (the engine's default; OMP_WAIT_POLICY or "
     "GOMP_SPINCOUNT choose another)."),
    ({"OMP_PROC_BIND": "close"}, "", "1000", None, "Threads are placed by the process's OMP_PROC_BIND=close."),
    # The user's settings are kept and named.
    ({"OMP_WAIT_POLICY": "active"}, "", "30000000000", None,
     "Waiting OpenMP threads follow the process's OMP_WAIT_POLICY=active."),
    ({"GOMP_SPINCOUNT": "5"}, "", "5", "b'5'", "Waiting OpenMP threads follow the process's GOMP_SPINCOUNT=5."),
    # A run time that another module started keeps what it started with, and the thread information says so.
    ({}, "ctypes.CDLL('libgomp.so.1')", "300000", None, "the run time was started before the engine could set"),
])
def test_the_run_time_starts_with_the_engines_wait_unless_the_user_chose_one(run_script, env, before, spin_count,
                                                                               left, line):
    result = run_script(WAIT_SCRIPT.format(before=before), env={**NO_WAIT_SETTING, **env})
    held = re.findall(r"GOMP_SPINCOUNT = '(\d+)'", result.stderr)
    assert held == [spin_count], result.stderr
    assert f"environment: {left or None} None" in result.stdout.splitlines()
    assert [l for l in result.stdout.splitlines() if l.startswith("Waiting OpenMP threads")] == [
        next(l for l in result.stdout.splitlines() if line in l)], result.stdout


LOAD_SCRIPT = """
    import os, subprocess, sys, _merixpy
    loads_from = "LOADS_FROM"
    cpus = sorted(os.sched_getaffinity(0))[:2]
    os.sched_setaffinity(0, cpus)

    class Watch:
        # The engine's lines reach the script through print: the run is stopped once the warning is among them.
        def __init__(self, stream):
            self.stream, self.told = stream, False
        def write(self, text):
            self.told = self.told or "Other programs share this machine's processors" in text
            return self.stream.write(text)
        def __getattr__(self, name):
            return getattr(self.stream, name)

    watch = sys.stdout = Watch(sys.stdout)
    loads = []

    def load():
        # A busy-looping program on each of the two processors, looping by the time this returns.
        for cpu in cpus:
            loads.append(subprocess.Popen([sys.executable, "-c", "import os, sys\\n"
                                           f"os.sched_setaffinity(0, {{{cpu}}}); print(flush=True)\\nwhile True: pass"],
                                          stdout=subprocess.PIPE))
        for busy in loads:
            busy.stdout.readline()

    def cancel():
        if not loads:
            load()
        return watch.told

    try:
        if loads_from == "before":
            load()
        manager = _merixpy.new_scene()
        scene = manager.current_scene()
        scene.create_object("Merix Solver", "Liquid")
        block = scene.create_object("Volume Source", "Block")
        util = block.metautil
        assert util.set_property_vec3d(util.property_index("scale"), (0.1, 0.1, 0.1))
        manager.simulate(0, 1000, cancel, None)
    finally:
        for busy in loads:
            busy.kill()
"""


@pytest.mark.parametrize("when", ["before", "during"])
def test_a_spinning_setting_on_a_loaded_machine_is_told_once_with_the_setting_that_helps(run_script, when):
    # Two processors, each shared with a busy-looping program from before the run or from its first poll on: the host
    # preempts the run's threads all the time. The run goes on until it has told so, however slowly it steps.
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two processors")
    result = run_script(LOAD_SCRIPT.replace("LOADS_FROM", when),
                        env={**NO_WAIT_SETTING, "OMP_WAIT_POLICY": "active", "OMP_NUM_THREADS": "2"})
    output = result.stdout + result.stderr
    told = [line for line in output.splitlines() if "Other programs share this machine's processors" in line]
    assert len(told) == 1, output
    if when == "before":
        # Seen at the start on the run's own two processors, however idle the machine's others are; other programs
        # of the host may add to the two.
        seen = re.search(r"\((\d+) runnable threads of other programs beside this run's 2 on the 2 processors it "
                         r"may use\)", told[0])
        assert seen and int(seen.group(1)) >= 2, told[0]
    else:
        # Told by the preemptions, or already at the start when the host's other programs crowd the two processors.
        assert "times per thread and second" in told[0] or "processors it may use" in told[0], told[0]
    assert ("OMP_WAIT_POLICY=active keeps this run's waiting threads spinning" in told[0]
            and "start it with OMP_WAIT_POLICY=passive" in told[0]), told[0]
