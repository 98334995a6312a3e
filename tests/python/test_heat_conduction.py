"""Heat conduction seen from a script: a block of liquid set to 80 °C on a plate held at 20 °C cools from below,
stays above the plate's temperature, and its heat only leaves through the plate."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

SPACING = 0.05
EDGE = 6 * SPACING
# The plate's top face lies at z = 0.
PLATE_SIZE = (1.0, 1.0, 0.1)


def temperatures(manager, liquid):
    views, _ = liquid._bufferset(manager)
    values = np.array(views[0]["temperature"])
    heights = np.array(views[0]["Position"])[:, 2]
    del views
    return values, heights


def test_a_block_on_a_cold_plate_cools_from_below(mx, manager, scene):
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    plate = scene.create_object("Cuboid", "Plate")
    set_value(liquid, "spacing", SPACING)
    set_value(liquid, "thermodynamicSystemType", "Closed")
    # A conductor far better than water, so that a few steps show the cooling.
    set_value(liquid, "thermalConductivity", 20000.0)
    set_value(plate, "scale", PLATE_SIZE)
    set_value(plate, "position", (0.0, 0.0, -0.5 * PLATE_SIZE[2]))
    set_value(plate, "thermodynamicSystemType", "ConstantTemperature")
    set_value(plate, "temperature", 20.0)
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", (EDGE, EDGE, EDGE))
    set_value(source, "position", (0.0, 0.0, 0.5 * EDGE + 0.5 * SPACING))

    manager.simulate_prepare()
    manager.simulate_step()
    views, _ = liquid._bufferset(manager)
    column = np.asarray(views[0]["temperature"])
    assert len(column) > 100
    column[:] = 80.0
    del column, views

    for _ in range(30):
        manager.simulate_step()
    manager.simulate_cleanup()

    values, heights = temperatures(manager, liquid)
    assert np.isfinite(values).all()
    assert (values > 20.0).all() and (values <= 80.0 + 1e-3).all()
    bottom = values[heights < heights.min() + 0.5 * SPACING]
    top = values[heights > heights.max() - 0.5 * SPACING]
    assert bottom.mean() < top.mean() - 1.0, (bottom.mean(), top.mean())
    assert values.mean() < 80.0
