"""Every reader of a file a script or a scene names, given what a careless user or a hostile sender of a scene
folder puts in the file's place: a FIFO, a device, a folder, links that lead nowhere, empty, sparse, zero-filled and
random files, a link to a file outside. The readers are found by walking the module: every setting of every object
type whose value is a file path, and every callable that takes a path to read. Each reader meets the same table of
shapes in a child process with a time and a memory limit; each case ends within a short time with a clear error or
warning naming the file, the memory stays near what the process held before, and no file changes."""

import hashlib
import json
import os
import random
import re
import resource
import shutil
import stat
import struct
import subprocess
import sys
import textwrap
import threading
import time
import zlib

import pytest

from conftest import script_env

SPARSE_BYTES = 20 << 30
ZERO_BYTES = 32 << 20
# What a case may take: the refusals take milliseconds; a parser given random bytes a little more. Measured as the
# child's processor time (every thread's), which a reader that reads without end (a device, a sparse file) spends and
# busy neighbouring programs do not add to; a case that waits (a FIFO without a writer) spends none, and ends the
# child's bound below or the generous wall-clock bound of a case instead.
CASE_SECONDS = 10.0
CASE_WAIT_SECONDS = 120.0
CHILD_SECONDS = 240.0
# Growth of the peak memory above the child's own before its first case.
MEMORY_GROWTH_BYTES = 512 << 20

# (shape, the words that name its kind in the refusal, or None when the content is what is refused)
SHAPES = [
    ("FIFO", "FIFO"),
    ("device", "device"),
    ("folder", "folder"),
    ("self-link", "circle"),
    ("dangling link", None),
    ("empty", None),
    ("sparse", None),
    ("zero-filled", None),
    ("random", None),
    ("link outside", None),
]


def make_shape(shape, path, outside):
    """Puts `shape` at `path`; `outside` is a folder beside the scene's, which holds the file a link leads to."""
    if shape == "FIFO":
        os.mkfifo(path)
    elif shape == "device":
        os.symlink("/dev/zero", path)
    elif shape == "folder":
        os.mkdir(path)
    elif shape == "self-link":
        os.symlink(os.path.basename(path), path)
    elif shape == "dangling link":
        os.symlink(os.path.join(outside, "nowhere", "gone"), path)
    elif shape == "empty":
        open(path, "wb").close()
    elif shape == "sparse":
        with open(path, "wb") as file:
            file.truncate(SPARSE_BYTES)
    elif shape == "zero-filled":
        with open(path, "wb") as file:
            file.write(bytes(ZERO_BYTES))
    elif shape == "random":
        with open(path, "wb") as file:
            file.write(random.Random(path).randbytes(1 << 20))
    elif shape == "link outside":
        os.symlink(os.path.join(outside, "victim.txt"), path)
    else:
        raise ValueError(shape)


def state_of(folder):
    """What each entry below `folder` is: its kind and, for a regular file, its size and hash (a sparse file, which has
    no bytes to hash, by its size and blocks)."""
    entries = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            status = os.lstat(path)
            relative = os.path.relpath(path, folder)
            if stat.S_ISLNK(status.st_mode):
                entries[relative] = ("link", os.readlink(path))
            elif stat.S_ISREG(status.st_mode) and status.st_blocks * 512 < status.st_size:
                entries[relative] = ("sparse", status.st_size, status.st_blocks)
            elif stat.S_ISREG(status.st_mode):
                with open(path, "rb") as file:
                    entries[relative] = ("file", hashlib.sha256(file.read()).hexdigest())
            else:
                entries[relative] = (stat.S_IFMT(status.st_mode),)
    return entries


# --- The readers, found by walking the module ---------------------------------------------------------------

WALK = """
    import json, re
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    mx.allow_advanced_properties(True)

    managers = [mx.new_scene()]
    settings = []
    for type_name in managers[0].current_scene().get_available_object_names():
        if type_name == "BVHCollider":
            continue
        # A scene holds liquids of one kind: the next scene takes what the others refuse.
        for manager in managers:
            made = manager.current_scene().create_object(type_name, "probe")
            if made is not None:
                break
        if made is None:
            managers.append(mx.new_scene())
            made = managers[-1].current_scene().create_object(type_name, "probe")
        meta = made.metautil
        index = 0
        while True:
            try:
                kind = meta.get_typename(index)
            except Exception:
                break
            # A setting that is read-only now (its group switched off) refuses every write before any file is read.
            if kind == "Merix_Core_FilePath" and meta.is_writable(index):
                settings.append({"type": type_name, "setting": meta.get_name(index),
                                 "filter": meta.get_file_filter(index)})
            index += 1

    callables = []
    for owner_name in ["_merixpy"] + sorted(dir(mx)):
        owner = mx if owner_name == "_merixpy" else getattr(mx, owner_name)
        if owner_name != "_merixpy" and not isinstance(owner, type):
            continue
        for name in sorted(vars(owner)):
            doc = getattr(vars(owner)[name], "__doc__", None) or ""
            for line in doc.splitlines():
                head = re.match(r"(?:\\d+\\. )?" + re.escape(name) + r"\\((.*)\\)", line)
                if head and re.search(r"\\b(\\w*(path|file)\\w*): str", head.group(1)):
                    callables.append(f"{owner_name}.{name}")
                    break
    print("WALK " + json.dumps({"settings": settings, "callables": sorted(set(callables))}))
"""

# Callables that take a path but write there or name a folder: the other tests of those writers cover them.
NOT_READERS = {
    "_merixpy.set_default_scene_dir", "_merixpy.set_log_dir", "_merixpy.set_resource_path",
    "SceneManager.save_scene_as", "JXObject.write_statistics_to_csv", "MetaUtil.set_property_Merix_Core_FilePath",
}
# How a reader callable is called with the file `path` (the setter above is the settings' walk).
CALLS = {
    "_merixpy.load_scene": "mx.load_scene(path, False)",
    "Scene.import_mesh": "scene.import_mesh(path, False, True, 'm')",
    "AirFlow.import_from_csv": "made('Air Flow').import_from_csv(path, ';', ['x', 'y', 'z', 'vx', 'vy', 'vz'], "
                               "never, None)",
    "AccelerationField.import_from_csv": "made('Acceleration Field').import_from_csv(path, ';', ['x', 'y', 'z', 'ax', "
                                         "'ay', 'az'], never, None)",
    "PointCloudResource.import_from_csv": "made('Point cloud resource').import_from_csv(path, ';', never, None)",
    "StatisticResource.importStats": "made('Statistic resource').importStats(path)",
}
# The file name each callable reads (its format is in the name).
CALL_SUFFIXES = {
    "_merixpy.load_scene": ["mxscene"],
    "Scene.import_mesh": ["obj", "ply", "stl"],
    "AirFlow.import_from_csv": ["csv"],
    "AccelerationField.import_from_csv": ["csv"],
    "PointCloudResource.import_from_csv": ["csv"],
    "StatisticResource.importStats": ["stats"],
}
# What makes a setting read its file when it is set: the sensor plane reads its image only when it takes the active
# cells from one.
PREPARE = {"Sensor plane": [("active cells", "enum", "image")]}


@pytest.fixture(scope="module")
def readers(tmp_path_factory):
    home = tmp_path_factory.mktemp("walk")
    (home / "config").mkdir()
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(WALK)], env=script_env(home), cwd=home,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr + result.stdout
    [line] = [line for line in result.stdout.splitlines() if line.startswith("WALK ")]
    return json.loads(line[len("WALK "):])


def suffixes(filter_text):
    """The file name endings a file dialog's filter offers, in their order ("*.obj *.ply" -> ["obj", "ply"])."""
    found = []
    for suffix in re.findall(r"\*\.(\w+)", filter_text):
        if suffix.lower() not in found:
            found.append(suffix.lower())
    return found


def test_the_walk_finds_every_setting_and_callable_that_reads_a_file(readers):
    found = set(readers["callables"])
    assert found - NOT_READERS == set(CALLS), (
        "a callable takes a path: add it to CALLS (a reader, with its call) or to NOT_READERS (a writer)")
    kinds = {(setting["type"], setting["setting"]) for setting in readers["settings"]}
    # The settings whose files the issue names, among all the walk finds.
    for expected in [("Textured surface material", "textureFile"), ("VDAFSResource", "filePath"),
                     ("Mesh resource", "meshFile"), ("Mesh", "objFile"), ("Air Flow", "tensorFieldPath"),
                     ("Alembic Mesh", "objFile")]:
        assert expected in kinds, (expected, sorted(kinds))
    assert all(suffixes(setting["filter"]) for setting in readers["settings"]), readers["settings"]
    # Each setting has a test of its own below.
    assert len(readers["settings"]) <= SETTING_SLOTS, "raise SETTING_SLOTS to the number of file-path settings"


# --- The child that meets every shape ------------------------------------------------------------------------

CHILD = """
    import json, resource, sys, time
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    mx.allow_advanced_properties(True)
    spec = json.loads(sys.argv[1])

    def processor_seconds():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    manager = mx.new_scene()
    assert manager.save_scene_as("shapes", spec["scene"], False, False, 0.0, 1, True)
    scene = manager.current_scene()
    made_objects = {}

    def never():
        return False

    def made(type_name):
        if type_name not in made_objects:
            made_objects[type_name] = scene.create_object(type_name, "reader%d" % len(made_objects))
        return made_objects[type_name]

    def run(reader, path):
        if reader["kind"] == "call":
            return eval(reader["call"])
        target = made(reader["type"])
        meta = target.metautil
        for name, kind, value in reader.get("prepare", []):
            assert getattr(meta, "set_property_" + kind)(meta.property_index(name), value), name
        index = next(i for i in range(1000) if meta.get_name(i) == reader["setting"])
        taken = meta.set_property_Merix_Core_FilePath(index, path)
        return (taken, meta.get_property_Merix_Core_FilePath(index))

    print("memory before", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, flush=True)
    for number, (reader, path) in enumerate(spec["cases"]):
        print("case", number, "start", flush=True)
        start, used = time.monotonic(), processor_seconds()
        try:
            outcome = "returned " + repr(run(reader, path))
        except Exception as error:
            outcome = "raised " + type(error).__name__ + " " + str(error)
        print(outcome, flush=True)
        print("case", number, "end", time.monotonic() - start, processor_seconds() - used, flush=True)
"""


def run_child(tmp_path, cases, code=None):
    """Runs the cases in one child process under a time and a memory limit: (its output, its peak memory in bytes)."""
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True, exist_ok=True)
    env = script_env(home)
    asan = "libasan" in env.get("LD_PRELOAD", "")
    limit_mb = 6144 if asan else 3072
    if asan:
        # The sanitizer's shadow memory rules out an address-space limit; its own watch of the resident memory
        # ends the process instead.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":hard_rss_limit_mb={limit_mb}"

    def limit():
        if not asan:
            resource.setrlimit(resource.RLIMIT_AS, (limit_mb << 20, limit_mb << 20))

    spec = json.dumps({"scene": str(tmp_path / "scene"), "cases": cases})
    output = tmp_path / "child.out"
    with open(output, "w") as out:
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code or CHILD), spec], env=env, cwd=tmp_path,
                                 stdout=out, stderr=subprocess.STDOUT, preexec_fn=limit)
        # A reader that waits for a writer of a FIFO would never end: the child is given a bound.
        timer = threading.Timer(CHILD_SECONDS, child.kill)
        timer.start()
        try:
            _, status, usage = os.wait4(child.pid, 0)
        finally:
            timer.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
    text = output.read_text(errors="replace")
    assert child.returncode == 0, f"the child ended with {child.returncode}:\n{text[-4000:]}"
    return text, usage.ru_maxrss * 1024


def case_blocks(text, count):
    """The output of each case: (its text, its seconds: wall-clock and processor time)."""
    blocks = []
    for number in range(count):
        match = re.search(rf"^case {number} start\n(.*?)^case {number} end (\S+) (\S+)$", text, re.S | re.M)
        assert match, f"case {number} did not end:\n{text[-4000:]}"
        blocks.append((match.group(1), (float(match.group(2)), float(match.group(3)))))
    return blocks


def too_long(seconds):
    """Whether a case took too long: CASE_SECONDS of processor time, or CASE_WAIT_SECONDS of waiting."""
    wall, processor = seconds
    return processor >= CASE_SECONDS or wall >= CASE_WAIT_SECONDS


def took(seconds):
    return f"{seconds[1]:.1f} s of processor time in {seconds[0]:.1f} s"


def shape_cases(folder, outside, names):
    """Every shape under every file name of `names`: [(shape, name, path)]."""
    cases = []
    for shape, _ in SHAPES:
        for name in names:
            path = os.path.join(folder, f"{shape.replace(' ', '_')}.{name}")
            make_shape(shape, path, outside)
            cases.append((shape, name, path))
    return cases


def check_outcomes(cases, blocks, describe):
    """Every case refused at once (raised, or False), naming the file (for a link, the path the reader was given) in
    the error or in a message of the log, and for a special file its kind."""
    kinds = dict(SHAPES)
    failures = []
    for (shape, name, path), (block, seconds) in zip(cases, blocks):
        lines = block.splitlines()
        outcome = next((line for line in lines if line.startswith(("raised ", "returned "))), "")
        refused = outcome.startswith(("raised ", "returned (False"))
        named = (outcome.startswith("raised ") and path in block.split(outcome, 1)[1] + outcome) or re.search(
            rf"^(Error|Warning): .*{re.escape(path)}", block, re.M)
        if too_long(seconds) or not refused or not named or (kinds[shape] and kinds[shape] not in block):
            failures.append(f"{describe} with {shape} {name} ({took(seconds)}):\n{block}")
    assert not failures, f"{len(failures)} of {len(cases)} cases:\n" + "\n".join(failures)


def prepared_folder(tmp_path):
    folder = tmp_path / "files"
    outside = tmp_path / "outside"
    folder.mkdir()
    outside.mkdir()
    (outside / "victim.txt").write_text("the user's own file, which no reader may change\n")
    return folder, outside


SETTING_SLOTS = 12


@pytest.mark.parametrize("index", range(SETTING_SLOTS))
def test_every_file_path_setting_refuses_every_shape_at_once_naming_the_file(readers, tmp_path, index):
    if index >= len(readers["settings"]):
        pytest.skip("fewer file-path settings than parameters")
    setting = readers["settings"][index]
    folder, outside = prepared_folder(tmp_path)
    cases = shape_cases(folder, outside, suffixes(setting["filter"]))
    reader = {"kind": "setting", "type": setting["type"], "setting": setting["setting"],
              "prepare": PREPARE.get(setting["type"], [])}
    before = state_of(tmp_path)
    text, peak = run_child(tmp_path, [(reader, path) for _, _, path in cases])
    check_outcomes(cases, case_blocks(text, len(cases)), f"{setting['type']} \"{setting['setting']}\"")
    start = int(re.search(r"^memory before (\d+)$", text, re.M).group(1))
    assert peak - start < MEMORY_GROWTH_BYTES, (peak, start)
    after = state_of(tmp_path)
    assert {name: entry for name, entry in after.items() if name.startswith(("files", "outside"))} == {
        name: entry for name, entry in before.items() if name.startswith(("files", "outside"))}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_every_reader_callable_refuses_every_shape_at_once_naming_the_file(readers, tmp_path, name):
    assert name in readers["callables"]
    folder, outside = prepared_folder(tmp_path)
    cases = shape_cases(folder, outside, CALL_SUFFIXES[name])
    reader = {"kind": "call", "call": CALLS[name]}
    before = state_of(tmp_path)
    text, peak = run_child(tmp_path, [(reader, path) for _, _, path in cases])
    check_outcomes(cases, case_blocks(text, len(cases)), name)
    start = int(re.search(r"^memory before (\d+)$", text, re.M).group(1))
    assert peak - start < MEMORY_GROWTH_BYTES, (peak, start)
    after = state_of(tmp_path)
    assert {name: entry for name, entry in after.items() if name.startswith(("files", "outside"))} == {
        name: entry for name, entry in before.items() if name.startswith(("files", "outside"))}


# --- The files a scene folder names --------------------------------------------------------------------------

def write_png(path):
    """A 2 x 2 red picture."""
    rows = b"".join(b"\0" + bytes([255, 0, 0, 255]) * 2 for _ in range(2))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", 2, 2, 8, 6, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
                     + chunk(b"IEND", b""))


BUILD = """
    import sys
    import _merixpy as mx
    sys.path.insert(0, {examples!r})
    from example_settings import set_value
    mx.prepare_core()
    mx.bootstrap_core()
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    set_value(liquid, "spacing", 0.05)
    block = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    for obj, scale, position in ((tank, (0.5, 1.0, 0.5), (0.0, 0.0, 0.5)), (block, (0.2, 0.2, 0.2), (0, 0, 0.2))):
        set_value(obj, "scale", scale)
        set_value(obj, "position", position)

    def file_of(obj, setting, path):
        meta = obj.metautil
        assert meta.set_property_Merix_Core_FilePath(meta.property_index(setting), path), (setting, path)

    file_of(scene.create_object("Textured surface material", "Paint"), "texture file", {source!r} + "/texture.png")
    file_of(scene.create_object("VDAFSResource", "Motion"), "file", {source!r} + "/motion.vda")
    file_of(scene.create_object("Mesh resource", "Wedge"), "mesh file", {source!r} + "/wedge.obj")
    cube = scene.create_object("Alembic Mesh", "Cube")
    set_value(cube, "alembic object path", "/cube_xform/cube")
    file_of(cube, "path", {source!r} + "/cube.abc")
    scene.create_object("Air Flow", "Wind").import_from_csv({source!r} + "/wind.csv", ";",
                                                            ["x", "y", "z", "vx", "vy", "vz"], lambda: False, None)
    # Portable: the scene's folder holds a copy of every file it names.
    assert manager.save_scene_as("shapes", {folder!r}, True, False, 0.0, 1, True)
    manager.simulate(0, 2, lambda: False, None)
    print("RESOURCES", "|".join(manager.get_resource_files()))
"""

SCENE_CHILD = """
    import json, resource, sys, time
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    spec = json.loads(sys.argv[1])

    def processor_seconds():
        usage = resource.getrusage(resource.RUSAGE_SELF)
        return usage.ru_utime + usage.ru_stime

    print("memory before", resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, flush=True)
    for number, (scene_file, copy) in enumerate(spec["cases"]):
        print("case", number, "start", flush=True)
        start, used = time.monotonic(), processor_seconds()
        # Opened, run on from its last frame and saved elsewhere: every reader of the scene's files meets the file.
        try:
            manager = mx.load_scene(scene_file, False)
        except Exception as error:
            print("load raised", type(error).__name__, error, flush=True)
        else:
            for name, call in (("simulate", lambda: manager.simulate(2, 3, lambda: False, None)),
                               ("save_scene_as", lambda: manager.save_scene_as("copy", copy, False, False, 0.0, 1,
                                                                               True))):
                try:
                    print(name, "returned", call(), flush=True)
                except Exception as error:
                    print(name, "raised", type(error).__name__, error, flush=True)
            mx.close_scene(manager)
        print("case", number, "end", time.monotonic() - start, processor_seconds() - used, flush=True)
"""


@pytest.fixture(scope="module")
def saved_scene(tmp_path_factory):
    """A saved scene whose folder holds a copy of every kind of file a setting names, run for two frames: (its
    folder, the files it names, found by asking the scene, and the sampling caches of its solids)."""
    source = tmp_path_factory.mktemp("sources")
    write_png(source / "texture.png")
    (source / "motion.vda").write_text("MOTION = HEADER/30\nSET1 = BEGINSET\nT1 = TMAT / 1\n1.0, 0.0, 0.0\n"
                                       "0.0, 1.0, 0.0\n0.0, 0.0, 1.0\n0.0, 0.0, 0.1\nSET1 = ENDSET\nMOTION = END\n")
    (source / "wedge.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nf 1 3 2\nf 1 2 4\nf 1 4 3\nf 2 3 4\n")
    (source / "wind.csv").write_text("x;y;z;vx;vy;vz\n" + "".join(f"{0.1 * i:g};0;0;1;0;0\n" for i in range(6)))
    alembic = os.path.join(os.path.dirname(__file__), "..", "io", "data", "alembic", "cube_static.abc")
    (source / "cube.abc").write_bytes(open(alembic, "rb").read())
    folder = tmp_path_factory.mktemp("saved")
    home = tmp_path_factory.mktemp("build_home")
    (home / "config").mkdir()
    examples = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")
    code = textwrap.dedent(BUILD.format(examples=examples, source=str(source), folder=str(folder)))
    result = subprocess.run([sys.executable, "-c", code], env=script_env(home), cwd=home, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr + result.stdout
    [line] = [line for line in result.stdout.splitlines() if line.startswith("RESOURCES ")]
    resources = [os.path.relpath(path, folder) for path in line[len("RESOURCES "):].split("|")]
    samplings = sorted(os.path.relpath(os.path.join(root, name), folder) for root, _, names in os.walk(folder)
                       for name in names if name.endswith(".mxsampling"))
    return folder, resources, samplings


@pytest.mark.parametrize("shape", [shape for shape, _ in SHAPES])
def test_a_scene_folder_whose_named_files_take_every_shape_opens_runs_and_saves_as_without_a_hang(
        saved_scene, tmp_path, shape):
    folder, resources, samplings = saved_scene
    # The files the readers read: every texture, motion, mesh, tensor and archive the scene names, and
    # the sampling caches a frame save reads back before it appends to them.
    assert {os.path.splitext(name)[1] for name in resources} >= {".png", ".vda", ".obj", ".mxtensor", ".abc"}
    assert samplings
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.txt").write_text("the user's own file, which no reader may change\n")
    cases = []
    for number, target in enumerate(resources + samplings):
        copy = tmp_path / f"case{number}"
        shutil.copytree(folder, copy, symlinks=True)
        os.remove(copy / target)
        make_shape(shape, str(copy / target), str(outside))
        [scene_file] = [name for name in os.listdir(copy) if name.endswith(".mxscene")]
        cases.append((target, str(copy / target), str(copy / scene_file), str(tmp_path / f"copy{number}")))
    before = {target: state_of(os.path.dirname(path)) for target, path, _, _ in cases if target in resources}
    victim = state_of(outside)
    text, peak = run_child(tmp_path, [(scene_file, copy) for _, _, scene_file, copy in cases], SCENE_CHILD)
    blocks = case_blocks(text, len(cases))
    kind = dict(SHAPES)[shape]
    failures = []
    for (target, path, _, _), (block, seconds) in zip(cases, blocks):
        # A resource of the user's is named whenever it cannot be read; a cache the engine writes itself may be
        # taken for stale and written anew (its content shapes), but a special file in its place is named.
        named = path in block and re.search(r"^(Error|Warning): ", block, re.M)
        must_name = target in resources or kind is not None
        # The scene opens without what it cannot read and saves elsewhere without it; a frame save that cannot
        # append to the tank's sampling (the one that holds particles) fails the run, naming the file, as a folder
        # there always did, where a special file is in its place; a link there, inside the scene's folder, is
        # replaced by the file the run writes.
        expected = ["save_scene_as returned True"]
        replaced_link = os.path.basename(target) == "Tank.mxsampling" and shape in ("device", "self-link")
        if replaced_link:
            expected.append("simulate returned None")
        elif os.path.basename(target) == "Tank.mxsampling" and kind:
            expected.append(f"simulate raised RuntimeError Unable to open file {path} for writing!")
        missing = [line for line in expected if line not in block]
        if replaced_link and (os.path.islink(path) or not os.path.isfile(path)):
            missing.append("a regular file in the link's place")
        if too_long(seconds) or (must_name and not named) or (kind and kind not in block) or missing:
            failures.append(f"{target} as {shape} ({took(seconds)}), missing {missing}:\n{block}")
        if target in resources and state_of(os.path.dirname(path)) != before[target]:
            failures.append(f"{target} as {shape}: the files beside it changed")
    assert not failures, f"{len(failures)} of {len(cases)} cases:\n" + "\n".join(failures)
    start = int(re.search(r"^memory before (\d+)$", text, re.M).group(1))
    assert peak - start < MEMORY_GROWTH_BYTES, (peak, start)
    # Nothing a link leads to outside the scene's folder is written, by a reader or by a writer.
    assert state_of(outside) == victim
