#!/usr/bin/env python3
"""Liquid at 80 °C cooling on the floor of a tank held at 20 °C under air at 20 °C, with a hot steel block in it.

The job builds a liquid with heat conduction ("Closed"), a volume source filling a block of 12 x 12 x 6 particles
resting on the floor of a "Box" tank whose boundary holds 20 °C, and a "Solid Volume Solver" block of 4 x 4 x 4
particles at 150 °C resting on the liquid's surface (filled by a "Solid Volume Source"), both conducting implicitly;
an air object at 20 °C over the tank cools the liquid's free surface as well. It takes one step to emit the blocks,
sets every particle's temperature through the "temperature" columns, then runs 10 frames of 10 steps and prints
the mean, coldest and warmest temperature of the liquid and the mean of the block after each, with the mean heat
flux into the tank and the mean heat transfer coefficient that a thermal sensor on the tank logs; at the end it
prints the liquid's total mass and mean temperature. The block's mean must end below its start and never rise (it
stops falling once the settling liquid has sunk out of its reach), the liquid's mean end below its start, every
liquid particle stay above the tank's 20 °C and the heat flux be positive (into the tank). It exits with 1 when a
check fails.

    heated_tank.py OUTPUT_FOLDER [--frames N] [--steps-per-frame N]
"""

import argparse
import os
import sys

import numpy as np

from example_settings import set_value, start_engine

import _merixpy as mx

SPACING = 0.02
BLOCK = (12, 12, 6)
STEEL = (4, 4, 4)
TANK_SIZE = (0.3, 0.3, 0.3)


def temperatures(manager, solver):
    views, _ = solver._bufferset(manager)
    values = np.array(views[0]["temperature"])
    del views
    return values


def set_temperatures(manager, solver, value):
    views, _ = solver._bufferset(manager)
    column = np.asarray(views[0]["temperature"])
    column[:] = value
    count = len(column)
    del column, views
    return count


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder of the log and the scene's files")
    parser.add_argument("--frames", type=int, default=10, help="frames to print (default 10)")
    parser.add_argument("--steps-per-frame", type=int, default=10, help="steps of each frame (default 10)")
    args = parser.parse_args(argv)
    output = os.path.abspath(args.output)
    os.makedirs(output, exist_ok=True)
    start_engine(output)
    manager = mx.new_scene()
    scene = manager.current_scene()

    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    steel = scene.create_object("Solid Volume Solver", "Steel")
    steel_source = scene.create_object("Solid Volume Source", "Steel block")
    air = scene.create_object("Air Object", "Air")
    set_value(liquid, "spacing", SPACING)
    set_value(liquid, "thermodynamicSystemType", "Closed")
    # A conductor far better than water, so that a few steps show the cooling.
    set_value(liquid, "thermalConductivity", 20000.0)
    set_value(liquid, "implicitThermoEnabled", True)
    set_value(steel, "spacing", SPACING)
    set_value(steel, "thermodynamicSystemType", "Closed")
    set_value(steel, "thermalConductivity", 20000.0)
    set_value(steel, "implicitThermoEnabled", True)
    # A new "Box" stands on its own y axis, turned to the scene's z axis: its scale is (width, height, depth).
    set_value(tank, "scale", (TANK_SIZE[0], TANK_SIZE[2], TANK_SIZE[1]))
    set_value(tank, "position", (0.0, 0.0, 0.5 * TANK_SIZE[2]))
    set_value(tank, "thermodynamicSystemType", "ConstantTemperature")
    set_value(tank, "temperature", 20.0)
    # The air fills the tank; the free surface of the block exchanges heat with it.
    set_value(air, "scale", TANK_SIZE)
    set_value(air, "position", (0.0, 0.0, 0.5 * TANK_SIZE[2]))
    set_value(air, "temperature", 20.0)
    set_value(air, "thermodynamicsEnabled", True)
    mx.disconnect_objects(air, liquid, "Air", "Air")
    mx.connect_objects(air, liquid, "Air", "Air")
    size = [n * SPACING for n in BLOCK]
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", tuple(size))
    set_value(source, "position", (0.0, 0.0, 0.5 * size[2] + 0.5 * SPACING))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    sensor = scene.create_object("Thermal sensor", "Tank heat")
    # Joined to the liquid by default when it was made (a new sensor measures every liquid).
    mx.connect_objects(tank, sensor, "TriangleMesh", "TriangleMesh")
    # The means over the samples the liquid touches.
    set_value(sensor, "ignoreDryAreas", True)
    steel_size = [n * SPACING for n in STEEL]
    # The box as placed here, not fitted to a solid's mesh.
    set_value(steel_source, "automaticResize", False)
    set_value(steel_source, "scale", tuple(steel_size))
    set_value(steel_source, "position", (0.0, 0.0, size[2] + 0.5 * steel_size[2] + 0.5 * SPACING))
    # A new solid-volume source may already feed the only solid volume.
    try:
        mx.disconnect_objects(steel_source, steel, "ParticleEmitter", "ParticleEmitter")
    except RuntimeError:
        pass
    mx.connect_objects(steel_source, steel, "ParticleEmitter", "ParticleEmitter")

    manager.simulate_prepare()
    manager.simulate_step()
    count = set_temperatures(manager, liquid, 80.0)
    steel_count = set_temperatures(manager, steel, 150.0)

    print(f"{count} liquid particles at 80 °C in a tank held at 20 °C, {steel_count} steel particles at 150 °C")
    print("frame   time [s]   mean [°C]   coldest [°C]   warmest [°C]   steel mean [°C]   heat flux [W/m²]"
          "   HTC [W/(m² K)]")
    fluxes = []
    means = [80.0]
    steel_means = [150.0]
    coldest = 80.0
    finite = True
    for frame in range(1, args.frames + 1):
        for _ in range(args.steps_per_frame):
            manager.simulate_step()
        values = temperatures(manager, liquid)
        block = temperatures(manager, steel)
        finite = finite and bool(np.isfinite(values).all()) and bool(np.isfinite(block).all())
        means.append(float(values.mean()))
        steel_means.append(float(block.mean()) if len(block) else float("nan"))
        coldest = min(coldest, float(values.min()))
        fluxes.append(sensor.get_statistic("Avg. Heat Flux", manager.elapsed_time))
        coefficient = sensor.get_statistic("Avg. Heat Transfer Coefficient", manager.elapsed_time)
        print(f"{frame:5d}   {manager.elapsed_time:8.4f}   {means[-1]:9.3f}   {values.min():12.3f}   "
              f"{values.max():12.3f}   {steel_means[-1]:15.3f}   {fluxes[-1]:16.1f}   {coefficient:14.1f}")
    manager.simulate_cleanup()
    meta = liquid.metautil
    mass = count * meta.get_property_double(meta.property_index("restDensity")) * SPACING**3
    print(f"after {args.frames * args.steps_per_frame} steps: total mass {mass:.6f} kg, mean temperature "
          f"{means[-1]:.3f} °C")

    failures = []
    if count == 0 or steel_count == 0:
        failures.append("a source emitted no particle")
    if not finite:
        failures.append("a temperature is not finite")
    if not means[-1] < means[0]:
        failures.append("the liquid's mean temperature did not fall")
    if not steel_means[-1] < steel_means[0]:
        failures.append("the steel block's mean temperature did not fall")
    if any(later > earlier for earlier, later in zip(steel_means, steel_means[1:])):
        failures.append("the steel block's mean temperature rose")
    if not all(flux > 0.0 for flux in fluxes):
        failures.append("the thermal sensor logged no heat flux into the tank in some frame")
    if coldest <= 20.0:
        failures.append(f"a particle reached {coldest:.3f} °C, at or below the tank's 20 °C")
    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print(f"OK: the liquid's mean fell from 80 °C to {means[-1]:.3f} °C, the steel's from 150 °C to "
              f"{steel_means[-1]:.3f} °C, and every liquid particle stayed above 20 °C")
    mx.close_scene(manager)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
