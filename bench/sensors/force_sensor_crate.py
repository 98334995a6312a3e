"""What force sensors cost a small scene as a script runs it: a dynamic 0.15 m crate of 500 kg/m^3 in a 0.8 x 0.4 x
0.5 m "Box" with 0.2 m of liquid (spacing 0.05), a "Force sensor" on the crate and one on the tank (or on one of
them, or none), simulated for some frames. One run prints the wall and processor time of `simulate` and the
sensors' last loads; with --vs it runs this build and another in turn in fresh processes, pinned as the caller
pinned this one, and prints the medians and the medians of the pair ratios:

    taskset -c 4,5 /usr/bin/python3 bench/sensors/force_sensor_crate.py build/release --vs OTHER/build/release \\
        --sensors both --pairs 7
    taskset -c 4,5 /usr/bin/python3 bench/sensors/force_sensor_crate.py build/release --sensors tank --vs-sensors none

The two sides must print the same loads where they compute the same bits.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
LOADS = ("Tot. Force X", "Tot. Force Y", "Tot. Force Z", "Tot. Torque X", "Max. Pressure", "Avg. Shear Stress")


def run_one(build, sensors, frames, threads):
    sys.path.insert(0, os.path.join(build, "lib"))
    sys.path.insert(0, os.path.join(HERE, "..", "..", "examples", "python"))
    import _merixpy as mx
    from example_settings import set_value

    mx.prepare_core()
    mx.bootstrap_core()
    mx.set_default_scene_dir(tempfile.mkdtemp())
    manager = mx.new_scene()
    scene = manager.current_scene()
    util = scene.metautil
    util.set_property_bool(util.property_index("individualNrOfThreads"), True)
    util.set_property_int(util.property_index("threads"), threads)
    crate = scene.create_object("Cuboid", "Crate")
    liquid = scene.create_object("Merix Solver", "Liquid")
    block = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", 0.05)
    set_value(tank, "scale", (0.8, 0.4, 0.5))
    set_value(tank, "position", (0.0, 0.0, 0.25))
    set_value(block, "scale", (0.8, 0.4, 0.2))
    set_value(block, "position", (0.0, 0.0, 0.1))
    set_value(crate, "scale", (0.15, 0.15, 0.15))
    set_value(crate, "position", (0.0, 0.0, 0.2))
    set_value(crate, "density", 500.0)
    set_value(crate, "rigid type", "dynamic")
    measured = {"both": (crate, tank), "crate": (crate,), "tank": (tank,), "none": ()}[sensors]
    loads = []
    for k, solid in enumerate(measured):
        sensor = scene.create_object("Force sensor", f"Loads {k}")
        mx.connect_objects(solid, sensor, "TriangleMesh", "TriangleMesh")
        loads.append(sensor)
    wall, cpu = time.perf_counter(), time.process_time()
    manager.simulate(0, frames, lambda: False, None)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    values = [repr(s.get_statistic(name, s.frame_to_seconds(frames, True, False))) for s in loads for name in LOADS]
    print(f"RESULT wall={wall:.4f} cpu={cpu:.4f} loads={','.join(values)}", flush=True)
    # The module's threads need not be wound down for a figure.
    os._exit(0)


def spawn(build, sensors, frames, threads):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), build, "--sensors", sensors, "--frames",
                          str(frames), "--threads", str(threads)], capture_output=True, text=True, check=False)
    for line in out.stdout.splitlines():
        if line.startswith("RESULT "):
            fields = dict(item.split("=", 1) for item in line.split()[1:])
            return float(fields["wall"]), float(fields["cpu"]), fields["loads"]
    raise RuntimeError(f"no result from {build}:\n{out.stdout}\n{out.stderr}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", help="a release build folder (its lib/ holds _merixpy)")
    parser.add_argument("--sensors", choices=("both", "crate", "tank", "none"), default="both")
    parser.add_argument("--frames", type=int, default=30)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--vs", help="the other build folder (default: this one)")
    parser.add_argument("--vs-sensors", choices=("both", "crate", "tank", "none"), help="the other side's sensors")
    parser.add_argument("--pairs", type=int, default=0, help="interleaved pairs (default: one run here)")
    args = parser.parse_args()
    if not args.vs and not args.vs_sensors and args.pairs == 0:
        run_one(os.path.abspath(args.build), args.sensors, args.frames, args.threads)
        return
    other = os.path.abspath(args.vs or args.build)
    other_sensors = args.vs_sensors or args.sensors
    rows = []
    for _ in range(max(args.pairs, 1)):
        a = spawn(os.path.abspath(args.build), args.sensors, args.frames, args.threads)
        b = spawn(other, other_sensors, args.frames, args.threads)
        rows.append((a, b))
        print(f"wall {a[0]:.3f} / {b[0]:.3f}, processor {a[1]:.3f} / {b[1]:.3f}", flush=True)
    median = statistics.median
    for index, name in ((0, "wall"), (1, "processor")):
        print(f"{name}: {median(a[index] for a, _ in rows):.3f} s against {median(b[index] for _, b in rows):.3f} s, "
              f"ratio {median(a[index] / b[index] for a, b in rows):.3f}")
    same = all(a[2] == b[2] for a, b in rows)
    print("loads: the same on both sides" if same else "loads: they differ")


if __name__ == "__main__":
    main()
