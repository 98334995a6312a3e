"""EnSight Gold exports of a liquid's and of every kind of solid's frames from scripts, read back by VTK's EnSight
reader, also after the scene was saved and opened again; the folder's other entries survive, a cancelled export
leaves none of its files, an earlier export stays until a new one is whole (one that fails leaves it), variable
names are taken in any case and a name the object does not export is refused by name, a frame without particles is
written as the format allows, and an export without any particle fails."""

import gc
import os
import re
import shutil
import struct

import pytest

from conftest import file_size_limit
from test_jobs import Recorder, never

# The exports are checked by the reader people open them with; scripts/install-deps.sh installs python3-vtk9, so a
# machine without it fails here instead of passing unchecked.
import vtk

ALEMBIC_FIXTURES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "io", "data", "alembic")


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
    """The time values and the grid of every time step, read by VTK's reader, which must say nothing of a fault (it
    reports unreadable files as errors and goes on with what it has)."""
    messages = vtk.vtkStringOutputWindow()
    former = vtk.vtkOutputWindow.GetInstance()
    vtk.vtkOutputWindow.SetInstance(messages)
    try:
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
    finally:
        vtk.vtkOutputWindow.SetInstance(former)
    assert "ERROR" not in messages.GetOutput(), messages.GetOutput()
    return values, frames


def records(data, offset, count):
    """`count` 80-byte text records from `offset`, stripped."""
    return [data[offset + 80 * i:offset + 80 * (i + 1)].decode("ascii").rstrip() for i in range(count)]


def geometry_parts(path):
    """The point parts of an EnSight Gold "C Binary" geometry file as (part number, point count), each checked
    against the format's rules down to the file's last byte."""
    data = path.read_bytes()
    assert records(data, 0, 2) == ["C Binary", "solver object name:"]
    node_ids, element_ids = records(data, 240, 2)
    assert node_ids == "node id off" and element_ids in ("element id off", "element id given")
    offset, parts = 400, []
    while offset < len(data):
        assert records(data, offset, 1) == ["part"]
        (number,) = struct.unpack_from("<i", data, offset + 80)
        assert records(data, offset + 84, 2)[1] == "coordinates"
        (count,) = struct.unpack_from("<i", data, offset + 244)
        offset += 248 + 12 * count
        assert records(data, offset, 1) == ["point"]
        assert struct.unpack_from("<i", data, offset + 80) == (count,)
        offset += 84 + 4 * count * (2 if element_ids == "element id given" else 1)
        parts.append((number, count))
    assert offset == len(data)
    return parts


def check_variable_file(path, description, parts, components, block="coordinates"):
    """A variable file: its description, then for every part of the geometry "part", its number, the block ("coordinates"
    per node, the element type "point" per element) and one value per point and component (none for an empty part),
    and nothing more."""
    data = path.read_bytes()
    assert records(data, 0, 1) == [description]
    offset = 80
    for number, count in parts:
        assert records(data, offset, 1) == ["part"]
        assert struct.unpack_from("<i", data, offset + 80) == (number,)
        assert records(data, offset + 84, 1) == [block]
        offset += 164 + 4 * components * count
    assert offset == len(data)


def test_an_export_reads_back_in_vtk_with_times_velocities_and_densities(mx, manager, liquid, folder):
    names = liquid.ensight_exportable_data()
    assert "Velocity" in names and "Density" in names
    status = Recorder()
    assert liquid.export_sample_data_to_ensight(0, 4, str(folder), True, False,
                                                ["Velocity", "density"], never, status) is None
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
        # Positions in metres: the 0.2 m source at the origin holds particles 0.15 m apart at the first frame.
        low_x, high_x, low_y, high_y, _, _ = grid.GetBounds()
        assert -0.1 <= low_x < high_x <= 0.1 and -0.1 <= low_y < high_y <= 0.1
        assert high_x - low_x == pytest.approx(0.15, abs=0.01)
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


def test_an_earlier_export_stays_until_a_new_one_is_whole(mx, manager, liquid, folder):
    liquid.export_sample_data_to_ensight(0, 4, str(folder), True, False, ["Velocity"], never, None)
    earlier = {name: (folder / name).read_bytes() for name in own_files(folder)}
    assert len(earlier) == 11
    # An export that cannot write its first file (a file size limit below a frame's geometry) fails and leaves it.
    with file_size_limit(os.path.getsize(folder / "Fluid.point.geo0") // 2):
        with pytest.raises(RuntimeError, match="^" + re.escape(
                f"Could not write to file {folder / 'Fluid.point.geo0'} (File too large)")):
            liquid.export_sample_data_to_ensight(0, 4, str(folder), True, False, [], never, None)
    assert {name: (folder / name).read_bytes() for name in own_files(folder)} == earlier
    times, frames = read_case(folder / "Fluid.case")
    assert len(times) == 5 and all(grid.GetPointData().GetArray("velocity") for grid in frames)
    # A whole export of other frames and no velocities replaces it: the earlier files it did not write over go.
    liquid.export_sample_data_to_ensight(1, 2, str(folder), True, False, [], never, None)
    assert own_files(folder) == ["Fluid.case", "Fluid.point.geo1", "Fluid.point.geo2"]
    assert (folder / "notes.txt").read_text() == "keep me" and (folder / "results" / "old.txt").exists()
    times, frames = read_case(folder / "Fluid.case")
    assert len(times) == 2 and all(grid.GetNumberOfPoints() == 64 for grid in frames)


def test_unsupported_names_are_refused_and_failures_reach_the_script(mx, manager, liquid, folder):
    with pytest.raises(ValueError, match='has no variable "Pressure"'):
        liquid.export_sample_data_to_ensight(1, 2, str(folder), False, True, ["Pressure", "ID", "Position"], never,
                                             None)
    assert own_files(folder) == []
    liquid.export_sample_data_to_ensight(1, 2, str(folder), False, True, ["ID", "Position"], never, None)
    assert own_files(folder) == ["Fluid.case", "Fluid.point.geo1", "Fluid.point.geo2"]
    assert "VARIABLE\n\n\nTIME" in (folder / "Fluid.case").read_text()

    # A missing folder is a missing file to a script (the module's FileNotFoundError, an OSError), with the same text.
    with pytest.raises(FileNotFoundError, match="^" + re.escape(
            f"Output directory does not exist ({folder / 'missing'}).") + "$"):
        liquid.export_sample_data_to_ensight(0, 1, str(folder / "missing"), True, False, [], never, None)
    # A file where the folder should be is named as what it is, and stays.
    (folder / "plain").write_text("kept")
    with pytest.raises(RuntimeError, match="^" + re.escape(
            f"Output directory is a file, not a directory ({folder / 'plain'}).") + "$"):
        liquid.export_sample_data_to_ensight(0, 1, str(folder / "plain"), True, False, [], never, None)
    assert (folder / "plain").read_text() == "kept"
    with pytest.raises(TypeError):
        liquid.export_sample_data_to_ensight(0, 1, str(folder), True, False, "Velocity", None, None)


def quoted(names):
    return ", ".join(f'"{name}"' for name in names)


def refusal(owner, unknown, exportable):
    return (f'The EnSight export of "{owner}" has no variable {quoted(unknown)}: it exports '
            f'{quoted(exportable) if exportable else "no variable"} (in any case), the geometry "Position" and, with '
            f'element_ids True, "ID".')


@pytest.mark.parametrize("variables, element_ids, unknown, written", [
    # Any case: the README's "density" is the liquid's "Density".
    (["density", "velocity"], False, [], ["den", "geo", "vel"]),
    (["DENSITY", "Density"], False, [], ["den", "geo"]),
    # A name the liquid does not export is refused by name before anything is written.
    (["nonsense", "Velocity"], False, ["nonsense"], []),
    (["Pressure", "FilmMasses"], False, ["Pressure", "FilmMasses"], []),
    # The geometry carries positions, and IDs when element ids are on: nothing asked for is lost.
    (["Position", "Velocity"], False, [], ["geo", "vel"]),
    (["ID"], True, [], ["geo"]),
    (["ID"], False, ["ID"], []),
])
def test_variables_are_taken_in_any_case_and_unknown_ones_refused_by_name(mx, manager, liquid, folder, variables,
                                                                           element_ids, unknown, written):
    if unknown:
        with pytest.raises(ValueError, match="^" + re.escape(
                refusal("Fluid", unknown, liquid.ensight_exportable_data())) + "$"):
            liquid.export_sample_data_to_ensight(1, 2, str(folder), True, element_ids, variables, never, None)
        assert own_files(folder) == []
        return
    assert liquid.export_sample_data_to_ensight(1, 2, str(folder), True, element_ids, variables, never, None) is None
    assert own_files(folder) == sorted(["Fluid.case"] + [f"Fluid.point.{kind}{frame}" for kind in written
                                                         for frame in (1, 2)])
    read_case(folder / "Fluid.case")


@pytest.mark.parametrize("per_node, element_ids", [(True, False), (False, True)])
def test_an_export_whose_first_frame_has_no_particle_opens_at_every_frame(mx, hooks, manager, folder, per_node,
                                                                          element_ids):
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Fluid")
    source = scene.create_object("Volume Source", "source")
    assert hooks.set_property(liquid, "spacing", 0.05)
    for axis in "XYZ":
        assert hooks.set_property(source, "scale" + axis, 0.2)
    assert set_value(source, "emit frame", 1)
    manager.simulate(0, 2, never, None)
    liquid.export_sample_data_to_ensight(0, 2, str(folder), per_node, element_ids, ["Velocity", "Density"], never,
                                         None)
    times, frames = read_case(folder / "Fluid.case")
    assert [grid.GetNumberOfPoints() for grid in frames] == [0, 64, 64]
    data = frames[1].GetPointData() if per_node else frames[1].GetCellData()
    assert data.GetArray("velocity").GetNumberOfTuples() == 64
    block = "coordinates" if per_node else "point"
    for frame, count in enumerate([0, 64, 64]):
        parts = geometry_parts(folder / f"Fluid.point.geo{frame}")
        assert parts == [(1, count)]
        check_variable_file(folder / f"Fluid.point.vel{frame}", "velocity", parts, 3, block)
        check_variable_file(folder / f"Fluid.point.den{frame}", "density", parts, 1, block)


def test_a_solid_names_its_own_exportable_variables(mx, hooks, manager, tmp_path):
    solid = make_solid(hooks, manager.current_scene(), "Box", True, tmp_path)
    names = solid.ensight_exportable_data()
    with pytest.raises(ValueError, match="^" + re.escape(refusal("Tank", ["film"], names)) + "$"):
        solid.export_sample_data_to_ensight(0, 1, str(tmp_path), True, False, ["film"], never, None)
    assert not any(name.startswith("Tank.") for name in os.listdir(tmp_path))


def set_value(obj, name, value):
    """Writes the setting `name` of `obj` through its metautil, by the setting's own type."""
    meta = obj.metautil
    index = meta.property_index(name)
    assert index >= 0, name
    typename = meta.get_typename(index)
    if typename == "enum":
        return meta.set_property_enum(index, value)
    return getattr(meta, "set_property_" + typename)(index, value)


CUBE_OBJ = """v -0.5 -0.5 -0.5
v 0.5 -0.5 -0.5
v 0.5 0.5 -0.5
v -0.5 0.5 -0.5
v -0.5 -0.5 0.5
v 0.5 -0.5 0.5
v 0.5 0.5 0.5
v -0.5 0.5 0.5
f 1 3 2
f 1 4 3
f 5 6 7
f 5 7 8
f 1 2 6
f 1 6 5
f 2 3 7
f 2 7 6
f 3 4 8
f 3 8 7
f 4 1 5
f 4 5 8
"""

# (kind, dynamic sampling): every kind of solid; those that sample their cells dynamically both ways.
SOLIDS = [("Box", True), ("Box", False), ("Cuboid", True), ("Cuboid", False), ("Sphere", None), ("Cylinder", None),
          ("Capsule", None), ("Plane", None), ("Porous Rigid", None), ("Mesh", True), ("Mesh", False),
          ("Alembic Mesh", None)]


def make_solid(hooks, scene, kind, dynamic, tmp_path):
    solid = scene.create_object(kind, "Tank")
    assert hooks.set_property(solid, "spacing", 0.1)
    if dynamic is not None:
        hooks.set_lazy_sampling(solid, dynamic)
        # Large enough for several cells of a dynamic sampling, most of which no liquid comes near.
        assert set_value(solid, "scale", (8.0, 8.0, 8.0))
    if kind == "Mesh":
        (tmp_path / "cube.obj").write_text(CUBE_OBJ)
        assert set_value(solid, "path", str(tmp_path / "cube.obj"))
    elif kind == "Alembic Mesh":
        # A unit cube written by the reference Alembic library.
        shutil.copy(os.path.join(ALEMBIC_FIXTURES, "cube_static.abc"), tmp_path / "cube.abc")
        assert set_value(solid, "alembic object path", "/cube_xform/cube")
        assert set_value(solid, "path", str(tmp_path / "cube.abc"))
    return solid


def boundary_particles(solid, manager):
    """The solid's boundary particles over all its cells, and the number of cells."""
    views, _ = solid._bufferset(manager)
    count = sum(memoryview(view["Position"]).shape[0] for view in views)
    cells = len(views)
    del views
    gc.collect()
    return count, cells


def export_solid(solid, folder):
    folder.mkdir(exist_ok=True)
    names = solid.ensight_exportable_data()
    assert isinstance(names, list)
    assert solid.export_sample_data_to_ensight(0, 1, str(folder), True, True, names, never, None) is None
    return names


@pytest.mark.parametrize("kind,dynamic", SOLIDS, ids=[f"{kind}-{dynamic}" for kind, dynamic in SOLIDS])
def test_every_kind_of_solid_exports_its_whole_surface_also_after_reopening(mx, hooks, tmp_path, kind, dynamic):
    manager = mx.new_scene()
    try:
        solid = make_solid(hooks, manager.current_scene(), kind, dynamic, tmp_path)
        export_solid(solid, tmp_path / "first")
        count, cells = boundary_particles(solid, manager)
        assert count > 0
        assert (cells > 1) == bool(dynamic), "a dynamic sampling of several cells, all of them exported"
        times, frames = read_case(tmp_path / "first" / "Tank.case")
        assert len(frames) == 2
        assert [grid.GetNumberOfPoints() for grid in frames] == [count, count]
        assert manager.save_scene_as("solid", str(tmp_path), False, False, 0.02, 1, False) is True
        path = manager.path()
    finally:
        gc.collect()
        mx.close_scene(manager)

    manager = mx.load_scene(path, False)
    try:
        solid = manager.current_scene().find_object("Tank")
        export_solid(solid, tmp_path / "reopened")
        times, frames = read_case(tmp_path / "reopened" / "Tank.case")
        assert [grid.GetNumberOfPoints() for grid in frames] == [count, count]
    finally:
        gc.collect()
        mx.close_scene(manager)


def test_a_solid_case_holds_the_film_masses(mx, hooks, manager, tmp_path):
    solid = make_solid(hooks, manager.current_scene(), "Box", None, tmp_path)
    assert set_value(solid, "film max", 0.01)
    names = export_solid(solid, tmp_path)
    assert "FilmMasses" in names
    count, _ = boundary_particles(solid, manager)
    times, frames = read_case(tmp_path / "Tank.case")
    for grid in frames:
        assert grid.GetNumberOfPoints() == count
        film = grid.GetPointData().GetArray("film_mass")
        assert film.GetNumberOfComponents() == 1 and film.GetNumberOfTuples() == count
        assert grid.GetNumberOfCells() == count


def test_an_export_without_any_particle_fails_with_its_cause(mx, manager, tmp_path):
    liquid = manager.current_scene().create_object("Merix Solver", "Fluid")
    # A scene that never ran has no frame to export.
    with pytest.raises(ValueError, match="^The frames 0 to 1 do not exist: the scene holds no frame.$"):
        liquid.export_sample_data_to_ensight(0, 1, str(tmp_path), True, False, ["Velocity"], never, None)
    assert os.listdir(tmp_path) == []
    # Stored frames without a particle are no data set either.
    manager.simulate(0, 1, never, None)
    with pytest.raises(RuntimeError, match="^Fluid has no particles in frames 0 to 1: the export holds no data.$"):
        liquid.export_sample_data_to_ensight(0, 1, str(tmp_path), True, False, ["Velocity"], never, None)
