"""The module functions: versions, log and scene directories, switches, connections, time texts, scenes
and units."""

import gc
import os
import re
import types

import pytest


def test_versions(mx):
    assert mx.get_full_version().startswith(mx.get_version())
    assert mx.get_version().count(".") == 2


def test_log_dir_and_file(mx, tmp_path):
    # A folder that is not there holds no log until it is made.
    mx.set_log_dir(str(tmp_path / "logs"))
    assert mx.get_log_dir() == str(tmp_path / "logs")
    assert mx.get_logfile_path() is None
    (tmp_path / "logs").mkdir()
    path = mx.get_logfile_path()
    assert os.path.dirname(path) == str(tmp_path / "logs") and os.path.isfile(path)


def test_default_scene_dir_and_untitled_scenes(run_script, tmp_path):
    out = run_script("""
        import _merixpy
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()
        print(_merixpy.get_default_scene_dir())
        _merixpy.set_default_scene_dir("no/such/dir")
        print(_merixpy.get_default_scene_dir())
    """).stdout.splitlines()
    assert out[-2].endswith("/Documents/MerixScenes")
    assert out[-1] == "no/such/dir"


def test_untitled_scenes_do_not_share_a_folder(mx, tmp_path):
    mx.set_default_scene_dir(str(tmp_path))
    first, second, third = mx.new_scene(), mx.new_scene(), mx.new_scene()
    try:
        assert (tmp_path / "untitled").is_dir()
        assert (tmp_path / "untitled-2" / "untitled").is_dir()
        assert (tmp_path / "untitled-3" / "untitled").is_dir()
        mx.close_scene(second)
        # The freed folder is used again.
        fourth = mx.new_scene()
        mx.close_scene(fourth)
    finally:
        mx.close_scene(first)
        mx.close_scene(third)
    assert not (tmp_path / "untitled-4").exists()


def test_closed_untitled_scenes_take_the_folders_they_made_along(mx, tmp_path):
    mx.set_default_scene_dir(str(tmp_path))
    # An empty "untitled-3" that was there before: not made by any scene of this script.
    (tmp_path / "untitled-3").mkdir()
    managers = [mx.new_scene() for _ in range(5)]
    assert [os.path.dirname(m.working_dir()) for m in managers] == [
        str(tmp_path)] + [str(tmp_path / f"untitled-{n}") for n in range(2, 6)]
    # A file of the user's beside the data folder of the fourth, and the fifth saved elsewhere.
    (tmp_path / "untitled-4" / "notes.txt").write_text("keep me")
    assert managers[4].save_scene_as("kept", str(tmp_path / "saved"), False, False, 0.0, 1, True)
    for manager in managers:
        mx.close_scene(manager)
    assert sorted(os.listdir(tmp_path)) == ["saved", "untitled-3", "untitled-4"]
    assert os.listdir(tmp_path / "untitled-3") == []
    assert os.listdir(tmp_path / "untitled-4") == ["notes.txt"]
    assert sorted(os.listdir(tmp_path / "saved")) == ["kept", "kept.mxscene"]


def test_advanced_switch(run_script):
    out = run_script("""
        import _merixpy as mx
        print(mx.advanced_properties())
        mx.allow_advanced_properties()
        print(mx.advanced_properties())
        mx.allow_advanced_properties(False)
        print(mx.advanced_properties())
        mx.allow_advanced_properties(advanced=1)
        print(mx.advanced_properties())
        mx.allow_advanced_properties(None)
        print(mx.advanced_properties())
        try:
            mx.allow_advanced_properties("yes")
        except TypeError:
            print("TypeError")
    """).stdout.split()
    assert out == ["False", "True", "False", "True", "False", "TypeError"]


def test_functions_take_their_arguments_by_name(mx):
    assert mx.time_string_to_seconds(text="1s") == 1.0
    with pytest.raises(TypeError):
        mx.time_string_to_seconds(seconds="1s")


@pytest.mark.parametrize("text, seconds", [
    ("1m:30s", 90.0), ("2h", 7200.0), ("500ms", 0.5), ("-5s", 0.0), ("1m : 3s", 63.0)])
def test_time_string_to_seconds(mx, text, seconds):
    assert mx.time_string_to_seconds(text) == seconds


@pytest.mark.parametrize("text, message", [("90", "'90' has no unit."), ("1s:2s", None), ("abc", None)])
def test_time_string_errors(mx, text, message):
    with pytest.raises(ValueError) as info:
        mx.time_string_to_seconds(text)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("seconds, text", [(125.25, "2m:5s:250ms"), (0.5, "500ms"), (120, "2m")])
def test_seconds_to_time_string(mx, seconds, text):
    assert mx.seconds_to_time_string(seconds) == text


def test_close_scene_of_none_or_a_closed_manager(mx):
    with pytest.raises(TypeError, match='^The argument "manager" must be a SceneManager, not None.$'):
        mx.close_scene(None)
    manager = mx.new_scene()
    mx.close_scene(manager)
    with pytest.raises(ValueError, match="^The scene manager is not open.$"):
        mx.close_scene(manager)
    with pytest.raises(RuntimeError, match=r"^The scene of this manager was closed \(close_scene\); "):
        manager.current_scene()


def test_closing_the_middle_manager_keeps_the_others(mx):
    managers = [mx.new_scene() for _ in range(3)]
    scenes = [m.current_scene() for m in managers]
    mx.close_scene(managers[1])
    assert managers[0].current_scene() is scenes[0]
    assert managers[2].current_scene() is scenes[2]
    mx.close_scene(managers[0])
    mx.close_scene(managers[2])


def test_load_scene_of_a_missing_file_raises_and_leaves_no_manager(mx, errors, tmp_path):
    missing = str(tmp_path / "missing.mxscene")
    with pytest.raises(errors.FileNotFoundError) as info:
        mx.load_scene(missing, False)
    assert str(info.value) == f'Cannot open the scene file "{missing}": it does not exist.'
    assert os.listdir(tmp_path) == []


@pytest.fixture
def scene(mx):
    manager = mx.new_scene()
    yield manager.current_scene()
    mx.close_scene(manager)


def test_unit_table(mx):
    table = mx.unit_table()
    names = [name for name, _, _ in table]
    assert len(names) == len(set(names))
    for name, base, units in table:
        assert base in units, name
    length = [row for row in table if "mm" in row[2]]
    assert len(length) == 1 and length[0][1] == "m"


def test_unit_alternatives(mx):
    assert "mm" in mx.unit_alternatives("mm")
    assert "km" in mx.unit_alternatives("mm")
    assert "s" not in mx.unit_alternatives("mm")
    with pytest.raises(ValueError, match='^Unit "nope" not registered.$'):
        mx.unit_alternatives("nope")


def test_quantities(mx):
    q = mx.Quantity.create(1500, "mm")
    m = q.convert("m")
    assert m.value() == 1.5 and m.unit() == "m"
    assert q.value() == 1500.0 and q.unit() == "mm"
    base = mx.Quantity.create(2, "km").convert_to_base()
    assert (base.value(), base.unit()) == (2000.0, "m")
    same = q.convert("mm")
    assert same is not q and same.value() == 1500.0
    assert mx.Quantity.create(0.1, "m").value() == 0.1


def test_quantity_errors(mx):
    with pytest.raises(ValueError, match='^Unit "nope" not registered.$'):
        mx.Quantity.create(1, "nope")
    with pytest.raises(ValueError, match='^Unit "MM" not registered.$'):
        mx.Quantity.create(1, "MM")
    q = mx.Quantity.create(1500, "mm")
    with pytest.raises(RuntimeError, match='^Unit of type "mm" cannot be converted to "s"$'):
        q.convert("s")
    assert q.value() == 1500.0
    with pytest.raises(TypeError):
        q.create(1, "mm")
    with pytest.raises(TypeError):
        mx.Quantity.create("1", "mm")


@pytest.fixture
def nodes(mx, hooks, scene):
    made = types.SimpleNamespace(
        liquid=hooks.create_object(scene, "Merix Solver", "liquid"),
        source=hooks.create_object(scene, "Volume Source", "source"),
        group=hooks.create_object(scene, "Transform group", "group"),
        camera=hooks.create_object(scene, "Camera", "camera"))
    # A new source is connected to the scene's only liquid by default; the tests make their own connections.
    assert peers(hooks, made.source, "ParticleEmitter", True) == 1
    mx.disconnect_objects(made.source, made.liquid, "ParticleEmitter", "ParticleEmitter")
    return made


def peers(hooks, node, label, output):
    return [count for slot_label, is_output, _, _, count in hooks.slots(node)
            if slot_label == label and is_output == output][0]


def test_connect_and_disconnect(mx, hooks, nodes):
    mx.connect_objects(nodes.source, nodes.liquid, "ParticleEmitter", "ParticleEmitter")
    assert peers(hooks, nodes.source, "ParticleEmitter", True) == 1
    assert peers(hooks, nodes.liquid, "ParticleEmitter", False) == 1
    mx.disconnect_objects(nodes.source, nodes.liquid, "ParticleEmitter", "ParticleEmitter")
    assert peers(hooks, nodes.source, "ParticleEmitter", True) == 0
    assert peers(hooks, nodes.liquid, "ParticleEmitter", False) == 0


@pytest.mark.parametrize("first, second, first_label, second_label", [
    ("liquid", "source", "ParticleEmitter", "ParticleEmitter"),  # the sides swapped: no such slots
    ("source", "liquid", "Hierarchy", "Hierarchy"),  # slots hidden from scripts
    ("source", "liquid", "Transform", "ParticleEmitter"),  # incompatible types
    ("source", "liquid", "Nothing", "ParticleEmitter"),
])
def test_connect_refusals(mx, hooks, nodes, first, second, first_label, second_label):
    message = (f"^Cannot connect '{first_label}' of '{first}' to '{second_label}' of '{second}'.$")
    with pytest.raises(ValueError, match=message):
        mx.connect_objects(getattr(nodes, first), getattr(nodes, second), first_label, second_label)


def test_connect_refuses_a_second_connection_and_a_loop(mx, hooks, nodes):
    mx.connect_objects(nodes.source, nodes.liquid, "ParticleEmitter", "ParticleEmitter")
    with pytest.raises(ValueError, match="^Cannot connect 'ParticleEmitter' of 'source'"):
        mx.connect_objects(nodes.source, nodes.liquid, "ParticleEmitter", "ParticleEmitter")
    assert peers(hooks, nodes.source, "ParticleEmitter", True) == 1
    mx.connect_objects(nodes.group, nodes.camera, "Transform", "Transform")
    with pytest.raises(ValueError, match="^Cannot connect 'Transform' of 'camera' to 'Transform' of 'group'.$"):
        mx.connect_objects(nodes.camera, nodes.group, "Transform", "Transform")
    assert peers(hooks, nodes.camera, "Transform", True) == 0


def test_disconnect_errors(mx, nodes):
    # The slots' type names first, as the core words it, then the link that is not there.
    with pytest.raises(RuntimeError) as info:
        mx.disconnect_objects(nodes.source, nodes.liquid, "ParticleEmitter", "ParticleEmitter")
    assert str(info.value) == ("Failed to remove connection between ParticleEmitter and ParticleEmitter: "
                               "'ParticleEmitter' of 'source' is not connected to 'ParticleEmitter' of 'liquid'.")
    # Objects of two scenes are never connected: the refusal names both scenes, as connect_objects' does.
    other = mx.new_scene()
    try:
        stranger = other.current_scene().create_object("Volume Source", "stranger")
        for call, action in ((mx.connect_objects, "connect"), (mx.disconnect_objects, "disconnect")):
            with pytest.raises(ValueError) as info:
                call(stranger, nodes.liquid, "ParticleEmitter", "ParticleEmitter")
            text = str(info.value)
            assert re.fullmatch(f"Cannot {action} 'ParticleEmitter' of 'stranger' (to|from) 'ParticleEmitter' of "
                                f"'liquid': \"liquid\" is an object of the scene \"[^\"]+/untitled.mxscene\", not of "
                                f"the scene \"{re.escape(other.path())}\".", text), text
        del stranger
    finally:
        gc.collect()
        mx.close_scene(other)
    with pytest.raises(ValueError, match="^Cannot disconnect 'Hierarchy' of 'source' from 'ParticleEmitter' of 'liquid'.$"):
        mx.disconnect_objects(nodes.source, nodes.liquid, "Hierarchy", "ParticleEmitter")
    with pytest.raises(TypeError, match='^The argument "output_object" must be a scene object, not None.$'):
        mx.connect_objects(None, nodes.liquid, "ParticleEmitter", "ParticleEmitter")
    with pytest.raises(TypeError, match='^The argument "input_object" must be a scene object, not None.$'):
        mx.disconnect_objects(nodes.source, None, "ParticleEmitter", "ParticleEmitter")
    with pytest.raises(TypeError):
        mx.connect_objects(nodes.source, nodes.liquid, "ParticleEmitter")
