"""Every object's state at frame 0 and at every loaded frame is that frame's state, for one object of every type the
scene's catalogue offers: a run from frame 0 made again (also after a reset), a resume from a stored frame and a
fresh process that runs a copy of the saved scene give the same frames bit for bit and the same statistics, and
load_frame(k) shows frame k whatever was shown before. The state of an object is every setting it shows and every
column its views hand (by ID); a car suspension model carries a body on wheels, so that its pose moves."""

import gc
import hashlib
import json
import os
import re
import shutil
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

never = lambda: False  # noqa: E731
FRAMES = 3
ALEMBIC_CUBE = os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "io", "data", "alembic", "cube_static.abc"))


def tank_scene(mx, manager, liquid_type):
    """A block of 4 x 4 x 4 particles of `liquid_type` falling into a Box, on one thread: two runs on the same thread
    count are to agree bit for bit, and the projection fields' sums are added by the threads in the order they come
    (a float's last bits on several)."""
    scene = manager.current_scene()
    set_value(scene, "individualNrOfThreads", True)
    set_value(scene, "threads", 1)
    liquid = scene.create_object(liquid_type, "liquid")
    source = scene.create_object("Volume Source", "source")
    tank = scene.create_object("Box", "tank")
    set_value(liquid, "spacing", 0.05)
    # Lossless frames: a run from a stored frame goes on as the run that wrote it.
    set_value(liquid, "max compression error", 0.0)
    set_value(source, "scale", (0.2, 0.2, 0.2))
    set_value(source, "position", (0.0, 0.0, 0.15))
    set_value(tank, "scale", (0.4, 1.0, 0.4))
    set_value(tank, "position", (0.0, 0.0, 0.5))
    return scene


def add_car(mx, scene):
    """A car suspension model beside the tank: four 0.5 m wheels on its two axle inputs, a 1 m body hung below it,
    whose weight compresses the springs from the first step."""
    car = scene.create_object("Car Suspension Model", "car")
    set_value(car, "reference point", "uncompressed state")
    for x, slot in ((6.5, "FrontAxleTriangleMesh"), (3.5, "RearAxleTriangleMesh")):
        for y in (-0.8, 0.8):
            wheel = scene.create_object("Cuboid", f"wheel {x} {y}")
            set_value(wheel, "scale", (0.5, 0.5, 0.5))
            set_value(wheel, "position", (x, y, 0.25))
            mx.connect_objects(wheel, car, "TriangleMesh", slot)
    body = scene.create_object("Cuboid", "car body")
    set_value(body, "position", (5.0, 0.0, 0.5))
    mx.connect_objects(car, body, "Transform", "Transform")


def snapshot(manager, scene):
    """{object: (settings, columns)}: every setting shown as read back, every column a view hands, sorted by ID."""
    state = {}
    for name in scene.object_names:
        obj = scene.find_object(name)
        if obj is None:
            continue
        meta = obj.metautil
        settings = {}
        for setting in meta.property_names:
            index = meta.property_index(setting)
            getter = getattr(meta, "get_property_" + meta.get_typename(index), None)
            if getter is not None:
                settings[setting] = repr(getter(index))
        columns = None
        if hasattr(obj, "_bufferset"):
            views, _ = obj._bufferset(manager)
            columns = []
            for view in views:
                arrays = {key: np.array(view[key]) for key in view.keys()}
                # Every column of the particles' count, in ID order when they have IDs.
                if len(arrays.get("ID", ())):
                    arrays = {key: array for key, array in arrays.items() if len(array) == len(arrays["ID"])}
                    order = np.argsort(arrays["ID"], kind="stable")
                    arrays = {key: array[order] for key, array in arrays.items()}
                columns.append({key: array.tobytes() for key, array in arrays.items()})
            del views
        state[name] = (settings, columns)
    gc.collect()
    return state


def differences(expected, found, label):
    faults = []
    for name, (settings, columns) in expected.items():
        if name not in found:
            faults.append(f"{label}: {name} is gone")
            continue
        other_settings, other_columns = found[name]
        faults += [f"{label}: {name} {setting} {value} != {other_settings.get(setting)}"
                   for setting, value in settings.items() if other_settings.get(setting) != value]
        if columns != other_columns:
            faults.append(f"{label}: {name} particles")
    return faults


def statistics_history(scene, frames):
    """{(object, statistic): values at each frame}, timings and memory figures left out (they measure the machine)."""
    history = {}
    for name in ["scene"] + list(scene.object_names):
        obj = scene if name == "scene" else scene.find_object(name)
        if obj is None:
            continue
        for statistic in obj.statistic_names:
            if obj.get_statistic_unit(statistic) in ("ms", "s", "MB", "GB", "kB", "B") and statistic != "Time Step":
                continue
            history[name, statistic] = [obj.get_statistic(statistic, k / 50.0) for k in frames]
    return history


def statistics_faults(expected, found, label):
    faults = []
    for key, values in expected.items():
        other = found.get(key)
        # As JSON, so that a NaN equals a NaN.
        if json.dumps(other) != json.dumps(values):
            faults.append(f"{label}: {key} {expected[key]} != {found.get(key)}")
    return faults


def walk(mx, manager, scene):
    """The faults of the runs and frame loads of the scene: the frames in two load orders, a run again from frame 0
    after frame 3 was shown, one after a reset and a resume from frame 1 after frame 3 was shown, each with its
    settings, columns and statistics."""
    def frame(k):
        manager.load_frame(k)
        return snapshot(manager, scene)

    frames = range(FRAMES + 1)
    manager.simulate(0, FRAMES, never, None)
    run = {k: frame(k) for k in frames}
    history = statistics_history(scene, frames)
    faults = []
    for order in ([3, 0, 2, 1], [1, 3, 0, 2, 0]):
        faults += [fault for k in order for fault in differences(run[k], frame(k), f"frame {k} after {order}")]
    # Each run again from frame 0 starts from the last frame shown: frame 0 must be frame 0 nonetheless.
    for again in ("run again", "run after a reset", "resume"):
        start = 1 if again == "resume" else 0
        manager.load_frame(FRAMES)
        if again == "run after a reset":
            manager.reset_simulationdata()
        manager.simulate(start, FRAMES, never, None)
        faults += [fault for k in range(start, FRAMES + 1)
                   for fault in differences(run[k], frame(k), f"{again}, frame {k}")]
        faults += statistics_faults(history, statistics_history(scene, frames), again)
    return faults, run, history


def digest(state):
    """The state as a script's JSON line carries it: each column's bytes as their SHA-256."""
    return json.loads(json.dumps({name: [settings, None if columns is None else
                                         [{key: hashlib.sha256(data).hexdigest() for key, data in set_.items()}
                                          for set_ in columns]]
                                  for name, (settings, columns) in state.items()}))


# What a fresh process's script does first: the module, the walk's helpers and the saved scene at {path}.
OPENED_SCENE = """
    import json, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    import _merixpy as mx
    import test_frame_states as walk
    mx.prepare_core()
    mx.bootstrap_core()
    mx.set_progress_line(False)
    manager = mx.load_scene({path!r}, False)
    scene = manager.current_scene()
"""


REOPENED_RUN = OPENED_SCENE + """
    frames = range(walk.FRAMES + 1)
    manager.simulate(0, walk.FRAMES, lambda: False, None)
    states = {{}}
    for k in frames:
        manager.load_frame(k)
        states[k] = walk.digest(walk.snapshot(manager, scene))
    history = [[list(key), values] for key, values in walk.statistics_history(scene, frames).items()]
    print(json.dumps({{"states": states, "history": history, "folder": manager.working_dir()}}))
"""


def reopened_run_faults(manager, run_script, folder, run, history):
    """The faults of a fresh process that opens a copy of the scene, saved under `folder`, and runs it from frame 0."""
    folders = [manager.working_dir()]
    manager.load_frame(0)
    assert manager.save_scene_as("walked", str(folder / "saved"), False, False, 0.0, 1, True)
    # A copy, as a user hands one on: the saved folder is this process's scene now.
    shutil.copytree(folder / "saved", folder / "copy", ignore=shutil.ignore_patterns("scene.lock"))
    result = run_script(REOPENED_RUN.format(tests=os.path.dirname(os.path.abspath(__file__)),
                                            path=str(folder / "copy" / "walked.mxscene")))
    [line] = [line for line in result.stdout.splitlines() if line.startswith("{")]
    reopened = json.loads(line)
    # The settings that name a file of the scene's folder name the folder the scene is in.
    place = re.compile(re.escape(json.dumps(folders[0])[1:-1]) + "|" + re.escape(json.dumps(reopened["folder"])[1:-1]))
    faults = []
    for k, state in run.items():
        expected = json.loads(place.sub("<scene>", json.dumps(digest(state))))
        found = json.loads(place.sub("<scene>", json.dumps(reopened["states"][str(k)])))
        for name, (settings, columns) in expected.items():
            other_settings, other_columns = found.get(name, ({}, None))
            faults += [f"reopened, frame {k}: {name} {setting} {value} != {other_settings.get(setting)}"
                       for setting, value in settings.items() if other_settings.get(setting) != value]
            if columns != other_columns:
                faults.append(f"reopened, frame {k}: {name} particles")
    faults += statistics_faults(history, {tuple(key): values for key, values in reopened["history"]}, "reopened")
    return faults


def test_every_object_type_shows_each_frames_own_state(mx, manager, scene, capfd, run_script, tmp_path):
    tank_scene(mx, manager, "Merix Solver")
    add_car(mx, scene)
    for type_name in scene.get_available_object_names():
        if type_name != "Car Suspension Model":
            made = scene.create_object(type_name, "walk " + type_name)
            if type_name == "Alembic Mesh":
                # Without an archive's mesh it refuses the run.
                set_value(made, "alembic object path", "/cube_xform/cube")
                set_value(made, "path", ALEMBIC_CUBE)
            # Small solids and solid volume, so that their samples and particles stay few.
            if made is not None and ("rigid type" in made.metautil.property_names
                                     or type_name == "Solid Volume Source"):
                set_value(made, "scale", (0.1, 0.1, 0.1))
    # A second main liquid or an internal type is refused by name; those liquids are walked on their own below.
    out, err = capfd.readouterr()
    refused = [name for name in scene.get_available_object_names()
               if f'with name "walk {name}" could not be created' in out + err]
    assert set(refused) <= {"BVHCollider", "EOS-SPH solver", "Snow solver"}, refused
    faults, run, history = walk(mx, manager, scene)
    faults += reopened_run_faults(manager, run_script, tmp_path, run, history)
    assert faults == [], faults[:20]
    assert len(run[0]) > 60
    # The frames differ where the run moved things: the walk compares states that change.
    assert run[0]["car body"] != run[FRAMES]["car body"]
    assert run[0]["liquid"] != run[FRAMES]["liquid"]


def solid_volume_losing_particles(mx, manager, scene):
    """The tank scene with a solid volume in an outflow domain, which speeds its particles up, and a maximum velocity
    condition, which deletes them then; the volume."""
    tank_scene(mx, manager, "Merix Solver")
    volume = scene.create_object("Solid Volume Solver", "volume")
    # Above the tank's liquid, which they leave alone.
    for type_name in ("Solid Volume Source", "Outflow domain", "Maximum velocity condition"):
        made = scene.create_object(type_name, type_name)
        set_value(made, "scale", (0.1, 0.1, 0.1))
        set_value(made, "position", (0.0, 0.0, 0.6))
    return volume


def test_a_solid_volume_whose_particles_a_domain_deletes_loads_every_frame(mx, manager, scene):
    """A solid volume in an outflow domain, which speeds its particles up, and a maximum velocity condition, which
    deletes them then: its frames after the first referred to the first one's static data and were refused as
    holding another number of particles."""
    volume = solid_volume_losing_particles(mx, manager, scene)
    faults, run, _ = walk(mx, manager, scene)
    assert faults == [], faults[:20]
    counts = [len(run[k]["volume"][1][0]["ID"]) for k in range(FRAMES + 1)]
    assert 0 < counts[FRAMES] < counts[0], counts
    del volume


def test_a_solid_volume_holds_the_heat_of_the_particles_it_has_left(mx, manager, scene):
    """A solid volume whose particles a domain deletes: its heat content at each frame of the run is that of the
    particles the frame holds (the mass shown at a loaded frame is theirs), not of those the frame was loaded with."""
    volume = solid_volume_losing_particles(mx, manager, scene)
    manager.simulate(0, FRAMES, never, None)
    capacity = volume.metautil.get_property_double(volume.metautil.property_index("heat capacity"))
    rows = []
    for k in range(FRAMES + 1):
        manager.load_frame(k)
        views, _ = volume._bufferset(manager)
        temperatures = np.array(views[0]["temperature"], dtype=np.float64)
        del views
        mass = volume.metautil.get_property_double(volume.metautil.property_index("mass"))
        # Particles of one size: each holds its share of the frame's mass.
        expected = capacity * mass / len(temperatures) * np.sum(temperatures + 273.15)
        rows.append((len(temperatures), volume.get_statistic("Tot. Heat Content", k / 50.0), expected))
    gc.collect()
    assert rows[FRAMES][0] < rows[0][0], rows
    assert all(abs(found - expected) <= 1e-5 * expected for _, found, expected in rows), rows


def test_frame_0_records_the_start_state_on_every_run(mx, manager, scene):
    """Frame 0's row of the statistics is the state the run starts in, on the first run as on every later one: a
    particle tracker's position and speed are its particle's at frame 0 (the first run recorded its row after the
    first step) and a step's working columns have no value there; no step's time step stands at frame 0 (the first
    run recorded the one computed before any force, later runs one computed from the frame shown before)."""
    tank_scene(mx, manager, "Merix Solver")
    tracker = scene.create_object("Particle tracker", "tracker")
    liquid = scene.find_object("liquid")
    for obj in (tracker, liquid):
        set_value(obj, "live CSV export", True)
    files = {"tracker": os.path.join("SensorData", "tracker.csv"),
             "liquid": os.path.join("SimData", "FluidData", "liquid.csv")}
    runs = []
    for run in range(2):
        if run:
            manager.load_frame(FRAMES)
        manager.simulate(0, FRAMES, never, None)
        rows = {}
        for name, path in files.items():
            with open(os.path.join(manager.working_dir(), path)) as table:
                header, first = table.readline().strip().split(";"), table.readline().strip().split(";")
            rows[name] = dict(zip(header, first))
        runs.append(rows)
    assert runs[0] == runs[1]
    manager.load_frame(0)
    views, _ = liquid._bufferset(manager)
    tracked = list(np.array(views[0]["ID"])).index(1)
    position = np.array(views[0]["Position"])[tracked]
    del views
    gc.collect()
    tracked_row, liquid_row = runs[0]["tracker"], runs[0]["liquid"]
    assert float(tracked_row["time"]) == 0.0 and float(liquid_row["time"]) == 0.0
    assert np.allclose([float(tracked_row[f"Position {axis}"]) for axis in "XYZ"], position, rtol=1e-5, atol=0)
    assert float(tracked_row["Velocity"]) == 0.0
    assert tracked_row["Acceleration"] == "" and tracked_row["Density"] == "", tracked_row
    assert liquid_row["Time Step"] == "" and float(liquid_row["Simulated Particles"]) == 64, liquid_row


def start_rows(scene, names):
    """{(object, statistic): value} of the row at t = 0 of each named object's statistics, timings left out; NaN where
    the row holds no value, and no entry for an object whose statistics have no row at t = 0."""
    rows = {}
    for name in names:
        obj = scene.find_object(name)
        table = obj.statistic_buffers(False, False, True)
        times = np.asarray(table["time"])
        if len(times) and times[0] == 0.0:
            rows.update({(name, key): float(np.asarray(table[key])[0]) for key in table.keys()
                         if key != "time" and obj.get_statistic_unit(key) not in ("ms", "s")})
    return rows


START_STATE_SCENE = OPENED_SCENE + """
    manager.simulate(0, walk.FRAMES, lambda: False, None)
    rows = walk.start_rows(scene, {names!r})
    print(json.dumps([[list(key), value] for key, value in rows.items()]))
"""


def test_frame_0_holds_what_each_sensor_measures_in_the_start_state(mx, manager, scene, run_script, tmp_path):
    """Frame 0's row of each sensor is its measurement of the state the run starts in, or no value where it measures
    a step (a force sensor: its loads come from the pressure solve), never a 0 that nothing measured: on a scene's
    first run (which measured nothing there: the liquid is emitted at the run's start), on a run again from frame 0
    after a later frame was shown, and in a fresh process that runs the saved scene."""
    tank_scene(mx, manager, "Merix Solver")
    spacing, count = 0.05, 64
    for type_name in ("Volume sensor", "Porosity sensor", "Sensor plane", "Height field", "Force sensor"):
        scene.create_object(type_name, type_name)
    # Across the middle of the block, where the liquid is at its rest density.
    set_value(scene.find_object("Sensor plane"), "position", (0.0, 0.0, 0.15))
    crate = scene.create_object("Cuboid", "crate")
    set_value(crate, "scale", (0.1, 0.1, 0.1))
    set_value(crate, "position", (0.0, 0.0, 0.35))
    set_value(crate, "rigid type", "dynamic")
    set_value(crate, "linear velocity", (0.0, 0.3, -0.4))
    mx.connect_objects(crate, scene.find_object("Force sensor"), "TriangleMesh", "TriangleMesh")
    names = ["liquid", "Volume sensor", "Porosity sensor", "Sensor plane", "Height field", "Force sensor", "crate"]
    runs = []
    manager.simulate(0, FRAMES, never, None)
    runs.append(start_rows(scene, names))
    manager.load_frame(FRAMES)
    manager.simulate(0, FRAMES, never, None)
    runs.append(start_rows(scene, names))
    manager.load_frame(0)
    views, _ = scene.find_object("liquid")._bufferset(manager)
    top = float(np.max(np.array(views[0]["Position"])[:, 2]))
    del views
    gc.collect()
    assert manager.save_scene_as("sensed", str(tmp_path / "saved"), False, False, 0.0, 1, True)
    shutil.copytree(tmp_path / "saved", tmp_path / "copy", ignore=shutil.ignore_patterns("scene.lock"))
    result = run_script(START_STATE_SCENE.format(tests=os.path.dirname(os.path.abspath(__file__)),
                                                 path=str(tmp_path / "copy" / "sensed.mxscene"), names=names))
    [line] = [line for line in result.stdout.splitlines() if line.startswith("[")]
    runs.append({tuple(key): value for key, value in json.loads(line)})
    # (statistic, what the start state gives it; None: no value)
    expected = [
        (("Volume sensor", "Volume"), count * spacing ** 3),
        (("Porosity sensor", "Non-Void Volume"), count * spacing ** 3),
        (("Height field", "Max. Height"), top),
        (("crate", "Linear Velocity Y"), 0.3),
        (("crate", "Linear Velocity Z"), -0.4),
        # The fastest of its boundary samples, which the collider measures in a step.
        (("crate", "Max. Velocity"), None),
        (("liquid", "Simulated Particles"), count),
        (("liquid", "Time Step"), None),
    ]
    for run, rows in zip(("first run", "run again", "reopened"), runs):
        for key, value in expected:
            found = rows.get(key, float("nan"))
            if value is None:
                assert np.isnan(found), (run, key, found)
            else:
                assert abs(found - value) <= 1e-5 * abs(value), (run, key, found, value)
        # Kernel sums at the plane inside the block: about the rest density, not the 0 of a sensor that never
        # measured.
        assert 0.5 * 998.2 < rows[("Sensor plane", "Max. Density")] < 1.5 * 998.2, (run, rows)
        forces = [value for key, value in rows.items() if key[0] == "Force sensor"]
        assert all(np.isnan(forces)), (run, forces)
    # As JSON, so that a NaN equals a NaN.
    first, *others = (json.dumps(sorted(rows.items())) for rows in runs)
    assert others == [first, first]


def test_the_other_liquids_show_each_frames_own_state(mx):
    for liquid_type in ("EOS-SPH solver", "Snow solver"):
        manager = mx.new_scene()
        scene = tank_scene(mx, manager, liquid_type)
        faults, run, _ = walk(mx, manager, scene)
        assert faults == [], (liquid_type, faults[:20])
        # Where the module hands the liquid's particles, they are seen to move.
        if run[0]["liquid"][1] is not None:
            assert run[0]["liquid"] != run[FRAMES]["liquid"], liquid_type
        del scene, run
        gc.collect()
        mx.close_scene(manager)


def emitting_tank(mx, manager):
    """The tank with an area source that adds particles during the run, beside the block it starts with."""
    scene = tank_scene(mx, manager, "Merix Solver")
    area = scene.create_object("Area source", "area")
    set_value(area, "position", (0.0, 0.0, 0.5))
    return scene


def handed_columns(manager, liquid):
    """{column: array sorted by ID} of every column the liquid's view hands."""
    views, _ = liquid._bufferset(manager)
    view = views[0]
    order = np.argsort(np.array(view["ID"]), kind="stable")
    columns = {key: np.array(view[key])[order] for key in view.keys()}
    del view, views
    gc.collect()
    return columns


def column_faults(expected, found, label):
    if expected.keys() != found.keys():
        return [f"{label}: columns {sorted(expected)} != {sorted(found)}"]
    return [f"{label}: {key}" for key in expected if not np.array_equal(expected[key], found[key])]


def test_a_loaded_frame_hands_its_own_columns_whatever_was_shown_before(mx, manager):
    """Frames that a source added particles to: the columns a step computes and a frame does not store kept the
    values of the frame shown before (and 0 for each particle that frame lacked)."""
    scene = emitting_tank(mx, manager)
    liquid = scene.find_object("liquid")
    manager.simulate(0, 10, never, None)

    def shown(k, before):
        manager.load_frame(before)
        manager.load_frame(k)
        return handed_columns(manager, liquid)

    expected = shown(10, 9)
    counts = [len(shown(k, k)["ID"]) for k in (0, 10)]
    assert counts[0] < counts[1], counts
    # A step's working columns are not the frame's; "Density" is computed for the frame's own particles.
    assert "Acceleration" not in expected and "Density" in expected
    assert 800 < np.median(expected["Density"]) < 1200, expected["Density"]
    faults = [fault for before in (0, 5, 10, 3)
              for fault in column_faults(expected, shown(10, before), f"10 after {before}")]
    # A run from frame 5 shown after frame 10 writes the frames the first run wrote.
    run = {k: shown(k, k) for k in range(5, 11)}
    manager.load_frame(10)
    manager.load_frame(5)
    manager.simulate(5, 10, never, None)
    faults += [fault for k in range(5, 11) for fault in column_faults(run[k], shown(k, 10 - k), f"resumed frame {k}")]
    assert faults == [], faults


def test_statistics_are_one_history_over_runs_again_and_resumes(mx, manager):
    """A run from frame 0 made again read other values at frame 0 than the first run (a pressure solve's figures, a
    sensor's), and a resume left the statistics logged once (a liquid's particle count) without value at every frame
    it wrote, also after the history was read again."""
    scene = emitting_tank(mx, manager)
    scene.create_object("Volume sensor", "volume sensor")
    frames = range(11)
    manager.simulate(0, 10, never, None)
    first = statistics_history(scene, frames)
    assert ("liquid", "Simulated Particles") in first and ("liquid", "Avg. DI Residual") in first
    faults = []
    manager.load_frame(10)
    manager.simulate(0, 10, never, None)
    again = statistics_history(scene, frames)
    # As JSON, so that a NaN (no value, as a step's figure at frame 0) equals a NaN.
    faults += [f"again {key}: {first[key]} != {again.get(key)}" for key in first
               if json.dumps(again.get(key)) != json.dumps(first[key])]
    manager.load_frame(10)
    manager.load_frame(5)
    manager.simulate(5, 10, never, None)
    for label in ("resumed", "resumed and read again"):
        if label != "resumed":
            manager.reload_statistics()
        resumed = statistics_history(scene, frames)
        faults += [f"{label} {key}: {first[key]} != {resumed.get(key)}" for key in first
                   if json.dumps(resumed.get(key)) != json.dumps(first[key])]
    assert faults == [], faults[:10]
    none = float("-3.4028234663852886e+38")
    assert none not in first["liquid", "Simulated Particles"]


def test_get_statistic_answers_the_history_at_each_row_and_nan_where_it_holds_no_value(mx, manager, scene):
    """At every row of the history, every statistic of every object reads as the history's table holds it: a figure
    only a step gives (a time step, a force sensor's loads, a tracker's acceleration) has no value at frame 0, and
    get_statistic answers NaN there instead of the first step's value. A time that is NaN is no time."""
    tank_scene(mx, manager, "Merix Solver")
    scene.create_object("Particle tracker", "tracker")
    sensor = scene.create_object("Force sensor", "force")
    crate = scene.create_object("Cuboid", "crate")
    set_value(crate, "scale", (0.1, 0.1, 0.1))
    set_value(crate, "position", (0.0, 0.0, 0.35))
    set_value(crate, "rigid type", "dynamic")
    mx.connect_objects(crate, sensor, "TriangleMesh", "TriangleMesh")
    del sensor, crate
    manager.simulate(0, FRAMES, never, None)
    faults, without_start = [], set()
    for name in ["scene"] + list(scene.object_names):
        obj = scene if name == "scene" else scene.find_object(name)
        table = obj.statistic_buffers(False, False, False)
        times = memoryview(table["time"]).tolist()
        for statistic in table.keys():
            if statistic == "time":
                continue
            for row, (time, value) in enumerate(zip(times, memoryview(table[statistic]).tolist())):
                got = obj.get_statistic(statistic, time)
                if not (got == value or (np.isnan(got) and np.isnan(value))):
                    faults.append((name, statistic, time, value, got))
                if row == 0 and np.isnan(value):
                    without_start.add((name, statistic))
        del table
        with pytest.raises(ValueError, match=r"^get_statistic: the time nan names no time of the statistic"):
            obj.get_statistic(obj.statistic_names[0], float("nan"))
    assert faults == []
    assert {("liquid", "Time Step"), ("tracker", "Acceleration")} <= without_start, sorted(without_start)
    # The sensor's history starts at the first step: at the run's start its loads have none.
    force = scene.find_object("force")
    loads = [statistic for statistic in force.statistic_names if statistic.startswith("Tot. Force")]
    assert loads and all(np.isnan(force.get_statistic(statistic, 0.0)) for statistic in loads)
    assert not np.isnan(force.get_statistic(loads[0], manager.current_scene().frame_to_seconds(1, False, False)))


def test_a_lazily_sampled_tank_beside_an_open_boundary_plane_runs_from_frame_0_as_the_first_run_did(mx, manager,
                                                                                                     scene, tmp_path):
    """The tank samples its walls where the liquid comes near, and a cell stays chosen for a while after the liquid
    left it: a run again from frame 0 (after a later frame was shown) starts with no cell chosen, as the first run
    did, so it reads the first run's "Particles" at frame 0 (none chosen yet) and gives the first run's frames."""
    tank_scene(mx, manager, "Merix Solver")
    plane = scene.create_object("Open boundary plane", "plane")
    set_value(plane, "position", (0.0, 0.0, 0.6))
    tank, liquid = scene.find_object("tank"), scene.find_object("liquid")
    frames = 8

    def outcome(manager, tank, liquid):
        manager.load_frame(frames)
        views, _ = liquid._bufferset(manager)
        ids = np.array(views[0]["ID"])
        positions = np.array(views[0]["Position"])[np.argsort(ids)]
        del views
        return tank.get_statistic("Particles", 0.0), np.sort(ids).tolist(), positions.tobytes()

    manager.simulate(0, frames, never, None)
    first = outcome(manager, tank, liquid)
    manager.load_frame(frames - 3)
    manager.simulate(0, frames, never, None)
    assert outcome(manager, tank, liquid) == first, "run again after a later frame was shown"
    del plane, tank, liquid
    assert manager.save_scene_as("open", str(tmp_path), False, False, 0.0, 1, True)
    copy = tmp_path / "copy"
    shutil.copytree(tmp_path / "open", copy / "open", ignore=shutil.ignore_patterns("scene.lock"))
    shutil.copy(tmp_path / "open.mxscene", copy / "open.mxscene")
    other = mx.load_scene(str(copy / "open.mxscene"), False)
    try:
        reopened = other.current_scene()
        other.simulate(0, frames, never, None)
        # The copy reads its lazily sampled cells back from the sampling file, and the run's start chooses among them
        # at once: its particles are the first run's, its frame 0 "Particles" and its positions not yet.
        again = outcome(other, reopened.find_object("tank"), reopened.find_object("liquid"))
        assert again[1] == first[1], "reopened copy"
        del reopened
    finally:
        gc.collect()
        mx.close_scene(other)
