"""Exports and views of a liquid's and a solid's particles from scripts: CSV files per frame as progress jobs,
buffer-set views counted on the scene manager, and the solid and liquid actions."""

import gc
import glob
import os
import time

import pytest

from tank_scenes import liquid_tank
from test_jobs import Recorder, never

LAZY_EXPORT = ('^Rigid particle CSV export is currently not supported when using dynamic sampling! "tank" samples '
               'dynamically: switch its setting "dynamic sampling" off')


@pytest.fixture
def manager(mx, hooks):
    manager = mx.new_scene()
    yield manager
    gc.collect()
    mx.close_scene(manager)


@pytest.fixture
def scene(manager):
    return manager.current_scene()


@pytest.fixture
def liquid(mx, hooks, scene):
    """A liquid of 4 x 4 x 4 particles from a volume source (connected to the only liquid by default)."""
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    assert hooks.set_property(liquid, "spacing", 0.05)
    for axis in "XYZ":
        assert hooks.set_property(source, "scale" + axis, 0.2)
    return liquid


@pytest.fixture
def tank(hooks, scene):
    tank = scene.create_object("Box", "tank")
    assert hooks.set_property(tank, "spacing", 0.05)
    hooks.set_lazy_sampling(tank, False)
    return tank


def csv_files(folder):
    return sorted(glob.glob(os.path.join(folder, "**", "*.csv"), recursive=True))


def test_fluid_export_writes_a_file_per_frame_and_leaves_the_scene_as_it_was(mx, hooks, manager, scene, liquid):
    manager.simulate(0, 4, never, None)
    manager.load_frame(2)
    before = (hooks.scene_time(scene), hooks.run_flags(scene))
    status = Recorder()
    assert liquid.export_sample_data_to_csv(0, 4, never, status) is None
    files = csv_files(manager.working_dir())
    assert len(files) == 5
    # Every file holds a header and one row per particle.
    for path in files:
        with open(path) as csv:
            rows = csv.read().splitlines()
        assert len(rows) == 1 + 64
        assert "Position" in rows[0]
    assert (hooks.scene_time(scene), hooks.run_flags(scene)) == before
    assert status.calls[-1][-1] is True
    assert all(done is False for *_, done in status.calls[:-1])


def csv_densities(folder, frame):
    """{id: density} of the liquid's CSV file of `frame`."""
    [path] = [name for name in csv_files(folder) if os.path.basename(name).startswith(f"{frame:06d}")]
    with open(path) as csv:
        header, *rows = csv.read().splitlines()
    columns = header.split(";")
    table = [dict(zip(columns, row.split(";"))) for row in rows]
    return {int(row["ID"]): float(row["Density"]) for row in table}


DENSITY_EXPORT = """
    import _merixpy as mx, json
    mx.prepare_core()
    mx.bootstrap_core()
    manager = mx.load_scene({path!r}, False)
    liquid = manager.current_scene().find_object("liquid")
    liquid.export_sample_data_to_csv(0, 10, lambda: False, None)
    mx.close_scene(manager)
"""


def test_the_fluid_export_writes_the_density_of_each_frame(mx, hooks, manager, scene, liquid, tank, tmp_path,
                                                           run_script):
    # The tank's floor under the block: the block spreads over it.
    assert hooks.set_property(tank, "positionZ", 0.4)
    hooks.set_frame_rates(scene, 100.0, 100.0)
    manager.simulate(0, 10, never, None)
    assert manager.save_scene_as("dense", str(tmp_path), False, False, 0.0, 1, True)
    liquid.export_sample_data_to_csv(0, 10, never, None)
    folder = manager.working_dir()
    here = {frame: csv_densities(folder, frame) for frame in (0, 5, 10)}
    # The block settles in the tank: each frame has densities of its own, near the rest density of 1000 kg/m³
    # inside the block and lower at its surface.
    assert here[0] != here[5] != here[10]
    for densities in here.values():
        assert len(densities) == 64
        values = sorted(densities.values())
        assert 0 < values[0] and 900 < values[-1] < 1200, values

    # A reopened scene holds no density in memory: its export computes each frame's again, the same.
    for name in csv_files(folder):
        os.remove(name)
    run_script(DENSITY_EXPORT.format(path=str(tmp_path / "dense.mxscene")))
    for frame, densities in here.items():
        again = csv_densities(folder, frame)
        assert again.keys() == densities.keys()
        for key, value in densities.items():
            assert again[key] == pytest.approx(value, rel=1e-5), (frame, key)


@pytest.fixture
def small_tank(mx, hooks):
    """Eight liquid particles resting in a tank: frames that cost a few milliseconds."""
    manager, liquid = liquid_tank(mx, hooks, None, (2, 2, 2))
    yield manager, liquid
    del liquid
    gc.collect()
    mx.close_scene(manager)


@pytest.mark.parametrize("call", [
    lambda manager, liquid, frame: manager.simulate(frame, frame + 1, never, Recorder()),
    lambda manager, liquid, frame: manager.post_process(frame, frame + 1, [], never, Recorder()),
    lambda manager, liquid, frame: liquid.export_sample_data_to_csv(frame, frame, never, Recorder()),
], ids=["simulate", "post_process", "export"])
def test_a_one_frame_call_returns_with_its_frame(small_tank, call):
    """A script that steps or exports frame by frame pays each frame's own time, not a poll period (200 ms) per
    call."""
    manager, liquid = small_tank
    manager.simulate(0, 6, never, None)
    took = []
    for frame in range(5):
        started = time.monotonic()
        call(manager, liquid, frame)
        took.append(time.monotonic() - started)
    # While the wait slept out its period every call took more than 200 ms; now about 25 ms in the sanitizer build,
    # and up to 250 ms on a machine loaded twice over, where the eight particles' threads wait for cores. The fastest
    # of five stays below one period there, which a call that sleeps out the period never does.
    assert min(took) < 0.2, took


def test_a_reversed_range_is_refused_before_the_job_starts(mx, hooks, manager, liquid):
    status = Recorder()
    with pytest.raises(ValueError, match="^The frames 3 to 1 are reversed: the first frame must not lie after the "
                                         "last.$"):
        liquid.export_sample_data_to_csv(3, 1, never, status)
    assert csv_files(manager.working_dir()) == []
    assert status.calls == [], "the job ran"


@pytest.mark.parametrize("reopened", [False, True], ids=["new", "saved and opened"])
@pytest.mark.parametrize("export", [
    lambda liquid, folder: liquid.export_sample_data_to_csv(0, 5, never, None),
    lambda liquid, folder: liquid.export_sample_data_to_ensight(0, 5, folder, True, False, ["Velocity"], never, None),
], ids=["csv", "ensight"])
def test_a_liquid_of_a_scene_that_never_ran_has_no_frames_to_export(mx, manager, liquid, tmp_path, reopened, export):
    # Its timeline reaches the simulation end, but no frame of particles was ever stored: nothing is written.
    if reopened:
        assert manager.save_scene_as("never_ran", str(tmp_path), False, False, 0.02, 1, False) is True
        manager = mx.load_scene(manager.path(), False)
        liquid = manager.current_scene().find_object("liquid")
    folder = tmp_path / "ensight"
    folder.mkdir()
    try:
        with pytest.raises(ValueError, match="^The frames 0 to 5 do not exist: the scene holds no frame.$"):
            export(liquid, str(folder))
        assert csv_files(manager.working_dir()) == [] and os.listdir(folder) == []
        with pytest.raises(IndexError):
            manager.load_frame(0)
    finally:
        if reopened:
            gc.collect()
            mx.close_scene(manager)


def test_a_cancel_stops_the_export_before_its_next_frame(mx, manager, liquid):
    manager.simulate(0, 10, never, None)
    status = Recorder()
    # The first poll runs as the job starts: it cannot get far.
    liquid.export_sample_data_to_csv(0, 10, lambda: True, status)
    assert len(csv_files(manager.working_dir())) < 11
    assert len(status.calls) == 1 and status.calls[0][-1] is True


def test_an_export_that_fails_at_a_missing_frame_says_so_on_its_progress_line(mx, errors, manager, liquid, capsys,
                                                                               monkeypatch):
    monkeypatch.delenv("MERIX_PROGRESS", raising=False)
    manager.simulate(0, 4, never, None)
    os.remove(os.path.join(manager.working_dir(), "SimData", "FluidData", "liquid", "000003.mxstate"))
    capsys.readouterr()
    with pytest.raises(errors.InvalidFileFormat, match="000003.mxstate: No such file or directory$"):
        liquid.export_sample_data_to_csv(0, 4, never, None)
    [line] = [line for line in capsys.readouterr().err.splitlines() if line.startswith("CSV export:")]
    assert line.endswith(", failed"), line
    # The frames before the missing one were written.
    assert len(csv_files(manager.working_dir())) == 3


@pytest.mark.parametrize("call", [
    lambda obj: obj.export_sample_data_to_csv(0, 1, None, None),
    lambda obj: obj.export_sample_data_to_csv(0, 1, 5, None),
    lambda obj: obj.export_sample_data_to_csv(0.5, 1, never, None),
])
def test_arguments_that_do_not_convert_start_no_job(mx, manager, liquid, call):
    with pytest.raises(TypeError):
        call(liquid)
    assert csv_files(manager.working_dir()) == []


def test_solid_export_writes_positions_in_world_or_object_space(mx, hooks, manager, tank):
    assert hooks.set_property(tank, "positionZ", 1.0)
    manager.simulate(0, 1, never, None)
    hooks.set_exportable(tank, True)
    rows = {}
    for object_space in (False, True):
        tank.export_sample_data_to_csv(0, 1, object_space, never, None)
        files = csv_files(manager.working_dir())
        assert len(files) == 2
        with open(files[0]) as csv:
            rows[object_space] = csv.read().splitlines()
    # The exported "ID" and the position of the chosen space.
    assert rows[True][0] == "ID;objectSpacePositionX;objectSpacePositionY;objectSpacePositionZ"
    assert rows[False][0] == "ID;PositionX;PositionY;PositionZ"
    assert len(rows[True]) == len(rows[False]) > 1
    lowest = [min(float(row.split(";")[3]) for row in rows[space][1:]) for space in (False, True)]
    assert lowest[0] == pytest.approx(lowest[1] + 1.0, abs=1e-4)


def test_solid_frames_without_exportable_data_are_logged_and_skipped(mx, hooks, manager, tank, capsys):
    hooks.set_exportable(tank, False)
    capsys.readouterr()
    tank.export_sample_data_to_csv(0, 2, False, never, None)
    assert csv_files(manager.working_dir()) == []
    out = capsys.readouterr().out
    # Why, once, before the frames say that they wrote nothing.
    assert ("tank: its samples carry no values that the CSV export writes (their thermal values, which its "
            "thermodynamics or a thermal sensor records, or their per-frame data): no CSV file is written for them."
            in out)
    for frame in range(3):
        assert f'"tank" : No exportable sample data for frame  {frame} .' in out


def test_lazy_sampling_refuses_the_solid_export_before_it_makes_anything(mx, hooks, manager, tank):
    hooks.set_lazy_sampling(tank, True)
    before = sorted(os.walk(manager.working_dir()))
    status = Recorder()
    with pytest.raises(RuntimeError, match=LAZY_EXPORT):
        tank.export_sample_data_to_csv(0, 1, False, never, status)
    # Refused before the job: nothing reported, no folder made.
    assert status.calls == []
    assert sorted(os.walk(manager.working_dir())) == before
    assert "dynamic sampling" in type(tank).export_sample_data_to_csv.__doc__


def test_buffer_set_views_of_a_fluid_and_a_solid(mx, hooks, manager, liquid, tank):
    manager.simulate(0, 1, never, None)
    views, lazy = liquid._bufferset(manager)
    assert lazy is False and len(views) == 1
    assert type(views[0]) is mx.BufferSetRef
    assert memoryview(views[0]["Position"]).shape == (64, 3)
    solid_views, lazy = tank._bufferset(manager)
    assert lazy is False and len(solid_views) == 1
    assert hooks.buffer_use_count(manager) == 2
    del views, solid_views
    gc.collect()
    assert manager.all_buffers_released()


def test_lazy_sampling_gives_a_view_per_subsampling(mx, hooks, manager, tank):
    hooks.set_lazy_sampling(tank, True)
    views, lazy = tank._bufferset(manager)
    assert lazy is True
    assert len(views) == hooks.subsampling_count(tank)
    assert all(type(view) is mx.BufferSetRef for view in views)


def test_solid_and_liquid_actions(mx, hooks, manager, liquid, tank):
    assert hooks.set_property(tank, "positionX", 2.0)
    for action in (tank.compute_system, tank.reset_pivot):
        assert action() is None
    assert liquid.compute_surface_particles(False, False) is None
    # Without a connected point cloud there is nothing to apply.
    with pytest.raises(RuntimeError):
        tank.apply_connected_point_cloud()
