"""Force fields on solids and the objects a user makes around them, seen from a script: a vortex turns a centred crate
as rigid-body physics says and pushes one beside it no harder than its strength, whatever the solid's sampling; a new
vortex drives nothing until it is connected; uniform gravity pulls a solid and point gravity leaves it alone; a
volume source builds its liquid around the solids in it, made before or after it, wherever its centre lies, and
inside one only from a seed point placed there; the liquid's momentum at frame 0 is that of the liquid at rest."""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

EDGE = 0.1
STRENGTH = 5.0
RADIUS = 2.0
FRAMES = 10  # 0.2 s at the default 50 frames a second


def weightless_crate(mx, scene, spacing):
    """A dynamic 0.1 m crate of 1 kg at the origin, let go of every field, in a scene whose liquid (no particles) sets
    the solid's sampling."""
    liquid = scene.create_object("Merix Solver", "Liquid")
    set_value(liquid, "spacing", spacing)
    crate = scene.create_object("Cuboid", "Crate")
    set_value(crate, "scale", (EDGE, EDGE, EDGE))
    set_value(crate, "density", 1.0 / EDGE**3)
    set_value(crate, "rigid type", "dynamic")
    for field in crate.get_connected_objects("ForceField", False):
        mx.disconnect_objects(field, crate, "ForceField", "ForceField")
    return liquid, crate


def centred_spin_rate():
    """The vortex's angular acceleration of the centred crate: the torque of its law over the cube's volume, per
    kilogram (the midpoint rule over 60^3 cells), over the inertia L^2 / 6 per kilogram."""
    c = (np.arange(60) + 0.5) / 60 * EDGE - EDGE / 2
    x, y, z = np.meshgrid(c, c, c, indexing="ij")
    torque = np.mean(STRENGTH * (1 - np.sqrt(x**2 + y**2 + z**2) / RADIUS) * np.hypot(x, y))
    return torque / (EDGE**2 / 6)


def state_after_run(crate, manager):
    manager.simulate(0, FRAMES, lambda: False, None)
    t = crate.frame_to_seconds(FRAMES, False, False)
    position = np.array([crate.get_statistic(f"Position {a}", t) for a in "XYZ"])
    spin = crate.get_statistic("Angular Velocity Z", t)
    return t, position, spin


@pytest.mark.parametrize("offset, spacing", [(0.0, 0.02), (0.0, 0.0125), (0.3, 0.02)],
                         ids=["centred", "centred, finer sampling", "beside"])
def test_a_vortex_drives_a_solid_by_its_mass(mx, manager, scene, offset, spacing):
    _, crate = weightless_crate(mx, scene, spacing)
    vortex = scene.create_object("Rotational Force", "Vortex")
    assert crate.get_connected_objects("ForceField", False) == [], "a vortex drives a solid only when connected"
    set_value(vortex, "position", (-offset, 0.0, 0.0))
    set_value(vortex, "axis", (0.0, 0.0, 1.0))
    mx.connect_objects(vortex, crate, "ForceField", "ForceField")

    t, position, spin = state_after_run(crate, manager)

    bound = 0.5 * STRENGTH * t * t
    moved = float(np.linalg.norm(position))
    if offset == 0.0:
        # It spins about its centre as the torque over its volume says (129 degrees); it was flung metres before.
        assert spin == pytest.approx(centred_spin_rate() * t, rel=0.03)
        assert moved < 0.05 * bound
    else:
        # Pushed along the vortex by about the law's acceleration at its centre, 4.25 m/s^2.
        assert moved <= bound
        assert moved == pytest.approx(0.5 * STRENGTH * (1 - offset / RADIUS) * t * t, rel=0.03)


def test_what_new_fields_are_connected_to(mx, manager, scene):
    liquid = scene.create_object("Merix Solver", "Liquid")
    crate = scene.create_object("Cuboid", "Crate")
    vortex = scene.create_object("Rotational Force", "Vortex")
    point = scene.create_object("PointGravity", "Point")
    later = scene.create_object("Cuboid", "Later")

    def fields(obj):
        return obj.get_connected_objects("ForceField", False)

    assert vortex.get_connected_objects("ForceField", True) == [], "a new vortex drives nothing until connected"
    assert point in fields(liquid) and point in fields(crate) and point in fields(later)


@pytest.mark.parametrize("field_type, setting, value, fall", [
    ("PointGravity", "gravity", 4.0, 0.0),
    ("Gravity", "gravity", (0.0, 0.0, -4.0), 4.0),
], ids=["point gravity", "uniform gravity"])
def test_a_solid_falls_under_gravity_and_not_under_point_gravity(mx, manager, scene, field_type, setting, value, fall):
    _, crate = weightless_crate(mx, scene, 0.02)
    field = scene.create_object(field_type, "Field")
    set_value(field, setting, value)
    if field_type == "PointGravity":
        set_value(field, "position", (0.0, 0.0, -5.0))
    assert field in crate.get_connected_objects("ForceField", False), "every gravity is connected to a new solid"

    t, position, _ = state_after_run(crate, manager)

    # Uniform gravity pulls the crate down at 4 m/s^2; point gravity acts on liquid and snow only.
    assert position[2] == pytest.approx(-0.5 * fall * t * t, rel=0.02, abs=1e-9)
    assert abs(position[0]) < 1e-6 and abs(position[1]) < 1e-6


BLOCK_CENTRE = (0.0, 0.0, 0.15)


def positions_at_the_start(manager, liquid):
    """The liquid's particle positions at frame 0 of a run of one frame."""
    manager.simulate(0, 1, lambda: False, None)
    manager.load_frame(0)
    views, _ = liquid._bufferset(manager)
    positions = np.asarray(views[0]["Position"]).copy()
    del views
    return positions


def block_particles(mx, manager, scene, make_solid, solid_first, seed=None):
    """The liquid that a 0.6 x 0.4 x 0.3 m Volume Source (spacing 0.05: 12 x 8 x 6 particles) holds at frame 0,
    with a solid made before or after it and, when given, a seed point at `seed`."""
    liquid = scene.create_object("Merix Solver", "Liquid")
    set_value(liquid, "spacing", 0.05)
    solid = make_solid() if solid_first else None
    block = scene.create_object("Volume Source", "Block")
    set_value(block, "scale", (0.6, 0.4, 0.3))
    set_value(block, "position", BLOCK_CENTRE)
    if not solid_first:
        solid = make_solid()
    # Whichever is made first, the solid is one of the walls the source fills between.
    assert solid in block.get_connected_objects("TriangleMesh", False)
    if seed is not None:
        point = scene.create_object("Point", "Seed")
        set_value(point, "position", seed)
        mx.connect_objects(point, block, "SeedPoint", "SeedPoint")
    return positions_at_the_start(manager, liquid)


@pytest.mark.parametrize("solid_first", [False, True], ids=["cube after the source", "cube before the source"])
@pytest.mark.parametrize("cube, seed, filled", [
    ((0.0, 0.0, 0.15), None, False),
    ((0.15, 0.0, 0.15), None, False),
    ((0.0, 0.0, 0.15), (-0.2, 0.0, 0.15), False),
    ((0.0, 0.0, 0.15), (0.0, 0.0, 0.15), True),
], ids=["no seed, cube at the centre", "no seed, cube beside the centre", "seed beside the cube",
        "seed inside the cube"])
def test_the_liquid_is_built_around_a_cube_in_a_volume_source(mx, manager, scene, solid_first, cube, seed, filled):
    def make_cube():
        solid = scene.create_object("Cuboid", "Cube")
        set_value(solid, "scale", (0.2, 0.2, 0.2))
        set_value(solid, "position", cube)
        return solid

    positions = block_particles(mx, manager, scene, make_cube, solid_first, seed)

    # The lattice points in the cube (4 x 4 x 4 of them) hold liquid only when a seed point placed there asks for it.
    in_cube = np.all(np.abs(positions - cube) < 0.1, axis=1)
    if filled:
        assert len(positions) == in_cube.sum() == 64
    else:
        assert not in_cube.any(), "no liquid inside the cube"
        assert len(positions) == 12 * 8 * 6 - 64


@pytest.mark.parametrize("kind", ["Sphere", "Cylinder", "Capsule"])
def test_a_closed_solid_at_the_centre_of_a_volume_source_stays_dry(mx, manager, scene, kind):
    def make_solid():
        solid = scene.create_object(kind, "Solid")
        set_value(solid, "scale", (0.2, 0.2, 0.2))
        set_value(solid, "position", BLOCK_CENTRE)
        return solid

    positions = block_particles(mx, manager, scene, make_solid, False)

    # Each of them holds the block's centre and reaches 0.1 from it in the plane across its axis; its lattice points
    # within 0.075 of the centre stay dry, the liquid fills the rest of the block.
    assert not (np.linalg.norm(positions - BLOCK_CENTRE, axis=1) < 0.075).any()
    assert len(positions) > 12 * 8 * 6 - 64


def test_a_two_dimensional_block_is_built_around_a_cube_at_its_centre(mx, manager, scene):
    set_value(scene, "up axis", "AXIS_Y")
    liquid = scene.create_object("Merix Solver", "Liquid")
    set_value(liquid, "dimension", "TwoDimensional")
    set_value(liquid, "spacing", 0.05)
    block = scene.create_object("Volume Source", "Block")
    set_value(block, "scale", (0.6, 0.3, 0.05))
    set_value(block, "position", (0.0, 0.15, 0.0))
    cube = scene.create_object("Cuboid", "Cube")
    set_value(cube, "scale", (0.2, 0.2, 0.2))
    set_value(cube, "position", (0.0, 0.15, 0.0))

    positions = positions_at_the_start(manager, liquid)

    # 12 x 6 particles in the plane, less the cube's 4 x 4.
    assert len(positions) == 12 * 6 - 16
    assert not np.all(np.abs(positions - (0.0, 0.15, 0.0)) < 0.1, axis=1).any()


def test_the_momentum_at_frame_zero_is_that_of_the_liquid_at_rest(mx, manager, scene):
    liquid = scene.create_object("Merix Solver", "Liquid")
    tank = scene.create_object("Box", "Tank")
    block = scene.create_object("Volume Source", "Block")
    set_value(liquid, "spacing", 0.05)
    set_value(tank, "scale", (0.4, 0.4, 0.4))
    set_value(tank, "position", (0.0, 0.0, 0.2))
    set_value(block, "scale", (0.4, 0.4, 0.2))
    set_value(block, "position", (0.0, 0.0, 0.1))

    manager.simulate(0, 2, lambda: False, None)

    start = liquid.frame_to_seconds(0, False, False)
    for name in ("Tot. Momentum X", "Tot. Momentum Y", "Tot. Momentum Z", "Tot. Kinetic Energy", "Max. Velocity"):
        assert liquid.get_statistic(name, start) == 0.0, name
    assert liquid.get_statistic("Simulated Particles", start) > 0
    # The liquid falls onto the floor: after a step it moves.
    assert liquid.get_statistic("Tot. Momentum Z", liquid.frame_to_seconds(1, False, False)) != 0.0
    assert not math.isnan(liquid.get_statistic("Tot. Momentum Z", start))
