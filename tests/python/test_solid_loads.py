"""Solids in resting liquid as a script builds them: the liquid built around a "Cuboid" in a "Box" tank, a force
sensor on each. The loads on the solids are the liquid's reaction, so the tank carries the liquid's weight and the
cube's buoyancy, the fixed cube reads rho g V and a floating cube sits at Archimedes' draft."""

import gc
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

# Small enough for the sanitizer build: about 550 particles, 0.6 s, the loads averaged over its last 0.2 s. The
# liquid built around the cube still settles then (the loads swing a few per cent from run to run), and the floating
# cube still heaves from its release: the tank's load and the draft swing with it.
SPACING = 0.05
TANK = (0.45, 0.45)
DEPTH = 0.4
EDGE = 0.2
FPS = 50
GRAVITY = 9.81


def build(mx, scene, density, gap=None):
    """The cube (fixed, `gap` spacings over the floor when given, or dynamic of `density` at its Archimedes draft), the
    liquid around it, the tank and their force sensors; the cube is made first, so that the source leaves it out."""
    # Two threads on every machine: how the liquid settles from its lattice follows the order of the sums.
    util = scene.metautil
    assert util.set_property_bool(util.property_index("individualNrOfThreads"), True)
    assert util.set_property_int(util.property_index("threads"), 2)
    cube = scene.create_object("Cuboid", "Cube")
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", SPACING)
    rest = liquid.metautil.get_property_double(liquid.metautil.property_index("rest density"))
    set_value(tank, "scale", (TANK[0], DEPTH + 0.2, TANK[1]))
    set_value(tank, "position", (0.0, 0.0, 0.5 * (DEPTH + 0.2)))
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "outside")
    set_value(source, "scale", (TANK[0], TANK[1], DEPTH))
    set_value(source, "position", (0.0, 0.0, 0.5 * DEPTH))
    # The source leaves out the cube alone (a solid made after the source is joined to it too).
    for solid in (cube, tank):
        try:
            mx.disconnect_objects(solid, source, "TriangleMesh", "TriangleMesh")
        except RuntimeError:
            pass
    mx.connect_objects(cube, source, "TriangleMesh", "TriangleMesh")
    set_value(cube, "scale", (EDGE, EDGE, EDGE))
    if gap is not None:
        set_value(cube, "position", (0.0, 0.0, gap * SPACING + 0.5 * EDGE))
    elif density is None:
        set_value(cube, "position", (0.0, 0.0, DEPTH - 2.0 * SPACING - 0.5 * EDGE))
    else:
        set_value(cube, "density", density)
        set_value(cube, "rigid type", "dynamic")
        set_value(cube, "position", (0.0, 0.0, DEPTH - density / rest * EDGE + 0.5 * EDGE))
    sensors = []
    for solid, name in ((cube, "Cube loads"), (tank, "Tank loads")):
        sensor = scene.create_object("Force sensor", name)
        mx.connect_objects(solid, sensor, "TriangleMesh", "TriangleMesh")
        sensors.append(sensor)
    return liquid, cube, sensors, rest


@pytest.mark.parametrize(
    "density",
    [
        # A fixed cube two spacings under the surface and the tank around it.
        None,
        # A cube lighter than the liquid, released at its draft.
        500.0,
    ],
)
def test_loads_on_solids_are_the_liquids_reaction(mx, manager, scene, density):
    liquid, cube, (cube_loads, tank_loads), rest = build(mx, scene, density)
    frames = 30
    manager.simulate(0, frames, lambda: False, None)
    window = range(frames - 10, frames + 1)

    def average(obj, name):
        return float(np.mean([obj.get_statistic(name, obj.frame_to_seconds(f, True, False)) for f in window]))

    views, _ = liquid._bufferset(manager)
    count = len(np.asarray(views[0]["Position"]))
    del views
    weight = count * rest * SPACING ** 3 * GRAVITY
    if density is None:
        buoyancy = rest * GRAVITY * EDGE ** 3
        # Before, the samples' pressure force read the cube at 1.6 rho g V and the tank 1.37 times its load; with the
        # plain gradients next to the cube's edges it read 1.38 rho g V and the tank 1.056 (0.93 and 0.96 now, the
        # liquid still settling: the loads at single frames swing by tens of per cent at this spacing).
        assert average(cube_loads, "Tot. Force Z") == pytest.approx(buoyancy, rel=0.1)
        assert -average(tank_loads, "Tot. Force Z") == pytest.approx(weight + buoyancy, rel=0.05)
    else:
        # The tank carries the liquid and the floating cube's weight through it (before, 1.2 times that); the
        # cube's heave swings it by a few per cent (1.024 of it).
        carried = weight + density * EDGE ** 3 * GRAVITY
        assert -average(tank_loads, "Tot. Force Z") == pytest.approx(carried, rel=0.05)
        area = TANK[0] * TANK[1]
        bottom = average(cube, "Position Z") - 0.5 * EDGE
        draft = (count * SPACING ** 3 / area - bottom) / (1.0 - EDGE * EDGE / area)
        # Before, it floated 13 % too high; the heave it still makes in the window reads 1.06 of it.
        assert draft == pytest.approx(density / rest * EDGE, rel=0.08)


def test_a_fixed_cube_between_one_and_two_liquid_layers_over_the_floor_is_lifted_by_rho_g_v(mx, manager, scene):
    """The one layer under a cube 1.6 spacings over the floor sits further from both faces than open liquid's first
    layer sits from a face; the solids' reaction from it carries its pressure all the same."""
    _, _, (cube_loads, _), rest = build(mx, scene, None, gap=1.6)
    frames = 30
    manager.simulate(0, frames, lambda: False, None)
    lift = np.mean([cube_loads.get_statistic("Tot. Force Z", cube_loads.frame_to_seconds(f, True, False))
                    for f in range(frames - 10, frames + 1)])
    # Before, 0.77 rho g V (0.93 now): a cube of 800 kg/m^3 or more that came down to one layer stayed there.
    assert 0.88 < lift / (rest * GRAVITY * EDGE ** 3) < 1.1


@pytest.fixture
def advanced(mx):
    """The working columns in the liquid's views too."""
    mx.allow_advanced_properties(True)
    yield
    mx.allow_advanced_properties(False)


@pytest.mark.parametrize(
    "error",
    [
        # Frames without loss: the recomputed loads are the run's, bit for bit.
        0.0,
        # The default lossy frames: within their compression error (before, the cube read 4-170 % off the run's
        # figure at single frames and the tank 7-11 %, the plain gradients' load next to the cube).
        None,
    ],
)
def test_a_loaded_frames_force_sensors_read_the_load_the_run_read(mx, manager, scene, advanced, error):
    liquid, cube, sensors, rest = build(mx, scene, None)
    if error is not None:
        set_value(liquid, "max compression error", error)
    frames = 12
    manager.simulate(0, frames, lambda: False, None)
    names = ("Tot. Force X", "Tot. Force Y", "Tot. Force Z")

    def loads(sensor):
        return np.array([[sensor.get_statistic(name, sensor.frame_to_seconds(f, True, False)) for name in names]
                         for f in range(1, frames + 1)])

    run = [loads(sensor) for sensor in sensors]
    # The frames hold the corrections the run's sensors read: a loaded frame's liquid has them.
    manager.load_frame(frames // 2)
    views, _ = liquid._bufferset(manager)
    assert "kernel_correction" in views[0].keys()
    del views
    # Post-processing loads every frame and measures it again, as a sensor does at a frame a script loads.
    manager.post_process(0, frames, [], lambda: False, None)
    for index, (sensor, before) in enumerate(zip(sensors, run)):
        after = loads(sensor)
        if error == 0.0:
            assert np.array_equal(after, before), (index, after - before)
        else:
            # Lossy positions move the liquid's pair offsets by up to 1e-3 spacings: the cube's loads moved by
            # 0.27 % of its largest, the tank's by 0.03 % of its; with the plain gradients 12 % and 7.5 %.
            assert np.max(np.abs(after - before)) <= 0.01 * np.max(np.abs(before)), (index, after - before)


def test_a_loaded_frames_force_sensor_over_a_layer_reads_the_same_whatever_was_shown_before(mx, manager, scene):
    """A particle of the layer under a cube one layer over the floor carries more to the faces than its boundary term
    (the solids' reaction scale), read from the lists of the run's last step. A frame loaded outside a run has no
    lists of its own: its sensor reads the reaction unscaled, the same after any frame or run shown before (before,
    the lists another frame left gave each loaded frame a load of its own)."""
    _, _, (cube_loads, _), _ = build(mx, scene, None, gap=1.3)
    frames = 12
    manager.simulate(0, frames, lambda: False, None)

    def loads():
        return np.array([[cube_loads.get_statistic(name, cube_loads.frame_to_seconds(f, True, False))
                          for name in ("Tot. Force X", "Tot. Force Y", "Tot. Force Z")] for f in range(1, frames + 1)])

    run = loads()
    manager.load_frame(3)
    manager.post_process(0, frames, [], lambda: False, None)
    first = loads()
    # Other lists: three more frames run, then another frame shown.
    manager.simulate(frames, frames + 3, lambda: False, None)
    manager.load_frame(9)
    manager.post_process(0, frames, [], lambda: False, None)
    assert np.array_equal(loads(), first)
    # The scale moves the run's loads by a share of the largest (15.7 % at this coarse spacing, at the liquid's first
    # compression; 5.7 % while the run read part of the factors from lists its frame's re-sort left on other
    # particles).
    assert 0.0 < np.max(np.abs(first - run)) <= 0.25 * np.max(np.abs(run))


def test_frames_store_the_corrections_only_where_a_force_sensor_reads_them(mx, manager, scene, advanced):
    liquid, cube, sensors, rest = build(mx, scene, None)
    for sensor in sensors:
        scene.delete_object(sensor)
    del sensors
    manager.simulate(0, 2, lambda: False, None)
    manager.load_frame(1)
    views, _ = liquid._bufferset(manager)
    assert "kernel_correction" not in views[0].keys()
    del views


def test_a_frame_with_corrections_read_where_no_sensor_measures_any_more_runs_on(mx, tmp_path):
    """The frames stored the corrections for a force sensor that is gone when the scene is opened again: the column a
    frame's read makes is the solve's own, so a run from that frame goes on (a loose column of the name refused the
    solve's)."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid, cube, sensors, rest = build(mx, scene, None)
    assert manager.save_scene_as("cube", str(tmp_path), False, False, 0.0, 1, True)
    manager.simulate(0, 2, lambda: False, None)
    for sensor in sensors:
        scene.delete_object(sensor)
    assert manager.save_scene()
    path = manager.path()
    del liquid, cube, sensors, scene
    gc.collect()
    mx.close_scene(manager)
    manager = mx.load_scene(path, False)
    manager.load_frame(1)
    manager.simulate(1, 3, lambda: False, None)
    liquid = manager.current_scene().find_object("Liquid")
    views, _ = liquid._bufferset(manager)
    assert len(np.asarray(views[0]["Position"])) > 500
    del views, liquid
    gc.collect()
    mx.close_scene(manager)
