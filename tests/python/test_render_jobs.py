"""The renderer's image sequences from scripts: the connected cameras or a chosen list, as progress jobs that
write one PNG per camera and frame."""

import glob
import os
import struct

import pytest

from test_jobs import Recorder, never

WIDTH, HEIGHT = 16, 9


def png_files(manager):
    return sorted(glob.glob(os.path.join(manager.working_dir(), "**", "*.png"), recursive=True))


def png_size(path):
    """(width, height) from the PNG header."""
    with open(path, "rb") as image:
        header = image.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", header[16:24])


@pytest.fixture
def renderer(mx, hooks, scene):
    renderer = scene.create_object("Merix renderer", "Renderer")
    assert hooks.set_property(renderer, "imageWidth", WIDTH)
    assert hooks.set_property(renderer, "imageHeight", HEIGHT)
    # Something to see: a box below the cameras.
    scene.create_object("Box", "Box")
    return renderer


def make_camera(mx, hooks, scene, name):
    camera = scene.create_object("Camera", name)
    assert hooks.set_property(camera, "positionZ", 5.0)
    return camera


def test_render_connected_cameras_without_camera_returns_false_and_writes_nothing(mx, manager, renderer):
    status = Recorder()
    assert renderer.render_connected_cameras(0, 2, never, status) is False
    assert png_files(manager) == []
    assert status.calls and status.calls[-1][-1] is True


def test_render_connected_cameras_writes_one_image_per_frame(mx, hooks, manager, scene, renderer):
    camera = make_camera(mx, hooks, scene, "Cam")
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    status = Recorder()
    assert renderer.render_connected_cameras(1, 3, never, status) is True
    files = png_files(manager)
    assert [os.path.basename(path) for path in files] == ["000001.png", "000002.png", "000003.png"]
    assert all(os.path.basename(os.path.dirname(path)) == "Cam" for path in files)
    assert {png_size(path) for path in files} == {(WIDTH, HEIGHT)}
    *reports, last = status.calls
    assert last[-1] is True
    assert all(done is False for *_, done in reports)


def test_render_connected_cameras_raises_every_other_error_of_the_renderer(mx, hooks, manager, scene, renderer):
    camera = make_camera(mx, hooks, scene, "Cam")
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    # A name that cannot become the camera's image folder fails the first frame.
    hooks.force_name(camera, "no/folder")
    status = Recorder()
    with pytest.raises(RuntimeError, match='^Invalid object name "no/folder".$'):
        renderer.render_connected_cameras(0, 2, never, status)
    assert png_files(manager) == []
    assert status.calls[-1][-1] is True


def test_an_image_size_without_pixels_is_refused_and_an_image_not_written_raises(mx, hooks, manager, scene, renderer):
    meta = renderer.metautil
    for name in ("width", "height"):
        index = meta.property_index(name)
        for size in (0, -1, 2**31 - 1):
            assert meta.set_property_int(index, size) is False, (name, size)
        assert meta.get_property_int(index) == (WIDTH if name == "width" else HEIGHT)
    camera = make_camera(mx, hooks, scene, "Cam")
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    # A file where the camera's image folder goes: no image can be written, and the sequence says so.
    folder = os.path.join(manager.working_dir(), "Visualization", "Renderer")
    os.makedirs(folder)
    with open(os.path.join(folder, "Cam"), "w"):
        pass
    with pytest.raises(RuntimeError, match=r'^The image ".*/Visualization/Renderer/Cam/000000.png" of the camera '
                                           r'"Cam" could not be written \(the message before tells why\)\.$'):
        renderer.render_connected_cameras(0, 1, never, None)
    with pytest.raises(RuntimeError, match="could not be written"):
        renderer.render(0, 1, [camera], never, None)
    assert png_files(manager) == []


def test_a_cancelled_sequence_still_returns_true(mx, hooks, manager, scene, renderer):
    camera = make_camera(mx, hooks, scene, "Cam")
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    # The first poll comes at once, before the first of the twenty frames is done.
    assert renderer.render_connected_cameras(0, 19, lambda: True, None) is True
    assert len(png_files(manager)) < 20


def test_render_draws_the_listed_cameras_only(mx, hooks, manager, scene, renderer):
    listed = make_camera(mx, hooks, scene, "Listed")
    connected = make_camera(mx, hooks, scene, "Connected")
    mx.connect_objects(connected, renderer, "Camera", "Camera")
    assert renderer.render(2, 2, [listed], never, None) is None
    files = png_files(manager)
    assert [os.path.relpath(path, os.path.dirname(os.path.dirname(path))) for path in files] == [
        os.path.join("Listed", "000002.png")]


def test_render_with_an_empty_list_reports_the_missing_camera(mx, manager, renderer):
    # Unlike render_connected_cameras, render turns no error into a result.
    with pytest.raises(RuntimeError, match="^Renderer: No camera specified/connected.$"):
        renderer.render(0, 1, [], never, None)
    assert png_files(manager) == []


@pytest.mark.parametrize("items", ["none", "renderer", "text"])
def test_render_refuses_items_that_are_no_camera_before_rendering(mx, hooks, manager, scene, renderer, items):
    camera = make_camera(mx, hooks, scene, "Cam")
    cameras = {"none": [camera, None], "renderer": [camera, renderer], "text": [camera, "Cam"]}[items]
    polls = []
    with pytest.raises(TypeError) as refused:
        renderer.render(0, 1, cameras, lambda: polls.append(1) or False, None)
    assert polls == [], "a job was started"
    assert png_files(manager) == []
    if items == "none":
        assert str(refused.value) == "render: item 1 of the camera list is None, not a Camera."
    else:
        # A mismatch lists the accepted signature, which names the Python class of the cameras.
        assert "cameras: List[_merixpy.Camera]" in str(refused.value)


@pytest.mark.parametrize("call", [
    lambda r, cam: r.render_connected_cameras(0.0, 1, never, None),
    lambda r, cam: r.render_connected_cameras(0, 1, None, None),
    lambda r, cam: r.render(0, 1, [cam], 5, None),
    lambda r, cam: r.render(0, 1.5, [cam], never, None),
    lambda r, cam: r.render(0, 1, cam, never, None),
])
def test_render_methods_refuse_malformed_arguments(mx, hooks, manager, scene, renderer, call):
    camera = make_camera(mx, hooks, scene, "Cam")
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    with pytest.raises(TypeError):
        call(renderer, camera)
    assert png_files(manager) == []
