"""What comes in from outside, as an attacker or a careless user hands it to a script: damaged table cells, special
files, paths that are no regular files, frame ranges and value names that do not exist, damaged names and times
beyond any timeline. Each is refused with a message that names what was wrong, and nothing saved changes; or it
gives exactly the result of the well-formed input."""

import glob
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import time

import pytest

from test_jobs import never

HOSTILE_CELLS = ["", " ", "abc", "1,5", "inf", "-inf", "nan", "NaN", "0x10", "1e99999", "1e308", "-1e39", "12abc",
                 "1e", ".", "--1", "\"1", "1 2", "\xe9"]
CELL_REFUSAL = re.compile(r"^The CSV file .*, line (\d+), column (\d+) \(\"([^\"]*)\"\): .+\.$")


def cloud_table(rows, separator=";", quote=False):
    """A point cloud of temperatures in kelvin on a line along x: a header and one row per point."""
    def field(text):
        return f'"{text}"' if quote else text
    lines = [separator.join(field(name) for name in ("PositionX", "PositionY", "PositionZ", "T"))]
    lines += [separator.join(field(cell) for cell in row) for row in rows]
    return "\n".join(lines) + "\n"


def good_rows(count=8):
    return [[f"{0.1 * i:g}", "0", "0", f"{300 + i}"] for i in range(count)]


def temperature_cloud(scene, name):
    cloud = scene.create_object("Point cloud resource", name)
    meta = cloud.metautil
    assert meta.set_property_enum(meta.property_index("quantityType"), "Temperature")
    assert meta.set_property_QString(meta.property_index("componentOneColumnName"), "T")
    return cloud


def cache_bytes(manager, cloud_name):
    [path] = [os.path.join(root, "pointcloud.mxf") for root, _, files in os.walk(manager.working_dir())
              if "pointcloud.mxf" in files and cloud_name in root]
    with open(path, "rb") as cache:
        return cache.read()


def seeded_damage(seed, rows):
    """The rows with one cell replaced by a hostile text, the 1-based line and column of that cell, and the text."""
    generator = random.Random(seed)
    damaged = [list(row) for row in rows]
    row = generator.randrange(len(rows))
    column = generator.randrange(len(rows[0]))
    text = generator.choice(HOSTILE_CELLS)
    damaged[row][column] = text
    return damaged, row + 2, column + 1, text


@pytest.mark.parametrize("seed", range(12))
def test_a_damaged_point_cloud_cell_refuses_the_import_with_its_place_and_keeps_the_cloud(
        mx, manager, scene, tmp_path, errors, seed):
    cloud = temperature_cloud(scene, "cloud")
    good = tmp_path / "good.csv"
    good.write_text(cloud_table(good_rows()))
    cloud.import_from_csv(str(good), ";", never, None)
    before = cache_bytes(manager, "cloud")

    damaged, line, column, text = seeded_damage(seed, good_rows())
    path = tmp_path / "damaged.csv"
    path.write_bytes(cloud_table(damaged).encode("latin-1"))
    with pytest.raises(errors.InvalidFileFormat) as info:
        cloud.import_from_csv(str(path), ";", never, None)
    match = CELL_REFUSAL.match(str(info.value))
    assert match, str(info.value)
    assert str(path) in str(info.value)
    # A lone quote opens a quoted field that never closes: the rest of the line is its text, the place the same.
    assert (int(match.group(1)), int(match.group(2))) == (line, column), (text, str(info.value))
    assert match.group(3) == ("PositionX", "PositionY", "PositionZ", "T")[column - 1]
    assert cache_bytes(manager, "cloud") == before, "the last import's cache stays"


def test_quoted_fields_give_the_points_of_the_plain_table(mx, manager, scene, tmp_path):
    plain, quoted = tmp_path / "plain.csv", tmp_path / "quoted.csv"
    plain.write_text(cloud_table(good_rows(), ","))
    quoted.write_text(cloud_table(good_rows(), ",", quote=True))
    temperature_cloud(scene, "plain").import_from_csv(str(plain), ",", never, None)
    temperature_cloud(scene, "quoted").import_from_csv(str(quoted), ",", never, None)
    assert cache_bytes(manager, "quoted") == cache_bytes(manager, "plain")


def wind_table(path, rows):
    lines = ["x;y;z;vx;vy;vz"] + [";".join(row) for row in rows]
    path.write_bytes(("\n".join(lines) + "\n").encode("latin-1"))


WIND_COLUMNS = ["x", "y", "z", "vx", "vy", "vz"]


@pytest.mark.parametrize("seed", range(12))
def test_a_damaged_wind_cell_refuses_the_import_and_keeps_the_samples(mx, scene, tmp_path, errors, seed):
    field = scene.create_object("Air Flow", "wind")
    rows = [[f"{i}", "0", "0", "1", "0", "0"] for i in range(6)]
    wind_table(tmp_path / "wind.csv", rows)
    field.import_from_csv(str(tmp_path / "wind.csv"), ";", WIND_COLUMNS, never, None)
    samples = (tmp_path / "wind.mxtensor").read_bytes()

    damaged, line, column, text = seeded_damage(seed, rows)
    wind_table(tmp_path / "wind.csv", damaged)
    with pytest.raises(errors.InvalidFileFormat) as info:
        field.import_from_csv(str(tmp_path / "wind.csv"), ";", WIND_COLUMNS, never, None)
    match = CELL_REFUSAL.match(str(info.value))
    assert match, str(info.value)
    assert (int(match.group(1)), int(match.group(2))) == (line, column), (text, str(info.value))
    assert (tmp_path / "wind.mxtensor").read_bytes() == samples


@pytest.mark.parametrize("kind", ["cloud", "wind"])
def test_special_files_and_endless_headers_are_refused_at_once(mx, scene, tmp_path, errors, kind):
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    wide = tmp_path / "wide.csv"
    wide.write_text(";".join(f"c{k}" for k in range(100000)) + "\n" + ";".join("1" for _ in range(100000)) + "\n")
    if kind == "cloud":
        target = scene.create_object("Point cloud resource", "cloud")
        def load(path):
            target.import_from_csv(str(path), ";", never, None)
    else:
        target = scene.create_object("Air Flow", "wind")
        def load(path):
            target.import_from_csv(str(path), ";", WIND_COLUMNS, never, None)
    for path in ("/dev/zero", fifo):
        start = time.monotonic()
        with pytest.raises(errors.InvalidFileFormat, match="^The CSV file .* is not a regular file.$"):
            load(path)
        assert time.monotonic() - start < 5.0
    if kind == "cloud":
        start = time.monotonic()
        with pytest.raises(errors.InvalidFileFormat,
                           match=r"^The CSV file .* has 100000 columns in its header; at most 10000 are read\.$"):
            load(wide)
        assert time.monotonic() - start < 5.0
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


def test_statistics_exports_raise_and_replace_only_regular_files(mx, scene, tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    link = tmp_path / "link.csv"
    os.symlink(fifo, link)
    dangling = tmp_path / "dangling.csv"
    os.symlink(tmp_path / "nowhere" / "x.csv", dangling)
    (tmp_path / "folder.csv").mkdir()
    for path in ("", str(tmp_path / "folder.csv"), str(tmp_path / "missing" / "x.csv"), "/proc/self/status",
                 str(fifo), str(link), str(dangling)):
        with pytest.raises(RuntimeError, match="^Could not write statistics file .* for .*$"):
            scene.write_statistics_to_csv(path, False)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and os.path.islink(link)
    assert not os.path.exists(tmp_path / "nowhere")
    # A link to a regular file writes the file it leads to.
    target = tmp_path / "target.csv"
    target.write_text("old")
    os.symlink(target, tmp_path / "good_link.csv")
    scene.write_statistics_to_csv(str(tmp_path / "good_link.csv"), False)
    assert os.path.islink(tmp_path / "good_link.csv") and target.read_text() != "old"


def test_export_and_render_ranges_keep_to_the_frames_the_scene_has(mx, hooks, manager, scene):
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "block")
    assert hooks.set_property(liquid, "spacing", 0.05)
    for axis in "XYZ":
        assert hooks.set_property(source, "scale" + axis, 0.2)
    renderer = scene.create_object("Merix renderer", "renderer")
    camera = scene.create_object("Camera", "camera")
    mx.connect_objects(camera, renderer, "Camera", "Camera")
    for name in ("width", "height"):
        assert renderer.metautil.set_property_int(renderer.metautil.property_index(name), 4)
    manager.simulate(0, 2, never, None)

    def files(extension):
        return sorted(name for _, _, names in os.walk(manager.working_dir()) for name in names
                      if name.endswith(extension))

    # Every job over frames: a frame the scene does not have would be written as the scene stands, under its number.
    jobs = [(lambda first, last: liquid.export_sample_data_to_csv(first, last, never, None), ".csv"),
            (lambda first, last: renderer.render_connected_cameras(first, last, never, None), ".png"),
            (lambda first, last: renderer.render(first, last, [camera], never, None), ".png")]
    for job, extension in jobs:
        for path in glob.glob(os.path.join(manager.working_dir(), "**", "*" + extension), recursive=True):
            os.remove(path)
        job(0, 2**31 - 1)
        assert files(extension) == ["000000" + extension, "000001" + extension, "000002" + extension]
        for first, last in ((3, 2**31 - 1), (-5, -1)):
            with pytest.raises(ValueError, match=f"^The frames {first} to {last} do not exist: the scene has the "
                                                 "frames 0 to 2.$"):
                job(first, last)
        # A reversed range is refused, not taken as nothing to do.
        with pytest.raises(ValueError, match="^The frames 2 to 1 are reversed: the first frame must not lie after the "
                                             "last.$"):
            job(2, 1)
        assert files(extension) == ["000000" + extension, "000001" + extension, "000002" + extension]
    del source


def test_sensor_value_names_must_be_the_sensors_own(mx, scene):
    sensor = scene.create_object("Height sensor", "height")
    for names in (["../../x"], ["CurrentHeight", "currentheight"], ["CurrentHeight"] * 10 + ["x" * 100000],
                  [f"n{k}" for k in range(100000)]):
        with pytest.raises(ValueError, match="^The sensor measures no value named '.*'; its values are: "
                                             "CurrentHeight, EvaluatedNormal.$"):
            sensor.export_sample_data_to_csv(0, 1, False, names, never, None)
        with pytest.raises(ValueError):
            sensor.get_sensor_buffer(False, names)


def test_a_damaged_statistic_name_raises_the_modules_error(mx, hooks, scene):
    camera = hooks.create_object(scene, "Camera", "camera")
    hooks.add_statistic(camera, "good", False)
    hooks.add_statistic(camera, b"Temp\xe9rature", False)
    with pytest.raises(RuntimeError, match="^The statistic name 'Temp\ufffdrature' is damaged: it is not UTF-8 text.$"):
        camera.statistic_names


def test_times_beyond_any_timeline_are_refused(mx):
    for seconds in (float("inf"), float("-inf"), float("nan"), 1e20, -3e12):
        with pytest.raises(ValueError, match="is no time a time text can hold"):
            mx.seconds_to_time_string(seconds)
    for text in ("99999999999999999999 h", "infh", "nans", "1e400s", "1000000mo"):
        with pytest.raises(ValueError):
            mx.time_string_to_seconds(text)
    # The longest time a text holds goes there and back.
    longest = 999999 * 2592000.0
    assert mx.time_string_to_seconds(mx.seconds_to_time_string(longest)) == longest
    assert mx.seconds_to_time_string(63.5) == "1m:3s:500ms"


def test_a_time_text_time_string_to_seconds_refuses_has_no_frame_either(mx, scene):
    for text in ("nan s", "nans", "infh", "-inf s", "1e400s", "1000000mo", "abc", "90", "1s:2s"):
        with pytest.raises(ValueError) as seconds:
            mx.time_string_to_seconds(text)
        with pytest.raises(ValueError) as frame:
            scene.time_string_to_frame(text, False, False, False, False)
        assert str(frame.value) == str(seconds.value), text


CASE = (b"FORMAT\ntype: ensight gold\nGEOMETRY\nmodel: flow.geo\nVARIABLE\nvector per node: velocity wind.****\n"
        b"TIME\ntime set: 1\nnumber of steps: 1\nfilename numbers: 0\ntime values: 0\n")


def test_a_field_keeps_its_file_when_a_case_file_gives_it_no_data(mx, scene, tmp_path):
    import struct

    field = scene.create_object("Air Flow", "wind")
    meta = field.metautil
    index = meta.property_index("air flow path")
    samples = tmp_path / "wind.mxtensor"
    samples.write_bytes(struct.pack("<ii6f3f3f", 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0))
    assert meta.set_property_Merix_Core_FilePath(index, str(samples)) is True
    for name, text in (("empty.case", b""), ("cut.case", CASE[:CASE.index(b"TIME")]),
                       ("halfway.case", CASE[:CASE.index(b"time values")])):
        (tmp_path / name).write_bytes(text)
        assert meta.set_property_Merix_Core_FilePath(index, str(tmp_path / name)) is False, name
        assert meta.get_property_Merix_Core_FilePath(index) == str(samples), name


def test_a_solid_keeps_its_archive_when_a_damaged_one_is_given(mx, scene, tmp_path):
    fixtures = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "io", "data", "alembic")
    good = tmp_path / "cube.abc"
    shutil.copy(os.path.join(fixtures, "cube_static.abc"), good)
    solid = scene.create_object("Alembic Mesh", "cube")
    meta = solid.metautil
    assert meta.set_property_QString(meta.property_index("alembic object path"), "/cube_xform/cube")
    path_index = meta.property_index("path")
    assert meta.set_property_Merix_Core_FilePath(path_index, str(good)) is True
    data = good.read_bytes()
    generator = random.Random(7)
    damaged = [data[:16], data[:len(data) // 2], b"\0" * len(data)]
    damaged += [bytes(b ^ 0xFF if generator.random() < 0.05 else b for b in data[:64]) + data[64:]]
    for k, content in enumerate(damaged):
        path = tmp_path / f"damaged{k}.abc"
        path.write_bytes(content)
        assert meta.set_property_Merix_Core_FilePath(path_index, str(path)) is False, k
        assert meta.get_property_Merix_Core_FilePath(path_index) == str(good), k


def test_frames_and_times_beyond_what_a_scene_holds_are_refused(mx, manager, scene):
    for call in (lambda: scene.frame_to_seconds(2**31, False, False),
                 lambda: scene.frame_to_time_string(2**31, True, False),
                 lambda: manager.post_process(0, 2**31, [], never, None),
                 lambda: manager.post_process(2**32 - 1, 2**32 - 1, [], never, None)):
        with pytest.raises(IndexError, match=r"^Frame \d+ is beyond the last frame a scene can hold, 2147483647\.$"):
            call()
    for seconds in (float("nan"), float("inf"), float("-inf"), 1e300, -1e300):
        with pytest.raises(ValueError, match=r"s has no frame: a frame's time is a finite number from .* to .* s\.$"):
            scene.seconds_to_frame(seconds, False, False, False, False)
    with pytest.raises(ValueError, match="has no frame"):
        scene.time_string_to_frame("999999mo", False, False, False, False)
    # The last frame a scene holds goes there and back.
    last = scene.frame_to_seconds(2**31 - 1, False, False)
    assert scene.seconds_to_frame(last, False, False, False, False) == 2**31 - 1


def test_a_default_scene_folder_that_cannot_be_used_is_refused_at_new_scene(mx, tmp_path):
    (tmp_path / "file").write_text("")
    default = mx.get_default_scene_dir()
    refused = [
        (str(tmp_path / "file" / "scenes"), f'"{tmp_path / "file"}" is a regular file, not a folder.'),
        (str(tmp_path / "file"), "it is a regular file, not a folder."),
        ("/dev/null", "it is a device, not a folder."),
        # No permission check tells this one: the superuser passes them, and the file system still takes no folder.
        ("/proc/scenes", 'the folder "/proc/scenes" cannot be made ('),
        ("/proc", "no file can be made in it ("),
    ]
    try:
        for folder, cause in refused:
            mx.set_default_scene_dir(folder)
            with pytest.raises(RuntimeError) as info:
                mx.new_scene()
            assert str(info.value).startswith(f'Cannot start a new scene in the folder "{folder}": {cause}'), folder
        mx.set_default_scene_dir(default)
        for folder in ("", "a\0b"):
            with pytest.raises(ValueError):
                mx.set_default_scene_dir(folder)
        assert mx.get_default_scene_dir() == default
        # A folder that is not there yet is made.
        mx.set_default_scene_dir(str(tmp_path / "new" / "scenes"))
        manager = mx.new_scene()
        assert os.path.isdir(manager.working_dir())
        mx.close_scene(manager)
    finally:
        mx.set_default_scene_dir(default)


def test_paths_with_a_nul_character_are_refused_whole(mx, manager, scene, tmp_path):
    bad = str(tmp_path / "a\0b")
    shown = str(tmp_path / "a") + "\\x00b"
    liquid = scene.create_object("Merix Solver", "liquid")
    cloud = scene.create_object("Point cloud resource", "cloud")
    resource = scene.create_object("Statistic resource", "resource")
    meta = scene.create_object("Air Flow", "wind").metautil
    calls = [
        lambda: mx.load_scene(bad + ".mxscene", False),
        lambda: mx.set_log_dir(bad),
        lambda: mx.set_resource_path(bad),
        lambda: manager.save_scene_as("a\0b", str(tmp_path), False, False, 0.0, 1, True),
        lambda: manager.save_scene_as("copy", bad, False, False, 0.0, 1, True),
        lambda: scene.write_statistics_to_csv(bad, False),
        lambda: scene.import_mesh(bad, False, False, "m"),
        lambda: cloud.import_from_csv(bad, ";", never, None),
        lambda: resource.importStats(bad),
        lambda: liquid.export_sample_data_to_ensight(0, 0, bad, True, False, ["Velocity"], never, None),
        lambda: meta.set_property_Merix_Core_FilePath(meta.property_index("air flow path"), bad),
        lambda: liquid.apply_preset("a\0b"),
    ]
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        # The whole path, its NUL shown; nothing was made or read at the part before it.
        text = str(info.value)
        assert text.endswith(" holds a NUL character (shown as \\x00): no path can hold one."), text
        assert shown in text or 'The path "a\\x00b"' in text, text
    assert sorted(os.listdir(tmp_path)) == []


def test_a_user_settings_file_that_is_a_fifo_does_not_keep_a_script_from_its_scene(tmp_path):
    from conftest import script_env
    home = tmp_path / "home"
    (home / "config" / "Calvento").mkdir(parents=True)
    fifo = home / "config" / "Calvento" / "preferences.dat"
    os.mkfifo(fifo)
    code = ("import _merixpy as mx\n"
            f"mx.set_default_scene_dir({str(tmp_path / 'scenes')!r})\n"
            "manager = mx.new_scene()\n"
            "manager.simulate(0, 1, lambda: False, None)\n"
            "print('ran in', manager.working_dir())\n")
    # Qt would wait for a writer of the FIFO for good: the script is given a bound.
    result = subprocess.run([sys.executable, "-c", code], env=script_env(home), cwd=tmp_path, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr + result.stdout
    assert f'The settings file "{fifo}" is not used: it is a FIFO, not a regular file.' in result.stdout + result.stderr
    assert "ran in " + str(tmp_path / "scenes" / "untitled") in result.stdout
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
