#!/usr/bin/python3
"""Runs scripts/check-portability.py on small files of its own: the structured bindings clang 14 refuses in lambdas,
and the forms it takes."""

import os
import subprocess
import sys
import textwrap
import unittest

sys.dont_write_bytecode = True  # the tests run in the source tree and leave nothing in it
from small_tree import code_and_output, run_on_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-portability.py")


def check(source):
    """The check's exit code and output for one file src/a.cpp holding `source`."""
    return code_and_output(run_on_tree(SCRIPT, {"src/a.cpp": textwrap.dedent(source)}))


class PortabilityCheck(unittest.TestCase):
    # Each refused case names the binding, the lambda's line and the binding's line.
    REFUSED = {
        "captured by reference": ("""\
            void f(std::pair<int, int> p) {
                const auto [a, b] = p;
                auto g = [&a] { return a; };
            }
            """, "src/a.cpp:3: a lambda names the structured binding 'a' of line 2"),
        "named under a default capture": ("""\
            void f(std::map<int, int>& m) {
                for (auto& [key, value] : m)
                    std::for_each(v.begin(), v.end(), [&](int x) {
                        value += x;
                    });
            }
            """, "src/a.cpp:3: a lambda names the structured binding 'value' of line 2"),
        "captured by value, in a lambda with attributes and a trailing return type": ("""\
            void f(std::pair<int, int> p) {
                auto [a, b] = p;
                auto g = [b] [[gnu::always_inline]] (int i) mutable -> int { return b + i; };
            }
            """, "src/a.cpp:3: a lambda names the structured binding 'b' of line 2"),
        "in a nested lambda": ("""\
            void f(std::pair<int, int> p) {
                auto&& [a, b] = p;
                run([&] {
                    run([&] { use(b); });
                });
            }
            """, "src/a.cpp:3: a lambda names the structured binding 'b' of line 2"),
    }

    ACCEPTED = {
        "init-captures": """\
            void f(std::pair<int, int> p) {
                const auto [a, b] = p;
                auto g = [a = a, &b = b] { return a + b; };
                auto h = [&, c = a] { return c; };
            }
            """,
        "a binding whose range-for ended before the lambda": """\
            void f(std::map<int, int>& m) {
                for (const auto& [key, value] : m) {
                    use(key, value);
                }
                for (const auto& [key, value] : m)
                    use(key);
                auto g = [&](int value) { return value; };
                auto h = [&] { int key = 0; return key; };
            }
            """,
        "members, qualified names, parameters, comments and texts of the same names": """\
            void f(std::pair<int, int> p) {
                const auto [first, second] = p;
                auto g = [&](const Pair& q) { return q.first + q->second + ns::first; };
                auto h = [](int first) { return first; }; // first
                auto i = [] { return "second"; /* second */ };
                auto j = [] { return 'a'; };
            }
            """,
        "subscripts and attributes are no lambdas": """\
            void f(std::pair<int, int> p, int* items) {
                const auto [a, b] = p;
                items[a] = b;
                [[maybe_unused]] int c = items[b];
                (items)[a](b);
            }
            """,
    }

    def test_refused_constructs_are_named(self):
        for case, (source, expected) in self.REFUSED.items():
            with self.subTest(case):
                code, output = check(source)
                self.assertEqual(code, 1, output)
                self.assertIn(expected, output)
                self.assertIn("clang before 16 refuses", output)

    def test_accepted_forms_pass(self):
        for case, source in self.ACCEPTED.items():
            with self.subTest(case):
                code, output = check(source)
                self.assertEqual(code, 0, output)
                self.assertIn("nothing that clang 14 refuses", output)

    def test_the_tree_passes(self):
        result = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
