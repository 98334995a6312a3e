"""connect_objects and disconnect_objects of every slot pair of every object type while NumPy arrays hold a scene's
particle columns: a link whose callbacks would add, drop or resample viewed columns (a sensor's records on a solid's
samples) is refused at the call, before anything changes, and works once the arrays are gone; nothing aborts the
interpreter, also when it ends with the arrays alive."""

import json
import os
import subprocess
import sys

from conftest import script_env

HERE = os.path.dirname(os.path.abspath(__file__))


def test_the_link_calls_name_the_views_refusal(mx):
    for call in (mx.connect_objects, mx.disconnect_objects):
        assert 'RuntimeError "Buffer views of this scene are still in use; release them first: ..."' in call.__doc__


def test_every_link_call_refuses_under_views_and_works_once_they_are_released(tmp_path):
    """connection_walk.py in a child process, so that an abort is a failure with its output, not the test run's end."""
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    result = subprocess.run([sys.executable, os.path.join(HERE, "connection_walk.py"), str(tmp_path / "walk")],
                            env=script_env(home), cwd=tmp_path, capture_output=True, text=True, timeout=600)
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    assert lines, result.stdout[-3000:] + result.stderr[-3000:]
    report = json.loads(lines[-1])
    assert report["faults"] == [], report["faults"][:20]
    # The interpreter's end closed the scene with the arrays alive: no exception left a destructor.
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-3000:]
    assert "terminate called" not in result.stderr
    # Every object type was walked, and the sensors' links to the solids were among the refused calls.
    assert report["objects"] > 60
    assert report["links"] > 20
    assert report["refused"] >= report["links"]
    assert report["cycles"] == report["refused"]
    assert report["not_allowed"] > report["refused"]
