"""The renderer's image sequences from scripts: the connected cameras or a chosen list, as progress jobs that
write one PNG per camera and frame; and a frame's brightness against its light's, in a scene saved and opened again."""

import gc
import glob
import math
import os
import struct
import sys

import pytest

from test_jobs import Recorder, never

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402
from png_header import png_pixels  # noqa: E402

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


# One liquid particle at the origin, drawn as a disc of radius SPACING / 2 through an orthographic camera on the z axis
# that sees SPACING on either side of it: DISC_PIXELS / 4 pixels across its radius.
SPACING = 0.25
DISC_PIXELS = 64


def build_lit_particle(mx, scene, intensity, tilt):
    """A white particle that only `intensity` of one directional light reaches, from `tilt` degrees off the camera's
    axis towards +y; the other lights off, no ambient, specular or anti-aliasing, one background colour."""
    liquid = scene.create_object("Merix Solver", "Drop")
    set_value(liquid, "spacing", SPACING)
    source = scene.create_object("Volume Source", "One")
    set_value(source, "scale", (SPACING, SPACING, SPACING))
    set_value(source, "fill method", "uniform")
    material = scene.create_object("Surface material", "White")
    set_value(material, "render single particles", True)
    set_value(material, "override color", True)
    set_value(material, "color", (255, 255, 255, 255))
    set_value(material, "ambient factor", 0.0)
    set_value(material, "specular to diffuse ratio", 0.0)
    for previous in liquid.get_connected_objects("Material", False):
        mx.disconnect_objects(previous, liquid, "Material", "Material")
    mx.connect_objects(material, liquid, "Material", "Material")
    set_value(scene.find_object("DefaultLight"), "behavior", "inactive")
    sun = scene.create_object("Directional light", "Sun")
    set_value(sun, "intensity", intensity)
    # The light shines along its own -z axis: turned by 180 degrees about x it comes down the scene's z axis.
    set_value(sun, "euler angles", (180.0 - tilt, 0.0, 0.0))
    camera = scene.create_object("Camera", "Top")
    set_value(camera, "orthographic", True)
    set_value(camera, "viewport width", SPACING)
    set_value(camera, "position", (0.0, 0.0, 5.0))
    set_value(camera, "euler angles", (0.0, 0.0, 0.0))
    renderer = scene.create_object("Merix renderer", "Renderer")
    set_value(renderer, "width", DISC_PIXELS)
    set_value(renderer, "height", DISC_PIXELS)
    set_value(renderer, "anti-aliasing", False)
    set_value(renderer, "show time", False)
    set_value(renderer, "background dithering", 0.0)
    set_value(renderer, "use scene background", False)
    meta = renderer.metautil
    background = meta.get_property_Merix_Core_Color32(meta.property_index("background color"))
    set_value(renderer, "background color 2", background)
    mx.connect_objects(camera, renderer, "Camera", "Camera")


# A disc lit head-on at half the light's full intensity (so that no 8-bit pixel clips), and one lit from 60 degrees
# off its axis, whose centre gets half the light's intensity and whose lower half none.
@pytest.mark.parametrize("intensity, tilt", [(0.5, 0.0), (0.9, 60.0)])
def test_a_particle_drawn_as_a_disc_is_as_bright_as_its_light_by_the_cosine_at_its_normal(mx, tmp_path, intensity,
                                                                                           tilt):
    manager = mx.new_scene()
    try:
        build_lit_particle(mx, manager.current_scene(), intensity, tilt)
        # Frame 0 holds no particle yet: the source fills in the first step.
        manager.simulate(0, 1, never, None)
        assert manager.save_scene_as("disc", str(tmp_path), False, False, 0.0, 1, True)
        path = manager.path()
    finally:
        gc.collect()
        mx.close_scene(manager)
    manager = mx.load_scene(path, False)
    try:
        scene = manager.current_scene()
        assert scene.find_object("Renderer").render_connected_cameras(1, 1, never, None) is True
        light = (0.0, math.sin(math.radians(tilt)), math.cos(math.radians(tilt)))
        meta = scene.find_object("Sun").metautil
        assert meta.get_property_vec3d(meta.property_index("direction")) == pytest.approx(light, abs=1e-9)
        del scene, meta
        (image,) = glob.glob(os.path.join(manager.working_dir(), "Visualization", "Renderer", "Top", "000001.png"))
    finally:
        gc.collect()
        mx.close_scene(manager)
    width, height, channels, rows = png_pixels(image)
    assert (width, height) == (DISC_PIXELS, DISC_PIXELS)
    background = rows[0][0]
    radius = 0.5 * SPACING
    pixel = 2.0 * SPACING / DISC_PIXELS
    misses, disc = [], 0
    for y in range(height):
        for x in range(width):
            # The pixel's centre in the scene, and the particle's normal where it is seen there.
            px, py = (x + 0.5) * pixel - SPACING, SPACING - (y + 0.5) * pixel
            r2 = (px * px + py * py) / (radius * radius)
            red = rows[y][x * channels]
            if r2 < 0.98:
                disc += 1
                normal = (px / radius, py / radius, math.sqrt(1.0 - r2))
                cosine = max(0.0, sum(n * l for n, l in zip(normal, light)))
                expected = int(255.0 * intensity * cosine)
                if abs(red - expected) > 1:
                    misses.append((x, y, red, expected))
            elif r2 > 1.02 and abs(red - background) > 1:
                misses.append((x, y, red, background))
    # pi (DISC_PIXELS / 4)^2 x 0.98: 788.
    assert disc > 750
    # Each disc pixel 255 x the intensity x the cosine between the light and the normal there, within a count.
    assert misses == [], f"{len(misses)} pixels (x, y, red, expected) off, the first: {misses[:4]}"
