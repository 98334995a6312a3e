"""The README's first scene is examples/python/quick_start.py line for line, so the script that the ctest
quick_start_runs runs is the one the README shows."""

import os

import pytest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def test_readme_shows_the_quick_start_script():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        blocks = readme.read().split("```python\n")[1:]
    with open(os.path.join(ROOT, "examples", "python", "quick_start.py"), encoding="utf-8") as script:
        source = script.read()
    # The code after the script's docstring.
    code = source[source.index('"""', 3) + 3:].lstrip("\n")
    assert [block.split("```", 1)[0] for block in blocks][:1] == [code]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs a CPU set of two processors")
def test_a_cpu_set_of_two_caps_the_four_threads_the_readme_shows(run_script, tmp_path):
    out = run_script(f"""
        import os
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        import _merixpy as mx
        mx.set_default_scene_dir({str(tmp_path)!r})
        manager = mx.new_scene()
        manager.simulate(0, 1, lambda: False, None)
    """, env={"OMP_NUM_THREADS": "4"}).stdout.splitlines()
    assert "Started simulation from frame 0 to frame 1 with 2 thread(s)." in out, out


def test_the_quick_start_releases_its_array_so_the_next_calls_a_newcomer_adds_run(run_script, tmp_path):
    """The script as the README shows it, run for 3 frames, and then what a newcomer adds after its last line: a
    second run, a frame load, an export, closing the scene. None of them is refused for live views."""
    with open(os.path.join(ROOT, "examples", "python", "quick_start.py"), encoding="utf-8") as script:
        source = script.read()
    added = """
manager.simulate(frames, frames + 2, lambda: False, None)
manager.load_frame(1)
liquid.export_sample_data_to_csv(0, 1, lambda: False, None)
assert manager.all_buffers_released()
mx.close_scene(manager)
print("the added calls ran")
"""
    code = f"import sys\nsys.argv = ['quick_start.py', {str(tmp_path / 'out')!r}, '3']\n" + source + added
    out = run_script(code).stdout
    assert "the added calls ran" in out, out
    assert "3/3" in out
