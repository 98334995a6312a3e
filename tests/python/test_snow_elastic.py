"""The snow's implicit elastic solve in a scene as a script builds it: a block of snow filled by a volume source stands
on the floor of a "Box"; each step's solve iterates to the tolerance the script set, its statistics reach the script,
and the elastic stress carries the block."""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as write  # noqa: E402
from test_jobs import never  # noqa: E402


def block_in_tank(scene, size, height):
    """A 0.3 m Box tank on the floor and a cube of `size` filled with snow, its centre `height` over the floor; the tank."""
    tank = scene.create_object("Box", "tank")
    write(tank, "scale", (0.3, 0.3, 0.3))
    write(tank, "position", (0.0, 0.0, 0.15))
    source = scene.create_object("Volume Source", "block")
    write(source, "fill method", "uniform")
    write(source, "fill type", "all")
    write(source, "scale", (size, size, size))
    write(source, "position", (0.0, 0.0, height))
    return tank


@pytest.mark.parametrize("solver", ["Bicgstab", "CG"])
def test_a_snow_block_on_a_floor_is_carried_by_its_elastic_solve(manager, scene, solver):
    snow = scene.create_object("Snow solver", "snow")
    write(snow, "spacing", 0.02)
    write(snow, "solver", solver)
    write(snow, "Elastic Solver::tolerance", 1e-6)
    block_in_tank(scene, 0.08, 0.04)
    # Two frames at 50 per second: 0.04 s, twice the time a free fall takes to cross a spacing.
    manager.simulate(0, 2, never, None)
    end = snow.frame_to_seconds(2, True, False)
    iterations = snow.get_statistic("Iterations", end)
    error = snow.get_statistic("Avg. Velocity Error", end)
    assert iterations >= 2
    assert 0.0 <= error < 1e-6
    particles, _ = snow._bufferset(manager)
    with memoryview(particles[0]["Position"]) as view:
        positions = np.array(view)
    with memoryview(particles[0]["Velocity"]) as view:
        velocities = np.array(view)
    del particles
    assert len(positions) == 64
    assert np.isfinite(positions).all() and np.isfinite(velocities).all()
    # Free fall would have dropped the block by 8 mm and moved it at 0.39 m/s: resting on the floor it sank less than
    # a third of a spacing and is nearly at rest.
    assert positions[:, 2].min() > 0.01 - 0.3 * 0.02
    assert abs(velocities[:, 2].mean()) < 0.1



def dropped_block(scene, manager, restitution, frames):
    """A block of snow dropped from 4 cm onto the floor of a Box with impulse collisions: the height of its lowest
    particle and of its centre after each frame, and the solver."""
    snow = scene.create_object("Snow solver", "snow")
    write(snow, "spacing", 0.02)
    write(snow, "boundary model", "Impulse")
    # It meets the floor at about 0.89 m/s after 0.09 s, in the fifth frame.
    tank = block_in_tank(scene, 0.08, 0.08)
    write(tank, "Coefficient of Restitution", restitution)
    lowest, centre = [], []
    for frame in range(frames):
        manager.simulate(frame, frame + 1, never, None)
        particles, _ = snow._bufferset(manager)
        with memoryview(particles[0]["Position"]) as view:
            positions = np.array(view)
        del particles
        assert len(positions) == 64
        assert np.isfinite(positions).all()
        lowest.append(float(positions[:, 2].min()))
        centre.append(float(positions[:, 2].mean()))
    return np.array(lowest), np.array(centre), snow


def test_a_snow_block_dropped_with_impulse_collisions_lands_on_a_box_and_stays_above_its_floor(manager, scene):
    lowest, centre, snow = dropped_block(scene, manager, 0.8, 12)
    # Free fall for three frames (0.06 s: 1.8 cm, less the first step's start), then the floor.
    assert 0.015 < 0.05 - lowest[2] < 0.02
    contact = int(np.argmax(lowest < 0.0101))
    assert 3 <= contact <= 5
    # The impulses hold the lowest particles at the contact distance, half a spacing above the floor's particles,
    # from then on: never through the floor, and no tunnelling at 0.9 m/s.
    assert np.all(lowest[contact:] > 0.01 - 1e-4)
    assert np.all(np.abs(lowest[contact:] - 0.01) < 2e-4)
    # The snow takes up the blow in its elasto-plastic stress: the block rebounds a little, far less than the
    # 0.64 of the drop a rigid ball would, and comes to rest.
    rebound = centre[contact:].max() - centre[contact]
    assert 0.0 <= rebound < 0.005
    assert abs(centre[-1] - centre[-2]) < 1e-4
    end = snow.frame_to_seconds(12, True, False)
    assert snow.get_statistic("nr. of fall backs performed", end) == 0.0


def test_a_very_soft_snow_dropped_with_the_stress_boundary_keeps_every_particle_above_the_floor(manager, scene):
    """A snow of 1000 Pa cannot raise a boundary pressure against the impact: dropped 0.1 m with the default "Stress"
    boundary model it went through the floor and lost particles as stuck. The boundary's non-penetration holds it an
    eighth of a spacing above the floor's particles, and its compaction is not taken for being stuck."""
    spacing = 0.04
    snow = scene.create_object("Snow solver", "snow")
    write(snow, "spacing", spacing)
    write(snow, "Young modulus", 1000.0)
    assert snow.metautil.get_property_enum(snow.metautil.property_index("boundary model")) == "Stress"
    block_in_tank(scene, 0.2, 0.2)
    # It meets the floor after 0.14 s at 1.4 m/s; twenty frames carry it through the squash.
    manager.simulate(0, 20, never, None)
    particles, _ = snow._bufferset(manager)
    with memoryview(particles[0]["Position"]) as view:
        positions = np.array(view)
    del particles
    assert len(positions) == 125
    assert np.isfinite(positions).all()
    assert positions[:, 2].min() > 0.12 * spacing
    # It lies squashed on the floor, not above it.
    assert positions[:, 2].max() < 0.12
