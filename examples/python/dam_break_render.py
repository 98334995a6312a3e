#!/usr/bin/env python3
"""A dam break rendered to PNG frames, built, run and rendered from a script.

The job starts the engine with its log and scenes in the output folder and builds a block of about 12 000
liquid particles (spacing 0.02 m) from a volume source at one end of a "Box" tank drawn at opacity 0.2. The
liquid is water (a volumetric material: refraction, reflection and absorption with depth), the scene's default
light casts shadows, and the renderer traces photons through the water so that the light it focuses lands on
the tank's floor as caustics. It simulates 1.5 s at 25 frames per second with a progress line per frame, then
renders every frame at 640 x 360 through a perspective camera that sees the whole tank, and prints the folder
of the PNG files. It exits with 1 when a frame's PNG is missing, is no PNG file or has another size, and when the
last frame does not show the liquid: rendered once more with the liquid hidden, it must differ from the frame in at
least 2 % of its pixels (the source fills the dam in the first step, so frame 0 holds no liquid).

    dam_break_render.py OUTPUT_FOLDER [--quick]

With --quick it simulates one frame and renders frames 0 and 1 (the dam just after it was filled) at 64 x 36:
seconds instead of minutes.
"""

import argparse
import os
import sys
import time

import liquid_tank_errors as errors
from example_settings import set_value, start_engine
from png_header import png_pixels, png_size

import _merixpy as mx

SPACING = 0.02
# 20 x 20 x 30 particles: 12 000.
BLOCK = (20, 20, 30)
# Length, width and height of the tank in the scene (z up); its floor lies at height 0.
TANK_SIZE = (1.6, 0.4, 1.0)
TANK_OPACITY = 0.2
FRAME_RATE = 25.0
DURATION = 1.5
IMAGE_SIZE = (640, 360)
QUICK_IMAGE_SIZE = (64, 36)
CAMERA_POSITION = (0.25, -1.9, 1.05)
# A frame shows the liquid when this share of its pixels differs from the same frame without the liquid by more than
# LIQUID_STEP in some channel (0 to 255). The renderer gives the same frame the same pixels, so that only the liquid,
# its shadow and its caustics differ: at 64 x 36 the dam just filled, clear water, changes about 6 % of them.
LIQUID_SHARE = 0.02
LIQUID_STEP = 4


def build_scene(scene, image_size):
    set_value(scene, "simulation frame rate", FRAME_RATE)
    set_value(scene, "view frame rate", FRAME_RATE)

    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Dam")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", SPACING)
    # The wave breaking at the far wall would otherwise cost the particles that move too far in one step.
    set_value(liquid, "on CFL violation", "AdaptTimestep")

    # A new "Box" stands on its own y axis, turned to the scene's z axis, so its scale is (length, height, width).
    length, width, height = TANK_SIZE
    set_value(tank, "scale", (length, height, width))
    set_value(tank, "position", (0.0, 0.0, 0.5 * height))
    set_value(tank, "opacity", TANK_OPACITY)

    # The dam: the block of liquid against the tank's left wall, on its floor.
    size = tuple(n * SPACING for n in BLOCK)
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", size)
    set_value(source, "position", (-0.5 * length + 0.5 * size[0] + SPACING, 0.0, 0.5 * size[2] + SPACING))
    # A new source is connected to the scene's only liquid; the job makes its connections itself.
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")

    material = scene.create_object("Volumetric material", "Water")
    # A new liquid comes with the scene's default material: the water takes its place.
    for previous in liquid.get_connected_objects("Material", False):
        mx.disconnect_objects(previous, liquid, "Material", "Material")
    mx.connect_objects(material, liquid, "Material", "Material")

    light = scene.find_object("DefaultLight")
    if light is None:
        raise errors.CheckFailed("the scene has no default light")
    set_value(light, "casts shadow", True)

    # A perspective camera in front of the tank, a little above it, aiming at the tank's centre.
    camera = scene.create_object("Camera", "Front")
    set_value(camera, "orthographic", False)
    set_value(camera, "position", CAMERA_POSITION)
    mx.connect_objects(tank, camera, "Transform", "Lookat")

    renderer = scene.create_object("Merix renderer", "Renderer")
    set_value(renderer, "width", image_size[0])
    set_value(renderer, "height", image_size[1])
    # Caustics: photons from the light (its own switch is on by default) that passed the water.
    set_value(renderer, "photon mapping", True)
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    return liquid, renderer


def check_frames(folder, frames, image_size):
    """The failed checks of the rendered frames, as texts."""
    failures = []
    for frame in frames:
        path = os.path.join(folder, f"{frame:06d}.png")
        if not os.path.isfile(path):
            failures.append(f"frame {frame}: {path} is missing")
            continue
        size = png_size(path)
        if size is None:
            failures.append(f"frame {frame}: {path} is no PNG file")
        elif size != image_size:
            wanted = f"{image_size[0]} x {image_size[1]}"
            failures.append(f"frame {frame}: {size[0]} x {size[1]} pixels instead of {wanted}")
    return failures


def check_liquid_drawn(frame, path, without_liquid):
    """The failed check that the PNG `path` of `frame` draws the liquid, beside `without_liquid`, the same frame
    rendered with the liquid hidden, as texts."""
    image, hidden = png_pixels(path), png_pixels(without_liquid)
    if image is None or hidden is None or image[:3] != hidden[:3]:
        return [f"frame {frame}: its pixels cannot be read or do not match those without the liquid"]
    width, height, channels, rows = image
    changed = 0
    for row, hidden_row in zip(rows, hidden[3]):
        for x in range(0, width * channels, channels):
            if any(abs(row[x + c] - hidden_row[x + c]) > LIQUID_STEP for c in range(3)):
                changed += 1
    share = changed / (width * height)
    if share < LIQUID_SHARE:
        return [f"frame {frame}: the liquid is not drawn ({100 * share:.1f} % of the pixels differ from the frame "
                f"without the liquid, fewer than {100 * LIQUID_SHARE:.0f} %)"]
    return []


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="folder of the log, the scene, its frames and the PNG files")
    parser.add_argument("--quick", action="store_true", help="one frame simulated, frames 0 and 1 at 64 x 36")
    args = parser.parse_args(argv)
    output = os.path.abspath(args.output)
    os.makedirs(output, exist_ok=True)
    frames = 1 if args.quick else int(round(DURATION * FRAME_RATE))
    image_size = QUICK_IMAGE_SIZE if args.quick else IMAGE_SIZE
    rendered = list(range(frames + 1))

    start_engine(output)

    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid, renderer = build_scene(scene, image_size)
    if not manager.save_scene_as("dam_break", output, False, False, 0.0, 1, True):
        raise errors.CheckFailed("the scene could not be saved")
    print(f"scene saved: {manager.path()}")

    shown = [-1]

    def simulated(seconds, frame, done):
        if frame == shown[0] and not done:
            return
        shown[0] = frame
        print(f"simulated frame {frame:3d} of {frames}   ({seconds:6.1f} s)" + ("   done" if done else ""), flush=True)

    started = time.monotonic()
    manager.simulate(0, frames, lambda: False, simulated)
    print(f"simulated {frames} frames ({frames / FRAME_RATE:.2f} s) in {time.monotonic() - started:.1f} s")
    particles, _ = liquid._bufferset(manager)
    with memoryview(particles[0]["Position"]) as positions:
        count = positions.shape[0]
    # The views must be gone before the scene is loaded frame by frame for rendering.
    del particles
    print(f"{count} liquid particles at frame {frames}")
    if count == 0:
        raise errors.CheckFailed(f"the dam holds no liquid at frame {frames}")

    def rendering(percent, frame, done):
        print(f"rendering frame {frame:3d}   {percent:3d} %" + ("   done" if done else ""), flush=True)

    # One folder per renderer and camera in the scene's working folder.
    folder = os.path.join(manager.working_dir(), "Visualization", "Renderer", "Front")
    # The last frame without the liquid first, kept aside: what the frame looks like where no liquid is drawn.
    last_png = os.path.join(folder, f"{rendered[-1]:06d}.png")
    without_liquid = os.path.join(output, "without_liquid.png")
    set_value(liquid, "render mode", "invisible")
    if not renderer.render_connected_cameras(rendered[-1], rendered[-1], lambda: False, rendering):
        raise errors.CheckFailed("the renderer has no camera")
    if os.path.isfile(last_png):
        os.replace(last_png, without_liquid)
    set_value(liquid, "render mode", "visible")

    started = time.monotonic()
    if not renderer.render_connected_cameras(rendered[0], rendered[-1], lambda: False, rendering):
        raise errors.CheckFailed("the renderer has no camera")
    print(f"rendered {len(rendered)} frames at {image_size[0]} x {image_size[1]} in {time.monotonic() - started:.1f} s")

    print(f"PNG frames: {folder}")
    failures = check_frames(folder, rendered, image_size)
    if not failures:
        failures = check_liquid_drawn(rendered[-1], last_png, without_liquid)
    if failures:
        for failure in failures:
            print(f"check failed: {failure}")
        print("dam break render: FAILED")
        return 1
    print("dam break render: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
