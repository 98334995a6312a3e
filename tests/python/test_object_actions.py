"""Direct actions on scene objects: the scene's collider, the liquid's scramble seed, a solid's ray cast, a planar
field's value at a point, the path lines' line data and the placement of a car suspension's transform group."""

import pytest


def test_the_collider_is_a_plain_object_reference(mx, scene):
    collider = scene.collider()
    assert collider is not None
    # The collider type has no class of its own.
    assert type(collider) is mx.JXObject
    assert scene.collider() is collider


def test_the_scramble_seed_switches_the_scramble_step(mx, hooks, scene):
    liquid = scene.create_object("Merix Solver", "liquid")
    assert not hooks.scrambles_neighbor_lists(liquid)
    for seed, scrambles in [(7, True), (0, False), (2**64 - 1, True), (0, False)]:
        assert liquid.set_scramble_neighbor_list_seed(seed) is None
        assert hooks.scramble_seed(liquid) == seed
        assert hooks.scrambles_neighbor_lists(liquid) is scrambles
    liquid.set_scramble_neighbor_list_seed(5)
    for bad in (-1, 2**64, 1.5, "3"):
        with pytest.raises(TypeError):
            liquid.set_scramble_neighbor_list_seed(bad)
    assert hooks.scramble_seed(liquid) == 5


@pytest.fixture
def box(mx, scene):
    return scene.create_object("Box", "box")


def test_raycast_measures_the_distance_to_the_surface(box):
    # The unit box around the origin: the ray from below meets its floor at z = -0.5.
    up = box.raycast((0.0, 0.0, -5.0), (0.0, 0.0, 1.0))
    assert up == pytest.approx(4.5)
    # The direction is normalised: its length does not change the distance.
    assert box.raycast((0.0, 0.0, -5.0), (0.0, 0.0, 2.0)) == up
    assert box.raycast((0, 0, -5), [0, 0, 1]) == up
    # Away from the solid, and a zero direction, miss.
    assert box.raycast((0.0, 0.0, 5.0), (0.0, 0.0, 1.0)) == -1.0
    assert box.raycast((0.0, 0.0, 5.0), (0.0, 0.0, 0.0)) == -1.0


@pytest.mark.parametrize("origin, direction", [
    ((0.0, 0.0, 5.0, 1.0), (0.0, 0.0, 1.0)),
    ((0.0, 0.0, 5.0), (0.0, 1.0)),
    ("abc", (0.0, 0.0, 1.0)),
    ((0.0, "x", 5.0), (0.0, 0.0, 1.0)),
])
def test_raycast_refuses_malformed_points(box, origin, direction):
    with pytest.raises(TypeError):
        box.raycast(origin, direction)


def test_an_error_on_the_joined_thread_reaches_the_caller(run_script):
    # The error must not end the process: it is raised after the join, and the thread's log line waits for
    # the Python thread's next line.
    out = run_script("""
        import _merixpy, _merixpy_testhooks as hooks
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()
        try:
            hooks.fail_on_joined_thread("from joined thread", "cast failed")
        except RuntimeError as error:
            print("caught", error)
        hooks.log("info", "next")
        print("end")
    """).stdout.splitlines()
    start = out.index("caught cast failed")
    assert out[start + 1:] == ["from joined thread", "next", "end"]


def test_projected_values_come_from_the_field_or_the_fallback(mx, hooks):
    # A field holding x + y + z where x >= 0, and nothing elsewhere.
    field = hooks.coordinate_sum_field("sums")
    assert isinstance(field, mx.FloatFieldWrapper)
    for position, fallback, expected in [
        ((1.0, 2.0, 3.5), 0.5, 6.5),
        ((0, 0, 0), 0.5, 0.0),
        ([2, 0.25, 0], -1, 2.25),
        ((-0.5, 2.0, 3.0), 0.5, 0.5),
        # The fallback is a single-precision number.
        ((-1.0, 0.0, 0.0), 0.1, 0.10000000149011612),
    ]:
        assert field.get_projected_value(position, fallback) == expected, position


def test_a_field_without_data_returns_the_fallback(mx, scene):
    plane = scene.create_object("Sensor plane", "plane")
    assert isinstance(plane, mx.FloatFieldWrapper)
    assert plane.get_projected_value((0.0, 0.0, 0.0), 0.5) == 0.5


def write(obj, name, value):
    meta = obj.metautil
    index = meta.property_index(name)
    assert getattr(meta, "set_property_" + meta.get_typename(index))(index, value) is True, name


def test_a_sensor_plane_holding_data_answers_the_value_of_the_cell_under_the_point(mx, hooks, scene):
    # Cells of 0.25 m on a 1 m x 2 m plane centred at (1, 2, 3): 4 columns along x, 8 rows along z.
    plane = scene.create_object("Sensor plane", "plane")
    # A new plane lies across the scene's up axis z; the cells below are those of the unturned plane.
    write(plane, "orientation", (0.0, 0.0, 0.0))
    write(plane, "cell size", 0.25)
    write(plane, "scale", (1.0, 1.0, 2.0))
    write(plane, "position", (1.0, 2.0, 3.0))
    hooks.fill_field(plane)
    for position, expected in [
        ((0.6, 2.0, 2.1), 0.0),
        ((1.4, 5.0, 2.1), 3.0),
        ((1.1, 1.0, 3.9), 72.0),
        ((1.0, 2.0, 3.0), 42.0),
        # Outside the plane, and at a point that is no number.
        ((2.0, 2.0, 3.0), -1.0),
        ((float("nan"), 2.0, 3.0), -1.0),
    ]:
        assert plane.get_projected_value(position, -1.0) == expected, position

    # 50000 x 50000 cells are refused; the measured field stays and still answers.
    write(plane, "cell size", 0.2)
    write(plane, "scale", (10000.0, 1.0, 10000.0))
    with pytest.raises(RuntimeError, match="^Unable to allocate memory for plane$"):
        hooks.fill_field(plane)
    assert plane.get_projected_value((1.0, 2.0, 3.0), -1.0) == 42.0


def test_the_fluid_samples_of_each_frame_are_exported_as_csv_files(mx, hooks, scene):
    import csv
    import os

    # Four cells of 0.5 m centred at (0, 1, 0); one sample per cell whose values are 1000 k + the frame's time.
    plane = scene.create_object("Sensor plane", "samples")
    write(plane, "orientation", (0.0, 0.0, 0.0))
    write(plane, "cell size", 0.5)
    write(plane, "position", (0.0, 1.0, 0.0))
    names = [""] * 10
    names[6] = "Pressure"
    names[0] = "FlowRate"
    names[7] = "Temperature"
    first = hooks.export_cell_samples(plane, 2, 4, names, [0, 1, 6])
    folder = os.path.dirname(first)
    assert sorted(os.listdir(folder)) == ["000002.csv", "000003.csv", "000004.csv"]
    times = []
    for frame in (2, 3, 4):
        with open(os.path.join(folder, f"{frame:06d}.csv"), newline="") as file:
            rows = list(csv.reader(file, delimiter=";"))
        # No column for the temperature, whose mapper had no data.
        assert rows[0] == ["PositionX", "PositionY", "PositionZ", "FlowRate", "Pressure"]
        cells = [tuple(float(x) for x in row) for row in rows[1:]]
        assert sorted(cell[:3] for cell in cells) == [
            (-0.25, 1.0, -0.25), (-0.25, 1.0, 0.25), (0.25, 1.0, -0.25), (0.25, 1.0, 0.25)]
        time = cells[0][3]
        assert all(cell[3] == time and cell[4] == pytest.approx(6000.0 + time) for cell in cells)
        times.append(time)
    # Each file holds its own frame: the times step evenly from frame 2 on.
    assert times[0] > 0 and times[1] - times[0] == pytest.approx(times[0] / 2) == pytest.approx(times[2] - times[1])


@pytest.mark.parametrize("position, fallback", [
    ((0.0, 0.0, 0.0, 1.0), 0.5),
    ((0.0, 0.0), 0.5),
    ("xyz", 0.5),
    ((0.0, 0.0, 0.0), "0.5"),
    ((0.0, 0.0, 0.0), None),
])
def test_projected_values_refuse_malformed_arguments(mx, hooks, position, fallback):
    field = hooks.coordinate_sum_field("malformed")
    with pytest.raises(TypeError):
        field.get_projected_value(position, fallback)


FLOAT_MAX = 3.4028234663852886e38


def test_line_data_is_an_owned_copy_mapped_to_the_scene(mx, hooks, manager, scene):
    lines = scene.create_object("Pathlines", "lines")
    empty = lines.get_line_data()
    assert isinstance(empty, mx.BufferSet)
    assert empty.keys() == []

    assert hooks.set_property(lines, "positionX", 1.0)
    assert hooks.set_property(lines, "positionZ", -2.0)
    # Two points, a frame without a position, two more points.
    points = [(0.0, 0.0, 0.0, 7.0), (0.5, 1.0, 0.0, 8.0), (FLOAT_MAX, 0.0, 0.0, 0.0), (0.0, 2.0, 1.0, 9.0),
              (1.0, 1.0, 1.0, 10.0)]
    ages = [0.0, 0.1, 0.0, 0.2, 0.3]
    hooks.fill_line_data(lines, points, ages)
    advanced = mx.advanced_properties()
    mx.allow_advanced_properties(False)
    try:
        data = lines.get_line_data()
        # The flags come along: the column without the scripting flag stays hidden, the disabled one is left out.
        assert sorted(data.keys()) == ["Age", "Points"]
        mx.allow_advanced_properties(True)
        assert sorted(data.keys()) == ["Age", "Internal", "Points"]
    finally:
        mx.allow_advanced_properties(advanced)
    import numpy as np
    mapped = np.asarray(data["Points"])
    expected = np.array(points, dtype=np.float32)
    for row in (0, 1, 3, 4):
        expected[row, :3] += (1.0, 0.0, -2.0)
    # A frame without a position reaches scripts as NaN in all four floats.
    expected[2, :] = np.nan
    np.testing.assert_array_equal(mapped, expected)
    np.testing.assert_array_equal(np.asarray(data["Age"]), np.array(ages, dtype=np.float32))

    # The copy is the caller's: new line data or deleting the object leave it as it was.
    hooks.fill_line_data(lines, points[:1], ages[:1])
    assert len(np.asarray(lines.get_line_data()["Age"])) == 1
    assert scene.delete_object(lines)
    np.testing.assert_array_equal(np.asarray(data["Points"]), expected)
    assert manager.all_buffers_released()


def test_position_base_transform_moves_the_transform_parent(mx, scene):
    car = scene.create_object("Car Suspension Model", "car")
    group = scene.create_object("Transform group", "group")
    unrelated = scene.create_object("Transform group", "unrelated")
    mx.connect_objects(group, car, "Transform", "Transform")
    assert car.position_base_transform(group, (1.0, 2.0, 3.0)) is None
    assert [row[3] for row in group.transform()[:3]] == [1.0, 2.0, 3.0]
    with pytest.raises(RuntimeError, match="is no transform parent of the car suspension model"):
        car.position_base_transform(unrelated, (1.0, 2.0, 3.0))
    assert [row[3] for row in unrelated.transform()[:3]] == [0.0, 0.0, 0.0]
    with pytest.raises(TypeError, match='^The argument "transform_group" must be a scene object, not None.$'):
        car.position_base_transform(None, (1.0, 2.0, 3.0))
    for bad in [(car, (1.0, 2.0, 3.0)), (group, (1.0, 2.0)), (group, (1.0, 2.0, 3.0, 4.0)), (group, "abc")]:
        with pytest.raises(TypeError):
            car.position_base_transform(*bad)
