"""Saved data under faults, as a script meets them: a run killed with SIGKILL keeps the statistics history of every
frame it saved, and damaged scene, frame and deleted-particle files are refused or read as they were, without a
crash or a hang, without changing the saved files and without writing outside the scene's folder."""

import faulthandler
import gc
import hashlib
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import textwrap
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python"))

from example_settings import set_value  # noqa: E402

KILLED_RUN = """
    import os, signal
    import _merixpy as mx, _merixpy_testhooks as hooks
    mx.prepare_core()
    mx.bootstrap_core()
    manager = mx.new_scene()
    hooks.set_frame_rates(manager.current_scene(), 25.0, 25.0)
    assert manager.save_scene_as("killed", {folder!r}, False, False, 0.0, 1, True)
    manager.simulate_prepare()
    while manager.elapsed_time < 0.125:
        manager.simulate_step()
    print(manager.elapsed_time, flush=True)
    os.kill(os.getpid(), signal.SIGKILL)
"""


def history_header(path):
    """(rows, first time, last time) of a statistics history file."""
    with open(path, "rb") as file:
        version, sequences, rows, first, last = struct.unpack("<IIIff", file.read(20))
    assert version == 55 and sequences > 0
    return rows, first, last


def test_a_killed_run_keeps_the_statistics_of_its_saved_frames(run_script, tmp_path):
    folder = tmp_path / "run"
    folder.mkdir()
    result = run_script(KILLED_RUN.format(folder=str(folder)), check=False)
    assert result.returncode == -9, result.stderr
    assert float(result.stdout.split()[-1]) > 0.12
    [history] = [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
                 if name == "scene.stats"]
    rows, first, last = history_header(history)
    # Frame 3 ends at 0.12 s: its rows are on disk, the step after it is not.
    assert last == struct.unpack("<f", struct.pack("<f", 0.12))[0]
    assert rows >= 3 and first <= 0.04

    # The engine reads the history back with the scene: its CSV export holds the same rows.
    table = tmp_path / "history.csv"
    run_script(f"""
        import _merixpy as mx
        mx.prepare_core()
        mx.bootstrap_core()
        manager = mx.load_scene({str(folder / "killed.mxscene")!r}, False)
        manager.current_scene().write_statistics_to_csv({str(table)!r}, False)
    """)
    times = [float(line.split(";")[0]) for line in table.read_text().splitlines()[1:] if line]
    assert len(times) == rows and times[-1] == pytest.approx(0.12, abs=1e-6)


# --- Damaged saved files ------------------------------------------------------------------------------------

SPACING = 0.05
FRAMES = 2


def liquid_in_tank(scene, spacing, tank, block):
    """A liquid "Liquid" filled by a volume source "Block" into a box "Tank"; `tank` and `block` are (scale,
    position). Returns the tank."""
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    box = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", spacing)
    for obj, (scale, position) in ((box, tank), (source, block)):
        set_value(obj, "scale", scale)
        set_value(obj, "position", position)
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    return box


def build_and_run(mx, folder):
    """A small liquid block in a tank, saved and run for two frames; returns the scene file's path."""
    manager = mx.new_scene()
    liquid_in_tank(manager.current_scene(), SPACING, ((0.5, 1.0, 0.5), (0.0, 0.0, 0.5)),
                   ((0.2, 0.2, 0.2), (0.0, 0.0, 0.2)))
    assert manager.save_scene_as("damaged", str(folder), False, False, 0.0, 1, True)
    manager.simulate(0, FRAMES, lambda: False, None)
    path = manager.path()
    mx.close_scene(manager)
    return path


def snapshot(folder):
    """Every file below `folder` with the hash of its bytes."""
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as file:
                files[os.path.relpath(path, folder)] = hashlib.sha256(file.read()).hexdigest()
    return files


def stored_data(folder):
    """`snapshot` without the lock file, which the open scene's process holds from its first run on, refused or not."""
    return {name: digest for name, digest in snapshot(folder).items() if os.path.basename(name) != "scene.lock"}


def particles_at_last_frame(mx, path):
    """The liquid's positions and ids at the last frame, or the refusal (an exception, no scene, a frame that
    does not load)."""
    try:
        manager = mx.load_scene(path, False)
    except Exception as error:  # a scene file that cannot be opened raises with the reason
        return f"refused: {error}"
    try:
        if manager.load_frame(FRAMES) is False:
            return "refused: frame"
        liquid = manager.current_scene().find_object("Liquid")
        if liquid is None:
            return "refused: no liquid"
        views, _ = liquid._bufferset(manager)
        view = views[0]
        content = (bytes(memoryview(view["Position"])), len(memoryview(view["Position"])))
        del view, views
        return content
    except Exception as error:  # a refusal that reached the script
        return f"refused: {error}"
    finally:
        mx.close_scene(manager)


@pytest.fixture(scope="module")
def saved(mx, tmp_path_factory):
    folder = tmp_path_factory.mktemp("saved")
    path = build_and_run(mx, folder)
    return folder, os.path.relpath(path, folder)


def mutations(data, seed, count):
    """Seeded cuts and byte flips of `data`: (label, bytes)."""
    generator = random.Random(seed)
    for i in range(count):
        at = generator.randrange(len(data))
        if i % 2 == 0:
            yield f"cut at {at}", data[:at]
        else:
            flipped = bytearray(data)
            flipped[at] ^= generator.randrange(1, 256)
            yield f"flip at {at}", bytes(flipped)


def target_file(folder, kind):
    names = sorted(os.path.relpath(os.path.join(root, name), folder)
                   for root, _, files in os.walk(folder) for name in files)
    if kind == "scene":
        return next(name for name in names if name.endswith(".mxscene"))
    if kind == "record":
        return next((name for name in names if os.path.basename(name) == "deleted.mxstate"), None)
    # The liquid's last frame.
    frames = [name for name in names if os.path.basename(os.path.dirname(name)) == "Liquid"
              and name.endswith(".mxstate") and os.path.basename(name) != "deleted.mxstate"]
    return frames[-1] if frames else None


SEEDS = {"scene": 1541, "frame": 1542, "record": 1543}


@pytest.mark.parametrize("kind", ["scene", "frame", "record"])
def test_damaged_saved_files_are_refused_or_read_unchanged(mx, saved, tmp_path, capsys, kind):
    folder, scene_file = saved
    pristine = snapshot(folder)
    reference = particles_at_last_frame(mx, os.path.join(folder, scene_file))
    assert not isinstance(reference, str), reference
    assert reference[1] > 0, "the saved frame holds no particles"
    target = target_file(folder, kind)
    if target is None:
        pytest.skip(f"the run saved no {kind} file")
    with open(os.path.join(folder, target), "rb") as file:
        original = file.read()

    altered = []
    outcomes = []
    # A hang ends the process with the stacks of every thread rather than stalling the suite.
    faulthandler.dump_traceback_later(240, exit=True, file=sys.__stderr__)
    try:
        for i, (label, data) in enumerate(mutations(original, SEEDS[kind], 16)):
            work = tmp_path / f"{kind}{i}"
            copy = work / "scene"
            shutil.copytree(folder, copy)
            with open(copy / target, "wb") as file:
                file.write(data)
            before = snapshot(copy)
            outside = sorted(os.listdir(work))
            outcome = particles_at_last_frame(mx, str(copy / scene_file))
            assert sorted(os.listdir(work)) == outside, f"{label}: written beside the scene folder"
            after = snapshot(copy)
            assert after[target] == before[target], f"{label}: the damaged file was changed"
            refused = isinstance(outcome, str)
            outcomes.append("refused" if refused else ("same" if outcome == reference else "altered"))
            if not refused and outcome != reference:
                altered.append(label)
            shutil.rmtree(work)
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert snapshot(folder) == pristine, "the saved files changed"
    capsys.readouterr()
    # Flipped bytes inside compressed or plain values may make another valid file; a cut never may.
    cut_altered = [label for label in altered if label.startswith("cut")]
    assert cut_altered == [], f"{kind}: cuts read in part"
    print(kind, {name: outcomes.count(name) for name in ("refused", "same", "altered")})


def resident_megabytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmRSS line")


def test_a_spacing_no_particle_fits_is_refused_before_the_run_takes_memory(manager):
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "liquid")
    scene.create_object("Volume Source", "source")
    # A spacing no scene fits is refused when it is set; one the scene is too small for when the run starts.
    util = liquid.metautil
    assert util.set_property_double(util.property_index("spacing"), 1e308) is False
    set_value(liquid, "spacing", 1e5)
    written = snapshot(manager.working_dir())
    before = resident_megabytes()
    with pytest.raises(RuntimeError, match=r"^The spacing of liquid \(100000 m\) exceeds the extent of the scene "
                                           r"\([0-9.]+ m\): no particle fits\.$"):
        manager.simulate(0, 2, lambda *args: False, None)
    # It took gigabytes before the neighbour search gave up.
    assert resident_megabytes() - before < 100
    frames = [name for _, _, names in os.walk(manager.working_dir()) for name in names if name[:6].isdigit()]
    assert frames == []
    # A refused run writes nothing: no statistics history, no frame.
    assert snapshot(manager.working_dir()) == written


def test_solids_that_would_sample_more_boundary_particles_together_than_their_limit_are_refused(manager):
    scene = manager.current_scene()
    liquid_in_tank(scene, 0.025, ((0.5, 0.5, 0.5), (0.0, 0.0, 0.5)), ((0.2, 0.2, 0.2), (0.0, 0.0, 0.2)))
    # Five boxes sampled whole estimate about 260,000 boundary particles each, below their own limit of a million;
    # together they would sample 1.3 million.
    walls = [scene.create_object("Box", f"Wall{index}") for index in range(5)]
    for index, box in enumerate(walls):
        set_value(box, "scale", (2.0, 2.0, 2.0))
        set_value(box, "position", (10.0 * index + 10.0, 0.0, 0.0))
    for box in walls + [scene.find_object("Tank")]:
        set_value(box, "dynamic sampling", False)
        set_value(box, "particle limit", 1)
    written = snapshot(manager.working_dir())
    before = resident_megabytes()
    # The engine's particle-limit error, as one solid over its own limit raises it.
    with pytest.raises(IndexError, match=r"^\[6 solids\] Estimated number of generated particles \([0-9]+\) "
                                           r"exceeds user-specified limit \(1000000\)\. No particles are generated\. "
                                           r"The boundary particles of solids sampled together count against the "
                                           r"largest particle limit among them\.$") as refused:
        manager.simulate(0, 1, lambda *args: False, None)
    estimate = int(re.search(r"particles \(([0-9]+)\)", str(refused.value)).group(1))
    assert 1_000_000 < estimate < 5 * 1_000_000 // 3
    assert resident_megabytes() - before < 100
    assert snapshot(manager.working_dir()) == written


def peak_resident_megabytes():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    raise AssertionError("no VmHWM line")


def available_bytes():
    with open("/proc/meminfo") as info:
        for line in info:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no MemAvailable line")


def test_a_seed_point_source_whose_flood_would_not_fit_beside_a_box_is_refused_before_it_floods(manager):
    # A 200 m source at spacing 0.05 beside a 0.6 m Box floods 4097 x 4097 columns: it took 15 s and 11 GB before
    # the particle limit refused it. Where twice what the flood's structures take (some 870 bytes a column here)
    # fits into the machine, the spacing halves (four times the columns) until it does not.
    spacing = 0.05
    while (200.0 / spacing) ** 2 * 1700 < available_bytes():
        spacing /= 2
    scene = manager.current_scene()
    liquid_in_tank(scene, spacing, ((0.6, 0.6, 0.6), (0.0, 0.0, 0.0)), ((200.0, 200.0, 200.0), (0.0, 0.0, 0.0)))
    set_value(scene.find_object("Block"), "fill type", "seedpoint")
    before = peak_resident_megabytes()
    with pytest.raises(RuntimeError, match=r"^Block is trying to allocate more memory than the system provides\. "
                                           r".* needs (at least )?[0-9]+ MB at this spacing, .*[0-9]+ MB .*available"):
        manager.simulate(0, 1, lambda *args: False, None)
    assert peak_resident_megabytes() - before < 100


# --- Scene-file values a setter would refuse -----------------------------------------------------------------

DENSE_SPACING = 0.0125


@pytest.fixture(scope="module")
def dense(mx, tmp_path_factory):
    """A block of 4 x 4 x 4 particles at half the default spacing in a small tank, saved with frames 0 to 3; the
    default spacing would pack its particles eight times too densely."""
    folder = tmp_path_factory.mktemp("dense")
    manager = mx.new_scene()
    liquid_in_tank(manager.current_scene(), DENSE_SPACING, ((0.1, 0.1, 0.2), (0.0, 0.0, 0.1)),
                   ((0.05, 0.05, 0.05), (0.0, 0.0, 0.04)))
    assert manager.save_scene_as("dense", str(folder), False, False, 0.0, 1, True)
    manager.simulate(0, 3, lambda: False, None)
    assert manager.save_scene()
    mx.close_scene(manager)
    return folder / "dense.mxscene"


def with_stored_value(path, target, kind, value):
    """A copy of the saved scene beside `target` whose scene file stores `value` as the property of `kind`."""
    shutil.copytree(path.parent / path.stem, target / path.stem)
    text = path.read_text()
    if kind == "spacing":
        # The liquid's spacing comes first; the source and the tank store theirs after it.
        text, count = re.subn(r'(<property name="spacing" val=")0\.0125(")', rf"\g<1>{value}\g<2>", text, count=1)
    else:
        text, count = re.subn(rf'(<property name="{kind}" val=")[^"]*(")', rf"\g<1>{value}\g<2>", text, count=1)
    assert count == 1, kind
    copy = target / path.name
    copy.write_text(text)
    return copy


def positions_and_ids(liquid, manager):
    views, _ = liquid._bufferset(manager)
    view = views[0]
    ids = list(memoryview(view["ID"]).cast("B").cast("I"))
    positions = memoryview(view["Position"]).tolist()
    del view, views
    return sorted(zip(ids, map(tuple, positions)))


STORED_VALUES = [("spacing", value) for value in
                 ("-1e308", "inf", "nan", "0", "-1", "1,5", "", "1e308", "1e-320", "99999999999")] + \
                [(rate, value) for rate in ("simulationFrameRate", "viewFrameRate")
                 for value in ("inf", "nan", "0", "-1", "1,5", "")] + \
                [("threads", value) for value in ("nan", "inf", "1e308", "", "-3")]


@pytest.mark.parametrize("kind, value", STORED_VALUES)
def test_scene_file_values_a_setter_refuses_never_lead_to_a_run_that_deletes_the_liquid(
        mx, hooks, dense, tmp_path, capsys, kind, value):
    reference = mx.load_scene(str(dense), False)
    reference.load_frame(3)
    expected = positions_and_ids(reference.current_scene().find_object("Liquid"), reference)
    mx.close_scene(reference)
    capsys.readouterr()

    copy = with_stored_value(dense, tmp_path, kind, value)
    manager = mx.load_scene(str(copy), False)
    try:
        scene = manager.current_scene()
        assert scene is not None
        out = capsys.readouterr().out
        owner = scene.find_object("Liquid") if kind == "spacing" else scene
        try:
            taken = hooks.property(owner, kind) == float(value.replace(",", "x"))
        except ValueError:
            taken = False
        warning = f'The stored value "{value}" of "{kind}" of "{"Liquid" if kind == "spacing" else "Scene"}" ' \
                  f'is refused: '
        # A refused value is named with the object and the value kept; a taken one is not.
        assert (warning in out) != taken, out
        liquid = scene.find_object("Liquid")
        started = time.monotonic()
        manager.load_frame(3)
        # A frame of 64 particles loads in well under a second; a spacing that makes every particle every
        # other's neighbour took minutes.
        assert time.monotonic() - started < 20
        assert positions_and_ids(liquid, manager) == expected
        frames = next((root for root, _, names in os.walk(tmp_path / copy.stem) if "000003.mxstate" in names
                       and os.path.basename(root) == "Liquid"))
        capsys.readouterr()
        try:
            manager.simulate(3, 4, lambda: False, None)
            raised = None
        except RuntimeError as error:
            raised = str(error)
        out = capsys.readouterr().out
        written = os.path.exists(os.path.join(frames, "000004.mxstate"))
        if raised is None and "Done simulating" in out:
            # A run that reports success kept the liquid and ran one frame at the scene's frame rate.
            assert written
            manager.load_frame(4)
            assert len(positions_and_ids(liquid, manager)) == len(expected)
            assert manager.elapsed_time == pytest.approx(4 / hooks.property(scene, "simulationFrameRate"))
        else:
            # A refused or failed run says why and writes no frame that lost the liquid.
            message = raised or out
            assert "spacing" in message, message
            assert not written or len(positions_and_ids(liquid, manager)) == len(expected)
    finally:
        gc.collect()
        mx.close_scene(manager)


def test_a_truth_value_other_than_true_or_false_is_named_with_its_place_and_the_setting_keeps_its_value(
        mx, hooks, dense, tmp_path, capsys):
    # The liquid compresses its frames unless the file says otherwise.
    for number, (value, read) in enumerate([("true", True), ("False", False), ("TRUE", True), ("yes", None),
                                            ("1", None), ("on", None), ("", None), ("0", None)]):
        copy = with_stored_value(dense, tmp_path / str(number), "useCompression", value)
        capsys.readouterr()
        manager = mx.load_scene(str(copy), False)
        try:
            out = capsys.readouterr().out
            kept = hooks.property(manager.current_scene().find_object("Liquid"), "useCompression")
            if read is None:
                [line] = [line for line in out.splitlines() if "is refused" in line]
                assert re.search(rf'{re.escape(copy.name)}:\d+: The stored value "{value}" of "useCompression" of '
                                 r'"Liquid" is refused: It is neither "true" nor "false"\. It keeps true\.$',
                                 line), line
                assert kept is True
            else:
                assert "is refused" not in out, out
                assert kept is read
        finally:
            gc.collect()
            mx.close_scene(manager)


def test_a_scene_of_every_object_type_opens_again_with_no_stored_value_refused(mx, tmp_path, capsys):
    # Every setting's own value passes the check the loader makes of stored values.
    managers = [mx.new_scene()]
    for type_name in managers[0].current_scene().get_available_object_names():
        if type_name == "BVHCollider":
            continue  # every scene has its one collider
        # A scene holds liquids of one kind: the next scene takes what the others refuse.
        if all(manager.current_scene().create_object(type_name, "probe") is None for manager in managers):
            managers.append(mx.new_scene())
            assert managers[-1].current_scene().create_object(type_name, "probe") is not None, type_name
    paths = []
    for number, manager in enumerate(managers):
        assert manager.save_scene_as(f"every{number}", str(tmp_path), False, False, 0.0, 1, True)
        paths.append(manager.path())
        gc.collect()
        mx.close_scene(manager)
    capsys.readouterr()
    for path in paths:
        manager = mx.load_scene(path, False)
        out = capsys.readouterr().out
        assert manager.current_scene() is not None
        assert "is refused" not in out, out
        mx.close_scene(manager)


# --- A damaged emission record of the source ------------------------------------------------------------------

def copy_of(saved, tmp_path):
    """A copy of the saved scene's folder to damage: (folder, scene file name)."""
    folder, scene_file = saved
    copy = tmp_path / "scene"
    shutil.copytree(folder, copy)
    return copy, scene_file


def record_path(folder):
    (path,) = [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
               if os.path.basename(root) == "Block" and name == "000000.mxstate"]
    return path


def liquid_frames(folder):
    return sorted(name for root, _, names in os.walk(folder) for name in names
                  if os.path.basename(root) == "Liquid" and name[:6].isdigit())


def with_word(index, value):
    """A damage that sets the record's word `index` (version, solver uid, first ID, end ID) to value(words)."""
    def damage(data):
        words = list(struct.unpack("<iIII", data))
        words[index] = value(words)
        return struct.pack("<iIII", *words)
    return damage


# The cause is text, or made from the record's words (version, solver uid, first ID, end ID) as saved.
RECORD_DAMAGE = [
    ("missing", None, "is missing"),
    ("cut", lambda data: data[:7], "is damaged: it holds 7 bytes, a record 16"),
    ("longer", lambda data: data + b"\0", "is damaged: it holds 17 bytes, a record 16"),
    ("other version", lambda data: struct.pack("<i", 3) + data[4:], "is damaged: its format version is 3, not 1 or 2"),
    ("version 2 of 16 bytes", lambda data: struct.pack("<i", 2) + data[4:], "is damaged: it holds 16 bytes, a record 20"),
    ("empty", lambda data: b"", "is damaged: it holds 0 bytes, a record 16"),
    # One word changed into another valid number: none of them may remove the wrong particles, or none.
    ("another object's uid", with_word(1, lambda w: w[1] + 1),
     lambda w: f'names the solver uid {w[1] + 1}, not the uid {w[1]} of "Liquid" that the source feeds'),
    ("uid 0", with_word(1, lambda w: 0), lambda w: f'names the solver uid 0, not the uid {w[1]} of "Liquid" that '
                                                   'the source feeds'),
    ("end id 0", with_word(3, lambda w: 0), lambda w: f"is damaged: its particle IDs run backwards, from {w[2]} to 0"),
    ("no particles", with_word(3, lambda w: w[2]),
     lambda w: f'is damaged: it records no particles from the ID {w[2]} on, and "Liquid" holds {w[3] - w[2]} of them'),
    ("range beyond the liquid", with_word(3, lambda w: w[3] + 1000),
     lambda w: f'does not match the particles of "Liquid": it records the {w[3] + 1000 - w[2]} particles of the IDs '
               f'{w[2]} to {w[3] + 1000}, and the liquid holds {w[3] - w[2]} of them'),
]


@pytest.mark.parametrize("label, damage, cause", RECORD_DAMAGE, ids=[case[0] for case in RECORD_DAMAGE])
def test_a_run_from_the_emission_frame_is_refused_when_the_sources_record_is_damaged(
        mx, errors, saved, tmp_path, capsys, label, damage, cause):
    copy, scene_file = copy_of(saved, tmp_path)
    record = record_path(copy)
    with open(record, "rb") as file:
        data = file.read()
    if callable(cause):
        cause = cause(struct.unpack("<iIII", data))
    if damage is None:
        os.remove(record)
    else:
        with open(record, "wb") as file:
            file.write(damage(data))
    before = snapshot(copy)
    manager = mx.load_scene(str(copy / scene_file), False)
    try:
        # The frame itself shows as stored.
        manager.load_frame(0)
        with pytest.raises(errors.InvalidFileFormat, match=re.escape(
                f'Cannot start a run from frame 0: the emission record {record} of "Block" {cause}. The particles '
                f'it emitted at frame 0 cannot be told from the others')):
            manager.simulate(0, 1, lambda: False, None)
        assert "Done simulating" not in capsys.readouterr().out
        # The refused run changed nothing stored: no frame, no frame record.
        assert stored_data(copy) == before
        # A later frame needs no record.
        manager.load_frame(1)
        manager.simulate(1, 2, lambda: False, None)
    finally:
        gc.collect()
        mx.close_scene(manager)
    after = snapshot(copy)
    assert {name: digest for name, digest in after.items() if "000000" in name} == \
           {name: digest for name, digest in before.items() if "000000" in name}, "frame 0 was written again"


def test_a_record_moved_past_its_particles_stops_the_run_before_the_liquid_holds_them_twice(
        mx, saved, tmp_path, capsys):
    copy, scene_file = copy_of(saved, tmp_path)
    record = record_path(copy)
    with open(record, "rb") as file:
        data = file.read()
    # [end, end): an empty emission after the liquid's particles, as a record may honestly say; only the places of
    # the particles emitted again tell that they are there already.
    with open(record, "wb") as file:
        file.write(with_word(2, lambda w: w[3])(data))
    before = snapshot(copy)
    manager = mx.load_scene(str(copy / scene_file), False)
    try:
        liquid = manager.current_scene().find_object("Liquid")
        manager.load_frame(0)
        views, _ = liquid._bufferset(manager)
        held = len(memoryview(views[0]["ID"]))
        del views
        with pytest.raises(RuntimeError, match=re.escape(
                f'"Block" cannot emit again at frame 0: {held} of its {held} particles would lie on particles '
                '"Liquid" holds already (within half its spacing of 0.05 m), so the liquid would hold them twice.')):
            manager.simulate(0, 1, lambda: False, None)
        assert "Done simulating" not in capsys.readouterr().out
        assert stored_data(copy) == before
    finally:
        gc.collect()
        mx.close_scene(manager)


# --- A domain that takes part of the emission at its frame ------------------------------------------------------

CUT_FRAMES = 4


def build_cut_block(mx, folder, domain_type):
    """The block in its tank with a domain of `domain_type` that keeps only the block's half x > 0, so that frame 0
    holds part of the emission; saved, not run. The scene file's path."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid_in_tank(scene, SPACING, ((0.6, 0.6, 0.6), (0.0, 0.0, 0.3)), ((0.2, 0.2, 0.2), (0.0, 0.0, 0.2)))
    domain = scene.create_object(domain_type, "Domain")
    set_value(domain, "scale", (0.3, 0.7, 0.7))
    set_value(domain, "position", (0.15, 0.0, 0.3))
    del domain, scene
    assert manager.save_scene_as("cut", str(folder), False, False, 0.0, 1, True)
    path = manager.path()
    gc.collect()
    mx.close_scene(manager)
    return path


def frames_by_id(manager, liquid, frames):
    """Per frame, the liquid's particles as {ID: position bytes}."""
    result = []
    for frame in frames:
        manager.load_frame(frame)
        views, _ = liquid._bufferset(manager)
        ids = memoryview(views[0]["ID"]).tolist()
        positions = bytes(memoryview(views[0]["Position"]))
        del views
        result.append({id_: positions[12 * i:12 * i + 12] for i, id_ in enumerate(ids)})
    return result


@pytest.mark.parametrize("domain_type", ["Box domain", "Cylindrical domain"])
def test_a_domain_that_takes_part_of_the_emission_at_its_frame_lets_the_scene_run_again_from_there(
        mx, errors, tmp_path, domain_type):
    """The domain's deletion is told from a second filling: the record keeps what the liquid held at its frame, so
    every run from frame 0 (again at once, after frames shown, in a fresh copy) is the first run; a record whose held
    count names other particles is still refused."""
    path = build_cut_block(mx, tmp_path / "scene", domain_type)
    manager = mx.load_scene(path, False)
    try:
        liquid = manager.current_scene().find_object("Liquid")
        manager.simulate(0, CUT_FRAMES, lambda: False, None)
        first = frames_by_id(manager, liquid, (0, CUT_FRAMES))
        assert 0 < len(first[0]) < 64, "the domain takes part of the block at frame 0"
        for shown in (None, 0, 3):
            if shown is not None:
                manager.load_frame(shown)
            manager.simulate(0, CUT_FRAMES, lambda: False, None)
            assert frames_by_id(manager, liquid, (0, CUT_FRAMES)) == first, f"run again after frame {shown}"
        del liquid
    finally:
        gc.collect()
        mx.close_scene(manager)
    record = os.path.join(os.path.dirname(path), "cut", "SimData", "FluidData", "Block", "000000.mxstate")
    with open(record, "rb") as file:
        words = struct.unpack("<iIIII", file.read())
    assert words[0] == 2 and words[4] == len(first[0]) and words[3] - words[2] == 64, words
    copy = tmp_path / "copy"
    shutil.copytree(os.path.dirname(path), copy)
    manager = mx.load_scene(str(copy / os.path.basename(path)), False)
    try:
        liquid = manager.current_scene().find_object("Liquid")
        manager.simulate(0, CUT_FRAMES, lambda: False, None)
        assert frames_by_id(manager, liquid, (0, CUT_FRAMES)) == first, "run again in a reopened copy"
        del liquid
    finally:
        gc.collect()
        mx.close_scene(manager)
    # One particle more held than the frame holds: the record no longer describes the liquid.
    copied = str(copy / "cut" / "SimData" / "FluidData" / "Block" / "000000.mxstate")
    with open(copied, "wb") as file:
        file.write(struct.pack("<iIIII", *words[:4], words[4] + 1))
    manager = mx.load_scene(str(copy / os.path.basename(path)), False)
    try:
        manager.load_frame(0)
        with pytest.raises(errors.InvalidFileFormat, match=re.escape(
                f'the emission record {copied} of "Block" does not match the particles of "Liquid": it records the 64 '
                f'particles of the IDs {words[2]} to {words[3]}, {words[4] + 1} of them left at its frame, and the '
                f'liquid holds {words[4]} of them.')):
            manager.simulate(0, 1, lambda: False, None)
    finally:
        gc.collect()
        mx.close_scene(manager)


def test_a_scene_file_whose_liquid_was_renumbered_never_fills_the_liquid_twice(mx, errors, saved, tmp_path, capsys):
    copy, scene_file = copy_of(saved, tmp_path)
    path = copy / scene_file
    uid = struct.unpack("<iIII", open(record_path(copy), "rb").read())[1]
    # As a hand edit or a merge does it: the object list, the connections and the property block alike.
    text = path.read_bytes()
    assert text.count(b'"%d"' % uid) >= 3
    path.write_bytes(text.replace(b'"%d"' % uid, b'"7777"'))
    before = snapshot(copy)
    manager = mx.load_scene(str(path), False)
    try:
        liquid = manager.current_scene().find_object("Liquid")

        def particles(frame):
            manager.load_frame(frame)
            views, _ = liquid._bufferset(manager)
            count = len(memoryview(views[0]["ID"]))
            del views
            return count

        held = particles(0)
        assert held > 0
        with pytest.raises(errors.InvalidFileFormat, match=re.escape(
                f'of "Block" names the solver uid {uid}, not the uid 7777 of "Liquid" that the source feeds.')):
            manager.simulate(0, 1, lambda: False, None)
        assert stored_data(copy) == before
        # From a later frame the run goes on with the liquid as stored.
        assert particles(1) == held
        manager.simulate(1, 2, lambda: False, None)
        assert particles(2) == held
    finally:
        gc.collect()
        mx.close_scene(manager)


# --- Liquid frames with damaged column names, or none ----------------------------------------------------------

def renamed_column(old, new):
    """A damage that renames the column `old` in the frame's stream header (a name of the same length, so nothing
    after it moves)."""
    def damage(path):
        data = path.read_bytes()
        # In the layout of earlier versions (version 56, no digest), whose names are checked against the liquid's
        # columns as a checked frame's are once its digest holds.
        if struct.unpack_from("<i", data, 4)[0] == 59:
            data = data[:4] + struct.pack("<i", 56) + data[24:]
        header = struct.pack("<I", len(old)) + old.encode()
        assert len(new) == len(old) and header in data
        path.write_bytes(data.replace(header, struct.pack("<I", len(new)) + new.encode(), 1))
    return damage


FRAME_DAMAGE = [
    ("ID renamed", renamed_column("ID", "IE"),
     'Error while reading file: {path}: the frame holds no column "ID", which "Liquid" stores'),
    ("Position misspelt", renamed_column("Position", "Positiom"),
     'Error while reading file: {path}: the frame holds no column "Position", which "Liquid" stores'),
    ("Position as a second Velocity", renamed_column("Position", "Velocity"),
     'Error while reading file: {path}: the frame holds the column "Velocity" twice'),
    ("Pressure renamed", renamed_column("Pressure", "Pressurf"),
     'Error while reading file: {path}: the frame holds the column "Pressurf", which "Liquid" does not store, and no '
     'column "Pressure"'),
    ("missing", os.remove, "Liquid: Cannot load {path}: No such file or directory"),
]


@pytest.mark.parametrize("label, damage, message", FRAME_DAMAGE, ids=[case[0] for case in FRAME_DAMAGE])
def test_a_liquid_frame_with_damaged_column_names_is_refused_and_leaves_no_column(
        mx, errors, saved, tmp_path, label, damage, message):
    copy, scene_file = copy_of(saved, tmp_path)
    frame = copy / target_file(copy, "frame")
    manager = mx.load_scene(str(copy / scene_file), False)
    try:
        liquid = manager.current_scene().find_object("Liquid")

        def columns():
            views, _ = liquid._bufferset(manager)
            names = views[0].keys()
            ids = bytes(memoryview(views[0]["ID"]))
            del views
            return names, ids

        manager.load_frame(FRAMES)
        stored = columns()
        damage(frame)
        manager.load_frame(FRAMES - 1)
        earlier = columns()
        with pytest.raises(errors.InvalidFileFormat, match="^" + re.escape(message.format(path=frame)) + "$"):
            manager.load_frame(FRAMES)
        with pytest.raises(errors.InvalidFileFormat, match="^" + re.escape(
                f"Cannot start a run from frame {FRAMES}: " + message.format(path=frame))):
            manager.simulate(FRAMES, FRAMES + 1, lambda: False, None)
        # The refused read left no column of its own behind: the frame before reads as it did.
        manager.load_frame(FRAMES - 1)
        assert columns() == earlier
        assert earlier[0] == stored[0]
    finally:
        gc.collect()
        mx.close_scene(manager)


# --- A post-processing pass over a damaged frame ---------------------------------------------------------------

def statistics_rows(sensor, path):
    sensor.write_statistics_to_csv(str(path), False)
    return [line for line in path.read_text().splitlines()[1:] if line]


def frame_records(folder):
    """(object uid, first, last) of every object in the scene's record of cached frames."""
    import xml.etree.ElementTree as tree
    [path] = [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names
              if name == "frameInfo.xml"]
    records = {}
    for node in tree.parse(path).getroot():
        info = node.find("frameInfo")
        records[node.get("uid")] = (info.get("first"), info.get("last"))
    return records


def test_a_failed_post_process_keeps_the_sensor_results_of_the_frames_it_did_not_reach(
        mx, errors, hooks, manager, tmp_path, capsys):
    scene = manager.current_scene()
    tank = liquid_in_tank(scene, SPACING, ((0.3, 0.3, 0.3), (0.0, 0.0, 0.15)), ((0.2, 0.2, 0.1), (0.0, 0.0, 0.05)))
    height = scene.create_object("Height sensor", "Height")
    force = scene.create_object("Force sensor", "Force")
    for sensor in (height, force):
        mx.connect_objects(tank, sensor, "TriangleMesh", "TriangleMesh")
    hooks.set_frame_rates(scene, 100.0, 100.0)
    manager.simulate(0, 6, lambda: False, None)
    manager.post_process(0, 6, [], lambda: False, None)
    before = {sensor: statistics_rows(sensor, tmp_path / f"{i}-before.csv") for i, sensor in enumerate((height, force))}
    records = frame_records(manager.working_dir())
    assert all(len(rows) >= 6 for rows in before.values()), {sensor: len(rows) for sensor, rows in before.items()}

    (frame,) = [os.path.join(root, "000003.mxstate") for root, _, names in os.walk(manager.working_dir())
                if os.path.basename(root) == "Liquid" and "000003.mxstate" in names]
    with open(frame, "r+b") as file:
        file.truncate(os.path.getsize(frame) // 2)
    capsys.readouterr()
    with pytest.raises(errors.InvalidFileFormat, match=r"Post-processing stopped after 2 of 6 frames\.$"):
        manager.post_process(0, 6, [], lambda: False, None)
    reached = 2 / 100.0
    for i, sensor in enumerate((height, force)):
        after = statistics_rows(sensor, tmp_path / f"{i}-after.csv")
        later = lambda rows: [row for row in rows if float(row.split(";")[0]) > reached + 1e-6]
        assert later(after) == later(before[sensor]), sensor
        assert len(after) == len(before[sensor])
    assert frame_records(manager.working_dir()) == records
    # Saved as they are in memory: a reopened scene reads the same.
    del height, force
    gc.collect()


# --- Two writers ------------------------------------------------------------------------------------------------

HOLDER = """
    import os, sys, time
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    manager = {open}
    {write}
    print("holding", os.getpid(), manager.working_dir(), flush=True)
    release = {release!r}
    deadline = time.monotonic() + 100
    while not os.path.exists(release) and time.monotonic() < deadline:
        time.sleep(0.05)
    mx.close_scene(manager)
"""


def start_holder(tmp_path, home, open_scene, write, release):
    """A script in its own process that opens a scene, writes into its folder and keeps it open until `release`
    exists; returns the process and its (pid, working dir)."""
    from conftest import script_env
    (home / "config").mkdir(parents=True, exist_ok=True)
    code = textwrap.dedent(HOLDER.format(open=open_scene, write=write, release=str(release)))
    process = subprocess.Popen([sys.executable, "-c", code], env=script_env(home), cwd=tmp_path,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for line in process.stdout:
        if line.startswith("holding "):
            _, pid, folder = line.split(maxsplit=2)
            return process, int(pid), folder.strip()
    raise AssertionError(f"the holder did not start: {process.stderr.read()}")


SECOND_WRITER = """
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    manager = mx.load_scene({path!r}, False)
    for name, call in [("simulate", lambda: manager.simulate(0, 1, lambda: False, None)),
                       ("post_process", lambda: manager.post_process(0, 1, [], lambda: False, None)),
                       ("crop_right", lambda: manager.crop_right(0.0)),{more}
                       ("save_scene", lambda: print("saved", manager.save_scene()))]:
        try:
            call()
            print(name, "ran")
        except RuntimeError as error:
            print(name, "refused:", error)
    mx.close_scene(manager)
"""


def test_a_second_process_is_refused_the_folder_a_first_one_writes(saved, tmp_path, run_script):
    copy, scene_file = copy_of(saved, tmp_path)
    path = str(copy / scene_file)
    data = os.path.join(str(copy), os.path.splitext(scene_file)[0])
    release = tmp_path / "release"
    holder, pid, _ = start_holder(tmp_path, tmp_path / "first", f"mx.load_scene({path!r}, False)",
                                  "assert manager.save_scene()", release)
    try:
        before = snapshot(copy)
        out = run_script(SECOND_WRITER.format(path=path, more=""), home=tmp_path / "second").stdout
        refusal = f"The scene folder {data} is in use by process {pid} (python3"
        for name in ("simulate", "post_process", "crop_right"):
            [line] = [line for line in out.splitlines() if line.startswith(name + " ")]
            assert line.startswith(f"{name} refused: {refusal}"), out
        assert "saved False" in out and refusal in out
        # Refused before the run or the pass announced itself.
        assert "Started simulation" not in out and "Started post-processing" not in out, out
        assert f"Its lock file {data}/scene.lock is taken over once that process has ended." in out
        assert snapshot(copy) == before, "the second process wrote into the folder"
    finally:
        release.touch()
        holder.wait(timeout=60)
    # Released on exit: the next process writes there.
    out = run_script(SECOND_WRITER.format(path=path, more=""), home=tmp_path / "second").stdout
    assert "simulate ran" in out and "saved True" in out, out

    # A holder killed outright leaves its lock file; it is taken over, as its process is gone.
    release.unlink()
    holder, pid, _ = start_holder(tmp_path, tmp_path / "first", f"mx.load_scene({path!r}, False)",
                                  "assert manager.save_scene()", release)
    holder.kill()
    holder.wait(timeout=60)
    assert os.path.exists(os.path.join(data, "scene.lock"))
    out = run_script(SECOND_WRITER.format(path=path, more=""), home=tmp_path / "second").stdout
    assert "simulate ran" in out and "saved True" in out, out


def test_a_second_manager_of_the_process_is_refused_the_folder_the_first_one_writes(mx, saved, tmp_path, capsys):
    copy, scene_file = copy_of(saved, tmp_path)
    path = str(copy / scene_file)
    name = os.path.splitext(scene_file)[0]
    data = os.path.join(str(copy), name)
    first = mx.load_scene(path, False)
    second = mx.load_scene(path, False)
    other = mx.new_scene()
    try:
        first.load_frame(FRAMES)
        first.simulate(FRAMES, FRAMES + 2, lambda: False, None)
        before = stored_data(copy)
        capsys.readouterr()
        # Not a process to wait for: the holder is the first manager, whose closing frees the folder.
        refusal = (f"The scene folder {data} is in use by another scene of this process (process {os.getpid()}): a "
                   "scene folder takes one writer at a time. Close that scene (close_scene from Python; in C++ "
                   "SceneHandler::deleteCurrentScene, or the end of its SceneHandler), which frees the folder, or "
                   "save this one under another name.")
        writes = [("simulate", lambda: second.simulate(0, 1, lambda: False, None)),
                  ("simulate_prepare", second.simulate_prepare), ("simulate_step", second.simulate_step),
                  ("simulate_cleanup", second.simulate_cleanup),
                  ("post_process", lambda: second.post_process(0, 1, [], lambda: False, None)),
                  ("crop_left", lambda: second.crop_left(0.01)), ("crop_right", lambda: second.crop_right(0.01)),
                  ("reset", second.reset_simulationdata)]
        for label, call in writes:
            with pytest.raises(RuntimeError) as refused:
                call()
            assert str(refused.value) == refusal, label
        assert second.save_scene() is False
        # A save-as onto the folder, by this scene or another one, overwriting or not.
        for manager in (second, other):
            for overwrite in (False, True):
                assert manager.save_scene_as(name, str(copy), False, False, 0.0, 1, overwrite) is False
        out = capsys.readouterr().out
        assert out.count(refusal) >= 3 and "Started simulation" not in out, out
        assert "once that process has ended" not in out, out
        assert stored_data(copy) == before, "the second manager wrote into the folder"
        # Reading stays open to it: the frames the first run stored.
        second.reload_framedata()
        for manager in (first, second):
            manager.load_frame(FRAMES + 2)
        assert manager_particles(second) == manager_particles(first)
    finally:
        gc.collect()
        mx.close_scene(first)
    # Closed, the first lets the folder go.
    try:
        assert second.save_scene() is True
    finally:
        gc.collect()
        mx.close_scene(second)
        mx.close_scene(other)


def test_a_manager_that_takes_the_folder_over_writes_from_what_the_first_one_stored(mx, saved, tmp_path):
    copy, scene_file = copy_of(saved, tmp_path)
    path = str(copy / scene_file)
    data = os.path.join(str(copy), os.path.splitext(scene_file)[0])
    (history,) = glob_files(data, "Liquid.stats")
    first = mx.load_scene(path, False)
    second = mx.load_scene(path, False)
    try:
        first.load_frame(FRAMES)
        first.simulate(FRAMES, FRAMES + 2, lambda: False, None)
        rows_of_first = os.path.getsize(history)
    finally:
        gc.collect()
        mx.close_scene(first)
    # The second opened before the first ran: its run from the first's last frame starts from what is stored now, and
    # neither the frames nor the history rows of the first's run drop out.
    try:
        second.simulate(FRAMES + 2, FRAMES + 3, lambda: False, None)
        assert os.path.getsize(history) > rows_of_first
    finally:
        gc.collect()
        mx.close_scene(second)
    reopened = mx.load_scene(path, False)
    try:
        for frame in range(FRAMES + 4):
            reopened.load_frame(frame)
        with pytest.raises(IndexError, match=f"the scene holds frames 0 to {FRAMES + 3}"):
            reopened.load_frame(FRAMES + 4)
    finally:
        gc.collect()
        mx.close_scene(reopened)


def glob_files(folder, name):
    return [os.path.join(root, found) for root, _, names in os.walk(folder) for found in names if found == name]


def manager_particles(manager):
    """The liquid's positions of the manager's current frame."""
    liquid = manager.current_scene().find_object("Liquid")
    views, _ = liquid._bufferset(manager)
    content = bytes(memoryview(views[0]["Position"]))
    del views
    gc.collect()
    return content


UNTITLED_WRITER = """
    import os
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    manager = mx.new_scene()
    print("folder", manager.working_dir())
    assert manager.save_scene_as("mine", {target!r}, False, False, 0.0, 1, True)
    print("saved", sorted(os.listdir(os.path.join({target!r}, "mine"))))
    mx.close_scene(manager)
"""


def test_new_scenes_of_scripts_run_at_once_get_folders_of_their_own(tmp_path, run_script):
    home = tmp_path / "home"
    release = tmp_path / "release"
    # A script that holds its new scene and left a file in its folder.
    holder, _, held = start_holder(tmp_path, home, "mx.new_scene()",
                                   "open(os.path.join(manager.working_dir(), 'Abc.mxsampling'), 'w').write('x')",
                                   release)
    try:
        out = run_script(UNTITLED_WRITER.format(target=str(tmp_path / "saved")), home=home).stdout
        [folder] = [line.split(maxsplit=1)[1] for line in out.splitlines() if line.startswith("folder ")]
        assert folder != held
        # Nothing of the other script's folder came along.
        assert "Abc.mxsampling" not in out
    finally:
        holder.kill()
        holder.wait(timeout=60)
    # The killed script's folder keeps what it left: a new scene does not take it.
    assert os.path.exists(os.path.join(held, "Abc.mxsampling"))
    out = run_script(UNTITLED_WRITER.format(target=str(tmp_path / "again")), home=home).stdout
    [folder] = [line.split(maxsplit=1)[1] for line in out.splitlines() if line.startswith("folder ")]
    assert folder != held and "Abc.mxsampling" not in out


UNTITLED_SAVER = """
    import gc, os, sys
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    tag = sys.argv[1]
    for k in range({scenes}):
        manager = mx.new_scene()
        manager.current_scene().create_object("Merix Solver", "Liquid")
        # Every other scene is saved away from its new folder, the others are closed unsaved.
        if (k + len(tag)) % 2 == 0:
            folder = os.path.join({target!r}, f"{{tag}}_{{k}}")
            os.makedirs(folder)
            saved = manager.save_scene_as("flow", folder, False, False, 0.0, 1, True)
            print("saved" if saved and os.path.exists(os.path.join(folder, "flow.mxscene")) else "failed", folder)
        gc.collect()
        mx.close_scene(manager)
"""


def test_scripts_making_and_saving_new_scenes_at_once_never_take_each_others_folders(tmp_path):
    """A save-as moves a new scene's folder out of its "untitled-N" whole, and a scene closed unsaved removes its
    folder: another script that takes the folder in the moment between keeps it (before, the move carried the other
    script's folder away or the removal took it: a save-as failed in 11-13 of 80, naming the folder "in use" or
    missing)."""
    from conftest import script_env
    home = tmp_path / "home"
    (home / "config").mkdir(parents=True)
    target = tmp_path / "saved"
    target.mkdir()
    code = textwrap.dedent(UNTITLED_SAVER.format(scenes=12, target=str(target)))
    scripts = [subprocess.Popen([sys.executable, "-c", code, "x" * (n + 1)], env=script_env(home), cwd=tmp_path,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for n in range(8)]
    results = [script.communicate(timeout=300) for script in scripts]
    for script, (out, err) in zip(scripts, results):
        assert script.returncode == 0, err[-4000:]
        lines = out.split("\n")
        assert sum(line.startswith("saved ") for line in lines) == 6, out + err[-4000:]
    # Every lock file went with its script, and every saved folder holds its own scene.
    assert not [str(path) for path in tmp_path.rglob("scene.lock")]
    assert len(list(target.glob("*/flow.mxscene"))) == 48


UNTITLED_LEFT_OPEN = """
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    managers = [mx.new_scene(), mx.new_scene()]
    print("folders", *[manager.working_dir() for manager in managers])
"""


def test_untitled_folders_go_when_their_script_ends_and_another_scripts_stay(tmp_path, run_script):
    home = tmp_path / "home"
    scenes = home / "Documents" / "MerixScenes"
    release = tmp_path / "release"
    holder, _, held = start_holder(tmp_path, home, "mx.new_scene()", "pass", release)
    try:
        # A script run at the same time takes the next two folders and ends without closing its scenes.
        out = run_script(UNTITLED_LEFT_OPEN, home=home).stdout
        [line] = [line for line in out.splitlines() if line.startswith("folders ")]
        assert line.split()[1:] == [str(scenes / "untitled-2" / "untitled"), str(scenes / "untitled-3" / "untitled")]
        assert os.listdir(scenes) == ["untitled"] and held == str(scenes / "untitled")
        assert os.listdir(held) == ["scene.lock"]
    finally:
        release.touch()
        holder.wait(timeout=60)
    assert os.listdir(scenes) == []


# --- A read-only data folder ----------------------------------------------------------------------------------


WITH_RESET = """
                       ("reset", lambda: manager.reset_simulationdata()),"""


def run_with_read_only(folder, code, home, cwd):
    """Runs a script in a new interpreter in a user and mount namespace of its own, where `folder` is bind-mounted
    onto itself read-only: a read-only file system also for root, which chmod is not."""
    from conftest import script_env
    (home / "config").mkdir(parents=True, exist_ok=True)
    mount = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && exec "$2" -c "$3"'
    return subprocess.run(["unshare", "-rm", "sh", "-c", mount, "sh", str(folder), sys.executable,
                           textwrap.dedent(code)], env=script_env(home), cwd=cwd, capture_output=True, text=True,
                          timeout=120)


def namespaces_available():
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o ro none /tmp"], capture_output=True).returncode == 0


@pytest.mark.skipif(not namespaces_available(), reason="needs user and mount namespaces (unshare -rm)")
@pytest.mark.parametrize("stale_lock", [False, True], ids=["no lock", "a gone process's lock"])
def test_a_read_only_data_folder_refuses_every_write_naming_the_lock_file_and_the_reason(
        saved, tmp_path, stale_lock):
    folder, scene_file = saved
    copy = tmp_path / "scene"
    shutil.copytree(folder, copy)
    data = os.path.join(str(copy), os.path.splitext(scene_file)[0])
    lock = os.path.join(data, "scene.lock")
    if stale_lock:
        with open(lock, "w") as file:
            file.write("999999\npython3\n\n")
    before = snapshot(copy)
    code = SECOND_WRITER.format(path=str(copy / scene_file), more=WITH_RESET)
    result = run_with_read_only(data, code, tmp_path / "home", tmp_path)
    assert result.returncode == 0, result.stderr
    out = result.stdout
    why = ("is stale (its process 999999 has ended) but cannot be removed (Read-only file system)" if stale_lock
           else "cannot be made (Read-only file system)")
    refusal = f"The scene folder {data} cannot be locked for writing: its lock file {lock} {why}."
    for name in ("simulate", "post_process", "crop_right", "reset"):
        [line] = [line for line in out.splitlines() if line.startswith(name + " ")]
        assert line.startswith(f"{name} refused: {refusal}"), out
    assert "saved False" in out and "Started simulation" not in out and "Done post-processing" not in out, out
    assert snapshot(copy) == before


@pytest.mark.skipif(not namespaces_available(), reason="needs user and mount namespaces (unshare -rm)")
def test_frames_a_crop_or_reset_cannot_delete_are_named_with_the_reason(saved, tmp_path):
    folder, scene_file = saved
    copy = tmp_path / "scene"
    shutil.copytree(folder, copy)
    data = os.path.join(str(copy), os.path.splitext(scene_file)[0])
    # The folder takes a lock file; the frames below it cannot be deleted or written.
    frames = os.path.join(data, "SimData", "FluidData", "Liquid")
    before = snapshot(copy)
    code = SECOND_WRITER.format(path=str(copy / scene_file), more=WITH_RESET)
    out = run_with_read_only(frames, code, tmp_path / "home", tmp_path).stdout
    lines = {line.split(" ", 1)[0]: line for line in out.splitlines()
             if line.split(" ", 1)[0] in ("simulate", "crop_right", "reset")}
    # The run would replace the frames after its start: it holds their files before it writes any, and is refused
    # there, naming the first.
    assert lines["simulate"].startswith(
        "simulate refused: The replacement of the frames 1 to 2 stored after frame 0 changed no stored data: the files "
        f"of the run's start could not be held ({frames}/000000.mxstate: Read-only file system)."), out
    for name in ("crop_right", "reset"):
        assert lines[name].startswith(f"{name} refused: Could not delete the stored data {frames}/0000"), out
        assert "(Read-only file system)" in lines[name], out
    # A crop or reset changes its files at one commit point: refused before it, it left every frame as it was, the
    # source's frame that could have gone too; no staged file or journal stayed.
    after = snapshot(copy)

    def frames(files):
        return {name: digest for name, digest in files.items() if name.endswith((".mxstate", ".mxstatic"))}
    assert frames(after) == frames(before)
    assert os.path.join("damaged", "SimData", "FluidData", "Block", "000000.mxstate") in after
    assert [name for name in after if "__crop__" in name or "stored_data.journal" in name] == []


FULL_DISK_RUN = """
    import sys
    sys.path.insert(0, {examples!r})
    import _merixpy as mx
    from example_settings import set_value
    mx.prepare_core()
    mx.bootstrap_core()
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    set_value(liquid, "spacing", 0.02)
    set_value(source, "scale", (0.2, 0.2, 0.2))
    set_value(source, "fill method", "uniform")
    assert manager.save_scene_as("full", {folder!r}, False, False, 0.0, 1, True)
    try:
        manager.simulate(0, 20, lambda: False, None)
    except RuntimeError as error:
        print("refused:", error)
"""


@pytest.mark.skipif(not namespaces_available(), reason="needs user and mount namespaces (unshare -rm)")
def test_a_frame_that_does_not_fit_on_a_full_disk_names_the_reason(tmp_path):
    from conftest import script_env
    folder = tmp_path / "tiny"
    folder.mkdir()
    (tmp_path / "home" / "config").mkdir(parents=True)
    examples = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python")
    code = textwrap.dedent(FULL_DISK_RUN.format(examples=examples, folder=str(folder)))
    # A file system of 300 kB, of the script's own: the first frames fit, a later one does not.
    mount = 'mount -t tmpfs -o size=300k none "$1" && exec "$2" -c "$3"'
    out = subprocess.run(["unshare", "-rm", "sh", "-c", mount, "sh", str(folder), sys.executable, code],
                         env=script_env(tmp_path / "home"), cwd=tmp_path, capture_output=True, text=True,
                         timeout=120).stdout
    [line] = [line for line in out.splitlines() if line.startswith("refused: ")]
    # Whichever of the frame's files no longer fits stops the run with its path: the liquid's frame, the record of
    # the frames written before it, or the statistics history that grows with them.
    assert re.match(r"refused: (Writing solver data to disk failed for file location: \S+/Liquid/\d{6}\.mxstate "
                    r"\(No space left on device\)|The frame record \S+/SimData/frameInfo\.xml could not be written "
                    r"\(No space left on device\)\.|Writing of statistics file \S+\.stats failed! \(No space left on "
                    r"device\)) Simulation stopped after [1-9]\d* of 20 frames\.$", line), out


FULL_DISK_SAVE_AS = """
    import os, subprocess
    import _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    manager = mx.load_scene({scene!r}, False)
    target = os.path.join({folder!r}, "copy")
    def listing():
        return sorted(os.path.relpath(os.path.join(root, name), {folder!r})
                      for root, _, names in os.walk({folder!r}) for name in names)
    print("first", manager.save_scene_as("copy", {folder!r}, False, False, 0.0, 1, True), listing())
    print("path", manager.path())
    # Room again: the retry replaces whatever the first attempt left.
    subprocess.run(["mount", "-o", "remount,size=20m", {folder!r}], check=True)
    print("retry", manager.save_scene_as("copy", {folder!r}, False, False, 0.0, 1, True))
    print("path", manager.path())
    saved = mx.load_scene(os.path.join({folder!r}, "copy.mxscene"), False)
    liquid = saved.current_scene().find_object("Liquid")
    for frame in range({frames} + 1):
        saved.load_frame(frame)
        views, _ = liquid._bufferset(saved)
        print("frame", frame, memoryview(views[0]["Position"]).shape[0])
        del views
    print("unfinished", os.path.exists(os.path.join(target, "save_as.incomplete")))
"""


@pytest.mark.skipif(not namespaces_available(), reason="needs user and mount namespaces (unshare -rm)")
def test_a_save_as_onto_a_full_disk_leaves_no_partial_copy_and_its_retry_saves_every_frame(saved, tmp_path):
    from conftest import script_env
    copy, scene_file = copy_of(saved, tmp_path)
    folder = tmp_path / "tiny"
    folder.mkdir()
    (tmp_path / "home" / "config").mkdir(parents=True)
    code = textwrap.dedent(FULL_DISK_SAVE_AS.format(scene=str(copy / scene_file), folder=str(folder), frames=FRAMES))
    # A file system of the script's own, too small for the scene's data.
    mount = 'mount -t tmpfs -o size=12k none "$1" && exec "$2" -c "$3"'
    result = subprocess.run(["unshare", "-rm", "sh", "-c", mount, "sh", str(folder), sys.executable, code],
                            env=script_env(tmp_path / "home"), cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    out = result.stdout
    assert result.returncode == 0, result.stderr + out
    assert "first False []" in out, out
    assert re.search(rf'Cannot save the scene.s data into "{re.escape(str(folder))}/copy": \d+ files? could not be '
                     r"copied there \(\S+: No space left on device.*\)\. Nothing was saved; the scene keeps its data in ",
                     out), out
    paths = [line.split(maxsplit=1)[1] for line in out.splitlines() if line.startswith("path ")]
    assert paths == [str(copy / scene_file), str(folder / "copy.mxscene")], out
    assert "retry True" in out and "unfinished False" in out, out
    counts = [int(line.split()[2]) for line in out.splitlines() if line.startswith("frame ")]
    assert len(counts) == FRAMES + 1 and all(count > 0 for count in counts), out


# --- Data files that are no regular files --------------------------------------------------------------------

SPECIAL_FILE_RUN = """
    import os, shutil, _merixpy as mx
    mx.prepare_core()
    mx.bootstrap_core()
    for case, (target, kind, frame) in enumerate({cases!r}):
        copy = os.path.join({work!r}, str(case))
        shutil.copytree({folder!r}, copy)
        path = os.path.join(copy, target)
        os.remove(path)
        if kind == "fifo":
            os.mkfifo(path)
        elif kind == "device":
            os.symlink("/dev/zero", path)
        else:
            os.mkdir(path)
        print("case", case, path, flush=True)
        try:
            manager = mx.load_scene(os.path.join(copy, {scene_file!r}), False)
            manager.load_frame(frame)
            print("loaded", case, flush=True)
            mx.close_scene(manager)
        except Exception as error:
            print("raised", case, type(error).__name__, error, flush=True)
"""


def data_file(folder, owner, name):
    (path,) = [os.path.relpath(os.path.join(root, name), folder) for root, _, names in os.walk(folder)
               if name in names and (owner is None or os.path.basename(root) == owner)]
    return path


def test_data_files_that_are_no_regular_files_are_refused_at_once_with_their_path_and_kind(saved, tmp_path):
    folder, scene_file = saved
    frame = f"{FRAMES:06d}.mxstate"
    # (file, what is put in its place, frame loaded, the text that names it, raised or logged)
    cases = [
        (data_file(folder, "SimData", "frameInfo.xml"), "fifo", FRAMES,
         "The frame record {path} cannot be read: it is a FIFO, not a regular file, and", "InvalidFileFormat"),
        (data_file(folder, "SimData", "frameInfo.xml"), "device", FRAMES,
         "The frame record {path} cannot be read: it is a device, not a regular file, and", "InvalidFileFormat"),
        (data_file(folder, "Liquid", frame), "fifo", FRAMES,
         "Error while reading file: {path}: it is a FIFO, not a regular file.", "InvalidFileFormat"),
        (data_file(folder, "Liquid", frame), "folder", FRAMES,
         "Error while reading file: {path}: it is a folder.", "InvalidFileFormat"),
        (data_file(folder, None, "Liquid.stats"), "fifo", FRAMES,
         'Warning: Statistics file "{path}" can not be read: it is a FIFO, not a regular file.', None),
        (data_file(folder, None, "scene.stats"), "device", FRAMES,
         'Warning: Statistics file "{path}" can not be read: it is a device, not a regular file.', None),
        (data_file(folder, "Liquid", "deleted.mxstate"), "fifo", FRAMES,
         "Warning: Could not read deleted particles data from : {path} (it is a FIFO, not a regular file.).", None),
        (data_file(folder, "Block", "000000.mxstate"), "fifo", 0,
         'Warning: Block: the emission record {path} cannot be read: it is a FIFO, not a regular file.', None),
    ]
    # The scene's settings file is made by its first opening.
    settings = os.path.join(os.path.splitext(scene_file)[0], "preferences.dat")
    cases.append((settings, "fifo", FRAMES,
                  'Warning: The settings file "{path}" is not used: it is a FIFO, not a regular file.', None))
    if not os.path.exists(os.path.join(folder, settings)):
        with open(os.path.join(folder, settings), "w"):
            pass
    work = tmp_path / "work"
    work.mkdir()
    code = textwrap.dedent(SPECIAL_FILE_RUN.format(
        cases=[case[:3] for case in cases], work=str(work), folder=str(folder), scene_file=scene_file))
    from conftest import script_env
    (tmp_path / "home" / "config").mkdir(parents=True)
    # A reader that waits for a writer of a FIFO, or reads a device, would never end: the script is given a bound.
    result = subprocess.run([sys.executable, "-c", code], env=script_env(tmp_path / "home"), cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    out = result.stdout
    assert result.returncode == 0, result.stderr + out
    for case, (_, kind, _, text, raised) in enumerate(cases):
        path = next(line.split(maxsplit=2)[2] for line in out.splitlines() if line.startswith(f"case {case} "))
        block = out.split(f"case {case} {path}\n", 1)[1].split(f"case {case + 1} ", 1)[0]
        assert text.format(path=path) in block, (case, kind, block)
        if raised:
            assert f"raised {case} {raised} " + text.format(path=path) in block, (case, block)
        else:
            assert f"loaded {case}" in block, (case, block)
        # Left as it was: no reader replaced or removed it.
        assert os.path.lexists(path) and not os.path.isfile(path), (case, path)
