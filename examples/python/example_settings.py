"""Settings of scene objects for the example jobs: one writer by the setting's own type, through metautil."""

import liquid_tank_errors as errors


def set_value(obj, name, value):
    """Writes the setting `name` of `obj` through its metautil, by the setting's own type."""
    meta = obj.metautil
    index = meta.property_index(name)
    if index < 0:
        raise errors.SettingError(f'{type(obj).__name__} has no setting "{name}"')
    typename = meta.get_typename(index)
    if typename == "enum":
        written = meta.set_property_enum(index, value)
    else:
        setter = getattr(meta, "set_property_" + typename, None)
        if setter is None:
            raise errors.SettingError(f'setting "{name}" has the type {typename}, which the job cannot write')
        written = setter(index, value)
    if not written:
        raise errors.SettingError(f'setting "{name}" refused the value {value!r}')
