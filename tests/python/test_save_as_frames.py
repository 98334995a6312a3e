"""save_scene_as with the options that renumber or rewrite stored frames (thinning, compression), as a move (an
untitled scene), a copy and in place: every kept frame arrives whole, each particle (by ID) where it was in the frame
it stands for, for a liquid and for a solid whose fixed data later frames refer to. A move that cannot write a frame
half way (a file size limit) returns False, names the file and the system's reason and leaves every frame as it was.
The crops keep every frame they keep as whole, the solid's fixed data handed on to the first kept frame that refers
to them."""

import gc
import glob
import os
import re
import shutil

import numpy as np
import pytest

from conftest import file_size_limit
from test_jobs import never

LAST = 6
SPACING = 0.05


def scene_with_frames(hooks, manager, emit_frame=0, cells=4):
    """A liquid block of cells^3 particles (emitted at `emit_frame`) and a small solid block, simulated over frames
    0 to LAST."""
    scene = manager.current_scene()
    liquid = scene.create_object("Merix Solver", "liquid")
    source = scene.create_object("Volume Source", "source")
    solid = scene.create_object("Solid Volume Solver", "solid")
    block = scene.create_object("Solid Volume Source", "block")
    for solver in (liquid, solid):
        assert hooks.set_property(solver, "spacing", SPACING)
    for axis in "XYZ":
        assert hooks.set_property(source, "scale" + axis, SPACING * cells)
        assert hooks.set_property(block, "scale" + axis, 2 * SPACING)
    assert hooks.set_property(block, "positionX", 1.0)
    if emit_frame:
        meta = source.metautil
        assert meta.set_property_int(meta.property_index("emit frame"), emit_frame)
    manager.simulate(0, LAST, never, None)


def particles(manager, names, frames):
    """{(object, frame): (IDs, positions)} of the loaded frames, sorted by ID."""
    found = {}
    scene = manager.current_scene()
    for frame in frames:
        manager.load_frame(frame)
        for name in names:
            views, _ = scene.find_object(name)._bufferset(manager)
            ids = np.array(views[0]["ID"])
            positions = np.array(views[0]["Position"])
            del views
            order = np.argsort(ids, kind="stable")
            found[(name, frame)] = (ids[order], positions[order])
    gc.collect()
    return found


def leftovers(folder):
    # Staged names, and the engine's temporaries, whose names begin with a dot (which "*" does not match).
    return glob.glob(os.path.join(folder, "**", "__*"), recursive=True) \
        + glob.glob(os.path.join(folder, "**", ".merix-tmp-*"), recursive=True)


# (mode, subsample, compress): every way the frames are renumbered or rewritten.
CASES = [(mode, subsample, compress) for mode in ("move", "copy", "in place") for subsample, compress in
         ((1, False), (1, True), (2, False), (2, True), (3, False), (3, True))]


@pytest.mark.parametrize("mode, subsample, compress", CASES,
                         ids=[f"{mode}, every {subsample}{', compressed' if compress else ''}"
                              for mode, subsample, compress in CASES])
def test_every_kept_frame_holds_the_particles_of_the_frame_it_stands_for(hooks, manager, tmp_path, mode, subsample,
                                                                          compress):
    scene_with_frames(hooks, manager)
    if mode != "move":
        # Saved under a name of its own, the scene copies (or rewrites in place) from now on.
        assert manager.save_scene_as("first", str(tmp_path), False, False, 0.0, 1, True) is True
    names = ("liquid", "solid")
    before = particles(manager, names, range(LAST + 1))
    name = "first" if mode == "in place" else "saved"
    assert manager.save_scene_as(name, str(tmp_path), False, compress, 0.001, subsample, True) is True
    assert os.path.samefile(manager.working_dir(), str(tmp_path / name))
    kept = LAST // subsample
    after = particles(manager, names, range(kept + 1))
    # Positions re-compressed within the allowed error (0.001 of the spacing).
    tolerance = 0.0011 * SPACING if compress else 0.0
    for (obj, frame), (ids, positions) in after.items():
        old_ids, old_positions = before[(obj, frame * subsample)]
        assert len(ids) > 0 and np.array_equal(ids, old_ids), (obj, frame)
        assert np.allclose(positions, old_positions, rtol=0.0, atol=tolerance), (obj, frame)
    with pytest.raises(IndexError, match=f"Frame {kept + 1} is not stored"):
        manager.load_frame(kept + 1)
    assert leftovers(manager.working_dir()) == []


def test_a_move_that_cannot_write_a_frame_returns_false_and_leaves_every_frame_as_it_was(hooks, manager, tmp_path,
                                                                                      capsys):
    # Frames 0 to 4 hold no particles yet and re-compress within the limit; frame 6 holds 216 and does not.
    scene_with_frames(hooks, manager, emit_frame=5, cells=6)
    folder = manager.working_dir()
    names = ("liquid",)
    before = particles(manager, names, range(LAST + 1))
    files = {path: open(path, "rb").read() for path in glob.glob(os.path.join(folder, "**", "*.mx*"), recursive=True)}
    (empty,) = glob.glob(os.path.join(folder, "**", "liquid", "000000.mxstate"), recursive=True)
    capsys.readouterr()
    with file_size_limit(2 * os.path.getsize(empty)):
        saved = manager.save_scene_as("thinned", str(tmp_path), False, True, 0.001, 2, True)
    out = capsys.readouterr().out
    assert saved is False
    assert f'Cannot save the scene\'s data into "{tmp_path / "thinned"}": ' in out
    assert "000003.mxstate: File too large" in out and "the scene keeps its data in" in out
    assert manager.working_dir() == folder and not (tmp_path / "thinned").exists()
    assert {path: open(path, "rb").read() for path in files} == files and leftovers(folder) == []
    after = particles(manager, names, range(LAST + 1))
    for key, (ids, positions) in before.items():
        assert np.array_equal(after[key][0], ids) and np.array_equal(after[key][1], positions), key
    # With room the same save-as goes through.
    assert manager.save_scene_as("thinned", str(tmp_path), False, True, 0.001, 2, True) is True
    thinned = particles(manager, names, range(LAST // 2 + 1))
    for (obj, frame), (ids, positions) in thinned.items():
        assert np.array_equal(ids, before[(obj, 2 * frame)][0]), frame
        assert np.allclose(positions, before[(obj, 2 * frame)][1], rtol=0.0, atol=0.0011 * SPACING), frame


# (crop, time, kept frames): the crops that delete the frame whose file holds the solid's fixed data that the later
# frames refer to, and one that keeps it.
CROPS = [("crop_left", 3 * 0.02, range(3, LAST + 1)), ("crop_left", 0.021, range(1, LAST + 1)),
         ("crop_left", LAST * 0.02, range(LAST, LAST + 1)), ("crop_right", 3 * 0.02, range(0, 4))]


def statistics(manager):
    """{(statistic, frame): value} of the liquid's averaged statistics at every frame's time of the run."""
    liquid = manager.current_scene().find_object("liquid")
    names = [name for name in liquid.statistic_names if name.startswith("Avg.")]
    assert names
    values = {(name, frame): liquid.get_statistic(name, liquid.frame_to_seconds(frame, True, False))
              for name in names for frame in range(LAST + 1)}
    del liquid
    gc.collect()
    return values


@pytest.mark.parametrize("crop, time, kept", CROPS, ids=[f"{crop} {time:g} s" for crop, time, _ in CROPS])
def test_every_frame_a_crop_keeps_holds_its_particles_in_the_session_after_a_reload_and_a_run_goes_on(
        mx, hooks, tmp_path, capsys, crop, time, kept):
    names = ("liquid", "solid")
    before = {}

    def check(opened):
        capsys.readouterr()
        after = particles(opened, names, kept)
        assert "Cannot load" not in "".join(capsys.readouterr())
        for (obj, frame), (ids, positions) in after.items():
            old_ids, old_positions = before[(obj, frame)]
            assert len(ids) > 0 and np.array_equal(ids, old_ids), (obj, frame)
            assert np.array_equal(positions, old_positions), (obj, frame)
        assert leftovers(opened.working_dir()) == []

    manager = mx.new_scene()
    try:
        scene_with_frames(hooks, manager)
        assert manager.save_scene_as("cropped", str(tmp_path), False, False, 0.0, 1, True) is True
        before.update(particles(manager, names, range(LAST + 1)))
        getattr(manager, crop)(time)
        check(manager)
        cropped = statistics(manager)
    finally:
        gc.collect()
        mx.close_scene(manager)

    opened = mx.load_scene(str(tmp_path / "cropped.mxscene"), False)
    try:
        check(opened)
        # The histories answer as the cropped scene did: the rows of the frames that went went with them.
        reopened = statistics(opened)
        assert reopened.keys() == cropped.keys()
        # A time before the first row kept reads no value (NaN) in both.
        assert np.array_equal([reopened[key] for key in cropped], list(cropped.values()), equal_nan=True)
        # A run goes on from the last kept frame, and its new frame holds the solid whole.
        last = kept[-1]
        opened.load_frame(last)
        opened.simulate(last, last + 1, never, None)
        capsys.readouterr()
        grown = particles(opened, names, [last + 1])
        assert "Cannot load" not in "".join(capsys.readouterr())
        assert np.array_equal(grown[("solid", last + 1)][0], before[("solid", last)][0])
    finally:
        gc.collect()
        mx.close_scene(opened)


def test_a_crop_that_cannot_hand_on_the_solid_data_deletes_nothing_and_raises_naming_the_file(mx, hooks, manager,
                                                                                         tmp_path):
    scene_with_frames(hooks, manager)
    assert manager.save_scene_as("cropped", str(tmp_path), False, False, 0.0, 1, True) is True
    names = ("liquid", "solid")
    before = particles(manager, names, range(LAST + 1))
    (full,) = glob.glob(os.path.join(manager.working_dir(), "**", "solid", "000000.mxstatic"), recursive=True)
    folder = os.path.dirname(full)
    # A folder (not empty, so that the crop's clean-up leaves it) in the place where the data would be staged for
    # frame 3.
    blocker = os.path.join(folder, "__crop__000003.mxstatic")
    os.mkdir(blocker)
    open(os.path.join(blocker, "kept"), "wb").close()
    message = (f"Could not delete the stored data {full} ({os.path.join(folder, '000003.mxstatic')} still names it: "
               f"{blocker}: a folder is in its place).")
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        manager.crop_left(3 * 0.02)
    shutil.rmtree(blocker)
    # Refused before its commit point, the crop deleted no frame.
    static = sorted(name for name in os.listdir(folder) if name.endswith(".mxstatic"))
    assert static == [f"{frame:06d}.mxstatic" for frame in range(LAST + 1)]
    after = particles(manager, names, range(LAST + 1))
    for key, (ids, positions) in after.items():
        assert np.array_equal(ids, before[key][0]) and np.array_equal(positions, before[key][1]), key


# (crop, time, subsample, the old frame of each new one from the first on): thinning a scene whose frames start
# after frame 0 or end between two frames the thinning keeps.
THINNED_CROPS = [("crop_left", 3 * 0.02, 2, {2: 4, 3: 6}), ("crop_left", 0.021, 3, {1: 3, 2: 6}),
                 ("crop_right", 5 * 0.02, 2, {0: 0, 1: 2, 2: 4})]
THINNED_CASES = [(mode, *crop) for mode in ("copy", "in place") for crop in THINNED_CROPS]


@pytest.mark.parametrize("mode, crop, time, subsample, old", THINNED_CASES,
                         ids=[f"{mode}, {crop} {time:g} s, every {subsample}"
                              for mode, crop, time, subsample, _ in THINNED_CASES])
def test_a_thinning_save_as_of_a_cropped_scene_lists_and_holds_exactly_the_frames_it_keeps(
        hooks, manager, tmp_path, mode, crop, time, subsample, old):
    scene_with_frames(hooks, manager)
    assert manager.save_scene_as("first", str(tmp_path), False, False, 0.0, 1, True) is True
    names = ("liquid", "solid")
    before = particles(manager, names, range(LAST + 1))
    getattr(manager, crop)(time)
    name = "first" if mode == "in place" else "thinned"
    assert manager.save_scene_as(name, str(tmp_path), False, False, 0.0, subsample, True) is True
    after = particles(manager, names, old)
    for (obj, frame), (ids, positions) in after.items():
        assert len(ids) > 0 and np.array_equal(ids, before[(obj, old[frame])][0]), (obj, frame)
        assert np.array_equal(positions, before[(obj, old[frame])][1]), (obj, frame)
    first, last = min(old), max(old)
    for frame in {first - 1, last + 1} - {-1}:
        with pytest.raises(IndexError, match=f"^Frame {frame} is not stored: the scene holds frames {first} to {last}"):
            manager.load_frame(frame)
    assert leftovers(manager.working_dir()) == []
