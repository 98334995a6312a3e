"""Workers on cores that other programs keep busy: a block of liquid falling into a tank, run by merix_mpi_run
with and without a busy loop on every core it may use, interleaved, each case the median of the repeats.

    quiet    nothing else on the cores
    busy     one busy-looping process pinned to each of the cores

for one worker and for several sharing the cores (--workers, default 3), every worker with --threads OpenMP threads
(default 1), all on the cores of --cores (default: the first four this process may run on). It prints each case's
minimum, median and maximum and the busy over the quiet median, the figure that says how much a shared workstation
or an oversubscribed node costs (a worker that waits by spinning holds the core its peer needs; one that sleeps
gives it up). The times are the simulated frames as worker 0 reports them. Release build, e.g.

    PYTHONPATH=build/release/lib python3 bench/distribution/busy_cores.py build/release/bin/merix_mpi_run \\
        --cores 8-11 --frames 20 --repeats 5
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import _merixpy as mx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "python"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from example_settings import set_value as put  # noqa: E402
from worker_scaling import LAUNCHER, copy_of_scene, core_list, timed_run  # noqa: E402


def build_block(folder, spacing, block=10):
    """`block`^3 particles (1,000 by default) falling into a "Box" of 0.4 x 0.4 x 0.6 m (scaled with the spacing
    from 0.02 m and with the block from 10 particles)."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    put(liquid, "spacing", spacing)
    scale = spacing / 0.02 * block / 10
    put(tank, "scale", (0.4 * scale, 0.6 * scale, 0.4 * scale))
    put(tank, "position", (0.0, 0.0, 0.3 * scale))
    edge = block * spacing
    put(source, "fill method", "uniform")
    put(source, "fill type", "all")
    put(source, "scale", (edge, edge, edge))
    put(source, "position", (0.05 * scale, 0.0, 0.05 * scale + 0.5 * edge))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    if not manager.save_scene_as("block", folder, False, False, 0.0, 1, True):
        raise SystemExit("the scene could not be saved")
    path = manager.path()
    del liquid, source, tank, scene
    mx.close_scene(manager)
    return path


def start_load(cores):
    """One busy loop pinned to each core."""
    return [subprocess.Popen(["taskset", "-c", str(core), sys.executable, "-c", "while True: pass"])
            for core in cores]


def stop_load(loops):
    for loop in loops:
        loop.kill()
    for loop in loops:
        loop.wait()


def run_case(program, scene_path, workers, threads, cores, frames, launcher_options):
    folder, scene = copy_of_scene(scene_path, "busy_cores_")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    command = ["taskset", "-c", ",".join(map(str, cores)), *LAUNCHER, *launcher_options, "-n", str(workers), program,
               scene, "0", str(frames)]
    return timed_run(command, env, folder, f"{workers} worker(s)")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("program", help="the release build's merix_mpi_run")
    parser.add_argument("--spacing", type=float, default=0.02, help="particle spacing in m (default 0.02)")
    parser.add_argument("--block", type=int, default=10, help="particles along the block's edge (default 10)")
    parser.add_argument("--frames", type=int, default=20, help="frames at the scene's 25 per second (default 20)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--workers", type=int, default=3, help="workers of the shared case (default 3)")
    parser.add_argument("--threads", type=int, default=1, help="OpenMP threads per worker (default 1)")
    parser.add_argument("--cores", default=None,
                        help="the cores the workers share and the load takes (default: the first four this "
                             "process may run on)")
    parser.add_argument("--launcher-option", action="append", default=[],
                        help="an option for mpiexec, e.g. --launcher-option=--mca --launcher-option=mpi_yield_when_idle"
                             " --launcher-option=1 (repeatable)")
    args = parser.parse_args(argv)
    cores = core_list(args.cores) if args.cores else sorted(os.sched_getaffinity(0))[:4]
    mx.prepare_core()
    mx.bootstrap_core()
    work = tempfile.mkdtemp(prefix="busy_cores_scene_")
    scene = build_block(work, args.spacing, args.block)
    program = os.path.abspath(args.program)
    cases = [(f"{n} worker(s), {load}", n, load) for n in (1, args.workers) for load in ("quiet", "busy")]
    times = {name: [] for name, _, _ in cases}
    whole = {name: [] for name, _, _ in cases}
    print(f"{args.block ** 3} particles, cores {','.join(map(str, cores))}, {args.threads} thread(s) per worker, "
          f"{args.frames} frames, launcher options {' '.join(args.launcher_option) or 'none'}", flush=True)
    for repeat in range(args.repeats):
        for name, workers, load in cases:
            loops = start_load(cores) if load == "busy" else []
            try:
                frames, took = run_case(program, scene, workers, args.threads, cores, args.frames,
                                        args.launcher_option)
            finally:
                stop_load(loops)
            times[name].append(frames)
            whole[name].append(took)
            print(f"repeat {repeat + 1}  {name:22s} {frames:7.2f} s  (process {took:5.2f} s)", flush=True)
    # The frames alone, and the whole process as `time mpirun ...` reports it (start-up and the scene's opening
    # included, the same in every case).
    for label, measured in (("frames", times), ("processes", whole)):
        median = {}
        print(f"{label}:")
        for name, _, _ in cases:
            values = measured[name]
            median[name] = statistics.median(values)
            print(f"  {name:22s} min {min(values):7.2f}  median {median[name]:7.2f}  max {max(values):7.2f} s")
        for n in (1, args.workers):
            print(f"  {n} worker(s): busy / quiet "
                  f"{median[f'{n} worker(s), busy'] / median[f'{n} worker(s), quiet']:.2f}")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
