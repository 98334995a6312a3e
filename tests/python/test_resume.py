"""A run resumed from a frame stored without loss is the run that wrote the frame, bit for bit: a block of liquid
dropped into a Box beside a dynamic crate (the time step limited by the CFL condition, so that it changes from step
to step), run through, then resumed from frames of its middle, in the same process and in a scene opened again; one
resumed from a lossy frame (the default) goes on from it within the compression error. A frame carries the pressure
columns its scene reads. And a dynamic solid's velocity settings are its start state on every path a run takes."""

import gc
import glob
import math
import os
import shutil
import sys
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402
from test_stored_data_commit import faults_library, run_driver  # noqa: E402
from test_stored_frames import frame_records, step_to  # noqa: E402

never = lambda: False  # noqa: E731
FRAMES = 8


def read(obj, name):
    meta = obj.metautil
    index = meta.property_index(name)
    return getattr(meta, "get_property_" + meta.get_typename(index))(index)


def dropped_block(mx, manager, folder, crate_type="dynamic", error=0.0, solid="crate", kind="Cuboid",
                  place=(0.1, 0.0, 0.08)):
    """The block beside the crate of `crate_type` (solid "crate": a `kind` placed at `place`), in the Box alone (None)
    or with a force sensor on the Box ("force sensor"); frames at the "max compression error" `error` (None: the
    default)."""
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    set_value(liquid, "spacing", 0.04)
    # A larger largest step than the default, so that the CFL condition sets the step.
    set_value(liquid, "maxTimestep", 0.01)
    set_value(liquid, "CFL", 0.6)
    for obj, scale, position in [(scene.create_object("Box", "Tank"), (0.4, 1.0, 0.4), (0.0, 0.0, 0.5)),
                                 (scene.create_object("Volume Source", "Block"), (0.2, 0.2, 0.2), (0.0, 0.0, 0.3))]:
        set_value(obj, "scale", scale)
        set_value(obj, "position", position)
    if error is not None:
        set_value(liquid, "max compression error", error)
    crate = None
    if solid == "crate":
        crate = scene.create_object(kind, "Crate")
        set_value(crate, "scale", (0.1, 0.1, 0.1))
        set_value(crate, "position", place)
        set_value(crate, "rigid type", crate_type)
        set_value(crate, "density", 600.0)
    elif solid == "force sensor":
        mx.connect_objects(scene.find_object("Tank"), scene.create_object("Force sensor", "Force"), "TriangleMesh",
                           "TriangleMesh")
    assert manager.save_scene_as("resume", str(folder), False, False, 0.0, 1, True)
    return liquid, crate


def frames(manager, liquid, crate, numbers):
    """{frame: (IDs, positions, velocities, crate's pose and velocity)} as load_frame shows them."""
    found = {}
    for k in numbers:
        manager.load_frame(k)
        views, _ = liquid._bufferset(manager)
        ids = np.array(views[0]["ID"])
        order = np.argsort(ids)
        pose = crate and tuple(repr(read(crate, name))
                               for name in ("position", "orientation", "linear velocity", "angular velocity"))
        found[k] = (ids[order], np.array(views[0]["Position"])[order], np.array(views[0]["Velocity"])[order], pose)
        del views
    gc.collect()
    return found


def same(a, b):
    return len(a[0]) == len(b[0]) and all((x == y).all() for x, y in zip(a[:3], b[:3])) and a[3] == b[3]


# A dynamic crate's cells are sorted and built anew at every saved frame; a stationary one's, like the tank's, are
# taken as they are, which must leave the neighbour search as a new build would.
@pytest.mark.parametrize("crate_type", ["dynamic", "stationary"])
def test_a_resumed_run_is_the_run_it_resumes(mx, tmp_path, crate_type):
    # Closed before the scene is opened again.
    manager = mx.new_scene()
    liquid, crate = dropped_block(mx, manager, tmp_path, crate_type, error=0.0)
    manager.simulate(0, FRAMES, never, None)
    run = frames(manager, liquid, crate, range(FRAMES + 1))
    assert not same(run[2], run[FRAMES])
    # The crate lands on the floor and the block floods it: no particle is lost under it.
    assert len(run[FRAMES][0]) == len(run[0][0])
    for first in (1, 4, FRAMES - 1):
        manager.load_frame(FRAMES)
        manager.load_frame(first)
        manager.simulate(first, FRAMES, never, None)
        resumed = frames(manager, liquid, crate, range(first, FRAMES + 1))
        assert [k for k in resumed if not same(resumed[k], run[k])] == [], f"resumed from frame {first}"
    # A scene opened again resumes as well: the frames hold what the next step needs.
    del liquid, crate
    gc.collect()
    mx.close_scene(manager)
    opened = mx.load_scene(str(tmp_path / "resume.mxscene"), False)
    try:
        scene = opened.current_scene()
        liquid, crate = scene.find_object("Liquid"), scene.find_object("Crate")
        opened.load_frame(3)
        opened.simulate(3, FRAMES, never, None)
        resumed = frames(opened, liquid, crate, range(3, FRAMES + 1))
        assert [k for k in resumed if not same(resumed[k], run[k])] == []
        del liquid, crate, scene
    finally:
        gc.collect()
        mx.close_scene(opened)


STEPS_CUT_SHORT = r"""
from test_stored_frames import step_to
work, folder = sys.argv[1], sys.argv[2]
sc.start()
start = os.path.join("resume", "SimData", "RigidData", "000003.mxrigidstate")
with open(os.path.join(folder, start), "rb") as file:
    stored = file.read()


def steps_from_frame_3(snapshots=None):
    run = os.path.join(work, "steps")
    shutil.rmtree(run, ignore_errors=True)
    shutil.copytree(folder, run)
    manager = sc.mx.load_scene(os.path.join(run, "resume.mxscene"), False)
    manager.load_frame(3)
    if snapshots is None:
        sc.faults.merix_faults_arm(b"count", 0, None, None, None)
    else:
        sc.faults.merix_faults_arm(b"snapshot", 0, None, run.encode(), snapshots.encode())
        for k in range(1, count + 1):
            sc.faults.merix_faults_snapshot_at(k)
    manager.simulate_prepare()
    step_to(manager, 6)
    manager.simulate_cleanup()
    calls = sc.faults.merix_faults_disarm()
    sc.mx.close_scene(manager)
    return calls


count = steps_from_frame_3()
snapshots = os.path.join(work, "snaps")
steps_from_frame_3(snapshots)
for k in range(1, count + 1):
    path = os.path.join(snapshots, str(k), start)
    with open(path, "rb") as file:
        print(json.dumps({"call": k, "kept": file.read() == stored}), flush=True)
"""


@pytest.mark.skipif(faults_library() is None, reason="the file faults library is built with the tests")
def test_single_steps_cut_short_at_any_call_leave_their_start_frame_as_it_was(mx, tmp_path):
    """The steps from a frame of a scene opened again (first loaded there) save their start frame again: as a kill
    at each of their file calls would leave the folder (a snapshot just before the call), the start frame's solid
    state is the stored one. Before, it was saved again with the solid's placed pose."""
    manager = mx.new_scene()
    dropped_block(mx, manager, tmp_path / "stored", place=(0.0, 0.0, 0.5))
    manager.simulate(0, 6, never, None)
    gc.collect()
    mx.close_scene(manager)
    records = run_driver(tmp_path, STEPS_CUT_SHORT, str(tmp_path / "stored"))
    assert len(records) > 10
    assert [record["call"] for record in records if not record["kept"]] == []


def furnished_block(mx, manager, folder):
    """The dropped block with all a resume carries beside the crate, into frames that keep their columns exactly: the
    tank held at 80 C heating a liquid of its own heat, an area source feeding the tank from above and a solid volume
    block in the liquid's way."""
    liquid, crate = dropped_block(mx, manager, folder)
    scene = manager.current_scene()
    set_value(liquid, "allowedCompressionError", 0.0)
    set_value(liquid, "thermodynamicSystemType", "Closed")
    tank = scene.find_object("Tank")
    set_value(tank, "thermodynamicSystemType", "ConstantTemperature")
    set_value(tank, "temperature", 80.0)
    inflow = scene.create_object("Area source", "Inflow")
    set_value(inflow, "scale", (0.08, 0.08, 0.08))
    set_value(inflow, "position", (-0.1, 0.0, 0.6))
    solid = scene.create_object("Solid Volume Solver", "Solid")
    set_value(solid, "spacing", 0.04)
    block = scene.create_object("Solid Volume Source", "SolidBlock")
    set_value(block, "scale", (0.08, 0.08, 0.08))
    set_value(block, "position", (-0.1, 0.0, 0.1))
    assert manager.save_scene_as("resume", str(folder), False, False, 0.0, 1, True)
    return liquid, crate, solid


def columns_of(manager, objects, crate, numbers):
    """{frame: [per (object, column names): the IDs, then each named column in ID order], then the crate's pose} as
    load_frame shows them."""
    found = {}
    for k in numbers:
        manager.load_frame(k)
        found[k] = []
        for obj, names in objects:
            views, _ = obj._bufferset(manager)
            ids = np.array(views[0]["ID"])
            order = np.argsort(ids)
            found[k].append([ids[order]] + [np.array(views[0][name])[order] for name in names])
            del views
        found[k].append(tuple(repr(read(crate, name))
                              for name in ("position", "orientation", "linear velocity", "angular velocity")))
    gc.collect()
    return found


def equal_frames(a, b):
    return a[-1] == b[-1] and all(len(x[0]) == len(y[0]) and all((u == v).all() for u, v in zip(x, y))
                                  for x, y in zip(a[:-1], b[:-1]))


def test_a_scene_opened_again_resumes_with_a_dynamic_solid_heat_sources_and_a_solid_volume(mx, tmp_path):
    """The frames the resume starts from are all the run kept: a dynamic solid whose contact kinds, body and cells a
    process that opens the scene again has to build anew (its dynamic sampling sampled by the first step) goes on
    as it went."""
    manager = mx.new_scene()
    liquid, crate, solid = furnished_block(mx, manager, tmp_path / "run")
    names = (("Position", "Velocity", "temperature"), ("Position",))
    last = 2 * FRAMES
    manager.simulate(0, last, never, None)
    run = columns_of(manager, list(zip((liquid, solid), names)), crate, range(last + 1))
    assert len(run[last][0][0]) > len(run[0][0][0]), "the area source adds no liquid"
    assert run[last][0][3].max() > run[0][0][3].max(), "the tank heats nothing"
    assert run[last][-1][0] != run[0][-1][0], "the crate does not move"
    del liquid, crate, solid
    gc.collect()
    mx.close_scene(manager)
    # Each resume in a process of its own making: a copy of the folder, opened once; the second resume runs from a
    # frame that was not shown before.
    for first in (FRAMES, last - 2):
        copy = tmp_path / f"copy{first}"
        shutil.copytree(tmp_path / "run", copy)
        opened = mx.load_scene(str(copy / "resume.mxscene"), False)
        try:
            scene = opened.current_scene()
            objects = list(zip((scene.find_object("Liquid"), scene.find_object("Solid")), names))
            if first == FRAMES:
                opened.load_frame(first)
            opened.simulate(first, last, never, None)
            resumed = columns_of(opened, objects, scene.find_object("Crate"), range(first, last + 1))
            assert [k for k in resumed if not equal_frames(resumed[k], run[k])] == [], f"resumed from frame {first}"
            del objects, scene
        finally:
            gc.collect()
            mx.close_scene(opened)


DYNAMIC_SOLIDS = ["Cuboid", "Sphere", "Cylinder", "Capsule"]


def solid_states(folder):
    """{frame: the bytes of its solids' state file} of the scene "resume" saved in `folder`."""
    found = {}
    for path in glob.glob(os.path.join(folder, "resume", "SimData", "RigidData", "*.mxrigidstate")):
        with open(path, "rb") as file:
            found[int(os.path.basename(path).split(".")[0])] = file.read()
    return found


@pytest.mark.parametrize("kind", DYNAMIC_SOLIDS)
def test_the_first_frame_loaded_after_opening_shows_and_resumes_a_dynamic_solid_from_its_own_state(mx, tmp_path, kind):
    """Opened again, the scene's first load shows the frame's pose, not where the solid was placed, and a run from a
    frame goes on from its state bit for bit whether the frame was shown before or not: simulate with no load before
    it, single steps after the first load. The steps' start frame keeps its stored state. On two threads: the sums
    over a solid's samples do not depend on the threads' timing."""
    manager = mx.new_scene()
    set_value(manager.current_scene(), "individualNrOfThreads", True)
    set_value(manager.current_scene(), "threads", 2)
    liquid, crate = dropped_block(mx, manager, tmp_path / "run", kind=kind, place=(0.0, 0.0, 0.5))
    manager.simulate(0, FRAMES, never, None)
    run = frames(manager, liquid, crate, range(FRAMES + 1))
    assert run[3][3][0] != run[0][3][0], "the solid does not move"
    stored = solid_states(tmp_path / "run")
    del liquid, crate
    gc.collect()
    mx.close_scene(manager)

    first = 3
    for path in ("first load", "simulate", "single steps"):
        copy = tmp_path / path.replace(" ", "_")
        shutil.copytree(tmp_path / "run", copy)
        opened = mx.load_scene(str(copy / "resume.mxscene"), False)
        try:
            scene = opened.current_scene()
            liquid, crate = scene.find_object("Liquid"), scene.find_object("Crate")
            if path == "first load":
                shown = frames(opened, liquid, crate, [first])
                assert same(shown[first], run[first])
            elif path == "simulate":
                opened.simulate(first, FRAMES, never, None)
            else:
                opened.load_frame(first)
                opened.simulate_prepare()
                step_to(opened, FRAMES)
                opened.simulate_cleanup()
            if path != "first load":
                resumed = frames(opened, liquid, crate, range(first, FRAMES + 1))
                assert [k for k in resumed if not same(resumed[k], run[k])] == [], path
                assert solid_states(copy)[first] == stored[first], path
            del liquid, crate, scene
        finally:
            gc.collect()
            mx.close_scene(opened)


@pytest.mark.parametrize("threads", [2, 3])
def test_a_solid_in_liquid_runs_to_the_same_bits_at_every_run_on_a_thread_count(mx, tmp_path, threads):
    """A Cylinder's samples lie in several cells, each its own chunk of the sums of the liquid's forces and of the
    contact passes, whichever thread takes it: two runs of one scene on the same threads store the same solid
    states to the bit."""
    if threads > len(os.sched_getaffinity(0)):
        # The scene holds its thread count to the processors the process may use.
        pytest.skip(f"the process may use fewer than {threads} processors")
    stored = []
    for run in ("first", "second"):
        manager = mx.new_scene()
        set_value(manager.current_scene(), "individualNrOfThreads", True)
        set_value(manager.current_scene(), "threads", threads)
        liquid, crate = dropped_block(mx, manager, tmp_path / run, kind="Cylinder", place=(0.0, 0.0, 0.5))
        manager.simulate(0, FRAMES, never, None)
        stored.append(solid_states(tmp_path / run))
        del liquid, crate
        gc.collect()
        mx.close_scene(manager)
    assert sorted(stored[0]) == list(range(FRAMES + 1))
    assert [k for k in stored[0] if stored[0][k] != stored[1][k]] == []


@pytest.mark.parametrize("kind", DYNAMIC_SOLIDS)
def test_a_scene_saved_with_a_later_frame_shown_opens_at_its_start(mx, tmp_path, kind):
    """Saved after its run with the last frame shown, as a user saves, the scene keeps the solid's placed pose and
    start velocity: opened again, frame 0 shows them and a run from frame 0 is the first run."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    set_value(liquid, "spacing", 0.04)
    solid = scene.create_object(kind, "Crate")
    set_value(solid, "scale", (0.1, 0.1, 0.1))
    set_value(solid, "position", (0.0, 0.0, 0.45))
    set_value(solid, "orientation", (0.0, 30.0, 0.0))
    set_value(solid, "rigid type", "dynamic")
    set_value(solid, "density", 500.0)
    set_value(solid, "linear velocity", (0.5, 0.0, 0.0))
    set_value(solid, "angular velocity", (0.0, 0.0, 1.0))
    start = tuple(read(solid, name) for name in ("position", "orientation", "linear velocity", "angular velocity"))
    last = 4
    manager.simulate(0, last, never, None)

    def states(manager, solid):
        found = []
        for k in range(last + 1):
            manager.load_frame(k)
            found.append(tuple(read(solid, name)
                               for name in ("position", "orientation", "linear velocity", "angular velocity")))
        return found

    run = states(manager, solid)
    assert run[last][0] != start[0] and run[last][2] != start[2]
    manager.load_frame(last)
    assert manager.save_scene_as("later", str(tmp_path), False, False, 0.0, 1, True)
    del liquid, solid, scene
    gc.collect()
    mx.close_scene(manager)

    opened = mx.load_scene(str(tmp_path / "later.mxscene"), False)
    try:
        solid = opened.current_scene().find_object("Crate")
        assert tuple(read(solid, name) for name in ("position", "orientation", "linear velocity",
                                                    "angular velocity")) == run[0]
        opened.load_frame(0)
        assert run[0][0] == start[0] and run[0][2:] == start[2:]
        opened.simulate(0, last, never, None)
        assert states(opened, solid) == run
        del solid
    finally:
        gc.collect()
        mx.close_scene(opened)

    # The scene files of earlier versions kept the pose and velocities of the frame shown when they were saved:
    # opened, frame 0 still shows the stored start, and a run from frame 0 (frame 0 loaded first or not, single
    # steps right after opening) is the first run.
    for path in ("load first", "simulate", "single steps"):
        keep_shown_state_in_scene_file(tmp_path / "later.mxscene", "Crate", run[last])
        opened = mx.load_scene(str(tmp_path / "later.mxscene"), False)
        try:
            solid = opened.current_scene().find_object("Crate")
            if path == "load first":
                opened.load_frame(0)
                assert tuple(read(solid, name) for name in ("position", "orientation", "linear velocity",
                                                            "angular velocity")) == run[0]
            if path == "single steps":
                opened.simulate_prepare()
                step_to(opened, last)
                opened.simulate_cleanup()
            else:
                opened.simulate(0, last, never, None)
            assert states(opened, solid) == run, path
            del solid
        finally:
            gc.collect()
            mx.close_scene(opened)


def keep_shown_state_in_scene_file(path, name, state):
    """Writes `state` (position, orientation, linear and angular velocity) as the settings of the object `name` in
    the scene file at `path`, as earlier versions kept the state of the frame shown when the scene was saved."""
    tree = ElementTree.parse(path)
    root = tree.getroot()
    uid = next(entry.get("uid") for entry in root.iter("object") if entry.get("name") == name)
    block = next(entry for entry in root.iter("object") if entry.get("uid") == uid and entry.get("name") is None)
    for setting, values in zip(("position", "orientation", "linearVelocity", "angularVelocity"), state):
        (item,) = [item for item in block.iter("property") if item.get("name") == setting]
        keys = [key for key in item.attrib if key != "name"]
        assert len(keys) == 3, item.attrib
        for key, value in zip(keys, values):
            item.set(key, repr(float(value)))
    tree.write(path, encoding="UTF-8", xml_declaration=True)


def stored_columns(manager, frame):
    (path,) = glob.glob(os.path.join(manager.working_dir(), "SimData", "FluidData", "Liquid", f"{frame:06d}.mxstate"))
    with open(path, "rb") as file:
        return set(frame_records(file.read())[1])


# The columns beyond these serve only the solids' forces ("boundary_acceleration") or a resume that can be the run
# through ("neg_density_error", the pressure solve's start value): frames store them only where that is so.
STATE = {"ID", "Flags", "Position", "Velocity", "Pressure"}


@pytest.mark.parametrize("solid, error, extra", [
    (None, None, set()),
    (None, 0.0, {"neg_density_error"}),
    ("crate", None, {"boundary_acceleration"}),
    ("crate", 0.0, {"boundary_acceleration", "neg_density_error"}),
    ("force sensor", None, {"boundary_acceleration"}),
], ids=["tank", "tank lossless", "two-way solid", "two-way solid lossless", "force sensor"])
def test_a_frame_carries_the_pressure_columns_its_scene_reads(mx, manager, tmp_path, solid, error, extra):
    dropped_block(mx, manager, tmp_path, error=error, solid=solid)
    manager.simulate(0, 2, never, None)
    assert stored_columns(manager, 2) == STATE | extra


def test_a_run_resumed_from_lossy_frames_goes_on_from_them_within_the_error(mx, manager, tmp_path):
    liquid, crate = dropped_block(mx, manager, tmp_path, error=None)
    manager.simulate(0, 4, never, None)
    run = frames(manager, liquid, crate, [2, 3])
    manager.load_frame(2)
    manager.simulate(2, 4, never, None)
    resumed = frames(manager, liquid, crate, [2, 3])
    # The stored frame is what both runs show, and the next frame of the resumed run is near the run through's: the
    # compression error is a fraction of the spacing (0.02 x 0.04 m), which one frame does not make centimetres.
    assert same(resumed[2], run[2])
    assert (resumed[3][0] == run[3][0]).all()
    offset = np.abs(resumed[3][1] - run[3][1]).max()
    assert 0.0 < offset < 0.004


def scene_file_settings(path, name):
    """{setting: its numbers} that the scene file at `path` keeps for the object `name`."""
    root = ElementTree.parse(path).getroot()
    uid = next(entry.get("uid") for entry in root.iter("object") if entry.get("name") == name)
    block = next(entry for entry in root.iter("object") if entry.get("uid") == uid and entry.get("name") is None)
    return {item.get("name"): tuple(float(value) for key, value in item.attrib.items() if key != "name")
            for item in block.iter("property") if "val" not in item.attrib}


def moving_crate(manager, velocity, spin):
    """A dynamic crate in zero gravity beside an empty liquid, its velocity settings written."""
    scene = manager.current_scene()
    scene.create_object("Merix Solver", "Liquid")
    set_value(scene.find_object("DefaultGravity"), "gravity", (0.0, 0.0, 0.0))
    crate = scene.create_object("Cuboid", "Crate")
    set_value(crate, "scale", (0.1, 0.1, 0.1))
    set_value(crate, "rigid type", "dynamic")
    set_value(crate, "linear velocity", velocity)
    set_value(crate, "angular velocity", spin)
    return crate


def run_by_steps(manager, frames):
    manager.simulate_prepare()
    for _ in range(frames * 10):
        manager.simulate_step()
    manager.simulate_cleanup()


@pytest.mark.parametrize("path", ["simulate", "single steps"])
def test_a_dynamic_solids_velocity_settings_are_where_its_run_starts(mx, manager, tmp_path, path):
    crate = moving_crate(manager, (1.0, 0.0, 0.0), (0.0, 0.0, math.pi))
    start = tuple(read(crate, name) for name in ("position", "orientation", "linear velocity", "angular velocity"))
    assert start == ((0.0, 0.0, 0.0), (0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 0.0, math.pi))
    # Ten steps of 2 ms a frame: the default largest step.
    if path == "simulate":
        manager.simulate(0, 5, never, None)
    else:
        run_by_steps(manager, 5)
    seconds = crate.frame_to_seconds(5, False, False)
    assert seconds == pytest.approx(0.1)
    manager.load_frame(5)
    assert read(crate, "position")[0] == pytest.approx(1.0 * seconds, rel=1e-9)
    assert math.radians(read(crate, "orientation")[2]) == pytest.approx(math.pi * seconds, rel=1e-4)

    # A reset puts the crate back at its start, pose and spin, shown with frame 5 last: a frame without a state of
    # its own (the start after a reset) shows the start, and a save keeps it as the start.
    manager.reset_simulationdata()
    assert tuple(read(crate, name) for name in ("position", "orientation", "linear velocity",
                                                "angular velocity")) == start
    assert manager.save_scene_as("reset", str(tmp_path), False, False, 0.0, 1, True)
    kept = scene_file_settings(tmp_path / "reset.mxscene", "Crate")
    assert (kept["position"], kept["orientation"], kept["angularVelocity"]) == start[:2] + start[3:]
    # Set again while frame 0 is shown: the run from frame 0 starts with the new velocity on both paths, from the
    # start pose with the start spin.
    set_value(crate, "linear velocity", (0.0, 2.0, 0.0))
    if path == "simulate":
        manager.simulate(0, 5, never, None)
    else:
        run_by_steps(manager, 5)
    manager.load_frame(5)
    position = read(crate, "position")
    assert position[0] == 0.0 and position[1] == pytest.approx(2.0 * seconds, rel=1e-9)
    assert math.radians(read(crate, "orientation")[2]) == pytest.approx(math.pi * seconds, rel=1e-4)
    manager.load_frame(0)
    assert read(crate, "linear velocity") == (0.0, 2.0, 0.0)


def test_a_frame_shown_after_the_run_is_the_run_s_not_the_settings(mx, manager):
    """Under gravity the velocity changes: frame 0 loaded right after the run shows the settings it started with,
    the last frame the run's own velocity."""
    crate = moving_crate(manager, (1.0, 0.0, 0.0), (0.0, 0.0, 0.0))
    set_value(manager.current_scene().find_object("DefaultGravity"), "gravity", (0.0, 0.0, -9.81))
    manager.simulate(0, 3, never, None)
    manager.load_frame(0)
    assert read(crate, "linear velocity") == (1.0, 0.0, 0.0)
    manager.load_frame(3)
    assert read(crate, "linear velocity")[2] == pytest.approx(-9.81 * crate.frame_to_seconds(3, False, False))
