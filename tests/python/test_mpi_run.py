"""A scene built and saved from a script, then run by merix_mpi_run on one worker and on two under mpirun.

The two runs must end with the same particles: the count exactly, the centre of mass within 1e-4 of the scene's
extent. ctest names the program and the launcher in MERIX_MPI_RUN and MERIX_MPIEXEC.
"""

import gc
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as put  # noqa: E402

SPACING = 0.02
BLOCK = 10
TANK = (0.4, 0.4, 0.6)
FRAMES = 3


def tools():
    program = os.environ.get("MERIX_MPI_RUN")
    launcher = os.environ.get("MERIX_MPIEXEC")
    if not program or not launcher:
        pytest.skip("run through ctest, which names merix_mpi_run and mpiexec")
    return program, launcher


def build_and_save(mx, folder):
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    put(liquid, "spacing", SPACING)
    put(tank, "scale", (TANK[0], TANK[2], TANK[1]))
    put(tank, "position", (0.0, 0.0, 0.5 * TANK[2]))
    edge = BLOCK * SPACING
    put(source, "fill method", "uniform")
    put(source, "fill type", "all")
    put(source, "scale", (edge, edge, edge))
    # Off the middle in x, so that the split of two workers cuts the block unevenly.
    put(source, "position", (0.05, 0.0, 0.05 + 0.5 * edge))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    assert manager.save_scene_as("block", str(folder), False, False, 0.0, 1, True)
    path = manager.path()
    del liquid, source, tank, scene
    gc.collect()
    mx.close_scene(manager)
    return path


def child_env():
    env = dict(os.environ)
    # The programs carry their own sanitizer runtime; the launcher needs none.
    env.pop("LD_PRELOAD", None)
    env["OMP_NUM_THREADS"] = "1"
    return env


def particles_at(mx, path, frame):
    manager = mx.load_scene(path, False)
    manager.load_frame(frame)
    liquid = manager.current_scene().find_object("Liquid")
    views, _ = liquid._bufferset(manager)
    positions = np.array(views[0]["Position"], dtype=np.float64)
    del views, liquid
    gc.collect()
    mx.close_scene(manager)
    return positions


def test_two_workers_end_with_the_particles_of_one(mx, tmp_path):
    program, launcher = tools()
    single = build_and_save(mx, tmp_path / "single")
    shared = tmp_path / "shared"
    shutil.copytree(tmp_path / "single", shared)
    distributed = str(shared / os.path.basename(single))

    one = subprocess.run([program, single, "0", str(FRAMES)], env=child_env(), capture_output=True, text=True,
                         timeout=300)
    assert one.returncode == 0, one.stdout + one.stderr
    assert f"Done simulating {FRAMES} frames." in one.stdout
    two = subprocess.run([launcher, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "--mca", "btl",
                          "self,vader", "--mca", "oob_tcp_if_include", "lo", "-n", "2", program, distributed, "0",
                          str(FRAMES)], env=child_env(), capture_output=True, text=True, timeout=300)
    assert two.returncode == 0, two.stdout + two.stderr
    assert "on 2 worker(s)" in two.stdout
    assert two.stdout.count(f"Done simulating {FRAMES} frames.") == 1

    a = particles_at(mx, single, FRAMES)
    b = particles_at(mx, distributed, FRAMES)
    assert len(a) == BLOCK ** 3
    assert len(b) == len(a)
    # The block has fallen: the frame is not the emitted state.
    assert a[:, 2].min() < 0.05 - 1e-3
    extent = max(TANK)
    assert np.abs(a.mean(axis=0) - b.mean(axis=0)).max() < 1e-4 * extent


def test_a_damaged_scene_fails_on_every_worker_with_its_cause(mx, tmp_path):
    program, launcher = tools()
    broken = tmp_path / "broken.mxscene"
    broken.write_text("not a scene")
    run = subprocess.run([launcher, "--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "--mca", "btl",
                          "self,vader", "--mca", "oob_tcp_if_include", "lo", "-n", "2", program, str(broken)],
                         env=child_env(), capture_output=True, text=True, timeout=120)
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
    # The run time prints the settings it read when it starts.
    env["OMP_DISPLAY_ENV"] = "verbose"
    command = [program]
    if launched:
        command = [launcher, "--allow-run-as-root", "--bind-to", "none", "--mca", "btl", "self,vader", "--mca",
                   "oob_tcp_if_include", "lo", "-n", "1"] + command
    run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=120)
    assert "usage: mpirun -n N merix_mpi_run" in run.stderr, run.stderr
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
