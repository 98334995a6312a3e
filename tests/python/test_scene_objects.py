"""Scene objects from scripts: finding, creating, deleting and grouping objects, placements, times and frames."""

import gc

import pytest

NO_SCENE = "Trying to access undefined scene pointer from node. Is nullptr!"


@pytest.fixture
def detached(hooks):
    yield hooks.detached_node
    hooks.delete_detached_nodes()


def test_find_object_gives_the_lowest_id_and_the_same_python_object(mx, hooks, scene):
    first = scene.create_object("Box domain", "twin")
    second = scene.create_object("Camera", "other")
    # A second object of that name only comes by renaming it past the scene's name check.
    hooks.force_name(second, "twin")
    assert scene.find_object("twin") is first
    assert scene.find_object("other") is None
    assert scene.find_object("twin") is scene.find_object("twin")
    assert scene.find_object("nobody") is None
    address = hooks.address(first)
    del first
    gc.collect()
    assert hooks.address(scene.find_object("twin")) == address


def test_create_object_maps_former_type_names_with_a_warning(mx, scene, capsys):
    domain = scene.create_object("Box sink", "d")
    assert type(domain) is mx.BoxDomain
    out = capsys.readouterr().out
    assert ("Warning: Object name 'Box sink' has been renamed to 'Box domain'. Please adjust your script "
            "accordingly. The object can't be created anymore by the old name in future versions.") in out
    assert type(scene.create_object("Box domain", "e")) is mx.BoxDomain
    assert "renamed" not in capsys.readouterr().out
    with pytest.raises(ValueError, match='^Unknown object type "No such type".'):
        scene.create_object("No such type", "x")
    assert "d" in scene.object_names and "e" in scene.object_names


def test_create_object_refuses_a_name_no_folder_can_take_with_the_rule(scene):
    for name in ("\u00e9", "..", "a/b", "x" * 221):
        with pytest.raises(ValueError) as info:
            scene.create_object("Box", name)
        assert str(info.value) == (f'Invalid object name "{name}": a name is 1 to 220 of the characters '
                                   "A-Za-z0-9!#$%&'()+,-.;=@[]^_`{ }~, and not \".\" or \"..\"; an empty name gives "
                                   'the object its type\'s name and a number ("Box_1" for a Box).')
    assert scene.object_names == []
    # As the rule says: an empty name takes the type's numbered one, a taken name a number more.
    assert scene.create_object("Box", "") is not None and scene.create_object("Box", "Box_1") is not None
    assert scene.object_names == ["Box_1", "Box_1_2"]
    assert "the empty name gives the type's name and a number" in scene.create_object.__doc__


def test_available_object_names_are_the_sorted_factory_names(scene):
    names = scene.get_available_object_names()
    assert names == sorted(names)
    assert {"Box", "Box domain", "Group", "Merix Solver", "Camera"} <= set(names)
    assert "Box sink" not in names


def test_delete_object(mx, hooks, scene):
    box = scene.create_object("Box domain", "gone")
    assert scene.delete_object(box) is True
    assert scene.find_object("gone") is None
    hooks.set_static(scene.create_object("Box domain", "kept"))
    assert scene.delete_object(scene.find_object("kept")) is False
    assert scene.find_object("kept") is not None


def test_delete_object_of_none_raises_instead_of_deleting(scene):
    names = scene.object_names
    with pytest.raises(TypeError, match='^The argument "object" must be a scene object, not None.$'):
        scene.delete_object(None)
    assert scene.object_names == names


def test_delete_object_waits_for_live_buffer_views(mx, hooks, manager, scene):
    box = scene.create_object("Box domain", "viewed")
    view = hooks.buffer_set_ref(manager, [("Position", "vec3f", 8, True)], 3)
    with pytest.raises(RuntimeError, match="Buffer views of this scene are still in use"):
        scene.delete_object(box)
    assert scene.find_object("viewed") is box
    del view
    gc.collect()
    assert scene.delete_object(box) is True


def test_group_membership_and_its_refusals_in_order(mx, scene, errors):
    group = scene.create_object("Group", "g")
    other = scene.create_object("Group", "h")
    a = scene.create_object("Box domain", "a")
    b = scene.create_object("Box domain", "b")
    liquid = scene.create_object("Merix Solver", "liquid")
    group.add_object(a)
    group.add_object(b)
    assert group.list_sub_objects() == [a, b]
    cases = [
        (group.add_object, a, "The given object is already part of this group."),
        (other.add_object, a, "The given object is already part of another object."),
        (other.add_object, group, "Subgroups are currently not supported."),
        (other.add_object, scene, "Scene can not be added to a group."),
        (group.add_object, liquid, "Objects are not of the same category."),
        (other.remove_object, b, "The given object is not part of this group."),
    ]
    for call, target, message in cases:
        with pytest.raises(errors.GroupError) as info:
            call(target)
        assert str(info.value) == message
    group.remove_object(a)
    assert group.list_sub_objects() == [b]
    assert other.list_sub_objects() == []
    with pytest.raises(TypeError, match='^The argument "object" must be a scene object, not None.$'):
        group.add_object(None)


def test_transform_rows_of_a_placed_object(hooks, scene):
    box = scene.create_object("Box domain", "placed")
    for axis, value in zip("XYZ", (1.0, 2.0, 3.0)):
        assert hooks.set_property(box, "position" + axis, value)
    assert box.transform() == [[1, 0, 0, 1], [0, 1, 0, 2], [0, 0, 1, 3], [0, 0, 0, 1]]


@pytest.mark.parametrize("time, floor, ceil, frame", [
    (0.03, False, False, 2),
    (0.03, True, False, 1),
    (0.03, False, True, 2),
    (0.58, True, False, 29),
    (0.14, False, True, 7),
])
def test_seconds_to_frame_at_50_fps(scene, time, floor, ceil, frame):
    assert scene.seconds_to_frame(time, False, floor, ceil, False) == frame


def test_time_texts_and_frames(hooks, scene):
    assert scene.time_string_to_frame("580ms", False, True, False, False) == 29
    assert scene.time_string_to_frame("1m:30s", False, False, False, False) == 4500
    cases = [
        ("90", "'90' has no unit."),
        ("1m 30s", "The value '1m30' for the 's' unit is no number."),
        ("1h:2h", "The 'h' unit occurs multiple times."),
    ]
    for text, message in cases:
        with pytest.raises(ValueError) as info:
            scene.time_string_to_frame(text, False, True, True, False)
        assert str(info.value) == message
    for call in (lambda: scene.seconds_to_frame(0.1, False, True, True, False),
                 lambda: scene.time_string_to_frame("1s", False, True, True, False)):
        with pytest.raises(ValueError, match="^Either pass ceil or floor$"):
            call()


def test_mapper_choice_view_simulation_and_own(hooks, scene):
    hooks.set_frame_rates(scene, 25.0, 10.0)
    assert scene.frame_to_seconds(50, False, False) == 2.0
    assert [scene.seconds_to_frame(2.01, False, f, c, False) for f, c in [(True, False), (False, True),
                                                                           (False, False)]] == [50, 51, 50]
    assert scene.frame_to_seconds(50, True, False) == 5.0
    assert scene.frame_to_time_string(55, True, False) == "5s:500ms"
    box = scene.create_object("Box domain", "own")
    hooks.set_individual_framerate(box, 4.0)
    # The object flag wins over the view flag.
    assert box.seconds_to_frame(1.0, True, False, False, True) == 4
    assert box.frame_to_seconds(2, True, True) == 0.5
    assert box.time_string_to_frame("2s", True, False, False, True) == 8
    with pytest.raises(IndexError, match="^Frame -1 lies before frame 0, the first frame a scene can hold.$"):
        box.frame_to_seconds(-1, False, False)


def test_seconds_to_time_string(mx):
    assert [mx.seconds_to_time_string(s) for s in (125.25, 0.5, 120)] == ["2m:5s:250ms", "500ms", "2m"]


def test_view_frame_range_maps_cached_frames_to_view_frames(hooks, scene):
    hooks.set_frame_rates(scene, 50.0, 25.0)
    hooks.set_frame_info(scene, 10, 100)
    assert scene.view_frame_range() == (5, 50)
    hooks.set_frame_info(scene, -1, 0)
    assert scene.view_frame_range() == (0, 0)


def test_a_node_outside_a_scene_raises_where_it_needs_the_scene(hooks, detached):
    node = detached("loose")
    hooks.record_statistics(node, [("Height", "m", False)], [(0.0, [1.0])])
    for call in (lambda: node.seconds_to_frame(0.1, False, False, False, False),
                 lambda: node.frame_to_seconds(3, True, False),
                 lambda: node.get_statistic_display_unit("Height"),
                 lambda: node.set_statistic_display_unit("Height", "cm"),
                 lambda: node.statistic_buffers(False, True, False)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == NO_SCENE
    # What needs no scene still works.
    assert node.get_statistic_unit("Height") == "m"
    hooks.set_individual_framerate(node, 10.0)
    assert node.seconds_to_frame(0.5, False, False, False, True) == 5


def test_methods_are_added_in_the_documented_order(mx):
    expected = {
        "JXObject": ["metautil", "statistic_names", "get_statistic", "get_statistic_unit", "get_statistic_base_unit",
                     "set_statistic_display_unit", "get_statistic_display_unit", "get_statistic_min",
                     "get_statistic_max", "get_statistic_avg", "write_statistics_to_csv", "reload_statistics",
                     "statistic_buffers"],
        "JXNode": ["get_connected_objects", "get_connection_slots", "get_keyframes", "get_loop_keyframes",
                   "set_keyframes", "set_loop_keyframe", "preset_names", "apply_preset", "seconds_to_frame",
                   "frame_to_seconds", "time_string_to_frame", "frame_to_time_string"],
        "Scene": ["find_object", "collider", "rigid_body_world", "delete_object", "get_available_object_names",
                  "create_object", "object_names", "import_mesh", "view_frame_range"],
        "Group": ["add_object", "remove_object", "list_sub_objects"],
        "Spatial": ["transform"],
        "SphRigid": ["raycast", "ensight_exportable_data", "export_sample_data_to_ensight", "export_sample_data_to_csv",
                     "_bufferset", "compute_system", "reset_pivot", "apply_connected_point_cloud"],
        "ParticleFluid": ["ensight_exportable_data", "export_sample_data_to_ensight", "export_sample_data_to_csv",
                          "_bufferset"],
        "LiquidSolver": ["compute_surface_particles", "set_scramble_neighbor_list_seed"],
        "StatisticResource": ["importStats"],
    }
    for name, methods in expected.items():
        own = [attribute for attribute in vars(getattr(mx, name))
               if not attribute.startswith("__")]
        assert own == methods, name


@pytest.mark.parametrize("type_name, closest", [
    ("MerixSolver", '"Merix Solver"'),
    ("box domain", '"Box domain"'),
    ("Camra", '"Camera"'),
])
def test_unknown_object_types_raise_with_the_closest_names(scene, type_name, closest):
    before = scene.object_names
    with pytest.raises(ValueError, match=f'^Unknown object type "{type_name}". Closest known types: {closest}'):
        scene.create_object(type_name, "y")
    assert scene.object_names == before


DELETED = "^The scene object behind this Python object was deleted.$"


@pytest.mark.parametrize("after", ["nothing", "a simulated frame", "a save"])
def test_deleted_objects_stay_dead_on_every_use(mx, manager, scene, tmp_path, after):
    liquid = scene.create_object("Merix Solver", "liquid")
    box = scene.create_object("Box", "box")
    held = box.metautil
    assert scene.delete_object(box) is True
    assert scene.delete_object(liquid) is True
    if after == "a simulated frame":
        manager.simulate(0, 1, lambda: False, None)
    elif after == "a save":
        assert manager.save_scene_as("kept", str(tmp_path), False, False, 0.0, 1, True)
    uses = [
        lambda: box.transform(),
        lambda: box.metautil,
        lambda: held.property_names,
        lambda: held.set_property_vec3d(held.property_index("position"), (1.0, 2.0, 3.0)),
        lambda: box.raycast((0.0, 0.0, -5.0), (0.0, 0.0, 1.0)),
        lambda: box._bufferset(manager),
        lambda: box.statistic_names,
        lambda: liquid._bufferset(manager),
        lambda: liquid.metautil,
        lambda: scene.delete_object(box),
        lambda: mx.connect_objects(box, liquid, "x", "y"),
    ]
    for use in uses:
        with pytest.raises(RuntimeError, match=DELETED):
            use()
    assert scene.find_object("box") is None


def test_the_rigid_body_worlds_friction_model_is_chosen_from_a_script_and_kept_by_the_scene(mx, tmp_path):
    manager = mx.new_scene()
    world = manager.current_scene().rigid_body_world()
    meta = world.metautil
    index = meta.property_index("frictionType")
    assert meta.get_property_enum(index) == "Visocsity"
    assert meta.set_property_enum(index, "CouloumbFriction")
    assert manager.save_scene_as("coulomb", str(tmp_path), False, False, 0.0, 1, True)
    mx.close_scene(manager)
    manager = mx.load_scene(str(tmp_path / "coulomb.mxscene"), False)
    try:
        meta = manager.current_scene().rigid_body_world().metautil
        assert meta.get_property_enum(meta.property_index("frictionType")) == "CouloumbFriction"
    finally:
        mx.close_scene(manager)


def solid_settings(box):
    """The Box's visible settings with their values (a setting that cannot be read now: its error's type)."""
    util = box.metautil
    values = {}
    for name in util.property_names:
        index = util.property_index(name)
        kind = util.get_typename(index)
        getter = util.get_property_enum if kind == "enum" else getattr(util, "get_property_" + kind, None)
        try:
            values[name] = getter(index) if getter else None
        except Exception as error:  # noqa: BLE001 (a setting a script cannot read now reads so after reopening too)
            values[name] = type(error).__name__
    return values


@pytest.mark.parametrize("sensor_type", ["Force sensor", "Height sensor", "Thermal sensor", "Wetting sensor"])
def test_a_solids_sampling_settings_with_a_sensor_connected_are_those_of_the_scene_that_saved_it(mx, tmp_path,
                                                                                                 sensor_type):
    """A sensor connected to a Box decides which of its sampling settings apply ("adaptive sampling" only where the
    sensor follows an adaptive sampling): the live scene and the scene opened again show the same settings with the
    same values, and once the sensor is gone the setting shows the value saved."""
    mx.allow_advanced_properties(True)
    try:
        manager = mx.new_scene()
        scene = manager.current_scene()
        box = scene.create_object("Box", "Tank")
        sensor = scene.create_object(sensor_type, "sensor")
        util = box.metautil
        assert util.set_property_bool(util.property_index("adaptive sampling"), False)
        mx.connect_objects(box, sensor, "TriangleMesh", "TriangleMesh")
        assert manager.save_scene_as("kept", str(tmp_path), False, False, 0.0, 1, True)
        live = solid_settings(box)
        path = manager.path()
        del util, box, sensor, scene
        gc.collect()
        mx.close_scene(manager)
        manager = mx.load_scene(path, False)
        box = manager.current_scene().find_object("Tank")
        assert solid_settings(box) == live
        mx.disconnect_objects(box, manager.current_scene().find_object("sensor"), "TriangleMesh", "TriangleMesh")
        util = box.metautil
        assert util.get_property_bool(util.property_index("adaptive sampling")) is False
        del util, box
        gc.collect()
        mx.close_scene(manager)
    finally:
        mx.allow_advanced_properties(False)
