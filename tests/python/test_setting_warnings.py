"""Settings that do nothing or cost a run its speed say so, as a script sees it: a new Gravity object adds to the
scene's default gravity, CSS surface tension needs a second liquid, and an explicit viscosity that holds the step
far below the maximal timestep (a yield stress at rest) names implicit viscosity."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as write  # noqa: E402


def small_scene(scene):
    """A two-dimensional liquid of 5 x 5 particles (spacing 2 cm) on the floor of a Box, y up."""
    write(scene, "up axis", "AXIS_Y")
    liquid = scene.create_object("Merix Solver", "Liquid")
    write(liquid, "dimension", "TwoDimensional")
    write(liquid, "spacing", 0.02)
    tank = scene.create_object("Box", "Tank")
    write(tank, "scale", (0.4, 0.2, 1.0))
    write(tank, "position", (0.0, 0.1, 0.0))
    block = scene.create_object("Volume Source", "Block")
    write(block, "scale", (0.1, 0.1, 1.0))
    write(block, "position", (0.0, 0.05, 0.0))
    write(block, "fill method", "uniform")
    write(block, "fill type", "all")
    return liquid


def never():
    return False


def gravity_object(scene, liquid):
    scene.create_object("Gravity", "More gravity")


def gravity_object_after_the_default_was_zeroed(scene, liquid):
    write(scene.find_object("DefaultGravity"), "gravity", (0.0, 0.0, 0.0))
    scene.create_object("Gravity", "More gravity")


def css_alone(scene, liquid):
    write(liquid, "cohesion model", "CSS")


def css_beside_another_liquid(scene, liquid):
    write(liquid, "cohesion model", "CSS")
    other = scene.create_object("Merix Solver", "Other liquid")
    write(other, "dimension", "TwoDimensional")
    write(other, "spacing", 0.02)
    write(other, "cohesion model", "CSS")


def yield_stress(scene, liquid):
    write(liquid, "viscosity model", "HerschelBulkley")
    # At rest its apparent viscosity is the yield stress times the stress growth exponent, 100 s: 5000 Pa s.
    write(liquid, "yield stress", 50.0)


def yield_stress_implicit(scene, liquid):
    yield_stress(scene, liquid)
    write(liquid, "Viscosity::implicit", True)


def newtonian(scene, liquid):
    pass


CASES = [
    # (build, text expected in the output, or None for none of the warnings)
    (gravity_object, 'More gravity adds its gravity (0, -9.81, 0) m/s^2 to that of "DefaultGravity", which stays '
                     'connected: objects connected to both are pulled with (0, -19.62, 0) m/s^2.'),
    (gravity_object_after_the_default_was_zeroed, None),
    (css_alone, 'Liquid has the cohesion model "CSS", surface tension at its interfaces with other liquids, but meets '
                'no other liquid: it feels neither surface tension nor cohesion.'),
    (css_beside_another_liquid, None),
    (yield_stress, "(its yield stress gives an apparent viscosity of up to yield stress x stress growth exponent = "
                   "5000 Pa s at low strain rates). Implicit viscosity (\"Viscosity::implicit\") takes the liquid's "
                   "own step instead."),
    (yield_stress_implicit, None),
    (newtonian, None),
]

MARKERS = ("adds its gravity", 'has the cohesion model "CSS"', "the explicit viscosity limits the time step")


@pytest.mark.parametrize("build, expected", CASES, ids=[case[0].__name__ for case in CASES])
def test_a_setting_that_does_nothing_or_slows_the_run_says_so(mx, manager, scene, capfd, build, expected):
    liquid = small_scene(scene)
    capfd.readouterr()
    build(scene, liquid)
    manager.simulate(0, 1, never, None)
    # The engine's lines reach the script's standard output.
    out = " ".join(capfd.readouterr().out.split())
    if expected is None:
        assert not any(marker in out for marker in MARKERS), out
    else:
        assert expected in out, out
        # Said once, not at every step.
        assert out.count(expected) == 1


def test_the_settings_texts_say_what_the_warnings_say(scene):
    liquid = small_scene(scene)
    write(liquid, "viscosity model", "HerschelBulkley")
    meta = liquid.metautil
    assert "implicit viscosity does not" in meta.get_tooltip(meta.property_index("yield stress"))
    gravity = scene.find_object("DefaultGravity").metautil
    assert "pull twice as hard" in gravity.get_tooltip(gravity.property_index("gravity"))
    field = scene.create_object("Acceleration Field", "Field").metautil
    assert 'without an acceleration file the field applies its "acceleration" alone' in field.get_tooltip(
        field.property_index("acceleration offset"))
