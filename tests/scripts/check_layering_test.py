#!/usr/bin/python3
"""Runs scripts/check-layering.py on small trees of its own: the order, allowed lines and nested areas."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layering.py")


class LayeringCheck(unittest.TestCase):
    def check(self, layering, files):
        with tempfile.TemporaryDirectory() as root:
            core = os.path.join(root, "src", "core")
            os.makedirs(core)
            with open(os.path.join(core, "layering.txt"), "w", encoding="utf-8") as handle:
                handle.write(textwrap.dedent(layering))
            for path, text in files.items():
                full = os.path.join(core, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as handle:
                    handle.write(text)
            result = subprocess.run([sys.executable, SCRIPT, "--source-dir", root], capture_output=True, text=True)
            return result.returncode, result.stdout + result.stderr

    ORDER = """\
        [order]
        utility
        geometry
        utility/volumetric_csg
        solvers
        """

    def test_a_nested_area_takes_its_own_place(self):
        files = {
            "utility/aabb.h": "",
            "geometry/mesh.h": '#include "core/utility/aabb.h"\n',
            "utility/volumetric_csg/octree.h": '#include "core/geometry/mesh.h"\n#include "../aabb.h"\n',
            "solvers/solver.h": '#include "core/utility/volumetric_csg/octree.h"\n',
        }
        code, output = self.check(self.ORDER, files)
        self.assertEqual(code, 0, output)
        self.assertIn("4 files", output)

    def test_the_parent_may_not_include_its_nested_area(self):
        files = {
            "utility/volumetric_csg/octree.h": "",
            "utility/aabb.h": '#include "volumetric_csg/octree.h"\n',
            "geometry/mesh.h": '#include "core/utility/volumetric_csg/octree.h"\n',
        }
        code, output = self.check(self.ORDER, files)
        self.assertEqual(code, 1, output)
        self.assertIn("src/core/utility/aabb.h:1: utility includes utility/volumetric_csg/octree.h", output)
        self.assertIn("src/core/geometry/mesh.h:1: geometry includes utility/volumetric_csg/octree.h", output)

    def test_a_nested_area_includes_upward_only_where_allowed(self):
        files = {
            "utility/volumetric_csg/octree.h": '#include "core/solvers/kernel.h"\n',
            "solvers/kernel.h": "",
        }
        self.assertEqual(self.check(self.ORDER, files)[0], 1)
        allowed = self.ORDER + "[allowed]\nutility/volumetric_csg/octree.h -> solvers/kernel.h : the reason\n"
        code, output = self.check(allowed, files)
        self.assertEqual(code, 0, output)

    def test_a_nested_area_comes_after_its_folder(self):
        code, output = self.check("[order]\nutility/volumetric_csg\nutility\n", {"utility/a.h": ""})
        self.assertEqual(code, 2)
        self.assertIn("listed before its folder", output)

    def test_every_top_folder_is_listed(self):
        code, output = self.check("[order]\nutility\n", {"utility/a.h": "", "scene/b.h": ""})
        self.assertEqual(code, 2)
        self.assertIn("area folders not in the [order]", output)


if __name__ == "__main__":
    unittest.main()
