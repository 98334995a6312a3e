"""Scenes built and saved from a script, then run by merix_mpi_run on one worker and on several under mpirun.

Runs on several workers must end with the particles of one: the count exactly, every ID once, the centre of mass and
the front within a fraction of the spacing. A worker that fails ends the run on every worker within seconds, with
its cause printed by the first worker; SIGTERM or SIGINT stops the run after a step with its frames whole and its
folder's lock released; a range that cannot be run (a start frame that is not stored or whose files are missing, a
reversed range) is refused before anything is written, and one with nothing to simulate writes nothing; heat
crosses the workers' split as it does on one worker. ctest names the program and the launcher in MERIX_MPI_RUN and
MERIX_MPIEXEC.
"""

import ctypes
import gc
import os
import pty
import re
import resource
import select
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ElementTree

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as put  # noqa: E402

SPACING = 0.02
BLOCK = 10
TANK = (0.4, 0.4, 0.6)
FRAMES = 3
LAUNCH = ["--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "--mca", "btl", "self,vader", "--mca",
          "oob_tcp_if_include", "lo"]
# The launcher's event library at times warns as the launcher ends a job whose workers ended before its own stop had
# finished ("[warn] Epoll MOD(1) on fd 23 failed. Old events were 6; ...: Bad file descriptor"): a race in Open MPI's
# own teardown, seen with its input closed too. No line of the run's, which the checks for "failed" look for.
LAUNCHER_EVENT_WARNING = re.compile(r"^\[warn\] Epoll [A-Z]+\(\d+\) on fd \d+ failed\. .*: Bad file descriptor\n?",
                                    re.M)


def run_account(stderr):
    """The launcher's standard error without its event library's warnings."""
    return LAUNCHER_EVENT_WARNING.sub("", stderr)


def tools():
    program = os.environ.get("MERIX_MPI_RUN")
    launcher = os.environ.get("MERIX_MPIEXEC")
    if not program or not launcher:
        pytest.skip("run through ctest, which names merix_mpi_run and mpiexec")
    return program, launcher


def connect(mx, source, solver):
    """The source feeds the solver only (a new source may have connected itself already)."""
    try:
        mx.disconnect_objects(source, solver, "ParticleEmitter", "ParticleEmitter")
    except RuntimeError:
        pass
    mx.connect_objects(source, solver, "ParticleEmitter", "ParticleEmitter")


def save_and_close(mx, manager, name, folder):
    """Saves the open scene as `name` in `folder` and closes it; its path. The caller drops its handles on the
    scene's objects first."""
    assert manager.save_scene_as(name, str(folder), False, False, 0.0, 1, True)
    path = manager.path()
    gc.collect()
    mx.close_scene(manager)
    return path


def build_and_save(mx, folder, block=BLOCK, sensor=False, offset=0.0, spacing=SPACING):
    """The block in its tank `offset` metres out in x; another spacing scales the whole scene with it."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    extra = scene.create_object("Volume sensor", "Sensor") if sensor else None
    scale = spacing / SPACING
    put(liquid, "spacing", spacing)
    put(tank, "scale", (scale * TANK[0], scale * TANK[2], scale * TANK[1]))
    put(tank, "position", (offset, 0.0, scale * 0.5 * TANK[2]))
    edge = block * spacing
    put(source, "fill method", "uniform")
    put(source, "fill type", "all")
    put(source, "scale", (edge, edge, edge))
    # Off the middle in x, so that the split of two workers cuts the block unevenly.
    put(source, "position", (offset + scale * 0.05, 0.0, scale * 0.05 + 0.5 * edge))
    connect(mx, source, liquid)
    del liquid, source, tank, extra, scene
    return save_and_close(mx, manager, "block", folder)


def child_env(extra=None):
    env = dict(os.environ)
    # The programs carry their own sanitizer runtime; the launcher needs none.
    env.pop("LD_PRELOAD", None)
    env["OMP_NUM_THREADS"] = "1"
    env.update(extra or {})
    return env


def launch_command(workers, arguments, wrapper=None, cores=None, preload=None, options=()):
    """The command that starts merix_mpi_run on `workers` workers (see launch), with the launcher's `options` too."""
    program, launcher = tools()
    command = [launcher, *LAUNCH, *options, "-n", str(workers)]
    if preload:
        # For the workers only: the launcher loads none of them.
        command += ["-x", "LD_PRELOAD=" + ":".join(preload)]
    if cores:
        command = ["taskset", "-c", cores, *command]
    if wrapper:
        command += ["bash", "-c", wrapper, "worker"]
    return command + [program, *map(str, arguments)]


def launch(workers, arguments, env=None, wrapper=None, timeout=300, session=False, cores=None, output="pipes",
           preload=None):
    """merix_mpi_run on `workers` workers (each started through `wrapper`, a bash command, when given; all of them
    on the listed `cores`, when given; with the libraries `preload` preloaded into them, when given); the finished
    process and its wall time. `session` starts the launcher in a session of its own, as a shell starts a job: a
    worker the test stops then belongs to no job of the test's own (a shell with job control stops along with it).
    The launcher's standard output and error go to `output`: "pipes", "files" (truncated, as `> out 2> err` opens
    them: the launcher writes at its own position) or "one file" (`> log 2>&1`, whose text is then both the run's
    stdout and its stderr)."""
    command = launch_command(workers, arguments, wrapper, cores, preload)
    started = time.monotonic()
    if output == "pipes":
        run = subprocess.run(command, env=child_env(env), capture_output=True, text=True, timeout=timeout,
                             start_new_session=session)
        return run, time.monotonic() - started
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        errors = out if output == "one file" else err
        run = subprocess.run(command, env=child_env(env), stdout=out, stderr=errors, text=True, timeout=timeout,
                             start_new_session=session)
        seconds = time.monotonic() - started
        texts = []
        for file in (out, errors):
            file.seek(0)
            texts.append(file.read())
    return subprocess.CompletedProcess(command, run.returncode, *texts), seconds


def copy_of(path, folder):
    shutil.copytree(os.path.dirname(path), folder)
    return str(folder / os.path.basename(path))


def liquid_at(mx, path, frame):
    manager = mx.load_scene(path, False)
    manager.load_frame(frame)
    liquid = manager.current_scene().find_object("Liquid")
    views, _ = liquid._bufferset(manager)
    positions = np.array(views[0]["Position"], dtype=np.float64)
    ids = np.array(views[0]["ID"], dtype=np.int64)
    del views, liquid
    gc.collect()
    mx.close_scene(manager)
    return positions, ids


def frame_info(path):
    """The scene's cached frame range as frameInfo.xml lists it."""
    info = os.path.join(os.path.dirname(path), os.path.splitext(os.path.basename(path))[0], "SimData",
                        "frameInfo.xml")
    root = ElementTree.parse(info).getroot()
    return int(root.get("first")), int(root.get("last"))


def run_on_one_worker(mx, folder, block=BLOCK, offset=0.0, spacing=SPACING):
    tools()
    path = build_and_save(mx, folder, block, offset=offset, spacing=spacing)
    run, _ = launch(1, [path, 0, FRAMES])
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"Done simulating {FRAMES} frames." in run.stdout
    return path


@pytest.fixture(scope="module")
def single(mx, tmp_path_factory):
    """The block run on one worker: the reference of the runs on several."""
    return run_on_one_worker(mx, tmp_path_factory.mktemp("single"))


@pytest.fixture(scope="module")
def two_workers(single, tmp_path_factory):
    """A copy of the block's scene run on two workers: the path and the finished launcher."""
    distributed = copy_of(single, tmp_path_factory.mktemp("two") / "shared")
    run, _ = launch(2, [distributed, 0, FRAMES])
    assert run.returncode == 0, run.stdout + run.stderr
    return distributed, run


def test_two_workers_end_with_the_particles_of_one(mx, single, two_workers):
    distributed, two = two_workers
    assert "on 2 worker(s)" in two.stdout
    assert two.stdout.count(f"Done simulating {FRAMES} frames.") == 1
    # Worker 0 tells the balance at every frame: the particles of both workers add up to the block.
    lines = [line for line in two.stdout.splitlines() if line.startswith("frame ")]
    assert len(lines) == FRAMES
    counts = [int(word) for word in lines[-1].split("particles per worker")[1].split(",")[0].split()]
    assert len(counts) == 2 and sum(counts) == BLOCK ** 3, lines[-1]
    # Its ratio has a name of its own: the domain's statistic "fastest / slowest ratio" is the balancer's figure.
    assert "compute time least / most" in lines[-1] and "fastest / slowest" not in lines[-1]
    # The scene has no sensor that would need particles between frames.
    assert "Not all sensors support substep updates" not in two.stdout + two.stderr

    a, _ = liquid_at(mx, single, FRAMES)
    b, _ = liquid_at(mx, distributed, FRAMES)
    assert len(a) == BLOCK ** 3
    assert len(b) == len(a)
    # The block has fallen: the frame is not the emitted state.
    assert a[:, 2].min() < 0.05 - 1e-3
    extent = max(TANK)
    assert np.abs(a.mean(axis=0) - b.mean(axis=0)).max() < 1e-4 * extent

    # The domain's frames carry their own name, and its statistics are read by a script that opens the scene in
    # one process, which warns of nothing.
    domains = os.path.join(os.path.dirname(distributed), "block", "SimData", "MpiDomain_1")
    assert sorted(os.listdir(domains)) == [f"{frame:06d}.mxdomains" for frame in range(FRAMES + 1)]


def test_a_distributed_run_is_read_in_one_process_with_its_statistics_and_no_warning(two_workers, run_script):
    distributed, _ = two_workers
    script = f"""
        import _merixpy
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()
        manager = _merixpy.load_scene({distributed!r}, False)
        domain = manager.current_scene().find_object("MpiDomain_1")
        end = {FRAMES} / 50.0
        names = domain.statistic_names
        print("particles", sum(domain.get_statistic(f"Particles Worker {{k}}", end) for k in range(2)))
        print("ratio", domain.get_statistic("fastest / slowest ratio", end))
        print("waited", domain.get_statistic("Total Wait Time", end))
        print("names", ",".join(names))
    """
    out = run_script(script, env={"OMP_NUM_THREADS": "1"})
    values = dict(line.split(" ", 1) for line in out.stdout.splitlines() if " " in line)
    assert float(values["particles"]) == BLOCK ** 3, out.stdout
    assert 0.0 < float(values["ratio"]) <= 1.0
    assert float(values["waited"]) >= 0.0
    assert "Warning" not in out.stdout + out.stderr, out.stdout + out.stderr


def test_a_distributed_runs_force_sensors_read_the_load_its_frames_give_back(mx, tmp_path):
    """A fixed cube in liquid with a force sensor on it and one on the tank, its frames without loss. At a frame the
    sensors measure the particles gathered from the workers; they read the corrected gradients of the workers' last
    solve, which the frames store, so that the scene opened in one process measures each frame as the run did (to the
    order of the sums). Before, the run read the plain gradients while its frames gave back the corrected ones: the
    cube's load 15 % of its largest off."""
    from test_solid_loads import build

    frames = 6
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid, cube, sensors, _ = build(mx, scene, None)
    put(liquid, "max compression error", 0.0)
    del liquid, cube, sensors, scene
    path = save_and_close(mx, manager, "cube", tmp_path)
    run, _ = launch(2, [path, 0, frames])
    assert run.returncode == 0, run.stdout + run.stderr
    manager = mx.load_scene(path, False)
    scene = manager.current_scene()
    sensors = [scene.find_object(name) for name in ("Cube loads", "Tank loads")]
    names = ("Tot. Force X", "Tot. Force Y", "Tot. Force Z")

    def loads(sensor):
        return np.array([[sensor.get_statistic(name, sensor.frame_to_seconds(f, True, False)) for name in names]
                         for f in range(1, frames + 1)])

    ran = [loads(sensor) for sensor in sensors]
    manager.post_process(0, frames, [], lambda: False, None)
    for index, (sensor, before) in enumerate(zip(sensors, ran)):
        after = loads(sensor)
        # 7e-8 and 4e-8 of the largest load in a release build.
        assert np.max(np.abs(after - before)) <= 1e-5 * np.max(np.abs(before)), (index, after - before)
    del sensors, scene
    gc.collect()
    mx.close_scene(manager)


def test_a_distributed_runs_force_sensor_reads_a_liquid_layers_load_as_one_worker_reads_it(mx, tmp_path):
    """A fixed cube one liquid layer over the floor (spacing 0.05), run in one process and on two workers. The
    solids' reaction from a layer between two flat faces is scaled by each particle's own lists, which the particles
    gathered from the workers at a frame lack: each worker's factors go with its particles into the gather. What a
    run's sensor reads over what it reads from the run's frames (a loaded frame has no lists: every reaction
    unscaled) is the layer's scaled share of the load, the same on both runs. Before, two workers read none of it,
    and one process read a quarter of it off: the frame's collider update re-sorts the particles before the sensor
    measures, and the factors it read from the lists then fell partly on other particles."""
    from test_solid_loads import EDGE, GRAVITY, build

    frames, first = 24, 10
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid, cube, sensors, rest = build(mx, scene, None, gap=1.3)
    put(liquid, "max compression error", 0.0)
    del liquid, cube, sensors, scene
    one = save_and_close(mx, manager, "cube", tmp_path / "one")
    two = copy_of(one, tmp_path / "two")
    manager = mx.load_scene(one, False)
    manager.simulate(0, frames, lambda: False, None)
    mx.close_scene(manager)
    run, _ = launch(2, [two, 0, frames])
    assert run.returncode == 0, run.stdout + run.stderr

    def layer_share(path):
        """The run's mean load over its frames' own, in rho g V."""
        manager = mx.load_scene(path, False)

        def loads():
            sensor = manager.current_scene().find_object("Cube loads")
            return np.array([sensor.get_statistic("Tot. Force Z", sensor.frame_to_seconds(f, True, False))
                             for f in range(first, frames + 1)])

        ran = loads()
        manager.post_process(first, frames, [], lambda: False, None)
        share = np.mean(ran - loads()) / (rest * GRAVITY * EDGE ** 3)
        gc.collect()
        mx.close_scene(manager)
        return share

    share_one, share_two = layer_share(one), layer_share(two)
    # In a release build 0.217 in one process (0.165 with the factors read from the re-sorted lists), 0.196-0.231 on
    # two workers over thirteen runs (0 before).
    assert share_one > 0.19, share_one
    assert 0.8 * share_one < share_two < 1.25 * share_one, (share_one, share_two)


def test_a_free_solid_across_the_workers_split_moves_as_on_one_worker(mx, tmp_path):
    """A 0.2 m cube of 900 kg/m^3 dropped into the middle of a tank of liquid (spacing 0.05), the two workers' boxes
    following the particles, so that their split runs through the cube, which is one cell of samples. Each sample's
    force counts on the worker whose box holds it: before, the worker holding the cell's centre summed the whole
    cube, its far half from the other worker's remote copy alone, and the cube sank 0.3 spacings slower in 16 frames
    and was pushed sideways at 0.07 m/s."""
    frames = 16
    spacing = 0.05

    def run(workers):
        folder = tmp_path / f"on{workers}"
        manager = mx.new_scene()
        scene = manager.current_scene()
        liquid = scene.create_object("Merix Solver", "Liquid")
        source = scene.create_object("Volume Source", "Block")
        tank = scene.create_object("Box", "Tank")
        cube = scene.create_object("Cuboid", "Cube")
        put(liquid, "spacing", spacing)
        put(tank, "scale", (0.6, 0.6, 0.6))
        put(tank, "position", (0.0, 0.0, 0.3))
        put(source, "scale", (0.6, 0.6, 0.3))
        put(source, "position", (0.0, 0.0, 0.15))
        put(cube, "scale", (0.2, 0.2, 0.2))
        put(cube, "position", (0.0, 0.0, 0.4))
        put(cube, "density", 900.0)
        put(cube, "rigid type", "dynamic")
        del liquid, source, tank, cube, scene
        path = save_and_close(mx, manager, "cube", folder)
        done, _ = launch(workers, [path, 0, frames], env={"MERIX_MPI_RUN_BALANCE": "particles"})
        assert done.returncode == 0, done.stdout + done.stderr
        manager = mx.load_scene(path, False)
        cube = manager.current_scene().find_object("Cube")
        path_of = np.array([[cube.get_statistic(name, cube.frame_to_seconds(f, True, False))
                             for name in ("Position Z", "Linear Velocity X")] for f in range(frames + 1)])
        del cube
        gc.collect()
        mx.close_scene(manager)
        return path_of

    one, two = run(1), run(2)
    assert one[-1, 0] < 0.4 - 2.0 * spacing, one[:, 0]
    # 0.3 spacings and 0.07 m/s before; 0.009 spacings and 0.013 m/s in a release build. The sideways speed of a cube
    # dropped into the middle is the tank's own chaos once it rocks on the liquid (from frame 12): one process's runs
    # from drops a micrometre or two apart part by 0.019 m/s at frame 16, and two workers' runs from those drops lie
    # 0.005-0.017 m/s off their one process's, as they did before the remote copy held the particles' accelerations.
    assert np.max(np.abs(two[:, 0] - one[:, 0])) < 0.05 * spacing, (one[:, 0], two[:, 0])
    assert np.max(np.abs(two[:, 1] - one[:, 1])) < 0.03, (one[:, 1], two[:, 1])


def test_crates_resting_in_the_liquid_on_either_workers_side_rest_as_on_one_worker(mx, tmp_path):
    """Two 0.15 m crates of 2,500 kg/m^3 dropped into a long tank of liquid (spacing 0.05), one 0.45 m each side of
    its middle, where the two workers' boxes, following the particles, split it: each crate lies wholly in one box.
    A crate's contacts count on the worker whose box holds each sample, where the liquid around it tells a wet
    contact, one that keeps a liquid layer under the crate. Before, the worker holding the centre of the crate's
    cell of samples (which lies outside the crate) counted them all: for the crate in the other box it saw no liquid,
    read the contact dry and let that crate sink through the layer onto the floor, 0.44 spacings up instead of
    1.15."""
    frames = 24
    spacing = 0.05
    edge = 0.15
    names = ("Left", "Right")

    def run(workers):
        folder = tmp_path / f"on{workers}"
        manager = mx.new_scene()
        scene = manager.current_scene()
        crates = [scene.create_object("Cuboid", name) for name in names]
        liquid = scene.create_object("Merix Solver", "Liquid")
        source = scene.create_object("Volume Source", "Block")
        tank = scene.create_object("Box", "Tank")
        put(liquid, "spacing", spacing)
        put(tank, "scale", (1.4, 0.4, 0.4))
        put(tank, "position", (0.0, 0.0, 0.2))
        put(source, "fill method", "uniform")
        put(source, "fill type", "outside")
        put(source, "scale", (1.4, 0.4, 0.2))
        put(source, "position", (0.0, 0.0, 0.1))
        for crate, x in zip(crates, (-0.45, 0.45)):
            put(crate, "scale", (edge, edge, edge))
            put(crate, "position", (x, 0.0, 0.3))
            put(crate, "density", 2500.0)
            put(crate, "rigid type", "dynamic")
        # The source leaves out the crates alone.
        for solid in (*crates, tank):
            try:
                mx.disconnect_objects(solid, source, "TriangleMesh", "TriangleMesh")
            except RuntimeError:
                pass
        for crate in crates:
            mx.connect_objects(crate, source, "TriangleMesh", "TriangleMesh")
        connect(mx, source, liquid)
        del crates, liquid, source, tank, scene
        path = save_and_close(mx, manager, "crates", folder)
        done, _ = launch(workers, [path, 0, frames], env={"MERIX_MPI_RUN_BALANCE": "particles"})
        assert done.returncode == 0, done.stdout + done.stderr
        manager = mx.load_scene(path, False)
        bottoms = []
        for name in names:
            crate = manager.current_scene().find_object(name)
            bottoms.append((crate.get_statistic("Position Z", crate.frame_to_seconds(frames, True, False))
                            - 0.5 * edge) / spacing)
            del crate
        gc.collect()
        mx.close_scene(manager)
        return np.array(bottoms)

    one, two = run(1), run(2)
    # On one worker both rest on the liquid layer, 1.145 spacings up; a dry contact rests 0.4 up.
    assert np.all((1.0 < one) & (one < 1.3)), one
    # 0.70 spacings off for one crate before (0.44 up); 0.003 in a release build.
    assert np.max(np.abs(two - one)) < 0.1, (one, two)


def build_crate_scene(mx, folder, place, solver=None):
    """A dynamic crate and a liquid in a Box tank, as a user sets them up: "over the liquid", a 0.15 m crate of
    2,500 kg/m^3 0.125 m above 0.8 m of liquid (spacing 0.05) in a tank of 0.4 x 0.4 m, so that a third worker's box
    holds air alone; "near the floor", a 0.1 m crate of 600 kg/m^3 at z 0.08 beside a 0.2 m block of liquid (spacing
    0.04) at z 0.3 in a default Box, where worker 0's box holds no particle at the first step. `solver` names the
    liquid's "solver type" when given."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    crate = scene.create_object("Cuboid", "Crate")
    if solver:
        put(liquid, "solver type", solver)
    if place == "over the liquid":
        put(liquid, "spacing", 0.05)
        put(tank, "scale", (0.4, 1.4, 0.4))
        put(tank, "position", (0.0, 0.0, 0.7))
        put(source, "scale", (0.4, 0.4, 0.8))
        put(source, "position", (0.0, 0.0, 0.4))
        edge, centre, density = 0.15, (0.0, 0.0, 1.0), 2500.0
    else:
        put(liquid, "spacing", 0.04)
        put(source, "scale", (0.2, 0.2, 0.2))
        put(source, "position", (0.0, 0.0, 0.3))
        edge, centre, density = 0.1, (0.1, 0.0, 0.08), 600.0
    put(crate, "scale", (edge, edge, edge))
    put(crate, "position", centre)
    put(crate, "density", density)
    put(crate, "rigid type", "dynamic")
    connect(mx, source, liquid)
    del liquid, source, tank, crate, scene
    return save_and_close(mx, manager, "crate", folder)


def crate_run(mx, path, frames):
    """The crate's height at every frame, and the liquid's IDs at the last."""
    manager = mx.load_scene(path, False)
    crate = manager.current_scene().find_object("Crate")
    heights = np.array([crate.get_statistic("Position Z", crate.frame_to_seconds(f, True, False))
                        for f in range(frames + 1)])
    del crate
    gc.collect()
    mx.close_scene(manager)
    _, ids = liquid_at(mx, path, frames)
    return heights, ids


@pytest.mark.parametrize("place, workers, solver", [("over the liquid", 3, None), ("over the liquid", 4, None),
                                                    ("near the floor", 2, None), ("near the floor", 3, None),
                                                    ("over the liquid", 2, "DFV/DIP")])
def test_a_dynamic_crate_runs_on_every_worker_count_as_on_one_worker(mx, tmp_path, place, workers, solver):
    """A worker whose box held no liquid particle (air above the liquid, or a block not yet in its box at the first
    step) asked for no exchange of the pressure solve's corrections next to a free solid, which its neighbour sent:
    its next halo exchange met that message, three times the size it expected, and the run failed at its first step
    with MPI_ERR_TRUNCATE or had a worker's heap written past a 1,536-byte buffer (SIGSEGV, "malloc(): invalid
    size"). Every receive now takes the message's size first and refuses one of another size; the workers agree on
    the exchanges, and the crate moves as on one worker. With the divergence-free solve one worker went on iterating
    for its own share of the pressure change where the whole liquid's had settled, and the two workers' exchanges
    parted ("Received 4608 bytes from rank 0 where 1536 were expected." at frame 2): all decide from the reduced
    statistic now."""
    frames = 3
    one = build_crate_scene(mx, tmp_path / "one", place, solver)
    run, _ = launch(1, [one, 0, frames])
    assert run.returncode == 0, run.stdout + run.stderr
    several = copy_of(one, tmp_path / "several")
    run, _ = launch(workers, [several, 0, frames], env={"MERIX_MPI_RUN_BALANCE": "particles"})
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"Done simulating {frames} frames." in run.stdout
    assert "Received" not in run.stderr and "MPI error" not in run.stderr, run.stderr
    assert frame_info(several) == (0, frames)
    (reference, reference_ids), (heights, ids) = crate_run(mx, one, frames), crate_run(mx, several, frames)
    assert len(ids) == len(np.unique(ids)) == len(reference_ids) > 0
    # Both crates fall through these frames, before any liquid reaches them.
    assert np.max(np.abs(heights - reference)) < 0.005, (reference, heights)
    assert abs(heights[-1] - heights[0]) > 0.005, heights


def test_a_crate_sinking_through_the_workers_split_sinks_as_on_one_worker(mx, tmp_path):
    """The crate over the liquid on two workers, whose boxes split the column of liquid across its height: the crate
    sinks through the split. The liquid's forces on the crate's samples near the split come partly from the other
    worker's particles (the remote copy), which gave them with plain kernel gradients where that worker's rows are
    corrected next to the free solid, and without the rise of the samples' pressure along each particle's
    acceleration, which the remote copy did not hold: the crate sank more slowly while it crossed the split. Both
    runs go on from one process's frame taken just before the crate reaches the split, so that they part only by
    what the split changes: the sums' order alone parts them by tens of micrometres over ten frames, where a run
    from frame 0 grows them into millimetres (one process's own runs from starts a micrometre apart part by 5 mm at
    frame 30). Before, it lagged 1.9 mm at frame 30 (0.066 mm now, release build)."""
    start, frames = 20, 30
    one = build_crate_scene(mx, tmp_path / "one", "over the liquid")
    run, _ = launch(1, [one, 0, start])
    assert run.returncode == 0, run.stdout + run.stderr
    two = copy_of(one, tmp_path / "two")
    run, _ = launch(1, [one, start, frames])
    assert run.returncode == 0, run.stdout + run.stderr
    run, _ = launch(2, [two, start, frames], env={"MERIX_MPI_RUN_BALANCE": "particles"})
    assert run.returncode == 0, run.stdout + run.stderr
    (reference, _), (heights, _) = crate_run(mx, one, frames), crate_run(mx, two, frames)
    # It sinks through the liquid, from above the split to below it.
    assert reference[-1] < 0.35 < reference[start], reference
    assert np.max(np.abs(heights - reference)) < 0.0003, heights - reference


def test_a_cube_driven_into_the_tanks_wall_keeps_the_liquid_inside_on_two_workers(mx, tmp_path):
    """A scripted 0.15 m cube driven at 3 m/s through 0.2 m of liquid (spacing 0.025) until its face lies on a Box's
    wall, its bottom a spacing over the floor, on two workers: the liquid squeezed out of the closing gap leaves
    along it and over the open top, none through the wall or the floor where they meet under the cube, and none is
    lost. Each worker keeps its own particles between the solids' faces from the samples they list, whichever
    worker's box the gap lies in."""
    spacing, edge, length, width, height, start, speed, frames = 0.025, 0.15, 0.5, 0.4, 0.5, -0.1, 3.0, 8
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    block = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    cube = scene.create_object("Cuboid", "Cube")
    put(liquid, "spacing", spacing)
    put(tank, "scale", (length, height, width))
    put(tank, "position", (0.0, 0.0, 0.5 * height))
    put(block, "scale", (length, width, 0.2))
    put(block, "position", (0.0, 0.0, 0.1))
    put(cube, "scale", (edge, edge, edge))
    put(cube, "rigid type", "scripted")
    end = 0.5 * length - 0.5 * edge
    cube.set_keyframes("positionX", [(0.0, start, "Linear"), ((end - start) / speed, end, "Linear")], False)
    put(cube, "position", (start, 0.0, 0.5 * edge + spacing))
    del liquid, block, tank, cube, scene
    path = save_and_close(mx, manager, "gap", tmp_path / "gap")
    run, _ = launch(2, [path, 0, frames], env={"MERIX_MPI_RUN_BALANCE": "particles"})
    assert run.returncode == 0, run.stdout + run.stderr
    first, _ = liquid_at(mx, path, 0)
    x, ids = liquid_at(mx, path, frames)
    assert len(ids) == len(np.unique(ids)) == len(first) > 2000
    tolerance = 0.25 * spacing
    outside = (np.abs(x[:, 0]) > 0.5 * length + tolerance) | (np.abs(x[:, 1]) > 0.5 * width + tolerance)
    outside |= x[:, 2] < -tolerance
    # Over the rim a particle is splash.
    outside &= x[:, 2] < height
    assert int(outside.sum()) == 0, x[outside] / spacing


@pytest.mark.parametrize("workers", [2, 3])
def test_the_workers_wait_with_worker_0_for_another_processs_change_of_the_stored_data(mx, tmp_path, workers):
    """Another process holds the folder with a change of its stored data under way (a long save-as in place) as the
    run starts: worker 0 waits for it, as it says, and the others wait with it, told so, past three of their
    time-outs. They once gave up in "Sharing the recovery of the stored data" after one time-out, blaming worker 0
    ("worker 0 of 3 stopped answering"), which had only waited for the other process."""
    from test_saved_data_faults import start_holder
    path = build_and_save(mx, tmp_path / "run")
    mark = os.path.join(os.path.splitext(path)[0], "stored_data.journal")
    release = tmp_path / "release"
    holder, pid, _ = start_holder(tmp_path, tmp_path / "holder", f"mx.load_scene({path!r}, False)",
                                  f"assert manager.save_scene(); open({mark!r}, 'w').write("
                                  "'Merix stored data change 1\\nwhat crop\\nprefix __crop__\\n')", release)
    timeout = 2
    run = None
    try:
        run = subprocess.Popen(launch_command(workers, [path, 0, FRAMES]),
                               env=child_env({"MERIX_MPI_RUN_TIMEOUT": str(timeout)}), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        time.sleep(3.5 * timeout)
        release.touch()
        holder.wait(timeout=60)
        out, err = run.communicate(timeout=300)
    finally:
        release.touch()
        if run and run.poll() is None:
            run.kill()
    text = out + run_account(err)
    assert run.returncode == 0, text
    assert f"Done simulating {FRAMES} frames." in out, text
    assert f"holds a change of its stored data under way in process {pid} " in text, text
    assert text.count(f"Worker 0 waits for another process: The data folder") == workers - 1, text
    assert "stopped answering" not in text and "failed" not in text, text
    assert frame_info(path) == (0, FRAMES)
    assert not os.path.exists(mark)


@pytest.mark.parametrize("workers, block", [(3, BLOCK), (4, 1)])
def test_more_workers_end_with_the_particles_and_ids_of_one(mx, tmp_path, single, workers, block):
    """Three workers split the block once along x and once along y; four share a single particle, so that three hold
    none. (A frame change used to rebuild the default tree under the run, and the next hand-over dropped the
    particles a worker then held beyond the support radius of its box.)"""
    reference = single if block == BLOCK else run_on_one_worker(mx, tmp_path / "single", block)
    distributed = copy_of(reference, tmp_path / "shared")
    run, _ = launch(workers, [distributed, 0, FRAMES])
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"on {workers} worker(s)" in run.stdout
    a, ids_a = liquid_at(mx, reference, FRAMES)
    b, ids_b = liquid_at(mx, distributed, FRAMES)
    assert len(b) == len(a) == block ** 3
    # Added particles take their IDs in worker order: the same IDs, each once, though not on the same particles.
    assert np.array_equal(np.sort(ids_b), np.sort(ids_a))
    assert np.abs(a.mean(axis=0) - b.mean(axis=0)).max() < 1e-4 * max(TANK)
    assert abs(a[:, 0].max() - b[:, 0].max()) < 0.1 * SPACING


@pytest.mark.parametrize("offset", [20000.0, 10000.0])
def test_a_scene_far_from_the_origin_ends_with_the_particles_and_ids_of_one_worker(mx, tmp_path, offset):
    """The block 20 km out in x, and across x = 10 km, where the workers' outer faces once lay (two workers held
    nothing, or lost particles at the face, and the run reported success). Positions there step by 2 mm, so the
    scene takes a spacing of 0.5 m, the finest that runs 20 km out."""
    spacing = 0.5
    reference = run_on_one_worker(mx, tmp_path / "single", offset=offset, spacing=spacing)
    distributed = copy_of(reference, tmp_path / "shared")
    run, _ = launch(2, [distributed, 0, FRAMES])
    assert run.returncode == 0, run.stdout + run.stderr
    lines = [line for line in run.stdout.splitlines() if line.startswith("frame ")]
    counts = [int(word) for word in lines[-1].split("particles per worker")[1].split(",")[0].split()]
    assert sum(counts) == BLOCK ** 3 and min(counts) > 0, lines[-1]
    for frame in (0, FRAMES):
        a, ids_a = liquid_at(mx, reference, frame)
        b, ids_b = liquid_at(mx, distributed, frame)
        assert len(b) == len(a) == BLOCK ** 3, frame
        assert np.array_equal(np.sort(ids_b), np.sort(ids_a)), frame
        assert abs(b[:, 0].mean() - (offset + 0.05 * spacing / SPACING)) < 5 * spacing, frame


def test_a_scene_just_inside_the_precision_of_positions_gives_the_result_at_the_origin(mx, tmp_path, single):
    """1000 m out at the spacing of 0.02 m positions step by 61 µm, just below 1/256 of the spacing (from 1024 m
    on they step by 122 µm): two workers there end as one worker at the origin within the tolerance of the
    worker-count comparison."""
    offset = 1000.0
    path = build_and_save(mx, tmp_path / "far", offset=offset)
    run, _ = launch(2, [path, 0, FRAMES])
    assert run.returncode == 0, run.stdout + run.stderr
    a, ids_a = liquid_at(mx, single, FRAMES)
    b, ids_b = liquid_at(mx, path, FRAMES)
    b[:, 0] -= offset
    assert len(b) == len(a) == BLOCK ** 3
    assert np.array_equal(np.sort(ids_b), np.sort(ids_a))
    assert np.abs(a.mean(axis=0) - b.mean(axis=0)).max() < 1e-4 * max(TANK)
    assert abs(a[:, 0].max() - b[:, 0].max()) < 0.1 * SPACING


@pytest.mark.parametrize("workers, offset", [(1, 100000.0), (2, 1100.0), (3, 300000.0)])
def test_a_scene_beyond_the_precision_of_positions_is_refused_before_it_runs(mx, tmp_path, workers, offset):
    """Far out the positions' steps grow to a good part of the spacing: at 100 km particles once ended outside
    their tank and at 300 km they did not move, each run reported as a success."""
    path = build_and_save(mx, tmp_path / "far", offset=offset)
    data = os.path.join(os.path.dirname(path), "block")
    before = sorted(name for _, _, names in os.walk(data) for name in names)
    run, _ = launch(workers, [path, 0, FRAMES], timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    refusal = (f'"Liquid" cannot run this far from the origin: "Block" reaches {offset + 0.15:.0f} m along an axis, '
               'where its particle positions, single-precision numbers, step by ')
    for worker in range(workers):
        assert f"merix_mpi_run: worker {worker} of {workers} failed: {refusal}" in run.stderr, run.stderr
    assert ("of its spacing of 0.02 m, so the run would not be the one at the origin. At this spacing a scene runs "
            "up to 1024 m from the origin along any axis" in run.stderr)
    assert "Simulating frames" not in run.stdout
    assert "Done simulating" not in run.stdout
    assert sorted(name for _, _, names in os.walk(data) for name in names) == before


def test_a_script_is_refused_a_scene_beyond_the_precision_of_positions(mx, tmp_path, capsys):
    """Refused before the run announces itself: nothing started."""
    path = build_and_save(mx, tmp_path / "far", offset=100000.0)
    manager = mx.load_scene(path, False)
    try:
        capsys.readouterr()
        with pytest.raises(RuntimeError, match='"Liquid" cannot run this far from the origin: "Block" reaches '
                                               '100000 m along an axis'):
            manager.simulate(0, 1, lambda: False, None)
        out = capsys.readouterr().out
        assert "Started simulation" not in out and "cannot run this far" in out, out
    finally:
        mx.close_scene(manager)


def test_a_scene_missing_on_one_worker_ends_every_worker_with_its_cause(mx, tmp_path, single):
    run_folder = copy_of(single, tmp_path / "run")
    missing = tmp_path / "elsewhere" / "block.mxscene"
    # Worker 1 is given a path without the scene, as a node without the shared folder would be.
    wrapper = 'if [ "$OMPI_COMM_WORLD_RANK" = 1 ]; then exec "$1" "$3" "${@:4}"; else exec "$1" "$2" "${@:4}"; fi'
    run, seconds = launch(2, [run_folder, missing, 0, FRAMES], wrapper=wrapper, timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    assert f'merix_mpi_run: worker 1 of 2 failed: Cannot open the scene file "{missing}": it does not exist.' \
        in run.stderr
    assert "merix_mpi_run: worker 0 of 2 stopped because worker 1 failed." in run.stderr
    assert "the run failed on 1 of 2 worker(s)" in run.stderr
    # Reported once, by worker 0; nothing waited for the minute of the time-out.
    assert run.stderr.count("worker 1 of 2 failed") == 1
    assert seconds < 45, seconds


# Root reads a file of mode 000: the workers drop the two capabilities that let it.
WITHOUT_READ_OVERRIDE = ('exec setpriv --inh-caps=-dac_override,-dac_read_search '
                         '--bounding-set=-dac_override,-dac_read_search "$@"')


def read_override_can_be_dropped():
    return shutil.which("setpriv") is not None and subprocess.run(
        ["bash", "-c", WITHOUT_READ_OVERRIDE, "worker", "true"], capture_output=True).returncode == 0


@pytest.mark.parametrize("kind, cause", [
    ("missing", "it does not exist."),
    ("folder", "it is a folder."),
    ("unreadable", "it cannot be read (Permission denied)."),
    # A reader of a FIFO would wait for a writer without end: refused at once.
    ("FIFO", "it is a FIFO, not a regular file."),
])
def test_a_scene_file_that_cannot_be_opened_fails_every_worker_with_its_cause(tmp_path, kind, cause):
    path = tmp_path / "scene.mxscene"
    wrapper = None
    if kind == "folder":
        path.mkdir()
    elif kind == "FIFO":
        os.mkfifo(path)
    elif kind == "unreadable":
        path.write_text("<scene/>")
        path.chmod(0)
        if os.geteuid() == 0:
            if not read_override_can_be_dropped():
                pytest.skip("root reads every file, and setpriv cannot drop that here")
            wrapper = WITHOUT_READ_OVERRIDE
    run, seconds = launch(2, [path], wrapper=wrapper, timeout=60)
    assert run.returncode == 1, run.stdout + run.stderr
    for rank in (0, 1):
        assert f'merix_mpi_run: worker {rank} of 2 failed: Cannot open the scene file "{path}": {cause}\n' \
            in run.stderr, run.stderr
    assert "the run failed on 2 of 2 worker(s)" in run.stderr
    assert seconds < 30, seconds


def assert_an_expected_stop(run):
    """A run that another worker's failure or silence stopped reads as such, not as a crash of the others (the scene
    has no rigid body whose exchange could have anything to say)."""
    text = run.stdout + run.stderr
    for crash in ["Unhandled exception", "for support", "rigid-body neighbour exchange", "terminate called",
                  "Aborted", "Shutting down as requested"]:
        assert crash not in text, text


@pytest.mark.parametrize("failing", [1, 0])
def test_a_worker_that_fails_in_a_step_ends_the_run_and_the_listed_frames_stay(mx, tmp_path, failing):
    """Worker 1 fails, or worker 0, which writes the frames and still reports the outcome."""
    path = build_and_save(mx, tmp_path / "run", sensor=True)
    run, seconds = launch(2, [path, 0, 6], env={"MERIX_MPI_RUN_FAULT": f"{failing}:2"}, timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    assert (f"merix_mpi_run: worker {failing} of 2 failed: MERIX_MPI_RUN_FAULT: the step after frame 2 fails here."
            in run.stderr)
    assert f"merix_mpi_run: worker {1 - failing} of 2 stopped because worker {failing} failed." in run.stderr
    assert "Done simulating" not in run.stdout
    assert seconds < 45, seconds
    assert_an_expected_stop(run)
    # A sensor that reads particles cannot update between frames of a distributed run: said once.
    assert (run.stdout + run.stderr).count("Not all sensors support substep updates in MPI mode") == 1
    first, last = frame_info(path)
    assert first == 0 and 2 <= last < 6, (first, last)
    for frame in range(first, last + 1):
        positions, ids = liquid_at(mx, path, frame)
        assert len(positions) == BLOCK ** 3, frame
        assert len(np.unique(ids)) == BLOCK ** 3, frame


def data_bytes(path):
    """Every file of the scene's data folder but its lock file, by its path inside the folder."""
    data = os.path.join(os.path.dirname(path), os.path.splitext(os.path.basename(path))[0])
    files = {}
    for root, _, names in os.walk(data):
        for name in names:
            if name != "scene.lock":
                with open(os.path.join(root, name), "rb") as file:
                    files[os.path.relpath(os.path.join(root, name), data)] = file.read()
    return files


@pytest.mark.parametrize("workers, failing, first", [(1, 0, 0), (2, 1, 0), (2, 0, 0), (2, 1, 1)])
def test_a_run_that_fails_in_its_first_step_leaves_the_frames_after_its_start_as_they_were(mx, tmp_path, single,
                                                                                          workers, failing, first):
    """A run over stored frames from the scene's start or a middle frame whose first step fails on a worker: it saves
    its start frame again and then stops before it has saved a new frame. It once removed the frames after its start
    as it started, so that a failed run from frame 0 over a folder holding a run lost every frame but the first."""
    path = copy_of(single, tmp_path / "failing")
    before = data_bytes(path)
    run, _ = launch(workers, [path, first, FRAMES + 2], env={"MERIX_MPI_RUN_FAULT": f"{failing}:{first}"},
                    timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    assert (f"MERIX_MPI_RUN_FAULT: the step after frame {first} fails here." in run.stderr
            and "Done simulating" not in run.stdout), run.stdout + run.stderr
    assert (f"The run saved no frame after frame {first}: the frames stored after it stay as they were."
            in run.stdout + run.stderr), run.stdout + run.stderr
    assert data_bytes(path) == before
    # A run that saves its first frame replaces them as before.
    run, _ = launch(workers, [path, first, first + 1], timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    assert frame_info(path) == (0, first + 1)


STOP_AFTER = 2


@pytest.mark.parametrize("target, stop, output", [
    # What a scheduler's time limit or scancel sends to the launcher, which passes it on to every worker.
    ("launcher", signal.SIGTERM, "stderr in a file"),
    # Ctrl-C at a terminal: the launcher's process group, whose SIGINT the launcher passes on as SIGTERM; the run
    # still tells it as SIGINT.
    ("launcher's group", signal.SIGINT, "stderr in a file"),
    # A terminal that hangs up: its job's group, whose SIGHUP the relays hand on too.
    ("launcher's group", signal.SIGHUP, "stderr in a file"),
    # Ctrl-C reaching one worker only: the other stops after the same step.
    ("worker 1", signal.SIGINT, "stderr in a file"),
    # Ctrl-C to the program started without the launcher, on one worker.
    ("alone", signal.SIGINT, "stderr in a file"),
    # Ctrl-C pressed twice: the launcher ends at once at the second, before the workers have finished their step;
    # the account still reaches the launcher's standard error, a file opened as `2> file` opens it (the launcher
    # writes at its own position there), or one file with its standard output (`> file 2>&1`).
    ("launcher's group twice", signal.SIGINT, "stderr in a file"),
    ("launcher's group twice", signal.SIGINT, "one file"),
    # Ctrl-C as the last frame is written, once and twice: the run is complete, which the first worker says beside
    # its "Done" line, and that line reaches the launcher's standard output once, even from a launcher that ended at
    # once (it was told twice when the launcher had forwarded it before the signal).
    ("launcher's group at the end", signal.SIGINT, "stderr in a file"),
    ("launcher's group twice at the end", signal.SIGINT, "stderr in a file"),
    ("launcher's group twice at the end", signal.SIGINT, "one file"),
])
def test_a_signal_stops_every_worker_after_a_step_with_the_frames_whole_and_the_lock_released(mx, tmp_path, single,
                                                                                             target, stop, output):
    program, launcher = tools()
    path = copy_of(single, tmp_path / "stopped")
    # Each worker leaves its process id where the test finds it, and goes on as the program itself.
    wrapper = f'echo $$ > {tmp_path}/pid.$OMPI_COMM_WORLD_RANK; exec "$@"'
    at_end = target.endswith("at the end")
    last = STOP_AFTER if at_end else 1000
    command = [program, path, "0", str(last)]
    if target != "alone":
        command = [launcher, *LAUNCH, "-n", "2", "bash", "-c", wrapper, "worker", *command]
    one_file = output == "one file"
    trigger = f"frame {STOP_AFTER:5d} of"

    def send_stop(process):
        if target.startswith("launcher's group"):
            os.killpg(process.pid, stop)
            if "twice" in target:
                time.sleep(0.2)
                os.killpg(process.pid, stop)
        else:
            os.kill(int((tmp_path / "pid.1").read_text()) if target == "worker 1" else process.pid, stop)

    # Truncated, as `2> file` opens it: the launcher writes at its own position.
    with open(tmp_path / "stderr", "w+") as errors:
        # In a session of its own, as a shell starts a job: the group is the launcher's alone. Without input, which
        # makes the launcher's event library warn less often (LAUNCHER_EVENT_WARNING).
        process = subprocess.Popen(command, env=child_env(), stdin=subprocess.DEVNULL,
                                   stdout=errors if one_file else subprocess.PIPE, stderr=errors, text=True,
                                   start_new_session=True)
        try:
            out = []
            if one_file:
                deadline = time.monotonic() + 60
                while trigger not in (tmp_path / "stderr").read_text():
                    assert process.poll() is None and time.monotonic() < deadline, "the run did not reach the frame"
                    time.sleep(0.01)
                send_stop(process)
            else:
                for line in process.stdout:
                    out.append(line)
                    if line.startswith(trigger):
                        send_stop(process)
                        break
                out.append(process.stdout.read())
            process.wait(timeout=60)
            if target != "alone":
                # The workers may outlive a launcher that ended at once.
                workers = [int((tmp_path / f"pid.{rank}").read_text()) for rank in range(2)]
                for _ in range(600):
                    if not any(os.path.exists(f"/proc/{pid}") for pid in workers):
                        break
                    time.sleep(0.05)
                else:
                    pytest.fail("the workers did not end")
        finally:
            process.kill()
        errors.seek(0)
        stderr = errors.read()
    if one_file:
        out = [stderr]
    stdout = "".join(out)
    assert process.returncode == 1, stdout + stderr
    name = signal.Signals(stop).name
    if at_end:
        # Told with the last frame, or after it when the signal came later than the workers' last agreement.
        told = re.findall(rf"merix_mpi_run: {name} came (with the last frame: the run is complete, every frame to "
                          rf"{last} is written|after the last frame: the run is complete)\.", stderr)
        assert len(told) == 1, stdout + stderr
        assert stdout.count(f"Done simulating {last} frames.") == 1, stdout + stderr
        if one_file:
            assert stdout.index(f"Done simulating {last} frames.") < stdout.index(told[0]), stdout
        assert "stopped by" not in stderr and "failed" not in run_account(stderr), stderr
        assert frame_info(path) == (0, last)
        assert [root for root, _, names in os.walk(os.path.dirname(path)) if "scene.lock" in names] == []
        positions, ids = liquid_at(mx, path, last)
        assert len(positions) == len(np.unique(ids)) == BLOCK ** 3
        return
    stopped = re.findall(rf"merix_mpi_run: the run was stopped by {name} after frame (\d+) of 1000\.", stderr)
    assert len(stopped) == 1, stdout + stderr
    assert "Done simulating" not in stdout
    assert "failed" not in run_account(stderr), stderr
    # The frames up to the one named are listed and whole, and the next run may take the folder.
    first, last = frame_info(path)
    assert first == 0 and last == int(stopped[0]) >= STOP_AFTER, (first, last, stopped)
    locks = [root for root, _, names in os.walk(os.path.dirname(path)) if "scene.lock" in names]
    assert locks == []
    for frame in (STOP_AFTER, last):
        positions, ids = liquid_at(mx, path, frame)
        assert len(positions) == len(np.unique(ids)) == BLOCK ** 3, frame


@pytest.mark.parametrize("pipeline, stop", [
    # Ctrl-C twice at a pipeline through tee, which the README's -i keeps reading until the workers are done.
    pytest.param("2>&1 | tee -i {log} > /dev/null", signal.SIGINT, id="tee -i, Ctrl-C twice"),
    # A reader that goes away: the launcher ends the job as after SIGTERM, and the line reaches the standard error.
    pytest.param("2> {log} | head -n 3 > /dev/null", signal.SIGTERM, id="head"),
])
def test_a_pipeline_stops_the_run_and_keeps_the_stop_line_as_the_readme_says(mx, tmp_path, single, pipeline, stop):
    """What the README says of pipelines, run as a shell runs them: Ctrl-C reaches every program of the pipeline (a
    plain tee ends with it, and the stop line, which comes after the step, was kept nowhere), and a reader of the
    launcher's output that goes away ends the run."""
    program, launcher = tools()
    path = copy_of(single, tmp_path / "piped")
    log = tmp_path / "log"
    wrapper = f'echo $$ > {tmp_path}/pid.$OMPI_COMM_WORLD_RANK; exec "$@"'
    run = shlex.join([launcher, *LAUNCH, "-n", "2", "bash", "-c", wrapper, "worker", program, path, "0", "1000"])
    script = f"{run} {pipeline.format(log=shlex.quote(str(log)))}; echo ${{PIPESTATUS[0]}} > {tmp_path}/status"
    # A session of its own, whose group is the pipeline's, as a terminal's Ctrl-C reaches a shell's job.
    shell = subprocess.Popen(["bash", "-c", script], env=child_env(), stdin=subprocess.DEVNULL,
                             start_new_session=True)
    try:
        if stop == signal.SIGINT:
            deadline = time.monotonic() + 60
            while not log.exists() or f"frame {STOP_AFTER:5d} of" not in log.read_text():
                assert shell.poll() is None and time.monotonic() < deadline, "the run did not reach the frame"
                time.sleep(0.01)
            os.killpg(shell.pid, stop)
            time.sleep(0.2)
            os.killpg(shell.pid, stop)
        shell.wait(timeout=60)
        for rank in range(2):
            for _ in range(600):
                if not os.path.exists(f"/proc/{int((tmp_path / f'pid.{rank}').read_text())}"):
                    break
                time.sleep(0.05)
            else:
                pytest.fail("the workers did not end")
    finally:
        if shell.poll() is None:
            os.killpg(shell.pid, signal.SIGKILL)
    text = log.read_text()
    # After its reader went away the launcher at times ends by a SIGPIPE of its own (128 + 13).
    assert (tmp_path / "status").read_text().strip() in (["1"] if stop == signal.SIGINT else ["1", "141"]), text
    stopped = re.findall(rf"merix_mpi_run: the run was stopped by {stop.name} after frame (\d+) of 1000\.", text)
    assert len(stopped) == 1, text
    if stop == signal.SIGTERM:
        assert re.search(r"SIGPIPE detected on fd \d+ - aborting", text), text
    first, last = frame_info(path)
    assert first == 0 and last == int(stopped[0]) >= 2, (first, last, text)
    assert [root for root, _, names in os.walk(os.path.dirname(path)) if "scene.lock" in names] == []
    positions, ids = liquid_at(mx, path, last)
    assert len(positions) == len(np.unique(ids)) == BLOCK ** 3


@pytest.mark.parametrize("workers", [2, 3])
def test_a_frame_that_cannot_be_written_ends_every_worker_and_the_frames_before_it_stay(mx, tmp_path, workers):
    """A folder with a file in it where frame 3 goes. On two cores the gather still receives the other workers'
    particles when the write fails (worker 0 used to crash there)."""
    path = build_and_save(mx, tmp_path / "run")
    blocked = os.path.join(os.path.dirname(path), "block", "SimData", "FluidData", "Liquid", "000003.mxstate")
    os.makedirs(blocked)
    open(os.path.join(blocked, "kept"), "w").close()
    run, seconds = launch(workers, [path, 0, 5], cores="0,1", timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    assert "Segmentation fault" not in run.stdout + run.stderr
    assert (f"merix_mpi_run: worker 0 of {workers} failed: Writing solver data to disk failed for file location: "
            f"{blocked}" in run.stderr), run.stderr
    for worker in range(1, workers):
        assert f"merix_mpi_run: worker {worker} of {workers} stopped because worker 0 failed." in run.stderr
    assert "Done simulating" not in run.stdout
    assert seconds < 45, seconds
    assert os.listdir(blocked) == ["kept"]
    assert frame_info(path) == (0, 2)
    for frame in range(3):
        positions, ids = liquid_at(mx, path, frame)
        assert len(positions) == len(np.unique(ids)) == BLOCK ** 3, frame


# What the relay says of a worker stopped before or after the steps, where no time-out of the workers' own watches.
RELAY_TELLS = {
    "start": "while Open MPI started the job: it did not start",
    "setup": "while it set up the scene: it did not set up the scene",
    "end": "after its run had ended: it did not end",
    # Worker 0 once its run is complete, before its "Done" line: worker 1 names it in the relay's words.
    "done": "after its run had ended: it did not end",
}


def traced_checkpoints(text):
    """The lines of the waits' trace that a time-out writes to the log."""
    return [line for line in text.splitlines() if "Reached checkpoint" in line]


@pytest.mark.parametrize("workers, stopped, when, output", [
    (2, 1, "frame 2", "pipes"), (3, 0, "frame 2", "pipes"),
    (3, 2, "end", "pipes"), (2, 0, "end", "files"),
    (3, 0, "done", "one file"),
    (2, 0, "start", "pipes"), (3, 1, "start", "one file"),
    (3, 0, "setup", "pipes"), (2, 1, "setup", "files"),
])
def test_a_worker_that_stops_answering_ends_the_run_within_the_time_out(mx, tmp_path, workers, stopped, when,
                                                                       output):
    """A worker is stopped (SIGSTOP) once frame 2 is stored: the account names it after the time-out the run was
    given (worker 1 gives it when worker 0 is the stopped one), every worker ends, the stopped one too, and the
    frames listed stay whole. A stopped worker 0 was once blamed on the worker that only waited for it, and the run
    ended 17 s after the time-out. Stopped where no time-out of the workers' own watches, the job once waited for
    good: as Open MPI starts it (the others wait in Open MPI's start) and at the run's end (after the outcome
    exchange, going into MPI_Finalize); set-up stops ended 16 s after the time-out. There the worker's relay names
    it and ends the job, with every frame written, and its line reaches a launcher's output that is a truncated
    file too (it was written past the launcher there, and the launcher's next write covered it). Worker 0 stopped
    once every frame is written, before its "Done" line, made a complete run "failed" and, woken by the job's end,
    then said "Done": now worker 1 names it as after its run, and the woken worker 0 says nothing."""
    path = build_and_save(mx, tmp_path / "run")
    data = os.path.join(os.path.dirname(path), "block")
    before = {name: content for name, content in stored_bytes(data).items() if not name.endswith("scene.lock")}
    stored = os.path.join(data, "SimData", "MpiDomain_1", "000002.mxdomains")
    pid_file = tmp_path / "stopped.pid"
    stopped_at = tmp_path / "stopped.at"
    # The watcher stops the worker's own process (bash execs the program), or notes when the worker stopped itself,
    # and gives up after a minute.
    stop = ('[ -e "$STOP_AFTER" ] && { kill -STOP $$; touch "$STOPPED_AT"; break; }' if when == "frame 2" else
            'grep -q "^State:.*stopped" /proc/$$/status && { touch "$STOPPED_AT"; break; }')
    wrapper = (f'if [ "$OMPI_COMM_WORLD_RANK" = {stopped} ]; then echo $$ > "$STOP_PID"; ( for i in $(seq 1200); do '
               f'{stop}; sleep 0.05; done ) & fi; exec "$@"')
    timeout = 4
    env = {"MERIX_MPI_RUN_TIMEOUT": str(timeout), "STOP_AFTER": stored, "STOP_PID": str(pid_file),
           "STOPPED_AT": str(stopped_at)}
    if when in RELAY_TELLS:
        env["MERIX_MPI_RUN_FAULT"] = f"{stopped}:{when}"
    try:
        run, seconds = launch(workers, [path, 0, 8], env=env, wrapper=wrapper, timeout=120, session=True,
                              output=output)
        ended = time.time()
        # The launcher returns as it kills the worker, which may take a moment to go.
        wait_until_gone(pid_file)
    finally:
        if pid_file.exists():
            subprocess.run(["kill", "-KILL", pid_file.read_text().strip()], capture_output=True)
    lines = [line for line in run.stderr.splitlines() if line.startswith("merix_mpi_run: ")]
    waited = ended - stopped_at.stat().st_mtime
    if when in RELAY_TELLS:
        assert run.returncode == 137 if when == "done" else run.returncode != 0, run.stdout + run.stderr
        assert lines == [f"merix_mpi_run: worker {stopped} of {workers} stopped answering {RELAY_TELLS[when]} within "
                         f"the time-out of {timeout} s, and the job ends."], run.stderr
        if when == "done":
            # Worker 1 gives the account and ends the job with Open MPI's abort.
            assert "failed" not in run_account(run.stderr), run.stderr
        else:
            # Named before the launcher's own note of the killed worker.
            assert run.stderr.index(lines[0]) < run.stderr.index("exited on signal 9"), run.stderr
        # The relay looks every 0.2 s, and at the end gives the outcome exchange's own account 3 s first; it lets
        # the relays of workers stopped with its own speak for a second; the launcher takes a second or two more to
        # end the others (SIGTERM, then SIGKILL). Worker 1 waits 2 s beyond the time-out for a worker 0 that has
        # only its scene to close.
        assert timeout - 0.5 < waited < timeout + (10 if when in ("end", "done") else 7), (waited, run.stderr)
        if when not in ("end", "done"):
            # Nothing was run: the stored files are as they were (a killed worker 0 leaves its lock).
            assert "Done simulating" not in run.stdout
            after = {name: content for name, content in stored_bytes(data).items() if not name.endswith("scene.lock")}
            assert after == before
            return
        # Said before the stop, never after the account.
        assert run.stdout.count("Done simulating 8 frames.") == (1 if when == "end" else 0), run.stdout
        assert frame_info(path) == (0, 8)
        assert [root for root, _, names in os.walk(os.path.dirname(path)) if "scene.lock" in names] == []
        positions, ids = liquid_at(mx, path, 8)
        assert len(positions) == len(np.unique(ids)) == BLOCK ** 3
        return
    assert run.returncode == 1, run.stdout + run.stderr
    silent = (f"merix_mpi_run: worker {stopped} of {workers} stopped answering: no word from it within the time-out "
              f"of {timeout} s.")
    assert silent in lines, run.stderr
    assert f"merix_mpi_run: the run failed on 1 of {workers} worker(s)." in lines, run.stderr
    # The others only waited for it: none is blamed, and the stopped one adds nothing.
    others = [line for line in lines if line != silent and "the run failed" not in line]
    assert len(others) == workers - 1, run.stderr
    for line in others:
        assert not line.startswith(f"merix_mpi_run: worker {stopped} "), run.stderr
        # Each names the silent worker, in the user's words, not the engine's inner step it waited in.
        assert line.endswith(f" stopped waiting for the others: worker {stopped} stopped answering."), run.stderr
    assert "Done simulating" not in run.stdout
    assert_an_expected_stop(run)
    # The waits' trace is a few lines per worker, not a hundred above the account.
    assert len(traced_checkpoints(run.stdout + run.stderr)) <= 4 * workers, run.stderr
    # The time-out, a second of its grace, the wait for the silent worker's outcome and the abort: as soon for a
    # stopped worker 0 as for another, and well under the 17 s more it once took.
    assert waited < timeout + 10, (waited, run.stderr)
    assert seconds < 40, seconds
    first, last = frame_info(path)
    assert first == 0 and 2 <= last < 8, (first, last)
    positions, ids = liquid_at(mx, path, last)
    assert len(positions) == len(np.unique(ids)) == BLOCK ** 3


def test_a_worker_held_past_the_time_out_that_answers_late_ends_the_run_with_the_time_out(mx, tmp_path):
    """Worker 1 is held once it has opened the scene (MERIX_MPI_RUN_FAULT=1:hold: a sleep, which its relay leaves
    alone) for the time-out and 2 s more, then goes on. Worker 0's wait in the set-up runs out of time and its caller
    unwinds while the job's broadcast is still open; the late answer once let the job write into the frame it had
    left, and worker 0 crashed (AddressSanitizer: SEGV in the frame data's broadcast job). Now worker 0 tells its
    time-out, worker 1 finds that worker 0 gave up on it when it comes to its own wait (it ran all along, so only
    that tells it) and says it was the late one (it was once told it stopped because worker 0 failed), and the stored
    frames stay as they were."""
    path = build_and_save(mx, tmp_path / "run")
    data = os.path.join(os.path.dirname(path), "block")
    before = {name: content for name, content in stored_bytes(data).items() if not name.endswith("scene.lock")}
    timeout = 3
    run, seconds = launch(2, [path, 0, 8], env={"MERIX_MPI_RUN_TIMEOUT": str(timeout), "MERIX_MPI_RUN_FAULT": "1:hold"},
                          timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    lines = [line for line in run.stderr.splitlines() if line.startswith("merix_mpi_run: ")]
    assert len(lines) == 3, run.stderr
    assert lines == ["merix_mpi_run: worker 0 of 2 stopped waiting for the others: worker 1 did not answer within the "
                     "time-out.",
                     f"merix_mpi_run: worker 1 of 2 did not answer within the time-out of {timeout} s (it was "
                     "paused or too slow), and the others stopped waiting for it.",
                     "merix_mpi_run: the run failed on 1 of 2 worker(s)."], run.stderr
    assert_an_expected_stop(run)
    for crash in ["AddressSanitizer", "runtime error:", "Segmentation fault", "exited on signal"]:
        assert crash not in run.stdout + run.stderr, run.stdout + run.stderr
    assert "Done simulating" not in run.stdout
    after = {name: content for name, content in stored_bytes(data).items() if not name.endswith("scene.lock")}
    assert after == before
    assert [root for root, _, names in os.walk(os.path.dirname(path)) if "scene.lock" in names] == []
    # The time-out, its second of pause, the held worker's 2 s more and the outcome exchange.
    assert seconds < 30, seconds


def merix_lines(text):
    return [line for line in text.splitlines() if line.startswith("merix_mpi_run: ")]


def wait_until_gone(pid_file):
    """Waits a few seconds for the worker whose process id is in `pid_file` to end, as the launcher ends it; fails the
    test when it is left behind."""
    pid = int(pid_file.read_text())
    wait_for(lambda: process_state(pid) in ("", "Z"), f"the end of worker {pid}", 5)


def kill_if_left(pid_file):
    """Ends a stopped worker that a failed test left behind."""
    if pid_file.exists():
        subprocess.run(["kill", "-KILL", pid_file.read_text().strip()], capture_output=True)


@pytest.mark.parametrize("workers, paused", [(3, 1), (2, 0)])
def test_a_worker_paused_past_the_time_out_and_continued_is_named_as_the_late_one(mx, tmp_path, workers, paused):
    """A worker stopped (SIGSTOP) once frame 2 is stored and continued (SIGCONT) the time-out and 1.5 s later, as a
    paused virtual machine or a swap storm holds a node: the others' waits run out of time, and when it runs again it
    finds that they gave up on it. It was once told it stopped because of one of them ("worker 1 of 3 stopped because
    worker 2 failed."), which had only waited for it, and nothing named it; now it says it was the late one, also when
    it is worker 0, which gives the account. The frames listed stay whole."""
    path = build_and_save(mx, tmp_path / "run")
    stored = os.path.join(os.path.dirname(path), "block", "SimData", "MpiDomain_1", "000002.mxdomains")
    timeout = 4
    wrapper = (f'if [ "$OMPI_COMM_WORLD_RANK" = {paused} ]; then echo $$ > "$PAUSE_PID"; ( for i in $(seq 1200); do '
               f'[ -e "$STOP_AFTER" ] && {{ kill -STOP $$; sleep {timeout + 1.5}; kill -CONT $$; break; }}; '
               'sleep 0.05; done ) & fi; exec "$@"')
    env = {"MERIX_MPI_RUN_TIMEOUT": str(timeout), "STOP_AFTER": stored, "PAUSE_PID": str(tmp_path / "paused.pid")}
    try:
        run, seconds = launch(workers, [path, 0, 8], env=env, wrapper=wrapper, timeout=120, session=True)
        wait_until_gone(tmp_path / "paused.pid")
    finally:
        kill_if_left(tmp_path / "paused.pid")
    assert run.returncode == 1, run.stdout + run.stderr
    lines = merix_lines(run.stderr)
    late = (f"merix_mpi_run: worker {paused} of {workers} did not answer within the time-out of {timeout} s (it was "
            "paused or too slow), and the others stopped waiting for it.")
    assert lines.count(late) == 1, run.stderr
    assert lines[-1] == f"merix_mpi_run: the run failed on 1 of {workers} worker(s).", run.stderr
    # Each of the others says that it waited, or stopped for one that waited: none is blamed.
    others = lines[:-1]
    others.remove(late)
    assert len(others) == workers - 1, run.stderr
    for line in others:
        assert line.endswith(f" stopped waiting for the others: worker {paused} did not answer within the time-out."), \
            run.stderr
    assert "Done simulating" not in run.stdout
    assert_an_expected_stop(run)
    # The pause, and the account as soon as the late worker's outcome is in.
    assert seconds < 40, seconds
    first, last = frame_info(path)
    assert first == 0 and 2 <= last < 8, (first, last)
    positions, ids = liquid_at(mx, path, last)
    assert len(positions) == len(np.unique(ids)) == BLOCK ** 3


def test_a_worker_paused_while_worker_0_takes_its_columns_is_named_as_the_late_one(mx, tmp_path):
    """Worker 1 stopped (SIGSTOP) as it sends frame 2's first liquid column of three floats an item (its 500
    particles: 6000 bytes) to worker 0, whose frame writer takes the columns from the gather as they arrive, and
    continued twice the time-out later. Worker 0's wait for a column ran out of time while
    no transfer of its own was given up, so its failure once reached worker 1 without how long it had waited: "worker
    0 of 2 stopped waiting for the others: no answer came within the time-out", "worker 1 of 2 stopped because worker
    0 failed", the paused worker never named. Now it is named as in every other wait."""
    path = build_and_save(mx, tmp_path / "run")
    liquid = os.path.join(os.path.dirname(path), "block", "SimData", "FluidData", "Liquid")
    timeout = 4
    env = {"MERIX_MPI_RUN_TIMEOUT": str(timeout), "MERIX_STOP_AT": f"sendbytes:{12 * BLOCK ** 3 // 2}",
           "MERIX_STOP_RANK": "1", "MERIX_STOP_AFTER": os.path.join(liquid, "000001.mxstate"),
           "MERIX_STOP_FOR": str(2 * timeout), "MERIX_STOP_PID_FILE": str(tmp_path / "paused")}
    run = StartedRun(tmp_path, 2, [path, 0, 8], env, "pipes", stopping_library()).finish()
    assert run.returncode == 1, run.stdout + run.stderr
    assert merix_lines(run.stderr) == [
        "merix_mpi_run: worker 0 of 2 stopped waiting for the others: worker 1 did not answer within the time-out.",
        f"merix_mpi_run: worker 1 of 2 did not answer within the time-out of {timeout} s (it was paused or too slow), "
        "and the others stopped waiting for it.",
        "merix_mpi_run: the run failed on 1 of 2 worker(s)."], run.stderr
    assert "Done simulating" not in run.stdout
    first, last = frame_info(path)
    assert first == 0 and 1 <= last < 8, (first, last)
    positions, ids = liquid_at(mx, path, last)
    assert len(positions) == len(np.unique(ids)) == BLOCK ** 3


def stopping_library():
    """The libraries that stop a worker from within its process (stop_worker.cpp), preceded by a sanitized
    program's runtime, which must be the first library loaded."""
    library = os.environ.get("MERIX_STOP_WORKER")
    if not library:
        pytest.skip("run through ctest, which names the library that stops a worker")
    return [path for path in os.environ.get("LD_PRELOAD", "").split(":") if "libasan" in path] + [library]


# The MPI tags of the workers' last exchange: a worker's outcome, and worker 0's word that it came to the end.
OUTCOME_TAG = 7002
PRESENCE_TAG = 7004


@pytest.mark.parametrize("workers, stopped, stop, output", [
    (3, 2, f"send:{OUTCOME_TAG}", "one file"),
    (3, 1, f"send:{OUTCOME_TAG}", "pipes"),
    # Worker 0 as it sends its first word of the exchange, held there as a frozen node holds it (its relay sees no
    # stop): worker 1 gives the account in its place, and worker 0 never says "Done".
    (2, 0, f"hang:{PRESENCE_TAG}", "files"),
])
def test_a_worker_stopped_in_the_last_exchange_of_a_complete_run_is_named_as_after_its_run(mx, tmp_path, workers,
                                                                                           stopped, stop, output):
    """A worker stopped (SIGSTOP, from a preloaded library) or held as it sends its part of the workers' last
    exchange, after every frame is written: the account once read "Done simulating 4 frames." and then that the
    worker stopped answering and that the run failed. Now the run is complete, and the worker is named as after its
    run had ended, in the words and with the exit status of one stopped in MPI_Finalize; worker 0 says "Done" before
    the account it gives, and none when worker 1 gives it in its place."""
    path = build_and_save(mx, tmp_path / "run")
    timeout = 4
    pid_file = tmp_path / "stopped.pid"
    env = {"MERIX_MPI_RUN_TIMEOUT": str(timeout), "MERIX_STOP_AT": stop, "MERIX_STOP_RANK": str(stopped),
           "MERIX_STOP_PID_FILE": str(pid_file)}
    try:
        run, _ = launch(workers, [path, 0, 4], env=env, timeout=120, session=True, output=output,
                        preload=stopping_library())
        ended = time.time()
        wait_until_gone(pid_file)
    finally:
        kill_if_left(pid_file)
    assert run.returncode == 137, run.stdout + run.stderr
    assert run.stdout.count("Done simulating 4 frames.") == (0 if stopped == 0 else 1), run.stdout
    after = (f"merix_mpi_run: worker {stopped} of {workers} stopped answering after its run had ended: it did not end "
             f"within the time-out of {timeout} s, and the job ends.")
    assert merix_lines(run.stderr) == [after], run.stderr
    if output == "one file":
        assert run.stdout.index("Done simulating 4 frames.") < run.stdout.index(after), run.stdout
    assert "failed" not in run_account(run.stderr), run.stderr
    # The time-out of the exchange (and 2 s more when worker 1 gives the account), then the job's end.
    assert ended - pid_file.stat().st_mtime < timeout + 6, (ended - pid_file.stat().st_mtime, run.stderr)
    assert frame_info(path) == (0, 4)
    assert [root for root, _, names in os.walk(os.path.dirname(path)) if "scene.lock" in names] == []
    positions, ids = liquid_at(mx, path, 4)
    assert len(positions) == len(np.unique(ids)) == BLOCK ** 3


# Each worker leaves its process id where a test finds it (bash execs the program).
PID_WRAPPER = 'echo $$ > "$PID_FOLDER/pid.$OMPI_COMM_WORLD_RANK"; exec "$@"'


def worker_pid(folder, rank):
    return int((folder / f"pid.{rank}").read_text())


def process_state(pid):
    """The state letter of /proc/<pid>/stat ("T" for stopped), "" once the process has gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return ""


def wait_for(condition, what, seconds=90):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"{what} did not happen")
        time.sleep(0.01)


class StartedRun:
    """merix_mpi_run under the launcher on `workers` workers, started in a session of its own as a shell starts a
    job, each worker's process id in the test's folder (`pid.<rank>`). Its output goes to `output`: "pipes", "files"
    (truncated, as `> out 2> err` opens them), "one file" (`> log 2>&1`) or "terminal" (a pseudo-terminal, both
    streams)."""

    def __init__(self, folder, workers, arguments, env, output, preload=None, options=()):
        command = launch_command(workers, arguments, PID_WRAPPER, preload=preload, options=options)
        self.folder, self.workers, self.output = folder, workers, output
        self.terminal, self.read = None, []
        if output == "terminal":
            self.terminal, screen = pty.openpty()
            out = err = screen
        elif output == "pipes":
            out = err = subprocess.PIPE
        else:
            out = open(folder / "out", "w+")
            err = out if output == "one file" else open(folder / "err", "w+")
            self.files = (out, err)
        self.process = subprocess.Popen(command, env=child_env({**env, "PID_FOLDER": str(folder)}),
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=err, text=True,
                                        start_new_session=True)
        if self.terminal is not None:
            os.close(screen)
            self.reader = threading.Thread(target=self.read_terminal, daemon=True)
            self.reader.start()

    def read_terminal(self):
        while True:
            try:
                chunk = os.read(self.terminal, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.read.append(chunk)

    def shown(self):
        """What a terminal or one file has taken so far ("" for pipes, which are read at the end)."""
        if self.output == "terminal":
            return b"".join(self.read).decode(errors="replace")
        if self.output == "pipes":
            return ""
        return (self.folder / "out").read_text()

    def pid(self, rank):
        file = self.folder / f"pid.{rank}"
        # Written by the worker's shell, whole with its line's end.
        wait_for(lambda: file.exists() and file.read_text().endswith("\n"), f"worker {rank}'s start")
        return worker_pid(self.folder, rank)

    def finish(self, timeout=120):
        """The ended run (stdout and stderr as the sink holds them; both the same text for one file and a terminal),
        once every worker has gone too."""
        try:
            if self.output == "pipes":
                stdout, stderr = self.process.communicate(timeout=timeout)
            else:
                self.process.wait(timeout=timeout)
            for rank in range(self.workers):
                if (self.folder / f"pid.{rank}").exists():
                    pid = worker_pid(self.folder, rank)
                    wait_for(lambda: process_state(pid) in ("", "Z"), f"the end of worker {rank}", 30)
        finally:
            if self.process.poll() is None:
                os.killpg(self.process.pid, signal.SIGKILL)
            for rank in range(self.workers):
                if (self.folder / f"pid.{rank}").exists():
                    subprocess.run(["kill", "-KILL", str(worker_pid(self.folder, rank))], capture_output=True)
        if self.output == "terminal":
            self.reader.join(timeout=30)
            os.close(self.terminal)
            stdout = stderr = b"".join(self.read).decode(errors="replace").replace("\r\n", "\n")
        elif self.output != "pipes":
            texts = []
            for file in self.files:
                file.seek(0)
                texts.append(file.read())
            stdout, stderr = texts
            for file in set(self.files):
                file.close()
        return subprocess.CompletedProcess(self.process.args, self.process.returncode, stdout, stderr)


@pytest.mark.parametrize("moment, stopped, target, stop, output", [
    # Worker 0 once every frame is written, before its "Done" line (a scheduler's SIGTERM).
    ("0:done", 0, "launcher", signal.SIGTERM, "files"),
    # Worker 1 once it has sent its outcome, as it waits for worker 0's release (a terminal that hangs up on mpirun).
    (f"sent:{OUTCOME_TAG}", 1, "launcher", signal.SIGHUP, "pipes"),
    # Worker 1 going into Open MPI's end, where worker 0 waits for it ("kill -INT" of mpirun alone).
    ("1:end", 1, "launcher", signal.SIGINT, "one file"),
    # Worker 0 going into Open MPI's end, its output a terminal.
    ("0:end", 0, "launcher", signal.SIGTERM, "terminal"),
    # Ctrl-C at the terminal once worker 2 has sent its outcome (worker 0 has worker 1's).
    (f"sent:{OUTCOME_TAG}", 2, "launcher's group", signal.SIGINT, "terminal"),
    # The same, with a SIGTERM at worker 0 a moment before it, as mpirun's own SIGTERM overtakes the relay's SIGINT
    # where it ends the job at once (it named SIGTERM in some runs on crowded cores).
    (f"sent:{OUTCOME_TAG}", 1, "worker 0, then the launcher's group", signal.SIGINT, "files"),
])
def test_a_signal_after_the_last_frame_is_told_as_the_run_complete_on_every_output(mx, tmp_path, moment, stopped,
                                                                                   target, stop, output):
    """A time limit, scancel, a hang-up or Ctrl-C that lands once every frame is written, as a worker comes to the
    outcome exchange or to Open MPI's end (held there, SIGSTOP, until the signal comes): mpirun exits with 1 as after
    any signal, and once gave "Done" with no word why. Now the first worker says that the signal came after the last
    frame and that the run is complete, naming the signal its worker got (mpirun passes any signal of its own on as
    SIGTERM; Ctrl-C reaches the workers as SIGINT)."""
    path = build_and_save(mx, tmp_path / "run")
    env = {"MERIX_MPI_RUN_TIMEOUT": "4"}
    preload = None
    if moment.startswith("sent:"):
        # The second of its outcome's sends, to worker 1 too when it is worker 2.
        env.update({"MERIX_STOP_AT": moment, "MERIX_STOP_RANK": str(stopped), "MERIX_STOP_COUNT": str(stopped)})
        preload = stopping_library()
    else:
        env["MERIX_MPI_RUN_FAULT"] = moment
    started = StartedRun(tmp_path, max(2, stopped + 1), [path, 0, 4], env, output, preload)
    pid = started.pid(stopped)
    wait_for(lambda: process_state(pid) in ("T", "", "Z"), f"the stop of worker {stopped}")
    # Where both streams reach one place, the order of two lines is the launcher's as it reads its workers' pipes:
    # the "Done" line that reached it before the signal comes first. The launcher may not read worker 0's "Done" before
    # worker 1 stops (on crowded processors), and then reads no more until the job's end, in an order of its own: the
    # order is asked only of a run whose "Done" line was shown before the signal.
    ordered = False
    if output in ("one file", "terminal") and moment != "0:done":
        deadline = time.monotonic() + 10
        while not ordered and time.monotonic() < deadline:
            ordered = "Done simulating 4 frames." in started.shown()
            time.sleep(0.01)
    if target == "launcher":
        os.kill(started.process.pid, stop)
    else:
        if target.startswith("worker 0"):
            os.kill(started.pid(0), signal.SIGTERM)
            time.sleep(0.02)
        os.killpg(started.process.pid, stop)
    run = started.finish()
    assert run.returncode == 1, run.stdout + run.stderr
    name = "SIGINT" if target.endswith("launcher's group") else "SIGTERM"
    told = f"merix_mpi_run: {name} came after the last frame: the run is complete."
    assert merix_lines(run.stderr) == [told], run.stdout + run.stderr
    assert run.stdout.count("Done simulating 4 frames.") == 1, run.stdout
    if ordered:
        assert run.stdout.index("Done simulating 4 frames.") < run.stdout.index(told), run.stdout
    assert "failed" not in run_account(run.stderr) and "stopped by" not in run.stderr, run.stderr
    assert frame_info(path) == (0, 4)
    assert [root for root, _, names in os.walk(os.path.dirname(path)) if "scene.lock" in names] == []
    positions, ids = liquid_at(mx, path, 4)
    assert len(positions) == len(np.unique(ids)) == BLOCK ** 3


END_TIMEOUT = 3


def after_the_run(rank, workers):
    return (f"merix_mpi_run: worker {rank} of {workers} stopped answering after its run had ended: it did not end within "
            f"the time-out of {END_TIMEOUT} s, and the job ends.")


@pytest.mark.parametrize("workers, rank, moment, how, target, named", [
    # Killed (as the memory killer or a lost node ends a worker) once it sent its outcome, in MPI_Finalize, and as
    # worker 0 writes its "Done": mpirun ends the job after the kill as after a signal of its own, which is no signal
    # of anyone's to tell.
    (3, 1, f"sent:{OUTCOME_TAG}", "kill", None, None),
    # On two workers too, where worker 0 waited for worker 1's answer before its "Done" and the launcher ended the
    # job first: no "Done" came.
    (2, 1, f"send:{OUTCOME_TAG}", "kill", None, None),
    (3, 2, "finalize", "kill", None, None),
    (3, 0, "write:Done simulating", "kill", 1, None),
    # Worker 0 stopped for good inside its write of "Done", and at its first word of the last exchange: named, and no
    # "Done" follows, also once the job's end wakes it.
    (2, 0, "write:Done simulating", "stop", None, 0),
    (2, 0, f"send:{PRESENCE_TAG}", "stop", None, 0),
    # Worker 1 stopped in MPI_Finalize and continued once its relay named it, before the relay's kill.
    (2, 1, "finalize", "continue once named", None, 1),
])
def test_the_end_of_a_complete_run_tells_only_what_happened_at_each_moment(mx, tmp_path, workers, rank, moment, how,
                                                                          target, named):
    """The moments of a complete run's end, from the preloaded library (stop_worker.cpp). A killed worker once gave
    "SIGTERM came after the last frame: the run is complete." with no signal sent; a worker 0 stopped inside its
    "Done" said it after worker 1's account; a worker continued between its relay's line and the relay's kill ended
    the job with 0 under "... and the job ends."."""
    path = build_and_save(mx, tmp_path / "run")
    env = {"MERIX_MPI_RUN_TIMEOUT": str(END_TIMEOUT), "MERIX_STOP_AT": moment, "MERIX_STOP_RANK": str(rank),
           "MERIX_STOP_HOW": "kill" if how == "kill" else "stop", "MERIX_STOP_PID_FILE": str(tmp_path / "stopped")}
    if target is not None:
        env["MERIX_STOP_TARGET"] = str(target)
    started = StartedRun(tmp_path, workers, [path, 0, 4], env, "files", stopping_library())
    if how == "continue once named":
        line = after_the_run(named, workers)
        wait_for(lambda: line in (tmp_path / "err").read_text() or started.process.poll() is not None, "the relay's line")
        os.kill(int((tmp_path / "stopped").read_text()), signal.SIGCONT)
    run = started.finish()
    # mpirun's status for a worker killed by SIGKILL: the killed one, or the named one, which its relay or the job's
    # abort ends.
    assert run.returncode == 137, run.stdout + run.stderr
    done = run.stdout.count("Done simulating 4 frames.")
    if named is None:
        assert merix_lines(run.stderr) == [], run.stderr
        assert done == 1 and "exited on signal 9" in run.stderr, run.stdout + run.stderr
    else:
        assert merix_lines(run.stderr) == [after_the_run(named, workers)], run.stderr
        assert done == (0 if named == 0 else 1), run.stdout
    assert "failed" not in run_account(run.stderr), run.stderr
    assert frame_info(path) == (0, 4)


def assert_complete_with_worker_1_named_after_its_run(mx, run, path):
    """The account of a complete run of frames 0-4 on two workers whose worker 1 did not come to its end."""
    assert run.returncode == 137, run.stdout + run.stderr
    assert run.stdout.count("Done simulating 4 frames.") == 1, run.stdout
    assert merix_lines(run.stderr) == [after_the_run(1, 2)], run.stderr
    assert "failed" not in run_account(run.stderr), run.stderr
    assert frame_info(path) == (0, 4)
    positions, ids = liquid_at(mx, path, 4)
    assert len(positions) == len(np.unique(ids)) == BLOCK ** 3


def test_a_worker_stopped_after_its_part_of_the_last_agreement_is_named_once_as_after_its_run(mx, tmp_path):
    """Worker 1 stopped (SIGSTOP) for good once worker 0 has its part of the agreement after the last step, as worker 0
    sends back the result: worker 0 had written the last frame, put its record in place and taken every worker's
    statistics of it by then. The run is complete; worker 0's wait at the scene's close (the deleted particles'
    gather) then runs out on the stopped worker. The account once gave two stories ("worker 0 of 2 stopped waiting for
    the others: worker 1 stopped answering." and "worker 1 of 2 stopped answering after its run had ended ..."), exit
    137, neither "Done" nor a failed run, so that a script could not tell whether the last frame needs running again.
    Now "Done" and the stopped worker named as after its run, with 137 as for any worker that does not come to the end
    of a complete run. (The stop once came as worker 0 renamed the record into place, where worker 1 on a loaded
    machine had at times not yet sent its statistics of the frame, which follow the record: the run then failed, as it
    must without the last row of the liquid's statistics.)"""
    path = build_and_save(mx, tmp_path / "run")
    liquid = os.path.join(os.path.dirname(path), "block", "SimData", "FluidData", "Liquid")
    # The last frame's file is in place before its record, and the agreement's result of the step before it went out
    # before the frame was written: the first result once the file is there is the last step's.
    env = {"MERIX_MPI_RUN_TIMEOUT": str(END_TIMEOUT), "MERIX_STOP_AT": "bcast:4", "MERIX_STOP_RANK": "0",
           "MERIX_STOP_AFTER": os.path.join(liquid, "000004.mxstate"), "MERIX_STOP_TARGET": "1",
           "MERIX_STOP_PID_FILE": str(tmp_path / "stopped")}
    run = StartedRun(tmp_path, 2, [path, 0, 4], env, "pipes", stopping_library()).finish()
    assert (tmp_path / "stopped").exists(), run.stderr
    assert_complete_with_worker_1_named_after_its_run(mx, run, path)


@pytest.mark.parametrize("workers, paused, pause", [(2, 1, 1.5), (3, 2, 2.0), (3, 1, 1.5)])
def test_a_worker_paused_as_worker_0_links_the_last_record_is_named_in_one_account_of_the_complete_run(
        mx, tmp_path, workers, paused, pause):
    """A worker paused (SIGSTOP) as worker 0 links the last frame's record into place, and continued 1.5 or 2
    time-outs later, as a paused node goes on: the run is complete (every frame and the record written), but worker
    0's wait at the scene's close ("Gather results") ran out on it. The account once gave "Done" beside "worker 0 of N
    stopped waiting for the others: no answer came within the time-out" and mostly no name, with exit 1, so that a
    script ran the range again. Now "Done" and the paused worker named as after its run, with 137, as for any worker
    that does not come to the end of a complete run."""
    path = build_and_save(mx, tmp_path / "run")
    liquid = os.path.join(os.path.dirname(path), "block", "SimData", "FluidData", "Liquid")
    env = {"MERIX_MPI_RUN_TIMEOUT": str(END_TIMEOUT), "MERIX_STOP_AT": "link:frameInfo.xml", "MERIX_STOP_RANK": "0",
           "MERIX_STOP_AFTER": os.path.join(liquid, "000004.mxstate"), "MERIX_STOP_TARGET": str(paused),
           "MERIX_STOP_FOR": str(pause * END_TIMEOUT), "MERIX_STOP_PID_FILE": str(tmp_path / "stopped")}
    run = StartedRun(tmp_path, workers, [path, 0, 4], env, "pipes", stopping_library()).finish()
    assert (tmp_path / "stopped").exists(), run.stderr
    assert run.returncode == 137, run.stdout + run.stderr
    assert run.stdout.count("Done simulating 4 frames.") == 1, run.stdout
    assert merix_lines(run.stderr) == [after_the_run(paused, workers)], run.stderr
    assert "failed" not in run_account(run.stderr), run.stderr
    assert frame_info(path) == (0, 4)


def test_a_worker_stopped_before_its_part_of_the_last_agreement_is_named_as_after_its_run(mx, tmp_path):
    """Worker 1 stopped (SIGSTOP) after the last step, before it sent its part of the agreement on a stop request
    that follows it. Worker 0 had written every frame and the record by then, but its wait for that agreement ran
    out and the run was told as failed on 1 of 2 workers, without "Done", so that a script would run a whole range
    again. Now the run is complete, and the stopped worker is named as after its run, with 137."""
    path = build_and_save(mx, tmp_path / "run")
    run, _ = launch(2, [path, 0, 4], env={"MERIX_MPI_RUN_TIMEOUT": str(END_TIMEOUT), "MERIX_MPI_RUN_FAULT": "1:last"},
                    timeout=120, session=True)
    assert_complete_with_worker_1_named_after_its_run(mx, run, path)


@pytest.mark.parametrize("workers, moment, after, how, target", [
    # Worker 1 stopped as worker 0 opens the last frame's file: worker 0 waits between that file and the record.
    (3, "open:/Liquid", "000003.mxstate", "stop", 1),
    # Worker 0 stopped inside the last frame's write, or between its liquid's file and its record, woken by the job's
    # end once worker 1 has given the account.
    (2, "open:/Liquid", "000003.mxstate", "stop", None),
    (2, "open:/MpiDomain_1", "000004.mxstate", "stop", None),
    # Worker 0 killed between the record's link beside the old one and its rename.
    (2, "rename:frameInfo.xml", "000004.mxstate", "kill", None),
])
def test_the_record_and_the_folder_agree_after_a_stop_in_the_last_frame(mx, tmp_path, workers, moment, after, how,
                                                                        target):
    """The last frame of a failed run: its files were once left beside a record without them (worker 0 wrote the
    liquid's file, then waited in the global particle count before the record), a worker 0 woken by the job's end
    finished the frame and the record after the account said the run had failed, and a kill left the record's
    temporary file, which later runs kept. Now the folder holds exactly the frames the record lists; a kill leaves the
    frame's files unlisted, and the next run from the last listed frame writes it anew and removes the copy."""
    path = build_and_save(mx, tmp_path / "stopped")
    data = os.path.join(os.path.dirname(path), "block", "SimData")
    liquid = os.path.join(data, "FluidData", "Liquid")
    env = {"MERIX_MPI_RUN_TIMEOUT": str(END_TIMEOUT), "MERIX_STOP_AT": moment, "MERIX_STOP_RANK": "0",
           "MERIX_STOP_AFTER": os.path.join(liquid, after), "MERIX_STOP_HOW": how}
    if target is not None:
        env["MERIX_STOP_TARGET"] = str(target)
    # The launcher's kill follows its SIGTERM this much later: the woken worker 0 takes its frame back and closes the
    # scene first, which on two busy cores under the sanitizers takes more than two seconds (a job whose workers end
    # sooner ends sooner).
    run = StartedRun(tmp_path, workers, [path, 0, 4], env, "pipes", stopping_library(),
                     options=("--mca", "odls_base_sigkill_timeout", "20")).finish()
    assert run.returncode != 0 and "Done simulating" not in run.stdout, run.stdout + run.stderr

    def listed_and_stored():
        first, last = frame_info(path)
        frames = list(range(first, last + 1))
        assert stored_frame_numbers(liquid, r"\d{6}\.mxstate") == frames, (first, last)
        assert stored_frame_numbers(os.path.join(data, "MpiDomain_1"), r"\d{6}\.mxdomains") == frames, (first, last)
        return last

    if how == "kill":
        assert os.path.exists(os.path.join(data, ".merix-tmp-new.frameInfo.xml"))
        assert frame_info(path) == (0, 3) and stored_frame_numbers(liquid, r"\d{6}\.mxstate") == list(range(5))
        again, _ = launch(2, [path, 3, 5], timeout=120)
        assert again.returncode == 0, again.stdout + again.stderr
        assert listed_and_stored() == 5
    else:
        assert run.returncode == 1, run.stdout + run.stderr
        assert "the run failed on 1 of" in run.stderr, run.stderr
        listed_and_stored()
        assert [root for root, _, names in os.walk(os.path.dirname(path)) if "scene.lock" in names] == []
    assert not os.path.exists(os.path.join(data, ".merix-tmp-new.frameInfo.xml"))


@pytest.mark.parametrize("how", ["SIGSTOP to every worker", "Ctrl-Z, then SIGCONT to the launcher's group"])
def test_a_job_stopped_and_continued_as_a_whole_goes_on(mx, tmp_path, how):
    """Every worker stopped together past the time-out and continued together, by hand or by Ctrl-Z and a SIGCONT to
    mpirun's group from another shell (the terminal stops mpirun's group, mpirun stops its workers and keeps running,
    and continues them when it is continued): each
    worker's waits count only the time it ran, so the run goes on to its end. It once failed, every worker called
    late, or only one of them blamed."""
    path = build_and_save(mx, tmp_path / "run")
    timeout = 3
    stored = os.path.join(os.path.dirname(path), "block", "SimData", "MpiDomain_1", "000002.mxdomains")
    started = StartedRun(tmp_path, 3, [path, 0, 8], {"MERIX_MPI_RUN_TIMEOUT": str(timeout)}, "pipes")
    pids = [started.pid(rank) for rank in range(3)]
    wait_for(lambda: os.path.exists(stored) or started.process.poll() is not None, "frame 2")
    if how.startswith("Ctrl-Z"):
        os.killpg(started.process.pid, signal.SIGTSTP)
    else:
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
    wait_for(lambda: all(process_state(pid) == "T" for pid in pids), "the job's stop")
    # The stop lasts past the time-out: what the run must survive, not a wait for a verdict.
    time.sleep(timeout + 2)
    if how.startswith("Ctrl-Z"):
        os.killpg(started.process.pid, signal.SIGCONT)
    else:
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
    run = started.finish()
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.count("Done simulating 8 frames.") == 1, run.stdout
    assert merix_lines(run.stderr) == [], run.stderr
    assert frame_info(path) == (0, 8)
    positions, ids = liquid_at(mx, path, 8)
    assert len(positions) == len(np.unique(ids)) == BLOCK ** 3


@pytest.mark.parametrize("workers, stopped, when", [(3, [0, 2], "start"), (3, [1, 2], "end")])
def test_workers_stopped_together_where_no_time_out_watches_are_each_named(mx, tmp_path, workers, stopped, when):
    """Two workers stopped (SIGSTOP) together as Open MPI starts the job, or as they go into its end: each relay names
    its own (the first one's kill, which ends the job and continues the other, once left the other unnamed)."""
    path = build_and_save(mx, tmp_path / "run")
    timeout = 3
    env = {"MERIX_MPI_RUN_TIMEOUT": str(timeout), "MERIX_MPI_RUN_FAULT": ",".join(map(str, stopped)) + ":" + when}
    run = StartedRun(tmp_path, workers, [path, 0, 4], env, "pipes").finish()
    assert run.returncode == 137, run.stdout + run.stderr
    assert sorted(merix_lines(run.stderr)) == [
        f"merix_mpi_run: worker {rank} of {workers} stopped answering {RELAY_TELLS[when]} within the time-out of "
        f"{timeout} s, and the job ends." for rank in stopped], run.stderr
    if when == "end":
        assert run.stdout.count("Done simulating 4 frames.") == 1, run.stdout
        assert frame_info(path) == (0, 4)


@pytest.mark.parametrize("workers, stopped", [(3, 1), (2, 0)])
def test_a_worker_stopped_before_its_program_runs_ends_the_job_from_the_workers_that_came(mx, tmp_path, workers,
                                                                                         stopped):
    """A worker stopped (SIGSTOP) by a preloaded library as its program is loaded, before main and so before its
    relay exists: the others wait for it in Open MPI's start, where nothing of theirs has a time-out, and the job
    once waited for good without a word. Now each worker that came says that the start did not complete, the job
    ends a few seconds after the time-out, and nothing is written."""
    path = build_and_save(mx, tmp_path / "run")
    data = os.path.join(os.path.dirname(path), "block")
    before = stored_bytes(data)
    timeout = 3
    pid_file = tmp_path / "stopped.pid"
    env = {"MERIX_MPI_RUN_TIMEOUT": str(timeout), "MERIX_STOP_AT": "load", "MERIX_STOP_RANK": str(stopped),
           "MERIX_STOP_PID_FILE": str(pid_file)}
    try:
        run, _ = launch(workers, [path, 0, 4], env=env, timeout=120, session=True, preload=stopping_library())
        ended = time.time()
        wait_until_gone(pid_file)
    finally:
        kill_if_left(pid_file)
    assert run.returncode == 137, run.stdout + run.stderr
    came = [f"merix_mpi_run: Open MPI's start did not complete within the time-out of {timeout} s: worker {rank} of "
            f"{workers} came to it and waited for the others, and the job ends." for rank in range(workers)
            if rank != stopped]
    assert sorted(merix_lines(run.stderr)) == came, run.stderr
    assert "Simulating frames" not in run.stdout
    # The others' start (their program starts twice, for its wait setting), the time-out and 4 s more (which leaves a
    # worker stopped in the start the time to be named first), a second for the others' lines, and the job's end.
    assert ended - pid_file.stat().st_mtime < timeout + 11, (ended - pid_file.stat().st_mtime, run.stderr)
    assert stored_bytes(data) == before


@pytest.mark.parametrize("setting", ["0", "1.5"])
def test_a_time_out_that_is_not_a_whole_number_of_seconds_is_refused(setting):
    run, _ = launch(1, ["unused.mxscene"], env={"MERIX_MPI_RUN_TIMEOUT": setting}, timeout=60)
    assert run.returncode == 2
    assert (f'merix_mpi_run: MERIX_MPI_RUN_TIMEOUT must be a whole number of seconds from 1 to 4294967295, not '
            f'"{setting}".' in run.stderr), run.stderr


@pytest.mark.parametrize("arguments, refusal", [
    ([], "no scene given."),
    (["--verbose", "s.mxscene"],
     '"--verbose" is not an option of merix_mpi_run (a scene whose name starts with "-" is given as "./--verbose").'),
    (["-", "0", "9"], '"-" is not an option of merix_mpi_run (a scene whose name starts with "-" is given as "./-").'),
    (["s.mxscene", "5"], 'FIRST "5" is given without LAST.'),
    (["s.mxscene", "five", "9"], 'FIRST "five" is not a frame number (a whole number from 0 to 100000000).'),
    (["s.mxscene", "0", "-3"], 'LAST "-3" is not a frame number (a whole number from 0 to 100000000).'),
    (["s.mxscene", "0", "99999999999999999999"],
     'LAST "99999999999999999999" is not a frame number (a whole number from 0 to 100000000).'),
    # An option after the scene is named as one, wherever it stands.
    (["s.mxscene", "0", "9", "--verbose"], '"--verbose" is not an option of merix_mpi_run.'),
    (["s.mxscene", "--verbose"], '"--verbose" is not an option of merix_mpi_run.'),
    (["s.mxscene", "-q", "9"], '"-q" is not an option of merix_mpi_run.'),
    (["s.mxscene", "0", "9", "12"], '"12" is one argument too many (after LAST).'),
])
def test_a_refused_command_line_names_the_argument_it_refused(arguments, refusal):
    """Refused before Open MPI starts and before the program starts again for its wait setting (the run time
    prints its settings at each start)."""
    program, _ = tools()
    env = child_env({**NO_OPEN_MPI_START, "OMP_DISPLAY_ENV": "true"})
    env.pop("OMP_WAIT_POLICY", None)
    env.pop("GOMP_SPINCOUNT", None)
    run = subprocess.run([program, *arguments], env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 2
    assert (f"merix_mpi_run: {refusal}\nusage: mpirun -n N merix_mpi_run SCENE.mxscene [FIRST LAST]\n"
            in run.stderr), run.stderr
    assert run.stderr.count("OPENMP DISPLAY ENVIRONMENT BEGIN") == 1 and "MPI" not in run.stderr, run.stderr


# Open MPI's start fails loudly with a transport that does not exist: a program that answers before it starts says
# nothing of it.
NO_OPEN_MPI_START = {"OMPI_MCA_pml": "missing_transport"}


@pytest.mark.parametrize("arguments", [["--help"], ["-h"], ["s.mxscene", "0", "--help"]])
def test_help_prints_the_usage_text_and_opens_no_scene(arguments):
    program, _ = tools()
    run = subprocess.run([program, *arguments], env=child_env(NO_OPEN_MPI_START), capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.startswith("usage: mpirun -n N merix_mpi_run SCENE.mxscene [FIRST LAST]\n"), run.stdout
    assert "  -h, --help   print this text and exit\n" in run.stdout
    assert "MERIX_MPI_RUN_TIMEOUT" in run.stdout and run.stderr == "", run.stderr


def session_processes(session):
    """The processes left in the session `session`."""
    left = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            left.append(int(entry))
    return left


@pytest.mark.parametrize("workers, limit, refused", [
    # mpirun itself meets the limit there (it passes its SIGXFSZ on to the workers).
    (2, 1, True),
    (3, 1024, True),
    # Each worker's transport segment is 8 bytes more than 4 MiB.
    (2, 4096, True),
    (2, 4097, False),
    (1, 4096, False),
    # Without mpirun Open MPI would start a daemon of its own, which once stayed behind.
    (None, 1024, True),
])
def test_a_file_size_limit_open_mpi_cannot_start_under_is_refused_before_it_starts(tmp_path, single, workers, limit,
                                                                                   refused):
    """Under `ulimit -f` of a few KiB to 4 MiB Open MPI's start was killed by SIGXFSZ, exited with 1 and its own
    messages alone, or hung, with its daemon left behind; now the program refuses before Open MPI starts, naming the
    limit, and writes nothing."""
    program, _ = tools()
    path = copy_of(single, tmp_path / "limited")
    data = os.path.join(os.path.dirname(path), "block")
    before = stored_bytes(data)
    command = [program, path, 0, 1] if workers is None else launch_command(workers, [path, 0, 1])

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit * 1024, resource.RLIM_INFINITY))

    process = subprocess.Popen(list(map(str, command)), env=child_env(), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                               preexec_fn=limited)
    try:
        stdout, stderr = process.communicate(timeout=60)
        wait_for(lambda: session_processes(process.pid) == [], "the end of the run's processes", 10)
    finally:
        if session_processes(process.pid):
            os.killpg(process.pid, signal.SIGKILL)
    if not refused:
        assert process.returncode == 0, stdout + stderr
        assert "Done simulating 1 frames." in stdout
        return
    assert process.returncode == 3, stdout + stderr
    several = workers is not None and workers > 1
    line = (f"Open MPI cannot start under the file size limit of {limit} KiB (ulimit -f): its shared-memory files take "
            f"4 MiB each, so a run{' on several workers' if several else ''} needs a limit of at least "
            f"{4097 if several else 4096} KiB. Raise the limit, or remove it (ulimit -f unlimited).")
    # Said once, by the first worker of the node.
    told = [text for text in merix_lines(stderr) if text.endswith(line)]
    assert told == [f"merix_mpi_run: {f'worker 0 of {workers}: ' if workers else ''}{line}"], stderr
    assert "Simulating frames" not in stdout
    assert stored_bytes(data) == before


def test_help_on_several_workers_is_printed_once():
    run, _ = launch(2, ["--help"], timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.count("usage: mpirun -n N merix_mpi_run") == 1, run.stdout


def test_worker_zero_tells_of_the_particles_deleted_on_every_worker(mx, tmp_path):
    """A falling block whose particles are deleted for moving too far in a step (a fixed step): the particles deleted
    on both workers add up in worker 0's lines to those missing from the last frame."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    put(liquid, "spacing", 0.05)
    put(liquid, "adaptive", False)
    put(liquid, "timestep", 0.02)
    put(liquid, "on CFL violation", "DeleteParticles")
    put(source, "scale", (0.2, 0.2, 0.2))
    put(source, "fill method", "uniform")
    put(source, "fill type", "all")
    connect(mx, source, liquid)
    assert manager.save_scene_as("falling", str(tmp_path), False, False, 0.0, 1, True)
    path = manager.path()
    del liquid, source, scene
    gc.collect()
    mx.close_scene(manager)

    frames = 15
    run, _ = launch(2, [path, 0, frames], timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = [line for line in (run.stdout + run.stderr).splitlines() if "deleted by the solver" in line]
    reported = [re.search(r'"Liquid": (\d+) particles? deleted by the solver up to frame \d+ \([0-9.]+ s\): (\d+) for '
                          r'moving too far in one step \(CFL violation\); (\d+) since the start of the run\.$', line)
                for line in lines]
    assert reported and all(reported), lines
    positions, _ = liquid_at(mx, path, frames)
    deleted = 64 - len(positions)
    # Both workers held particles that were deleted: the lines of worker 0 alone would fall short.
    counts = [int(match.group(1)) for match in reported]
    assert sum(counts) == deleted > 0, (lines, deleted)
    assert [int(match.group(2)) for match in reported] == counts
    assert int(reported[-1].group(3)) == deleted


@pytest.mark.parametrize("workers", [1, 2])
def test_a_start_frame_that_is_not_stored_is_refused_before_anything_is_written(mx, tmp_path, single, workers):
    path = copy_of(single, tmp_path / "resume")
    data = os.path.join(os.path.dirname(path), "block")
    before = {os.path.join(root, name): os.path.getmtime(os.path.join(root, name))
              for root, _, names in os.walk(data) for name in names}
    # Frames 0 to 3 are stored: a resume typed one frame too far.
    run, _ = launch(workers, [path, FRAMES + 1, FRAMES + 3], timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    assert (f"Cannot start a run from frame {FRAMES + 1}: it is not stored (the stored frames are 0 to {FRAMES})."
            in run.stderr)
    assert "Done simulating" not in run.stdout
    after = {os.path.join(root, name): os.path.getmtime(os.path.join(root, name))
             for root, _, names in os.walk(data) for name in names}
    assert after == before
    # A resume from a stored frame goes on.
    resumed, _ = launch(workers, [path, FRAMES, FRAMES + 1], timeout=120)
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert frame_info(path) == (0, FRAMES + 1)


def falling_solid_scene(mx, folder, kind, place):
    """A block of liquid dropped into a tank, a dynamic solid of `kind` placed at `place` above it, frames stored
    without loss; the scene's path."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    put(liquid, "spacing", 0.04)
    put(liquid, "max compression error", 0.0)
    for obj, scale, position in [(scene.create_object("Box", "Tank"), (0.4, 1.0, 0.4), (0.0, 0.0, 0.5)),
                                 (scene.create_object("Volume Source", "Block"), (0.2, 0.2, 0.2), (0.0, 0.0, 0.3))]:
        put(obj, "scale", scale)
        put(obj, "position", position)
    solid = scene.create_object(kind, "Crate")
    put(solid, "scale", (0.1, 0.1, 0.1))
    put(solid, "position", place)
    put(solid, "rigid type", "dynamic")
    put(solid, "density", 600.0)
    del liquid, obj, solid, scene
    return save_and_close(mx, manager, "falling", folder)


def solid_positions(path):
    """{frame: (the state file's bytes, the first solid's position)} of the scene at `path`."""
    found = {}
    for name in glob_in(os.path.join(os.path.splitext(path)[0], "SimData", "RigidData"), ".mxrigidstate"):
        with open(name, "rb") as file:
            data = file.read()
        # The 16-byte header, then the record: the id, 4 bytes of padding and the position first.
        found[int(os.path.basename(name).split(".")[0])] = (data, struct.unpack_from("<3d", data, 24))
    return found


def glob_in(folder, ending):
    return sorted(os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(ending))


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("kind", ["Cuboid", "Sphere", "Cylinder", "Capsule"])
def test_a_resume_of_a_scene_never_shown_goes_on_from_the_frames_solid_state(mx, tmp_path, kind, workers):
    """merix_mpi_run with FIRST = 3 opens the scene and starts from frame 3 with no frame shown before: each dynamic
    solid goes on from the frame's pose and velocities (before, from where it was placed, with the frame's
    velocities), bit for bit; the start frame keeps its stored state."""
    path = falling_solid_scene(mx, tmp_path / "run", kind, (0.0, 0.0, 0.5))
    # The workers' boxes follow their particles, so that a run repeats itself.
    balance = {"MERIX_MPI_RUN_BALANCE": "particles"}
    done, _ = launch(workers, [path, 0, 6], env=balance, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    run = solid_positions(path)
    assert run[3][1][2] < 0.5 - 0.01, run[3][1]
    copy = copy_of(path, tmp_path / "resume")
    resumed, _ = launch(workers, [copy, 3, 6], env=balance, timeout=120)
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    again = solid_positions(copy)
    assert [frame for frame in range(3, 7) if again[frame][0] != run[frame][0]] == [], (run, again)


def test_a_distributed_resume_of_a_solid_in_contact_at_its_start_frame_goes_on_with_finite_states(mx, tmp_path):
    """A crate beside the tank's wall, run through in a script on two threads and resumed from frame 3 on two workers
    of two threads: the first step takes the crate's contact kinds from the frame. The second worker once loaded the
    solid's sampling from the cache file then, replacing the cells worker 0 had sent it and leaving them without
    their kernel sums: the contacts' friction divided by them, every later state was NaN ("Position must be
    finite."), and the run said "Done". A state that is not finite is never written (a run that reaches one fails,
    naming the solid and the time)."""
    path = falling_solid_scene(mx, tmp_path / "run", "Cuboid", (0.12, 0.0, 0.3))
    manager = mx.load_scene(path, False)
    manager.simulate(0, 6, lambda: False, None)
    manager.save_scene()
    gc.collect()
    mx.close_scene(manager)
    run = solid_positions(path)
    resumed, _ = launch(2, [path, 3, 6], env={"OMP_NUM_THREADS": "2"}, timeout=120)
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert "finite" not in resumed.stdout + resumed.stderr
    after = solid_positions(path)
    assert sorted(after) == list(range(7)) and after[3] == run[3]
    # Within a hair of the run through in one process: the crate's pose after three frames.
    offset = np.abs(np.array(after[6][1]) - np.array(run[6][1])).max()
    assert offset < 1e-4, (run[6][1], after[6][1])


def stored_bytes(data):
    files = {}
    for root, _, names in os.walk(data):
        for name in names:
            with open(os.path.join(root, name), "rb") as file:
                files[os.path.join(root, name)] = file.read()
    return files


def test_ranges_with_nothing_to_simulate_or_a_start_over_missing_files_write_nothing(mx, tmp_path, single):
    path = copy_of(single, tmp_path / "ranges")
    data = os.path.join(os.path.dirname(path), "block")
    info = os.path.join(data, "SimData", "frameInfo.xml")
    # Frames 0 to 3 are stored. The record's range raised over files that were never written: the liquid's own
    # record still ends at 3.
    with open(info, encoding="utf-8") as file:
        text = file.read()
    raised = text.replace(f'<CacheInformation first="0" last="{FRAMES}"', '<CacheInformation first="0" last="99"', 1)
    assert raised != text
    missing = os.path.join(data, "SimData", "FluidData", "Liquid", "000050.mxstate")
    cases = [
        (text, [FRAMES, FRAMES], 0, "stdout",
         f"Nothing to simulate from frame {FRAMES} to frame {FRAMES}: the stored frames stay as they are."),
        (text, [2, 1], 1, "stderr",
         f"Cannot run from frame 2 to frame 1: the last frame lies before the first (the stored frames are 0 to "
         f"{FRAMES})."),
        (raised, [50, 53], 1, "stderr",
         f"Cannot start a run from frame 50: Liquid: Cannot load {missing}: No such file or directory (the stored "
         "frames are 0 to 99)."),
    ]
    for record, frames, code, stream, message in cases:
        with open(info, "w", encoding="utf-8") as file:
            file.write(record)
        before = stored_bytes(data)
        run, _ = launch(2, [path, *frames], timeout=120)
        assert run.returncode == code, run.stdout + run.stderr
        assert message in getattr(run, stream), run.stdout + run.stderr
        assert "Done simulating" not in run.stdout and "Simulating frames" not in run.stdout
        assert stored_bytes(data) == before
    # A resume from a stored middle frame replaces the frames after it.
    with open(info, "w", encoding="utf-8") as file:
        file.write(text)
    resumed, _ = launch(2, [path, 1, 2], timeout=120)
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert frame_info(path) == (0, 2)
    frames = sorted(name for name in os.listdir(os.path.join(data, "SimData", "FluidData", "Liquid"))
                    if re.fullmatch(r"\d{6}\.mxstate", name))
    assert frames == ["000000.mxstate", "000001.mxstate", "000002.mxstate"]


@pytest.mark.parametrize("workers, first, cropped, told", [
    (3, 1, None, f"The run goes on from frame 1: the frames 2 to {FRAMES} stored after it are replaced."),
    (1, 1, None, f"The run goes on from frame 1: the frames 2 to {FRAMES} stored after it are replaced."),
    # From the last stored frame nothing is replaced, and nothing said.
    (2, FRAMES, None, None),
    # After a crop on the left the stored frames start at 2: a run from the scene's start replaces those (it once
    # named frame 1 too, which was not stored).
    (2, 0, 2, f"The run goes on from frame 0: the frames 2 to {FRAMES} stored after it are replaced."),
])
def test_a_resume_says_once_that_it_replaces_the_frames_stored_after_its_start(mx, tmp_path, single, workers, first,
                                                                              cropped, told):
    """A resume from a stored middle frame replaces the later frames, which the worker that keeps the record says at
    the start. The other workers once said it at every step, since their copy of the record still listed the frames
    of the run before (hundreds of lines, each later one untrue)."""
    path = copy_of(single, tmp_path / "resume")
    if cropped is not None:
        manager = mx.load_scene(path, False)
        manager.crop_left(cropped / 50.0)
        mx.close_scene(manager)
        assert frame_info(path) == (cropped, FRAMES)
    last = FRAMES + 2
    run, _ = launch(workers, [path, first, last], timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = [line for line in (run.stdout + run.stderr).splitlines() if "The run goes on" in line]
    assert lines == ([told] if told else []), lines
    assert frame_info(path) == (0, last)
    liquid = os.path.join(os.path.dirname(path), "block", "SimData", "FluidData", "Liquid")
    assert sorted(name for name in os.listdir(liquid) if re.fullmatch(r"\d{6}\.mxstate", name)) == [
        f"{frame:06d}.mxstate" for frame in range(last + 1)]


# Before the commit point of the journal that holds the files of the run's start, with nothing written yet; before
# the commit point of the replacement, with the run's first new frame written over held files, which the holds'
# journal gives back.
RESUME_KILLS = [("before the holds' commit point", 1), ("before the replacement's commit point", 2)]


@pytest.mark.parametrize("count", [case[1] for case in RESUME_KILLS], ids=[case[0] for case in RESUME_KILLS])
@pytest.mark.parametrize("workers", [2, 3])
def test_a_resume_killed_before_its_commit_point_leaves_every_frame_listed_as_it_was(mx, tmp_path, capsys, single,
                                                                                      workers, count):
    """Worker 0 of a run from stored frame 1 killed just before a commit point of the replacement of frames 2 and 3
    (a rename of its journal into place). The run once wrote frame 1 and a record that ends there before it staged
    the replacement: the record then listed 0 to 1 with frames 2 and 3 on disk unlisted, while the next opening said
    that the stored data were as they were; later it removed frames 2 and 3 as it started, so that a run killed before
    its first new frame had lost them. Now the record still lists every frame, the opening says what it undid, and
    each frame is the one stored before, bit for bit."""
    path = copy_of(single, tmp_path / "resume")
    env = {"MERIX_STOP_AT": "rename:stored_data.journal", "MERIX_STOP_COUNT": str(count), "MERIX_STOP_RANK": "0",
           "MERIX_STOP_HOW": "kill", "MERIX_STOP_PID_FILE": str(tmp_path / "killed")}
    run, _ = launch(workers, [path, 1, FRAMES + 2], env=env, timeout=120, preload=stopping_library())
    assert run.returncode != 0 and "Done simulating" not in run.stdout, run.stdout + run.stderr
    assert (tmp_path / "killed").exists(), run.stderr
    assert frame_info(path) == (0, FRAMES)
    capsys.readouterr()
    manager = mx.load_scene(path, False)
    told_now = capsys.readouterr().out
    mx.close_scene(manager)
    data = os.path.join(os.path.dirname(path), "block")
    assert (f"The replacement of the frames after a run's start in {data} was cut short before its commit point: "
            in told_now and "the stored data are as they were before it." in told_now), told_now
    assert frame_info(path) == (0, FRAMES)
    for frame in range(FRAMES + 1):
        positions, ids = liquid_at(mx, path, frame)
        reference, reference_ids = liquid_at(mx, single, frame)
        assert np.array_equal(positions[np.argsort(ids)], reference[np.argsort(reference_ids)]), frame


@pytest.mark.parametrize("workers, first", [(3, 0), (4, 1)])
def test_ctrl_c_before_a_runs_first_new_frame_leaves_the_frames_after_its_start_as_they_were(mx, tmp_path, single,
                                                                                          workers, first):
    """Ctrl-C (SIGINT to the launcher's group) once a run from a stored frame has held the files after its start,
    with worker 0 paused (SIGSTOP) there a moment, as a slow disk holds it: the run is told as stopped after its start
    frame, saves no frame, and leaves every byte of the data folder, the record and histories as they were, with
    every frame loading."""
    path = copy_of(single, tmp_path / "interrupted")
    data = os.path.join(os.path.dirname(path), "block")
    journal = os.path.join(data, "stored_data.journal")
    before = {name: content for name, content in stored_bytes(data).items() if not name.endswith("scene.lock")}
    wrapper = f'echo $$ > {tmp_path}/pid.$OMPI_COMM_WORLD_RANK; exec "$@"'
    last = FRAMES + 2
    command = launch_command(workers, [path, first, last], wrapper=wrapper)
    with open(tmp_path / "out", "w+") as out, open(tmp_path / "err", "w+") as err:
        process = subprocess.Popen(command, env=child_env(), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   text=True, start_new_session=True)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(journal):
                assert process.poll() is None and time.monotonic() < deadline, "the run held no file"
                time.sleep(0.001)
            worker = int((tmp_path / "pid.0").read_text())
            os.kill(worker, signal.SIGSTOP)
            os.killpg(process.pid, signal.SIGINT)
            time.sleep(0.2)
            os.kill(worker, signal.SIGCONT)
            process.wait(timeout=60)
        finally:
            process.kill()
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    assert process.returncode == 1, stdout + stderr
    assert f"merix_mpi_run: the run was stopped by SIGINT after frame {first} of {last}." in stderr, stdout + stderr
    told = stdout + stderr
    assert f"The run saved no frame after frame {first}: the frames stored after it stay as they were." in told, told
    after = {name: content for name, content in stored_bytes(data).items() if not name.endswith("scene.lock")}
    assert after.keys() == before.keys()
    assert [name for name in before if after[name] != before[name]] == []
    for frame in range(FRAMES + 1):
        positions, ids = liquid_at(mx, path, frame)
        reference, reference_ids = liquid_at(mx, single, frame)
        assert np.array_equal(positions[np.argsort(ids)], reference[np.argsort(reference_ids)]), frame


def frame_by_id(mx, path, frame):
    """Every stored column of the liquid's frame that the module shows, rows in the order of "ID"."""
    manager = mx.load_scene(path, False)
    manager.load_frame(frame)
    liquid = manager.current_scene().find_object("Liquid")
    views, _ = liquid._bufferset(manager)
    columns = {name: np.array(views[0][name]) for name in ("ID", "Position", "Velocity", "Pressure")}
    del views, liquid
    gc.collect()
    mx.close_scene(manager)
    order = np.argsort(columns["ID"])
    return {name: values[order] for name, values in columns.items()}


def test_a_resume_on_two_workers_is_the_run_through_on_two_workers_bit_for_bit(mx, tmp_path):
    """A column of liquid collapsing against the tank's wall, so that balancing by particles moves the split between
    the workers from frame to frame, run through on two workers and resumed from a middle frame on two workers. A
    resume once started from another particle order and share on each worker, without the density error that seeds
    the pressure solve, with the balancer's history of the run lost and a copy of the loaded frame among the liquids
    of its first step: it drifted from 1 to 2 micrometres one frame after the resume to millimetres."""
    tools()
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Column")
    tank = scene.create_object("Box", "Tank")
    put(liquid, "spacing", SPACING)
    # Frames stored without loss: only from those can a resume be the run through.
    put(liquid, "max compression error", 0.0)
    put(tank, "scale", (0.4, 0.4, 0.2))
    put(tank, "position", (0.0, 0.0, 0.2))
    put(source, "fill method", "uniform")
    put(source, "fill type", "all")
    put(source, "scale", (0.12, 0.12, 0.24))
    put(source, "position", (-0.13, 0.0, 0.14))
    connect(mx, source, liquid)
    assert manager.save_scene_as("column", str(tmp_path / "through"), False, False, 0.0, 1, True)
    path = manager.path()
    del liquid, source, tank, scene
    gc.collect()
    mx.close_scene(manager)
    first, last = 2, 5
    balance = {"MERIX_MPI_RUN_BALANCE": "particles"}
    through, _ = launch(2, [path, 0, last], env=balance)
    assert through.returncode == 0, through.stdout + through.stderr
    shares = [line.split("particles per worker")[1].split(",")[0] for line in through.stdout.splitlines()
              if line.startswith("frame ")]
    assert len(set(shares[first:])) > 1, shares
    resumed_path = copy_of(path, tmp_path / "resumed")
    resumed, _ = launch(2, [resumed_path, first, last], env=balance)
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    for frame in range(first + 1, last + 1):
        a = frame_by_id(mx, path, frame)
        b = frame_by_id(mx, resumed_path, frame)
        for name in a:
            assert np.array_equal(a[name], b[name]), (frame, name, np.abs(a[name] - b[name]).max())


def test_a_balance_setting_that_is_not_known_is_refused():
    run, _ = launch(1, ["unused.mxscene"], env={"MERIX_MPI_RUN_BALANCE": "Particles"}, timeout=60)
    assert run.returncode == 2
    assert 'merix_mpi_run: MERIX_MPI_RUN_BALANCE must be "time" or "particles", not "Particles".' in run.stderr


@pytest.mark.parametrize("workers", [1, 2])
def test_a_damaged_emission_record_refuses_the_run_from_its_frame_on_every_worker(mx, tmp_path, single, workers):
    path = copy_of(single, tmp_path / "record")
    data = os.path.join(os.path.dirname(path), "block")
    (record,) = [os.path.join(root, name) for root, _, names in os.walk(data) for name in names
                 if os.path.basename(root) == "Block" and name == "000000.mxstate"]
    with open(record, "rb") as file:
        version, uid, first, end = struct.unpack("<iIII", file.read())
    # Another object's uid: the earlier emission would stay, and the source would fill the liquid a second time.
    with open(record, "wb") as file:
        file.write(struct.pack("<iIII", version, uid + 1, first, end))
    before = {os.path.join(root, name): os.path.getmtime(os.path.join(root, name))
              for root, _, names in os.walk(data) for name in names}
    run, _ = launch(workers, [path, 0, 1], timeout=120)
    assert run.returncode == 1, run.stdout + run.stderr
    refusal = (f'Cannot start a run from frame 0: the emission record {record} of "Block" names the solver uid '
               f'{uid + 1}, not the uid {uid} of "Liquid" that the source feeds.')
    for worker in range(workers):
        assert f"merix_mpi_run: worker {worker} of {workers} failed: {refusal}" in run.stderr, run.stderr
    assert "Done simulating" not in run.stdout
    after = {os.path.join(root, name): os.path.getmtime(os.path.join(root, name))
             for root, _, names in os.walk(data) for name in names}
    assert after == before


@pytest.mark.parametrize("workers", [1, 2])
def test_a_domain_that_takes_part_of_the_block_at_frame_0_lets_every_run_start_there_again(mx, tmp_path, workers):
    """A Box domain keeps the block's half x > 0 from frame 0 on: a run from frame 0 on the workers again gives the
    first run's frames, and a script that opens the scene then runs it from frame 0 too."""
    tools()
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    domain = scene.create_object("Box domain", "Domain")
    put(liquid, "spacing", 0.05)
    put(tank, "scale", (0.6, 0.6, 0.6))
    put(tank, "position", (0.0, 0.0, 0.3))
    put(source, "fill method", "uniform")
    put(source, "fill type", "all")
    put(source, "scale", (0.2, 0.2, 0.2))
    put(source, "position", (0.0, 0.0, 0.2))
    put(domain, "scale", (0.3, 0.7, 0.7))
    put(domain, "position", (0.15, 0.0, 0.3))
    connect(mx, source, liquid)
    del liquid, source, tank, domain, scene
    path = save_and_close(mx, manager, "cut", tmp_path)
    runs = []
    for _ in range(2):
        run, _ = launch(workers, [path, 0, FRAMES], timeout=120)
        assert run.returncode == 0 and f"Done simulating {FRAMES} frames." in run.stdout, run.stdout + run.stderr
        runs.append([liquid_at(mx, path, frame) for frame in (0, FRAMES)])
    manager = mx.load_scene(path, False)
    manager.simulate(0, FRAMES, lambda: False, None)
    gc.collect()
    mx.close_scene(manager)
    runs.append([liquid_at(mx, path, frame) for frame in (0, FRAMES)])
    (_, first_ids), _ = runs[0]
    assert 0 < len(first_ids) < 64
    for (positions, ids), (expected_positions, expected_ids) in zip(runs[1], runs[0]):
        assert np.array_equal(ids, expected_ids) and np.array_equal(positions, expected_positions)
    # One process numbers the kept particles of an emission cut by a domain otherwise than two workers do (their
    # IDs are not compared here): the same particles at frame 0 and as many at the last frame.
    for (positions, ids), (expected_positions, expected_ids) in zip(runs[2], runs[0]):
        assert len(ids) == len(expected_ids)
    rows = [np.array(sorted(map(tuple, run[0][0]))) for run in (runs[2], runs[0])]
    assert np.array_equal(rows[0], rows[1])


def namespaces_available():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o ro none /tmp"], capture_output=True).returncode == 0


def run_on_a_full_disk_then_with_room(path, workers, room, folder):
    """Runs the scene on a small file system that has `room` KB left, frees it and runs again, as a user whose disk
    filled up would; returns both runs' exit codes and outputs and a copy of the data taken after the second."""
    program, launcher = tools()
    disk = folder / "disk"
    disk.mkdir()
    run = [launcher, *LAUNCH, "-n", str(workers), program, str(disk / os.path.basename(path)), "0", "1"]
    script = f"""
        mount -t tmpfs -o size=1m none {disk} || exit 99
        cp -r {os.path.dirname(path)}/. {disk}/
        free=$(df -k --output=avail {disk} | tail -1)
        dd if=/dev/zero of={disk}/filler bs=1k count=$((free - {room})) 2>/dev/null
        {shlex.join(run)} > {folder}/out.1 2>&1; echo $? > {folder}/exit.1
        rm {disk}/filler
        {shlex.join(run)} > {folder}/out.2 2>&1; echo $? > {folder}/exit.2
        cp -r {disk} {folder}/after
    """
    done = subprocess.run(["unshare", "-rm", "bash", "-c", script], env=child_env(), capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    return [(int((folder / f"exit.{k}").read_text()), (folder / f"out.{k}").read_text()) for k in (1, 2)], \
        str(folder / "after" / os.path.basename(path))


class FileAppearance:
    """Kills a process (SIGKILL) the moment a file of the given name appears in a folder: inotify, so that the kill
    lands within a fraction of a millisecond of the file, as a crash or a killed job would meet it."""

    IN_CREATE, IN_MOVED_TO = 0x100, 0x80

    def __init__(self, folder, name, pid_file):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self.libc.inotify_init1(os.O_NONBLOCK)
        assert self.fd >= 0 and self.libc.inotify_add_watch(
            self.fd, str(folder).encode(), self.IN_CREATE | self.IN_MOVED_TO) >= 0
        self.name, self.pid_file, self.killed = name, pid_file, False
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and not self.killed:
            if not select.select([self.fd], [], [], 0.2)[0]:
                continue
            events, offset = os.read(self.fd, 65536), 0
            while offset < len(events):
                length = struct.unpack_from("iIII", events, offset)[3]
                if events[offset + 16:offset + 16 + length].rstrip(b"\0").decode() == self.name:
                    os.kill(int(self.pid_file.read_text()), signal.SIGKILL)
                    self.killed = True
                offset += 16 + length

    def close(self):
        self.thread.join(timeout=130)
        os.close(self.fd)


@pytest.mark.parametrize("workers, fault", [
    # The disk fills while frame 0 is written: with 12 KB left the liquid's frame cannot be written (it once was,
    # and the emission record not); with 16 KB the solid's sampling is cut after the record and the liquid's frame.
    (2, "disk full, 12 KB left"),
    (3, "disk full, 16 KB left"),
    # Worker 0, which writes every file, is killed as the liquid's frame 0 appears.
    (2, "worker 0 killed"),
    (3, "worker 0 killed"),
])
def test_a_run_whose_first_frame_failed_runs_again_with_the_particles_of_one_worker(mx, tmp_path, single, workers,
                                                                                   fault):
    """What a failed first frame leaves must not pass for data: the liquid's frame 0 without the emission record
    once made the run again fill the block a second time (2,000 particles) on several workers."""
    path = copy_of(single, tmp_path / "run")
    data = os.path.join(os.path.dirname(path), "block")
    shutil.rmtree(data)
    if fault.startswith("disk full"):
        if not namespaces_available():
            pytest.skip("needs user and mount namespaces (unshare -rm)")
        room = int(fault.split(", ")[1].split()[0])
        (failed, again), path = run_on_a_full_disk_then_with_room(path, workers, room, tmp_path)
        assert failed[0] == 1 and "(No space left on device)" in failed[1], failed[1]
        assert "frame     1 of" not in failed[1]
    else:
        liquid = tmp_path / "run" / "block" / "SimData" / "FluidData" / "Liquid"
        liquid.mkdir(parents=True)
        # Kept in the folder, so that the run does not remove it as empty and make it anew beside the watch.
        (liquid / "kept").touch()
        watch = FileAppearance(liquid, "000000.mxstate", tmp_path / "pid.0")
        try:
            failed, _ = launch(workers, [path, 0, 1], wrapper=f'echo $$ > {tmp_path}/pid.$OMPI_COMM_WORLD_RANK; '
                                                               'exec "$@"', timeout=120)
        finally:
            watch.close()
        assert watch.killed and failed.returncode != 0, failed.stdout + failed.stderr
        run, _ = launch(workers, [path, 0, 1], timeout=120)
        again = (run.returncode, run.stdout + run.stderr)
    assert again[0] == 0, again[1]
    assert "Done simulating 1 frames." in again[1]
    assert frame_info(path) == (0, 1)
    _, reference = liquid_at(mx, single, 1)
    for frame in (0, 1):
        _, ids = liquid_at(mx, path, frame)
        assert len(ids) == BLOCK ** 3, (frame, len(ids))
        assert np.array_equal(np.sort(ids), np.sort(reference)), frame


def stored_frame_numbers(folder, pattern):
    """The frames whose files of `pattern` (six digits first) lie in `folder`."""
    if not os.path.isdir(folder):
        return []
    return sorted(int(name[:6]) for name in os.listdir(folder) if re.fullmatch(pattern, name))


@pytest.mark.parametrize("workers, room", [(2, 20), (3, 45), (2, 70), (2, 130)])
def test_a_run_that_fills_the_disk_leaves_the_frames_its_record_lists(mx, tmp_path, single, workers, room):
    """The disk fills some frames into the run (a small file system with `room` KB left): the run fails with the
    system's reason, and the folder holds exactly the frames the record lists, each whole. A frame whose files were
    written but whose record could not be once stayed on disk beside a record without it. (A file size limit,
    `ulimit -f`, is no stand-in: Open MPI's own shared-memory files fall under it, and the job breaks down before
    any frame is cut.)"""
    if not namespaces_available():
        pytest.skip("needs user and mount namespaces (unshare -rm) for a small file system of its own")
    program, launcher = tools()
    source = copy_of(single, tmp_path / "run")
    disk = tmp_path / "disk"
    disk.mkdir()
    run = shlex.join([launcher, *LAUNCH, "-n", str(workers), program, str(disk / os.path.basename(source)), "0",
                      "40"])
    script = f"""
        mount -t tmpfs -o size=1m none {disk} || exit 99
        cp -r {os.path.dirname(source)}/. {disk}/
        free=$(df -k --output=avail {disk} | tail -1)
        dd if=/dev/zero of={disk}/filler bs=1k count=$((free - {room})) 2>/dev/null
        {run}; echo $? > {tmp_path}/status
        rm {disk}/filler
        cp -r {disk} {tmp_path}/after
    """
    command = ["unshare", "-rm", "bash", "-c", script]
    done = subprocess.run(command, env=child_env(), capture_output=True, text=True, timeout=240)
    status = int((tmp_path / "status").read_text())
    assert status != 0, done.stdout + done.stderr
    path = str(tmp_path / "after" / os.path.basename(source))
    data = os.path.join(os.path.dirname(path), "block", "SimData")
    first, last = frame_info(path)
    assert first == 0 and 0 <= last < 40, (first, last, done.stderr)
    listed = list(range(first, last + 1))
    assert stored_frame_numbers(os.path.join(data, "FluidData", "Liquid"), r"\d{6}\.mxstate") == listed, done.stderr
    # The workers' boxes are a distributed frame's; a run that saved no frame after its start (the disk full at its
    # first) leaves the frames of the run on one worker as they were, without any.
    domains = stored_frame_numbers(os.path.join(data, "MpiDomain_1"), r"\d{6}\.mxdomains")
    if "The run saved no frame after frame 0" in done.stdout + done.stderr:
        assert domains == [] and last == FRAMES, (domains, last, done.stderr)
    else:
        assert domains == listed, done.stderr
    positions, ids = liquid_at(mx, path, last)
    assert len(positions) == len(np.unique(ids)) == BLOCK ** 3
    failures = [line for line in merix_lines(done.stdout + done.stderr) if " failed: " in line]
    assert status == 1 and failures[0].startswith(f"merix_mpi_run: worker 0 of {workers} failed: "), failures
    # Which write the disk cuts varies with the run; every writer of frames and records names the system's reason.
    assert "(No space left on device)" in failures[0], failures
    # Told once: the run's end saves the statistics again after the failed step (130 KB: a history's write fails),
    # which once logged the same failure a second time.
    logged = (done.stdout + done.stderr).splitlines()
    assert [line for line in set(logged) if "failed" in line and logged.count(line) > 1] == [], done.stderr


def build_hot_and_cold_blocks(mx, folder):
    """Two touching solid blocks of 10 x 10 x 10 particles, at 80 °C and 20 °C, their faces on x = 0: the plane on
    which two workers split the scene."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    for name, temperature, x in (("Hot", 80.0, -0.1), ("Cold", 20.0, 0.1)):
        solver = scene.create_object("Solid Volume Solver", name)
        source = scene.create_object("Solid Volume Source", name + "Source")
        put(solver, "spacing", SPACING)
        put(solver, "thermodynamicSystemType", "Closed")
        put(solver, "thermalConductivity", 20000.0)
        put(source, "scale", (0.2, 0.2, 0.2))
        put(source, "position", (x, 0.0, 0.1))
        put(source, "temperature", temperature)
        connect(mx, source, solver)
        del solver, source
    assert manager.save_scene_as("blocks", str(folder), False, False, 0.0, 1, True)
    path = manager.path()
    del scene
    gc.collect()
    mx.close_scene(manager)
    return path


def temperatures_at(mx, path, frame):
    manager = mx.load_scene(path, False)
    manager.load_frame(frame)
    result = {}
    for name in ("Hot", "Cold"):
        solver = manager.current_scene().find_object(name)
        views, _ = solver._bufferset(manager)
        result[name] = np.array(views[0]["temperature"], dtype=np.float64)
        del views, solver
    gc.collect()
    mx.close_scene(manager)
    return result


def test_heat_crosses_the_split_between_two_workers_as_on_one(mx, tmp_path):
    one = build_hot_and_cold_blocks(mx, tmp_path / "one")
    two = copy_of(one, tmp_path / "two")
    for workers, path in ((1, one), (2, two)):
        run, _ = launch(workers, [path, 0, FRAMES], timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
    a = temperatures_at(mx, one, FRAMES)
    b = temperatures_at(mx, two, FRAMES)
    assert len(a["Cold"]) == len(b["Cold"]) == 1000
    warmed = a["Cold"].mean() - 20.0
    # The cold block has warmed by degrees on one worker; two workers match within 1 % of that warming.
    assert warmed > 1.0, warmed
    assert abs((b["Cold"].mean() - 20.0) - warmed) < 0.01 * warmed, (a["Cold"].mean(), b["Cold"].mean())
    assert abs(b["Hot"].mean() - a["Hot"].mean()) < 0.01 * warmed


def test_a_damaged_scene_fails_on_every_worker_with_its_cause(mx, tmp_path):
    broken = tmp_path / "broken.mxscene"
    broken.write_text("not a scene")
    run, _ = launch(2, [broken], timeout=120)
    assert run.returncode != 0
    assert run.stderr.count("Cannot open the scene") == 2
    assert "the run failed on 2 of 2 worker(s)" in run.stderr


@pytest.mark.parametrize("launched, setting, spin_counts", [
    # Without a setting of the user's the program starts again at once, its run time with the engine's spin count,
    # also as a worker of the launcher.
    (False, {}, ["300000", "1000"]),
    (True, {}, ["300000", "1000"]),
    (False, {"OMP_PROC_BIND": "false"}, ["300000", "1000"]),
    (False, {"OMP_WAIT_POLICY": "active"}, ["30000000000"]),
    (False, {"GOMP_SPINCOUNT": "20000"}, ["20000"]),
])
def test_workers_start_their_run_time_with_the_engines_wait_unless_the_user_chose_one(launched, setting,
                                                                                     spin_counts):
    program, launcher = tools()
    env = child_env()
    for name in ["OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_PROC_BIND", "MERIX_ENGINE_SPINCOUNT"]:
        env.pop(name, None)
    env.update(setting)
    # The run time prints the settings it read when it starts. A scene that is missing: the command line is taken,
    # so the program starts again and fails only once it opens the scene.
    env["OMP_DISPLAY_ENV"] = "verbose"
    command = [program, "missing.mxscene"]
    if launched:
        command = [launcher, "--allow-run-as-root", "--bind-to", "none", "--mca", "btl", "self,vader", "--mca",
                   "oob_tcp_if_include", "lo", "-n", "1"] + command
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert "Cannot open the scene file" in run.stderr and "it does not exist." in run.stderr, run.stderr
    assert re.findall(r"GOMP_SPINCOUNT = '(\d+)'", run.stderr) == spin_counts, run.stderr


def test_a_script_started_as_one_of_several_workers_without_a_backend_says_so_once(run_script):
    # The launcher's variable as mpirun sets it; the module installs no distributing backend.
    script = """
        import _merixpy
        manager = _merixpy.new_scene()
        manager.simulate(0, 1, lambda: False, None)
        manager.simulate(1, 2, lambda: False, None)
    """
    told = "is one of 4 workers started by a launcher, but no distributing backend is installed"
    out = run_script(script, env={"OMPI_COMM_WORLD_SIZE": "4", "OMP_NUM_THREADS": "1"})
    assert (out.stdout + out.stderr).count(told) == 1
    alone = run_script(script, env={"OMPI_COMM_WORLD_SIZE": None, "PMI_SIZE": None, "OMP_NUM_THREADS": "1"})
    assert told not in alone.stdout + alone.stderr


def test_a_scene_saved_before_its_run_resumes_in_another_process_without_a_sampling_warning(mx, tmp_path, run_script):
    """A scene saved before its run, run in a script and not saved after it: a resume in a new script (after a save
    there, as the warning advised, and without one) and merix_mpi_run with FIRST = 3 on one worker open the sampling
    the frames' solid data were made for. The run once stamped the sampling it made at its start with the clock,
    which the scene file never carried: every later process warned that the frames' "Transient particle data" may
    not match the base sampling, and a save there kept the file's stamp."""
    path = falling_solid_scene(mx, tmp_path / "run", "Cylinder", (0.0, 0.0, 0.5))
    manager = mx.load_scene(path, False)
    manager.simulate(0, 6, lambda: False, None)
    gc.collect()
    mx.close_scene(manager)
    warning = "may not match the base sampling"
    for save in (False, True):
        copy = copy_of(path, tmp_path / f"script{int(save)}")
        out = run_script(f"""
            import _merixpy
            _merixpy.prepare_core()
            _merixpy.bootstrap_core()
            manager = _merixpy.load_scene({copy!r}, False)
            if {save}:
                assert manager.save_scene()
            manager.simulate(3, 6, lambda: False, None)
            print("resumed")
        """)
        assert "resumed" in out.stdout and warning not in out.stdout + out.stderr, out.stdout + out.stderr
    copy = copy_of(path, tmp_path / "worker")
    resumed, _ = launch(1, [copy, 3, 6], timeout=120)
    assert resumed.returncode == 0, resumed.stdout + resumed.stderr
    assert warning not in resumed.stdout + resumed.stderr, resumed.stdout + resumed.stderr
