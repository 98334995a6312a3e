"""Point clouds from scripts: a CSV of velocities imported into a point-cloud resource as a progress job, read by a
volume source whose particles take the cloud's velocity where it has data; the separator's conversion and the
errors of the import as they reach the script."""

import os
import sys

import numpy as np
import pytest

from test_jobs import Recorder, never

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value as write  # noqa: E402


def set_value(obj, name, value):
    """Writes the setting `name` of `obj` through its metautil, by the setting's own type."""
    meta = obj.metautil
    index = meta.property_index(name)
    assert index >= 0, name
    typename = meta.get_typename(index)
    if typename == "enum":
        return meta.set_property_enum(index, value)
    return getattr(meta, "set_property_" + typename)(index, value)


def velocity_csv(path, separator):
    """Points 0.05 m apart over the half x <= 0 of a 1 m box around the origin, all moving at (3.6, 7.2, 0) km/h."""
    sep = separator.encode("latin-1")
    lines = [sep.join([b"PositionX", b"PositionY", b"PositionZ", b"u", b"v", b"w"])]
    for i in range(-10, 1):
        for j in range(-10, 11):
            for k in range(-10, 11):
                lines.append(sep.join(b"%g" % x for x in (0.05 * i, 0.05 * j, 0.05 * k, 3.6, 7.2, 0.0)))
    path.write_bytes(b"\n".join(lines))
    return str(path)


def first_step_columns(manager, liquid, name):
    """The liquid's positions and its column `name` after the scene's first step."""
    manager.simulate_prepare()
    manager.simulate_step()
    views, _ = liquid._bufferset(manager)
    positions = np.array(views[0]["Position"])
    values = np.array(views[0][name])
    del views
    manager.simulate_cleanup()
    return positions, values


def test_a_source_takes_the_velocities_of_an_imported_point_cloud(mx, hooks, manager, scene, tmp_path):
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    assert hooks.set_property(liquid, "spacing", 0.05)
    for axis in "XYZ":
        assert hooks.set_property(source, "scale" + axis, 0.2)
    cloud = scene.create_object("Point cloud resource", "cloud")
    assert type(cloud) is mx.PointCloudResource
    for name, column in (("componentOneColumnName", "u"), ("componentTwoColumnName", "v"),
                         ("componentThreeColumnName", "w")):
        assert set_value(cloud, name, column)
    assert set_value(cloud, "quantityUnit", "km h^-1")
    # "é" is the single byte 0xE9 of the file.
    status = Recorder()
    assert cloud.import_from_csv(velocity_csv(tmp_path / "velocities.csv", "é"), "é", never, status) is None
    assert status.calls and status.calls[-1][-1] is True
    assert any("pointcloud.mxf" in files for _, _, files in os.walk(manager.working_dir()))
    mx.connect_objects(cloud, source, "VelocityField", "TensorField")

    positions, velocities = first_step_columns(manager, liquid, "Velocity")
    assert len(positions) == 64
    inside = positions[:, 0] < 0.0
    outside = positions[:, 0] > 0.05
    assert inside.any() and outside.any()
    # Inside the cloud: 3.6 km/h is 1 m/s, 7.2 km/h is 2 m/s; beyond its reach the source's own velocity, 0.
    assert np.allclose(velocities[inside], [1.0, 2.0, 0.0], atol=0.05), velocities[inside]
    assert (np.abs(velocities[outside, 0]) < 1.0).all(), velocities[outside]


def kelvin_at(x):
    """The cloud's temperature: 50 °C at x = 0, 1 K warmer per centimetre towards -x."""
    return 323.15 - 100.0 * x


def test_a_source_gives_its_particles_the_temperatures_of_an_imported_point_cloud(mx, manager, scene, tmp_path):
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    write(liquid, "spacing", 0.05)
    write(liquid, "thermodynamicSystemType", "Closed")
    write(source, "scale", (0.2, 0.4, 0.2))
    write(source, "temperature", 20.0)
    cloud = scene.create_object("Point cloud resource", "cloud")
    write(cloud, "quantityType", "Temperature")
    write(cloud, "componentOneColumnName", "T")
    write(cloud, "quantityUnit", "K")
    # Points 0.05 m apart over the half y <= 0 of a 1 m box around the origin, in kelvin, varying along x only: the
    # cloud's rim runs along x, so the kernel mean inside is the linear field itself.
    lines = ["PositionX,PositionY,PositionZ,T"]
    for i in range(-10, 11):
        for j in range(-10, 1):
            for k in range(-10, 11):
                x = 0.05 * i
                lines.append(f"{x:g},{0.05 * j:g},{0.05 * k:g},{kelvin_at(x):.3f}")
    path = tmp_path / "temperatures.csv"
    path.write_text("\n".join(lines))
    cloud.import_from_csv(str(path), ",", never, None)
    mx.connect_objects(cloud, source, "TemperatureField", "TensorField")

    positions, temperatures = first_step_columns(manager, liquid, "temperature")
    assert len(positions) == 128
    inside = positions[:, 1] < 0.0
    # The points at the rim reach twice the distance to their sixth neighbour, 0.14 m.
    outside = positions[:, 1] > 0.15
    assert inside.any() and outside.any()
    # Inside the cloud each particle has the cloud's temperature at its place in degrees Celsius; beyond its reach
    # the source's own 20 °C.
    expected = kelvin_at(positions[inside, 0]) - 273.15
    assert np.allclose(temperatures[inside], expected, atol=0.05), np.c_[positions[inside], temperatures[inside]]
    assert np.ptp(temperatures[inside]) > 10.0, "the temperatures follow the cloud"
    assert np.allclose(temperatures[outside], 20.0, atol=1e-4), temperatures[outside]


def test_the_separator_is_one_character_below_256(mx, scene, tmp_path, errors):
    cloud = scene.create_object("Point cloud resource", "cloud")
    for separator in (",", ";", "\t"):
        assert cloud.import_from_csv(velocity_csv(tmp_path / "v.csv", separator), separator, never, None) is None
    path = velocity_csv(tmp_path / "v.csv", ";")
    # Split at another separator the table's cells hold no numbers.
    with pytest.raises(errors.InvalidFileFormat, match=r"^The CSV file .*, line 2, column 1 \("):
        cloud.import_from_csv(path, ",", never, None)
    cases = [("€", "Character code point not in range(0x100)"),
             (",,", "Expected a character, but multi-character string found"),
             ("", "Cannot convert empty string to a character"),
             (None, "Cannot convert None to a character")]
    for separator, message in cases:
        with pytest.raises(ValueError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
            cloud.import_from_csv(path, separator, never, None)
    with pytest.raises(TypeError):
        cloud.import_from_csv(path, 59, never, None)
    with pytest.raises(TypeError):
        cloud.import_from_csv(path, ";", None, None)


def test_import_errors_reach_the_script_after_the_job(mx, scene, tmp_path, errors):
    cloud = scene.create_object("Point cloud resource", "cloud")
    missing = str(tmp_path / "missing.csv")
    status = Recorder()
    with pytest.raises(errors.FileNotFoundError) as info:
        cloud.import_from_csv(missing, ";", never, status)
    assert str(info.value) == "Cannot import the PointCloudResource, because the file does not exist: " + missing
    assert status.calls, "the job ran and reported before the error"
    header_only = tmp_path / "header.csv"
    header_only.write_text("PositionX;PositionY;PositionZ;T")
    with pytest.raises(errors.InvalidFileFormat) as info:
        cloud.import_from_csv(str(header_only), ";", never, None)
    assert str(info.value) == ("Could not parse the CSV file properly for the PointCloudResource: "
                               + str(header_only))
    # Headers named like the cloud's own columns are columns of their own, as every header is.
    own_names = tmp_path / "position.csv"
    own_names.write_text("Position;SmoothingRadius;T\n1;2;3")
    assert cloud.import_from_csv(str(own_names), ";", never, None) is None


TEMPERATURE_HEADER = "PositionX,PositionY,PositionZ,T"
# (label, header, data lines, the refusal with {path} for the file).
CLOUD_REFUSALS = [
    ("no value column", "PositionX,PositionY,PositionZ,Temp", ["0,0,0,300", "1,0,0,300"],
     'The CSV file {path} has no column "T"; its header names "PositionX", "PositionY", "PositionZ", "Temp".'),
    ("below absolute zero", TEMPERATURE_HEADER, ["0,0,0,300", "1,0,0,-5"],
     'The CSV file {path}, sample 2, column "T": the temperature -5 K lies below absolute zero.'),
    ("a field too many", TEMPERATURE_HEADER, ["0,0,0,300", "1,0,0,300,7"],
     'The CSV file {path}, line 3, column 5 (""): the line holds more fields than the header names, from "7" on.'),
    ("a header twice", TEMPERATURE_HEADER + ",T", ["0,0,0,300,1"],
     'The CSV file {path} names the column "T" twice, as columns 4 and 5.'),
]


@pytest.mark.parametrize("label, header, lines, refusal", CLOUD_REFUSALS, ids=[case[0] for case in CLOUD_REFUSALS])
def test_a_temperature_cloud_refuses_a_file_it_would_read_wrongly_and_keeps_its_samples(
        mx, manager, scene, tmp_path, errors, label, header, lines, refusal):
    cloud = scene.create_object("Point cloud resource", "cloud")
    write(cloud, "quantityType", "Temperature")
    write(cloud, "componentOneColumnName", "T")
    write(cloud, "quantityUnit", "K")
    good = tmp_path / "good.csv"
    good.write_text("\n".join([TEMPERATURE_HEADER, "0,0,0,300", "1,0,0,0"]))
    cloud.import_from_csv(str(good), ",", never, None)
    (cache,) = [os.path.join(root, name) for root, _, names in os.walk(manager.working_dir()) for name in names
                if name == "pointcloud.mxf"]
    with open(cache, "rb") as file:
        stored = file.read()
    bad = tmp_path / "bad.csv"
    bad.write_text("\n".join([header] + lines))
    with pytest.raises(errors.InvalidFileFormat) as info:
        cloud.import_from_csv(str(bad), ",", never, None)
    assert str(info.value) == refusal.format(path=bad)
    with open(cache, "rb") as file:
        assert file.read() == stored, "the refused file replaced the cloud's samples"
