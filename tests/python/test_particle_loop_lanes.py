"""The width of the particle loops as a script meets it: the start-up information names the width and why, the
"MERIX_SIMD_LANES" setting forces one, and a block falling into a tank (its cohesion and adhesion, the pressure
solve of either solver) run in four and in eight lanes ends with the same particles, byte for byte."""

import os
import re

import pytest

RUN = """
    import hashlib, os, sys
    sys.path.insert(0, {examples!r})
    import _merixpy as mx
    from example_settings import set_value

    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", 0.02)
    set_value(liquid, "solver type", {solver!r})
    set_value(liquid, "on CFL violation", "AdaptTimestep")
    # A new "Box" stands on its own y axis, turned to the scene's z axis: its scale is (width, height, depth).
    set_value(tank, "scale", (0.16, 0.3, 0.14))
    set_value(tank, "position", (0.0, 0.0, 0.15))
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", (0.14, 0.12, 0.1))
    set_value(source, "position", (0.0, 0.0, 0.09))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    manager.simulate(0, 2, lambda: False, None)
    views, _ = liquid._bufferset(manager)
    digest = hashlib.sha256()
    for name in ("ID", "Position", "Velocity", "Density", "Pressure", "Acceleration"):
        digest.update(bytes(memoryview(views[0][name])))
    print("particles", len(memoryview(views[0]["ID"])), "columns", digest.hexdigest())
"""

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")


def runs_avx2():
    with open("/proc/cpuinfo") as info:
        return any(line.startswith("flags") and " avx2" in line for line in info)


def lanes_line(output):
    return [line for line in output.splitlines() if line.startswith("Particle loops run")]


def run(run_script, solver, lanes):
    result = run_script(RUN.format(examples=EXAMPLES, solver=solver),
                        env={"MERIX_SIMD_LANES": lanes, "OMP_NUM_THREADS": "1"})
    (line,) = lanes_line(result.stdout)
    match = re.search(r"^particles (\d+) columns ([0-9a-f]{64})$", result.stdout, re.M)
    assert match, result.stdout
    return line, int(match.group(1)), match.group(2)


def test_the_start_up_information_names_the_width_the_processor_runs(run_script):
    script = "import _merixpy; _merixpy.prepare_core(); _merixpy.bootstrap_core()"
    (chosen,) = lanes_line(run_script(script, env={"MERIX_SIMD_LANES": None}).stdout)
    assert re.match(r"Particle loops run (four|eight) single-precision lanes", chosen), chosen
    if not runs_avx2():
        assert chosen.endswith("; the processor has no AVX2."), chosen


@pytest.mark.parametrize("setting, warned", [(None, False), ("", False), ("4", False), ("5", True), ("eight", True)])
def test_a_lane_setting_the_engine_does_not_take_is_named_in_a_start_up_warning(run_script, setting, warned):
    script = "import _merixpy; _merixpy.prepare_core(); _merixpy.bootstrap_core()"
    out = run_script(script, env={"MERIX_SIMD_LANES": setting}).stdout
    (chosen,) = lanes_line(out)
    width = "eight" if chosen.startswith("Particle loops run eight") else "four"
    warnings = [line for line in out.splitlines() if "MERIX_SIMD_LANES is" in line]
    assert warnings == ([f'Warning: MERIX_SIMD_LANES is "{setting}", not 4 or 8, and is ignored: the particle loops '
                         f'run {width} lanes.'] if warned else []), out
    if warned:
        # Ignored: the width is the processor's own choice.
        (unset,) = lanes_line(run_script(script, env={"MERIX_SIMD_LANES": None}).stdout)
        assert chosen == unset


@pytest.mark.skipif(not runs_avx2(), reason="the processor has no AVX2: only the four-lane loops run here")
@pytest.mark.parametrize("solver", ["MerixDI", "MerixDFVDIP"])
def test_a_block_falling_in_four_and_in_eight_lanes_ends_with_the_same_particles(run_script, solver):
    four = run(run_script, solver, "4")
    eight = run(run_script, solver, "8")
    assert four[0] == "Particle loops run four single-precision lanes (SSE2), as MERIX_SIMD_LANES=4 asks."
    assert eight[0].startswith("Particle loops run eight single-precision lanes (AVX2)"), eight[0]
    assert four[1] == eight[1] == 7 * 6 * 5
    assert four[2] == eight[2]
