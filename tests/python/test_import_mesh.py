"""Mesh files imported into the scene from scripts."""

import os

import pytest

PARTS = ("v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 0 1 1\n"
         "g left\nf 1 2 3\ng right\nf 4 5 6\n")


@pytest.fixture
def parts(tmp_path):
    path = tmp_path / "axle.front.obj"
    path.write_text(PARTS)
    return str(path)


def test_import_mesh_returns_the_created_nodes(mx, scene, parts):
    [solid] = scene.import_mesh(parts, False, True, "mm")
    assert isinstance(solid, mx.SphFileRigid)
    assert scene.find_object("axle_front") is solid
    assert solid.transform()[0][0] == pytest.approx(0.001)

    resource, left, right = scene.import_mesh(parts, True, False, "m")
    assert [scene.find_object(name) for name in ("axle_front_Resource", "left", "right")] == [resource, left, right]
    for solid in (left, right):
        assert [peers for _, peers in solid.get_connection_slots(False) if resource in peers] == [[resource]]
    # A script import never gathers the solids in a group.
    assert "axle_front_Group" not in scene.object_names


def test_import_mesh_checks_the_unit_before_the_file(scene, errors, tmp_path):
    missing = str(tmp_path / "missing.obj")
    with pytest.raises(RuntimeError) as info:
        scene.import_mesh(missing, False, True, "s")
    assert str(info.value).startswith("Trying to set a unit value of category ")
    with pytest.raises(ValueError):
        scene.import_mesh(missing, False, True, "no such unit")
    with pytest.raises(errors.FileNotFoundError):
        scene.import_mesh(missing, False, True, "mm")


def test_import_mesh_refuses_what_is_no_regular_file_as_there_not_missing(scene, errors, tmp_path):
    fifo = tmp_path / "pipe.obj"
    os.mkfifo(fifo)
    (tmp_path / "folder.obj").mkdir()
    before = scene.object_names
    for path, cause in ((str(fifo), "it is a FIFO, not a regular file."), ("/dev/zero", "it is a device, not a regular "
                        "file."), (str(tmp_path / "folder.obj"), "it is a folder.")):
        with pytest.raises(errors.InvalidFileFormat) as info:
            scene.import_mesh(path, False, True, "m")
        assert str(info.value) == f'Cannot open the mesh file "{path}": {cause}'
    assert scene.object_names == before
