"""Typed property access from scripts: listing, describing, reading and writing properties by index."""

import gc

import pytest


@pytest.fixture
def manager(mx):
    manager = mx.new_scene()
    yield manager
    mx.close_scene(manager)


@pytest.fixture
def scene(manager):
    return manager.current_scene()


@pytest.fixture
def solid(scene):
    return scene.create_object("Box", "solid")


@pytest.fixture
def basic(mx):
    """The advanced switch off for the test, restored afterwards."""
    before = mx.advanced_properties()
    mx.allow_advanced_properties(False)
    yield
    mx.allow_advanced_properties(before)


def qt_index(util, qt_name):
    """The index of the Qt property `qt_name`, found through the index range itself."""
    i = 0
    while True:
        try:
            if util.get_name(i) == qt_name:
                return i
        except IndexError:
            raise AssertionError(f"no Qt property {qt_name}")
        i += 1


def test_advanced_properties_appear_in_index_order_only_when_allowed(mx, solid, basic):
    util = solid.metautil
    name = "track volume scale extrema"
    basic_names = util.property_names
    assert name not in basic_names
    assert util.property_index(name) == -1
    mx.allow_advanced_properties(True)
    names = util.property_names
    index = util.property_index(name)
    assert index == qt_index(util, "trackVolumeScaleMinMax")
    # In index order: the basic names keep their order and the advanced name sits among them by index.
    indices = [util.property_index(n) for n in names]
    assert indices == sorted(indices)
    assert [n for n in names if n in basic_names] == basic_names
    assert name in names


def test_properties_hidden_from_scripts_are_never_listed(mx, solid, basic):
    util = solid.metautil
    hidden = qt_index(util, "sceneSamplingTimestamp")
    for advanced in (False, True):
        mx.allow_advanced_properties(advanced)
        assert hidden not in [util.property_index(n) for n in util.property_names]
    # Index 0 ("objectName") has no scripting record: not listed, yet described neutrally.
    assert util.get_name(0) == "objectName"
    assert 0 not in [util.property_index(n) for n in util.property_names]


def test_type_names(scene, solid):
    cases = [
        (solid.metautil, "particleSamplingMethod", "enum"),
        (scene.metautil, "backgroundColor", "Merix_Core_Color32"),
        (scene.metautil, "lengthUnit", "Merix_Core_Units_Unit"),
        (scene.metautil, "simulationEnd", "Merix_Core_TimeDuration"),
        (solid.metautil, "objectName", "QString"),
    ]
    for util, qt_name, expected in cases:
        assert util.get_typename(qt_index(util, qt_name)) == expected, qt_name


def vector_property(util, type_name):
    for name in util.property_names:
        i = util.property_index(name)
        if util.get_typename(i) == type_name and util.is_writable(i):
            return i
    raise AssertionError(f"no writable {type_name} property")


@pytest.mark.parametrize("type_name, value", [
    ("vec3f", (1.0, 2.0, 3.0)),
    ("vec3d", (1.5, -2.25, 3.125)),
    ("eulerd", (10.0, 20.0, 30.0)),
])
def test_vectors_round_trip(mx, scene, solid, type_name, value):
    mx.allow_advanced_properties(True)
    util = None
    for candidate in (solid.metautil, scene.metautil):
        try:
            i = vector_property(candidate, type_name)
            util = candidate
            break
        except AssertionError:
            continue
    if util is None:
        pytest.skip(f"no {type_name} property on these objects")
    setter = getattr(util, "set_property_" + type_name)
    getter = getattr(util, "get_property_" + type_name)
    assert setter(i, value) is True
    assert getter(i) == pytest.approx(value)
    with pytest.raises(TypeError):
        setter(i, (1.0, 2.0))
    with pytest.raises(TypeError):
        setter(i, (1.0, 2.0, 3.0, 4.0))


def test_vec3f_of_a_solid_position_round_trips_exactly(solid):
    util = solid.metautil
    i = qt_index(util, "position")
    assert util.get_typename(i) == "vec3f"
    assert util.set_property_vec3f(i, (1.0, 2.0, 3.0)) is True
    assert util.get_property_vec3f(i) == (1.0, 2.0, 3.0)


def test_enums_take_key_names_and_display_names(solid):
    util = solid.metautil
    i = qt_index(util, "particleSamplingMethod")
    values = util.get_enum_values(i)
    assert values and util.get_property_enum(i) in values
    for display in values:
        assert util.set_property_enum(i, display) is True
        assert util.get_property_enum(i) == display
    current = util.get_property_enum(i)
    assert util.set_property_enum(i, "no such value") is False
    assert util.get_property_enum(i) == current


def test_enum_key_names_are_accepted_beside_display_names(solid):
    util = solid.metautil
    i = qt_index(util, "particleSamplingMethod")
    assert util.set_property_enum(i, "Mesh_Independent") is True
    independent = util.get_property_enum(i)
    assert util.set_property_enum(i, "Mesh_Thinned") is True
    assert util.get_property_enum(i) != independent
    assert util.set_property_enum(i, independent) is True
    assert util.get_property_enum(i) == independent


def test_colours(scene):
    util = scene.metautil
    i = qt_index(util, "backgroundColor")
    assert util.set_property_Merix_Core_Color32(i, (255, 0, 0, 255)) is True
    assert util.get_property_Merix_Core_Color32(i) == (255, 0, 0, 255)
    for bad in [(0, 0, 0, 256), (0, 0, 0, -1), (0, 0, 0), (0.5, 0, 0, 0)]:
        with pytest.raises(TypeError):
            util.set_property_Merix_Core_Color32(i, bad)
    assert util.get_property_Merix_Core_Color32(i) == (255, 0, 0, 255)


def test_object_names_follow_the_node_rules(mx, hooks, scene, solid):
    scene.create_object("Camera", "taken")
    util = solid.metautil
    i = qt_index(util, "objectName")
    assert util.set_property_QString(i, "taken") is False
    assert solid.metautil.get_property_QString(i) == "solid"
    assert util.set_property_QString(i, "renamed") is True
    assert scene.find_object("renamed") is solid
    hooks.set_static(solid)
    assert util.set_property_QString(i, "again") is False
    assert util.get_property_QString(i) == "renamed"


def test_groups_run_from_the_top_level_down(mx, scene, solid):
    mx.allow_advanced_properties(True)
    found = False
    for obj in (scene, solid):
        util = obj.metautil
        for name in util.property_names:
            groups = util.get_grouping(util.property_index(name))
            if len(groups) >= 2:
                found = True
                # The scripting name of a property in a nested group never starts with a lower group.
                assert groups[0] != groups[-1]
    assert found, "no nested group on these objects"
    util = solid.metautil
    assert util.get_grouping(qt_index(util, "position"))


def test_units_and_durations(scene, solid):
    util = scene.metautil
    i = qt_index(util, "lengthUnit")
    assert util.set_property_Merix_Core_Units_Unit(i, "mm") is True
    assert util.get_property_Merix_Core_Units_Unit(i) == "mm"
    with pytest.raises(ValueError, match='^Unit "nope" not registered.$'):
        util.set_property_Merix_Core_Units_Unit(i, "nope")
    assert util.get_property_Merix_Core_Units_Unit(i) == "mm"

    end = qt_index(util, "simulationEnd")
    assert util.set_property_TimeDuration_as_seconds(end, 90.0) is True
    assert util.get_property_TimeDuration_as_seconds(end) == pytest.approx(90.0)
    assert util.set_property_TimeDuration(end, "2m:5s") is True
    assert util.get_property_TimeDuration_as_seconds(end) == pytest.approx(125.0)
    with pytest.raises(ValueError, match="^Time durations need to be >= 0.$"):
        util.set_property_TimeDuration(end, "-5s")

    # A property with a quantity names its unit; one without a quantity gives "".
    solid_util = solid.metautil
    assert solid_util.get_unit(qt_index(solid_util, "position")) == "m"
    assert solid_util.get_unit(qt_index(solid_util, "particleSamplingMethod")) == ""


def test_numbers_pass_through_unconverted(scene):
    util = scene.metautil
    for name in util.property_names:
        i = util.property_index(name)
        if util.get_typename(i) == "double" and util.is_writable(i) and util.get_unit(i):
            before = util.get_property_double(i)
            assert util.set_property_double(i, before + 0.5) is True
            assert util.get_property_double(i) == pytest.approx(before + 0.5)
            return
    pytest.skip("no writable double with a unit on the scene")


def test_int_setters_refuse_values_outside_32_bits(scene):
    util = scene.metautil
    with pytest.raises(TypeError):
        util.set_property_int(0, 2**31)
    with pytest.raises(TypeError):
        util.get_name(2**31)
    with pytest.raises(TypeError):
        util.get_name("0")


def test_plugin_and_category(scene, solid):
    assert solid.metautil.plugin_name == "Box"
    assert solid.metautil.category != ""
    assert scene.metautil.plugin_name == "Scene"
    assert scene.metautil.category == "Scene"


def test_indices_outside_the_properties_raise_index_errors(solid):
    util = solid.metautil
    count = qt_index(util, "objectName")
    while True:
        try:
            util.get_name(count)
        except IndexError:
            break
        count += 1
    calls = ["get_typename", "get_unit", "get_tooltip", "get_name", "get_grouping", "is_keyable", "is_writable",
             "get_property_enum", "get_enum_values", "get_property_bool", "get_property_QString"]
    for index in (count, -1):
        for call in calls:
            with pytest.raises(IndexError, match=f"^Property index {index} is out of range.$"):
                getattr(util, call)(index)
        with pytest.raises(IndexError):
            util.set_property_enum(index, "x")


def test_properties_without_metadata_get_neutral_answers(solid):
    util = solid.metautil
    i = qt_index(util, "objectName")
    assert util.get_tooltip(i) == ""
    assert util.get_unit(i) == ""
    assert util.get_grouping(i) == []
    assert util.is_keyable(i) is False
    assert util.is_writable(i) is True
    assert util.get_enum_values(i) == []
    assert util.get_property_enum(i) == ""
    assert util.set_property_enum(i, "x") is False


def test_a_metautil_of_a_deleted_object_raises(mx, scene, solid):
    util = solid.metautil
    assert scene.delete_object(solid)
    del solid
    gc.collect()
    for use in (lambda: util.property_names, lambda: util.plugin_name, lambda: util.get_name(0),
                lambda: util.property_index("x")):
        with pytest.raises(RuntimeError, match="^The scene object behind this Python object was deleted.$"):
            use()


def test_metautil_is_a_fresh_read_only_attribute(mx, solid):
    assert mx.JXObject.metautil.__doc__ == "provides meta object utilities"
    assert solid.metautil is not solid.metautil
    with pytest.raises(AttributeError):
        solid.metautil = None
    with pytest.raises(TypeError):
        mx.MetaUtil()
