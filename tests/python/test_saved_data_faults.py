"""Saved data under faults, as a script meets them: a run killed with SIGKILL keeps the statistics history of every
frame it saved, and damaged scene, frame and deleted-particle files are refused or read as they were, without a
crash or a hang, without changing the saved files and without writing outside the scene's folder."""

import faulthandler
import hashlib
import os
import random
import shutil
import struct
import sys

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


def build_and_run(mx, folder):
    """A small liquid block in a tank, saved and run for two frames; returns the scene file's path."""
    manager = mx.new_scene()
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "Liquid")
    source = scene.create_object("Volume Source", "Block")
    tank = scene.create_object("Box", "Tank")
    set_value(liquid, "spacing", SPACING)
    set_value(tank, "scale", (0.5, 1.0, 0.5))
    set_value(tank, "position", (0.0, 0.0, 0.5))
    set_value(source, "fill method", "uniform")
    set_value(source, "fill type", "all")
    set_value(source, "scale", (0.2, 0.2, 0.2))
    set_value(source, "position", (0.0, 0.0, 0.2))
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
