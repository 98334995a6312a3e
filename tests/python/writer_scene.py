"""The scene of the writers' tests: one object of every kind that writes a file of its own into the scene's folder,
and the steps of a script that make each of them write (run in the scripts of test_planted_links.py and
test_failed_writes.py, which put it on their module path)."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "python"))

import _merixpy as mx  # noqa: E402
import _merixpy_testhooks as hooks  # noqa: E402
from example_settings import set_value  # noqa: E402


def never():
    return False


def build(folder):
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    block = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", 0.05)
    for obj, scale, position in ((tank, (0.5, 1.0, 0.5), (0, 0, 0.5)), (block, (0.2, 0.2, 0.2), (0, 0, 0.2))):
        set_value(obj, "scale", scale)
        set_value(obj, "position", position)
    set_value(block, "fill method", "uniform")
    # The emission record of frame 1: the run from frame 0 reads the record of its start frame before it writes.
    set_value(block, "emit frame", 1)
    # A closed cuboid, whose inertia is a formula: an open box's is sampled from its mesh, 2 s of each run here.
    crate = scene.create_object("Cuboid", "Crate")
    set_value(crate, "scale", (0.1, 0.1, 0.1))
    set_value(crate, "position", (0.6, 0.0, 0.3))
    assert crate.metautil.set_property_enum(crate.metautil.property_index("rigid type"), "dynamic")
    force = scene.create_object("Force sensor", "Force")
    mx.connect_objects(tank, force, "TriangleMesh", "TriangleMesh")
    wetting = scene.create_object("Wetting sensor", "Wetting")
    mx.connect_objects(tank, wetting, "TriangleMesh", "TriangleMesh")
    lines = scene.create_object("Pathlines", "Lines")
    # The block is there from frame 1 on.
    assert hooks.set_property(lines, "captureFrame", 2)
    scene.create_object("Merix Mesher", "Surface")
    camera = scene.create_object("Camera", "Cam")
    assert hooks.set_property(camera, "positionZ", 5.0)
    renderer = scene.create_object("Merix renderer", "Renderer")
    assert hooks.set_property(renderer, "imageWidth", 16) and hooks.set_property(renderer, "imageHeight", 9)
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    inflow = scene.create_object("Area source", "Inflow")
    set_value(inflow, "velocity profile", "PipeFlow")
    solid = scene.create_object("Solid Volume Solver", "Solid")
    solid_block = scene.create_object("Solid Volume Source", "SolidBlock")
    set_value(solid, "spacing", 0.05)
    set_value(solid_block, "scale", (0.1, 0.1, 0.1))
    set_value(solid_block, "position", (-0.6, 0.0, 0.1))
    scene.create_object("Point cloud resource", "Cloud")
    scene.create_object("Statistic resource", "Imported")
    scene.create_object("Air Flow", "Wind")
    assert manager.save_scene_as("s", folder, False, False, 0.0, 1, True)
    data = os.path.join(folder, "s")
    os.makedirs(os.path.join(data, "inputs"))
    os.makedirs(os.path.join(data, "ensight"))
    with open(os.path.join(data, "inputs", "wind.csv"), "w") as table:
        table.write("x;y;z;vx;vy;vz\n" + "".join(f"{i};0;0;1;0;0\n" for i in range(6)))
    with open(os.path.join(data, "inputs", "cloud.csv"), "w") as table:
        table.write("PositionX;PositionY;PositionZ;u;v;w\n" + "".join(f"{0.05 * i};0;0;1;0;0\n" for i in range(6)))
    mx.close_scene(manager)


def steps(manager, folder):
    scene = manager.current_scene()
    find = scene.find_object
    data = os.path.join(folder, "s")
    return [
        ("simulate", lambda: manager.simulate(0, 2, never, None)),
        ("post_process", lambda: manager.post_process(0, 2, [find("Force"), find("Lines")], never, None)),
        ("sensor_csv", lambda: find("Force").export_sample_data_to_csv(0, 1, False, ["Pressure"], never, None)),
        ("render", lambda: find("Renderer").render_connected_cameras(0, 1, never, None)),
        ("ensight", lambda: find("Liquid").export_sample_data_to_ensight(
            0, 1, os.path.join(data, "ensight"), True, False, [], never, None)),
        ("wind_import", lambda: find("Wind").import_from_csv(
            os.path.join(data, "inputs", "wind.csv"), ";", ["x", "y", "z", "vx", "vy", "vz"], never, None)),
        ("cloud_import", lambda: find("Cloud").import_from_csv(
            os.path.join(data, "inputs", "cloud.csv"), ";", never, None)),
        ("statistics_import", lambda: find("Imported").importStats(os.path.join(data, "scene.stats"))),
        ("save_scene", lambda: manager.save_scene()),
        ("compress_in_place", lambda: manager.save_scene_as("s", folder, False, True, 0.001, 1, True)),
        ("save_as_copy", lambda: manager.save_scene_as("t", folder, False, False, 0.0, 1, True)),
        # The solid's frame 1 takes over the static data of frame 0, and frame 2 names it.
        ("crop_left", lambda: manager.crop_left(0.02)),
        ("reset", lambda: manager.reset_simulationdata()),
    ]


