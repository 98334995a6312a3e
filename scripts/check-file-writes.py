#!/usr/bin/python3
"""Checks that the core library and the Python module open files for writing only through the writers' seam.

Every file the engine makes, replaces, updates or appends to is opened in the files that src/file_writes.txt names
under [seam] (SaveFile, FileReplacement, openForUpdate, openForAppending and createNewFile): they never write through a
symbolic link planted in a scene folder, never replace a device, a FIFO or a folder, and put a file in place only when
it is whole. This check reads every source file of src/core/ and src/pythonbinding/ (comments and string literals
blanked, so that neither counts) and fails on any other way of opening a file for writing:
- QSaveFile (it writes the file a link leads to), std::ofstream and std::fstream, QTemporaryFile, QLockFile,
  QSettings (each writes its own file), QImageWriter, Assimp::Exporter, std::filesystem copies;
- fopen, freopen and fdopen with a mode that writes ("w", "a", "+") or a mode that is no literal;
- the open modes QIODevice::WriteOnly, ReadWrite, Append, Truncate and NewOnly, unless on a QBuffer the same file
  declares (memory, no file);
- the POSIX flags O_WRONLY, O_RDWR, O_CREAT, O_TRUNC and O_APPEND, and creat, mkstemp, mkostemp and tmpfile;
- QFile::copy.
A line of the [allowed] section accepts one of them in one file with its reason ("<file> : <what> : <reason>", the
file relative to src/); the check reports allowed lines that match nothing any more. Run by scripts/test.sh beside
the layering check.

With --list it prints instead the files outside the seam that write through it (that name SaveFile,
FileReplacement, openForUpdate, openForAppending or createNewFile), one per line: the writers of the tree, which the
tests of planted links walk.
"""

import argparse
import os
import re
import sys

sys.dont_write_bytecode = True  # the checks run in the source tree and leave nothing in it
import source_scan  # noqa: E402
from source_scan import blanked  # noqa: E402

REPORT = source_scan.Report("file writes")
FOLDERS = ("core", "pythonbinding")
DECLARATION = "file_writes.txt"

# (name, pattern on the blanked text, why it is refused)
PRIMITIVES = [
    ("QSaveFile", r"\bQSaveFile\b", "QSaveFile writes the file a symbolic link in its place leads to"),
    ("std::ofstream", r"\b(?:std\s*::\s*)?(?:w?ofstream|w?fstream|basic_ofstream|basic_fstream)\b",
     "a file stream opens through a link and writes in place"),
    ("QTemporaryFile", r"\bQTemporaryFile\b", "QTemporaryFile makes a file of its own outside the writers"),
    ("QLockFile", r"\bQLockFile\b", "QLockFile writes its own file"),
    ("QSettings", r"\bQSettings\s*(?:[({]|\w+\s*[({])|make_unique\s*<\s*QSettings\s*>|new\s+QSettings\b",
     "QSettings writes its file through a link"),
    ("QImageWriter", r"\bQImageWriter\b", "QImageWriter writes in place"),
    ("Assimp::Exporter", r"\bAssimp\s*::\s*Exporter\b", "an exporter writes through its own file system"),
    ("std::filesystem copy", r"\bfilesystem\s*::\s*copy(?:_file)?\b|\bfs\s*::\s*copy(?:_file)?\b",
     "a copy writes in place"),
    ("QFile::copy", r"\bQFile\s*::\s*copy\b", "a copy writes a file outside the writers"),
    ("open mode", r"\b(?:QIODevice|QFile|QFileDevice)\s*::\s*(?:WriteOnly|ReadWrite|Append|Truncate|NewOnly)\b",
     "a device opened for writing writes in place"),
    ("open flag", r"\bO_(?:WRONLY|RDWR|CREAT|TRUNC|APPEND)\b", "a descriptor opened for writing writes in place"),
    ("creat", r"(?<![\w.>])(?:::\s*)?(?:creat|mkstemp|mkostemp|mkstemps|mkostemps|tmpfile)\s*\(",
     "makes a file outside the writers"),
]
SEAM_USE = re.compile(r"\b(?:SaveFile|FileReplacement|openForUpdate|openForAppending|createNewFile)\b")
FOPEN = re.compile(r"(?<![\w.>])(?:std\s*::\s*|::\s*)?(f(?:re|d)?open)\s*\(")
QBUFFER = re.compile(r"\bQBuffer\s+(\w+)\b")


def read_declaration(path):
    seams, allowed, section = [], [], None
    if not os.path.isfile(path):
        REPORT.fail(f"{path} is missing")
    for where, line in source_scan.declaration_lines(path):
        if line in ("[seam]", "[allowed]"):
            section = line
            continue
        parts = [part.strip() for part in line.split(" : ")]
        if section == "[seam]":
            if len(parts) != 2 or not all(parts):
                REPORT.fail(f"{where}: expected '<file> : <what it offers>'")
            seams.append(parts[0])
        elif section == "[allowed]":
            if len(parts) != 3 or not all(parts):
                REPORT.fail(f"{where}: expected '<file> : <what> : <reason>'")
            if parts[1] not in [name for name, _, _ in PRIMITIVES] + ["fopen"]:
                REPORT.fail(f"{where}: '{parts[1]}' is none of the checked ways to open a file")
            allowed.append(source_scan.Allowance(where, file=parts[0], what=parts[1]))
        else:
            REPORT.fail(f"{where}: text before the [seam] section")
    if not seams:
        REPORT.fail(f"{path}: no [seam] section")
    return seams, allowed


INCLUDE = re.compile(r"^[ \t]*#[ \t]*include\b[^\n]*", re.MULTILINE)


def findings(text):
    """(line, what, why) of every way `text` opens a file for writing."""
    code = INCLUDE.sub(lambda match: " " * len(match.group(0)), blanked(text))
    line_of = lambda offset: code.count("\n", 0, offset) + 1
    buffers = set(QBUFFER.findall(code))
    found = []
    for name, pattern, why in PRIMITIVES:
        for match in re.finditer(pattern, code):
            if name == "open mode" and buffers:
                # `buffer.open(QIODevice::WriteOnly)` on a QBuffer of the same file writes memory.
                start = max(code.rfind(";", 0, match.start()), code.rfind("{", 0, match.start()),
                            code.rfind("}", 0, match.start())) + 1
                opened = re.search(r"(\w+)\s*(?:\.|->)\s*open\s*\([^;]*$", code[start:match.start()])
                if opened and opened.group(1) in buffers:
                    continue
            found.append((line_of(match.start()), name, why))
    for match in FOPEN.finditer(code):
        end = code.find(";", match.end())
        end = len(code) if end < 0 else end
        # The blanked text keeps every offset: the mode is read from the original.
        literals = re.findall(r'"((?:[^"\\\n]|\\.)*)"', text[match.end():end])
        mode = literals[-1] if literals else None
        if mode is not None and not re.search(r"[wa+]", mode):
            continue
        why = (f"{match.group(1)} with the mode \"{mode}\" writes in place" if mode is not None
               else f"{match.group(1)} with a mode that is no literal may write")
        found.append((line_of(match.start()), "fopen", why))
    # One report per kind and line: "O_WRONLY | O_CREAT" is one open.
    unique = {}
    for number, what, why in found:
        unique.setdefault((number, what), why)
    return sorted((number, what, why) for (number, what), why in unique.items())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--source-dir", default=root, help="the checkout to check (default: this one)")
    parser.add_argument("--list", action="store_true", help="print the files that write through the seam")
    arguments = parser.parse_args()

    source = os.path.join(os.path.abspath(arguments.source_dir), "src")
    declaration = os.path.join(source, DECLARATION)
    seams, allowed = read_declaration(declaration)
    for seam in seams:
        if not os.path.isfile(os.path.join(source, seam)):
            REPORT.fail(f"{declaration}: the seam {seam} does not exist")

    violations, offenders, writers, files = [], set(), [], 0
    for relative in source_scan.source_files(source, FOLDERS):
        files += 1
        if relative in seams:
            continue
        with open(os.path.join(source, relative), encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        if relative.endswith((".cpp", ".cc")) and SEAM_USE.search(INCLUDE.sub("", blanked(text))):
            writers.append("src/" + relative)
        for number, what, why in findings(text):
            if not source_scan.accepted(allowed, lambda entry: entry.file == relative and entry.what == what):
                violations.append(f"src/{relative}:{number}: {what}: {why}")
                offenders.add(relative)

    if arguments.list:
        print("\n".join(sorted(writers)))
        return 0
    REPORT.unused(allowed, "allowed line matches nothing any more")
    if violations:
        return REPORT.violations(
            violations,
            f"{len(violations)} opening(s) for writing in {len(offenders)} file(s) outside the writers' seam "
            f"({', '.join('src/' + seam for seam in seams)}). Write through SaveFile or FileReplacement (a file "
            f"written whole), openForUpdate (in place), openForAppending or createNewFile, or allow the use in "
            f"src/{DECLARATION} with its reason.",
        )
    print(f"file writes: {files} files, every file opened for writing through the seam "
          f"({sum(entry.used for entry in allowed)} of {len(allowed)} allowed lines used)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
