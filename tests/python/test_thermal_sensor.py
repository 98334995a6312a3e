"""The thermal sensor from a script: a block of liquid at 80 °C on a plate held at 20 °C. The heat the sensor sees
crossing the plate (its heat flux times each sample's area) is the heat the liquid loses by its own conduction in
the next step, its heat transfer coefficient is that flux over the near-wall temperature difference, and the mean
heat flux it logs falls as the liquid cools."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

SPACING = 0.05
EDGE = 6 * SPACING
PLATE_SIZE = (1.0, 1.0, 0.1)
CONDUCTIVITY = 20000.0
# The liquid's defaults: rest density 1000 kg/m³, heat capacity 4181.3 J/(kg K), one spacing³ per particle.
HEAT_PER_KELVIN = 1000.0 * SPACING**3 * 4181.3
# The cubic spline of support h = 2 spacings, normalised so that a kernel value already holds a particle's volume.
SUPPORT = 2 * SPACING
GRADIENT_SCALE = 2.5464790894703255 * SPACING**3 / SUPPORT**3 / SUPPORT


def block_on_cold_plate(mx, hooks, scene, no_gap):
    """Without the liquid's volume factors in the wall terms, so that every factor of the conduction can be read
    from a script. With a boundary gap the plate is sampled at the liquid's spacing, without one at half of it."""
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    plate = scene.create_object("Cuboid", "Plate")
    set_value(liquid, "spacing", SPACING)
    set_value(liquid, "noBoundaryGap", no_gap)
    assert hooks.set_property(liquid, "applyFluidVolumeScaleFactor", False)
    set_value(liquid, "thermodynamicSystemType", "Closed")
    # A conductor far better than water, so that a few steps show the cooling.
    set_value(liquid, "thermalConductivity", CONDUCTIVITY)
    set_value(plate, "scale", PLATE_SIZE)
    set_value(plate, "position", (0.0, 0.0, -0.5 * PLATE_SIZE[2]))
    set_value(plate, "thermodynamicSystemType", "ConstantTemperature")
    set_value(plate, "temperature", 20.0)
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", (EDGE, EDGE, EDGE))
    set_value(source, "position", (0.0, 0.0, 0.5 * EDGE + 0.5 * SPACING))
    sensor = scene.create_object("Thermal sensor", "Heat")
    # Joined to the liquid by default when it was made (a new sensor measures every liquid).
    mx.connect_objects(plate, sensor, "TriangleMesh", "TriangleMesh")
    return liquid, plate, sensor


def columns(views, *names):
    values = tuple(np.array(views[0][name], dtype=float) for name in names)
    del views
    return values


def conduction_by_hand(liquid_positions, liquid_temperatures, samples, sample_volumes, no_gap):
    """Per sample: the heat flux of the liquid's conduction towards the wall held at 20 °C, Σ over the liquid
    particles of 2 k_mean × 0.5 (distance correction) × (20 - T_j) × the kernel gradient over the distance, with the
    distance shortened by half the boundary spacing (the liquid's, halved without a gap) and doubled without a gap,
    times the sample's volume factor, its share (Δs / Δb)² of the boundary spacing Δb and Δ³ / Δs²."""
    boundary = 0.5 * SPACING if no_gap else SPACING
    sample_spacing = boundary
    d = np.linalg.norm(samples[:, None, :] - liquid_positions[None, :, :], axis=2)
    shortened = np.maximum(d - 0.5 * boundary, 0.0)
    e = shortened * (2.0 if no_gap else 1.0)
    q = e / SUPPORT
    shape = np.where(q < 0.5, (18 * q - 12) * q, np.where(q < 1.0, -6 * (1 - q) ** 2, 0.0))
    gradient = np.where(e > 1e-6, shape * GRADIENT_SCALE / np.where(e > 1e-6, e, 1.0), 0.0)
    # The pairs the liquid's neighbour search towards the plate finds: within h plus half the plate's spacing.
    gradient *= d < SUPPORT + 0.5 * sample_spacing
    share = (sample_spacing / boundary) ** 2
    terms = (20.0 - liquid_temperatures[None, :]) * gradient * sample_volumes[:, None] * share
    flux = SPACING**3 / sample_spacing**2 * CONDUCTIVITY * terms.sum(axis=1)
    return flux


def smoothed_by_hand(values, wet, samples, kernel_sums, radius):
    """The values of the wet samples averaged over the wet samples within `radius` (the plate's own), weighted by
    the mean of the two inverse kernel sums and faded out linearly in the squared distance from 0.8 radius on."""
    points = samples[wet]
    d2 = ((points[:, None, :] - points[None, :, :]) ** 2).sum(axis=2)
    r2 = radius**2
    a2 = 0.64 * r2
    fade = np.where(d2 > a2, np.maximum(1.0 - (d2 - a2) / (r2 - a2), 0.0), 1.0)
    inverse = 1.0 / kernel_sums[wet]
    weights = 0.5 * (inverse[:, None] + inverse[None, :]) * fade * (d2 < r2)
    smoothed = np.zeros_like(values)
    smoothed[wet] = (weights * values[wet][None, :]).sum(axis=1) / weights.sum(axis=1)
    return smoothed


@pytest.mark.parametrize("no_gap", [False, True], ids=["gap", "no gap"])
def test_the_sensor_reads_the_heat_the_liquid_conducts_into_the_plate(mx, hooks, manager, scene, no_gap):
    mx.allow_advanced_properties(True)
    try:
        liquid, plate, sensor = block_on_cold_plate(mx, hooks, scene, no_gap)
        assert sensor.names_of_measured_values() == ["HeatFlux", "HeatTransferCoefficient", "FluidTemperature",
                                                     "SurfaceArea"]
        manager.simulate_prepare()
        manager.simulate_step()
        views, _ = liquid._bufferset(manager)
        column = np.asarray(views[0]["temperature"])
        column[:] = 80.0
        del column, views

        means = []
        for step in range(4):
            positions, temperatures = columns(liquid._bufferset(manager)[0], "Position", "temperature")
            samples, volumes, kernel_sums = columns(plate._bufferset(manager)[0], "Position", "VolumeScaleFactor",
                                                    "AgnosticAdaptedKernelSum")
            buffer = sensor.get_sensor_buffer(False, ["HeatFlux", "SurfaceArea", "HeatTransferCoefficient",
                                                      "FluidTemperature"])
            flux, area, coefficient, fluid = (np.asarray(memoryview(buffer[name]), dtype=float)
                                              for name in ("HeatFlux", "SurfaceArea", "HeatTransferCoefficient",
                                                           "FluidTemperature"))
            started = manager.elapsed_time
            manager.simulate_step()
            elapsed = manager.elapsed_time - started
            after, = columns(liquid._bufferset(manager)[0], "temperature")
            lost = float((after - temperatures).sum()) * HEAT_PER_KELVIN / elapsed

            hand = conduction_by_hand(positions, temperatures, samples, volumes, no_gap)
            sample_spacing = 0.5 * SPACING if no_gap else SPACING
            # The same pair terms are the liquid's own loss: by hand it is what the liquid loses in the next step.
            assert float((hand * sample_spacing**2).sum()) == pytest.approx(-lost, rel=0.02), step
            wet = fluid > -273.0
            if no_gap:
                # The samples lie closer than the liquid's particles: the sensor smooths over the plate's kernel
                # radius, two of its spacings.
                hand = smoothed_by_hand(hand, wet, samples, kernel_sums, 2.0 * sample_spacing)
            assert 50 < wet.sum() < len(flux)
            # Positive: the heat goes from the liquid into the plate.
            assert (flux[wet] > 0.0).all()
            assert flux[wet] == pytest.approx(hand[wet], rel=1e-4), step
            assert (flux[~wet] == 0.0).all() and (coefficient[~wet] == 0.0).all()
            # The sensor's total leaves out the samples the liquid barely touches (they count as dry); smoothing
            # shifts flux between samples of different areas a little.
            seen = float((flux * area).sum())
            assert 0.85 * -lost < seen <= 1.005 * -lost, step
            # Coefficient = flux / ((T_fluid - T_plate) / g), g half the plate's spacing across a gap, else the
            # plate's spacing.
            gap = sample_spacing if no_gap else 0.5 * SPACING
            expected = flux[wet] / ((fluid[wet] - 20.0) / gap)
            assert coefficient[wet] == pytest.approx(expected, rel=1e-4)
            means.append(sensor.get_statistic("Avg. Heat Flux", manager.elapsed_time))
        # Then the liquid next to the plate cools on; the mean over the wet samples only, as the block spreads.
        set_value(sensor, "ignoreDryAreas", True)
        means = []
        for _ in range(30):
            manager.simulate_step()
            means.append(sensor.get_statistic("Avg. Heat Flux", manager.elapsed_time))
        manager.simulate_cleanup()
    finally:
        mx.allow_advanced_properties(False)

    magnitudes = np.abs(np.array(means))
    assert (magnitudes > 0.0).all()
    assert magnitudes[-1] < 0.8 * magnitudes.max(), magnitudes


def weighted_means(samples, positions, values, support):
    """Per sample: the cubic-spline weights of the particles within `support`, their weighted mean value and
    distance, and the weight sum (the kernel's normalisation cancels in the means)."""
    d = np.linalg.norm(samples[:, None, :] - positions[None, :, :], axis=2)
    q = d / support
    w = np.where(q < 0.5, 6 * (q**3 - q**2) + 1, np.where(q < 1.0, 2 * (1 - q) ** 3, 0.0))
    total = w.sum(axis=1)
    safe = np.where(total > 0.0, total, 1.0)
    return (w * values[None, :]).sum(axis=1) / safe, (w * d).sum(axis=1) / safe, total


def test_between_a_liquid_and_a_solid_volume_the_sensor_reads_the_conduction_across_the_interface(
        mx, hooks, manager, scene):
    """A plate that exchanges no heat itself ("None") between a block of liquid at 80 °C above and a solid volume
    at 20 °C below: the sensor is in the conjugate mode and reads per sample k (T_f - T_s) / (d_f + d_s) from the
    kernel-weighted temperatures and distances of the two sides (boundary kernels of support two spacings, the
    gap kept), and the solid's temperature."""
    mx.allow_advanced_properties(True)
    try:
        liquid = scene.create_object("Merix Solver", "Liquid")
        source = scene.create_object("Volume Source", "Block")
        plate = scene.create_object("Cuboid", "Plate")
        solid = scene.create_object("Solid Volume Solver", "Solid")
        solid_source = scene.create_object("Solid Volume Source", "Solid block")
        for solver in (liquid, solid):
            set_value(solver, "spacing", SPACING)
            set_value(solver, "thermodynamicSystemType", "Closed")
            set_value(solver, "thermalConductivity", CONDUCTIVITY)
        set_value(liquid, "noBoundaryGap", False)
        thickness = 0.5 * SPACING
        set_value(plate, "scale", (1.0, 1.0, thickness))
        set_value(plate, "position", (0.0, 0.0, -0.5 * thickness))
        set_value(plate, "thermodynamicSystemType", "None")
        set_value(source, "fill method", "uniform")
        set_value(source, "fill type", "all")
        set_value(source, "scale", (EDGE, EDGE, EDGE))
        set_value(source, "position", (0.0, 0.0, 0.5 * EDGE + 0.5 * SPACING))
        set_value(solid_source, "automaticResize", False)
        set_value(solid_source, "scale", (EDGE, EDGE, 2 * SPACING))
        set_value(solid_source, "position", (0.0, 0.0, -thickness - SPACING - 0.5 * SPACING))
        try:
            mx.disconnect_objects(solid_source, solid, "ParticleEmitter", "ParticleEmitter")
        except RuntimeError:
            pass
        mx.connect_objects(solid_source, solid, "ParticleEmitter", "ParticleEmitter")
        sensor = scene.create_object("Thermal sensor", "Interface")
        mx.connect_objects(plate, sensor, "TriangleMesh", "TriangleMesh")
        try:
            mx.connect_objects(solid, sensor, "Particles", "Particles")
        except RuntimeError:
            pass
        manager.simulate_prepare()
        manager.simulate_step()
        for solver, value in ((liquid, 80.0), (solid, 20.0)):
            views, _ = solver._bufferset(manager)
            column = np.asarray(views[0]["temperature"])
            column[:] = value
            del column, views
        assert sensor.names_of_measured_values() == ["HeatFlux", "HeatTransferCoefficient", "SolidTemperature",
                                                     "SurfaceArea"]
        liquid_positions, liquid_temperatures = columns(liquid._bufferset(manager)[0], "Position", "temperature")
        solid_positions, solid_temperatures = columns(solid._bufferset(manager)[0], "Position", "temperature")
        buffer = sensor.get_sensor_buffer(False, ["Position", "HeatFlux", "HeatTransferCoefficient",
                                                  "SolidTemperature"])
        samples = np.asarray(memoryview(buffer["Position"]), dtype=float).reshape(-1, 3)
        flux, coefficient, solid_seen = (np.asarray(memoryview(buffer[name]), dtype=float)
                                         for name in ("HeatFlux", "HeatTransferCoefficient", "SolidTemperature"))
        del buffer
        # Every tracked quantity of the conjugate mode joins the names.
        for name in ("trackAvgHeatFlux", "trackAvgTemperature", "trackAvgHTC", "trackSurfaceNormal"):
            set_value(sensor, name, True)
        assert sensor.names_of_measured_values() == [
            "HeatFlux", "HeatTransferCoefficient", "SolidTemperature", "SurfaceArea", "SurfaceNormal", "AvgHeatFlux",
            "AvgTemperature", "AvgHeatTransferCoefficient"]
        manager.simulate_cleanup()
    finally:
        mx.allow_advanced_properties(False)

    fluid, fluid_distance, fluid_weight = weighted_means(samples, liquid_positions, liquid_temperatures, SUPPORT)
    cold, solid_distance, solid_weight = weighted_means(samples, solid_positions, solid_temperatures, SUPPORT)
    both = (fluid_weight > 1e-3) & (solid_weight > 1e-3)
    assert 20 < both.sum() < len(flux)
    expected = CONDUCTIVITY * (fluid[both] - cold[both]) / (fluid_distance[both] + solid_distance[both])
    # Positive: the heat goes from the liquid towards the solid volume.
    assert (flux[both] > 0.0).all()
    assert flux[both] == pytest.approx(expected, rel=1e-3)
    assert solid_seen[both] == pytest.approx(20.0, abs=1e-3)
    # Coefficient = flux / ((T_f - T_s) / g), g half the plate's spacing.
    assert coefficient[both] == pytest.approx(flux[both] / ((fluid[both] - 20.0) / (0.5 * SPACING)), rel=1e-3)
    # A sample without both sides measures nothing.
    neither = (fluid_weight == 0.0) | (solid_weight == 0.0)
    assert neither.any() and (flux[neither] == 0.0).all()
