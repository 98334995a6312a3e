"""Buffer sets for scripts: visible columns, the buffer protocol without copies, the use count of views, and
views that outlive their data."""

import gc

import pytest

DELETED = "^The scene object behind this Python object was deleted.$"
VIEWS_IN_USE = "^Buffer views of this scene are still in use; release them first: "

COLUMNS = [("Position", "vec3f", 8, True), ("Internal", "float", 0, True), ("Hidden", "double", 8, False),
           ("Temperature", "double", 8, True)]


@pytest.fixture
def manager(mx, hooks):
    manager = mx.new_scene()
    yield manager
    gc.collect()
    hooks.delete_viewed_data()
    mx.allow_advanced_properties(False)
    mx.close_scene(manager)


def test_buffer_classes_follow_the_scene_classes(mx):
    names = [name for name in vars(mx) if isinstance(getattr(mx, name), type)]
    start = names.index("StatisticResource") + 1
    assert names[start:start + 4] == ["Buffer", "BufferSetRef", "BufferSet", "Quantity"]
    for name in ("Buffer", "BufferSetRef", "BufferSet"):
        assert getattr(mx, name).__bases__[0].__name__ == "pybind11_object"
        with pytest.raises(TypeError):
            getattr(mx, name)()


def test_docstrings(mx):
    assert mx.Buffer.__doc__ == ("Represents memory that contains a (potentially multi-dimensional) array of a certain"
                                 " data type. Read more about :ref:`buffer usage<doc-bufferusage>`.")
    common = ("\n        This is a container of one or more :class:`merixpy.Buffer` objects. The contained buffers can be"
              " of different\n        type, but always contain the same number of elements.")
    assert mx.BufferSet.__doc__ == common + "\n    "
    assert mx.BufferSetRef.__doc__ == (
        common + " In contrast to a :class:`merixpy.BufferSet`, objects\n        of this class expose memory which is"
        " still used by MerixCore. Read more about :ref:`safe usage<doc-buffersetref>`.\n    ")
    for cls in (mx.BufferSetRef, mx.BufferSet):
        # pybind11 puts the signature before the text and a line break after it.
        assert cls.__getitem__.__doc__.endswith(
            "\n        Returns the requested buffer object.\n\n        Usage example:\n\n"
            "        >>> pos = buffers[\"Position\"]\n    \n")
        assert cls.keys.__doc__.endswith(
            "\n        :returns: A list of buffer names that can be requested using the [] operator.\n")
        assert "buffer_name" in cls.__getitem__.__doc__


def test_visible_columns_follow_the_advanced_switch(mx, hooks, manager):
    ref = hooks.buffer_set_ref(manager, COLUMNS, 4)
    assert ref.keys() == ["Position", "Temperature"]
    assert len(ref) == 2
    with pytest.raises(KeyError) as error:
        ref["Internal"]
    assert error.value.args[0] == "No buffer with name 'Internal' found."
    mx.allow_advanced_properties(True)
    # The existing view follows the switch at once; a disabled column stays out.
    assert ref.keys() == ["Position", "Internal", "Temperature"]
    assert len(ref) == 3
    assert memoryview(ref["Internal"]).shape == (4,)
    for name in ("Hidden", "X", ""):
        with pytest.raises(KeyError, match=f"No buffer with name '{name}' found."):
            ref[name]


def test_a_damaged_column_name_raises_the_modules_error(mx, hooks):
    # Names come from files; bytes that are no UTF-8 must not surface as a bare decoding error.
    owned = hooks.owned_buffer_set([("Position", "vec3f", 8, True), (b"Temp\xffrature", "float", 8, True)], 2)
    with pytest.raises(RuntimeError) as error:
        owned.keys()
    assert not isinstance(error.value, UnicodeError)
    assert str(error.value) == "The buffer name 'Temp\ufffdrature' is damaged: it is not UTF-8 text."
    assert hooks.owned_buffer_set([("Temp\u00e9rature", "float", 8, True)], 2).keys() == ["Temp\u00e9rature"]


@pytest.mark.parametrize("kind, fmt, itemsize, shape, strides", [
    ("float", "f", 4, (10,), (4,)),
    ("double", "d", 8, (10,), (8,)),
    ("int", "i", 4, (10,), (4,)),
    ("uint", "I", 4, (10,), (4,)),
    ("vec3f", "f", 4, (10, 3), (12, 4)),
    ("vec3d", "d", 8, (10, 3), (24, 8)),
    ("vec4f", "f", 4, (10, 4), (16, 4)),
])
def test_buffer_protocol_description(mx, hooks, kind, fmt, itemsize, shape, strides):
    owned = hooks.owned_buffer_set([("x", kind, 8, True)], 10)
    view = memoryview(owned["x"])
    assert (view.format, view.itemsize, view.shape, view.strides, view.readonly) == (
        fmt, itemsize, shape, strides, False)
    assert view.nbytes == itemsize * shape[0] * (shape[1] if len(shape) > 1 else 1)


def test_unsupported_element_type_takes_no_count(mx, hooks, manager):
    ref = hooks.buffer_set_ref(manager, [("Colour", "color32", 8, True)], 3)
    assert hooks.buffer_use_count(manager) == 1
    with pytest.raises(RuntimeError, match="^Unsupported buffer type!$"):
        ref["Colour"]
    assert hooks.buffer_use_count(manager) == 1


def test_views_count_on_their_scene_manager(mx, hooks, manager):
    assert manager.all_buffers_released()
    ref = hooks.buffer_set_ref(manager, COLUMNS, 4)
    first, second = ref["Position"], ref["Position"]
    assert hooks.buffer_use_count(manager) == 3
    assert not manager.all_buffers_released()
    # A memoryview keeps its Buffer, and so the count, alive.
    view = memoryview(first)
    del ref, first, second
    gc.collect()
    assert hooks.buffer_use_count(manager) == 1
    view.release()
    del view
    gc.collect()
    assert hooks.buffer_use_count(manager) == 0
    assert manager.all_buffers_released()


def test_writes_reach_the_core_and_every_view(mx, hooks, manager):
    ref = hooks.buffer_set_ref(manager, COLUMNS, 4)
    first, second = memoryview(ref["Position"]), memoryview(ref["Position"])
    first[2, 1] = 7.5
    assert second[2, 1] == 7.5
    assert memoryview(ref["Position"]).tolist()[2] == [0.0, 7.5, 0.0]


def test_a_buffer_keeps_its_owned_set_alive(mx, hooks):
    owned = hooks.owned_buffer_set([("Temperature", "double", 8, True)], 5)
    buffer = owned["Temperature"]
    del owned
    gc.collect()
    view = memoryview(buffer)
    view[4] = 2.5
    assert view.tolist() == [0.0, 0.0, 0.0, 0.0, 2.5]


def test_only_named_access(mx, hooks, manager):
    for container in (hooks.owned_buffer_set(COLUMNS, 2), hooks.buffer_set_ref(manager, COLUMNS, 2)):
        with pytest.raises(TypeError):
            container[0]
        with pytest.raises(TypeError):
            "Position" in container
        with pytest.raises(TypeError):
            list(container)
        assert container[b"Position"] is not container["Position"]


def test_viewed_columns_refuse_to_move_until_the_views_are_gone(mx, hooks, manager):
    """The set itself holds its columns in place while a view of them lives, whoever asks it to resize: the engine's
    own code as well as the module's calls. The resize is refused before anything changes."""
    ref = hooks.buffer_set_ref(manager, COLUMNS, 4)
    buffer = ref["Position"]
    array = memoryview(buffer)
    for held in ("ref", "buffer", "array"):
        with pytest.raises(RuntimeError, match=VIEWS_IN_USE):
            hooks.resize_viewed_data(20)
        assert array.shape == (4, 3)
        if held == "ref":
            del ref
        elif held == "buffer":
            del buffer
        gc.collect()
    array.release()
    del array
    gc.collect()
    hooks.resize_viewed_data(20)


def test_views_of_deleted_data_raise(mx, hooks, manager):
    ref = hooks.buffer_set_ref(manager, COLUMNS, 4)
    buffer = ref["Temperature"]
    hooks.delete_viewed_data()
    with pytest.raises(RuntimeError, match=DELETED):
        memoryview(buffer)
    for use in (len, lambda r: r.keys(), lambda r: r["Temperature"]):
        with pytest.raises(RuntimeError, match=DELETED):
            use(ref)
    del ref, buffer
    gc.collect()
    assert manager.all_buffers_released()


SCENE_DATA_CALLS = [
    ("simulate", lambda m: m.simulate(0, 2, lambda: False, None)),
    ("post_process", lambda m: m.post_process(0, 2, [], lambda: False, None)),
    ("simulate_prepare", lambda m: m.simulate_prepare()),
    ("simulate_step", lambda m: m.simulate_step()),
    ("simulate_cleanup", lambda m: m.simulate_cleanup()),
    ("load_frame", lambda m: m.load_frame(1)),
    ("crop_left", lambda m: m.crop_left(0.0)),
    ("crop_right", lambda m: m.crop_right(0.0)),
    ("reset_simulationdata", lambda m: m.reset_simulationdata()),
    ("reload_statistics", lambda m: m.reload_statistics()),
    ("reload_framedata", lambda m: m.reload_framedata()),
]


def test_live_views_keep_the_scene_data_in_place(mx, hooks, manager, capsys):
    ref = hooks.buffer_set_ref(manager, COLUMNS, 4)
    for name, call in SCENE_DATA_CALLS + [("close_scene", mx.close_scene)]:
        with pytest.raises(RuntimeError, match=VIEWS_IN_USE):
            call(manager)
    assert "Started" not in capsys.readouterr().out
    # Reading stays allowed.
    assert manager.elapsed_time == 0.0
    del ref
    gc.collect()
    for name, call in SCENE_DATA_CALLS:
        call(manager)
