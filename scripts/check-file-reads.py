#!/usr/bin/python3
"""Checks that the core library and the Python module open files to read them only through the one opener.

Every file the engine reads goes through `openDataFile` / `openDataFileStream` / `copyDataFile` (src/core/utility/
file_kind.h), which refuses what is no regular file (a FIFO, a device, a folder, a link to one) before anything opens
it, so that no scene folder, setting or script can hang a reader, feed it a device without end or have it take a folder
for data. This check fails when a source file of src/core/ or src/pythonbinding/ opens a file for reading another way:

- `fopen`, `freopen`, `fdopen`, or the system's `open`/`openat` (a call with `O_` flags) with `O_RDONLY`, `O_RDWR`
  or without `O_WRONLY`;
- a file stream (`std::ifstream`, `std::fstream`, `std::filebuf` and their `basic_` forms) made with a path, or a
  value of such a type declared in the file that calls `.open(`;
- an `open(` call of any object with `ReadOnly` or `ReadWrite` among its arguments (QFile, QIODevice, QSaveFile...);
- `QFile::copy`, `std::filesystem::copy`/`copy_file`, assimp's `ReadFile`, libpng's
  `png_image_begin_read_from_file`, `QImage`, `QImageReader`, `QPixmap`, and a `QSettings` made with a path
  (`QSettings name(`, `new QSettings`, `make_unique<QSettings>`);
- in Python files, `open(`, `.read_text(` and `.read_bytes(`.

Comments and the contents of literals are not looked at. The opener's own file, src/core/utility/file_kind.cpp, is
exempt. A reader that a library makes open its file itself, after the opener's checks (QSettings, assimp through the
engine's own file system), or that opens with the opener's care and more (the scene folder's lock refuses even a link
to a regular file) is accepted by a line of src/core/file_reads.txt, "<file below src/> : <what> : <reason>", where
<what> is the text the check reports ("QSettings", "ReadFile", "::open"); a line that accepts nothing any more is
reported. It cannot see a file opened through a mode held in a variable (`file.open(mode)`) or by a library it does not
name: such a reader passes, and the review is the guard. Run by scripts/test.sh beside the layering check.
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # the checks run in the source tree and leave nothing in it
import source_scan  # noqa: E402

REPORT = source_scan.Report("file reads")
OPENER = "core/utility/file_kind.cpp"
ALLOWED = "core/file_reads.txt"

PY_LEXEME = re.compile(r'#[^\n]*|"""(?:.|\n)*?"""|\'\'\'(?:.|\n)*?\'\'\'|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'')

STREAM_TYPES = frozenset(("ifstream", "fstream", "filebuf", "basic_ifstream", "basic_fstream", "basic_filebuf"))
C_OPENERS = frozenset(("fopen", "freopen", "fdopen", "fopen64"))
FORBIDDEN_NAMES = {
    "ReadFile": "assimp's ReadFile opens the file itself",
    "png_image_begin_read_from_file": "libpng opens the file itself",
    "QImage": "QImage reads files itself",
    "QImageReader": "QImageReader reads files itself",
    "QPixmap": "QPixmap reads files itself",
}


def arguments(names, i):
    """The tokens between the '(' at names[i] and its ')'."""
    end = source_scan.matching(names, i, "(", ")")
    return names[i + 1:end] if end >= 0 else names[i + 1:]


def is_function(names, i):
    """Whether the parentheses at names[i] are a function's parameters rather than a constructor's arguments: a body
    follows them, or a parameter is declared in them ("const QString& path")."""
    end = source_scan.matching(names, i, "(", ")")
    if end < 0:
        return False
    rest = names[end + 1:end + 3]
    return rest[:1] == ["{"] or rest == ["const", "{"] or "const" in arguments(names, i)


def scan_cpp(text):
    """Yields (line, what, explanation) for every read of a file outside the opener."""
    tokens = source_scan.tokens(text)
    names = [t for t, _ in tokens]
    streams = set()
    count = len(tokens)
    for i, (token, line) in enumerate(tokens):
        before = names[i - 1] if i else ""
        after = names[i + 1] if i + 1 < count else ""
        if token in STREAM_TYPES:
            # std::ifstream name(...) / std::ifstream name{...} / std::ifstream(...) / std::ifstream name;
            j = i + 1
            if j < count and names[j] == "<":
                depth = 0
                while j < count:
                    depth += names[j] == "<"
                    depth -= names[j] == ">"
                    j += 1
                    if depth == 0:
                        break
            if j < count and names[j] in ("(", "{"):
                if names[j + 1] not in (")", "}"):
                    yield line, token, f"a {token} made with a path opens the file itself"
                continue
            while j < count and names[j] in ("&", "&&", "*", "const"):
                j += 1
            if j < count and re.fullmatch(r"[A-Za-z_]\w*", names[j]):
                declared = names[j]
                if j + 1 < count and names[j + 1] in ("(", "{") and names[j + 2] not in (")", "}"):
                    if not (names[j + 1] == "(" and is_function(names, j + 1)):
                        yield line, token, f"a {token} made with a path opens the file itself"
                        streams.add(declared)
                    continue
                streams.add(declared)
            continue
        if token in C_OPENERS and after == "(" and before not in (".", "->"):
            yield line, token, f"{token} opens the file itself"
            continue
        if token in ("open", "openat", "open64") and after == "(":
            if before in (".", "->"):
                owner = names[i - 2] if i >= 2 else ""
                args = arguments(names, i + 1)
                if owner in streams and args:
                    yield line, f"{owner}.open", "a file stream that opens a path itself"
                elif "ReadOnly" in args or "ReadWrite" in args:
                    yield line, "open(ReadOnly)", "a device opened for reading by its own path"
                continue
            # A definition or a call of a member named open (Class::open) is no system call.
            if before == "::" and i >= 2 and re.fullmatch(r"[A-Za-z_]\w*", names[i - 2]) and names[i - 2] != "std":
                continue
            if before not in ("::", ";", "{", "}", "=", "(", ",", "return", "!", "&&", "||", "?", ":"):
                continue
            args = arguments(names, i + 1)
            flags = [arg for arg in args if arg.startswith("O_")]
            if flags and ("O_RDONLY" in flags or "O_RDWR" in flags or "O_WRONLY" not in flags):
                yield line, "::open", "the system's open for reading"
            continue
        if token == "copy" and before == "::" and i >= 2 and names[i - 2] in ("QFile", "filesystem"):
            yield line, f"{names[i - 2]}::copy", "a copy reads its source itself"
            continue
        if token == "copy_file" and after == "(":
            yield line, "copy_file", "a copy reads its source itself"
            continue
        if token == "ReadFile":
            if after == "(" and before in (".", "->"):
                yield line, token, FORBIDDEN_NAMES[token]
            continue
        if token in FORBIDDEN_NAMES:
            yield line, token, FORBIDDEN_NAMES[token]
            continue
        if token == "QSettings":
            made = (
                before == "new"
                or (before == "<" and i >= 2 and names[i - 2] in ("make_unique", "make_shared") and after == ">")
                or (re.fullmatch(r"[A-Za-z_]\w*", after or "") and i + 2 < count and names[i + 2] in ("(", "{")
                    and i + 3 < count and names[i + 3] not in (")", "}"))
            )
            if made:
                yield line, "QSettings", "QSettings reads its file itself"


PY_PATTERNS = [
    (re.compile(r"(?<![\w.])open\s*\("), "open", "Python's open reads the file itself"),
    (re.compile(r"\.read_(?:text|bytes)\s*\("), "read_text", "pathlib reads the file itself"),
]


def scan_python(text):
    stripped = PY_LEXEME.sub(lambda m: " " + "\n" * m.group(0).count("\n"), text)
    for number, line in enumerate(stripped.split("\n"), 1):
        for pattern, what, why in PY_PATTERNS:
            if pattern.search(line):
                yield number, what, why


def read_allowed(path):
    rules = []
    if not os.path.isfile(path):
        return rules
    for where, line in source_scan.declaration_lines(path):
        parts = [part.strip() for part in line.split(" : ", 2)]
        if len(parts) != 3 or not all(parts):
            REPORT.fail(f"{where}: expected '<file below src/> : <what> : <reason>'")
        rules.append(source_scan.Allowance(where, file=parts[0], what=parts[1]))
    return rules


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    options = parser.parse_args()
    source = os.path.join(os.path.abspath(options.source_dir), "src")
    folders = ("core", "pythonbinding")
    if not os.path.isdir(os.path.join(source, folders[0])):
        REPORT.fail(f"no folder {os.path.join(source, folders[0])}")
    rules = read_allowed(os.path.join(source, ALLOWED))
    violations = []
    files = 0
    for relative in source_scan.source_files(source, folders, source_scan.SOURCE_SUFFIXES + (".py",)):
        if relative == OPENER:
            continue
        scanner = scan_python if relative.endswith(".py") else scan_cpp
        files += 1
        with open(os.path.join(source, relative), encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        for line, what, why in scanner(text):
            if not source_scan.accepted(rules, lambda rule: rule.file == relative and rule.what == what):
                violations.append(f"src/{relative}:{line}: {what}: {why}")
    REPORT.unused(rules, "accepts no read any more")
    if violations:
        return REPORT.violations(
            violations,
            f"{len(violations)} file(s) opened for reading outside the opener. Open them with "
            f"openDataFile, openDataFileStream or copyDataFile (src/core/utility/file_kind.h), which refuse what is "
            f"no regular file, or accept a library's own read in src/{ALLOWED} with its reason.",
        )
    used = sum(rule.used for rule in rules)
    print(f"file reads: {files} files, every file read goes through the opener ({used} accepted reads)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
