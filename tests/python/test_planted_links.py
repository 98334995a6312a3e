"""Files the engine writes in a scene's folder, each replaced beforehand by a symbolic link, as a scene folder received
from someone else may hold them: every writer of the tree (the files scripts/check-file-writes.py lists as writing
through the writers' seam) puts its file in the link's place and leaves what the link leads to as it was, for links
to a file outside the scene, to a device, to a FIFO, to a folder and to nothing. Links to folders on the way (a SimData
folder on another disk) keep working, and the scene file's own link is the user's choice of where it lives."""

import fnmatch
import json
import os
import stat
import subprocess
import sys

import pytest

from conftest import script_records

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# The writer's source file: (the step of the script below that makes it write, the files it writes there, as globs
# relative to the scene's save folder). A step's files are found by a first run without links.
WRITERS = {
    "src/core/solvers/particle_solver_frame_data.cpp": ("simulate", ["s/SimData/FluidData/Liquid/00000?.mxstate"]),
    "src/core/statistics/float_recorder.cpp": ("simulate", ["s/SimData/FluidData/Liquid.stats", "s/scene.stats"]),
    "src/core/scene/simulation_manager.cpp": ("simulate", ["s/SimData/frameInfo.xml"]),
    "src/core/solids/sph_rigid_sampling_cache.cpp": ("simulate", ["s/SimData/RigidData/Tank.mxsampling"]),
    "src/core/solvers/deleted_particles_serializer.cpp": ("simulate", ["s/SimData/FluidData/Liquid/deleted.mxstate"]),
    "src/core/sources/one_time_source.cpp": ("simulate", ["s/SimData/FluidData/Block/000001.mxstate"]),
    "src/core/sources/area_source_emission.cpp": ("simulate", ["s/SimData/FluidData/Inflow/firstEmissionTime.mxstate"]),
    "src/core/solvers/sph_solid_volume_static_data.cpp": ("simulate", ["s/SimData/FluidData/Solid/00000?.mxstatic"]),
    "src/core/solids/rigid_manager_frames.cpp": ("simulate", ["s/SimData/RigidData/00000?.mxrigidstate"]),
    "src/core/solids/sph_rigid_extension_data.cpp": ("simulate", ["s/SensorData/Wetting/Tank/00000?_Tank.mxstate"]),
    "src/core/geometry/indexed_tri_mesh_io.cpp": ("simulate", ["s/Visualization/Meshes/Surface/00000?.ply"]),
    "src/core/sensors/pathlines_generation.cpp": ("post_process", ["s/SensorData/Lines.pathlines"]),
    "src/core/tables/csv_interface.cpp": ("sensor_csv", ["s/SensorData/Force/00000?.csv"]),
    "src/core/utility/image.cpp": ("render", ["s/Visualization/Renderer/Cam/00000?.png"]),
    "src/core/io/ensight_export.cpp": ("ensight", ["s/ensight/Liquid.*"]),
    "src/core/fields/tensor_sample_file.cpp": ("wind_import", ["s/inputs/wind.mxtensor"]),
    "src/core/fields/point_cloud_resource.cpp": ("cloud_import", ["s/Resources/Cloud/pointcloud.mxf"]),
    "src/core/objects/statistic_resource.cpp": ("statistics_import", ["s/Resources/Imported.stats"]),
    "src/core/persistence/scene_saver.cpp": ("save_scene", ["s.mxscene"]),
    "src/core/persistence/compress_buffer.cpp": ("compress_in_place",
                                                 ["s/SimData/FluidData/Liquid/__saveas__000000.mxstate"]),
    "src/core/persistence/storage_item_save_as.cpp": ("save_as_copy", ["t/SimData/FluidData/Liquid/00000?.mxstate"]),
    "src/core/persistence/scene_serializer.cpp": ("save_as_copy", ["t.mxscene"]),
    # The crop's change (of the copy "t" the save-as made, or of "s" where links refused the copy): its mark and
    # journal, and the reference of frame 2 rewritten under its staged name to name frame 1, which takes over frame 0's
    # data.
    "src/core/storage/staged_change.cpp": ("crop_left", ["[st]/stored_data.journal"]),
    "src/core/storage/reference_files.cpp": ("crop_left", ["[st]/SimData/FluidData/Solid/__crop__000002.mxstatic"]),
}
# Writers that no step of a script reaches, or that no link in their place can make write, with the reason; SaveFile's
# rule for them is tested on its own (tests/utility/file_replacement_test.cpp).
NOT_WALKED = {
    "src/core/distribution/mpi_domain.cpp": "written by worker 0 of a distributed run only (under mpirun)",
    "src/core/geometry/alembic/abc_writer.cpp": "no call of the module writes an Alembic archive",
    "src/core/persistence/status_file_writer.cpp": "written where a C++ host names its file; no call of the module does",
    "src/core/persistence/scene_folder_lock.cpp": "the lock file refuses a link in its place (made exclusively)",
    "src/core/solvers/particle_history.cpp": "rows are written only where resolution levels resample a liquid",
    "src/core/utility/log.cpp": "the session log's folder is the user's own, never a scene folder",
}

# Steps that may refuse a folder with links in it as a whole, and why: the refusal is the sound outcome there.
REFUSING_STEPS = {"save_as_copy": "a save-as into a folder replaces it only when it holds a scene's data, and links to "
                                  "nothing are none"}

# Files a step writes that a run without links cannot see, planted as well: the re-compressed frame of a save-as in
# place, staged beside the frame and renamed over it once every frame is, and the scratch file it is written through;
# the files a crop stages and the mark and journal of its commit point, which are gone once it is done.
SCRATCH = {"compress_in_place": ["s/SimData/FluidData/Liquid/__saveas__000000.mxstate",
                                 "s/SimData/FluidData/Liquid/.merix-tmp-compress.__saveas__000000.mxstate"],
           "crop_left": [f"{scene}/{path}" for scene in "st" for path in (
               "stored_data.journal", ".merix-tmp-new.stored_data.journal", "SimData/__crop__frameInfo.xml",
               "SimData/FluidData/Solid/__crop__000001.mxstatic", "SimData/FluidData/Solid/__crop__000002.mxstatic")]}

SHAPES = ["file", "chain", "device", "fifo", "folder", "nothing"]
# Links where a step makes a file that was not there, of every shape; links where it rewrites a file that was there,
# which its readers may refuse instead (a frame record that is no record stops the run with its path).
RUNS = [("new", shape) for shape in SHAPES] + [("old", shape) for shape in ("file", "device", "nothing")]

SCRIPT = r"""
import json, os, shutil, stat, sys
sys.path.insert(0, {tests!r})
from writer_scene import build, mx, steps

work, runs, scratch = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
mx.prepare_core()
mx.bootstrap_core()
mx.allow_advanced_properties(True)


def listing(folder):
    found = {{}}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            status = os.lstat(path)
            found[os.path.relpath(path, folder)] = (status.st_ino, status.st_mtime_ns, status.st_size)
    return found


def plant(path, shape, outside, number):
    '''Puts a link of `shape` at `path` (its folders made); returns what it leads to, to check afterwards.'''
    if os.path.lexists(path):
        os.remove(path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    victim = os.path.join(outside, f"victim-{{number}}")
    if shape in ("file", "chain"):
        with open(victim, "w") as file:
            file.write(f"victim {{number}}")
        target = victim
        if shape == "chain":
            target = os.path.join(outside, f"hop-{{number}}")
            os.symlink(victim, target)
    elif shape == "device":
        target = victim = "/dev/null"
    elif shape == "fifo":
        os.mkfifo(victim)
        target = victim
    elif shape == "folder":
        os.mkdir(victim)
        target = victim
    else:
        target = victim = os.path.join(outside, "nowhere", f"x-{{number}}")
    os.symlink(target, path)
    return victim


def victim_state(shape, victim, number):
    '''Whether what a link led to is as it was.'''
    if shape in ("file", "chain"):
        with open(victim, "rb") as file:
            return file.read() == f"victim {{number}}".encode()
    if shape == "device":
        return stat.S_ISCHR(os.stat(victim).st_mode)
    if shape == "fifo":
        return stat.S_ISFIFO(os.lstat(victim).st_mode)
    if shape == "folder":
        return os.path.isdir(victim) and not os.listdir(victim)
    return not os.path.lexists(os.path.dirname(victim))


base = os.path.join(work, "base")
build(base)
created, rewritten = {{}}, {{}}
for mode, shape in [("baseline", "none")] + runs:
    label = f"{{mode}}-{{shape}}"
    folder = os.path.join(work, label)
    outside = os.path.join(work, label + "-outside")
    shutil.copytree(base, folder, symlinks=True)
    os.makedirs(outside)
    manager = mx.load_scene(os.path.join(folder, "s.mxscene"), False)
    for name, step in steps(manager, folder):
        planted, refused = {{}}, []
        if mode != "baseline":
            for number, relative in enumerate((created if mode == "new" else rewritten)[name] + scratch.get(name, [])):
                # The lock file refuses a link in its place instead: the step would not run.
                if os.path.basename(relative) != "scene.lock":
                    planted[relative] = (plant(os.path.join(folder, relative), shape, outside, f"{{name}}-{{number}}"),
                                         f"{{name}}-{{number}}")
        before = listing(folder)
        # A reader may refuse what is in a file's place before anything is written (a run reads the frame it starts
        # from): the refused links go, the others stay, and the step runs again.
        for attempt in range(len(planted) + 1):
            try:
                result = repr(step())
                break
            except Exception as error:
                result = f"raised {{type(error).__name__}}: {{error}}"
                named = [path for path in planted if path not in refused and os.path.join(folder, path) in str(error)
                         and os.path.islink(os.path.join(folder, path))]
                if not named:
                    break
                for path in named:
                    os.remove(os.path.join(folder, path))
                refused += named
        after = listing(folder)
        if mode == "baseline":
            created[name] = sorted(path for path in after if path not in before)
            rewritten[name] = sorted(path for path in after if path in before and before[path] != after[path])
        links = sorted(path for path in planted if os.path.islink(os.path.join(folder, path)))
        # Neither refused by a reader nor left as it was: the file took the link's place (or a scratch file's was
        # renamed over its target).
        settled = sorted(path for path in planted if path not in refused and path not in links)
        harmed = sorted(path for path, (victim, number) in planted.items() if not victim_state(shape, victim, number))
        print(json.dumps({{"mode": mode, "shape": shape, "step": name, "result": result, "planted": sorted(planted),
                          "refused": sorted(refused), "settled": settled, "folder": folder,
                          "created": created[name], "rewritten": rewritten[name], "links": links,
                          "harmed": harmed}}), flush=True)
    mx.close_scene(manager)
"""


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """{(mode, shape, step): what the step did}, for a run without links ("baseline") and one per run of RUNS."""
    work = tmp_path_factory.mktemp("planted")
    code = SCRIPT.format(tests=os.path.dirname(os.path.abspath(__file__)))
    # A writer or a reader that opened a FIFO would wait for good: the script has a bound.
    records = script_records(work, code, str(work / "runs"), json.dumps(RUNS), json.dumps(SCRATCH))
    return {(record["mode"], record["shape"], record["step"]): record for record in records}


def matching(paths, patterns):
    return [path for path in paths if any(fnmatch.fnmatchcase(path, pattern) for pattern in patterns)]


def test_every_writer_of_the_tree_is_walked_or_named_with_the_reason_it_is_not():
    listed = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "check-file-writes.py"), "--list"],
                            capture_output=True, text=True, check=True).stdout.split()
    assert sorted(listed) == sorted(set(WRITERS) | set(NOT_WALKED))
    assert not set(WRITERS) & set(NOT_WALKED)


def test_each_writer_writes_its_files_in_the_run_without_links(runs):
    for writer, (step, patterns) in WRITERS.items():
        record = runs[("baseline", "none", step)]
        assert not record["result"].startswith("raised"), (writer, record["result"])
        for pattern in patterns:
            assert matching(record["created"] + record["rewritten"] + SCRATCH.get(step, []), [pattern]), \
                (writer, pattern, record)


@pytest.mark.parametrize("mode, shape", RUNS)
def test_a_link_in_the_place_of_a_written_file_is_replaced_and_what_it_leads_to_stays(runs, mode, shape):
    for (kind, form, step), record in runs.items():
        if (kind, form) != (mode, shape):
            continue
        baseline = runs[("baseline", "none", step)]
        # Nothing a link led to was written, and the step did what it did without links: each link was replaced by
        # the file, refused by a reader that named it, or left where the step wrote nothing (a re-compression that
        # cannot read what is there leaves it, as it does a file of an old format).
        assert record["harmed"] == [], (step, record["harmed"])
        assert record["result"] == baseline["result"] or (step in REFUSING_STEPS and record["result"] == "False"), \
            (step, record["result"])
        assert set(record["planted"]) == set(record["settled"]) | set(record["refused"]) | set(record["links"])


def test_every_walked_writer_replaced_a_link_of_every_shape(runs):
    for writer, (step, patterns) in WRITERS.items():
        made = matching(runs[("baseline", "none", step)]["created"] + SCRATCH.get(step, []), patterns)
        for shape in SHAPES:
            # Links of every shape stand where a step makes a file; where it rewrites one, three shapes do.
            if not made and (("old", shape) not in RUNS):
                continue
            tried = [record for (mode, form, name), record in runs.items()
                     if form == shape and name == step and matching(record["planted"], patterns)]
            if step in REFUSING_STEPS and all(record["result"] == "False" for record in tried):
                continue
            assert [record for record in tried if matching(record["settled"], patterns)], (writer, shape)
        # A file that took a link's place is a regular file.
        for (mode, form, name), record in runs.items():
            if name == step:
                for path in matching(record["settled"], patterns):
                    full = os.path.join(record["folder"], path)
                    assert not os.path.lexists(full) or stat.S_ISREG(os.lstat(full).st_mode), (writer, full)


def test_the_scene_files_own_link_is_followed_and_one_planted_since_is_replaced(run_script, tmp_path):
    out = run_script(f"""
        import os, _merixpy as mx
        mx.prepare_core()
        mx.bootstrap_core()
        folder, store = {str(tmp_path / "scene")!r}, {str(tmp_path / "store")!r}
        os.makedirs(store)
        manager = mx.new_scene()
        assert manager.save_scene_as("s", folder, False, False, 0.0, 1, True)
        mx.close_scene(manager)
        # The user keeps the scene file elsewhere, behind a link of their own.
        scene_file, kept = os.path.join(folder, "s.mxscene"), os.path.join(store, "s.mxscene")
        os.rename(scene_file, kept)
        os.symlink(kept, scene_file)
        manager = mx.load_scene(scene_file, False)
        manager.current_scene().create_object("Box", "Added")
        print("own", manager.save_scene(), os.path.islink(scene_file), "Added" in open(kept).read())
        # A link put in its place since leads elsewhere: the scene file takes its place.
        victim = os.path.join(store, "victim.txt")
        open(victim, "w").write("victim")
        os.remove(scene_file)
        os.symlink(victim, scene_file)
        print("planted", manager.save_scene(), os.path.islink(scene_file), open(victim).read())
    """).stdout
    assert "own True True True" in out and "planted True False victim" in out, out


def test_a_data_folder_on_another_disk_keeps_working_and_a_link_in_it_is_replaced(run_script, tmp_path):
    out = run_script(f"""
        import os, shutil, _merixpy as mx, _merixpy_testhooks as hooks
        mx.prepare_core()
        mx.bootstrap_core()
        folder, disk = {str(tmp_path / "scene")!r}, {str(tmp_path / "disk")!r}
        manager = mx.new_scene()
        scene = manager.current_scene()
        assert hooks.set_property(scene.create_object("Merix Solver", "Liquid"), "spacing", 0.05)
        block = scene.create_object("Volume Source", "Block")
        for axis in "XYZ":
            assert hooks.set_property(block, "scale" + axis, 0.2)
        assert manager.save_scene_as("s", folder, False, False, 0.0, 1, True)
        mx.close_scene(manager)
        # SimData moved to another disk, a link in its place; a link planted where frame 2 goes.
        os.makedirs(disk)
        shutil.move(os.path.join(folder, "s", "SimData"), os.path.join(disk, "SimData"))
        os.symlink(os.path.join(disk, "SimData"), os.path.join(folder, "s", "SimData"))
        frames = os.path.join(disk, "SimData", "FluidData", "Liquid")
        os.makedirs(frames, exist_ok=True)
        victim = os.path.join(disk, "victim.txt")
        open(victim, "w").write("victim")
        os.symlink(victim, os.path.join(frames, "000002.mxstate"))
        manager = mx.load_scene(os.path.join(folder, "s.mxscene"), False)
        manager.simulate(0, 3, lambda: False, None)
        frame = os.path.join(frames, "000002.mxstate")
        print("result", os.path.islink(os.path.join(folder, "s", "SimData")), os.path.islink(frame),
              os.path.isfile(frame), open(victim).read(), sorted(os.listdir(frames)))
    """).stdout
    assert ("result True False True victim ['000000.mxstate', '000001.mxstate', '000002.mxstate', '000003.mxstate', "
            "'deleted.mxstate']") in out, out


# A received scene folder whose SimData holds a link "out" to a folder outside, and a journal sealed with its own
# digest (which anyone can compute) that acts on a file through it: removes it, or gives it its staged name's content.
PLANTED_JOURNALS = ["remove SimData/out/victim1.txt", "name SimData/out/victim2.txt"]


@pytest.mark.parametrize("entry", PLANTED_JOURNALS)
def test_a_planted_journal_never_acts_through_a_folder_link_out_of_the_scene(run_script, tmp_path, entry):
    import hashlib
    folder, outside = tmp_path / "scene", tmp_path / "outside"
    outside.mkdir()
    (outside / "victim1.txt").write_text("victim 1")
    (outside / "victim2.txt").write_text("victim 2")
    (outside / "__saveas__victim2.txt").write_text("planted")
    body = f"Merix stored data change 1\nwhat save-as\nprefix __saveas__\n{entry}\n".encode()
    journal = body + b"end 1 " + hashlib.sha256(body).hexdigest()[:32].encode() + b"\n"
    out = run_script(f"""
        import os, _merixpy as mx
        mx.prepare_core()
        mx.bootstrap_core()
        folder = {str(folder)!r}
        manager = mx.new_scene()
        assert manager.save_scene_as("s", folder, False, False, 0.0, 1, True)
        mx.close_scene(manager)
        os.makedirs(os.path.join(folder, "s", "SimData"), exist_ok=True)
        os.symlink({str(outside)!r}, os.path.join(folder, "s", "SimData", "out"))
        with open(os.path.join(folder, "s", "stored_data.journal"), "wb") as file:
            file.write({journal!r})
        try:
            mx.load_scene(os.path.join(folder, "s.mxscene"), False)
            print("opened")
        except RuntimeError as error:
            print("refused:", error)
    """).stdout
    journal_path = folder / "s" / "stored_data.journal"
    assert f"refused: The journal {journal_path} of a change of the stored data cannot be trusted: it " in out, out
    assert f'"{entry.split()[1]}" through the link "SimData/out", which leads to {outside} outside it' in out, out
    assert sorted(os.listdir(outside)) == ["__saveas__victim2.txt", "victim1.txt", "victim2.txt"]
    assert [(outside / name).read_text() for name in ("victim1.txt", "victim2.txt", "__saveas__victim2.txt")] == \
        ["victim 1", "victim 2", "planted"]
    assert journal_path.read_bytes() == journal
