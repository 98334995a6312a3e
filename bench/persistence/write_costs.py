"""What writing files costs a user, against another build of the engine: each row timed in fresh processes of both
builds in turn, as ratios THIS/OTHER pair by pair.

    small frames      simulate(0, --frames) of a --block^3 liquid tank at 1000 frames/s (300 small frames)
    save-as           save_scene_as of that tank with --stored frames into a new folder
    compressing       the same save-as with compression
    ensight           --exports one-frame EnSight exports of the liquid, each into a folder of its own
    statistics csv    --exports exports of the liquid's statistics to CSV

Every timed process reads the scene its own build stored; a row's time is what its calls took inside the process
(start-up and the scene's loading left out). A process names the engine libraries mapped into it, and the row
stops when they are not the build's own. The frames both builds wrote (the small frames, the compressed copy) are
compared byte for byte. Release builds, e.g. against the tree before a change built in a clone of its own:

    python3 bench/persistence/write_costs.py --this build/release/lib --other /tmp/before/build/release/lib
    taskset -c 2,3 python3 bench/persistence/write_costs.py --other ... --pairs 9 --rows "small frames" save-as

Times are the median over --pairs with the minimum and maximum of the pair ratios; the two builds alternate which
goes first in a pair.
"""

import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(HERE, "..", "..", "examples", "python")
# The tank of the frame-by-frame benchmark.
TANK = os.path.join(HERE, "..", "pythonbinding")

ROWS = ["small frames", "save-as", "compressing", "ensight", "statistics csv"]

# The part that runs inside a process of one build: argv = lib folder, row, work folder, JSON options.
CHILD = r'''
import json, os, sys, time
lib, row, work, options = sys.argv[1], sys.argv[2], sys.argv[3], json.loads(sys.argv[4])
sys.path.insert(0, options["examples"])
sys.path.insert(0, options["tank"])
import _merixpy as mx
from example_settings import set_value
from frame_by_frame_calls import build_tank


def never():
    return False


def mapped():
    with open("/proc/self/maps") as maps:
        return sorted({os.path.realpath(line.split(None, 5)[5].strip()) for line in maps
                       if len(line.split(None, 5)) == 6 and ("libMerixCore" in line or "_merixpy." in line)})


def build_tank_at_1000_frames_per_second(folder, block):
    manager, _ = build_tank(folder, block)
    scene = manager.current_scene()
    set_value(scene, "simulation frame rate", 1000.0)
    set_value(scene, "view frame rate", 1000.0)
    return manager


mx.prepare_core()
mx.bootstrap_core()
mx.set_progress_line(False)
stored = os.path.join(work, "stored", "tank.mxscene")
seconds = 0.0
if row == "prepare":
    manager = build_tank_at_1000_frames_per_second(os.path.join(work, "stored"), options["block"])
    manager.simulate(0, options["stored"], never, None)
    manager.save_scene()
    mx.close_scene(manager)
elif row == "small frames":
    manager = build_tank_at_1000_frames_per_second(os.path.join(work, "run"), options["block"])
    started = time.perf_counter()
    manager.simulate(0, options["frames"], never, None)
    seconds = time.perf_counter() - started
    mx.close_scene(manager)
else:
    manager = mx.load_scene(stored, False)
    liquid = manager.current_scene().find_object("Liquid")
    target = os.path.join(work, "out")
    if row in ("save-as", "compressing"):
        started = time.perf_counter()
        saved = manager.save_scene_as("copy", target, False, row == "compressing", 0.01, 1, True)
        seconds = time.perf_counter() - started
        if not saved:
            raise SystemExit("the save-as failed")
    elif row == "ensight":
        for export in range(options["exports"]):
            folder = os.path.join(target, str(export))
            os.makedirs(folder)
            frame = export % (options["stored"] + 1)
            started = time.perf_counter()
            liquid.export_sample_data_to_ensight(frame, frame, folder, True, False, [], never, None)
            seconds += time.perf_counter() - started
    elif row == "statistics csv":
        os.makedirs(target)
        for export in range(options["exports"]):
            path = os.path.join(target, f"{export}.csv")
            started = time.perf_counter()
            liquid.write_statistics_to_csv(path, False)
            seconds += time.perf_counter() - started
    del liquid
    mx.close_scene(manager)
print("RESULT " + json.dumps({"seconds": seconds, "libraries": mapped()}), flush=True)
'''


def run_child(lib, row, work, options, cpus):
    env = dict(os.environ)
    env["PYTHONPATH"] = lib
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env["HOME"] = home
    env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
    env.setdefault("OMP_NUM_THREADS", "2")
    preexec = (lambda: os.sched_setaffinity(0, cpus)) if cpus else None
    done = subprocess.run([sys.executable, "-c", CHILD, lib, row, work, json.dumps(options)], env=env,
                          capture_output=True, text=True, preexec_fn=preexec, timeout=1800)
    results = [line[len("RESULT "):] for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    if done.returncode != 0 or not results:
        raise SystemExit(f"{row} with {lib} failed (exit {done.returncode}):\n{done.stdout[-3000:]}{done.stderr[-3000:]}")
    result = json.loads(results[-1])
    own = os.path.realpath(lib) + os.sep
    foreign = [path for path in result["libraries"] if not path.startswith(own)]
    if not result["libraries"] or foreign:
        raise SystemExit(f"{row}: the process of {lib} mapped {result['libraries']}")
    return result


def files_below(folder, suffixes):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            if name.endswith(suffixes):
                path = os.path.join(root, name)
                found[os.path.relpath(path, folder)] = path
    return found


def same_files(row, first, second, suffixes):
    """Stops when the files of two builds' folders differ in their names or their bytes."""
    a, b = files_below(first, suffixes), files_below(second, suffixes)
    if not a or sorted(a) != sorted(b):
        raise SystemExit(f"{row}: the builds wrote different files ({len(a)} against {len(b)})")
    differing = [name for name in a if not filecmp.cmp(a[name], b[name], shallow=False)]
    if differing:
        raise SystemExit(f"{row}: {len(differing)} of {len(a)} files differ between the builds, e.g. {differing[0]}")
    return len(a)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--this", default=os.path.join(HERE, "..", "..", "build", "release", "lib"),
                        help="the lib folder of the build measured (default: this tree's release build)")
    parser.add_argument("--other", required=True, help="the lib folder of the build it is held against")
    parser.add_argument("--rows", nargs="+", choices=ROWS, default=ROWS)
    parser.add_argument("--pairs", type=int, default=7, help="pairs of processes per row (default 7)")
    parser.add_argument("--block", type=int, default=7, help="particles along each edge of the block (default 7)")
    parser.add_argument("--frames", type=int, default=300, help="frames of the small-frames row (default 300)")
    parser.add_argument("--stored", type=int, default=200, help="frames stored for the save-as rows (default 200)")
    parser.add_argument("--exports", type=int, default=20, help="exports per process (default 20)")
    parser.add_argument("--cpus", default="", help="processors for every timed process, e.g. 2,3 (default: any)")
    args = parser.parse_args()
    builds = {"this": os.path.realpath(args.this), "other": os.path.realpath(args.other)}
    cpus = {int(cpu) for cpu in args.cpus.split(",") if cpu}
    options = {"examples": os.path.realpath(EXAMPLES), "tank": os.path.realpath(TANK), "block": args.block, "frames": args.frames,
               "stored": args.stored, "exports": args.exports}
    root = tempfile.mkdtemp(prefix="write_costs_")
    try:
        works = {name: os.path.join(root, name) for name in builds}
        if any(row != "small frames" for row in args.rows):
            for name, lib in builds.items():
                run_child(lib, "prepare", works[name], options, cpus)
            same_files("stored frames", os.path.join(works["this"], "stored"), os.path.join(works["other"], "stored"),
                       (".mxstate",))
        print(f"this: {builds['this']}\nother: {builds['other']}\n{args.block ** 3} particles, "
              f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '2')}, cpus {args.cpus or 'any'}, {args.pairs} pairs")
        print(f"{'row':<16} {'this s':>9} {'other s':>9} {'this/other median':>18} {'[min, max]':>16}  files")
        for row in args.rows:
            times = {name: [] for name in builds}
            ratios = []
            compared = ""
            for pair in range(args.pairs):
                order = ["this", "other"] if pair % 2 == 0 else ["other", "this"]
                took = {}
                for name in order:
                    for leftover in ("run", "out"):
                        shutil.rmtree(os.path.join(works[name], leftover), ignore_errors=True)
                    took[name] = run_child(builds[name], row, works[name], options, cpus)["seconds"]
                    times[name].append(took[name])
                ratios.append(took["this"] / took["other"])
                if pair == 0 and row in ("small frames", "compressing"):
                    place = "run" if row == "small frames" else "out"
                    count = same_files(row, os.path.join(works["this"], place), os.path.join(works["other"], place),
                                       (".mxstate",))
                    compared = f"{count} frames byte-identical"
            print(f"{row:<16} {statistics.median(times['this']):9.3f} {statistics.median(times['other']):9.3f} "
                  f"{statistics.median(ratios):18.3f} [{min(ratios):.3f}, {max(ratios):.3f}]  {compared}", flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    started = time.time()
    main()
    print(f"took {time.time() - started:.0f} s")
