"""The module as its own reference: every function, method and property names its arguments with Python types
and says in a line what it does."""

import gc
import inspect
import os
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


# The errors the docstrings name, each shown by a call that raises it: (callable, error, the call in a context). Every
# error a docstring of the module names has its row here, for the callable or for one whose docstring is the same
# (the sensors share theirs), and every row's error is named by its callable's docstring.
ERROR_NAMES = re.compile(r"\b(\w+Error|InvalidFileFormat|KeyboardInterrupt)\b")
# Docstrings that name error classes without raising them.
NAMES_CLASSES_ONLY = {"set_exceptions_module"}
# Errors that no call of a test raises on its own, with the test that shows them.
VIEWS_REFUSAL_DOC = 'RuntimeError "Buffer views of this scene are still in use; release them first: ..."'
SHOWN_ELSEWHERE = {
    ("Scene.import_mesh", "KeyboardInterrupt"): "test_import_mesh.py: a Ctrl-C during the read",
    ("load_scene", "KeyboardInterrupt"): "test_save_and_load_jobs.py: a Ctrl-C during a load",
    ("SceneManager.save_scene_as", "KeyboardInterrupt"): "test_save_and_load_jobs.py: a Ctrl-C during a copy or a move",
    ("ParticleFluid._bufferset", "RuntimeError"): "test_live_views.py: every call that loads frames, with a live view",
    ("SphRigid._bufferset", "RuntimeError"): "test_live_views.py: every call that loads frames, with a live view",
}


def never():
    return False


class Context:
    """What the calls of the table work on: a new scene, a saved tank scene run to frame 2 that the calls that change
    nothing share (`shared`: its manager and its liquid), and on request one of their own."""

    def __init__(self, mx, hooks, manager, folder, shared):
        self.mx, self.hooks, self.manager, self.scene, self.folder = mx, hooks, manager, manager.current_scene(), folder
        self.shared = shared
        self.others = []

    def other_scene(self):
        other = self.mx.new_scene()
        self.others.append(other)
        return other.current_scene()

    def ran(self):
        """A manager whose tank ran frames 0 to 2, and its liquid."""
        from tank_scenes import liquid_tank

        manager, liquid = liquid_tank(self.mx, self.hooks, self.folder / f"run{len(self.others)}", (2, 2, 2))
        self.others.append(manager)
        manager.simulate(0, 2, never, None)
        return manager, liquid

    def file(self, name, text):
        path = self.folder / name
        path.write_text(text)
        return str(path)


def sensor_files_that_cannot_be_written(c):
    manager, _ = c.ran()
    sensor = manager.current_scene().create_object("Sensor plane", "plane")
    # A file where the sensor's folder of CSV files goes.
    with open(os.path.join(manager.working_dir(), "SensorData", "plane"), "w") as blocker:
        blocker.write("x")
    sensor.export_sample_data_to_csv(0, 0, False, [], never, None)


def renderer_of(c, connected=True):
    renderer = c.scene.create_object("Merix renderer", "renderer")
    if connected:
        c.mx.connect_objects(c.scene.create_object("Camera", "camera"), renderer, "Camera", "Camera")
    return renderer


def damaged_frame_record(c):
    manager, _ = c.ran()
    with open(os.path.join(manager.working_dir(), "SimData", "frameInfo.xml"), "w") as record:
        record.write("<damaged")
    manager.reload_framedata()
    return manager


def steps_from_a_cropped_frame(c):
    manager, _ = c.ran()
    manager.load_frame(2)
    manager.simulate_prepare()
    manager.simulate_step()
    manager.crop_right(0.0)
    return manager


def new_scene_where_none_can_be_kept(c):
    kept = c.mx.get_default_scene_dir()
    c.mx.set_default_scene_dir(c.file("not_a_folder", ""))
    try:
        c.others.append(c.mx.new_scene())
    finally:
        c.mx.set_default_scene_dir(kept)


def a_closed_manager(c):
    manager = c.mx.new_scene()
    c.mx.close_scene(manager)
    return manager


def slot_pair(c):
    liquid = c.scene.create_object("Merix Solver", "liquid")
    source = c.scene.create_object("Volume Source", "source")
    c.mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    return source, liquid


ERROR_ROWS = [
    ("connect_objects", "ValueError",
     lambda c: c.mx.connect_objects(c.scene.create_object("Box", "a"), c.scene.create_object("Box", "b"), "no", "no")),
    ("disconnect_objects", "ValueError",
     lambda c: c.mx.disconnect_objects(c.scene.create_object("Box", "a"), c.scene.create_object("Box", "b"), "x", "y")),
    ("disconnect_objects", "RuntimeError",
     lambda c: c.mx.disconnect_objects(*slot_pair(c), "ParticleEmitter", "ParticleEmitter")),
    ("load_scene", "FileNotFoundError", lambda c: c.mx.load_scene(str(c.folder / "missing.mxscene"), False)),
    ("load_scene", "InvalidFileFormat", lambda c: c.mx.load_scene(c.file("bad.mxscene", "no scene"), False)),
    ("new_scene", "RuntimeError", new_scene_where_none_can_be_kept),
    ("close_scene", "ValueError", lambda c: c.mx.close_scene(a_closed_manager(c))),
    ("close_scene", "RuntimeError",
     lambda c: (lambda m, views: c.mx.close_scene(m))(*(lambda m, l: (m, l._bufferset(m)))(*c.ran()))),
    ("seconds_to_time_string", "ValueError", lambda c: c.mx.seconds_to_time_string(float("inf"))),
    ("time_string_to_seconds", "ValueError", lambda c: c.mx.time_string_to_seconds("12")),
    ("set_default_scene_dir", "ValueError", lambda c: c.mx.set_default_scene_dir("")),
    ("set_log_dir", "ValueError", lambda c: c.mx.set_log_dir(c.file("a_log_file", ""))),
    ("JXObject.get_statistic", "ValueError", lambda c: c.scene.get_statistic("Simulated Particles", float("nan"))),
    ("JXObject.get_statistic_avg", "ValueError",
     lambda c: c.scene.get_statistic_avg("Simulated Particles", 0.0, -1.0)),
    ("unit_alternatives", "ValueError", lambda c: c.mx.unit_alternatives("parsec")),
    ("Group.add_object", "GroupError", lambda c: c.scene.create_object("Group", "g").add_object(c.scene)),
    ("Group.add_object", "ValueError",
     lambda c: c.scene.create_object("Group", "g").add_object(c.other_scene().create_object("Box", "b"))),
    ("Group.remove_object", "GroupError",
     lambda c: c.scene.create_object("Group", "g").remove_object(c.scene.create_object("Box", "b"))),
    ("JXNode.set_keyframes", "ValueError",
     lambda c: c.scene.create_object("Box", "b").set_keyframes("individualFramerate", [(0.0, "x", "Linear")], False)),
    ("JXNode.set_loop_keyframe", "ValueError",
     lambda c: c.scene.create_object("Box", "b").set_loop_keyframe("individualFramerate", [(2.0, 1)])),
    ("JXObject.write_statistics_to_csv", "RuntimeError", lambda c: c.scene.write_statistics_to_csv(str(c.folder), False)),
    ("MetaUtil.set_property_Merix_Core_Color32", "ValueError",
     lambda c: (lambda u: u.set_property_Merix_Core_Color32(u.property_index("color"), "zzz"))(
         c.scene.create_object("Box", "b").metautil)),
    ("MetaUtil.set_property_Merix_Core_Units_Unit", "ValueError",
     lambda c: (lambda u: u.set_property_Merix_Core_Units_Unit(u.property_index("lengthUnit"), "nope"))(c.scene.metautil)),
    ("MetaUtil.set_property_TimeDuration", "ValueError",
     lambda c: (lambda u: u.set_property_TimeDuration(u.property_index("simulationEnd"), "soon"))(c.scene.metautil)),
    ("Scene.create_object", "ValueError", lambda c: c.scene.create_object("Box", "a/b")),
    ("Scene.delete_object", "ValueError", lambda c: c.scene.delete_object(c.other_scene().create_object("Box", "b"))),
    ("Scene.import_mesh", "FileNotFoundError",
     lambda c: c.scene.import_mesh(str(c.folder / "missing.obj"), False, False, "m")),
    ("Scene.import_mesh", "InvalidFileFormat",
     lambda c: c.scene.import_mesh(c.file("bad.obj", "no mesh\n"), False, False, "m")),
    ("Scene.import_mesh", "ValueError", lambda c: c.scene.import_mesh(c.file("a.obj", ""), False, False, "parsec")),
    ("Scene.import_mesh", "RuntimeError", lambda c: c.scene.import_mesh(c.file("a.obj", ""), False, False, "kg")),
    ("SceneManager.crop_left", "ValueError", lambda c: c.manager.crop_left(-1.0)),
    ("SceneManager.crop_right", "ValueError", lambda c: c.manager.crop_right(-1.0)),
    ("SceneManager.simulate", "IndexError", lambda c: c.manager.simulate(5, 6, never, None)),
    ("SceneManager.simulate", "ValueError", lambda c: c.manager.simulate(3, 1, never, None)),
    ("SceneManager.simulate_prepare", "IndexError",
     lambda c: (lambda m: (m.load_frame(1), m.crop_left(m.current_scene().frame_to_seconds(2, False, False) + 1e-3),
                           m.simulate_prepare()))(c.ran()[0])),
    ("SceneManager.simulate_step", "IndexError", lambda c: steps_from_a_cropped_frame(c).simulate_step()),
    ("SceneManager.load_frame", "IndexError", lambda c: c.manager.load_frame(-1)),
    ("SceneManager.post_process", "ValueError", lambda c: c.shared[0].post_process(10, 12, [], never, None)),
    ("SceneManager.post_process", "IndexError", lambda c: c.shared[0].post_process(2**31, 2**31, [], never, None)),
    ("SceneManager.save_scene_as", "ValueError", lambda c: c.manager.save_scene_as("s", "", False, False, 0.0, 1, True)),
    ("SceneManager.save_scene_as", "InvalidFileFormat",
     lambda c: damaged_frame_record(c).save_scene_as("copy", str(c.folder), False, False, 0.0, 1, True)),
    ("SensorPlane.export_sample_data_to_csv", "ValueError",
     lambda c: c.scene.create_object("Sensor plane", "p").export_sample_data_to_csv(3, 1, False, [], never, None)),
    ("SensorPlane.export_sample_data_to_csv", "RuntimeError", sensor_files_that_cannot_be_written),
    ("SensorPlane.get_sensor_buffer", "ValueError",
     lambda c: c.scene.create_object("Sensor plane", "p").get_sensor_buffer(False, ["nope"])),
    ("SensorPlane.get_sensor_buffer", "RuntimeError",
     lambda c: c.scene.create_object("Wetting sensor", "w").get_sensor_buffer(False, [])),
    ("ParticleFluid.export_sample_data_to_csv", "ValueError",
     lambda c: c.shared[1].export_sample_data_to_csv(10, 12, never, None)),
    ("ParticleFluid.export_sample_data_to_ensight", "ValueError",
     lambda c: c.shared[1].export_sample_data_to_ensight(10, 12, str(c.folder), False, False, [], never, None)),
    ("ParticleFluid.export_sample_data_to_ensight", "FileNotFoundError",
     lambda c: c.shared[1].export_sample_data_to_ensight(0, 1, str(c.folder / "no"), False, False, [], never, None)),
    ("ParticleFluid.export_sample_data_to_ensight", "RuntimeError",
     lambda c: c.shared[1].export_sample_data_to_ensight(0, 1, c.file("f", ""), False, False, [], never, None)),
    ("SphRigid.export_sample_data_to_csv", "ValueError",
     lambda c: c.scene.create_object("Box", "b").export_sample_data_to_csv(3, 1, False, never, None)),
    ("SphRigid.export_sample_data_to_csv", "RuntimeError",
     lambda c: c.scene.create_object("Box", "b").export_sample_data_to_csv(0, 0, False, never, None)),
    ("SphRigid.export_sample_data_to_ensight", "ValueError",
     lambda c: c.scene.create_object("Box", "b").export_sample_data_to_ensight(3, 1, str(c.folder), False, False, [],
                                                                                never, None)),
    ("SphRigid.export_sample_data_to_ensight", "FileNotFoundError",
     lambda c: c.scene.create_object("Box", "b").export_sample_data_to_ensight(0, 0, str(c.folder / "no"), False,
                                                                                False, [], never, None)),
    ("SphRigid.export_sample_data_to_ensight", "RuntimeError",
     lambda c: c.scene.create_object("Box", "b").export_sample_data_to_ensight(0, 0, c.file("f", ""), False, False,
                                                                                [], never, None)),
    ("MerixRenderer.render_connected_cameras", "ValueError",
     lambda c: renderer_of(c).render_connected_cameras(3, 1, never, None)),
    ("MerixRenderer.render_connected_cameras", "InvalidFileFormat",
     lambda c: (lambda m, l: (open(os.path.join(m.working_dir(), "SimData", "FluidData", "liquid", "000001.mxstate"),
                                   "wb").write(b"damaged"),
                              renderer_of(Context(c.mx, c.hooks, m, c.folder, None)).render_connected_cameras(
                                  1, 2, never, None)))(*c.ran())),
    ("MerixRenderer.render_connected_cameras", "IndexError",
     lambda c: renderer_of(c).render_connected_cameras(2**31, 2**31, never, None)),
    ("MerixRenderer.render", "ValueError", lambda c: renderer_of(c, False).render(3, 1, [], never, None)),
    ("MerixRenderer.render", "IndexError", lambda c: renderer_of(c, False).render(2**31, 2**31, [], never, None)),
    ("MerixRenderer.render", "InvalidFileFormat",
     lambda c: (lambda m, l: (open(os.path.join(m.working_dir(), "SimData", "FluidData", "liquid", "000001.mxstate"),
                                   "wb").write(b"damaged"),
                              (lambda s: s.create_object("Merix renderer", "r").render(
                                  1, 2, [s.create_object("Camera", "c")], never, None))(m.current_scene())))(*c.ran())),
    ("MerixRenderer.render", "TypeError", lambda c: renderer_of(c, False).render(0, 0, [None], never, None)),
]


@pytest.fixture(scope="module")
def shared_run(mx, tmp_path_factory):
    import _merixpy_testhooks
    from tank_scenes import liquid_tank

    manager, liquid = liquid_tank(mx, _merixpy_testhooks, tmp_path_factory.mktemp("shared"), (2, 2, 2))
    manager.simulate(0, 2, never, None)
    yield manager, liquid
    del liquid
    gc.collect()
    mx.close_scene(manager)


@pytest.fixture
def context(mx, hooks, manager, tmp_path, shared_run):
    c = Context(mx, hooks, manager, tmp_path, shared_run)
    yield c
    gc.collect()
    for other in c.others:
        try:
            mx.close_scene(other)
        except ValueError:
            pass


def named_errors(function):
    return set(ERROR_NAMES.findall(function.__doc__ or ""))


def test_every_error_a_docstring_names_is_a_row_of_the_table():
    rows = {(name, error) for name, error, _ in ERROR_ROWS}
    rows |= set(SHOWN_ELSEWHERE)
    # The callables by docstring, without the signature line that names the class.
    by_text = {}
    for qualified, function, _ in documented_callables():
        text = "\n".join(line for line in (function.__doc__ or "").splitlines() if not SIGNATURE.match(line))
        by_text.setdefault(text, []).append(qualified)
    missing = []
    for qualified, function, _ in documented_callables():
        if qualified in NAMES_CLASSES_ONLY:
            continue
        text = "\n".join(line for line in (function.__doc__ or "").splitlines() if not SIGNATURE.match(line))
        for error in named_errors(function):
            # OSError is named as what FileNotFoundError is.
            if error == "OSError" and "FileNotFoundError" in named_errors(function):
                continue
            # The views refusal: test_live_views.py and test_connection_walk.py hold each call that names it to it.
            if error == "RuntimeError" and VIEWS_REFUSAL_DOC in text and ERROR_NAMES.findall(
                    text.replace(VIEWS_REFUSAL_DOC, "")).count("RuntimeError") == 0:
                continue
            if not any((same, error) in rows for same in by_text[text]):
                missing.append(f"{qualified}: {error}")
    assert not missing, "\n".join(missing)


@pytest.mark.parametrize("qualified, error", [(name, error) for name, error, _ in ERROR_ROWS],
                         ids=[f"{name}-{error}" for name, error, _ in ERROR_ROWS])
def test_the_call_raises_the_error_its_docstring_names(context, qualified, error):
    call = next(action for name, kind, action in ERROR_ROWS if (name, kind) == (qualified, error))
    owner, _, attribute = qualified.rpartition(".")
    function = getattr(getattr(_merixpy, owner), attribute) if owner else getattr(_merixpy, attribute)
    assert error in named_errors(function), f"the docstring of {qualified} does not name {error}: {function.__doc__}"
    with pytest.raises(BaseException) as raised:
        call(context)
    names = [cls.__name__ for cls in type(raised.value).__mro__]
    assert error in names, f"{qualified} raised {type(raised.value).__name__}: {raised.value}"
