"""A file of the scene's data that cannot be written stops the run that writes it, and the script is told which file
and why: each file a run writes, taken beforehand by a folder (which no writer replaces), raises out of simulate with
its path, where before the deleted-particles record, the frame record, the histories, the sampling cache and the
others were only logged and the run reported success."""

import json
import os

import pytest

from conftest import script_records

REASON = "a folder is in its place"
SOLVER = "Writing solver data to disk failed for file location: {path} (" + REASON + ")"

# (the file a run writes, relative to the save folder, what the run raises); a folder is made at the file's place.
CASES = [
    ("s/SimData/FluidData/Liquid/000001.mxstate", SOLVER),
    ("s/SimData/FluidData/Liquid/deleted.mxstate",
     'Could not write the record of the particles deleted from "Liquid" to {path} (' + REASON + ")"),
    ("s/SimData/FluidData/Liquid.stats", "Writing of statistics file {path} failed! (" + REASON + ")"),
    ("s/SimData/RigidData/Tank.mxsampling", "Unable to open file {path} for writing! (" + REASON + ")"),
    ("s/SimData/RigidData/000001.mxrigidstate", SOLVER),
    ("s/SimData/FluidData/Solid/000001.mxstatic", SOLVER),
    ("s/SimData/FluidData/Block/000001.mxstate", SOLVER),
    ("s/SimData/FluidData/Inflow/firstEmissionTime.mxstate", SOLVER),
    ("s/Visualization/Meshes/Surface/000001.ply",
     'The mesh "{path}" of "Surface" could not be written (the message before tells why).'),
    ("s/Visualization/Renderer/Cam/000001.png",
     'The image "{path}" of the camera "Cam" could not be written (the message before tells why).'),
]

SCRIPT = r"""
import json, os, shutil, sys
sys.path.insert(0, {tests!r})
from writer_scene import build, mx, never

work, cases = sys.argv[1], json.loads(sys.argv[2])
mx.prepare_core()
mx.bootstrap_core()
mx.allow_advanced_properties(True)
base = os.path.join(work, "base")
build(base)
for number, relative in enumerate(cases):
    folder = os.path.join(work, str(number))
    shutil.copytree(base, folder)
    path = os.path.join(folder, relative)
    os.makedirs(path)
    manager = mx.load_scene(os.path.join(folder, "s.mxscene"), False)
    try:
        manager.simulate(0, 2, never, None)
        result = "returned"
    except Exception as error:
        result = f"{{type(error).__name__}}: {{error}}"
    print(json.dumps({{"case": relative, "path": path, "result": result, "folder": os.path.isdir(path)}}), flush=True)
    mx.close_scene(manager)
"""


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    work = tmp_path_factory.mktemp("failed")
    code = SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)))
    records = script_records(work, code, str(work / "runs"), json.dumps([c[0] for c in CASES]))
    return {record["case"]: record for record in records}


@pytest.mark.parametrize("relative, message", CASES, ids=[os.path.basename(case[0]) for case in CASES])
def test_a_file_the_run_cannot_write_stops_it_with_the_files_path_and_the_reason(results, relative, message):
    record = results[relative]
    expected = message.format(path=record["path"])
    # A file written while the run prepares (the sampling, the emission grid's time) stops it before its first frame.
    assert record["result"].startswith("RuntimeError: " + expected), record["result"]
    rest = record["result"][len("RuntimeError: " + expected):]
    assert rest == "" or rest.startswith(" Simulation stopped after "), record["result"]
    # Nothing replaced the folder.
    assert record["folder"]
