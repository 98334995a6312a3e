#!/usr/bin/python3
"""Runs scripts/check-file-writes.py on small trees of its own: what it refuses, what the seam and the allowed lines
let through, and what does not count (comments, strings, reads, memory buffers)."""

import os
import subprocess
import sys
import textwrap
import unittest

sys.dont_write_bytecode = True  # the tests run in the source tree and leave nothing in it
from small_tree import code_and_output, run_on_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-file-writes.py")

DECLARATION = """\
    [seam]
    core/utility/writer.cpp : the writers
    """


class FileWritesCheck(unittest.TestCase):
    def check(self, files, declaration=DECLARATION):
        tree = {"core/utility/writer.cpp": '#include <QtCore/QSaveFile>\nQSaveFile file(path);\n', **files,
                "file_writes.txt": declaration}
        return code_and_output(
            run_on_tree(SCRIPT, {f"src/{path}": textwrap.dedent(text) for path, text in tree.items()}))

    def test_every_way_to_open_a_file_for_writing_is_refused_outside_the_seam_with_its_line(self):
        # (a line of code, the kind the check names)
        cases = [
            ("QSaveFile file(path);", "QSaveFile"),
            ("std::ofstream out(path, std::ios::binary);", "std::ofstream"),
            ("std::fstream both(path);", "std::ofstream"),
            ("QTemporaryFile scratch;", "QTemporaryFile"),
            ("QLockFile lock(path);", "QLockFile"),
            ("auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);", "QSettings"),
            ("QSettings settings(path, QSettings::IniFormat);", "QSettings"),
            ("QImageWriter writer(path);", "QImageWriter"),
            ("Assimp::Exporter exporter;", "Assimp::Exporter"),
            ("std::filesystem::copy_file(a, b);", "std::filesystem copy"),
            ("QFile::copy(a, b);", "QFile::copy"),
            ("file.open(QIODevice::WriteOnly | QIODevice::Truncate);", "open mode"),
            ("file.open(QIODevice::ReadWrite | QIODevice::ExistingOnly);", "open mode"),
            ("file.open(QFile::Append);", "open mode"),
            ("const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);", "open flag"),
            ("const int fd = open(name, O_RDWR);", "open flag"),
            ("const int fd = ::mkstemp(name);", "creat"),
            ("std::FILE* file = std::fopen(name, \"wb\");", "fopen"),
            ("FILE* file = fopen(name, \"r+\");", "fopen"),
            ("FILE* file = fopen(name, mode);", "fopen"),
        ]
        files = {f"core/area/f{index}.cpp": f"void f()\n{{\n    {line}\n}}\n" for index, (line, _) in enumerate(cases)}
        code, output = self.check(files)
        self.assertEqual(code, 1, output)
        for index, (line, kind) in enumerate(cases):
            self.assertIn(f"src/core/area/f{index}.cpp:3: {kind}: ", output, line)
        self.assertIn(f"{len(cases)} opening(s) for writing in {len(cases)} file(s)", output)

    def test_reads_memory_buffers_comments_strings_and_includes_do_not_count(self):
        files = {
            "core/area/reader.cpp": """\
                #include <fstream>
                #include <QtCore/QSaveFile>
                // QSaveFile file(path); std::ofstream out;
                /* file.open(QIODevice::WriteOnly); O_CREAT */
                void f()
                {
                    std::ifstream in(path, std::ios::binary);
                    QFile file(path);
                    file.open(QIODevice::ReadOnly);
                    std::FILE* raw = std::fopen(name, "rb");
                    const int fd = ::open(name, O_RDONLY | O_NOFOLLOW);
                    qWarning() << "Cannot write QSaveFile O_WRONLY std::ofstream";
                    QBuffer buffer(&bytes);
                    buffer.open(QIODevice::WriteOnly);
                }
                """,
            "pythonbinding/bindings/module.cpp": "const char* text = R\"(QSaveFile fopen(x, \"w\"))\";\n",
        }
        code, output = self.check(files)
        self.assertEqual(code, 0, output)
        self.assertIn("3 files, every file opened for writing through the seam", output)

    def test_a_device_opened_for_writing_that_is_no_buffer_of_the_file_counts(self):
        files = {"core/area/mixed.cpp": "QBuffer buffer;\nQFile file(path);\nfile.open(QIODevice::WriteOnly);\n"}
        code, output = self.check(files)
        self.assertEqual(code, 1, output)
        self.assertIn("src/core/area/mixed.cpp:3: open mode", output)

    def test_the_module_is_checked_as_the_library_is(self):
        code, output = self.check({"pythonbinding/bindings/export.cpp": "std::ofstream out(path);\n"})
        self.assertEqual(code, 1, output)
        self.assertIn("src/pythonbinding/bindings/export.cpp:1: std::ofstream", output)

    def test_an_allowed_line_accepts_one_kind_in_one_file_and_says_when_it_matches_nothing(self):
        files = {"core/area/lock.cpp": "QLockFile lock(path);\nstd::ofstream out(path);\n"}
        allowed = DECLARATION + "[allowed]\ncore/area/lock.cpp : QLockFile : made exclusively\n" \
            "core/area/gone.cpp : QSettings : no longer there\n"
        code, output = self.check(files, allowed)
        self.assertEqual(code, 1, output)
        self.assertNotIn("lock.cpp:1", output)
        self.assertIn("src/core/area/lock.cpp:2: std::ofstream", output)
        self.assertIn("file_writes.txt:5: allowed line matches nothing any more", output)

    def test_a_declaration_that_cannot_be_read_stops_the_check(self):
        for declaration, message in [
            ("core/a.cpp : writers\n[seam]\ncore/utility/writer.cpp : writers\n", "text before the [seam] section"),
            ("[allowed]\ncore/a.cpp : QSettings : why\n", "no [seam] section"),
            ("[seam]\ncore/utility/writer.cpp\n", "expected '<file> : <what it offers>'"),
            ("[seam]\ncore/utility/missing.cpp : writers\n", "the seam core/utility/missing.cpp does not exist"),
            (DECLARATION + "[allowed]\ncore/a.cpp : fwrite : why\n", "'fwrite' is none of the checked ways"),
        ]:
            code, output = self.check({}, declaration)
            self.assertEqual(code, 2, output)
            self.assertIn(message, output)

    def test_the_list_names_the_files_that_write_through_the_seam(self):
        tree = {
            "src/core/utility/writer.cpp": "QSaveFile file(path);\n",
            "src/core/solvers/frames.cpp": "FileReplacement file(path);\n",
            "src/core/statistics/history.cpp": "if (!openForUpdate(file))\n",
            "src/core/utility/log.cpp": "const int fd = createNewFile(name);\n",
            "src/core/solvers/reader.cpp": "// FileReplacement is not used here\nstd::ifstream in(path);\n",
            "src/core/utility/writer.h": "class SaveFile;\n",
            "src/file_writes.txt": textwrap.dedent(DECLARATION),
        }
        result = run_on_tree(SCRIPT, tree, "--list")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["src/core/solvers/frames.cpp", "src/core/statistics/history.cpp",
                                                 "src/core/utility/log.cpp"])

    def test_the_tree_itself_passes(self):
        root = os.path.join(os.path.dirname(SCRIPT), "..")
        result = subprocess.run([sys.executable, SCRIPT, "--source-dir", root], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
