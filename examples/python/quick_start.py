"""A first scene: a block of liquid, filled by a volume source, falls into a "Box" tank for FRAMES frames of
1/50 s (default 25). The scene file and its frames are saved in OUTPUT_FOLDER (default: quick_start_output in the
current folder).

    /usr/bin/python3 examples/python/quick_start.py [OUTPUT_FOLDER [FRAMES]]

with the engine installed (README); from the build folder, with PYTHONPATH=build/release/lib.
"""
import os, sys, numpy as np, _merixpy as mx

output = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "quick_start_output")
frames = int(sys.argv[2]) if len(sys.argv) > 2 else 25
manager = mx.new_scene()                                  # starts the engine on all the machine's threads
scene = manager.current_scene()
liquid = scene.create_object("Merix Solver", "Liquid")   # a new source fills the scene's only liquid
for obj, scale, position in [(scene.create_object("Box", "Tank"), (0.4, 1.0, 0.4), (0, 0, 0.5)),
                             (scene.create_object("Volume Source", "Block"), (0.2, 0.2, 0.2), (0, 0, 0.15))]:
    for name, value in [("scale", scale), ("position", position)]:  # a Box's scale is (width, height, depth)
        assert obj.metautil.set_property_vec3d(obj.metautil.property_index(name), value), name
assert manager.save_scene_as("quick_start", output, False, False, 0.0, 1, True), "the scene could not be saved"
manager.simulate(0, frames, lambda: False, lambda time, frame, done: print(f"frame {frame}/{frames}, {time:.2f} s"))
positions = np.asarray(liquid._bufferset(manager)[0][0]["Position"])   # the liquid's particles now, without a copy
last = os.path.join(manager.working_dir(), "SimData", "FluidData", "Liquid", f"{frames:06d}.mxstate")
assert os.path.isfile(last), f"no frame file {last}"
print(len(positions), "particles, lowest z", positions[:, 2].min(), "m, last frame saved as", last)
del positions   # while the array lives, runs, frame loads, exports and close_scene refuse: it holds the particles
