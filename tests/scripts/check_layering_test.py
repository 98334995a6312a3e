#!/usr/bin/python3
"""Runs scripts/check-layering.py on small trees of its own: the order, allowed lines, nested areas and circles of calls."""

import os
import sys
import textwrap
import unittest

sys.dont_write_bytecode = True  # the tests run in the source tree and leave nothing in it
from small_tree import code_and_output, run_on_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layering.py")


class LayeringCheck(unittest.TestCase):
    def check(self, layering, files):
        tree = {"src/core/layering.txt": textwrap.dedent(layering)}
        tree.update({f"src/core/{path}": text for path, text in files.items()})
        return code_and_output(run_on_tree(SCRIPT, tree))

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


class CallCircles(unittest.TestCase):
    """Two .cpp files of one area that call each other through their headers form a circle; calls the check
    cannot tie to one definition make no edge."""

    check = LayeringCheck.check
    ORDER = "[order]\nsolids\n"
    HEADER = """\
        #pragma once
        namespace Merix::Core {
        class %s
        {
        public:
            %s(int seed);
            void regenerate();
            void load();
            virtual void refresh();
            int size() const;
        };
        }
        """

    def tree(self, sampling_body, thermal_body):
        """solids/sampling.cpp defines Sampling; solids/thermal.cpp defines Thermal; each body runs in the
        other class's member."""
        return {
            "solids/sampling.h": textwrap.dedent(self.HEADER % ("Sampling", "Sampling")),
            "solids/thermal.h": textwrap.dedent(self.HEADER % ("Thermal", "Thermal")),
            "solids/sampling.cpp": textwrap.dedent(
                """\
                #include "core/solids/sampling.h"
                #include "core/solids/thermal.h"
                namespace Merix::Core {
                namespace { void own() {} }
                Sampling::Sampling(int seed) : m_seed{seed} { own(); }
                void Sampling::regenerate() { %s }
                void Sampling::load() {}
                void Sampling::refresh() {}
                int Sampling::size() const { return 0; }
                }
                """
            )
            % sampling_body,
            "solids/thermal.cpp": textwrap.dedent(
                """\
                #include "core/solids/thermal.h"
                #include "core/solids/sampling.h"
                namespace Merix::Core {
                Thermal::Thermal(int seed) {}
                void Thermal::regenerate() {}
                void Thermal::load() { %s }
                void Thermal::refresh() {}
                int Thermal::size() const { return 1; }
                }
                """
            )
            % thermal_body,
        }

    def test_files_that_call_each_other_fail_and_one_way_calls_pass(self):
        for sampling_body, thermal_body, circle in [
            ("Thermal::load();", "Sampling(2);", True),  # a qualified call and a construction
            ("Thermal(4);", "Sampling* s = nullptr; s->regenerate();", True),  # the declared type names the class
            ("Thermal(4);", "auto* s = pick(); s->regenerate();", False),  # both classes have regenerate
            ("Thermal(4);", "for (const Sampling& s : all()) s.load();", True),
            ('"Thermal::load();"; // Thermal::load();', "Sampling(2);", False),  # text and comments call nothing
            ("Thermal* t = nullptr; t->refresh();", "Sampling(2);", False),  # a virtual member
            ("auto* t = pick(); t->size();", "Sampling(2);", False),  # a name the standard library uses too
            ("QFile t; t.load();", "Sampling(2);", False),  # a type from outside the core
        ]:
            with self.subTest(sampling=sampling_body, thermal=thermal_body):
                code, output = self.check(self.ORDER, self.tree(sampling_body, thermal_body))
                self.assertEqual(code, 1 if circle else 0, output)
                self.assertEqual("a circle of calls between 2 files" in output, circle, output)

    def test_the_circle_names_each_call_and_an_accepting_line_is_reported_once_mended(self):
        files = self.tree("Thermal::load();", "Sampling(2);")
        code, output = self.check(self.ORDER, files)
        self.assertIn("solids/sampling.cpp calls Thermal::load (solids/thermal.cpp)", output)
        self.assertIn("solids/thermal.cpp calls Sampling::Sampling (solids/sampling.cpp)", output)
        accepting = self.ORDER + "[call-circles]\nsolids/sampling.cpp, solids/thermal.cpp : the reason\n"
        code, output = self.check(accepting, files)
        self.assertEqual(code, 0, output)
        self.assertIn("1 circle(s), all accepted", output)
        self.assertNotIn("note:", output)
        narrower = self.ORDER + "[call-circles]\nsolids/sampling.cpp : the reason\n"
        self.assertEqual(self.check(narrower, files)[0], 1)
        code, output = self.check(accepting, self.tree("Thermal::load();", ""))
        self.assertEqual(code, 0, output)
        self.assertIn("accepted circle matches no circle of calls any more", output)

    def test_a_longer_ring_of_members_of_one_class_is_one_circle(self):
        header = "#pragma once\nclass Rigid\n{\npublic:\n    void a();\n    void b();\n    void c();\n};\n"
        files = {
            "solids/rigid.h": header,
            "solids/rigid_a.cpp": '#include "core/solids/rigid.h"\nvoid Rigid::a() { b(); }\n',
            "solids/rigid_b.cpp": '#include "core/solids/rigid.h"\nvoid Rigid::b() { this->c(); }\n',
            "solids/rigid_c.cpp": '#include "core/solids/rigid.h"\nvoid Rigid::c() { a(); }\n',
        }
        code, output = self.check(self.ORDER, files)
        self.assertEqual(code, 1, output)
        self.assertIn("a circle of calls between 3 files", output)
        files["solids/rigid_c.cpp"] = '#include "core/solids/rigid.h"\nvoid Rigid::c() {}\n'
        self.assertEqual(self.check(self.ORDER, files)[0], 0)

    def test_members_of_a_base_and_of_a_data_member_are_tied_through_the_declared_types(self):
        files = {
            "solids/node.h": "#pragma once\nclass Node\n{\npublic:\n    void addProperty();\n    void shown();\n};\n",
            "solids/solid.h": '#pragma once\n#include "core/solids/node.h"\nclass Solid : public Node\n{\npublic:\n'
            "    void build();\n    void shown();\n};\n",
            "solids/owner.h": '#pragma once\n#include "core/solids/solid.h"\nclass Owner\n{\npublic:\n'
            "    void refresh();\n    Solid* m_solid = nullptr;\n};\n",
            "solids/node.cpp": '#include "core/solids/node.h"\n#include "core/solids/owner.h"\n'
            "void Node::addProperty() { Owner().refresh(); }\nvoid Node::shown() {}\n",
            "solids/solid.cpp": '#include "core/solids/solid.h"\nvoid Solid::build() { addProperty(); }\n'
            "void Solid::shown() {}\n",
            "solids/owner.cpp": '#include "core/solids/owner.h"\nvoid Owner::refresh() { m_solid->shown(); }\n',
        }
        # Solid::build calls the base's addProperty (node.cpp), which constructs an Owner (owner.cpp), whose
        # data member's type Solid hides the base's shown with its own (solid.cpp).
        code, output = self.check(self.ORDER, files)
        self.assertEqual(code, 1, output)
        self.assertIn("solids/solid.cpp calls Node::addProperty (solids/node.cpp)", output)
        self.assertIn("solids/owner.cpp calls Solid::shown (solids/solid.cpp)", output)
        self.assertIn("a circle of calls between 3 files", output)

    def test_a_counted_line_takes_one_circle_that_has_not_grown(self):
        files = self.tree("Thermal::load();", "Sampling(2);")
        for line, code, note in [
            ("solids : the reason", 0, None),
            ("solids (2 files) : the reason", 0, None),
            ("solids (3 files) : the reason", 0, "has 2 files now; lower its count"),
            ("solids (1 files) : the reason", 1, "the accepted circle grew to 2 files"),
        ]:
            with self.subTest(line=line):
                result, output = self.check(self.ORDER + "[call-circles]\n" + line + "\n", files)
                self.assertEqual(result, code, output)
                if note:
                    self.assertIn(note, output)
        # A second circle inside the same area needs a line of its own.
        files["solids/c.h"] = "#pragma once\nclass C\n{\npublic:\n    void c();\n    void d();\n};\n"
        files["solids/c1.cpp"] = '#include "core/solids/c.h"\nvoid C::c() { d(); }\n'
        files["solids/c2.cpp"] = '#include "core/solids/c.h"\nvoid C::d() { c(); }\n'
        self.assertEqual(self.check(self.ORDER + "[call-circles]\nsolids : the reason\n", files)[0], 1)


if __name__ == "__main__":
    unittest.main()
