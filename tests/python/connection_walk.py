"""Connects and disconnects every slot pair of every object type of a scene that ran, with views of every kind alive
(NumPy arrays over a liquid's and a solid's particles, a sensor's, a statistic's and a pathline's columns), as
live_view_walk.py walks the module's other calls. Run as a script (by test_connection_walk.py):
`python3 connection_walk.py <folder>`; the last line of its output is a JSON report.

The solids carry sensors of every kind, which add columns to the solid's samples and take them away when they are
disconnected. While the views live, every connection and disconnection that the slots allow is refused with the
module's views refusal and nothing changes; every other one is refused as the slots refuse it. Once the views are
released, each link of the scene is disconnected and made again, and each link the slots allow is made and undone,
each leaving the scene's links as they were. Last, the views are taken again and the script ends with them alive:
the interpreter's end closes the scene, whose sensors then let go of the solid's columns under the views."""

import gc
import json
import os
import sys

import numpy as np

import _merixpy as mx
import _merixpy_testhooks as hooks

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from tank_scenes import walked_tank  # noqa: E402

REFUSAL = "Buffer views of this scene are still in use; release them first"
never = lambda: False  # noqa: E731

manager, liquid, scene, tank = walked_tank(mx, hooks, os.path.abspath(sys.argv[1]))
plate = scene.create_object("Box", "plate")
util = plate.metautil
assert util.set_property_vec3d(util.property_index("scale"), (0.2, 0.02, 0.2))
assert util.set_property_vec3d(util.property_index("position"), (0.0, 0.0, 0.3))


def connect(first, second, output, input_):
    """True when the slots took the link (a solid takes one sensor of each kind)."""
    try:
        mx.connect_objects(first, second, output, input_)
        return True
    except ValueError:
        return False


# The sensors that keep records on a solid's samples, each on a solid that takes it, and a pathline of the liquid.
for type_name in ("Force sensor", "Height sensor", "Thermal sensor", "Y+ sensor", "Wetting sensor"):
    sensor = scene.create_object(type_name, type_name)
    if not connect(tank, sensor, "TriangleMesh", "TriangleMesh"):
        connect(plate, sensor, "TriangleMesh", "TriangleMesh")
sensor_mesh = scene.create_object("Sensor mesh", "sensor mesh")
connect(plate, sensor_mesh, "TriangleMesh", "TriangleMesh")
pathlines = scene.create_object("Pathlines", "pathlines")
manager.simulate(0, 3, never, None)

# One object of every other type the scene can hold; none of them ran.
for type_name in scene.get_available_object_names():
    scene.create_object(type_name, "walk " + type_name)
found = [(name, scene.find_object(name)) for name in scene.object_names]
objects = [obj for _, obj in found if obj is not None]
names = {id(obj): name for name, obj in found if obj is not None}
slots = {id(obj): ([label for label, _ in obj.get_connection_slots(True)],
                   [label for label, _ in obj.get_connection_slots(False)]) for obj in objects}


def links():
    """Every link of the scene as (output object, output slot, input object) names, found from the outputs."""
    found = set()
    for obj in objects:
        for label, peers in obj.get_connection_slots(True):
            found.update((names[id(obj)], label, names.get(id(peer), "?")) for peer in peers)
    return found


def linked(first, output, second, input_):
    return any(peer is second for peer in first.get_connected_objects(output, True)) and any(
        peer is first for peer in second.get_connected_objects(input_, False))


def take_views():
    """Views of every kind: NumPy arrays on the liquid's and the tank's columns (they hold the scene's data), and
    arrays of the sets a sensor, a statistic and the pathline hand out (copies, which hold nothing of the scene)."""
    force = scene.find_object("Force sensor")
    # The copies first: a sensor measures its solid before it hands out its table, which live views refuse.
    views = [np.asarray(force.get_sensor_buffer(False, force.names_of_measured_values())["Position"]),
             np.asarray(liquid.statistic_buffers(False, True, False)["time"]), pathlines.get_line_data()]
    return views + [np.asarray(owner._bufferset(manager)[0][0]["Position"]) for owner in (liquid, tank)]


def outcome(call, *args):
    try:
        call(*args)
        return "done"
    except RuntimeError as error:
        return "refused" if str(error).startswith(REFUSAL) else "RuntimeError: " + str(error)[:160]
    except ValueError:
        return "not allowed"
    except Exception as error:  # noqa: BLE001 (reported: a link call raises only these)
        return f"{type(error).__name__}: {str(error)[:160]}"


report = {"objects": len(objects), "calls": 0, "refused": 0, "not_allowed": 0, "links": 0, "cycles": 0,
          "faults": []}
before = links()
report["links"] = len(before)
views = take_views()
allowed = []
# With the views alive: every output slot of every object against every input slot of every other one.
for first in objects:
    for output in slots[id(first)][0]:
        for second in objects:
            if second is first:
                continue
            for input_ in slots[id(second)][1]:
                was = linked(first, output, second, input_)
                call = mx.disconnect_objects if was else mx.connect_objects
                result = outcome(call, first, second, output, input_)
                report["calls"] += 1
                if result == "refused":
                    report["refused"] += 1
                    if not was:
                        allowed.append((first, output, second, input_))
                elif result == "not allowed" and not was:
                    report["not_allowed"] += 1
                else:
                    report["faults"].append([call.__name__, names[id(first)], output, names[id(second)], input_,
                                             result])
                if linked(first, output, second, input_) != was:
                    report["faults"].append([call.__name__, names[id(first)], output, names[id(second)], input_,
                                             "changed the link"])
if links() != before:
    report["faults"].append(["the views walk changed the scene's links"])

# The views released: the same calls work, and a link undone is made again.
del views
gc.collect()
assert manager.all_buffers_released()
existing = [(first, output, second, input_) for first in objects for output in slots[id(first)][0]
            for second in objects for input_ in slots[id(second)][1]
            if second is not first and linked(first, output, second, input_)]
for first, output, second, input_ in existing + allowed:
    was = linked(first, output, second, input_)
    for call in ((mx.disconnect_objects, mx.connect_objects) if was else (mx.connect_objects, mx.disconnect_objects)):
        result = outcome(call, first, second, output, input_)
        if result != "done":
            report["faults"].append([call.__name__, names[id(first)], output, names[id(second)], input_, result])
    report["cycles"] += 1
if links() != before:
    report["faults"].append(["the links differ after undoing every change",
                             sorted(map(list, before - links())), sorted(map(list, links() - before))])
# The scene still loads its frames with its sensors on the solids.
manager.load_frame(2)
print(json.dumps(report), flush=True)
# The interpreter's end closes the scene while its views live.
views = take_views()
