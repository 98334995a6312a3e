"""Frame arguments from scripts: every call that takes a range of frames (exports, renderings, post-processing) takes
it as the scene's frame loops do, clamped to the frames the scene has and refused beside them, reversed or beyond the
largest frame a scene can hold, before it writes anything; and every frame argument of the module, whatever its size,
is refused by the call's own rule naming the frame rather than by the argument conversion. The calls are found by
walking the module."""

import gc
import os

import pytest

from module_walk import Arguments, documented_callables, parameters, signatures
from tank_scenes import liquid_tank

never = lambda: False  # noqa: E731
STORED = "the scene has the frames 0 to 4."
BAD_RANGES = [
    ((-1, -1), ValueError, "^The frames -1 to -1 do not exist: " + STORED),
    ((10, 12), ValueError, "^The frames 10 to 12 do not exist: " + STORED),
    ((2**31 - 1, 2**31 - 1), ValueError, "^The frames 2147483647 to 2147483647 do not exist: " + STORED),
    ((3, 1), ValueError, "^The frames 3 to 1 are reversed: the first frame must not lie after the last.$"),
    ((2**31, 2**31), IndexError, "^Frame 2147483648 is beyond the last frame a scene can hold, 2147483647.$"),
    ((0, 2**64), IndexError, "^Frame 18446744073709551616 is beyond the last frame a scene can hold, 2147483647.$"),
]


@pytest.fixture(scope="module")
def stored_scene(mx, tmp_path_factory):
    """A tank scene storing the frames 0 to 4, with a renderer, a camera and a height sensor; every object of the
    scene is in the pool the walk takes its objects from."""
    import _merixpy_testhooks as hooks

    folder = tmp_path_factory.mktemp("ranges")
    manager, liquid = liquid_tank(mx, hooks, folder, (3, 3, 3))
    scene = manager.current_scene()
    renderer = scene.create_object("Merix renderer", "renderer")
    camera = scene.create_object("Camera", "camera")
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    for name, value in (("imageWidth", 8), ("imageHeight", 6)):
        assert hooks.set_property(renderer, name, value)
    manager.simulate(0, 4, never, None)
    pool = [liquid, scene.find_object("tank"), renderer, camera, scene, manager]
    # One object of every other type, for the sensors' and every other class's calls.
    for type_name in scene.get_available_object_names():
        made = scene.create_object(type_name, "walk")
        if made is not None:
            pool.append(made)
    yield manager, Arguments(mx, pool, str(folder / "args"))
    del pool, liquid, renderer, camera, scene
    gc.collect()
    mx.close_scene(manager)


def calls_with(names):
    """(qualified name, function, signature) of every callable whose parameters hold all of `names`."""
    found = []
    for qualified, function, _ in documented_callables():
        for match in signatures(function):
            if set(names) <= {name for name, _, _ in parameters(match)}:
                found.append((qualified, function, match))
    return found


def files_of(manager):
    return sorted(os.path.join(root, name) for root, _, names in os.walk(manager.working_dir()) for name in names)


RANGE_CALLS = [call for call in calls_with(("first", "last")) if call[0] != "SceneManager.simulate"]


def test_the_walk_finds_the_range_calls():
    names = {name for name, _, _ in RANGE_CALLS}
    assert {"SceneManager.post_process", "ParticleFluid.export_sample_data_to_csv",
            "SphRigid.export_sample_data_to_csv", "ParticleFluid.export_sample_data_to_ensight",
            "MerixRenderer.render_connected_cameras", "MerixRenderer.render",
            "HeightSensor.export_sample_data_to_csv"} <= names


@pytest.mark.parametrize("frames, error, message", BAD_RANGES)
@pytest.mark.parametrize("qualified, function, signature", RANGE_CALLS, ids=[call[0] for call in RANGE_CALLS])
def test_a_range_beside_the_scenes_frames_is_refused_before_anything_is_written(stored_scene, qualified, function,
                                                                               signature, frames, error, message):
    manager, arguments = stored_scene
    built = arguments.call(qualified, function, signature, first=frames[0], last=frames[1])
    assert built is not None, qualified
    target, args = built
    before = files_of(manager)
    time = manager.elapsed_time
    with pytest.raises(error, match=message):
        target(*args)
    assert files_of(manager) == before
    assert manager.elapsed_time == time


def test_a_range_reaching_past_the_scenes_frames_walks_the_stored_ones_without_wrapping(stored_scene, capsys):
    manager, arguments = stored_scene
    renderer = arguments.instance_of("_merixpy.MerixRenderer")
    camera = arguments.instance_of("_merixpy.Camera")
    capsys.readouterr()
    assert renderer.render_connected_cameras(2, 2**31 - 1, never, None) is True
    assert "The frames 2 to 2147483647 are clamped to 2 to 4: " + STORED in capsys.readouterr().out
    renderer.render(-3, 1, [camera], never, None)
    assert "The frames -3 to 1 are clamped to 0 to 1: " + STORED in capsys.readouterr().out
    rendered = sorted(os.path.basename(path) for path in files_of(manager) if path.endswith(".png"))
    assert rendered == [f"{frame:06d}.png" for frame in (0, 1, 2, 3, 4)]
    manager.post_process(0, 2**31 - 1, [], never, None)
    out = capsys.readouterr().out
    assert "The frames 0 to 2147483647 are clamped to 0 to 4: " + STORED in out
    assert "Done post-processing  4  frames." in out


FRAME_PARAMETERS = [(qualified, function, match, name) for qualified, function, match in calls_with(())
                    for name, kind, _ in parameters(match) if name in ("frame", "first", "last")]


def test_every_frame_parameter_is_an_int():
    assert {kind for _, _, match, name in FRAME_PARAMETERS for pname, kind, _ in parameters(match) if pname == name} \
        == {"int"}
    assert len(FRAME_PARAMETERS) > 15


@pytest.mark.parametrize("value", [2**31, 2**63, -2**70])
@pytest.mark.parametrize("qualified, function, signature, name", FRAME_PARAMETERS,
                         ids=[f"{call[0]}-{call[3]}" for call in FRAME_PARAMETERS])
def test_a_frame_no_scene_holds_is_refused_naming_it(stored_scene, qualified, function, signature, name, value):
    """An IndexError that names the frame, as post_process and frame_to_seconds gave, not the argument conversion's
    "incompatible function arguments"; what the call's rule says beyond that is its own."""
    manager, arguments = stored_scene
    target, args = arguments.call(qualified, function, signature, **{name: value})
    before = files_of(manager)
    with pytest.raises((IndexError, ValueError)) as refused:
        target(*args)
    assert str(value) in str(refused.value)
    if value > 0:
        assert refused.type is IndexError
    assert files_of(manager) == before


@pytest.mark.parametrize("qualified, function, signature, name", FRAME_PARAMETERS,
                         ids=[f"{call[0]}-{call[3]}" for call in FRAME_PARAMETERS])
def test_a_frame_that_is_no_int_does_not_convert(stored_scene, qualified, function, signature, name):
    manager, arguments = stored_scene
    target, args = arguments.call(qualified, function, signature, **{name: 1.5})
    with pytest.raises(TypeError):
        target(*args)


@pytest.mark.parametrize("call, message", [
    (lambda m: m.load_frame(-1), "^Frame -1 is not stored: the scene holds frames 0 to 4.$"),
    (lambda m: m.load_frame(2**31), "^Frame 2147483648 is not stored: the scene holds frames 0 to 4.$"),
    (lambda m: m.current_scene().frame_to_seconds(-1, False, False),
     "^Frame -1 lies before frame 0, the first frame a scene can hold.$"),
    (lambda m: m.current_scene().frame_to_time_string(2**31, True, False),
     "^Frame 2147483648 is beyond the last frame a scene can hold, 2147483647.$"),
])
def test_single_frames_name_the_frame(stored_scene, call, message):
    with pytest.raises(IndexError, match=message):
        call(stored_scene[0])
