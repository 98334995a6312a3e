"""Core file and group errors become the module's own classes, or those of the exceptions module the script
registers."""

import sys
import types
import weakref

import pytest


def make_exceptions_module(name):
    module = types.ModuleType(name)
    for cls in ("FileNotFoundError", "InvalidFileFormat", "GroupError"):
        setattr(module, cls, type(cls, (Exception,), {}))
    return module


# Runs in a fresh interpreter: the registered module is process-wide, and the case without any module
# must come first.
def test_without_module_core_errors_raise_the_module_s_own_classes_which_the_built_ins_catch(run_script, tmp_path):
    out = run_script(f"""
        import builtins
        import _merixpy_testhooks as hooks, _merixpy as mx
        mx.prepare_core()
        mx.bootstrap_core()
        mx.set_default_scene_dir({str(tmp_path / "scenes")!r})
        manager = mx.new_scene()
        scene = manager.current_scene()
        cloud = scene.create_object("Point cloud resource", "cloud")
        damaged = {str(tmp_path / "damaged.mxscene")!r}
        with open(damaged, "w") as file:
            file.write("<Scene")
        calls = [("file_not_found", lambda: hooks.throw_core("file_not_found", "text of file_not_found")),
                 ("invalid_file", lambda: hooks.throw_core("invalid_file", "text of invalid_file")),
                 ("group", lambda: hooks.throw_core("group", "text of group")),
                 ("load_scene", lambda: mx.load_scene({str(tmp_path / "missing.mxscene")!r}, False)),
                 ("damaged", lambda: mx.load_scene(damaged, False)),
                 ("import_mesh", lambda: scene.import_mesh({str(tmp_path / "missing.obj")!r}, False, True, "mm")),
                 ("import_from_csv", lambda: cloud.import_from_csv({str(tmp_path / "missing.csv")!r}, ";",
                                                                   lambda: False, None))]
        own = (mx.FileNotFoundError, mx.InvalidFileFormat, mx.GroupError)
        for name, call in calls:
            try:
                call()
            except own as error:
                print("raised", name, type(error).__name__, type(error) in own, isinstance(error, OSError),
                      isinstance(error, RuntimeError), "|", str(error).splitlines()[0])
        print("bases", [(cls.__module__, cls.__qualname__, [base.__name__ for base in cls.__bases__]) for cls in own])
        # A script's own catches by Python's classes keep working.
        for name, call, caught in [("file_not_found", calls[0][1], builtins.FileNotFoundError),
                                   ("invalid_file", calls[1][1], RuntimeError), ("group", calls[2][1], RuntimeError)]:
            try:
                call()
            except caught:
                print("caught", name, "as", caught.__name__)
        # A star import keeps Python's FileNotFoundError under that name, which still catches the engine's.
        names = {{}}
        exec("from _merixpy import *", names)
        print("star", "FileNotFoundError" in names, names["InvalidFileFormat"] is mx.InvalidFileFormat,
              names["GroupError"] is mx.GroupError, "new_scene" in names)
        del scene, cloud
        mx.close_scene(manager)
    """).stdout.splitlines()
    assert [line[len("raised "):] for line in out if line.startswith("raised ")] == [
        "file_not_found FileNotFoundError True True False | text of file_not_found",
        "invalid_file InvalidFileFormat True False True | text of invalid_file",
        "group GroupError True False True | text of group",
        f'load_scene FileNotFoundError True True False | Cannot open the scene file "{tmp_path}/missing.mxscene": '
        "it does not exist.",
        f'damaged InvalidFileFormat True False True | Cannot open the scene file "{tmp_path}/damaged.mxscene": '
        'damaged.mxscene:1: Premature end of document. damaged.mxscene:1: Not a scene file: the root element is "".',
        f"import_mesh FileNotFoundError True True False | {tmp_path}/missing.obj not found",
        "import_from_csv FileNotFoundError True True False | Cannot import the PointCloudResource, because the file "
        f"does not exist: {tmp_path}/missing.csv",
    ]
    assert [line for line in out if line.startswith("bases ")] == [
        "bases [('_merixpy', 'FileNotFoundError', ['FileNotFoundError']), ('_merixpy', 'InvalidFileFormat', "
        "['RuntimeError']), ('_merixpy', 'GroupError', ['RuntimeError'])]"]
    assert [line for line in out if line.startswith("caught ")] == [
        "caught file_not_found as FileNotFoundError", "caught invalid_file as RuntimeError",
        "caught group as RuntimeError"]
    assert "star False True True True" in out


def test_the_module_s_own_classes_are_the_ones_a_registered_module_names_or_its_own(run_script):
    # A script may register the module itself, or a module that takes some of its classes over.
    out = run_script("""
        import types, weakref
        import _merixpy_testhooks as hooks, _merixpy as mx
        mx.set_exceptions_module(weakref.ref(mx))
        try:
            hooks.throw_core("group", "x")
        except mx.GroupError as error:
            print("module itself", type(error) is mx.GroupError)
        mine = types.ModuleType("mine")
        mine.FileNotFoundError = mx.FileNotFoundError
        mine.InvalidFileFormat = type("InvalidFileFormat", (mx.InvalidFileFormat,), {})
        mine.GroupError = mx.GroupError
        mx.set_exceptions_module(weakref.ref(mine))
        try:
            hooks.throw_core("invalid_file", "y")
        except mx.InvalidFileFormat as error:
            print("subclass", type(error) is mine.InvalidFileFormat)
    """).stdout.splitlines()
    assert out == ["module itself True", "subclass True"]


@pytest.fixture
def registered(mx):
    module = make_exceptions_module("scripted_exceptions")
    mx.set_exceptions_module(weakref.ref(module))
    return module


@pytest.mark.parametrize("kind, cls", [
    ("file_not_found", "FileNotFoundError"),
    ("invalid_file", "InvalidFileFormat"),
    ("derived_invalid_file", "InvalidFileFormat"),
    ("group", "GroupError"),
])
def test_core_errors_raise_the_registered_classes(hooks, registered, kind, cls):
    with pytest.raises(getattr(registered, cls)) as info:
        hooks.throw_core(kind, "the core's text \u00e4")
    assert type(info.value) is getattr(registered, cls)
    assert str(info.value) == "the core's text \u00e4"


def test_other_errors_keep_the_standard_mapping(hooks, registered):
    with pytest.raises(RuntimeError, match="^plain$"):
        hooks.throw_core("runtime", "plain")


def test_rebinding_a_name_switches_the_class(hooks, registered):
    replacement = type("GroupError", (Exception,), {})
    registered.GroupError = replacement
    with pytest.raises(replacement):
        hooks.throw_core("group", "x")


def test_a_second_module_takes_over(mx, hooks, registered):
    other = make_exceptions_module("other_exceptions")
    mx.set_exceptions_module(weakref.ref(other))
    with pytest.raises(other.FileNotFoundError):
        hooks.throw_core("file_not_found", "x")


def test_dead_module_raises_attribute_error(mx, hooks):
    module = make_exceptions_module("short_lived")
    mx.set_exceptions_module(weakref.ref(module))
    del module
    with pytest.raises(AttributeError):
        hooks.throw_core("file_not_found", "x")


def test_missing_class_raises_attribute_error(mx, hooks):
    module = types.ModuleType("incomplete")
    mx.set_exceptions_module(weakref.ref(module))
    with pytest.raises(AttributeError):
        hooks.throw_core("group", "x")


def test_weak_proxy_raises_type_error(mx, hooks):
    module = make_exceptions_module("proxied")
    mx.set_exceptions_module(weakref.proxy(module))
    with pytest.raises(TypeError):
        hooks.throw_core("group", "x")


@pytest.mark.parametrize("argument", [None, sys, "sys", 1])
def test_only_weak_references_are_accepted(mx, argument):
    with pytest.raises(TypeError):
        mx.set_exceptions_module(argument)


def test_weak_reference_subtypes_are_accepted(mx, hooks):
    class Ref(weakref.ref):
        pass

    module = make_exceptions_module("subtyped")
    mx.set_exceptions_module(Ref(module))
    with pytest.raises(module.GroupError):
        hooks.throw_core("group", "x")


def test_exit_with_a_registered_module(run_script):
    # Teardown drops the reference while the interpreter lives; process exit must not touch it again.
    run_script("""
        import types, weakref, _merixpy
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()
        module = types.ModuleType("kept")
        _merixpy.set_exceptions_module(weakref.ref(module))
    """)
