"""Statistics of scene objects from scripts: values, units, averages, CSV files and buffer sets."""

import gc
import math
import re

import pytest


def values(buffer):
    return memoryview(buffer).tolist()


@pytest.fixture
def scene(mx):
    manager = mx.new_scene()
    yield manager.current_scene()
    mx.close_scene(manager)


SECRET = float("-3.4028234663852886e+38")  # the recorder's undefined value


@pytest.fixture
def box(hooks, scene):
    """Level 10, 20, 30, 40 m at 0 to 3 s; Speed 36 km/h from 2 s on; Secret (hidden) 1 m at 0 s."""
    box = scene.create_object("Box domain", "measured")
    u = SECRET
    hooks.record_statistics(box, [("Level", "m", False), ("Speed", "km h^-1", False), ("Secret", "m", True)],
                            [(0.0, [10.0, u, 1.0]), (1.0, [20.0, u, u]), (2.0, [30.0, 36.0, u]), (3.0, [40.0, 36.0, u])])
    return box


def test_values_as_recorded_in_single_precision(hooks, scene, box):
    other = scene.create_object("Box domain", "other")
    hooks.record_statistics(other, [("Fraction", "m", False)], [(4.0, [0.1]), (5.0, [0.3])])
    assert other.get_statistic_min("Fraction") == 0.10000000149011612
    assert other.get_statistic_max("Fraction") == 0.30000001192092896
    assert box.get_statistic_min("Level") == 10.0 and box.get_statistic_max("Level") == 40.0
    assert box.get_statistic("Level", 1.25) == 22.5
    assert box.get_statistic("Level", -1.0) == 10.0
    assert box.get_statistic("Level", 9.0) == 40.0


@pytest.mark.parametrize("time, width, value", [(1.5, 1.0, 25.0), (1.5, 5.0, 25.0), (1.5, 0.5, 30.0),
                                                (1.0, 1.0, 20.0)])
def test_windowed_average(box, time, width, value):
    assert box.get_statistic_avg("Level", time, width) == value


@pytest.mark.parametrize("call", ["get_statistic", "get_statistic_avg"])
def test_a_time_without_value_reads_nan_and_the_time_nan_is_refused(box, call):
    read = (lambda name, time: box.get_statistic(name, time)) if call == "get_statistic" else \
        (lambda name, time: box.get_statistic_avg(name, time, 0.1))
    # "Speed" has no value at 0 s and 1 s (the marker), "Level" at every row.
    assert math.isnan(read("Speed", 0.0)) and math.isnan(read("Speed", 1.0))
    assert read("Speed", 2.0) == pytest.approx(36.0) and read("Level", 0.0) == 10.0
    with pytest.raises(ValueError, match=rf'^{call}: the time nan names no time of the statistic "Level"'):
        read("Level", float("nan"))


def test_missing_and_empty_statistics(hooks, scene, box):
    hooks.add_statistic(box, "Empty", False)
    # Every call that looks a statistic up by name names it and the recorded names nearest to it.
    unknown = ('Sequence not available. No statistic "Levl" is recorded; the nearest recorded names: "Level", "Speed", '
               '"Empty".')
    for call in (box.get_statistic_min, box.get_statistic_max, lambda name: box.get_statistic(name, 0.0),
                 lambda name: box.get_statistic_avg(name, 0.0, 1.0), box.get_statistic_unit,
                 box.get_statistic_base_unit, box.get_statistic_display_unit,
                 lambda name: box.set_statistic_display_unit(name, "cm")):
        with pytest.raises(IndexError) as info:
            call("Levl")
        assert str(info.value) == unknown
    for call in (box.get_statistic_min, box.get_statistic_max, lambda name: box.get_statistic(name, 0.0),
                 lambda name: box.get_statistic_avg(name, 0.0, 1.0)):
        with pytest.raises(RuntimeError, match=r"^Sequence has no data\.$"):
            call("Empty")
    # An object that recorded nothing says so.
    fresh = scene.create_object("Box domain", "fresh")
    with pytest.raises(IndexError, match=r'^Sequence not available\. No statistic "Level" is recorded here: none is '
                                         r'recorded yet \(statistics are recorded as the scene runs\)\.$'):
        fresh.get_statistic("Level", 0.0)
    with pytest.raises(TypeError):
        box.get_statistic(statistic="Level", time=0.0)


def test_units_recorded_base_and_display(mx, hooks, scene, box):
    assert box.get_statistic_unit("Speed") == "km h^-1"
    assert box.get_statistic_base_unit("Speed") == "m s^-1"
    assert box.get_statistic_max("Speed") == 36.0
    assert box.get_statistic_display_unit("Level") == "m"
    # The unit is resolved before the statistic.
    with pytest.raises(ValueError, match='^Unit "nope" not registered.$'):
        box.set_statistic_display_unit("Nothing", "nope")
    with pytest.raises(IndexError):
        box.set_statistic_display_unit("Nothing", "cm")
    # A unit of another category (the dimensionless "" among them) is refused: every table in display units would fail.
    for unit in ("", "kg", "s"):
        with pytest.raises(ValueError) as info:
            box.set_statistic_display_unit("Level", unit)
        assert str(info.value) == (f'The unit "{unit}" is no unit of length, in which the statistic "Level" is '
                                   f'recorded; its units are: {", ".join(mx.unit_alternatives("m"))}.')
    assert box.get_statistic_display_unit("Level") == "m"
    assert box.statistic_buffers(False, True, False).keys() == ["time", "Level", "Speed"]
    box.set_statistic_display_unit("Level", "cm")
    hooks.set_default_unit(scene, "mm")
    assert box.get_statistic_display_unit("Level") == "cm"
    # The scene's default clears the user unit, so later defaults are followed.
    box.set_statistic_display_unit("Level", "mm")
    hooks.set_default_unit(scene, "km")
    assert box.get_statistic_display_unit("Level") == "km"
    hooks.set_default_unit(scene, "m")


def test_statistic_buffers_are_independent_tables_of_the_visible_statistics(mx, hooks, scene, box):
    first = box.statistic_buffers(False, False, False)
    second = box.statistic_buffers(False, True, False)
    assert type(first) is mx.BufferSet
    assert first.keys() == ["time", "Level", "Speed"]
    assert "Secret" not in second.keys()
    assert values(first["Level"]) == [10.0, 20.0, 30.0, 40.0]
    assert values(first["time"]) == [0.0, 1.0, 2.0, 3.0]
    del first
    gc.collect()
    assert values(second["Level"]) == [10.0, 20.0, 30.0, 40.0]
    assert box.get_statistic_max("Level") == 40.0
    in_base = box.statistic_buffers(False, False, True)
    speed = values(in_base["Speed"])
    assert math.isnan(speed[0]) and speed[2:] == [pytest.approx(10.0)] * 2
    assert values(in_base["Level"]) == [10.0, 20.0, 30.0, 40.0]


def test_statistics_csv_and_an_unwritable_path(hooks, box, tmp_path, capsys):
    path = tmp_path / "stats.csv"
    box.write_statistics_to_csv(str(path), False)
    lines = path.read_text().splitlines()
    assert lines[0] == "time;Level;Speed" and len(lines) == 5
    blocked = tmp_path / "missing" / "dir" / "stats.csv"
    told = f"Could not write statistics file {blocked} for measured (No such file or directory)"
    with pytest.raises(RuntimeError, match="^" + re.escape(told) + "$"):
        box.write_statistics_to_csv(str(blocked), True)
    assert f"Error: {told}" in capsys.readouterr().out
    assert not blocked.exists()


def test_reload_without_statistics_file_keeps_the_recorder(box):
    assert box.reload_statistics() is False
    assert box.get_statistic_max("Level") == 40.0


def test_import_stats_errors_are_the_module_file_errors(scene, tmp_path, errors):
    module = errors
    resource = scene.create_object("Statistic resource", "imported")
    with pytest.raises(module.FileNotFoundError):
        resource.importStats(str(tmp_path / "none.csv"))
    (tmp_path / "data.txt").write_text("x")
    with pytest.raises(module.InvalidFileFormat):
        resource.importStats(str(tmp_path / "data.txt"))
