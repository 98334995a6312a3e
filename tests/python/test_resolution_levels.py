"""A liquid on two resolution levels from a script: a calm block of the fine level merges into the coarse one."""

import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402


def positions(manager, liquid):
    views, _ = liquid._bufferset(manager)
    values = np.array(views[0]["Position"])
    del views
    return values


def test_a_calm_fine_cell_becomes_one_coarse_particle(mx, manager, scene):
    # The lattice {0.5, 0.51, 0.52, 0.53}^3 of a fine level of 0.01 under a coarse level of 0.02, without gravity,
    # simplified at every step: the corner cell [0.5, 0.52]^3 is the only full one.
    coarse = scene.create_object("Merix Solver", "Coarse")
    fine = scene.create_object("Merix Solver", "Fine")
    set_value(coarse, "spacing", 0.02)
    set_value(fine, "spacing", 0.01)
    mx.connect_objects(coarse, fine, "FluidRefinement", "FluidRefinement")
    source = scene.create_object("Volume Source", "Block")
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", (0.04, 0.04, 0.04))
    set_value(source, "position", (0.515, 0.515, 0.515))
    mx.connect_objects(source, fine, "ParticleEmitter", "ParticleEmitter")
    gravity = scene.find_object("DefaultGravity")
    for liquid in (coarse, fine):
        mx.disconnect_objects(gravity, liquid, "ForceField", "ForceField")
    set_value(coarse, "stepsBetweenSimplifications", 0)
    manager.simulate_prepare()
    before = positions(manager, fine)
    assert len(before) == 64 and np.allclose(before.min(axis=0), 0.5) and np.allclose(before.max(axis=0), 0.53)
    manager.simulate_step()
    merged = positions(manager, coarse)
    left = positions(manager, fine)
    manager.simulate_cleanup()
    assert merged.shape == (1, 3) and np.allclose(merged, 0.51, atol=1e-5), merged
    # Eight fine particles' worth of volume leaves, the best covered first: the one wholly inside the cell is gone.
    # (The emitted lattice lies a few 1e-7 off the round values, so the particles on the cell's faces, covered by
    # a half or a quarter, take their turns in no fixed order.)
    assert len(left) == 56
    assert not np.isclose(left, 0.51, atol=1e-4).all(axis=1).any()
