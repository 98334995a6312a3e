"""The wetting sensor seen from a script: liquid resting on part of a plate wets exactly the part it covers, and
the sensor reports it as its wet area and wettage."""

import numpy as np
import pytest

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
    mx.connect_objects(plate, sensor, "TriangleMesh", "TriangleMesh")
    mx.connect_objects(liquid, sensor, "Particles", "Particles")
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
