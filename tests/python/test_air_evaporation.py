"""Liquids under ambient air seen from a script: a warm block under cold air loses heat at its free surface while
the air's "thermodynamics" is on and keeps it while it is off, and water evaporating into air loses mass at the rate
of the evaporation formula, (prefactor + wind prefactor × wind) × 0.622 / air pressure × (saturation pressure −
vapour pressure) per area, at water's own prefactor too."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402
from test_jobs import never  # noqa: E402

SPACING = 0.05
EDGE = 6 * SPACING
PLATE_SIZE = (1.0, 1.0, 0.1)


def build(mx, scene, air_temperature, spacing=SPACING):
    """A block resting on a plate (no thermal boundary) inside an air object that covers it."""
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    plate = scene.create_object("Cuboid", "Plate")
    air = scene.create_object("Air Object", "Air")
    set_value(liquid, "spacing", spacing)
    set_value(plate, "scale", PLATE_SIZE)
    set_value(plate, "position", (0.0, 0.0, -0.5 * PLATE_SIZE[2]))
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", (EDGE, EDGE, EDGE))
    set_value(source, "position", (0.0, 0.0, 0.5 * EDGE + 0.5 * spacing))
    set_value(air, "scale", (2.0, 2.0, 2.0))
    set_value(air, "position", (0.0, 0.0, 0.9))
    set_value(air, "temperature", air_temperature)
    mx.disconnect_objects(air, liquid, "Air", "Air")
    mx.connect_objects(air, liquid, "Air", "Air")
    return liquid, air


def columns(manager, liquid, *names):
    views, _ = liquid._bufferset(manager)
    values = [np.array(views[0][name]) for name in names]
    del views
    return values


@pytest.mark.parametrize("air_thermodynamics", [True, False])
def test_a_warm_block_under_cold_air_cools_at_its_free_surface_while_the_airs_thermodynamics_is_on(
        mx, manager, scene, air_thermodynamics):
    liquid, air = build(mx, scene, 20.0)
    # Off is the air's default: then it takes no heat.
    set_value(air, "thermodynamicsEnabled", air_thermodynamics)
    set_value(liquid, "thermodynamicSystemType", "Closed")
    # A conductor far better than water, so that a few steps show the cooling.
    set_value(liquid, "thermalConductivity", 20000.0)
    manager.simulate_prepare()
    manager.simulate_step()
    views, _ = liquid._bufferset(manager)
    column = np.asarray(views[0]["temperature"])
    assert len(column) > 100
    column[:] = 80.0
    del column, views

    for _ in range(20):
        manager.simulate_step()
    values, positions = columns(manager, liquid, "temperature", "Position")
    manager.simulate_cleanup()
    assert np.isfinite(values).all()
    if not air_thermodynamics:
        assert (values == 80.0).all(), (values.min(), values.max())
        return
    assert values.mean() < 80.0 - 0.1, values.mean()
    assert (values > 20.0).all()
    # The plate holds no temperature: heat leaves only through the block's free surface into the air.
    low, high = positions.min(axis=0) + 0.5 * SPACING, positions.max(axis=0) - 0.5 * SPACING
    inner = ((positions > low) & (positions < high)).all(axis=1)
    top = positions[:, 2] >= high[2]
    assert inner.any() and top.any()
    assert values[top].mean() < values[inner].mean() - 0.1, (values[top].mean(), values[inner].mean())


# prefactor, relative humidity (%), air pressure (Pa), wind (m/s), spacing (m). A prefactor far above water's 11
# takes far more than the last place of a single-precision particle mass each step; at 11 a step takes about a
# hundredth of it, which each particle keeps until it shows.
EVAPORATION_CASES = [
    (1.0e6, 0.0, 101325.0, 0.0, SPACING),
    (11.0, 0.0, 101325.0, 0.0, SPACING),
    (11.0, 50.0, 101325.0, 0.0, SPACING),
    (11.0, 0.0, 50662.5, 0.0, SPACING),
    (11.0, 0.0, 101325.0, 10.0, SPACING),
    (11.0, 0.0, 101325.0, 0.0, 0.5 * SPACING),
]


@pytest.mark.parametrize("prefactor, humidity, pressure, wind, spacing", EVAPORATION_CASES)
def test_water_evaporating_into_air_loses_mass_at_the_formulas_rate(mx, manager, scene, prefactor, humidity,
                                                                     pressure, wind, spacing):
    liquid, air = build(mx, scene, 25.0, spacing)
    set_value(air, "relativeHumidity", humidity)
    set_value(air, "pressure", pressure)
    set_value(air, "windSpeed", wind)
    manager.simulate_prepare()
    manager.simulate_step()  # emits the block
    set_value(liquid, "performEvaporation", True)
    set_value(liquid, "evapPrefactor", prefactor)

    def held():
        # What each particle holds: its mass less what it lost below the mass's last place.
        masses, remainders = columns(manager, liquid, "evaporation_mass", "evaporation_mass_remainder")
        assert np.isfinite(masses).all() and (masses >= 0.0).all()
        return float(masses.astype(np.float64).sum() - remainders.astype(np.float64).sum())

    manager.simulate_step()
    totals = [held()]
    times = [manager.elapsed_time]
    areas = []
    for _ in range(5):
        manager.simulate_step()
        totals.append(held())
        times.append(manager.elapsed_time)
        areas.append(liquid.get_statistic("Tot. Exposed Surface Area", manager.elapsed_time))
    manager.simulate_cleanup()

    assert all(later < earlier for earlier, later in zip(totals, totals[1:])), totals
    # The liquid and the air are at 25 °C: saturation pressure 3171.8 Pa (IAPWS).
    flux = (prefactor + 19.0 * wind) * 0.622 / pressure * 3171.8 * (1.0 - humidity / 100.0) / 3600.0  # kg/(m² s)
    # The liquid stands still while it evaporates, so every step sees the same surface: the mass lost per second is
    # the flux times the exposed area the liquid reports, about that of the five faces the block shows the air.
    lost = [(totals[k] - totals[k + 1]) / (times[k + 1] - times[k]) for k in range(len(totals) - 1)]
    assert max(areas) == pytest.approx(min(areas), rel=1e-6), areas
    assert lost == pytest.approx([flux * area for area in areas], rel=1e-3), (lost, flux, areas)
    assert areas[0] == pytest.approx(5.0 * EDGE**2, rel=0.25), areas


def test_a_frame_keeps_what_each_evaporating_particle_holds(mx, manager, scene):
    """Loaded back, a frame gives each particle the mass and the remainder below its last place that the run had."""
    liquid, air = build(mx, scene, 25.0)
    set_value(air, "relativeHumidity", 0.0)
    manager.simulate(0, 1, never, None)
    set_value(liquid, "performEvaporation", True)
    manager.simulate(1, 4, never, None)
    run = columns(manager, liquid, "ID", "evaporation_mass", "evaporation_mass_remainder")
    assert (run[2] != 0.0).any(), "losses below the last place"
    manager.load_frame(2)
    manager.load_frame(4)
    loaded = columns(manager, liquid, "ID", "evaporation_mass", "evaporation_mass_remainder")
    order, loaded_order = np.argsort(run[0]), np.argsort(loaded[0])
    for stored, back in zip(run, loaded):
        assert np.array_equal(back[loaded_order], stored[order])


def test_an_empty_liquid_that_evaporates_from_the_start_refuses_the_run(mx, manager, scene):
    """An evaporating liquid takes no particles: switched on before the block is emitted, the run would stay empty."""
    liquid, air = build(mx, scene, 25.0)
    set_value(air, "relativeHumidity", 0.0)
    set_value(liquid, "performEvaporation", True)
    with pytest.raises(RuntimeError, match='^Liquid holds no particles and evaporates from the start \\("evaporate" '
                                           'is on\\).* Block would emit nothing'):
        manager.simulate_prepare()
