"""The small liquid tank of the scene-thread tests, shared by the tests and the scripts they start."""

import os


def liquid_tank(mx, hooks, folder, cells):
    """A block of cells[0] x cells[1] x cells[2] liquid particles (spacing 5 cm) above the floor of a "Box" tank,
    saved as "<folder>/tank.mxscene" unless folder is None. Returns the manager and the liquid."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    tank = scene.create_object("Box", "tank")
    assert hooks.set_property(liquid, "spacing", 0.05)
    for axis, count in zip("XYZ", cells):
        assert hooks.set_property(source, "scale" + axis, 0.05 * count)
    for obj, scale, position in [(tank, (0.4, 1.0, 0.4), (0, 0, 0.5)), (source, None, (0, 0, 0.15))]:
        meta = obj.metautil
        if scale:
            assert meta.set_property_vec3d(meta.property_index("scale"), scale)
        assert meta.set_property_vec3d(meta.property_index("position"), position)
    if folder is not None:
        assert manager.save_scene_as("tank", str(folder), False, False, 0.0, 1, True)
    return manager, liquid


def walked_tank(mx, hooks, folder):
    """The tank of the walk scripts (a block of 4 x 4 x 4 particles), saved in `folder`, new scenes of the walk in
    its "scenes" folder and no progress lines. Returns the manager, the liquid, the scene and the tank."""
    mx.set_progress_line(False)
    mx.set_default_scene_dir(os.path.join(folder, "scenes"))
    manager, liquid = liquid_tank(mx, hooks, folder, (4, 4, 4))
    scene = manager.current_scene()
    return manager, liquid, scene, scene.find_object("tank")
