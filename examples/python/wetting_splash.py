#!/usr/bin/env python3
"""A block of liquid splashing onto a plate, and which part of the plate it wets, from a script.

The job starts the engine with its log and scenes in the output folder, builds a liquid, a volume source filling a
block of 15 x 15 x 15 particles 0.1 m above a plate and a wetting sensor on the plate that tracks the wetting time,
and simulates. It prints, every fifth frame, the plate's wet area and wettage (wet now and wet at any time so far), then
the saturated share, writes one CSV file of the plate's samples per frame, reads the last one back and checks it
against the sensor: the share of the samples wet at any time is the accumulated wettage, every flag is 0 or 1, and
a sample has a wetting time exactly when it has been wet. Last it checks that the plate gets wet in the frame in
which the freely falling block reaches it. It exits with 1 when a check fails.

    wetting_splash.py OUTPUT_FOLDER [--frames N]
"""

import argparse
import csv
import glob
import os
import sys

import numpy as np

import liquid_tank_errors as errors
from example_settings import set_value, start_engine

import _merixpy as mx

SPACING = 0.02
BLOCK_PARTICLES = 15
DROP = 0.1
# Width, depth and thickness; the plate's top face lies at height 0.
PLATE_SIZE = (1.2, 1.2, 0.06)
# A time past the run's end: the last logged value.
LAST = 1e9


def build_scene(scene):
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    plate = scene.create_object("Cuboid", "Plate")
    sensor = scene.create_object("Wetting sensor", "Wetting")
    set_value(liquid, "spacing", SPACING)
    set_value(liquid, "on CFL violation", "AdaptTimestep")

    set_value(plate, "scale", PLATE_SIZE)
    set_value(plate, "position", (0.0, 0.0, -0.5 * PLATE_SIZE[2]))

    edge = BLOCK_PARTICLES * SPACING
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", (edge, edge, edge))
    set_value(source, "position", (0.0, 0.0, DROP + 0.5 * edge))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")

    # The sensor measures the plate's samples against the liquid's particles.
    mx.connect_objects(plate, sensor, "TriangleMesh", "TriangleMesh")
    # Joined to the liquid by default when it was made (a new sensor measures every liquid).
    set_value(sensor, "wettingTimeEnabled", True)
    set_value(sensor, "saturationThreshold", 0.1)
    return liquid, plate, sensor


def read_samples(path):
    """Header and rows of one of the sensor's CSV files."""
    with open(path, newline="") as stream:
        rows = list(csv.reader(stream, delimiter=";"))
    return rows[0], np.array(rows[1:], dtype=float)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder of the log, the scene and the CSV files")
    parser.add_argument("--frames", type=int, default=50, help="frames to simulate (default 50)")
    args = parser.parse_args(argv)
    output = os.path.abspath(args.output)
    os.makedirs(output, exist_ok=True)
    start_engine(output)

    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid, plate, sensor = build_scene(scene)
    if not manager.save_scene_as("wetting_splash", output, False, False, 0.0, 1, True):
        raise errors.CheckFailed("the scene could not be saved")

    frames = args.frames
    manager.simulate(0, frames, lambda: False, None)
    # The logged values at every fifth frame's time, and at the last.
    print("frame   wet area now   wettage now   wet area ever   wettage ever")
    for frame in sorted(set(range(5, frames + 1, 5)) | {frames}):
        time = sensor.frame_to_seconds(frame, True, False)
        print(f"{frame:5d}   {sensor.get_statistic('Wet Area', time):9.4f} m²   "
              f"{sensor.get_statistic('Wettage', time):9.2f} %   "
              f"{sensor.get_statistic('Cum. Wet Area', time):10.4f} m²   "
              f"{sensor.get_statistic('Cum. Wettage', time):9.2f} %")
    saturated = sensor.get_statistic("Saturated Wettage", LAST)
    print(f"saturated (wet for more than 0.1 s): {saturated:.2f} % of the plate")

    failures = []
    sensor.export_sample_data_to_csv(0, frames, False, sensor.names_of_measured_values(), lambda: False, None)
    files = sorted(glob.glob(os.path.join(manager.working_dir(), "**", "Wetting", "*.csv"), recursive=True))
    print(f"sample CSVs:    {len(files)} files in {os.path.dirname(files[0]) if files else manager.working_dir()}")
    if len(files) != frames + 1:
        failures.append(f"{len(files)} sample CSV files instead of {frames + 1}")
    if files:
        header, samples = read_samples(files[-1])
        expected = ["PositionX", "PositionY", "PositionZ", "CurrentWetting", "AccumulatedWetting", "WettingTime"]
        if header != expected:
            failures.append(f"the CSV header is {header}")
        else:
            flags = samples[:, 3:5]
            if not np.isin(flags, (0.0, 1.0)).all():
                failures.append("a wetting flag in the CSV file is neither 0 nor 1")
            if not np.array_equal(samples[:, 4] > 0, samples[:, 5] > 0):
                failures.append("a sample has a wetting time without having been wet, or the reverse")
            # The samples cover the plate evenly: the share of them wet at some time is the accumulated wettage.
            wet_ever = int(samples[:, 4].sum())
            share = 100.0 * wet_ever / len(samples)
            wettage = sensor.get_statistic("Cum. Wettage", LAST)
            print(f"last CSV file:  {len(samples)} samples, {wet_ever} wet at some time ({share:.2f} %, "
                  f"the sensor's accumulated wettage {wettage:.2f} %)")
            if abs(share - wettage) > 0.1 * max(wettage, 1.0):
                failures.append("the wet samples of the CSV file are not the sensor's wetted share")

    # The block falls freely until its lowest particles come within the contact radius (1.25 spacing) of the
    # plate; the first frame with a wet area must be the first at or after that moment.
    fall = DROP + 0.5 * SPACING - 1.25 * SPACING
    contact = (2.0 * fall / 9.81) ** 0.5
    wet_frames = [f for f in range(frames + 1)
                  if sensor.get_statistic("Wet Area", sensor.frame_to_seconds(f, True, False)) > 0.0]
    if wet_frames:
        first = wet_frames[0]
        first_time = sensor.frame_to_seconds(first, True, False)
        before = sensor.frame_to_seconds(first - 1, True, False) if first > 0 else -1.0
        print(f"first wet:      frame {first} at {first_time:.3f} s (free fall to contact {contact:.3f} s)")
        if not before < contact <= first_time + 1e-9:
            failures.append(f"the plate got wet at {first_time:.3f} s, not in the frame of contact at {contact:.3f} s")
    elif sensor.frame_to_seconds(frames, True, False) > contact:
        failures.append("the plate never got wet")

    if failures:
        for failure in failures:
            print(f"check failed: {failure}")
        print("wetting splash: FAILED")
        return 1
    print("wetting splash: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
