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

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inl")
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


def fail(message):
    print(f"file writes: {message}", file=sys.stderr)
    sys.exit(2)


def blanked(text):
    """The text with comments and the contents of string and character literals replaced by blanks (lines kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(" " * (end - i))
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            match = re.match(r'R"([^(\s]*)\(', text[i:])
            if not match:
                out.append(c)
                i += 1
                continue
            closing = ")" + match.group(1) + '"'
            end = text.find(closing, i + match.end())
            end = n if end < 0 else end + len(closing)
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_declaration(path):
    seams, allowed, section = [], [], None
    if not os.path.isfile(path):
        fail(f"{path} is missing")
    with open(path, encoding="utf-8") as handle:
        for number, raw in enumerate(handle, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            if line in ("[seam]", "[allowed]"):
                section = line
                continue
            where = f"{path}:{number}"
            parts = [part.strip() for part in line.split(" : ")]
            if section == "[seam]":
                if len(parts) != 2 or not all(parts):
                    fail(f"{where}: expected '<file> : <what it offers>'")
                seams.append(parts[0])
            elif section == "[allowed]":
                if len(parts) != 3 or not all(parts):
                    fail(f"{where}: expected '<file> : <what> : <reason>'")
                if parts[1] not in [name for name, _, _ in PRIMITIVES] + ["fopen"]:
                    fail(f"{where}: '{parts[1]}' is none of the checked ways to open a file")
                allowed.append({"file": parts[0], "what": parts[1], "line": where, "used": False})
            else:
                fail(f"{where}: text before the [seam] section")
    if not seams:
        fail(f"{path}: no [seam] section")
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
            fail(f"{declaration}: the seam {seam} does not exist")

    violations, offenders, writers, files = [], set(), [], 0
    for top in FOLDERS:
        for folder, subfolders, names in os.walk(os.path.join(source, top)):
            subfolders.sort()
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                files += 1
                relative = os.path.relpath(os.path.join(folder, name), source).replace(os.sep, "/")
                if relative in seams:
                    continue
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as handle:
                    text = handle.read()
                if name.endswith((".cpp", ".cc")) and SEAM_USE.search(INCLUDE.sub("", blanked(text))):
                    writers.append("src/" + relative)
                for number, what, why in findings(text):
                    covering = [entry for entry in allowed if entry["file"] == relative and entry["what"] == what]
                    for entry in covering:
                        entry["used"] = True
                    if not covering:
                        violations.append(f"src/{relative}:{number}: {what}: {why}")
                        offenders.add(relative)

    if arguments.list:
        print("\n".join(sorted(writers)))
        return 0
    for entry in allowed:
        if not entry["used"]:
            print(f"file writes: note: {entry['line']}: allowed line matches nothing any more; remove it",
                  file=sys.stderr)
    if violations:
        for violation in violations:
            print(f"file writes: {violation}", file=sys.stderr)
        print(f"file writes: {len(violations)} opening(s) for writing in {len(offenders)} file(s) outside the writers' seam "
              f"({', '.join('src/' + seam for seam in seams)}). Write through SaveFile or FileReplacement (a file "
              f"written whole), openForUpdate (in place), openForAppending or createNewFile, or allow the use in "
              f"src/{DECLARATION} with its reason.", file=sys.stderr)
        return 1
    print(f"file writes: {files} files, every file opened for writing through the seam "
          f"({sum(entry['used'] for entry in allowed)} of {len(allowed)} allowed lines used)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
