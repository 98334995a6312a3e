"""An area source seen from a script: the volume it emits per second (its particles counted in the liquid) by area
shape, velocity profile and inflow unit, against the rate it is set to or its speed times the opening's area. A
circle's rings of particles reach half a spacing past its rim, so at a set speed it emits what those rings carry
unless "correct area discretization" is on (the README gives how much)."""

import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

SPACING = 0.02
ACROSS = 10
WIDTH = ACROSS * SPACING
SPEED = 1.0  # m/s, the mean speed of a pipe flow
SECONDS = 0.3

# A circle of 10 spacings across: rings of 6, 12, 18, 25 and 31 particles at 1 to 5 spacings and the centre every
# second layer carry 92.5 particles' areas, 1.178 times the circle's; a pipe flow's profile sampled at the rings
# carries 73.7 at the mean speed, 0.939 times the circle's.
CIRCLE_AT_SPEED = 92.5 / (math.pi * 25.0)
PIPE_AT_MEAN_SPEED = 73.72 / (math.pi * 25.0)

# area type, velocity profile, inflow unit, correct area discretization, emitted over the set rate
CASES = [
    ("Rectangle", "Uniform", "volumeFlowRate", False, 1.0),
    ("Circle", "Uniform", "volumeFlowRate", False, 1.0),
    ("Circle", "PipeFlow", "volumeFlowRate", False, 1.0),
    ("Circle", "Uniform", "velocity", True, 1.0),
    ("Circle", "PipeFlow", "averageVelocity", True, 1.0),
    ("Circle", "Uniform", "velocity", False, CIRCLE_AT_SPEED),
    ("Circle", "PipeFlow", "averageVelocity", False, PIPE_AT_MEAN_SPEED),
]


@pytest.mark.parametrize("area, profile, unit, corrected, expected", CASES)
def test_an_area_source_emits_its_set_rate(mx, manager, scene, area, profile, unit, corrected, expected):
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Area source", "Inflow")
    set_value(liquid, "spacing", SPACING)
    set_value(source, "velocityProfile", profile)
    if profile != "PipeFlow":  # a pipe flow is always a circle
        set_value(source, "areaType", area)
    set_value(source, "inflowUnit", unit)
    opening = WIDTH * WIDTH if area == "Rectangle" else math.pi * 0.25 * WIDTH * WIDTH
    set_rate = SPEED * opening
    if unit == "volumeFlowRate":
        set_value(source, "volumeFlowRate", set_rate)
    else:
        set_value(source, "velocityMag", SPEED)
        set_value(source, "correctDiscretizationError", corrected)
    set_value(source, "scale", (WIDTH, WIDTH, WIDTH))

    manager.simulate_prepare()
    times, volumes = [], []
    while manager.elapsed_time < SECONDS:
        manager.simulate_step()
        views, _ = liquid._bufferset(manager)
        count = len(np.array(views[0]["Position"]))
        del views
        if manager.elapsed_time > 0.08:
            times.append(manager.elapsed_time)
            volumes.append(count * SPACING**3)
    manager.simulate_cleanup()

    # The slope of the emitted volume over time: each ring of a pipe flow is emitted on its own grid, so two
    # samples alone would see a ring's layer more or less.
    emitted = np.polyfit(times, volumes, 1)[0]
    assert emitted / set_rate == pytest.approx(expected, rel=0.02), (emitted, set_rate)
