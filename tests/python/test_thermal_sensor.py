"""The thermal sensor from a script: a block of liquid at 80 °C on a plate held at 20 °C. The heat the sensor sees
crossing the plate (its heat flux times each sample's area) is the heat the liquid loses by its own conduction in
the next step, its heat transfer coefficient is that flux over the near-wall temperature difference, and the mean
heat flux it logs falls as the liquid cools."""

import numpy as np
import pytest

from example_settings import set_value

SPACING = 0.05
EDGE = 6 * SPACING
PLATE_SIZE = (1.0, 1.0, 0.1)
# The liquid's defaults: rest density 1000 kg/m³, heat capacity 4181.3 J/(kg K), one spacing³ per particle.
HEAT_PER_KELVIN = 1000.0 * SPACING**3 * 4181.3


def block_on_cold_plate(mx, scene):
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
    sensor = scene.create_object("Thermal sensor", "Heat")
    mx.connect_objects(liquid, sensor, "Particles", "Particles")
    mx.connect_objects(plate, sensor, "TriangleMesh", "TriangleMesh")
    return liquid, sensor


def liquid_temperatures(manager, liquid):
    views, _ = liquid._bufferset(manager)
    values = np.array(views[0]["temperature"])
    del views
    return values


def heat_crossing_the_plate(sensor):
    samples = sensor.get_sensor_buffer(False, ["HeatFlux", "SurfaceArea", "HeatTransferCoefficient",
                                              "FluidTemperature"])
    return tuple(np.asarray(memoryview(samples[name]), dtype=float)
                 for name in ("HeatFlux", "SurfaceArea", "HeatTransferCoefficient", "FluidTemperature"))


def test_the_sensor_sees_the_heat_the_liquid_loses_through_the_plate(mx, manager, scene):
    liquid, sensor = block_on_cold_plate(mx, scene)
    assert sensor.names_of_measured_values() == ["HeatFlux", "HeatTransferCoefficient", "FluidTemperature",
                                                 "SurfaceArea"]
    manager.simulate_prepare()
    manager.simulate_step()
    views, _ = liquid._bufferset(manager)
    column = np.asarray(views[0]["temperature"])
    column[:] = 80.0
    del column, views

    means = []
    for step in range(12):
        before = liquid_temperatures(manager, liquid)
        flux, area, coefficient, fluid = heat_crossing_the_plate(sensor)
        started = manager.elapsed_time
        manager.simulate_step()
        elapsed = manager.elapsed_time - started
        lost = float((liquid_temperatures(manager, liquid) - before).sum()) * HEAT_PER_KELVIN / elapsed
        wet = fluid > -273.0
        # The heat leaves the liquid: the flux into it through the plate is negative.
        seen = float((flux * area).sum())
        assert seen < 0.0
        assert seen == pytest.approx(lost, rel=0.05), step
        # Per wet sample: coefficient = flux / ((T_fluid - T_plate) / g), g half the plate's spacing.
        gap = 0.5 * SPACING
        expected = flux[wet] / ((fluid[wet] - 20.0) / gap)
        assert coefficient[wet] == pytest.approx(expected, rel=1e-4)
        assert (flux[~wet] == 0.0).all() and (coefficient[~wet] == 0.0).all()
        means.append(sensor.get_statistic("Avg. Heat Flux", manager.elapsed_time))
    manager.simulate_cleanup()

    magnitudes = np.abs(np.array(means))
    assert (magnitudes > 0.0).all()
    assert magnitudes[-1] < 0.9 * magnitudes[0], magnitudes

