"""The README's first scene is examples/python/quick_start.py line for line, so the script that the ctest
quick_start_runs runs is the one the README shows."""

import os

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def test_readme_shows_the_quick_start_script():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        blocks = readme.read().split("```python\n")[1:]
    with open(os.path.join(ROOT, "examples", "python", "quick_start.py"), encoding="utf-8") as script:
        source = script.read()
    # The code after the script's docstring.
    code = source[source.index('"""', 3) + 3:].lstrip("\n")
    assert [block.split("```", 1)[0] for block in blocks][:1] == [code]
