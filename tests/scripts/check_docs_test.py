#!/usr/bin/python3
"""Runs scripts/check-docs.py on small trees of its own: build settings the README must name, folders
docs/architecture.md must name, and the tree itself."""

import os
import subprocess
import sys
import textwrap
import unittest

sys.dont_write_bytecode = True  # the tests run in the source tree and leave nothing in it
from small_tree import code_and_output, run_on_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-docs.py")

CMAKE = """\
    option(MERIX_A "first" ON)
    # option(MERIX_COMMENTED "not an option" ON)
    set(MERIX_SIZE 16 CACHE STRING "a cached setting")
    set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
    set(MERIX_PLAIN 1)
    """
README = "Options: `MERIX_A`, `-DMERIX_SIZE=8`, and `MERIX_EXTRA` that no file has.\n"
ARCHITECTURE = """\
    | folder | what |
    |---|---|
    | `src/` | sources |
    | `src/core/`, `tests` | the library; the tests |
    | `docs` | this |
    | `tests/python/` | pytest |
    """


class DocsCheck(unittest.TestCase):
    def check(self, readme=README, architecture=ARCHITECTURE, cmake=CMAKE, folders=()):
        files = {"README.md": readme, "docs/architecture.md": architecture, "CMakeLists.txt": cmake,
                 "src/core/a.cpp": "", "tests/python/test_a.py": "", "tests/python/deep/er/b.py": "",
                 "build/test/CMakeCache.txt": "", "src/__pycache__/x.pyc": ""}
        files.update({f"{folder}/file": "" for folder in folders})
        return code_and_output(run_on_tree(SCRIPT, {path: textwrap.dedent(text) for path, text in files.items()}))

    def test_a_complete_tree_passes(self):
        code, output = self.check()
        self.assertEqual(code, 0, output)
        self.assertIn("docs: 5 folders and the build settings named", output)

    def test_what_is_left_out_is_named(self):
        cases = {
            "an option": (dict(readme="`MERIX_SIZE`\n"),
                          "README.md does not name the build setting MERIX_A (CMakeLists.txt)"),
            "a cached setting": (dict(readme="`MERIX_A` MERIX_SIZE in plain text\n"),
                                 "README.md does not name the build setting MERIX_SIZE (CMakeLists.txt)"),
            "a longer name is another setting": (dict(readme="`MERIX_AB` `MERIX_SIZE`\n"),
                                                 "does not name the build setting MERIX_A "),
            "an option in a module": (dict(folders=["cmake"], cmake=CMAKE + 'option(MERIX_FAST "x" ON)\n'),
                                      "does not name the build setting MERIX_FAST"),
            "a folder of the first level": (dict(folders=["tools"]),
                                            "docs/architecture.md does not name the folder `tools/`"),
            "a hidden folder": (dict(folders=[".ci"]), "docs/architecture.md does not name the folder `.ci/`"),
            "a folder of the second level": (dict(folders=["tests/scripts"]),
                                             "docs/architecture.md does not name the folder `tests/scripts/`"),
            "a folder named in plain text only": (dict(architecture=ARCHITECTURE + "and tests/scripts/ too\n",
                                                       folders=["tests/scripts"]),
                                                  "does not name the folder `tests/scripts/`"),
        }
        for case, (arguments, expected) in cases.items():
            with self.subTest(case):
                code, output = self.check(**arguments)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)

    def test_deeper_folders_build_folders_and_forced_settings_are_not_asked_for(self):
        code, output = self.check(folders=["tests/python/deep/er/more"])
        self.assertEqual(code, 0, output)
        self.assertNotIn("CMAKE_BUILD_TYPE", output)
        self.assertNotIn("MERIX_PLAIN", output)
        self.assertNotIn("MERIX_COMMENTED", output)
        self.assertNotIn("build", output.replace("build settings", ""))

    def test_the_tree_passes(self):
        result = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
