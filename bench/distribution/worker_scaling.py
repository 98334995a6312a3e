"""Workers against threads on one machine: a dam break run by merix_mpi_run as 1 x 2h, 2 x h and 1 x h.

Builds the dam break with the module (a block of liquid against one wall of a closed tank), saves it, and runs
copies of it interleaved, each the median of the repeats, on the 2h cores of --cores (by default those the process
may run on; h is half their count, an odd last core is left out):

    1 x h    one worker, h threads
    2 x h    two workers, h threads each (2h cores)
    1 x 2h   one worker, 2h threads

and prints the efficiency of a worker that brings its own cores, t(1 x h) / (2 t(2 x h)) (target 0.8), and of
workers against threads on the same cores, t(1 x 2h) / t(2 x h) (target 0.9). Each case runs on the cores it
claims: one worker of h threads on the first h, one of 2h on all, and each of two workers on its own h (the
launcher binds nothing, so unpinned workers' threads would wander over each other's cores). The times are those of
the simulated frames as worker 0 reports them; the whole process (the launcher's start, opening the scene) is
printed beside them. Release build (`bash scripts/run.sh` builds merix_mpi_run), e.g. on eight cores:

    PYTHONPATH=build/release/lib python3 bench/distribution/worker_scaling.py build/release/bin/merix_mpi_run \
        --cores 7-14
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import _merixpy as mx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "python"))

from example_settings import set_value as put  # noqa: E402

def cases(half):
    """The three cases on 2 x `half` cores: (name, workers, threads)."""
    return [(f"1 x {half}", 1, half), (f"2 x {half}", 2, half), (f"1 x {2 * half}", 1, 2 * half)]


def build_dam_break(folder, spacing):
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Column")
    tank = scene.create_object("Box", "Tank")
    put(liquid, "spacing", spacing)
    # The tank 4 x 3 x 1.5 m (the Box's scale is given x, height, depth), the column 1 m³ in one corner.
    put(tank, "scale", (4.0, 1.5, 3.0))
    put(tank, "position", (0.0, 0.0, 0.75))
    put(source, "fill method", "uniform")
    put(source, "fill type", "all")
    put(source, "scale", (1.0, 1.0, 1.0))
    put(source, "position", (-1.5, -1.0, 0.5))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    if not manager.save_scene_as("dam_break", folder, False, False, 0.0, 1, True):
        raise SystemExit("the scene could not be saved")
    path = manager.path()
    del liquid, source, tank, scene
    mx.close_scene(manager)
    return path


def core_list(text):
    cores = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cores.extend(range(int(first), int(last or first) + 1))
    return cores


# Each worker pins itself to its share of the cores before the program starts (Open MPI names the rank).
PIN_WORKER = 'shares=($MERIX_WORKER_CORES); exec taskset -c "${shares[$OMPI_COMM_WORLD_RANK]}" "$@"'


# The launcher on this machine's loopback, every worker free to use the cores its command is given.
LAUNCHER = ["mpiexec", "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "--mca", "btl", "self,vader",
            "--mca", "oob_tcp_if_include", "lo"]


def copy_of_scene(scene_path, prefix):
    """A fresh copy of the saved scene for one run: the folder to remove afterwards and the copy's scene file."""
    folder = tempfile.mkdtemp(prefix=prefix)
    copy = os.path.join(folder, "case")
    shutil.copytree(os.path.dirname(scene_path), copy)
    return folder, os.path.join(copy, os.path.basename(scene_path))


def timed_run(command, env, folder, label):
    """Runs merix_mpi_run's command and removes the run's folder: the simulated frames' time as worker 0 reports it
    and the whole process's."""
    started = time.monotonic()
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    took = time.monotonic() - started
    shutil.rmtree(folder, ignore_errors=True)
    if result.returncode != 0:
        raise SystemExit(f"{label} failed:\n{result.stdout[-2000:]}\n{result.stderr[-2000:]}")
    # The last progress line: "frame N of M   time T s   wall W s".
    walls = re.findall(r"wall\s+([0-9.]+) s", result.stdout)
    if not walls:
        raise SystemExit(f"{label} printed no progress line:\n{result.stdout[-2000:]}")
    return float(walls[-1]), took


def run_case(program, scene_path, workers, threads, cores, frames):
    folder, scene = copy_of_scene(scene_path, "worker_scaling_")
    claimed = cores[:workers * threads]
    shares = [",".join(map(str, claimed[k * threads:(k + 1) * threads])) for k in range(workers)]
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY="passive",
               MERIX_WORKER_CORES=" ".join(shares))
    command = ["taskset", "-c", ",".join(map(str, claimed)), *LAUNCHER,
               "-n", str(workers), "bash", "-c", PIN_WORKER, "worker", program, scene, "0", str(frames)]
    return timed_run(command, env, folder, f"{workers} x {threads}")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the release build's merix_mpi_run")
    parser.add_argument("--spacing", type=float, default=0.025, help="particle spacing in m (default 0.025)")
    parser.add_argument("--frames", type=int, default=12, help="frames at the scene's 25 per second (default 12)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cores", default=None,
                        help="the cores the cases share out, at least two (e.g. 7-14, 2,4-10 or 0-3; default: the "
                             "cores this process may run on)")
    args = parser.parse_args(argv)
    cores = core_list(args.cores) if args.cores else sorted(os.sched_getaffinity(0))
    named = f"--cores {args.cores}" if args.cores else "the cores this process may run on"
    if len(set(cores)) != len(cores):
        raise SystemExit(f"{named} name a core twice")
    if len(cores) < 2:
        raise SystemExit(f"{named}: {len(cores)} core(s), but two workers need at least two")
    half = len(cores) // 2
    cores = cores[:2 * half]
    table = cases(half)
    single, pair, double = (name for name, _, _ in table)
    print(f"cases on cores {','.join(map(str, cores))}: " + ", ".join(name for name, _, _ in table), flush=True)

    mx.prepare_core()
    mx.bootstrap_core()
    work = tempfile.mkdtemp(prefix="worker_scaling_scene_")
    scene = build_dam_break(work, args.spacing)
    times = {name: [] for name, _, _ in table}
    whole = {name: [] for name, _, _ in table}
    for repeat in range(args.repeats):
        for name, workers, threads in table:
            frames, took = run_case(os.path.abspath(args.program), scene, workers, threads, cores, args.frames)
            times[name].append(frames)
            whole[name].append(took)
            print(f"repeat {repeat + 1}  {name}: {frames:7.1f} s  (process {took:5.1f} s)", flush=True)
    for label, measured in (("frames", times), ("processes", whole)):
        median = {name: statistics.median(values) for name, values in measured.items()}
        own_cores = median[single] / (2.0 * median[pair])
        same_cores = median[double] / median[pair]
        print(f"medians of the {label}: " + ", ".join(f"{name} {median[name]:.1f} s" for name, _, _ in table))
        print(f"  a worker with its own cores: efficiency {own_cores:.2f} (target 0.80)")
        print(f"  workers against threads on the same cores: efficiency {same_cores:.2f} (target 0.90)")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
