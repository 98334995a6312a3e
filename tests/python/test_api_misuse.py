"""Scripts that misuse the module, as a careless user or an attacker writes them: every setting of every object type
written with negative, zero, undefined, infinite, huge, tiny and unparsable values, objects that are None, scene
files that are missing or damaged, callbacks that raise, runs whose step fails. Each call is refused with a
message (False or an exception), or it gives exactly what was asked; a refused call leaves the scene as it was."""

import gc
import math
import os
import random
import re
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

NAN = float("nan")
INF = float("inf")

NUMBERS = [-1.0, 0.0, NAN, INF, -INF, 1e300, 1e-300, 5e-324]
TRIPLES = [(-1.0, 1.0, 1.0), (0.0, 0.0, 0.0), (NAN, 0.0, 0.0), (1.0, INF, 1.0), (1e300,) * 3, (1e-300,) * 3]
BAD_VALUES = {
    "double": NUMBERS, "float": NUMBERS,
    "int": [-1, 0, 2**31 - 1], "uint": [-1, 0, 2**31 - 1],
    "vec3d": TRIPLES, "vec3f": TRIPLES, "eulerd": TRIPLES, "eulerf": TRIPLES,
    "SymmetricMatrix33d": [(NAN,) * 6, (INF,) * 6, (1e300,) * 6, (-1.0,) * 6],
    "TimeDuration": ["abc", "-5s", "1e999s", "", "nan", -5.0, NAN, INF],
    "Merix_Core_Color32": ["zzz", "#zzzzzz", (0, 0, 0, 0)],
    "Merix_Core_Units_Unit": ["nope", ""],
    "Merix_Core_FilePath": ["", "/nonexistent/merix/file.obj"],
    "QString": [""],
    "enum": ["nope", ""],
}

# Objects that keep a vector in their own form, as their Parts give it: equal diameters, a flat extent of whole
# cells, symmetric axes. For these a taken value may read back adjusted.
ADJUSTING = {("Capsule", "scale"), ("Cylinder", "scale"), ("Cylindrical domain", "scale"), ("Sphere", "scale"),
             ("Height field", "scale"), ("Sensor plane", "scale"), ("Vector field visualizer", "scale"),
             ("Velocity projection field", "scale"), ("Area source", "scale"), ("Open boundary plane", "scale")}


def accessors(util, index):
    """(setter, getter) of the setting at `index`, by the type get_typename reports."""
    kind = util.get_typename(index)
    if kind == "enum":
        return util.set_property_enum, util.get_property_enum
    if kind == "TimeDuration":
        return util.set_property_TimeDuration, util.get_property_TimeDuration_as_seconds
    return getattr(util, "set_property_" + kind), getattr(util, "get_property_" + kind)


def same(a, b):
    if isinstance(a, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return a == b


def as_read(kind, value):
    """The value as the getter of `kind` answers a value that was taken exactly."""
    if kind in ("vec3f", "eulerf"):
        return tuple(float(np.float32(v)) for v in value)
    if kind == "float":
        return float(np.float32(value))
    if kind in ("int", "uint"):
        return value
    if kind in ("vec3d", "eulerd", "SymmetricMatrix33d"):
        return tuple(float(v) for v in value)
    return value


@pytest.fixture(scope="module")
def every_object(mx):
    """One object of every type, as few scenes as the types allow (a scene holds liquids of one kind)."""
    managers = [mx.new_scene()]
    names = managers[0].current_scene().get_available_object_names()
    # The scene's one collider stands for its type.
    objects = {"Scene": managers[0].current_scene(), "BVHCollider": managers[0].current_scene().collider()}
    for type_name in names:
        if type_name in objects:
            continue
        for manager in managers:
            created = manager.current_scene().create_object(type_name, "probe")
            if created is not None:
                objects[type_name] = created
                break
        else:
            managers.append(mx.new_scene())
            objects[type_name] = managers[-1].current_scene().create_object(type_name, "probe")
    yield objects
    objects.clear()
    gc.collect()
    for manager in managers:
        mx.close_scene(manager)


def test_every_object_type_was_made(every_object):
    missing = [name for name, obj in every_object.items() if obj is None]
    assert missing == []
    assert len(every_object) > 50


def test_every_type_name_selects_its_accessors(mx, every_object, advanced):
    for type_name, obj in every_object.items():
        util = obj.metautil
        for name in util.property_names:
            index = util.property_index(name)
            kind = util.get_typename(index)
            assert kind in BAD_VALUES or kind == "bool", (type_name, name, kind)
            if kind != "enum":
                assert hasattr(util, "get_property_" + kind) and hasattr(util, "set_property_" + kind), (
                    type_name, name, kind)


@pytest.fixture
def advanced(mx):
    mx.allow_advanced_properties(True)
    yield
    mx.allow_advanced_properties(False)


def test_refused_writes_keep_the_value_and_taken_ones_read_back_over_every_setting(mx, every_object, advanced, capfd):
    """Every writable setting of every object type, advanced ones too, with the values of its type that a setting may
    refuse."""
    outcomes = {"refused": 0, "raised": 0, "taken": 0}
    faults = []
    for type_name, obj in every_object.items():
        util = obj.metautil
        for name in util.property_names:
            index = util.property_index(name)
            kind = util.get_typename(index)
            if kind == "bool" or not util.is_writable(index) or name == "name":
                continue
            setter, getter = accessors(util, index)
            for value in BAD_VALUES[kind]:
                write = setter
                if kind == "TimeDuration" and not isinstance(value, str):
                    write = util.set_property_TimeDuration_as_seconds
                before = getter(index)
                label = (type_name, name, kind, value)
                try:
                    taken = write(index, value)
                except Exception as error:  # noqa: BLE001 (every refusal with a message counts)
                    outcomes["raised"] += 1
                    if not str(error) or not same(getter(index), before):
                        faults.append(("raised and changed", label, str(error)))
                    continue
                after = getter(index)
                if taken is False:
                    outcomes["refused"] += 1
                    if not same(after, before):
                        faults.append(("refused and changed", label, before, after))
                    continue
                outcomes["taken"] += 1
                if not same(after, as_read(kind, value)) and (type_name, name) not in ADJUSTING \
                        and kind not in ("Merix_Core_FilePath", "QString"):
                    faults.append(("taken otherwise", label, after))
                # Back to where it was, for the next value.
                write(index, before)
    capfd.readouterr()
    assert faults == []
    assert outcomes["refused"] > 1000 and outcomes["taken"] > 100


def changed(kind, value):
    """A value of `kind` other than `value`; None for a kind without one made here."""
    if kind in ("double", "float", "TimeDuration"):
        return 1.0 if value != 1.0 else 2.0
    if kind in ("int", "uint"):
        return value + 1
    if kind == "bool":
        return not value
    if kind in ("vec3d", "vec3f", "eulerd", "eulerf", "SymmetricMatrix33d"):
        return tuple(1.0 if v != 1.0 else 2.0 for v in value)
    if kind == "Merix_Core_Color32":
        return (1, 2, 3, 4) if tuple(value) != (1, 2, 3, 4) else (5, 6, 7, 8)
    if kind == "QString":
        return value + "x"
    return None


def test_every_read_only_setting_refuses_a_write_with_a_warning_and_keeps_its_value(mx, every_object, advanced,
                                                                                    capfd):
    """Every setting of every object type that says is_writable False, advanced ones too, written with another value
    by its own accessor: False, the value kept and the warning the README names."""
    faults, walked = [], 0
    for type_name, obj in every_object.items():
        util = obj.metautil
        for name in util.property_names:
            index = util.property_index(name)
            kind = util.get_typename(index)
            if util.is_writable(index) or kind == "enum":
                continue
            setter, getter = accessors(util, index)
            if kind == "TimeDuration":
                setter = util.set_property_TimeDuration_as_seconds
            try:
                before = getter(index)
            except RuntimeError:  # a figure of a part the object is not in (no manager): nothing to change
                continue
            value = changed(kind, before)
            if value is None:
                continue
            walked += 1
            capfd.readouterr()
            try:
                taken = setter(index, value)
            except Exception as error:  # noqa: BLE001 (a refusal with a message counts)
                taken = f"raised {error}"
            out = capfd.readouterr().out
            if taken is not False or not same(getter(index), before) or "is read-only (is_writable answers False)" \
                    not in out:
                faults.append((type_name, name, kind, taken, before, getter(index)))
    assert faults == []
    assert walked > 100


def test_the_bad_values_of_setters_that_were_taken_are_refused_by_name_and_keep_the_value(mx, capfd):
    """Values no object can use: a scale of nothing, a field of view of a full turn and more, a particle ID and an
    emission limit below 0."""
    cases = [("Box", "scale", (0.0, 0.0, 0.0), "Scale factors must not all be 0"),
             ("Camera", "field of view", 1000.0, 'The field of view of "probe" must lie between 0 and 180 degrees'),
             ("Camera", "field of view", 180.0, 'The field of view of "probe" must lie between 0 and 180 degrees'),
             ("Particle tracker", "particle ID", -5, 'The particle ID of "probe" must be 0 or more; -5 is refused'),
             ("Area source", "emission particle limit", -1,
              'The emission particle limit of "probe" must be 0 or more (millions of particles); -1 is refused')]
    manager = mx.new_scene()
    scene = manager.current_scene()
    for type_name, name, value, message in cases:
        obj = scene.create_object(type_name, "probe")
        util = obj.metautil
        index = util.property_index(name)
        assert index >= 0, (type_name, name)
        setter, getter = accessors(util, index)
        before = getter(index)
        capfd.readouterr()
        assert setter(index, value) is False, (type_name, name, value)
        assert getter(index) == before
        assert message in capfd.readouterr().out, (type_name, name, value)
        scene.delete_object(obj)
        del obj, util
        gc.collect()
    del scene
    mx.close_scene(manager)


@pytest.mark.parametrize("type_name, name, value", [
    ("Box", "scale", (-1.0, 1.0, 1.0)),
    ("Box", "scale", (1e300, 1.0, 1.0)),
    ("Scene", "simulation frame rate", 0.0),
    ("Scene", "view frame rate", -25.0),
    ("Scene", "simulation frame rate", 1e-300),
    ("Merix Solver", "spacing", 1e-300),
    ("Merix Solver", "spacing", 5e-324),
    ("Merix Solver", "spacing", 1e300),
])
def test_the_refusals_the_issue_names_return_false_say_why_and_keep_the_value(every_object, capfd, type_name, name,
                                                                              value):
    util = every_object[type_name].metautil
    index = util.property_index(name)
    setter, getter = accessors(util, index)
    before = getter(index)
    capfd.readouterr()
    assert setter(index, value) is False
    assert getter(index) == before
    assert "Warning: " in capfd.readouterr().out


def test_durations_refuse_texts_that_are_no_duration_and_keep_the_value(every_object, capfd):
    util = every_object["Scene"].metautil
    end = util.property_index("simulation end")
    assert util.set_property_TimeDuration(end, "1m:30s") is True
    for text, message in [("abc", "^'abc' has no valid unit.$"), ("-5s", "^Time durations need to be >= 0.$"),
                          ("1e999s", "^The value '1e999' for the 's' unit is no number.$"),
                          ("inf", "^'inf' is no finite duration.$")]:
        with pytest.raises(ValueError, match=message):
            util.set_property_TimeDuration(end, text)
        assert util.get_property_TimeDuration(end) == "1m:30s"
    for seconds in (-5.0, NAN, INF):
        assert util.set_property_TimeDuration_as_seconds(end, seconds) is False
        assert util.get_property_TimeDuration_as_seconds(end) == 90.0
    # The scene keeps its start before its end: an end of 0 is refused, and the log says so.
    capfd.readouterr()
    assert util.set_property_TimeDuration(end, "0s") is False
    assert 'The setting "simulation end" refused the value and kept its own.' in capfd.readouterr().out
    assert util.set_property_TimeDuration_as_seconds(end, 10.0) is True


def test_a_setting_held_at_single_precision_takes_a_value_it_rounds(every_object, capfd):
    # The camera keeps its viewport width at single precision: 0.2 is stored as the float nearest it, and that is
    # a value taken, not one refused and reverted.
    util = every_object["Camera"].metautil
    assert util.set_property_bool(util.property_index("orthographic"), True) is True
    width = util.property_index("viewport width")
    capfd.readouterr()
    for value in (0.2, 0.1, 1.0 / 3.0):
        assert util.set_property_double(width, value) is True
        assert util.get_property_double(width) == float(np.float32(value))
    assert "refused" not in capfd.readouterr().out
    # A value the setting does refuse still reads False and keeps what was there.
    assert util.set_property_double(width, -1.0) is False
    assert util.get_property_double(width) == float(np.float32(1.0 / 3.0))


def test_example_settings_write_durations_as_text_or_seconds(every_object):
    scene = every_object["Scene"]
    util = scene.metautil
    set_value(scene, "simulation end", "2m")
    assert util.get_property_TimeDuration_as_seconds(util.property_index("simulation end")) == 120.0
    set_value(scene, "simulation end", 10)
    assert util.get_property_TimeDuration(util.property_index("simulation end")) == "10s"


def test_a_colour_text_that_is_no_colour_raises_and_keeps_the_colour(every_object):
    util = every_object["Box"].metautil
    index = util.property_index("color")
    before = util.get_property_Merix_Core_Color32(index)
    for text in ("zzz", "#zzzzzz"):
        with pytest.raises(ValueError):
            util.set_property_Merix_Core_Color32(index, text)
        assert util.get_property_Merix_Core_Color32(index) == before
    assert util.set_property_Merix_Core_Color32(index, "#ff000080") is True
    assert util.get_property_Merix_Core_Color32(index) == (255, 0, 0, 128)


# --- Calls a script gets wrong ------------------------------------------------------------------------------------

def never():
    return False


def raising(*args):
    raise ValueError("the callback failed")


@pytest.fixture
def tank(mx):
    """A liquid block, its volume source and a box in a scene of two threads' work, run for one frame."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    box = scene.create_object("Box", "Tank")
    group = scene.create_object("Group", "Parts")
    set_value(liquid, "spacing", 0.05)
    set_value(source, "scale", (0.3, 0.3, 0.3))
    manager.simulate(0, 1, never, None)
    yield manager, scene, {"liquid": liquid, "source": source, "box": box, "group": group}
    gc.collect()
    mx.close_scene(manager)


def state_of(manager, scene, objects):
    """What a refused call must not change: the objects, their connections and settings. (A run that a callback
    stops has made the steps it made.)"""
    util = objects["box"].metautil
    return (scene.object_names, objects["group"].list_sub_objects(),
            [len(peers) for _, peers in objects["source"].get_connection_slots(True)],
            util.get_property_vec3d(util.property_index("scale")))


def misuses(mx, errors, manager, scene, objects, folder):
    """(label, call, exception class, message pattern) of calls that must be refused."""
    liquid, source, box, group = objects["liquid"], objects["source"], objects["box"], objects["group"]
    (folder / "garbage.mxscene").write_text("garbage")
    (folder / "cut.mxscene").write_text('<?xml version="1.0"?><scene')
    (folder / "folder.mxscene").mkdir()
    os.mkfifo(folder / "pipe.mxscene")
    none = 'must be a scene object, not None.$'
    return [
        ("delete None", lambda: scene.delete_object(None), TypeError, '^The argument "object" ' + none),
        ("connect None", lambda: mx.connect_objects(None, liquid, "ParticleEmitter", "ParticleEmitter"), TypeError,
         '^The argument "output_object" ' + none),
        ("connect to None", lambda: mx.connect_objects(source, None, "ParticleEmitter", "ParticleEmitter"), TypeError,
         '^The argument "input_object" ' + none),
        ("disconnect None", lambda: mx.disconnect_objects(None, None, "ParticleEmitter", "ParticleEmitter"),
         TypeError, '^The argument "output_object" ' + none),
        ("group None", lambda: group.add_object(None), TypeError, '^The argument "object" ' + none),
        ("ungroup None", lambda: group.remove_object(None), TypeError, '^The argument "object" ' + none),
        ("unbound None", lambda: type(scene).delete_object(None, box), TypeError, "incompatible function arguments"),
        ("group Scene", lambda: group.add_object(scene), errors.GroupError, "^Scene can not be added to a group.$"),
        ("views of None", lambda: liquid._bufferset(None), TypeError,
         '^The argument "manager" must be a SceneManager, not None.$'),
        ("close None", lambda: mx.close_scene(None), TypeError,
         '^The argument "manager" must be a SceneManager, not None.$'),
        ("post-process None", lambda: manager.post_process(0, 1, [box, None], never, None), TypeError,
         '^The argument "objects" must hold scene objects; item 1 is None.$'),
        ("load missing", lambda: mx.load_scene(str(folder / "missing.mxscene"), False), errors.FileNotFoundError,
         r'^Cannot open the scene file ".*missing.mxscene": it does not exist.$'),
        ("load empty path", lambda: mx.load_scene("", False), errors.FileNotFoundError,
         r'^Cannot open the scene file "": it does not exist.$'),
        ("load garbage", lambda: mx.load_scene(str(folder / "garbage.mxscene"), False), errors.InvalidFileFormat,
         r'^Cannot open the scene file ".*garbage.mxscene": .*Start tag expected'),
        ("load cut", lambda: mx.load_scene(str(folder / "cut.mxscene"), False), errors.InvalidFileFormat,
         r'^Cannot open the scene file ".*cut.mxscene": .*Premature end of document'),
        ("load folder", lambda: mx.load_scene(str(folder / "folder.mxscene"), False), errors.InvalidFileFormat,
         r'^Cannot open the scene file ".*folder.mxscene": it is a folder.$'),
        # Refused at once: a reader of the FIFO would wait for a writer.
        ("load FIFO", lambda: mx.load_scene(str(folder / "pipe.mxscene"), False), errors.InvalidFileFormat,
         r'^Cannot open the scene file ".*pipe.mxscene": it is a FIFO, not a regular file.$'),
        ("load device", lambda: mx.load_scene("/dev/zero", False), errors.InvalidFileFormat,
         r'^Cannot open the scene file "/dev/zero": it is a device, not a regular file.$'),
        ("negative scale", lambda: box.metautil.set_property_vec3d(box.metautil.property_index("scale"),
                                                                   (-1.0, 2.0, 2.0)), None, None),
        ("raising status", lambda: manager.simulate(1, 3, never, raising), ValueError, "^the callback failed$"),
        ("raising cancel", lambda: manager.simulate(1, 3, lambda: 1 / 0, None), ZeroDivisionError, ""),
        ("raising post-process status", lambda: manager.post_process(0, 1, [], never, raising), ValueError,
         "^the callback failed$"),
    ]


def test_misuses_are_refused_with_a_message_and_change_nothing_in_any_order(mx, errors, tank, tmp_path, capfd):
    manager, scene, objects = tank
    folder = tmp_path / "files"
    folder.mkdir()
    table = misuses(mx, errors, manager, scene, objects, folder)
    before = state_of(manager, scene, objects)
    listing = sorted(os.listdir(folder))
    for seed in (194, 195):
        random.Random(seed).shuffle(table)
        for label, call, error, message in table:
            if error is None:
                assert call() is False, label
            else:
                with pytest.raises(error, match=message):
                    call()
            assert state_of(manager, scene, objects) == before, label
    # A refused scene file leaves no data folder beside it.
    assert sorted(os.listdir(folder)) == listing
    capfd.readouterr()
    # And the scene still runs.
    manager.simulate(1, 2, never, None)
    assert manager.elapsed_time == pytest.approx(0.04)


def test_load_scene_raises_the_module_file_errors(mx, errors, tmp_path):
    with pytest.raises(errors.FileNotFoundError, match="it does not exist.$"):
        mx.load_scene(str(tmp_path / "missing.mxscene"), False)
    (tmp_path / "garbage.mxscene").write_text("garbage")
    with pytest.raises(errors.InvalidFileFormat, match="Start tag expected"):
        mx.load_scene(str(tmp_path / "garbage.mxscene"), False)


# --- Runs whose step fails ----------------------------------------------------------------------------------------

def test_a_step_that_fails_stops_the_run_and_raises_its_cause(mx, hooks, tank, capfd):
    """A gravity of 10^30 m/s² leaves no time step; the run says so and stops (it returned as if done before)."""
    manager, scene, objects = tank
    gravity = scene.create_object("Gravity", "Huge gravity")
    set_value(gravity, "gravity", (0.0, 0.0, -1e30))
    status = []
    with pytest.raises(RuntimeError, match=r"^Computed CFL timestep for Liquid is zero\. Aborting the simulation\. "
                                           r"Simulation stopped after 0 of 2 frames\.$"):
        manager.simulate(1, 3, never, lambda *args: status.append(args))
    out = capfd.readouterr().out
    assert "Error: Simulation step failed: Computed CFL timestep for Liquid is zero." in out
    assert "Done simulating" not in out
    assert status[-1][2] is True
    assert hooks.run_flags(scene) == (False, False)
    # The failed step left its particles as it failed: a preparation from them refuses the run with the cause and
    # leaves the scene out of the simulating state.
    with pytest.raises(RuntimeError, match="^Computed CFL timestep for Liquid is zero"):
        manager.simulate_prepare()
    assert hooks.run_flags(scene) == (False, False)


def test_a_single_step_that_fails_raises_its_cause(mx, hooks, tank):
    manager, scene, objects = tank
    set_value(scene.create_object("Gravity", "Huge gravity"), "gravity", (0.0, 0.0, -1e30))
    manager.simulate_prepare()
    with pytest.raises(RuntimeError, match=r"^Computed CFL timestep for Liquid is zero\. Aborting the simulation\.$"):
        manager.simulate_step()
    manager.simulate_cleanup()
    assert hooks.run_flags(scene) == (False, False)


def test_an_undefined_pressure_solve_fails_the_step(mx, tank):
    """A particle whose velocity is NaN makes every error of the pressure solve undefined: the step fails instead of
    taking it as converged."""
    manager, scene, objects = tank
    views, _ = objects["liquid"]._bufferset(manager)
    velocity = np.asarray(views[0]["Velocity"])
    velocity[len(velocity) // 2] = NAN
    del velocity, views
    gc.collect()
    manager.simulate_prepare()
    with pytest.raises(RuntimeError, match=r"^The pressure solve MerixSolver: Compute Pressures ended with an "
                                           r"undefined \(NaN\) error of Liquid\.$"):
        manager.simulate_step()
    manager.simulate_cleanup()


@pytest.mark.parametrize("error, subsample, message", [
    (NAN, 1, "save_scene_as: the compression error nan is no error bound"),
    (-1.0, 1, "save_scene_as: the compression error -1 is no error bound"),
    (INF, 1, "save_scene_as: the compression error inf is no error bound"),
    (0.02, 0, "save_scene_as: the subsample 0 keeps no frame"),
    (0.02, -3, "save_scene_as: the subsample -3 keeps no frame"),
])
def test_save_scene_as_refuses_a_compression_error_or_subsample_of_no_use_before_it_writes(tank, tmp_path, error,
                                                                                         subsample, message):
    manager, _, _ = tank
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        manager.save_scene_as("copy", str(tmp_path / "copy"), False, True, error, subsample, True)
    assert not (tmp_path / "copy").exists()


def test_set_log_dir_refuses_a_file_and_the_log_stays_where_it_is(mx, tmp_path):
    before = mx.get_log_dir()
    file = tmp_path / "a file"
    file.write_text("kept\n")
    with pytest.raises(ValueError, match="^" + re.escape(f'set_log_dir: "{file}" is no folder; the session log stays '
                                                         f'in "{before}".')):
        mx.set_log_dir(str(file))
    assert mx.get_log_dir() == before and file.read_text() == "kept\n"
