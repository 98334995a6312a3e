"""What a script pays per call of the module: a scene stepped one frame per call against the same frames in one call.

A script that reads the particles between frames, couples the liquid to another code or runs from a notebook calls
`simulate(k, k + 1)` once per frame; a one-frame export is the same kind of short call. Every such call runs its job
on a worker thread while the Python thread waits (polling the cancel check and the status callback every 200 ms).
This prints, for a block of --block^3 liquid particles (343 by default) falling into a "Box" tank:

    simulate loop    --frames calls of simulate(k, k + 1)
    simulate once    one call of simulate(0, --frames)
    export loop      --frames calls of export_sample_data_to_csv(k, k) on the liquid
    export once      one call of export_sample_data_to_csv(0, --frames - 1)

each the median of --repeats (the cases interleaved, so that the machine's drift falls on all alike), with the
median and minimum time of one call in the loops and the cost of a call beyond its frame: (loop - once) / frames.
Release build, e.g. on one thread and on a pinned team of eight:

    OMP_NUM_THREADS=1 PYTHONPATH=build/release/lib python3 bench/pythonbinding/frame_by_frame_calls.py
    OMP_NUM_THREADS=8 taskset -c 7-14 PYTHONPATH=build/release/lib python3 bench/pythonbinding/frame_by_frame_calls.py
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import _merixpy as mx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "python"))

from example_settings import set_value as put  # noqa: E402


def never():
    return False


def build_tank(folder, block, spacing=0.05):
    """`block`^3 particles above the floor of a "Box" tank; returns the manager and the liquid."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    put(liquid, "spacing", spacing)
    edge = block * spacing
    put(tank, "scale", (2 * edge, 3 * edge, 2 * edge))
    put(tank, "position", (0.0, 0.0, 1.5 * edge))
    put(source, "fill method", "uniform")
    put(source, "fill type", "all")
    put(source, "scale", (edge, edge, edge))
    put(source, "position", (0.0, 0.0, 0.75 * edge))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    if not manager.save_scene_as("tank", folder, False, False, 0.0, 1, True):
        raise SystemExit("the scene could not be saved")
    return manager, liquid


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def simulate_loop(manager, liquid, frames):
    return [timed(lambda k=k: manager.simulate(k, k + 1, never, None)) for k in range(frames)]


def simulate_once(manager, liquid, frames):
    return [timed(lambda: manager.simulate(0, frames, never, None))]


def export_loop(manager, liquid, frames):
    return [timed(lambda k=k: liquid.export_sample_data_to_csv(k, k, never, None)) for k in range(frames)]


def export_once(manager, liquid, frames):
    return [timed(lambda: liquid.export_sample_data_to_csv(0, frames - 1, never, None))]


CASES = [("simulate loop", simulate_loop), ("simulate once", simulate_once), ("export loop", export_loop),
         ("export once", export_once)]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--block", type=int, default=7, help="particles along each edge of the block (default 7)")
    parser.add_argument("--frames", type=int, default=30, help="frames per case (default 30)")
    parser.add_argument("--repeats", type=int, default=5, help="repeats of every case (default 5)")
    args = parser.parse_args()
    # The progress lines of calls without a status callback would fill the output.
    mx.set_progress_line(False)
    folder = tempfile.mkdtemp(prefix="frame_by_frame_")
    try:
        mx.set_default_scene_dir(folder)
        manager, liquid = build_tank(folder, args.block)
        # The export cases read stored frames: the first run stores them, and warms the engine up.
        manager.simulate(0, args.frames, never, None)
        totals = {name: [] for name, _ in CASES}
        calls = {name: [] for name, _ in CASES}
        for _ in range(args.repeats):
            for name, case in CASES:
                took = case(manager, liquid, args.frames)
                totals[name].append(sum(took))
                calls[name].extend(took)
        print(f"{args.block ** 3} particles, {args.frames} frames, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS')},"
              f" median of {args.repeats}")
        print(f"{'case':<14} {'total s':>9} {'per frame ms':>13} {'call median ms':>15} {'call min ms':>12}")
        for name, _ in CASES:
            total = statistics.median(totals[name])
            print(f"{name:<14} {total:9.3f} {1000 * total / args.frames:13.2f} "
                  f"{1000 * statistics.median(calls[name]):15.2f} {1000 * min(calls[name]):12.2f}")
        for kind in ("simulate", "export"):
            loop = statistics.median(totals[kind + " loop"])
            once = statistics.median(totals[kind + " once"])
            print(f"{kind}: loop / once {loop / once:.2f}, cost of a call beyond its frame "
                  f"{1000 * (loop - once) / args.frames:.2f} ms")
        del liquid
        mx.close_scene(manager)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
