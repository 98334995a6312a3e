"""The module as its own reference: every function, method and property names its arguments with Python types
and says in a line what it does."""

import pydoc
import re

import pytest

import _merixpy

from module_walk import SIGNATURE, documented_callables, signatures


def test_every_signature_names_its_arguments_with_python_types():
    callables = documented_callables()
    assert len(callables) > 150
    for qualified, function, _ in callables:
        found = signatures(function)
        assert found, f"{qualified} has no signature"
        for match in found:
            # The arguments and the result; accessor names such as get_property_Merix_Core_Color32 are the API.
            text = f"{match.group(2)} -> {match.group(3)}"
            assert not re.search(r"\barg\d+\b", text), match.group(0)
            assert "::" not in text, match.group(0)
            assert not re.search(r"\bstd\b|unsigned|uint64|char", text), match.group(0)


def test_every_function_method_and_property_has_a_one_line_docstring():
    for qualified, function, property_doc in documented_callables():
        if property_doc is not None:
            assert property_doc.strip() and "\n" not in property_doc.strip(), qualified
            continue
        lines = [line for line in (function.__doc__ or "").splitlines() if line.strip()]
        texts = [line for line in lines if not SIGNATURE.match(line) and line != "Overloaded function."]
        assert texts, f"{qualified} has no docstring"


@pytest.mark.parametrize("function, signature", [
    (_merixpy.SceneManager.save_scene_as,
     "save_scene_as(self: _merixpy.SceneManager, name: str, directory: str, make_portable: bool, compress: bool, "
     "compression_error: float, subsample: int, overwrite: bool) -> bool"),
    (_merixpy.allow_advanced_properties, "allow_advanced_properties(advanced: bool = True) -> None"),
    (_merixpy.MetaUtil.set_property_double,
     "set_property_double(self: _merixpy.MetaUtil, index: int, value: float) -> bool"),
    (_merixpy.MetaUtil.property_index, "property_index(self: _merixpy.MetaUtil, name: str) -> int"),
    (_merixpy.Scene.create_object,
     "create_object(self: _merixpy.Scene, type_name: str, name: str) -> _merixpy.JXNode"),
    (_merixpy.Scene.delete_object, "delete_object(self: _merixpy.Scene, object: _merixpy.JXNode) -> bool"),
    (_merixpy.SceneManager.current_scene, "current_scene(self: _merixpy.SceneManager) -> _merixpy.Scene"),
    (_merixpy.connect_objects,
     "connect_objects(output_object: _merixpy.JXNode, input_object: _merixpy.JXNode, output_slot: str, "
     "input_slot: str) -> None"),
    (_merixpy.close_scene, "close_scene(manager: _merixpy.SceneManager) -> None"),
    (_merixpy.SceneManager.simulate,
     "simulate(self: _merixpy.SceneManager, first: int, last: int, cancel: function, status: object) -> None"),
    (_merixpy.SceneManager.post_process,
     "post_process(self: _merixpy.SceneManager, first: int, last: int, objects: List[_merixpy.JXNode], "
     "cancel: function, status: object) -> None"),
    (_merixpy.LiquidSolver.export_sample_data_to_csv,
     "export_sample_data_to_csv(self: _merixpy.ParticleFluid, first: int, last: int, cancel: function, "
     "status: object) -> None"),
])
def test_sample_signatures(function, signature):
    assert signature in [m.group(0) for m in signatures(function)]


def test_help_reads_as_a_reference():
    text = pydoc.render_doc(_merixpy, renderer=pydoc.plaintext)
    for expected in ["Sets a number setting; False when refused.", "status(percent, frame, done)",
                     "status(seconds, frame, done)",
                     "Takes the object out of the scene", "class SceneManager"]:
        assert expected in text
