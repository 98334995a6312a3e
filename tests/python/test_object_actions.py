"""Direct actions on scene objects: the scene's collider, the liquid's scramble seed and a solid's ray cast."""

import pytest


@pytest.fixture
def manager(mx):
    manager = mx.new_scene()
    yield manager
    mx.close_scene(manager)


@pytest.fixture
def scene(manager):
    return manager.current_scene()


def test_the_collider_is_a_plain_object_reference(mx, scene):
    collider = scene.collider()
    assert collider is not None
    # The collider type has no class of its own.
    assert type(collider) is mx.JXObject
    assert scene.collider() is collider


def test_the_scramble_seed_switches_the_scramble_step(mx, hooks, scene):
    liquid = scene.create_object("Merix Solver", "liquid")
    assert not hooks.scrambles_neighbor_lists(liquid)
    for seed, scrambles in [(7, True), (0, False), (2**64 - 1, True), (0, False)]:
        assert liquid.set_scramble_neighbor_list_seed(seed) is None
        assert hooks.scramble_seed(liquid) == seed
        assert hooks.scrambles_neighbor_lists(liquid) is scrambles
    liquid.set_scramble_neighbor_list_seed(5)
    for bad in (-1, 2**64, 1.5, "3"):
        with pytest.raises(TypeError):
            liquid.set_scramble_neighbor_list_seed(bad)
    assert hooks.scramble_seed(liquid) == 5


@pytest.fixture
def box(mx, scene):
    return scene.create_object("Box", "box")


def test_raycast_measures_the_distance_to_the_surface(box):
    # The unit box around the origin: the ray from below meets its floor at z = -0.5.
    up = box.raycast((0.0, 0.0, -5.0), (0.0, 0.0, 1.0))
    assert up == pytest.approx(4.5)
    # The direction is normalised: its length does not change the distance.
    assert box.raycast((0.0, 0.0, -5.0), (0.0, 0.0, 2.0)) == up
    assert box.raycast((0, 0, -5), [0, 0, 1]) == up
    # Away from the solid, and a zero direction, miss.
    assert box.raycast((0.0, 0.0, 5.0), (0.0, 0.0, 1.0)) == -1.0
    assert box.raycast((0.0, 0.0, 5.0), (0.0, 0.0, 0.0)) == -1.0


@pytest.mark.parametrize("origin, direction", [
    ((0.0, 0.0, 5.0, 1.0), (0.0, 0.0, 1.0)),
    ((0.0, 0.0, 5.0), (0.0, 1.0)),
    ("abc", (0.0, 0.0, 1.0)),
    ((0.0, "x", 5.0), (0.0, 0.0, 1.0)),
])
def test_raycast_refuses_malformed_points(box, origin, direction):
    with pytest.raises(TypeError):
        box.raycast(origin, direction)


def test_an_error_on_the_joined_thread_reaches_the_caller(run_script):
    # The error must not end the process: it is raised after the join, and the thread's log line waits for
    # the Python thread's next line.
    out = run_script("""
        import _merixpy, _merixpy_testhooks as hooks
        _merixpy.prepare_core()
        _merixpy.bootstrap_core()
        try:
            hooks.fail_on_joined_thread("from joined thread", "cast failed")
        except RuntimeError as error:
            print("caught", error)
        hooks.log("info", "next")
        print("end")
    """).stdout.splitlines()
    start = out.index("caught cast failed")
    assert out[start + 1:] == ["from joined thread", "next", "end"]
