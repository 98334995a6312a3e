"""Core file and group errors become the classes of the exceptions module the script registers."""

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
def test_without_module_errors_are_runtime_errors(run_script):
    out = run_script("""
        import _merixpy_testhooks as hooks, _merixpy
        for kind in ("file_not_found", "invalid_file", "group"):
            try:
                hooks.throw_core(kind, "text of " + kind)
            except RuntimeError as error:
                print(type(error).__name__, str(error))
    """).stdout.splitlines()
    assert out == ["RuntimeError text of file_not_found", "RuntimeError text of invalid_file",
                   "RuntimeError text of group"]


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
