#!/usr/bin/env python3
"""Wall temperatures of a solid taken from measured values: a CSV of temperatures imported into a point cloud.

The job writes a small CSV file of temperatures in kelvin (points 0.05 m apart over the half x < 0 of a box of
1 m, warmer towards the floor), imports it into a point-cloud resource as a progress job, prints the cloud's
"Temperature" statistics, connects the cloud to a "Box" solid held at 20 °C and applies it: the solid's boundary
particles inside the cloud take the cloud's temperature, those beyond its reach keep the solid's 20 °C (the
fallback). It prints one value of each kind and exits with 1 when a check fails.

    point_cloud_temperatures.py OUTPUT_FOLDER
"""

import argparse
import os
import sys

import numpy as np

from example_settings import set_value, start_engine

import _merixpy as mx

SPACING = 0.05
WALL_TEMPERATURE = 20.0


def kelvin_at(z):
    """The measured temperature at height z: 80 °C at the floor, 1 K cooler per centimetre above it."""
    return 353.15 - 100.0 * (z + 0.5)


def write_csv(path):
    lines = ["PositionX;PositionY;PositionZ;T"]
    steps = range(-10, 11)
    for i in range(-10, 1):
        for j in steps:
            for k in steps:
                x, y, z = SPACING * i, SPACING * j, SPACING * k
                lines.append(f"{x:g};{y:g};{z:g};{kelvin_at(z):.2f}")
    with open(path, "w") as out:
        out.write("\n".join(lines))
    return len(lines) - 1


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder of the log, the CSV file and the scene's files")
    args = parser.parse_args(argv)
    output = os.path.abspath(args.output)
    os.makedirs(output, exist_ok=True)
    start_engine(output)
    manager = mx.new_scene()
    scene = manager.current_scene()

    csv_path = os.path.join(output, "temperatures.csv")
    points = write_csv(csv_path)
    cloud = scene.create_object("Point cloud resource", "Measured")
    set_value(cloud, "quantityType", "Temperature")
    set_value(cloud, "componentOneColumnName", "T")
    set_value(cloud, "quantityUnit", "K")
    progress = []
    cloud.import_from_csv(csv_path, ";", lambda: False, lambda *status: progress.append(status))
    print(f"imported {points} points from {csv_path} ({len(progress)} progress reports)")

    solid = scene.create_object("Box", "Wall")
    set_value(solid, "thermodynamicSystemType", "ConstantTemperature")
    set_value(solid, "temperature", WALL_TEMPERATURE)
    mx.connect_objects(cloud, solid, "TemperatureField", "TensorField")

    # The statistics are recorded with the scene's first step.
    manager.simulate_prepare()
    manager.simulate_step()
    time = manager.elapsed_time
    names = [name for name in cloud.statistic_names if "Temperature" in name or name == "Samples"]
    print("statistics of the cloud:")
    values = {}
    for name in names:
        values[name] = cloud.get_statistic(name, time)
        print(f"  {name:18s} {values[name]:10.3f} {cloud.get_statistic_unit(name)}")
    manager.simulate_cleanup()

    solid.apply_connected_point_cloud()
    views, _ = solid._bufferset(manager)
    positions = np.concatenate([np.array(view["Position"]) for view in views])
    temperatures = np.concatenate([np.array(view["temperature"]) for view in views])
    del views
    # A particle deep inside the cloud's half and one beyond the reach of its points.
    within = (positions[:, 0] < -0.1) & (np.abs(positions[:, 1]) < 0.4) & (np.abs(positions[:, 2]) < 0.4)
    beyond = positions[:, 0] > 0.15
    if not within.any() or not beyond.any():
        print(f"FAILED: the wall's particles span {positions.min(axis=0)} to {positions.max(axis=0)} m")
        return 1
    inside = int(np.flatnonzero(within)[0])
    outside = int(np.flatnonzero(beyond)[0])
    p_in, p_out = positions[inside], positions[outside]
    print(f"inside the cloud at ({p_in[0]:.3f}, {p_in[1]:.3f}, {p_in[2]:.3f}) m: {temperatures[inside]:.3f} °C")
    print(f"outside the cloud at ({p_out[0]:.3f}, {p_out[1]:.3f}, {p_out[2]:.3f}) m: {temperatures[outside]:.3f} °C"
          f" (the fallback, the solid's {WALL_TEMPERATURE} °C)")

    failures = []
    expected_inside = kelvin_at(float(p_in[2])) - 273.15
    if abs(temperatures[inside] - expected_inside) > 0.5:
        failures.append(f"inside the cloud {temperatures[inside]:.3f} °C instead of about {expected_inside:.3f} °C")
    if abs(temperatures[outside] - WALL_TEMPERATURE) > 1e-3:
        failures.append(f"outside the cloud {temperatures[outside]:.3f} °C instead of {WALL_TEMPERATURE} °C")
    low = min(kelvin_at(SPACING * k) for k in range(-10, 11)) - 273.15
    high = max(kelvin_at(SPACING * k) for k in range(-10, 11)) - 273.15
    minimum = next((v for n, v in values.items() if n.startswith("Min")), None)
    maximum = next((v for n, v in values.items() if n.startswith("Max")), None)
    if minimum is None or abs(minimum - low) > 1e-3 or maximum is None or abs(maximum - high) > 1e-3:
        failures.append(f"the statistics give {minimum} to {maximum} °C instead of {low:.3f} to {high:.3f} °C")
    for failure in failures:
        print("FAILED: " + failure)
    if not failures:
        print("OK: the wall takes the measured temperatures inside the cloud and its own outside")
    mx.close_scene(manager)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
