"""Calls every public callable of the module, found by walking it, while NumPy arrays made from `_bufferset` hold a
liquid's and a solid's particle columns, and checks after each call that both arrays still lie on the engine's live
columns. Run as a script (by test_live_views.py, with a time limit): `python3 live_view_walk.py <folder>`; the last
line of its output is a JSON report.

Each call gets arguments built from its signature: a frame range the scene stores, an object of the class the
signature names, a folder of its own for a path. A call either refuses with the module's views refusal or leaves both
arrays valid: the same address and item count as the column the engine holds now, every value readable."""

import gc
import json
import os
import sys
import numpy as np

import _merixpy as mx
import _merixpy_testhooks as hooks

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from module_walk import Arguments, documented_callables, signatures  # noqa: E402
from tank_scenes import walked_tank  # noqa: E402

REFUSAL = "Buffer views of this scene are still in use; release them first"
# The interpreter's end (an exit function): after it the module holds no scene, whatever a script keeps.
NOT_CALLED = {"_cleanup"}

folder = os.path.abspath(sys.argv[1])
manager, liquid, scene, tank = walked_tank(mx, hooks, folder)
renderer = scene.create_object("Merix renderer", "renderer")
camera = scene.create_object("Camera", "camera")
mx.connect_objects(camera, renderer, "Camera", "Camera")
for name, value in (("imageWidth", 8), ("imageHeight", 6)):
    assert hooks.set_property(renderer, name, value)
manager.simulate(0, 3, lambda: False, None)

owners = {"liquid": liquid, "tank": tank}
views = {key: np.asarray(owner._bufferset(manager)[0][0]["Position"]) for key, owner in owners.items()}
kept = liquid._bufferset(manager)[0][0]

# One object of every type the scene can hold, for the methods of every class.
pool = [liquid, tank, renderer, camera, scene]
for type_name in scene.get_available_object_names():
    made = scene.create_object(type_name, "walk")
    if made is not None:
        pool.append(made)
pool += [manager, liquid.metautil, kept, liquid.statistic_buffers(False, True, False), mx.Quantity.create(1.0, "m")]
arguments = Arguments(mx, pool, folder)


def views_valid():
    for key, view in views.items():
        address, count = hooks.column_memory(owners[key], "Position")
        if view.__array_interface__["data"][0] != address or len(view) != count:
            return False
        float(view.sum())
    return True


def call(function, args):
    try:
        function(*args)
        return "returned"
    except RuntimeError as error:
        return "refused" if str(error).startswith(REFUSAL) else "raised RuntimeError: " + str(error)[:120]
    except Exception as error:  # noqa: BLE001 (any other outcome counts as long as the views stay valid)
        return f"raised {type(error).__name__}"


def metautil_writes(util):
    """(setter, index, value) for every writable setting of the viewed objects: a changed value of its own type."""
    for name in util.property_names:
        index = util.property_index(name)
        kind = util.get_typename(index)
        if not util.is_writable(index) or name == "name":
            continue
        if kind == "bool":
            yield util.set_property_bool, index, not util.get_property_bool(index)
        elif kind in ("double", "float"):
            getter = getattr(util, "get_property_" + kind)
            yield getattr(util, "set_property_" + kind), index, getter(index) * 1.5 + 0.01
        elif kind in ("int", "uint"):
            yield getattr(util, "set_property_" + kind), index, getattr(util, "get_property_" + kind)(index) + 1
        elif kind in ("vec3d", "vec3f"):
            current = getattr(util, "get_property_" + kind)(index)
            yield getattr(util, "set_property_" + kind), index, tuple(v * 1.5 + 0.01 for v in current)
        elif kind == "enum":
            yield util.set_property_enum, index, 1


def stop(report):
    """A fault: the arrays no longer lie on the columns, so nothing after it is judged."""
    print(json.dumps(report), flush=True)
    os._exit(1)


report = {"calls": 0, "refused": [], "faults": [], "left_out": []}
for qualified, function, _ in documented_callables():
    if qualified in NOT_CALLED:
        continue
    for match in signatures(function):
        built = arguments.call(qualified, function, match)
        if built is None:
            report["left_out"].append(qualified)
            continue
        outcome = call(*built)
        report["calls"] += 1
        if outcome == "refused":
            report["refused"].append(qualified)
        if not views_valid():
            report["faults"].append((qualified, outcome))
            stop(report)

# The setters of the viewed objects: every setting with a changed value (a setting may drop or resample columns).
for key, owner in owners.items():
    util = owner.metautil
    for setter, index, value in list(metautil_writes(util)):
        outcome = call(setter, (index, value))
        report["calls"] += 1
        if not views_valid():
            report["faults"].append((f"{key}.metautil.{setter.__name__}({util.get_name(index)!r})", outcome))
            stop(report)

print(json.dumps(report))
del views, kept
gc.collect()
