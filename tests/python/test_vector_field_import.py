"""Vector fields fed from a CSV table from scripts: the table becomes the field's sample file, the field then moves a
liquid inside its samples, and the import's refusals reach the script."""

import os
import re
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as write  # noqa: E402
from test_jobs import never  # noqa: E402


def wind_table(path, vector):
    """A 5 x 5 x 5 lattice of spacing 0.5 around the origin, every sample carrying `vector`."""
    rows = ["x;y;z;vx;vy;vz"]
    for i in range(-2, 3):
        for j in range(-2, 3):
            for k in range(-2, 3):
                rows.append(f"{0.5 * i};{0.5 * j};{0.5 * k};{vector[0]};{vector[1]};{vector[2]}")
    path.write_text("\n".join(rows) + "\n")


def mean_velocity(liquid, manager):
    particles, _ = liquid._bufferset(manager)
    with memoryview(particles[0]["Velocity"]) as view:
        velocity = np.array(view).mean(axis=0)
    del particles
    return velocity


def block(scene):
    """A y-up two-dimensional liquid of 4 x 4 particles around the origin, filled by a source with the first step."""
    write(scene, "up axis", "AXIS_Y")
    liquid = scene.create_object("Merix Solver", "liquid")
    write(liquid, "dimension", "TwoDimensional")
    write(liquid, "spacing", 0.05)
    source = scene.create_object("Volume Source", "block")
    write(source, "scale", (0.2, 0.2, 0.05))
    write(source, "fill method", "uniform")
    write(source, "fill type", "all")
    return liquid


@pytest.mark.parametrize("type_name, strength", [("Air Flow", 40.0), ("Acceleration Field", 4.0)])
def test_an_imported_table_drives_the_liquid_inside_its_samples(manager, scene, tmp_path, type_name, strength):
    liquid = block(scene)
    field = scene.create_object(type_name, "wind")
    wind_table(tmp_path / "wind.csv", (strength, 0.0, 0.0))
    assert field.import_from_csv(str(tmp_path / "wind.csv"), ";", ["x", "y", "z", "vx", "vy", "vz"], never, None) \
        is None
    # The header, the digest and the 125 samples.
    assert (tmp_path / "wind.mxtensor").stat().st_size == 40 + 24 * 125
    # Five frames at 50 per second: 0.1 s in the field from the first step on.
    manager.simulate(0, 5, never, None)
    velocity = mean_velocity(liquid, manager)
    if type_name == "Acceleration Field":
        # The imported acceleration itself: 4 m/s² for 0.1 s.
        assert velocity[0] == pytest.approx(0.4, rel=0.1)
    else:
        # Dragged downwind by the 40 m/s wind (without samples the block keeps |vx| below 1e-9; the drag grows
        # with the square of the wind: 4 m/s gives a hundredth of this), never past the wind.
        assert 0.02 < velocity[0] < 40.0
    assert velocity[1] == pytest.approx(-9.81 * 0.1, rel=0.1)


def test_refused_imports_raise_with_the_fields_message(scene, tmp_path, errors):
    field = scene.create_object("Air Flow", "wind")
    wind_table(tmp_path / "wind.csv", (1.0, 0.0, 0.0))
    table = str(tmp_path / "wind.csv")
    # Both name the file and the columns: those given, and those the file's header has.
    with pytest.raises(RuntimeError, match="^" + re.escape(
            f"The CSV import of {table} takes 6 column names, the x, y and z position columns and then the 3 value "
            'columns; it was given 5: "x", "y", "z", "vx", "vy".') + "$"):
        field.import_from_csv(table, ";", ["x", "y", "z", "vx", "vy"], never, None)
    header = (tmp_path / "wind.csv").read_text().splitlines()[0].split(";")
    with pytest.raises(RuntimeError, match="^" + re.escape(
            f'The CSV file {table} has no column "w"; its header names '
            + ", ".join(f'"{name}"' for name in header) + ".") + "$"):
        field.import_from_csv(table, ";", ["x", "y", "z", "vx", "vy", "w"], never, None)
    # A garbage table: whatever its first line holds is named.
    (tmp_path / "garbage.csv").write_text("garbage;;x\n1;2\n")
    with pytest.raises(RuntimeError, match="^" + re.escape(
            f'The CSV file {tmp_path / "garbage.csv"} has no column "y"; its header names "garbage", "", "x".') + "$"):
        field.import_from_csv(str(tmp_path / "garbage.csv"), ";", ["x", "y", "z", "vx", "vy", "vz"], never, None)
    with pytest.raises(errors.FileNotFoundError, match="because the file does not exist"):
        field.import_from_csv(str(tmp_path / "none.csv"), ";", ["x", "y", "z", "vx", "vy", "vz"], never, None)
    assert not (tmp_path / "wind.mxtensor").exists()
