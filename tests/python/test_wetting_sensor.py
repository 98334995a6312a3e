"""The wetting sensor seen from a script: liquid resting on part of a plate wets exactly the part it covers, and
the sensor reports it as its wet area and wettage; its data of each frame come back with the frame, and it exports
its samples as CSV files and buffer sets."""

import csv
import glob
import os
import re

import numpy as np
import pytest

from test_jobs import never

SPACING = 0.02
# The plate reaches past the liquid's footprint on every side; its top face lies at z = -0.5.
PLATE_SIZE = (2.4, 2.4, 0.06)
PLATE_CENTRE = (0.5, 0.5, -0.5 - 0.5 * PLATE_SIZE[2])
LAST = 1e9


def set_value(obj, name, value):
    meta = obj.metautil
    index = meta.property_index(name)
    assert index >= 0, name
    typename = meta.get_typename(index)
    setter = meta.set_property_enum if typename == "enum" else getattr(meta, "set_property_" + typename)
    assert setter(index, value), name


def get_value(obj, name):
    meta = obj.metautil
    index = meta.property_index(name)
    return getattr(meta, "get_property_" + meta.get_typename(index))(index)


@pytest.fixture
def wet_plate(mx, manager, scene):
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    plate = scene.create_object("Cuboid", "Plate")
    sensor = scene.create_object("Wetting sensor", "Wetting")
    set_value(liquid, "spacing", SPACING)
    set_value(plate, "scale", PLATE_SIZE)
    set_value(plate, "position", PLATE_CENTRE)
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    # A layer of 15 x 15 x 5 particles resting on the plate's top face: a few frames run quickly.
    set_value(source, "scale", (0.3, 0.3, 5 * SPACING))
    set_value(source, "position", (PLATE_CENTRE[0], PLATE_CENTRE[1], -0.5 + 2.5 * SPACING))
    mx.connect_objects(plate, sensor, "TriangleMesh", "TriangleMesh")
    # Joined to the liquid by default when it was made.
    assert sensor.get_connected_objects("Particles", False) == [liquid]
    return liquid, plate, sensor


def liquid_positions(manager, liquid):
    views, _ = liquid._bufferset(manager)
    positions = np.array(views[0]["Position"])
    del views
    return positions


def test_liquid_resting_on_part_of_a_plate_wets_exactly_that_part(mx, manager, wet_plate):
    liquid, plate, sensor = wet_plate
    assert type(sensor).__name__ == "WettingSensor"
    set_value(sensor, "wettingTimeEnabled", True)
    manager.simulate(0, 1, lambda: False, None)

    positions = liquid_positions(manager, liquid)
    assert len(positions) > 1000
    # Each particle of the lowest layer stands for one spacing × spacing of the plate's top face.
    bottom = positions[positions[:, 2] < positions[:, 2].min() + 0.5 * SPACING]
    lower, upper = bottom[:, :2].min(axis=0), bottom[:, :2].max(axis=0)
    assert (lower > np.array(PLATE_CENTRE[:2]) - 0.5 * np.array(PLATE_SIZE[:2]) + 0.1).all()
    footprint = np.prod(upper - lower + SPACING)
    perimeter = 2.0 * np.sum(upper - lower + SPACING)

    wet_area = sensor.get_statistic("Wet Area", LAST)
    assert abs(wet_area - footprint) <= perimeter * SPACING, (wet_area, footprint)
    # The wetting times, a column for the advanced view: wet time under the liquid, none away from it.
    mx.allow_advanced_properties(True)
    try:
        views, _ = plate._bufferset(manager)
        samples = np.concatenate([np.array(view["Position"]) for view in views])
        times = np.concatenate([np.array(view["WettingTimes"]) for view in views])
        del views
    finally:
        mx.allow_advanced_properties(False)
    on_top = samples[:, 2] > -0.5 - 0.25 * SPACING
    inside = on_top & np.all((samples[:, :2] > lower + SPACING) & (samples[:, :2] < upper - SPACING), axis=1)
    away = on_top & np.any((samples[:, :2] < lower - 2 * SPACING) | (samples[:, :2] > upper + 2 * SPACING), axis=1)
    assert inside.sum() > 100 and away.sum() > 100
    assert (times[inside] > 0.0).all() and (times[inside] == times[inside].max()).all()
    assert (times[away] == 0.0).all()
    # One frame of 0.02 s stays below the saturation threshold of 0.1 s.
    assert times.max() <= 0.02 + 1e-6
    assert sensor.get_statistic("Saturated Wettage", LAST) == 0.0

    surface = 2.0 * (PLATE_SIZE[0] * PLATE_SIZE[1] + PLATE_SIZE[2] * (PLATE_SIZE[0] + PLATE_SIZE[1]))
    assert sensor.get_statistic("Wettage", LAST) == pytest.approx(100.0 * wet_area / surface, rel=1e-3)


def test_a_dry_plate_and_the_sensor_settings_from_a_script(mx, manager, scene, wet_plate):
    liquid, plate, sensor = wet_plate
    # The liquid is far above the plate: nothing touches it.
    set_value(plate, "position", (PLATE_CENTRE[0], PLATE_CENTRE[1], PLATE_CENTRE[2] - 1.0))
    manager.simulate(0, 1, lambda: False, None)
    assert sensor.get_statistic("Wet Area", LAST) == 0.0
    assert sensor.get_statistic("Wettage", LAST) == 0.0

    assert get_value(sensor, "wettingTimeEnabled") is False
    assert get_value(sensor, "saturationThreshold") == 0.1
    # The colouring by wetting time opens its group of settings.
    set_value(sensor, "wettingTimeEnabled", True)
    set_value(sensor, "wettingMode", "WettingTime")
    assert get_value(sensor, "automaticRange") is True
    assert sensor.metautil.get_property_double(sensor.metautil.property_index("maxColoringRange")) == 1.0

    # A second wetting sensor on the same plate is refused.
    second = scene.create_object("Wetting sensor", "Second")
    with pytest.raises(Exception):
        mx.connect_objects(plate, second, "TriangleMesh", "TriangleMesh")
    peers = plate.get_connected_objects("TriangleMesh", True)
    assert sensor in peers and second not in peers


def plate_column(mx, manager, plate, name):
    """The plate's per-sample column `name` over all its cells (an advanced column)."""
    mx.allow_advanced_properties(True)
    try:
        views, _ = plate._bufferset(manager)
        values = np.concatenate([np.array(view[name]) for view in views])
        del views
    finally:
        mx.allow_advanced_properties(False)
    return values


def test_the_wetting_of_each_frame_comes_back_with_the_frame_and_a_damaged_file_is_reported(
        mx, manager, wet_plate, capsys):
    liquid, plate, sensor = wet_plate
    set_value(sensor, "wettingTimeEnabled", True)
    manager.simulate(0, 3, never, None)
    last = plate_column(mx, manager, plate, "WettingTimes")
    assert last.max() > 0.0

    manager.load_frame(1)
    first = plate_column(mx, manager, plate, "WettingTimes")
    assert first.max() > 0.0 and first.max() < last.max()
    assert (first <= last).all()
    manager.load_frame(3)
    assert np.array_equal(plate_column(mx, manager, plate, "WettingTimes"), last)

    files = sorted(glob.glob(os.path.join(manager.working_dir(), "**", "Wetting", "Plate", "*_Plate.mxstate"),
                             recursive=True))
    assert [os.path.basename(f) for f in files][-3:] == ["000001_Plate.mxstate", "000002_Plate.mxstate",
                                                              "000003_Plate.mxstate"]
    # A damaged file is reported and loads nothing: the frame's wetting starts from zero.
    damaged = files[-2]
    with open(damaged, "r+b") as stream:
        stream.truncate(os.path.getsize(damaged) // 2)
    capsys.readouterr()
    manager.load_frame(2)
    assert "is damaged, can't load transient particle data!" in capsys.readouterr().out
    assert (plate_column(mx, manager, plate, "WettingTimes") == 0.0).all()
    # A missing file likewise.
    os.remove(files[-1])
    manager.load_frame(3)
    assert (plate_column(mx, manager, plate, "WettingTimes") == 0.0).all()


def read_csv(path):
    with open(path, newline="") as stream:
        rows = list(csv.reader(stream, delimiter=";"))
    return rows[0], np.array(rows[1:], dtype=float)


def test_the_samples_of_each_frame_go_to_a_csv_file_that_reads_back(mx, manager, wet_plate, capsys):
    liquid, plate, sensor = wet_plate
    set_value(sensor, "wettingTimeEnabled", True)
    manager.simulate(0, 2, never, None)
    names = sensor.names_of_measured_values()
    assert names == ["CurrentWetting", "AccumulatedWetting", "WettingTime"]
    times = plate_column(mx, manager, plate, "WettingTimes")

    capsys.readouterr()
    sensor.export_sample_data_to_csv(0, 2, False, ["WettingTime", "CurrentWetting", "AccumulatedWetting"], never, None)
    out = capsys.readouterr().out
    assert "[Exporting data to CSV file] Finished! Files are located at " in out
    files = sorted(glob.glob(os.path.join(manager.working_dir(), "**", "Wetting", "*.csv"), recursive=True))
    assert [os.path.basename(f) for f in files] == ["000000.csv", "000001.csv", "000002.csv"]
    header, table = read_csv(files[-1])
    # The sensor's order, whatever the request's.
    assert header == ["PositionX", "PositionY", "PositionZ", "CurrentWetting", "AccumulatedWetting", "WettingTime"]
    # One row per sample the solid simulates with (its active cells); the cells it sampled ahead for the
    # liquid's approach (two per thread) lie away from the liquid and stay dry.
    rows = len(np.asarray(memoryview(sensor.get_sensor_buffer(False, [])["Position"])))
    assert len(table) == rows and 0 < rows <= len(times)
    assert set(np.unique(table[:, 3:5])) <= {0.0, 1.0}
    assert table[:, 4].sum() > 100
    # The current state's frame: every wet sample with its wetting time, and wet now means wet ever.
    assert np.allclose(np.sort(table[table[:, 5] > 0, 5]), np.sort(times[times > 0]), atol=1e-6)
    assert (table[:, 4] >= table[:, 3]).all()
    assert np.array_equal(table[:, 4] > 0, table[:, 5] > 0)
    # The first frame comes before the liquid has moved onto the plate's samples.
    assert read_csv(files[0])[1][:, 5].max() <= table[:, 5].max()

    buffer = sensor.get_sensor_buffer(False, ["AccumulatedWetting"])
    assert buffer.keys() == ["Position", "AccumulatedWetting"]
    assert np.asarray(memoryview(buffer["AccumulatedWetting"])).sum() == table[:, 4].sum()
    del buffer


def test_an_unwritable_csv_file_raises_after_the_other_frames_are_written(mx, manager, wet_plate, capsys):
    liquid, plate, sensor = wet_plate
    manager.simulate(0, 2, never, None)
    sensor.export_sample_data_to_csv(2, 2, True, ["CurrentWetting"], never, None)
    (written,) = glob.glob(os.path.join(manager.working_dir(), "**", "Wetting", "000002.csv"), recursive=True)
    folder = os.path.dirname(written)
    # A folder where frame 1's file belongs.
    blocked = os.path.join(folder, "000001.csv")
    os.makedirs(blocked)
    capsys.readouterr()
    named = f"{blocked} (a folder is in its place)"
    with pytest.raises(RuntimeError, match="^" + re.escape(f"Could not write the CSV files of 1 frame, the first: {named}") + "$"):
        sensor.export_sample_data_to_csv(0, 2, True, ["CurrentWetting"], never, None)
    out = capsys.readouterr().out
    assert f"Could not write CSV file {named}" in out
    assert "[Exporting data to CSV file] Finished!" not in out
    assert os.path.isfile(os.path.join(folder, "000000.csv")) and os.path.isfile(written)
    assert os.path.isdir(blocked)
    os.rmdir(blocked)

    # A reversed range is refused and writes nothing.
    os.remove(written)
    with pytest.raises(ValueError, match="^The frames 2 to 1 are reversed"):
        sensor.export_sample_data_to_csv(2, 1, True, ["CurrentWetting"], never, None)
    assert not os.path.exists(written)
