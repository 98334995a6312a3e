#!/usr/bin/env python3
"""A block of liquid falling into an open tank, built, run and saved from a script.

The job starts the engine with its log and scenes in the output folder, builds a liquid, a volume source
filling a block of 20 x 20 x 20 particles 0.1 m above the tank's floor and a "Box" tank, sets them all
through each object's "metautil", saves the scene and simulates it with a progress line per frame. It
then checks through the liquid's buffer views that no particle was lost or left the tank and that every
value is finite, prints what a height sensor on the tank measured straight up over its floor in the last frame
beside the block's volume spread over the floor and what a sensor plane across the tank measured (the density
beside the rest density and the flow rate through it, one PNG image per frame), writes the liquid's statistics
and one CSV file of its particles per frame, and says where the frames are. Last it prints the loads that a force
sensor on the tank and a sensor mesh on a passive plate on the floor measured, averaged over the last half second
(over every step of it for the sensors' statistics; the frames of that window are simulated one by one, so that the
side wall's samples are read at each): the downward force beside the liquid's weight, the push on one side wall
beside rho g h^2 w / 2 and the plate's mean pressure beside rho g h of the block spread over the floor, each checked
within its own tolerance once the run is long enough for the liquid to have settled after the impact; then the number of lines and points of pathlines that follow the
middle of the block over the saved frames. It exits with 1 when a check fails.

    liquid_tank.py OUTPUT_FOLDER [--frames N]
"""

import argparse
import glob
import os
import sys
import time

import numpy as np

import liquid_tank_errors as errors
from example_settings import set_value, start_engine

import _merixpy as mx

SPACING = 0.01
BLOCK_PARTICLES = 20
# Width, depth and height in the scene (z up). At the impact thin jets climb the tank's vertical corners far
# above the liquid; the walls are high enough that none leaves over the open top.
TANK_SIZE = (0.3, 0.3, 3.0)
# A particle pressed up to a quarter spacing past a wall at the impact is still in the tank.
TOLERANCE = 0.25 * SPACING
GRAVITY = 9.81
# The block spread over the floor stands about 0.089 m deep; the sensor plane lies a third of that above the floor.
PLANE_HEIGHT = 0.03
# The loads are averaged over the last half second (25 frames at 50 frames per second). A single step's load swings
# by a fifth of the weight and more (the pressure's sound waves, the sloshing of the impact decaying to 0.12 m/s rms
# at 2 s): the sensors' statistics are averaged over every step of the window, some 600, where the frames' 25 values
# alone scattered their mean by 4 % from run to run; the side wall's load, read from the samples, has one value a
# frame.
SETTLED_FRAMES = 25
# A run this long has settled enough for its averaged loads to be checked against hydrostatics.
CHECKED_FRAMES = 100
# Each load's tolerance against its reference: room for what it scatters from run to run (1 and 2 threads: the tank
# load -0.1 to +0.1 %, the plate -2.0 to -1.6 %), not for a fault of a few percent in the liquid's weight or pressure.
# The side wall's 25 frame values scatter by a quarter of its reference, so their mean by 5 %: three times that.
LOAD_TOLERANCES = {"tank load": 0.03, "side wall load": 0.15, "floor plate": 0.05}


def build_scene(scene):
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    # The tank's boundary particles follow the liquid's spacing.
    set_value(liquid, "spacing", SPACING)
    # The splash at the impact would otherwise cost the particles that move too far in one step.
    set_value(liquid, "on CFL violation", "AdaptTimestep")

    # The tank's floor lies at height 0, its centre above the origin. A new "Box" stands on its own y axis,
    # turned to the scene's z axis, so its scale is (width, height, depth).
    set_value(tank, "scale", (TANK_SIZE[0], TANK_SIZE[2], TANK_SIZE[1]))
    set_value(tank, "position", (0.0, 0.0, 0.5 * TANK_SIZE[2]))

    edge = BLOCK_PARTICLES * SPACING
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", (edge, edge, edge))
    set_value(source, "position", (0.0, 0.0, 0.1 + 0.5 * edge))

    # A new source is connected to the scene's only liquid; the job makes its connections itself.
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")

    # The liquid's height over the tank's samples, measured straight up.
    sensor = scene.create_object("Height sensor", "Height")
    # Joined to the liquid by default when it was made (a new sensor measures every liquid).
    mx.connect_objects(tank, sensor, "TriangleMesh", "TriangleMesh")
    set_value(sensor, "direction pointing", "Custom")
    set_value(sensor, "direction", (0.0, 0.0, 1.0))

    # A measuring plane across the tank, a third of the settled depth above the floor (its normal is the scene's
    # up axis): the liquid's density there and the flow through it, one PNG image of its cells per frame.
    plane = scene.create_object("Sensor plane", "Plane")
    set_value(plane, "scale", (TANK_SIZE[0], 1.0, TANK_SIZE[1]))
    set_value(plane, "position", (0.0, 0.0, PLANE_HEIGHT))
    set_value(plane, "save image", True)
    # Joined to the liquid by default when it was made (a new sensor measures every liquid).

    loads = scene.create_object("Force sensor", "Loads")
    mx.connect_objects(tank, loads, "TriangleMesh", "TriangleMesh")
    # Joined to the liquid by default when it was made (a new sensor measures every liquid).

    # A plate lying on the floor that only measures (passive: the liquid flows through it), read as the pressure of
    # the liquid around its samples.
    plate = scene.create_object("Cuboid", "FloorPlate")
    set_value(plate, "scale", (0.5 * TANK_SIZE[0], 0.5 * TANK_SIZE[1], SPACING))
    set_value(plate, "position", (0.0, 0.0, 0.5 * SPACING))
    set_value(plate, "behavior", "inactive")
    floor = scene.create_object("Sensor mesh", "FloorPressure")
    mx.connect_objects(plate, floor, "TriangleMesh", "TriangleMesh")
    # Joined to the liquid by default when it was made (a new sensor measures every liquid).
    set_value(floor, "propertyMapper", "Pressure")
    return liquid, source, tank, sensor, plane, loads, floor


def tank_interior(tank):
    """(lower, upper) corners of the space inside the tank's walls, open at the top."""
    rows = np.array(tank.transform())
    centre = rows[:3, 3]
    half = 0.5 * np.array(TANK_SIZE)
    lower = centre - half - TOLERANCE
    upper = centre + half + TOLERANCE
    upper[2] = np.inf
    return lower, upper


def check_liquid(liquid, manager, tank, expected):
    """The failed checks of the liquid's current particles, as texts."""
    views, _ = liquid._bufferset(manager)
    view = views[0]
    failures = []
    positions = np.asarray(view["Position"])
    if len(positions) != expected:
        failures.append(f"{expected - len(positions)} of {expected} particles were lost")
    lower, upper = tank_interior(tank)
    outside = np.count_nonzero(np.any((positions < lower) | (positions > upper), axis=1))
    if outside:
        failures.append(f"{outside} particles are outside the tank")
    for name in view.keys():
        values = np.asarray(view[name])
        if values.dtype.kind == "f" and not np.isfinite(values).all():
            failures.append(f'the buffer "{name}" holds values that are not finite')
    # The views must be gone before the manager runs the scene again.
    del positions, values, view, views
    return failures


def side_wall_load(loads, tank):
    """The outward push the force sensor's current samples on the tank's +x wall measure, in newtons."""
    samples = loads.get_sensor_buffer(False, ["PressureForce", "AdhesionForce", "FrictionForce"])
    positions = np.asarray(memoryview(samples["Position"]))
    force = sum(np.asarray(memoryview(samples[name]))[:, 0]
                for name in ("PressureForce", "AdhesionForce", "FrictionForce"))
    centre = np.array(tank.transform())[:3, 3]
    wall = positions[:, 0] > centre[0] + 0.5 * TANK_SIZE[0] - 0.25 * SPACING
    load = float(force[wall].sum())
    del positions, force, samples
    return load


def check_loads(loads, floor, window, side_loads, particles, rest_density, checked):
    """Prints the loads averaged over the window's frames beside hydrostatics; the failed checks, when `checked`."""
    def average(sensor, name, sign=1.0):
        # Every step's record from the end of the frame before the window to the window's last frame.
        start = sensor.frame_to_seconds(window[0] - 1, True, False)
        end = sensor.frame_to_seconds(window[-1], True, False)
        return sign * float(sensor.get_statistic_avg(name, 0.5 * (start + end), end - start))
    depth = particles * SPACING ** 3 / (TANK_SIZE[0] * TANK_SIZE[1])
    rows = [
        ("tank load", average(loads, "Tot. Force Z", -1.0), particles * rest_density * SPACING ** 3 * GRAVITY,
         "N down", "weight of the liquid"),
        ("side wall load", float(np.mean(side_loads)), rest_density * GRAVITY * depth ** 2 * TANK_SIZE[1] / 2.0,
         "N out", "rho g h^2 w / 2"),
        ("floor plate", average(floor, "Avg. Pressure"), rest_density * GRAVITY * depth, "Pa", "rho g h"),
    ]
    failures = []
    spread = float(np.std(side_loads)) / rows[1][2]
    print(f"loads averaged over frames {window[0]} to {window[-1]} (the side wall's {len(side_loads)} frame values "
          f"scatter by {100.0 * spread:.0f} % of its reference):")
    for name, value, reference, unit, source in rows:
        off = value / reference - 1.0
        tolerance = LOAD_TOLERANCES[name]
        print(f"  {name + ':':16}{value:9.2f} {unit:7} ({source} at rest {reference:9.2f}, {100.0 * off:+5.1f} %, "
              f"at most {100.0 * tolerance:.0f} %)")
        if checked and not abs(off) <= tolerance:
            failures.append(f"the {name} is {100.0 * off:+.1f} % off {source} (at most {100.0 * tolerance:.0f} %)")
    if not checked:
        print(f"  (checked from {CHECKED_FRAMES} frames on, once the liquid has settled after the impact)")
    return failures


def print_pathlines(scene, manager, liquid, frames):
    """Pathlines of the particles in the middle of the block at frame 1, over the saved frames; the failed checks."""
    if frames < 2:
        return []
    lines = scene.create_object("Pathlines", "Paths")
    # Joined to the liquid by default when it was made (a new sensor measures every liquid).
    edge = BLOCK_PARTICLES * SPACING
    set_value(lines, "position", (0.0, 0.0, 0.1 + 0.5 * edge))
    set_value(lines, "scale", (0.25 * edge, 0.25 * edge, 0.25 * edge))
    set_value(lines, "captureFrame", 1)
    manager.post_process(0, frames, [lines], lambda: False, None)
    data = lines.get_line_data()
    points = [np.asarray(data[name]) for name in data.keys()]
    recorded = sum(int(np.count_nonzero(~np.isnan(line[:, 0]))) for line in points)
    print(f"pathlines:      {len(points)} lines, {recorded} points over frames 1 to {frames}")
    del points, data
    return [] if recorded else ["the pathlines recorded no point"]


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder of the log, the scene, its frames and the CSV files")
    parser.add_argument("--frames", type=int, default=100, help="frames to simulate (default 100)")
    args = parser.parse_args(argv)
    output = os.path.abspath(args.output)
    os.makedirs(output, exist_ok=True)

    start_engine(output)

    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid, source, tank, sensor, plane, loads, floor = build_scene(scene)
    if not manager.save_scene_as("liquid_tank", output, False, False, 0.0, 1, True):
        raise errors.CheckFailed("the scene could not be saved")
    print(f"scene saved: {manager.path()}")

    frames = args.frames
    started = time.monotonic()

    shown = [-1]

    def progress(seconds, frame, done):
        # Reports come every 0.2 s: one line per frame reached, and the last.
        if frame == shown[0] and not done:
            return
        shown[0] = frame
        percent = 100.0 * frame / frames if frames else 100.0
        print(f"frame {frame:4d}   time {seconds:7.3f} s   {percent:5.1f} %" + ("   done" if done else ""),
              flush=True)

    # The last frames one by one: the force sensor's samples on the side wall are read at each of them.
    window = list(range(max(frames - SETTLED_FRAMES, 0) + 1, frames + 1))
    manager.simulate(0, window[0] - 1 if window else frames, lambda: False, progress)
    side_loads = []
    for frame in window:
        manager.simulate(frame - 1, frame, lambda: False, progress)
        side_loads.append(side_wall_load(loads, tank))
    print(f"simulated {frames} frames in {time.monotonic() - started:.1f} s")

    expected = BLOCK_PARTICLES ** 3
    failures = check_liquid(liquid, manager, tank, expected)

    # The last frame's values (a time past the run's end). Straight up from the walls the sensor sees the liquid
    # beside them too, so the covered area is the floor's and the wetted walls'.
    filled = (BLOCK_PARTICLES * SPACING) ** 3 / (TANK_SIZE[0] * TANK_SIZE[1])
    print(f"height sensor:  deepest liquid over the tank {sensor.get_statistic('Max. Height', 1e9):.4f} m "
          f"(the block spread over the floor: {filled:.4f} m), covered area "
          f"{sensor.get_statistic('Covered Area', 1e9):.4f} m² (floor {TANK_SIZE[0] * TANK_SIZE[1]:.4f} m² and the "
          f"wetted walls)")

    # Once the liquid has settled its density at the plane is the rest density and nothing flows through it.
    images = sorted(glob.glob(os.path.join(manager.working_dir(), "**", "Plane", "*.png"), recursive=True))
    meta = liquid.metautil
    rest = meta.get_property_double(meta.property_index("rest density"))
    print(f"sensor plane:   density {plane.get_statistic('Avg. Density', 1e9):.1f} kg/m³ (rest density {rest:.1f}), "
          f"flow rate {plane.get_statistic('Flow Rate', 1e9):.2e} m³/s (0 at rest), {len(images)} PNG images")

    statistics = os.path.join(output, "liquid_statistics.csv")
    liquid.write_statistics_to_csv(statistics, False)
    print(f"statistics CSV: {statistics}")
    liquid.export_sample_data_to_csv(0, frames, lambda: False, None)
    frame_files = sorted(glob.glob(os.path.join(manager.working_dir(), "**", "Liquid", "[0-9]*.mxstate"), recursive=True))
    csv_files = sorted(glob.glob(os.path.join(manager.working_dir(), "**", "Liquid", "*.csv"), recursive=True))
    folder = os.path.dirname(frame_files[0]) if frame_files else manager.working_dir()
    print(f"frames:         {len(frame_files)} files in {folder}")
    print(f"particle CSVs:  {len(csv_files)} files in {folder}")
    if len(csv_files) != frames + 1:
        failures.append(f"{len(csv_files)} particle CSV files instead of {frames + 1}")
    if not os.path.isfile(statistics):
        failures.append("the statistics CSV was not written")

    if window:
        failures += check_loads(loads, floor, window, side_loads, expected, rest, frames >= CHECKED_FRAMES)
    failures += print_pathlines(scene, manager, liquid, frames)

    if failures:
        for failure in failures:
            print(f"check failed: {failure}")
        print("liquid tank: FAILED")
        return 1
    print(f"no particle lost or outside the tank, all values finite ({expected} particles)")
    print("liquid tank: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
