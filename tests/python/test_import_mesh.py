"""Mesh files imported into the scene from scripts; the file is read as a job, so other threads run meanwhile and a
Ctrl-C during the read stops the import before any object is made."""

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


def write_grid(path, count):
    """A mesh of count x count vertices, two triangles per cell: some megabytes of text that take a while to read."""
    with open(path, "w") as file:
        file.write("".join(f"v {i} {j} {(i * j) % 7}\n" for i in range(count) for j in range(count)))
        file.write("".join(f"f {i * count + j + 1} {i * count + j + 2} {(i + 1) * count + j + 1}\n"
                           f"f {i * count + j + 2} {(i + 1) * count + j + 2} {(i + 1) * count + j + 1}\n"
                           for i in range(count - 1) for j in range(count - 1)))


def test_ctrl_c_while_the_file_is_read_adds_nothing_and_other_threads_run_meanwhile(run_script, tmp_path):
    grid = tmp_path / "grid.obj"
    write_grid(grid, 300)
    out = run_script(f"""
        import _thread, threading, time
        import _merixpy as mx, _merixpy_testhooks as hooks
        scene = mx.new_scene().current_scene()

        def interrupt():
            # This thread runs while the import reads with the interpreter lock released, as during any job.
            deadline = time.monotonic() + 30
            while not hooks.gil_released():
                if time.monotonic() > deadline:
                    return
                time.sleep(0.001)
            _thread.interrupt_main()

        threading.Thread(target=interrupt, daemon=True).start()
        try:
            scene.import_mesh({str(grid)!r}, False, True, "m")
            print("imported", scene.object_names)
        except KeyboardInterrupt:
            print("interrupted", scene.object_names)
        # Nothing of the stopped import is left in the way of the next one.
        [solid] = scene.import_mesh({str(grid)!r}, False, True, "m")
        print(scene.object_names)
    """).stdout.splitlines()
    assert out[-2:] == ["interrupted []", "['grid']"]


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




def test_other_threads_run_while_the_objects_of_a_large_mesh_are_made(run_script, tmp_path):
    """The file of 718,000 triangles is read as a job; a thread that finds the job over and the scene still held by
    the call ran while the objects were made, which holds the interpreter lock no longer."""
    grid = tmp_path / "grid.obj"
    write_grid(grid, 600)
    out = run_script(f"""
import threading, time
import _merixpy as mx, _merixpy_testhooks as hooks
mx.set_progress_line(False)
scene = mx.new_scene().current_scene()
state = {{"read": False, "returned": False, "ran_while_made": False}}

def watch():
    while not state["returned"]:
        if hooks.running_jobs():
            state["read"] = True
        elif state["read"]:
            try:
                scene.object_names
            except RuntimeError as error:
                # The read is over and the call still holds its scene: it makes the objects while this thread runs.
                state["ran_while_made"] = "busy" in str(error)
            return
        time.sleep(0.001)

watcher = threading.Thread(target=watch)
watcher.start()
objects = scene.import_mesh({str(grid)!r}, True, True, "m")
state["returned"] = True
watcher.join()
print(len(objects), state)
""").stdout.splitlines()
    assert out[-1] == "2 {'read': True, 'returned': True, 'ran_while_made': True}", out[-5:]
