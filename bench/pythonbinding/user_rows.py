"""What a user's everyday calls cost, each row beside a plain reference measured in the same run, so that a round's
cost shows before it lands. Printed, not judged: the machine's speed moves by tens of percent within minutes.

The scene is the frame-by-frame benchmark's tank: a --block^3 liquid block (343 particles) falling into a "Box"
tank, its frames at 1,000 frames/s. The rows:

    small frames      simulate(0, F) in one call: F small frames, each one saved
    single steps      simulate_prepare, S calls of simulate_step, simulate_cleanup
    one-frame calls   C calls of simulate(k, k + 1)
    load_frame        L loads of the 2R stored frames in a fixed random order
    compressing save  save_scene_as with compression of the 2R stored frames into a new folder
    replacing frames  simulate(R, R + R/5) of the 2R stored frames: a run that replaces the frames after its start
    crop_left         crop_left at frame R of the R + R/5 frames left (the frames from R on stay)
    reset             reset_simulationdata of those frames

Each row prints its wall time, the processor time of the process's threads in its calls (which the waits for the
disk and for busy cores leave out), and its units. The reference is a fixed piece of plain work (numpy sorts of one array), timed before every row, so that a row's
"units" (its time over the reference's) move little with the machine's speed. A row's figure is the median over
--repeats. With a stored baseline (user_rows_baseline.json beside this file: units of the last landed build at two
threads, a set for each kind of build that has one, "release" or "sanitizer"), the ratio of this run's units to the
baseline's is printed too. The rows run on two threads unless OMP_NUM_THREADS says otherwise.

    PYTHONPATH=build/release/lib python3 bench/pythonbinding/user_rows.py             # full sizes
    PYTHONPATH=build/release/lib python3 bench/pythonbinding/user_rows.py --quick     # a few seconds
    ... --error 0 (lossless frames; default: the scene's default "max compression error")
    ... --write-baseline release   (store this run's units as the release build's baseline)
"""

import argparse
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

# The rows run on two threads unless the caller chose a count, set before the engine's OpenMP run time starts: a
# figure on all the machine's threads measures the machine's load as much as the engine. The stored baseline holds
# figures at two threads and is shown only beside those.
os.environ.setdefault("OMP_NUM_THREADS", "2")
BASELINE_THREADS = "2"

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples", "python"))
sys.path.insert(0, HERE)

import _merixpy as mx  # noqa: E402
from example_settings import set_value  # noqa: E402
from frame_by_frame_calls import build_tank  # noqa: E402

BASELINE = os.path.join(HERE, "user_rows_baseline.json")
FULL = {"frames": 300, "steps": 100, "calls": 100, "replaced": 100, "loads": 100}
QUICK = {"frames": 40, "steps": 20, "calls": 10, "replaced": 10, "loads": 20}
ROWS = ["small frames", "single steps", "one-frame calls", "load_frame", "compressing save", "replacing frames",
        "crop_left", "reset"]


def never():
    return False


# The processor time of the process's threads in the calls timed since the last row began: on a machine shared with
# other programs a row's wall time also holds the waits for the disk and for the cores.
processor = [0.0]


def timed(call):
    started = time.perf_counter()
    used = time.process_time()
    call()
    processor[0] += time.process_time() - used
    return time.perf_counter() - started


REFERENCE_DATA = np.random.default_rng(7).random(1 << 17, dtype=np.float32)


def reference():
    """A fixed piece of plain work on one core, some 10 to 20 ms."""
    def work():
        for _ in range(8):
            np.sort(REFERENCE_DATA, kind="quicksort")
    return timed(work)


def sanitized():
    with open("/proc/self/maps") as maps:
        return any("libasan" in line for line in maps)


class Tank:
    """A fresh tank in a folder of its own, at 1,000 frames/s."""

    def __init__(self, root, name, block, error):
        self.folder = os.path.join(root, name)
        self.manager, self.liquid = build_tank(self.folder, block)
        scene = self.manager.current_scene()
        set_value(scene, "simulation frame rate", 1000.0)
        set_value(scene, "view frame rate", 1000.0)
        if error is not None:
            set_value(self.liquid, "max compression error", error)

    def close(self):
        del self.liquid
        mx.close_scene(self.manager)
        shutil.rmtree(self.folder, ignore_errors=True)


STORED_ROWS = ["load_frame", "compressing save", "replacing frames", "crop_left", "reset"]


def fresh_row(row, root, block, error, sizes):
    """The seconds the row's calls took on a new tank, its set-up left out."""
    tank = Tank(root, "row", block, error)
    manager = tank.manager
    if row == "small frames":
        seconds = timed(lambda: manager.simulate(0, sizes["frames"], never, None))
    elif row == "single steps":
        def steps():
            manager.simulate_prepare()
            for _ in range(sizes["steps"]):
                manager.simulate_step()
            manager.simulate_cleanup()
        seconds = timed(steps)
    elif row == "one-frame calls":
        seconds = sum(timed(lambda k=k: manager.simulate(k, k + 1, never, None)) for k in range(sizes["calls"]))
    else:
        raise SystemExit(f"no row {row!r}")
    tank.close()
    return seconds


def stored_row(row, tank, root, sizes):
    """The seconds the row's calls took on the tank of 2R stored frames; the rows come in STORED_ROWS' order, each
    on what the one before it left (the replacing run ends the stored frames at its last, the crop keeps its run's)."""
    manager = tank.manager
    first = sizes["replaced"]
    stored = 2 * first
    if row == "replacing frames":
        manager.load_frame(first)
        return timed(lambda: manager.simulate(first, first + first // 5, never, None))
    if row == "load_frame":
        order = random.Random(3).choices(range(stored + 1), k=sizes["loads"])
        return timed(lambda: [manager.load_frame(k) for k in order])
    if row == "compressing save":
        target = os.path.join(root, "copy")
        saved = []
        seconds = timed(lambda: saved.append(manager.save_scene_as("copy", target, False, True, 0.01, 1, True)))
        if not saved[0]:
            raise SystemExit("the compressing save-as failed")
        return seconds
    if row == "crop_left":
        manager.load_frame(first + first // 5)
        return timed(lambda: manager.crop_left(first / 1000.0))
    if row == "reset":
        return timed(manager.reset_simulationdata)
    raise SystemExit(f"no row {row!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="the small sizes CI runs (a few seconds)")
    parser.add_argument("--repeats", type=int, default=None, help="repeats of every row (default 3, quick 1)")
    parser.add_argument("--block", type=int, default=7, help="particles along each edge of the block (default 7)")
    parser.add_argument("--error", type=float, default=None, help="the liquid's \"max compression error\"")
    parser.add_argument("--rows", nargs="+", choices=ROWS, default=ROWS)
    parser.add_argument("--write-baseline", choices=["release", "sanitizer"], default=None,
                        help="store this run's units as the baseline of that build")
    args = parser.parse_args()
    sizes = QUICK if args.quick else FULL
    repeats = args.repeats or (1 if args.quick else 3)
    mx.set_progress_line(False)
    kind = "sanitizer" if sanitized() else "release"
    size_name = "quick" if args.quick else "full"
    baseline = {}
    if os.path.exists(BASELINE) and os.environ.get("OMP_NUM_THREADS") == BASELINE_THREADS:
        with open(BASELINE) as file:
            baseline = json.load(file).get(kind, {}).get(size_name, {})
    root = tempfile.mkdtemp(prefix="user_rows_")
    started = time.perf_counter()
    try:
        mx.set_default_scene_dir(root)
        # The first run of a process pays for its start-up: it is not a row's.
        fresh_row("small frames", root, args.block, args.error, {**sizes, "frames": 5})
        rows = [row for row in ROWS if row in args.rows]
        seconds = {row: [] for row in rows}
        cpu = {row: [] for row in rows}
        units = {row: [] for row in rows}
        references = []
        for _ in range(repeats):
            tank = None
            if any(row in STORED_ROWS for row in rows):
                tank = Tank(root, "stored", args.block, args.error)
                tank.manager.simulate(0, 2 * sizes["replaced"], never, None)
            for row in rows:
                plain = reference()
                processor[0] = 0.0
                if row in STORED_ROWS:
                    took = stored_row(row, tank, root, sizes)
                else:
                    took = fresh_row(row, root, args.block, args.error, sizes)
                references.append(plain)
                seconds[row].append(took)
                cpu[row].append(processor[0])
                units[row].append(took / plain)
            if tank:
                tank.close()
            shutil.rmtree(os.path.join(root, "copy"), ignore_errors=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    error = "the scene's default" if args.error is None else f"{args.error:g}"
    print(f"{args.block ** 3} particles at 1000 frames/s, max compression error {error}, {size_name} sizes {sizes}, "
          f"{kind} build, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}, median of {repeats}")
    print(f"reference (plain numpy sorts): {1000 * statistics.median(references):.1f} ms")
    header = f"{'row':<17} {'ms':>9} {'cpu ms':>9} {'units':>8}"
    if baseline:
        header += f" {'baseline units':>15} {'units/baseline':>15}"
    print(header)
    for row in rows:
        line = (f"{row:<17} {1000 * statistics.median(seconds[row]):9.1f} {1000 * statistics.median(cpu[row]):9.1f} "
                f"{statistics.median(units[row]):8.2f}")
        if row in baseline:
            line += f" {baseline[row]:15.2f} {statistics.median(units[row]) / baseline[row]:15.2f}"
        print(line)
    print(f"took {time.perf_counter() - started:.1f} s")
    if args.write_baseline:
        if os.environ.get("OMP_NUM_THREADS") != BASELINE_THREADS:
            raise SystemExit(f"the baseline holds figures at OMP_NUM_THREADS={BASELINE_THREADS}")
        stored = {}
        if os.path.exists(BASELINE):
            with open(BASELINE) as file:
                stored = json.load(file)
        stored.setdefault(args.write_baseline, {})[size_name] = {
            row: round(statistics.median(units[row]), 3) for row in rows}
        with open(BASELINE, "w") as file:
            json.dump(stored, file, indent=1, sort_keys=True)
            file.write("\n")


if __name__ == "__main__":
    main()
