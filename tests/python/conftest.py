"""Shared helpers of the _merixpy tests.

Start-up, logging and teardown are process-wide, so those checks run a script in a fresh interpreter
(`run_script`). Each script gets a home of its own, so logs and scene folders never meet.
"""

import contextlib
import gc
import json
import os
import resource
import signal
import subprocess
import sys
import textwrap

import pytest

# A test run started where Ctrl-C is ignored (a background job of a shell without job control) would hand that on to
# every interpreter it starts, which then raises no KeyboardInterrupt: the tests of Ctrl-C need Python's own handler.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_addoption(parser):
    parser.addoption(
        "--part", default=None, metavar="K/N",
        help="runs only the K-th of N parts of the collected tests (every N-th test from the K-th on), so that one "
             "long file can be spread over several processes")


def pytest_collection_modifyitems(config, items):
    part = config.getoption("--part")
    if not part:
        return
    try:
        index, count = (int(number) for number in part.split("/"))
    except ValueError:
        raise pytest.UsageError(f"--part {part}: expected K/N with whole numbers, 1 <= K <= N") from None
    if not 1 <= index <= count:
        raise pytest.UsageError(f"--part {part}: expected K/N with whole numbers, 1 <= K <= N")
    # Every N-th test rather than a block: the parameter sets of one slow test land in different parts.
    kept = [item for position, item in enumerate(items) if position % count == index - 1]
    dropped = [item for position, item in enumerate(items) if position % count != index - 1]
    config.hook.pytest_deselected(items=dropped)
    items[:] = kept


@contextlib.contextmanager
def file_size_limit(size):
    """Within it, no file of this process may grow past `size` bytes (RLIMIT_FSIZE; SIGXFSZ ignored, so that a write
    past the limit fails with "File too large" where the signal would end the process)."""
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    previous = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (size, previous[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, previous)
        signal.signal(signal.SIGXFSZ, handler)


def script_env(home):
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["XDG_CONFIG_HOME"] = str(home / "config")
    env["XDG_DOCUMENTS_DIR"] = str(home / "Documents")
    return env


def script_records(work, code, *arguments, timeout=300):
    """Runs a Python script in a new interpreter in `work`, with a home of its own there and `arguments` on its command
    line; returns the JSON objects it printed, one a line."""
    home = work / "home"
    (home / "config").mkdir(parents=True)
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *arguments], env=script_env(home), cwd=work,
                            capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    return [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")]


@pytest.fixture
def run_script(tmp_path):
    """Runs a Python script in a new interpreter; returns the finished process (text output)."""

    def run(code, check=True, home=None, env=None):
        """`env` adds variables to the environment; a value None removes the variable."""
        home = home or tmp_path / "home"
        (home / "config").mkdir(parents=True, exist_ok=True)
        merged = {**script_env(home), **(env or {})}
        result = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env={name: value for name, value in merged.items() if value is not None},
            cwd=tmp_path,
            capture_output=True,
            text=True,
            timeout=120,
        )
        if check and result.returncode != 0:
            raise AssertionError(
                f"script failed ({result.returncode})\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}")
        return result

    return run


@pytest.fixture(scope="session")
def mx(tmp_path_factory):
    """The module, started once for the in-process tests, with a scene directory of the session."""
    import _merixpy

    _merixpy.prepare_core()
    _merixpy.bootstrap_core()
    _merixpy.set_default_scene_dir(str(tmp_path_factory.mktemp("scenes")))
    return _merixpy


@pytest.fixture
def manager(mx):
    """A new scene's manager, closed after the test once the test's Python objects of it are gone."""
    manager = mx.new_scene()
    yield manager
    gc.collect()
    mx.close_scene(manager)


@pytest.fixture
def scene(manager):
    return manager.current_scene()


@pytest.fixture
def hooks():
    import _merixpy_testhooks

    return _merixpy_testhooks


@pytest.fixture
def errors(mx):
    """An exceptions module with the module's three error classes, registered for the test."""
    import types
    import weakref

    module = types.ModuleType("test_errors")
    for cls in ("FileNotFoundError", "InvalidFileFormat", "GroupError"):
        setattr(module, cls, type(cls, (Exception,), {}))
    mx.set_exceptions_module(weakref.ref(module))
    return module

