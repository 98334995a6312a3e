"""Typed property access from scripts: listing, describing, reading and writing properties by index."""

import gc
import re

import pytest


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
    assert util.property_index("scene sampling timestamp") == -1
    assert util.property_index("name") == 0


def test_type_names_select_the_accessors(scene, solid):
    cases = [
        (solid.metautil, "renderMode", "enum"),
        (solid.metautil, "position", "vec3d"),
        (solid.metautil, "extent", "vec3f"),
        (solid.metautil, "orientation", "eulerd"),
        (solid.metautil, "inertiaTensor", "SymmetricMatrix33d"),
        # Declared as "Color32" and as "Merix::Core::Color32": one registered name.
        (solid.metautil, "color", "Merix_Core_Color32"),
        (scene.metautil, "backgroundColor", "Merix_Core_Color32"),
        (scene.metautil, "lengthUnit", "Merix_Core_Units_Unit"),
        (scene.metautil, "cacheDir", "Merix_Core_FilePath"),
        (solid.metautil, "objectName", "QString"),
        (solid.metautil, "spacing", "double"),
        (solid.metautil, "uniqueID", "uint"),
    ]
    for util, qt_name, expected in cases:
        i = qt_index(util, qt_name)
        assert util.get_typename(i) == expected, qt_name
        if expected != "enum":
            assert hasattr(util, "get_property_" + expected)


@pytest.mark.parametrize("qt_name, type_name, value", [
    ("position", "vec3d", (1.0, 2.0, 3.0)),
    ("userPivot", "vec3d", (1.5, -2.25, 3.125)),
    ("orientation", "eulerd", (10.0, 20.0, 30.0)),
])
def test_vectors_round_trip(solid, qt_name, type_name, value):
    util = solid.metautil
    i = qt_index(util, qt_name)
    setter = getattr(util, "set_property_" + type_name)
    getter = getattr(util, "get_property_" + type_name)
    assert setter(i, value) is True
    assert getter(i) == pytest.approx(value)
    for bad in [(1.0, 2.0), (1.0, 2.0, 3.0, 4.0), "abc"]:
        with pytest.raises(TypeError):
            setter(i, bad)
    assert getter(i) == pytest.approx(value)


def test_single_precision_vectors_widen_to_double(solid):
    util = solid.metautil
    extent = util.get_property_vec3f(qt_index(util, "extent"))
    assert len(extent) == 3 and all(isinstance(c, float) for c in extent)
    # A read-only property refuses the write.
    assert util.set_property_vec3f(qt_index(util, "extent"), (1.0, 2.0, 3.0)) is False
    tensor = util.get_property_SymmetricMatrix33d(qt_index(util, "inertiaTensor"))
    assert len(tensor) == 6


def test_enums_take_key_names_and_display_names(solid):
    util = solid.metautil
    i = qt_index(util, "renderMode")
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
    i = qt_index(util, "renderMode")
    assert util.set_property_enum(i, "wireframe") is True
    wireframe = util.get_property_enum(i)
    assert util.set_property_enum(i, "smoothShaded") is True
    assert util.get_property_enum(i) != wireframe
    assert util.set_property_enum(i, wireframe) is True
    assert util.get_property_enum(i) == wireframe


def test_colours(scene):
    util = scene.metautil
    i = qt_index(util, "backgroundColor")
    assert util.set_property_Merix_Core_Color32(i, (255, 0, 0, 255)) is True
    assert util.get_property_Merix_Core_Color32(i) == (255, 0, 0, 255)
    for bad in [(0, 0, 0, 256), (0, 0, 0, -1), (0, 0, 0), (0.5, 0, 0, 0)]:
        with pytest.raises(TypeError):
            util.set_property_Merix_Core_Color32(i, bad)
    assert util.get_property_Merix_Core_Color32(i) == (255, 0, 0, 255)
    # A text reaches the second overload.
    assert util.set_property_Merix_Core_Color32(i, "#00ff0080") is True
    assert util.get_property_Merix_Core_Color32(i) == (0, 255, 0, 128)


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


def test_groups_run_from_the_top_level_down(solid):
    util = solid.metautil
    cases = [
        ("position", ["Transformation"]),
        ("coloring", ["Appearance", "Coloring"]),
        ("freezeMovementX", ["Physics", "Rigid Body Settings", "Dynamic Settings", "Constrain DOF"]),
    ]
    for qt_name, groups in cases:
        assert util.get_grouping(qt_index(util, qt_name)) == groups, qt_name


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
    assert solid_util.get_unit(qt_index(solid_util, "renderMode")) == ""


def test_numbers_pass_through_unconverted(scene, solid):
    # Display units of the scene change nothing: values stay in the property's own unit.
    scene_util = scene.metautil
    scene_util.set_property_Merix_Core_Units_Unit(qt_index(scene_util, "densityUnit"), "g cm^-3")
    util = solid.metautil
    i = qt_index(util, "density")
    assert util.get_unit(i) == "kg m^-3"
    assert util.set_property_double(i, 1234.5) is True
    assert util.get_property_double(i) == 1234.5
    assert util.get_property_float(i) == 1234.5
    assert util.set_property_int(i, 7) is True
    assert util.get_property_double(i) == 7.0
    spacing = qt_index(util, "spacing")
    assert util.set_property_float(spacing, 0.025) is True
    assert util.get_property_double(spacing) == 0.025
    assert util.set_property_bool(qt_index(util, "showBoundingBox"), True) is True
    assert util.get_property_bool(qt_index(util, "showBoundingBox")) is True
    assert util.get_property_int(qt_index(util, "uniqueID")) == util.get_property_uint(qt_index(util, "uniqueID"))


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
    # -1 is what property_index answers for a name it does not find: the error says so.
    for index, text in [(count, f"Property index {count} is out of range."),
                        (-1, "Property index -1 is out of range: property_index answers -1 for a name it finds no "
                             "setting of (its warning names the nearest).")]:
        for call in calls:
            with pytest.raises(IndexError, match="^" + re.escape(text) + "$"):
                getattr(util, call)(index)
        with pytest.raises(IndexError):
            util.set_property_enum(index, "x")


@pytest.mark.parametrize("key, name, nearest", [("tank", "scal", '"scale"'), ("tank", "positon", '"position"'),
                                                ("liquid", "rest_densty", '"rest density"')])
def test_a_name_property_index_does_not_find_is_told_with_the_nearest_names(tank_scene, capfd, key, name, nearest):
    util = tank_scene[key].metautil
    capfd.readouterr()
    assert util.property_index(name) == -1
    out = capfd.readouterr().out
    said = f'property_index found no setting "{name}" of "{key}" and answers -1. Nearest names: {nearest}'
    assert said in out, out
    # Up to three names, each a setting of the object.
    line = out[out.index(said):].splitlines()[0]
    offered = re.findall(r'"([^"]*)"', line.split("Nearest names: ")[1])
    assert 1 <= len(offered) <= 3 and set(offered) <= set(util.property_names)
    # A name it finds says nothing.
    assert util.property_index(offered[0]) >= 0
    assert "property_index found no setting" not in capfd.readouterr().out


def test_properties_without_metadata_get_neutral_answers(scene, solid):
    # The scene's name and the solid's sampling method carry no scripting record.
    for util, qt_name in [(scene.metautil, "objectName"), (solid.metautil, "particleSamplingMethod")]:
        i = qt_index(util, qt_name)
        assert util.get_tooltip(i) == ""
        assert util.get_unit(i) == ""
        assert util.get_grouping(i) == []
        assert util.is_keyable(i) is False
        assert util.is_writable(i) is True
        assert util.get_enum_values(i) == []
        assert util.set_property_enum(i, "Mesh_Thinned") is False
    # An enumeration without a record has no display names; a text is read as one no more.
    assert solid.metautil.get_property_enum(qt_index(solid.metautil, "particleSamplingMethod")) == ""
    with pytest.raises(TypeError):
        scene.metautil.get_property_enum(qt_index(scene.metautil, "objectName"))


def test_a_metautil_of_a_deleted_object_raises(mx, hooks, scene, solid):
    util = solid.metautil
    assert hooks.delete_object(scene, solid, False)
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


NAN = float("nan")
INF = float("inf")


@pytest.fixture
def tank_scene(mx, scene):
    """A liquid, a volume source and a "Box" tank, as a tank job makes them, and a snow solver of a scene of its
    own (a scene holds liquids of one kind)."""
    snow_manager = mx.new_scene()
    yield {"liquid": scene.create_object("Merix Solver", "liquid"),
           "source": scene.create_object("Volume Source", "block"),
           "tank": scene.create_object("Box", "tank"),
           "snow": snow_manager.current_scene().create_object("Snow solver", "snow")}
    mx.close_scene(snow_manager)


@pytest.mark.parametrize("obj, name, setter, values", [
    # The setting's range, and finite numbers.
    ("liquid", "spacing", "double", [-1.0, 0.0, NAN, INF, -INF]),
    ("liquid", "rest density", "double", [-1.0, 0.0, NAN, INF]),
    # Inside the range, refused by the object's own check.
    ("snow", "Poisson's ratio", "double", [0.5, -1.0]),
    ("liquid", "restDensity", "int", [-5]),
    # Placements must be finite.
    ("tank", "position", "vec3d", [(NAN, 0.0, 0.0), (0.0, INF, 0.0), (0.0, 0.0, -INF)]),
    ("tank", "scale", "vec3d", [(NAN, 1.0, 1.0), (1.0, INF, 1.0)]),
    ("tank", "orientation", "eulerd", [(NAN, 0.0, 0.0), (0.0, 0.0, INF)]),
    ("source", "position", "vec3d", [(NAN, 0.0, 0.0)]),
    ("source", "scale", "vec3d", [(INF, 1.0, 1.0)]),
])
def test_refused_values_return_false_and_keep_the_old_value(tank_scene, obj, name, setter, values):
    util = tank_scene[obj].metautil
    i = util.property_index(name)
    assert i >= 0
    getter = getattr(util, "get_property_" + ("double" if setter == "int" else setter))
    before = getter(i)
    for value in values:
        assert getattr(util, "set_property_" + setter)(i, value) is False, value
        assert getter(i) == before, value


def test_refusals_say_why_and_accepted_values_still_pass(tank_scene, capfd):
    liquid = tank_scene["liquid"].metautil
    spacing = liquid.property_index("spacing")
    assert liquid.set_property_double(spacing, -1.0) is False
    assert liquid.set_property_double(spacing, 0.02) is True
    assert liquid.get_property_double(spacing) == 0.02
    density = liquid.property_index("rest density")
    assert liquid.set_property_double(density, -1.0) is False
    assert liquid.set_property_double(density, 1200.0) is True
    assert liquid.get_property_double(density) == 1200.0
    tank = tank_scene["tank"].metautil
    assert tank.set_property_vec3d(tank.property_index("position"), (NAN, 0.0, 0.0)) is False
    snow = tank_scene["snow"].metautil
    ratio = snow.property_index("Poisson's ratio")
    assert snow.set_property_double(ratio, 0.5) is False
    assert snow.set_property_double(ratio, 0.3) is True
    assert snow.get_property_double(ratio) == 0.3
    out = capfd.readouterr().out
    # A spacing gets its own check's text, as setSpacing gives it; the rest the setting's range.
    assert "Spacing must be a positive number." in out
    assert 'The value -1 of the setting "rest density" is outside its range (0, ∞).' in out
    assert 'The setting "position" needs finite numbers.' in out
    assert "Poisson's ratio must lie strictly between -1 and 0.5; 0.5 is refused" in out


def test_range_refusals_print_the_value_and_the_bounds_as_they_are(scene, capfd):
    """Whole numbers by their digits, an integer setting's among them, never in six-digit float notation."""
    cases = [("Merix renderer", "width", "int", 1048576, "1048576", "[1, 1000000]"),
             ("Air Object", "relative humidity", "double", 100.5, "100.5", "[0, 100]"),
             ("Air Object", "relative humidity", "double", 12345678.0, "12345678", "[0, 100]"),
             ("Merix Solver", "opacity", "double", -0.1, "-0.1", "[0, 1]"),
             ("Merix Solver", "opacity", "double", 1.0000001, "1.0000001", "[0, 1]")]
    for number, (kind, name, setter, value, value_text, range_text) in enumerate(cases):
        util = scene.create_object(kind, f"o{number}").metautil
        index = util.property_index(name)
        before = getattr(util, "get_property_" + setter)(index)
        capfd.readouterr()
        assert getattr(util, "set_property_" + setter)(index, value) is False, (name, value)
        assert getattr(util, "get_property_" + setter)(index) == before
        said = f'The value {value_text} of the setting "{name}" is outside its range {range_text}.'
        assert said in capfd.readouterr().out, said


def test_a_setter_that_warns_while_taking_the_value_reports_it_taken(tank_scene, capfd):
    """A fill type that does not allow the fill method "quality" is taken, and the method adjusted with a warning."""
    source = tank_scene["source"].metautil
    method = source.property_index("fill method")
    fill_type = source.property_index("fill type")
    assert source.set_property_enum(fill_type, "seedpoint") is True
    assert source.set_property_enum(method, "quality") is True
    capfd.readouterr()
    assert source.set_property_enum(fill_type, "all") is True
    assert source.get_property_enum(fill_type) == "all"
    assert "has been adjusted to" in capfd.readouterr().out
    assert source.get_property_enum(method) == "uniform"


def test_settings_of_another_type_raise_on_read_and_refuse_writes(scene, tank_scene, capfd):
    threads = qt_index(scene.metautil, "threads")
    assert scene.metautil.set_property_double(threads, 2.0) is False
    util = tank_scene["liquid"].metautil
    enum = util.property_index("on CFL violation")
    number = util.property_index("spacing")
    assert util.get_typename(enum) == "enum" and util.get_typename(number) == "double"
    before = util.get_property_enum(enum)
    for getter in ("get_property_double", "get_property_int", "get_property_bool", "get_property_QString"):
        with pytest.raises(TypeError, match='^The setting "on CFL violation" has the type enum; '):
            getattr(util, getter)(enum)
    capfd.readouterr()
    for setter, value in [("set_property_double", 1.0), ("set_property_int", 1), ("set_property_bool", True)]:
        assert getattr(util, setter)(enum, value) is False
        # The refusal says what the getter of that type raises.
        assert (f'The setting "on CFL violation" has the type enum; {setter} does not write it.'
                in capfd.readouterr().out), setter
    assert util.get_property_enum(enum) == before
    for getter in ("get_property_enum", "get_property_vec3d", "get_property_bool"):
        with pytest.raises(TypeError, match='^The setting "spacing" has the type double; '):
            getattr(util, getter)(number)
    before = util.get_property_double(number)
    for setter, value in [("set_property_vec3d", (1.0, 2.0, 3.0)), ("set_property_enum", "Ignore"),
                          ("set_property_bool", True)]:
        assert getattr(util, setter)(number, value) is False
        assert (f'The setting "spacing" has the type double; {setter} does not write it.'
                in capfd.readouterr().out), setter
    assert util.get_property_double(number) == before
    tank = tank_scene["tank"].metautil
    scale = tank.property_index("scale")
    assert tank.set_property_bool(scale, True) is False
    assert 'The setting "scale" has the type vec3d; set_property_bool does not write it.' in capfd.readouterr().out
    # The number setter never writes an integer setting; the integer setter writes a number setting.
    assert util.set_property_int(number, 1) is True
    assert util.get_property_double(number) == 1.0


def test_both_name_sets_find_every_visible_setting(mx, scene, tank_scene):
    for obj in [scene, *tank_scene.values()]:
        util = obj.metautil
        for name in util.property_names:
            i = util.property_index(name)
            assert util.property_index(util.get_name(i)) == i, (name, util.get_name(i))
    liquid = tank_scene["liquid"]
    assert liquid.metautil.property_index("restDensity") == liquid.metautil.property_index("rest density")
    liquid.set_keyframes("rest density", [(0.0, 1000.0, "Linear"), (1.0, 1100.0, "Linear")], False)
    assert [(t, v) for t, v, _ in liquid.get_keyframes("restDensity")] == [(0.0, 1000.0), (1.0, 1100.0)]
    assert liquid.get_keyframes("rest density") == liquid.get_keyframes("restDensity")


def test_a_read_only_setting_refuses_a_write_saying_so(scene, capfd):
    """The point cloud's "CSV file" (every object's statistics file) is derived by the object: a write answers False
    and says why, where it once answered False for every value without a word."""
    util = scene.create_object("Point cloud resource", "cloud").metautil
    csv = util.property_index("CSV file")
    assert util.get_typename(csv) == "QString" and not util.is_writable(csv)
    before = util.get_property_QString(csv)
    capfd.readouterr()
    assert util.set_property_QString(csv, "/tmp/elsewhere.csv") is False
    assert ('The setting "CSV file" is read-only (is_writable answers False): the object derives it, and it keeps '
            'its value.' in capfd.readouterr().out)
    assert util.get_property_QString(csv) == before


# (accessor, value for a setter) of every typed accessor but the text's, against a text setting.
ACCESSORS = [(name, None) for name in (
    "get_property_bool", "get_property_float", "get_property_double", "get_property_int", "get_property_uint",
    "get_property_vec3d", "get_property_vec3f", "get_property_eulerd", "get_property_eulerf", "get_property_enum",
    "get_property_Merix_Core_Color32", "get_property_Merix_Core_FilePath", "get_file_filter",
    "get_property_Merix_Core_Units_Unit", "get_property_SymmetricMatrix33d", "get_property_TimeDuration",
    "get_property_TimeDuration_as_seconds")] + [
    ("set_property_bool", True), ("set_property_float", 1.0), ("set_property_double", 1.0), ("set_property_int", 1),
    ("set_property_uint", 1), ("set_property_vec3d", (1.0, 2.0, 3.0)), ("set_property_eulerf", (1.0, 2.0, 3.0)),
    ("set_property_Merix_Core_Color32", (1, 2, 3, 4)), ("set_property_Merix_Core_FilePath", "/tmp/a.obj"),
    ("set_property_SymmetricMatrix33d", (1.0, 0.0, 0.0, 1.0, 0.0, 1.0)),
    ("set_property_TimeDuration_as_seconds", 1.0)]


@pytest.mark.parametrize("accessor, value", ACCESSORS)
def test_an_accessor_of_another_type_names_itself(scene, capfd, accessor, value):
    """Each accessor names the method the script called, also where one function serves two names (float and
    double, int and uint) and for those named after no type (get_file_filter, the seconds of a duration)."""
    util = scene.create_object("Point cloud resource", "cloud").metautil
    text = util.property_index("CSV file")
    mismatch = f'The setting "CSV file" has the type QString; {accessor} does not '
    if value is None:
        with pytest.raises(TypeError) as refused:
            getattr(util, accessor)(text)
        assert str(refused.value).startswith(mismatch + "read it"), str(refused.value)
    else:
        capfd.readouterr()
        assert getattr(util, accessor)(text, value) is False
        assert mismatch + "write it" in capfd.readouterr().out
