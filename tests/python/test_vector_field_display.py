"""Vector fields seen from scripts: a box that bounds an imported wind, a refused data file reaching the script, a
visualiser joined by default to the wind it shows."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as write  # noqa: E402
from liquid_tank_errors import SettingError  # noqa: E402
from test_jobs import never  # noqa: E402
from test_vector_field_import import block, mean_velocity, wind_table  # noqa: E402

COLUMNS = ["x", "y", "z", "vx", "vy", "vz"]


def test_a_box_joined_by_default_keeps_the_wind_to_its_region(manager, scene, tmp_path):
    liquid = block(scene)
    air = scene.create_object("Air Flow", "wind")
    wind_table(tmp_path / "wind.csv", (40.0, 0.0, 0.0))
    air.import_from_csv(str(tmp_path / "wind.csv"), ";", COLUMNS, never, None)
    box = scene.create_object("Tensor Field box", "bound")
    assert air.get_connected_objects("Extent", False) == [box]
    # Moved away from every sample, the box keeps none: the block stays in still air (the same table without a box
    # pushes it downwind, test_vector_field_import).
    write(box, "position", (5.0, 0.0, 0.0))
    manager.simulate(0, 5, never, None)
    assert abs(mean_velocity(liquid, manager)[0]) < 1e-6


def test_a_refused_data_file_reaches_the_script_and_changes_nothing(scene, tmp_path):
    air = scene.create_object("Air Flow", "wind")
    wind_table(tmp_path / "wind.csv", (1.0, 0.0, 0.0))
    air.import_from_csv(str(tmp_path / "wind.csv"), ";", COLUMNS, never, None)
    path = air.metautil.get_property_Merix_Core_FilePath(air.metautil.property_index("tensorFieldPath"))
    for refused in ("missing.mxtensor", "broken.case", "wind.csv"):
        (tmp_path / "broken.case").write_text("FORMAT\ntype: ensight6\n")
        with pytest.raises(SettingError):
            write(air, "tensorFieldPath", str(tmp_path / refused))
        assert air.metautil.get_property_Merix_Core_FilePath(air.metautil.property_index("tensorFieldPath")) == path


def test_a_visualiser_joins_the_wind_and_logs_its_speed(manager, scene):
    air = scene.create_object("Air Flow", "wind")
    write(air, "velocity", (3.0, 4.0, 0.0))
    write(air, "applyForceEverywhere", True)
    view = scene.create_object("Vector field visualizer", "slice")
    assert view.get_connected_objects("VectorField", False) == [air]
    manager.simulate(0, 1, never, None)
    assert view.get_statistic_min("Min. Velocity") == pytest.approx(5.0)
    assert view.get_statistic_max("Max. Velocity") == pytest.approx(5.0)
