"""The height sensor from scripts: a still pool of known depth over a horizontal plate reports that depth, its
footprint as the covered area, and a mean height of the liquid's volume over the plate's area."""

import pytest

from test_gravity_up_axis import never, setting, write

SPACING = 0.02
DEPTH = 0.2
POOL = 0.3
PLATE = 0.5


def pool_over_plate(mx, scene):
    liquid = scene.create_object("Merix Solver", "Liquid")
    write(liquid, "spacing", SPACING)
    source = scene.create_object("Volume Source", "Pool")
    write(source, "fill method", "uniform")
    write(source, "fill type", "all")
    write(source, "scale", (POOL, POOL, DEPTH))
    write(source, "position", (0.0, 0.0, 0.5 * DEPTH))
    mx.disconnect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    mx.connect_objects(source, liquid, "ParticleEmitter", "ParticleEmitter")
    plate = scene.create_object("Plane", "Plate")
    write(plate, "scale", (PLATE, PLATE, PLATE))
    sensor = scene.create_object("Height sensor", "Height")
    # Joined to the liquid by default when it was made.
    assert sensor.get_connected_objects("Particles", False) == [liquid]
    mx.connect_objects(plate, sensor, "TriangleMesh", "TriangleMesh")
    return sensor


def test_a_new_sensor_measures_along_the_scenes_up_axis(scene):
    sensor = scene.create_object("Height sensor", "z-up")
    assert setting(sensor, "direction pointing") == "TwoSided"
    # The direction is a setting of Custom pointing only.
    assert sensor.metautil.property_index("direction") < 0
    write(sensor, "direction pointing", "Custom")
    assert setting(sensor, "direction") == pytest.approx((0.0, 0.0, 1.0))
    write(scene, "up axis", "AXIS_Y")
    turned = scene.create_object("Height sensor", "y-up")
    write(turned, "direction pointing", "Custom")
    assert setting(turned, "direction") == pytest.approx((0.0, 1.0, 0.0))


@pytest.mark.parametrize("pointing", ["OneSided", "TwoSided"])
def test_a_still_pool_over_a_plate_reports_its_depth(mx, manager, scene, pointing):
    sensor = pool_over_plate(mx, scene)
    write(sensor, "direction pointing", pointing)
    # One frame: the pool has not moved yet, so its depth is the filled one.
    manager.simulate(0, 1, never, None)
    assert sensor.get_statistic_max("Max. Height") == pytest.approx(DEPTH, abs=SPACING)
    assert sensor.get_statistic_min("Min. Height") == 0.0
    # The footprint, up to one ring of samples around it.
    assert sensor.get_statistic_max("Covered Area") == pytest.approx(POOL * POOL, abs=4 * POOL * SPACING)
    # The mean over every sample of the plate is the liquid's volume spread over the plate.
    mean = sensor.get_statistic_max("Avg. Height")
    assert mean == pytest.approx(POOL * POOL * DEPTH / (PLATE * PLATE), abs=0.5 * SPACING)


def test_a_render_between_measurements_leaves_the_heights_and_the_columns(mx, hooks, manager, scene):
    sensor = pool_over_plate(mx, scene)
    write(sensor, "direction pointing", "OneSided")
    renderer = scene.create_object("Merix renderer", "Renderer")
    assert hooks.set_property(renderer, "imageWidth", 16)
    assert hooks.set_property(renderer, "imageHeight", 9)
    camera = scene.create_object("Camera", "Cam")
    assert hooks.set_property(camera, "positionZ", 2.0)
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    manager.simulate(0, 1, never, None)
    # The renderer's surface pass writes the same columns and node words of the liquid's tree.
    assert renderer.render_connected_cameras(1, 1, never, None) is True
    # The pool has no walls: it starts to spread, but it is still about as deep as it was filled.
    manager.simulate(1, 2, never, None)
    assert 0.8 * DEPTH < sensor.get_statistic("Max. Height", 2 / 50) < DEPTH + SPACING
    assert sensor.get_statistic("Covered Area", 2 / 50) >= POOL * POOL - 4 * POOL * SPACING
    # The renderer goes while the sensor measures the liquid; the sensor goes on measuring.
    assert scene.delete_object(renderer)
    manager.simulate(2, 3, never, None)
    assert 0.7 * DEPTH < sensor.get_statistic("Max. Height", 3 / 50) < DEPTH + SPACING


def test_the_samples_go_to_csv_files_per_frame_and_read_back_as_the_current_buffer(mx, manager, scene):
    import glob
    import os

    import numpy as np

    sensor = pool_over_plate(mx, scene)
    write(sensor, "direction pointing", "OneSided")
    assert sensor.names_of_measured_values() == ["CurrentHeight", "EvaluatedNormal"]
    manager.simulate(0, 1, never, None)
    pattern = os.path.join(manager.working_dir(), "**", "Height", "*.csv")
    # A name the sensor does not measure is refused before anything is written.
    with pytest.raises(ValueError, match="^The sensor measures no value named 'Unknown'; its values are: "
                                         "CurrentHeight, EvaluatedNormal.$"):
        sensor.export_sample_data_to_csv(0, 1, False, ["EvaluatedNormal", "CurrentHeight", "Unknown"], never, None)
    assert glob.glob(pattern, recursive=True) == []
    done = []
    sensor.export_sample_data_to_csv(0, 1, False, ["EvaluatedNormal", "CurrentHeight"], never,
                                     lambda percent, value, finished: done.append(finished))
    assert done and done[-1] is True
    files = sorted(glob.glob(pattern, recursive=True))
    assert len(files) == 2
    with open(files[-1]) as csv:
        header = csv.readline().strip()
    assert header == ("PositionX;PositionY;PositionZ;CurrentHeight;"
                      "EvaluatedNormalX;EvaluatedNormalY;EvaluatedNormalZ"), "the sensor's order"
    table = np.loadtxt(files[-1], delimiter=";", skiprows=1)
    positions, heights, normals = table[:, 0:3], table[:, 3], table[:, 4:7]
    # The plate's samples under the pool see its depth, those beside it nothing.
    x, y = np.abs(positions[:, 0]), np.abs(positions[:, 1])
    inside = (x < 0.5 * POOL - 2 * SPACING) & (y < 0.5 * POOL - 2 * SPACING)
    outside = (x > 0.5 * POOL + 2 * SPACING) | (y > 0.5 * POOL + 2 * SPACING)
    assert inside.sum() > 0 and outside.sum() > 0
    assert np.abs(heights[inside] - DEPTH).max() < SPACING
    assert (heights[outside] == 0.0).all()
    # OneSided heights are measured along the plate's normal.
    assert np.allclose(normals[inside], (0.0, 0.0, 1.0), atol=1e-6)

    # The export returned the scene to its frame: the current buffer is the last file's content.
    buffer = sensor.get_sensor_buffer(False, ["CurrentHeight", "EvaluatedNormal"])
    assert buffer.keys() == ["Position", "CurrentHeight", "EvaluatedNormal"]
    current = np.asarray(memoryview(buffer["CurrentHeight"]))
    assert np.allclose(np.asarray(memoryview(buffer["Position"])), positions, atol=1e-5)
    assert np.allclose(current, heights, atol=1e-5)

    for path in files:
        os.remove(path)
    with pytest.raises(ValueError, match="^The frames 5 to 4 are reversed"):
        sensor.export_sample_data_to_csv(5, 4, False, ["CurrentHeight"], never, None)
    assert glob.glob(pattern, recursive=True) == []
    with pytest.raises(TypeError):
        sensor.export_sample_data_to_csv(0.0, 1, False, ["CurrentHeight"], never, None)
    with pytest.raises(TypeError):
        sensor.get_sensor_buffer(False, "CurrentHeight")


def test_a_sensor_without_a_solid_has_no_buffer(scene):
    sensor = scene.create_object("Height sensor", "Lonely")
    with pytest.raises(RuntimeError, match="Could not create sensor buffer. Check if the object is set up properly."):
        sensor.get_sensor_buffer(False, ["CurrentHeight"])
    sensor.export_sample_data_to_csv(0, 1, False, ["CurrentHeight"], never, None)
