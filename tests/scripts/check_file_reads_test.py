#!/usr/bin/python3
"""Runs scripts/check-file-reads.py on small trees of its own: every way of opening a file to read it that the tree has
known fails outside the opener, the opener's own forms and writers pass, and an accepting line is held to its use."""

import os
import sys
import unittest

sys.dont_write_bytecode = True  # the tests run in the source tree and leave nothing in it
from small_tree import code_and_output, run_on_tree

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-file-reads.py")


class FileReadsCheck(unittest.TestCase):
    def check(self, files, allowed=None):
        tree = {**files, "src/core/utility/file_kind.cpp": OPENER}
        if allowed is not None:
            tree["src/core/file_reads.txt"] = allowed
        return code_and_output(run_on_tree(SCRIPT, tree))

    def test_every_way_of_opening_a_file_to_read_it_fails_outside_the_opener(self):
        # (source line, what the check names)
        cases = [
            ('std::ifstream in("/proc/stat");', "ifstream"),
            ("std::ifstream in(path.toStdString(), std::ios::binary);", "ifstream"),
            ("std::ifstream in{path};", "ifstream"),
            ("auto in = std::ifstream(path);", "ifstream"),
            ("std::fstream io(path, std::ios::in | std::ios::out);", "fstream"),
            ("std::ifstream file; file.open(path, std::ios::binary);", "file.open"),
            ("std::basic_filebuf<char> buffer; buffer.open(path, std::ios::in);", "buffer.open"),
            ('std::FILE* f = std::fopen(name, "rb");', "fopen"),
            ('FILE* f = fdopen(descriptor, "rb");', "fdopen"),
            ("const int fd = ::open(name, O_RDONLY | O_CLOEXEC);", "::open"),
            ("const int fd = open(name, O_RDWR);", "::open"),
            ("QFile file(path); if (!file.open(QIODevice::ReadOnly)) return;", "open(ReadOnly)"),
            ("m_file->open(QFile::ReadWrite | QIODevice::ExistingOnly);", "open(ReadOnly)"),
            ("file.open(QIODevice::ReadOnly | QIODevice::Text);", "open(ReadOnly)"),
            ("QFile::copy(source, target);", "QFile::copy"),
            ("std::filesystem::copy_file(source, target);", "copy_file"),
            ('const aiScene* scene = importer.ReadFile(name, 0u);', "ReadFile"),
            ("const aiScene* scene = m_importer->ReadFile(name, 0u);", "ReadFile"),
            ("png_image_begin_read_from_file(&image, name);", "png_image_begin_read_from_file"),
            ("QImage picture(path);", "QImage"),
            ("QImageReader reader(path);", "QImageReader"),
            ("auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);", "QSettings"),
            ("QSettings settings(path, QSettings::IniFormat);", "QSettings"),
            ("auto* settings = new QSettings(path, QSettings::IniFormat);", "QSettings"),
        ]
        for line, what in cases:
            with self.subTest(line=line):
                source = "namespace Merix::Core {\nvoid read(const QString& path)\n{\n    " + line + "\n}\n}\n"
                code, output = self.check({"src/core/io/reader.cpp": source})
                self.assertEqual(code, 1, output)
                self.assertIn(f"src/core/io/reader.cpp:4: {what}:", output)
        # The module's sources and its Python files are held to it as well.
        code, output = self.check({"src/pythonbinding/bindings/m.cpp": "void f() { std::ifstream in(p); }\n",
                                   "src/pythonbinding/package/m/__init__.py": "data = open(path).read()\n"})
        self.assertEqual(code, 1, output)
        self.assertIn("src/pythonbinding/bindings/m.cpp:1: ifstream:", output)
        self.assertIn("src/pythonbinding/package/m/__init__.py:1: open:", output)

    def test_the_opener_writers_and_names_in_text_pass(self):
        source = """\
            #include <fstream>
            namespace Merix::Core {
            // std::ifstream in(path); fopen(name, "rb") in a comment reads nothing.
            bool HwlocWrapper::open(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW); }
            std::ifstream openTable(const QString& path);
            std::ifstream openEnsightFile(const QString& path)
            {
                std::ifstream file;
                FileReadRefusal refusal;
                openDataFile(file, path, &refusal);
                return file;
            }
            void f(std::ifstream& in, const QString& path)
            {
                const char* text = "QFile::copy(a, b); file.open(QIODevice::ReadOnly)";
                QFile file;
                openDataFile(file, path, QIODevice::ReadWrite | QIODevice::ExistingOnly);
                std::FILE* stream = openDataFileStream(path);
                QSaveFile output(path);
                output.open(QIODevice::WriteOnly);
                const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
                std::ofstream out(path, std::ios::binary);
                FileReplacement replacement(path);
                replacement.open();
                if (!open(path.toStdString()))
                    return;
                std::unique_ptr<QSettings> settings;
                QSettings* scope = nullptr;
            }
            }
            """
        code, output = self.check({"src/core/io/reader.cpp": source,
                                   "src/pythonbinding/package/m/__init__.py": "# open(path)\nname = 'open(x)'\n"})
        self.assertEqual(code, 0, output)
        self.assertIn("every file read goes through the opener", output)

    def test_an_accepting_line_takes_its_file_and_read_only_and_is_reported_once_unused(self):
        files = {"src/core/utility/settings.cpp": "auto s = std::make_unique<QSettings>(path, QSettings::IniFormat);\n",
                 "src/core/io/other.cpp": "auto s = std::make_unique<QSettings>(path, QSettings::IniFormat);\n"}
        allowed = "core/utility/settings.cpp : QSettings : QSettings reads what openSettingsFile checked\n"
        code, output = self.check(files, allowed)
        self.assertEqual(code, 1, output)
        self.assertIn("src/core/io/other.cpp:1: QSettings:", output)
        self.assertNotIn("settings.cpp:1", output)
        del files["src/core/io/other.cpp"]
        code, output = self.check(files, allowed)
        self.assertEqual(code, 0, output)
        self.assertIn("(1 accepted reads)", output)
        # Another kind of read in the accepted file is not covered, and a line that covers nothing is reported.
        code, output = self.check({"src/core/utility/settings.cpp": "std::ifstream in(path);\n"}, allowed)
        self.assertEqual(code, 1, output)
        self.assertIn("accepts no read any more; remove it", output)
        code, output = self.check(files, "a line without its reason\n")
        self.assertEqual(code, 2, output)


OPENER = """\
bool openDataFile(std::ifstream& file, const QString& path, FileReadRefusal* refusal)
{
    file.open(QFile::encodeName(path).toStdString(), std::ios::in | std::ios::binary);
    return file.is_open();
}
"""

if __name__ == "__main__":
    unittest.main()
