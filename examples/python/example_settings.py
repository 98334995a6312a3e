"""What the example jobs share: starting the engine with its log and scenes in the job's output folder, and one
writer of scene-object settings by the setting's own type, through metautil."""

import os
import weakref

import liquid_tank_errors as errors

import _merixpy as mx


def start_engine(output):
    """Puts the engine's log into OUTPUT/log and new scenes into OUTPUT/scenes, registers the job's errors and
    prints the log's path. The engine itself starts with the first scene, on all the machine's threads (or
    OMP_NUM_THREADS)."""
    log_dir = os.path.join(output, "log")
    os.makedirs(log_dir, exist_ok=True)
    mx.set_log_dir(log_dir)
    mx.set_default_scene_dir(os.path.join(output, "scenes"))
    mx.set_exceptions_module(weakref.ref(errors))
    print(f"merix {mx.get_version()}, log: {mx.get_logfile_path()}")


def set_value(obj, name, value):
    """Writes the setting `name` (its scripting or property name) of `obj` through its metautil, by the setting's
    own type (a duration as its text or as seconds); stops with SettingError when the object has no such setting or
    refuses the value (the object's reason is in the log above)."""
    meta = obj.metautil
    index = meta.property_index(name)
    if index < 0:
        raise errors.SettingError(f'{type(obj).__name__} has no setting "{name}"')
    typename = meta.get_typename(index)
    if typename == "enum":
        written = meta.set_property_enum(index, value)
    elif typename == "TimeDuration" and not isinstance(value, str):
        # A duration is written as its text ("1m:30s") or as a number of seconds.
        written = meta.set_property_TimeDuration_as_seconds(index, value)
    else:
        setter = getattr(meta, "set_property_" + typename, None)
        if setter is None:
            raise errors.SettingError(f'setting "{name}" has the type {typename}, which the job cannot write')
        written = setter(index, value)
    if not written:
        raise errors.SettingError(f'setting "{name}" refused the value {value!r}')
