"""A file that cannot be written whole is told with its path and the system's reason, by every writer a script
meets: the frames, the frame record, the statistics histories, the particle CSV, the statistics CSV and the EnSight
export; and by the workers of merix_mpi_run. Each writer meets a file system filled to the last page (or to all but the last page of its file, so that its
write is cut short) and a file size limit below its file's size (SIGXFSZ ignored, as Python does), which cuts its
write short: the case where Qt's own message is empty and the engine once said "the system gave no reason". Nothing
saved changes."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import script_env, script_records

# Fills the file system of the folder `work` to its last page, then gives `leave` pages back.
FILL = r"""
def fill(work, leave):
    page = os.statvfs(work).f_frsize
    filler = os.path.join(work, "filler")
    with open(filler, "wb", buffering=0) as file:
        for piece in (1 << 16, page, 1):
            try:
                while True:
                    file.write(b"\0" * piece)
            except OSError:
                pass
    pages = -(-os.path.getsize(filler) // page)
    os.truncate(filler, max(0, pages - leave) * page)
"""

SCRIPT = r"""
import hashlib, json, os, resource, shutil, sys
sys.path.insert(0, {examples!r})
import _merixpy as mx
from example_settings import set_value


def never():
    return False


work, condition = sys.argv[1], sys.argv[2]
mx.prepare_core()
mx.bootstrap_core()
mx.set_progress_line(False)
manager = mx.new_scene()
scene = manager.current_scene()
liquid = scene.create_object("Merix Solver", "Liquid")
source = scene.create_object("Volume Source", "Block")
tank = scene.create_object("Box", "Tank")
set_value(liquid, "spacing", 0.05)
# 1000 particles: a frame takes more than a page of the file system.
edge = 10 * 0.05
set_value(tank, "scale", (2 * edge, 3 * edge, 2 * edge))
set_value(tank, "position", (0.0, 0.0, 1.5 * edge))
set_value(source, "fill method", "uniform")
set_value(source, "fill type", "all")
set_value(source, "scale", (edge, edge, edge))
set_value(source, "position", (0.0, 0.0, 0.75 * edge))
if condition == "scene":
    # The liquid in its tank for another program to run.
    assert manager.save_scene_as("s", work, False, False, 0.0, 1, True)
    sys.exit(0)
force = scene.create_object("Force sensor", "Force")
mx.connect_objects(tank, force, "TriangleMesh", "TriangleMesh")
imported = scene.create_object("Statistic resource", "Imported")
assert manager.save_scene_as("s", work, False, False, 0.0, 1, True)
manager.simulate(0, 2, never, None)
data = os.path.join(work, "s")
out = os.path.join(work, "out")
for folder in ("ensight", "ensight with room"):
    os.makedirs(os.path.join(out, folder))


def export_ensight(folder):
    liquid.export_sample_data_to_ensight(1, 1, os.path.join(out, folder), True, False, [], never, None)


# (writer, the call, the file it writes first); the writers run once with room first.
WRITERS = [
    ("frame", lambda: manager.simulate(1, 2, never, None), os.path.join(data, "SimData", "FluidData", "Liquid",
                                                                         "000001.mxstate")),
    ("record", lambda: manager.post_process(0, 1, [force], never, None), os.path.join(data, "SimData",
                                                                                       "frameInfo.xml")),
    ("particles csv", lambda: liquid.export_sample_data_to_csv(1, 1, never, None),
     os.path.join(data, "SimData", "FluidData", "Liquid", "000001.csv")),
    ("statistics csv", lambda: liquid.write_statistics_to_csv(os.path.join(out, "stats.csv"), False),
     os.path.join(out, "stats.csv")),
    # An export writes its case file last, once the frames' files are whole.
    ("ensight", lambda: export_ensight("ensight"), os.path.join(out, "ensight", "Liquid.point.geo1")),
    ("imported statistics", lambda: imported.importStats(os.path.join(data, "scene.stats")),
     os.path.join(data, "Resources", "Imported.stats")),
    # A sensor's history, which its post-processing writes after the frame record.
    ("history", lambda: manager.post_process(0, 2, [force], never, None), os.path.join(data, "SensorData",
                                                                                        "Force.stats")),
]
# Each file is there once, written with room: its size is the size of the next write.
for writer, call, _ in WRITERS:
    if writer == "ensight":
        export_ensight("ensight with room")
    else:
        call()


def digest(path):
    with open(path, "rb") as file:
        return hashlib.sha1(file.read()).hexdigest()


def snapshot():
    return {{os.path.join(root, name): digest(os.path.join(root, name))
            for root, _, names in os.walk(work) for name in names if name != "filler"}}


PAGE = os.statvfs(work).f_frsize
{fill}
for writer, call, target in WRITERS:
    if (writer, condition) == ("history", "full"):
        continue
    size = os.path.getsize(target.replace(os.sep + "ensight" + os.sep, os.sep + "ensight with room" + os.sep))
    if condition == "limit":
        # The frame record, which the history's post-processing writes first, fits; the history does not.
        limit = os.path.getsize(WRITERS[1][2]) if writer == "history" else size // 2
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    elif writer != "history":
        # A file of several pages gets all but one of them: its write is cut short; a smaller one gets none.
        fill(work, max(0, -(-size // PAGE) - 1))
    before = snapshot()
    try:
        call()
        result = "returned"
    except Exception as error:
        result = f"{{type(error).__name__}}: {{error}}"
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if os.path.exists(os.path.join(work, "filler")):
        os.remove(os.path.join(work, "filler"))
    after = snapshot()
    changed = sorted(path for path in set(before) | set(after) if before.get(path) != after.get(path))
    print(json.dumps({{"writer": writer, "condition": condition, "target": target, "pages": -(-size // PAGE),
                      "result": result, "changed": changed}}), flush=True)
"""

MESSAGES = {
    "frame": "Writing solver data to disk failed for file location: {target} ({reason})",
    "record": "The frame record {target} could not be written ({reason}).",
    "particles csv": "Writing particles to CSV failed for file location: {target} ({reason})",
    "statistics csv": "Could not write statistics file {target} for Liquid ({reason})",
    "ensight": "Could not write to file {target} ({reason})",
    "imported statistics": "Could not write statistics file {target} for Imported ({reason})",
    "history": "Writing of statistics file {target} failed! ({reason})",
}
REASONS = {"limit": "File too large", "full": "No space left on device"}
# A history is extended in place: on a full disk its next row fits into its last page, and no run can be made to
# fail at it first.
CASES = [(writer, condition) for condition in REASONS for writer in MESSAGES
         if (writer, condition) != ("history", "full")]


def namespaces_available():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=64k none /tmp"], capture_output=True).returncode == 0


def code():
    examples = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "python")
    return SCRIPT.format(examples=examples, fill=FILL)


@pytest.fixture(scope="module")
def results(tmp_path_factory):
    records = {}
    work = tmp_path_factory.mktemp("limit")
    for record in script_records(work, code(), str(work / "scene"), "limit"):
        records[(record["writer"], "limit")] = record
    if namespaces_available():
        # A file system of the script's own, in a mount namespace of its own.
        work = tmp_path_factory.mktemp("full")
        (work / "scene").mkdir()
        (work / "home" / "config").mkdir(parents=True)
        mount = 'mount -t tmpfs -o size=4m none "$1" && exec "$2" -c "$3" "$1" full'
        done = subprocess.run(["unshare", "-rm", "sh", "-c", mount, "sh", str(work / "scene"), sys.executable,
                               textwrap.dedent(code())], env=script_env(work / "home"), cwd=work, capture_output=True,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
        for line in done.stdout.splitlines():
            if line.startswith("{"):
                record = json.loads(line)
                records[(record["writer"], "full")] = record
    return records


@pytest.mark.parametrize("writer, condition", CASES, ids=[f"{writer}, {condition}" for writer, condition in CASES])
def test_a_write_that_fails_names_the_file_and_the_systems_reason_and_changes_nothing_saved(
        results, writer, condition):
    if condition == "full" and not namespaces_available():
        pytest.skip("needs user and mount namespaces (unshare -rm) for a file system of the test's own")
    record = results[(writer, condition)]
    told = MESSAGES[writer].format(target=record["target"], reason=REASONS[condition])
    if (writer, condition) == ("frame", "full"):
        # The run replaces frame 2: the journal that holds the files of its start comes before its frame, and finds
        # no room.
        told = ("The replacement of the frames 2 to 2 stored after frame 1 changed no stored data: the files of the "
                f"run's start could not be held ({record['target'].split(os.sep + 'SimData')[0]}/stored_data.journal: "
                f"{REASONS[condition]}).")
    assert record["result"].startswith("RuntimeError: " + told), record["result"]
    rest = record["result"][len("RuntimeError: " + told):]
    assert rest == "" or rest.startswith(" Simulation stopped after ") or rest.startswith(
        " Post-processing stopped after "), record["result"]
    # The history's post-processing writes the frame record before it.
    changed = [path for path in record["changed"] if writer != "history" or path == record["target"]]
    assert changed == [], changed
    if condition == "full" and writer in ("frame", "particles csv"):
        # Files of more than a page got all but one of theirs: their writes were cut short, not refused at once.
        assert record["pages"] >= 2, record


WORKERS = r"""
import os, shutil, subprocess, sys
{fill}
scene, work, program, launcher = sys.argv[1:5]
shutil.copytree(scene, work, dirs_exist_ok=True)
# One page left: the first file of the run that takes more is cut short.
fill(work, 1)
run = subprocess.run([launcher, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "--mca", "btl",
                      "self,vader", "--mca", "oob_tcp_if_include", "lo", "-n", "2", program,
                      os.path.join(work, "s.mxscene"), "0", "3"], capture_output=True, text=True, timeout=120)
print(run.stdout + run.stderr)
"""

def test_a_worker_whose_write_fails_on_a_full_disk_names_the_file_and_the_reason(tmp_path):
    program, launcher = os.environ.get("MERIX_MPI_RUN"), os.environ.get("MERIX_MPIEXEC")
    if not program or not launcher:
        pytest.skip("run through ctest, which names merix_mpi_run and mpiexec")
    if not namespaces_available():
        pytest.skip("needs user and mount namespaces (unshare -rm) for a file system of the test's own")
    script_records(tmp_path, code(), str(tmp_path / "scene"), "scene")
    disk = tmp_path / "disk"
    disk.mkdir()
    mount = 'mount -t tmpfs -o size=4m none "$1" && exec "$2" -c "$3" "$4" "$1" "$5" "$6"'
    done = subprocess.run(["unshare", "-rm", "sh", "-c", mount, "sh", str(disk), sys.executable,
                           textwrap.dedent(WORKERS.format(fill=FILL)), str(tmp_path / "scene"), program, launcher],
                          env=script_env(tmp_path / "home"), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    [line] = [line for line in done.stdout.splitlines() if line.startswith("merix_mpi_run: worker ")
              and " failed: " in line]
    # Whichever of the run's files no longer fits: its path and the disk's reason.
    assert f"{disk}/" in line and "No space left on device" in line and "gave no reason" not in line, done.stdout
