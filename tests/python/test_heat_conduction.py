"""Heat conduction seen from a script: a block of liquid set to 80 °C on a plate held at 20 °C cools from below,
stays above the plate's temperature, and its heat only leaves through the plate; on a plate imposing a heat flux
the block gains heat at flux × area."""

import os
import sys

import numpy as np
import pytest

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


def test_a_heat_flux_plate_heats_a_block_at_flux_times_area(mx, manager, scene):
    """Once the block has settled onto the plate, its heat grows at the flux times the area its lowest layer
    covers (one spacing² per particle), before the block spreads."""
    flux = 1.0e6
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    plate = scene.create_object("Cuboid", "Plate")
    set_value(liquid, "spacing", SPACING)
    set_value(liquid, "thermodynamicSystemType", "Closed")
    set_value(plate, "scale", PLATE_SIZE)
    set_value(plate, "position", (0.0, 0.0, -0.5 * PLATE_SIZE[2]))
    set_value(plate, "thermodynamicSystemType", "ConstantHeatflux")
    set_value(plate, "heatFlux", flux)
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", (EDGE, EDGE, EDGE))
    set_value(source, "position", (0.0, 0.0, 0.5 * EDGE + 0.5 * SPACING))

    manager.simulate_prepare()
    for _ in range(16):
        manager.simulate_step()
    start, _ = temperatures(manager, liquid)
    started = manager.elapsed_time
    for _ in range(4):
        manager.simulate_step()
    elapsed = manager.elapsed_time - started
    values, heights = temperatures(manager, liquid)
    manager.simulate_cleanup()

    assert np.isfinite(values).all()
    lowest = heights < heights.min() + 0.5 * SPACING
    assert lowest.sum() == round(EDGE / SPACING) ** 2, "the block has not spread yet"
    # The liquid's defaults: rest density 1000 kg/m³, heat capacity 4181.3 J/(kg K), one spacing³ per particle.
    heat = float((values - start).sum()) * 1000.0 * SPACING**3 * 4181.3
    expected = flux * lowest.sum() * SPACING**2 * elapsed
    assert heat == pytest.approx(expected, rel=0.05)
    assert values[lowest].mean() > values[~lowest].mean()
