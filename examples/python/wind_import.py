"""Wind from a CSV table: a small two-dimensional block of liquid falls for a tenth of a second, once in still air
and once in a 40 m/s wind that an air flow imported from a table of sample points, and the block's mean velocity
downwind is printed for both. It exits with 1 when the wind does not push the block downwind.

    wind_import.py OUTPUT_FOLDER
"""

import argparse
import os
import sys

import numpy as np

from example_settings import set_value, start_engine

import _merixpy as mx

WIND = (40.0, 0.0, 0.0)


def never():
    return False


def write_wind_table(path):
    """A 5 x 5 x 5 lattice of sample points 0.5 m apart around the origin, each with the wind's velocity."""
    with open(path, "w") as table:
        table.write("x;y;z;vx;vy;vz\n")
        for i in range(-2, 3):
            for j in range(-2, 3):
                for k in range(-2, 3):
                    table.write(f"{0.5 * i};{0.5 * j};{0.5 * k};{WIND[0]};{WIND[1]};{WIND[2]}\n")


def mean_downwind_velocity(table):
    """The block's mean x velocity after five frames, with the air flow fed from `table` (or none)."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    set_value(scene, "up axis", "AXIS_Y")
    liquid = scene.create_object("Merix Solver", "Liquid")
    set_value(liquid, "dimension", "TwoDimensional")
    set_value(liquid, "spacing", 0.05)
    source = scene.create_object("Volume Source", "Block")
    set_value(source, "scale", (0.2, 0.2, 0.05))
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    air = scene.create_object("Air Flow", "Wind")
    if table:
        air.import_from_csv(table, ";", ["x", "y", "z", "vx", "vy", "vz"], never, None)
    manager.simulate(0, 5, never, None)
    particles, _ = liquid._bufferset(manager)
    with memoryview(particles[0]["Velocity"]) as view:
        velocity = float(np.array(view)[:, 0].mean())
    del particles
    mx.close_scene(manager)
    return velocity


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder of the log and the wind table")
    args = parser.parse_args(argv)
    output = os.path.abspath(args.output)
    os.makedirs(output, exist_ok=True)
    start_engine(output)

    table = os.path.join(output, "wind.csv")
    write_wind_table(table)
    still = mean_downwind_velocity(None)
    windy = mean_downwind_velocity(table)
    print(f"mean downwind velocity after 0.1 s:  still air {still:.3e} m/s   imported wind {windy:.3e} m/s")
    print(f"sample file written beside the table: {os.path.join(output, 'wind.mxtensor')}")
    if not (windy > 0.01 and abs(still) < 1e-6):
        print("the imported wind did not push the block downwind", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
