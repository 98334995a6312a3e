"""Connections, keyframes and loop keyframes, and stored presets of scene nodes from scripts."""

import re

import pytest


@pytest.fixture
def scene(mx):
    manager = mx.new_scene()
    yield manager.current_scene()
    mx.close_scene(manager)


@pytest.fixture
def node(scene):
    return scene.create_object("Box domain", "keyed")


# Connections.

def test_connected_objects_by_slot_label_and_side(mx, hooks, scene):
    liquid = scene.create_object("Merix Solver", "liquid")
    first = scene.create_object("Box domain", "first")
    second = scene.create_object("Box domain", "second")
    output_label, input_label = connectable_labels(hooks, first, liquid)
    assert liquid.get_connected_objects(input_label, False) == []
    mx.connect_objects(first, liquid, output_label, input_label)
    mx.connect_objects(second, liquid, output_label, input_label)
    peers = liquid.get_connected_objects(input_label, False)
    assert peers == [first, second]
    assert peers[0] is scene.find_object("first")
    assert first.get_connected_objects(output_label, True) == [liquid]
    with pytest.raises(ValueError) as info:
        liquid.get_connected_objects(input_label, True)
    assert str(info.value) == f"Slot {input_label} does not exist!"
    with pytest.raises(ValueError, match="^Slot nope does not exist!$"):
        liquid.get_connected_objects("nope", False)


def connectable_labels(hooks, domain, liquid):
    """The labels of a domain output and a liquid input of the same slot type."""
    outputs = {kind: label for label, out, kind, usable, _ in hooks.slots(domain) if out and usable}
    for label, out, kind, usable, _ in hooks.slots(liquid):
        if not out and usable and kind in outputs:
            return outputs[kind], label
    raise AssertionError("no matching slots")


def test_connection_slots_list_every_usable_slot_of_a_side(mx, hooks, scene):
    liquid = scene.create_object("Merix Solver", "liquid")
    domain = scene.create_object("Box domain", "domain")
    output_label, input_label = connectable_labels(hooks, domain, liquid)
    mx.connect_objects(domain, liquid, output_label, input_label)
    for side in (False, True):
        expected = [(label, peers) for label, out, _, usable, peers in hooks.slots(liquid) if out == side and usable]
        listed = liquid.get_connection_slots(side)
        assert [(label, len(peers)) for label, peers in listed] == expected
    assert (input_label, [domain]) in liquid.get_connection_slots(False)


# Keyframes.

def test_keyframes_round_trip_with_their_curves(node):
    assert node.get_keyframes("individualFramerate") == []
    assert node.get_loop_keyframes("individualFramerate") == []
    node.set_keyframes("individualFramerate", [(0.0, 2.0, "Linear"), (1.0, 3.5, "Step")], False)
    assert node.get_keyframes("individualFramerate") == [(0.0, 2.0, "Linear"), (1.0, 3.5, "Step")]
    # An int on a double property is stored as the double.
    node.set_keyframes("individualFramerate", [(0.5, 2, "Spline")], True)
    keys = node.get_keyframes("individualFramerate")
    assert keys == [(0.5, 2.0, "Spline")] and type(keys[0][1]) is float


def test_enumeration_keys_are_given_and_read_as_key_texts(node):
    node.set_keyframes("behavior", [(0.0, "cache", "Step"), (1.0, 1, "Step")], False)
    assert node.get_keyframes("behavior") == [(0.0, "cache", "Step"), (1.0, "inactive", "Step")]
    node.set_keyframes("behavior", [(0.0, 3, "Step")], False)
    assert node.get_keyframes("behavior") == [(0.0, "", "Step")]
    with pytest.raises(ValueError, match="^Unsupported enum value foo!$"):
        node.set_keyframes("behavior", [(0.0, "foo", "Step")], False)
    assert node.get_keyframes("behavior") == [(0.0, "", "Step")]


def test_a_component_without_property_keeps_float_values_and_a_name_of_no_setting_is_refused(node):
    # "globalPositionX" names a component of the setting "globalPosition" and has no property of its own.
    node.set_keyframes("globalPositionX", [(0.0, 0.1, "Linear"), (1.0, True, "Linear")], False)
    assert node.get_keyframes("globalPositionX") == [(0.0, 0.10000000149011612, "Linear"), (1.0, 1.0, "Linear")]
    # A name the object has no setting of would keep its keys nowhere (a save drops them).
    for call in (lambda: node.set_keyframes("custom.X", [(0.0, 0.1, "Linear")], False),
                 lambda: node.set_loop_keyframe("custom.X", [(0.0, 2)])):
        with pytest.raises(ValueError, match=r'^set_(loop_)?keyframes?: "keyed" has no setting "custom\.X"; its '
                                             r'keyframes would be lost\. Nearest names: '):
            call()
    assert node.get_keyframes("custom.X") == [] and node.get_loop_keyframes("custom.X") == []


@pytest.mark.parametrize("keys, message", [
    ([(float("nan"), 1.0, "Linear")], 'the keyframe time nan of the setting "positionX" is no finite time'),
    ([(float("inf"), 1.0, "Linear")], 'the keyframe time inf of the setting "positionX" is no finite time'),
    ([(0.0, float("inf"), "Linear")], 'the keyframe at 0 s: The setting "positionX" needs a finite number, not inf.'),
    ([(0.0, 1.0, "Linear"), (1.0, float("nan"), "Linear")],
     'the keyframe at 1 s: The setting "positionX" needs a finite number, not nan.'),
])
def test_keyframes_at_a_time_or_of_a_value_that_is_not_finite_are_refused_and_the_keys_stay(node, keys, message):
    node.set_keyframes("positionX", [(0.0, 0.5, "Linear")], False)
    with pytest.raises(ValueError, match=re.escape("set_keyframes: " + message)):
        node.set_keyframes("positionX", keys, False)
    assert node.get_keyframes("positionX") == [(0.0, 0.5, "Linear")]


def test_a_vector_setting_is_keyed_by_its_components(node):
    components = '"positionX", "positionY", "positionZ"'
    for value in [(1.0, 2.0, 3.0), [1.0, 2.0, 3.0], 1.0, "1 2 3"]:
        with pytest.raises(ValueError) as info:
            node.set_keyframes("position", [(0.0, value, "Linear")], False)
        assert str(info.value) == f'The setting "position" has several components: set the keyframes of each, ' \
                                  f'{components}.'
    assert node.get_keyframes("position") == []
    node.set_keyframes("positionX", [(0.0, 1.5, "Linear")], False)
    assert node.get_keyframes("positionX") == [(0.0, 1.5, "Linear")]


@pytest.mark.parametrize("value, curve, error, message", [
    (None, "Linear", ValueError, "Unsupported QVariant type!"),
    ([1.0], "Linear", ValueError, "Unsupported QVariant type!"),
    (2 ** 31, "Linear", RuntimeError, "Unable to cast Python instance to C++ type (compile in debug mode for details)"),
    ("abc", "Linear", ValueError, "Value 'abc' cannot be converted to the type of property 'individualFramerate'."),
    (1.0, "linear", ValueError, "Invalid curve type linear!"),
])
def test_refused_values_leave_the_keys_unchanged(node, value, curve, error, message):
    node.set_keyframes("individualFramerate", [(0.0, 2.0, "Linear")], False)
    with pytest.raises(error) as info:
        node.set_keyframes("individualFramerate", [(1.0, 5.0, "Linear"), (2.0, value, curve)], True)
    assert str(info.value) == message
    assert node.get_keyframes("individualFramerate") == [(0.0, 2.0, "Linear")]


@pytest.mark.parametrize("value", [float("nan"), float("inf"), 99999999999.0, -1e10])
def test_numbers_an_integer_setting_cannot_hold_are_refused(scene, value):
    # Qt would turn them into some integer and call the conversion a success.
    with pytest.raises(ValueError, match=r"^Value '.*' cannot be converted to the type of property 'threads'\.$"):
        scene.set_keyframes("threads", [(0.0, value, "Linear")], False)
    assert scene.get_keyframes("threads") == []
    scene.set_keyframes("threads", [(0.0, 2.0, "Linear")], False)
    assert scene.get_keyframes("threads") == [(0.0, 2, "Linear")]


def test_bad_curves_and_values_change_nothing_even_without_earlier_keys(node):
    with pytest.raises(ValueError, match="^Invalid curve type linear!$"):
        node.set_keyframes("individualFramerate", [(0.0, 1.0, "Linear"), (1.0, 2.0, "linear")], False)
    assert node.get_keyframes("individualFramerate") == []
    with pytest.raises(ValueError, match="cannot be converted"):
        node.set_keyframes("individualFramerate", [(0.0, 1.0, "Linear"), (1.0, "x", "Linear")], False)
    assert node.get_keyframes("individualFramerate") == []


def test_loop_keyframes_are_checked_before_they_are_written(node):
    name = "individualFramerate"
    node.set_keyframes(name, [(0.0, 1.0, "Linear"), (1.0, 2.0, "Linear"), (1.5, 3.0, "Linear")], False)
    node.set_loop_keyframe(name, [(2.0, 3)])
    assert node.get_loop_keyframes(name) == [(2.0, 3, True)]
    with pytest.raises(ValueError) as info:
        node.set_loop_keyframe(name, [(2.0, 1)])
    assert str(info.value) == "Loop keyframe with time 2 and value 1 is not valid!"
    with pytest.raises(ValueError, match="^Loop keyframe with time 1.23457 and value 4 is not valid!$"):
        node.set_loop_keyframe(name, [(1.234567, 4)])
    assert node.get_loop_keyframes(name) == [(2.0, 3, True)]
    # Fewer than three keys before the loop key of count 3: refused, the old keys stay.
    with pytest.raises(ValueError, match="^Loop keyframe with time 2 and value 3 is not valid!$"):
        node.set_keyframes(name, [(0.0, 5.0, "Linear"), (1.0, 6.0, "Linear")], False)
    assert [key[1] for key in node.get_keyframes(name)] == [1.0, 2.0, 3.0]
    # Neither list shows the other's keys; empty lists clear their own kind only.
    node.set_loop_keyframe(name, [])
    assert node.get_loop_keyframes(name) == []
    assert len(node.get_keyframes(name)) == 3
    node.set_keyframes(name, [], True)
    assert node.get_keyframes(name) == []
    with pytest.raises(TypeError):
        node.set_loop_keyframe(name, [(1.0, 2 ** 31)])


# Presets.

@pytest.fixture
def resource_path(mx, hooks):
    saved = hooks.resource_path()
    yield mx.set_resource_path
    mx.set_resource_path(saved)


def test_preset_folder_listing(mx, scene, resource_path, tmp_path):
    resource_path(str(tmp_path))
    node = scene.create_object("Box domain", "listed")
    assert node.preset_names() == []
    folder = tmp_path / "ObjectPresets" / "BoxDomain"
    (folder / "e.preset").mkdir(parents=True)
    for name in ("b.preset", "a.preset", "c.PRESET", "d.preset.txt", "a.b.preset", ".hidden.preset"):
        (folder / name).write_text("")
    # Sorted by path: "a.b.preset" comes before "a.preset".
    assert node.preset_names() == ["a.b", "a", "b"]


def test_apply_preset_restores_the_stored_values(mx, hooks, scene, resource_path, tmp_path, errors):
    resource_path(str(tmp_path))
    node = scene.create_object("Box domain", "target")
    folder = tmp_path / "ObjectPresets" / "BoxDomain"
    folder.mkdir(parents=True)
    hooks.set_property(node, "individualFramerate", 30.0)
    hooks.write_preset(node, str(folder / "a.b.preset"), 1)
    hooks.write_preset(node, str(folder / "two.preset"), 2)
    (folder / "junk.preset").write_text("not a preset")
    # Two objects and no version attribute: refused for the objects, the version is not read.
    (folder / "unversioned.preset").write_text('<?xml version="1.0"?>\n<objects>\n<object/>\n<object/>\n</objects>\n')
    hooks.set_property(node, "individualFramerate", 10.0)
    for name in ("two", "junk", "unversioned"):
        with pytest.raises(errors.InvalidFileFormat, match=r"^Invalid preset file\.$"):
            node.apply_preset(name)
        assert hooks.property(node, "individualFramerate") == 10.0
    node.apply_preset("a.b")
    assert hooks.property(node, "individualFramerate") == 30.0


def test_missing_and_outside_presets_are_not_found(mx, hooks, scene, resource_path, tmp_path, errors):
    resource_path("/opt/app")
    solver = scene.create_object("Snow solver", "snow")
    with pytest.raises(errors.FileNotFoundError) as info:
        solver.apply_preset("zz")
    assert str(info.value) == "Unable to open file /opt/app/ObjectPresets/SnowSolver/zz.preset."
    # A preset that exists outside the folder is not read.
    resource_path(str(tmp_path / "res"))
    node = scene.create_object("Box domain", "guarded")
    (tmp_path / "res" / "ObjectPresets" / "BoxDomain").mkdir(parents=True)
    hooks.set_property(node, "individualFramerate", 30.0)
    hooks.write_preset(node, str(tmp_path / "res" / "x.preset"), 1)
    hooks.set_property(node, "individualFramerate", 10.0)
    for name in ("../../x", "..\\..\\x", "sub/x", "..", "."):
        with pytest.raises(errors.FileNotFoundError) as info:
            node.apply_preset(name)
        folder = str(tmp_path / "res") + "/ObjectPresets/BoxDomain/"
        assert str(info.value) == f"Unable to open file {folder}{name}.preset."
    assert hooks.property(node, "individualFramerate") == 10.0
