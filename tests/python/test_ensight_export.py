"""EnSight Gold exports of a liquid's frames from scripts, read back by VTK's EnSight reader; the folder's other
entries survive, a cancelled export leaves none of its files, and unsupported names are skipped."""

import gc
import os

import pytest

from test_jobs import Recorder, never

vtk = pytest.importorskip("vtk")


@pytest.fixture
def manager(mx, hooks):
    manager = mx.new_scene()
    yield manager
    gc.collect()
    mx.close_scene(manager)


@pytest.fixture
def liquid(mx, hooks, manager):
    """A liquid of 4 x 4 x 4 particles from a volume source, simulated over frames 0 to 4."""
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Fluid")
    source = scene.create_object("Volume Source", "source")
    assert hooks.set_property(liquid, "spacing", 0.05)
    for axis in "XYZ":
        assert hooks.set_property(source, "scale" + axis, 0.2)
    manager.simulate(0, 4, never, None)
    return liquid


@pytest.fixture
def folder(tmp_path):
    """An output folder that already holds a file and a subfolder of the user's."""
    (tmp_path / "notes.txt").write_text("keep me")
    (tmp_path / "results").mkdir()
    (tmp_path / "results" / "old.txt").write_text("keep me too")
    return tmp_path


def own_files(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("Fluid."))


def read_case(path):
    reader = vtk.vtkGenericEnSightReader()
    reader.SetCaseFileName(str(path))
    reader.UpdateInformation()
    times = reader.GetTimeSets().GetItem(0)
    values = [times.GetTuple1(i) for i in range(times.GetNumberOfTuples())]
    frames = []
    for time in values:
        reader.SetTimeValue(time)
        reader.Update()
        grid = reader.GetOutput().GetBlock(0)
        frames.append(grid)
    return values, frames


def test_an_export_reads_back_in_vtk_with_times_velocities_and_densities(mx, manager, liquid, folder):
    names = liquid.ensight_exportable_data()
    assert "Velocity" in names and "Density" in names
    status = Recorder()
    assert liquid.export_sample_data_to_ensight(0, 4, str(folder), True, False,
                                                ["Velocity", "Pressure", "Density"], never, status) is None
    assert status.calls[-1][-1] is True
    expected = ["Fluid.case"] + [f"Fluid.point.{kind}{frame}" for kind in ("den", "geo", "vel") for frame in range(5)]
    assert own_files(folder) == sorted(expected)
    assert (folder / "notes.txt").read_text() == "keep me"
    assert (folder / "results" / "old.txt").exists()

    case = (folder / "Fluid.case").read_text().splitlines()
    assert "vector per node: velocity Fluid.point.vel*" in case
    assert "scalar per node: density Fluid.point.den*" in case
    assert case.index("vector per node: velocity Fluid.point.vel*") < case.index(
        "scalar per node: density Fluid.point.den*")

    times, frames = read_case(folder / "Fluid.case")
    assert len(times) == 5
    assert times == pytest.approx([frame * times[1] for frame in range(5)])
    for grid in frames:
        assert grid.GetNumberOfPoints() == 64
        velocity = grid.GetPointData().GetArray("velocity")
        density = grid.GetPointData().GetArray("density")
        assert velocity.GetNumberOfComponents() == 3 and velocity.GetNumberOfTuples() == 64
        assert density.GetNumberOfTuples() == 64
        assert density.GetTuple1(0) == pytest.approx(density.GetTuple1(63))
    # The particles fall: the last frame moves.
    assert any(abs(frames[-1].GetPointData().GetArray("velocity").GetTuple3(i)[2]) > 0 for i in range(64))


def test_a_cancelled_export_removes_its_own_files_only(mx, manager, liquid, folder):
    (folder / "Fluid.point.geo7").write_text("an earlier export")
    liquid.export_sample_data_to_ensight(0, 4, str(folder), True, True, ["Velocity"], lambda: True, None)
    assert own_files(folder) == []
    assert (folder / "notes.txt").exists() and (folder / "results" / "old.txt").exists()


def test_unsupported_names_are_skipped_and_failures_reach_the_script(mx, manager, liquid, folder):
    liquid.export_sample_data_to_ensight(1, 2, str(folder), False, True, ["Pressure", "ID", "Position"], never,
                                         None)
    assert own_files(folder) == ["Fluid.case", "Fluid.point.geo1", "Fluid.point.geo2"]
    assert "VARIABLE\n\n\nTIME" in (folder / "Fluid.case").read_text()

    with pytest.raises(RuntimeError, match="^Output directory does not exist"):
        liquid.export_sample_data_to_ensight(0, 1, str(folder / "missing"), True, False, [], never, None)
    with pytest.raises(TypeError):
        liquid.export_sample_data_to_ensight(0, 1, str(folder), True, False, "Velocity", None, None)
