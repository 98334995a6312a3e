#!/usr/bin/python3
"""Checks that the README and docs/architecture.md name what the tree holds.

- Every build option, `option(NAME ...)` and `set(MERIX_... CACHE ...)` in a CMakeLists.txt or .cmake file, is named
  in README.md as code (`NAME`, or within a code span such as `-DNAME=...`).
- Every folder of the tree's top two levels (`tests/`, `tests/python/`, `.ci/`, ...) is named in
  docs/architecture.md as code, by its path from the root (`tests/python/` or `tests/python`).

The tree is what git tracks when the source folder is a git checkout (so build folders and outputs are not part of
it), else every folder but `.git`, `build`, `.cache`, `__pycache__` and `*.egg-info`. Run by scripts/test.sh beside
the layering check; exits 1 with a line per thing left out.
"""

import argparse
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # the checks run in the source tree and leave nothing in it
import source_scan  # noqa: E402

REPORT = source_scan.Report("docs")
IGNORED = {".git", "build", ".cache", "__pycache__"}
OPTION = re.compile(r"^\s*option\s*\(\s*([A-Za-z_][A-Za-z0-9_]*)", re.M | re.I)
CACHE_SETTING = re.compile(r"^\s*set\s*\(\s*(MERIX_[A-Za-z0-9_]*)\b[^)]*\bCACHE\b(?![^)]*\bFORCE\b)", re.M | re.I)


def tracked_files(root):
    """The files of the tree, relative to root: git's list in a checkout, else a walk."""
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True, check=True).stdout
        if os.path.samefile(root, subprocess.run(["git", "-C", root, "rev-parse", "--show-toplevel"],
                                                 capture_output=True, text=True, check=True).stdout.strip()):
            return [name for name in listed.decode("utf-8", "replace").split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        pass
    files = []
    for directory, subdirs, names in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d not in IGNORED and not d.endswith(".egg-info"))
        files += [os.path.relpath(os.path.join(directory, name), root) for name in names]
    return files


def top_folders(files):
    """The folders of the first two levels that hold a file, as "a" and "a/b"."""
    folders = set()
    for name in files:
        parts = name.replace(os.sep, "/").split("/")[:-1]
        for depth in (1, 2):
            if len(parts) >= depth:
                folders.add("/".join(parts[:depth]))
    return sorted(folders)


def build_settings(root, files):
    """(setting, file) of every option and cached MERIX_ setting of the build."""
    settings = []
    for name in files:
        if os.path.basename(name) != "CMakeLists.txt" and not name.endswith(".cmake"):
            continue
        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as handle:
            text = handle.read()
        text = re.sub(r"#[^\n]*", "", text)
        for pattern in (OPTION, CACHE_SETTING):
            settings += [(match.group(1), name) for match in pattern.finditer(text)]
    return sorted(set(settings))


def code_spans(text):
    """The texts of the markdown's code spans and code blocks."""
    blocks = re.findall(r"```.*?```", text, re.S)
    rest = re.sub(r"```.*?```", "", text, flags=re.S)
    return blocks + re.findall(r"`([^`\n]+)`", rest)


def read(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return handle.read()
    except OSError as error:
        REPORT.fail(f"cannot read {path}: {error.strerror}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source-dir", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.source_dir)
    files = tracked_files(root)
    readme = code_spans(read(os.path.join(root, "README.md")))
    architecture = code_spans(read(os.path.join(root, "docs", "architecture.md")))

    missing = []
    for setting, where in build_settings(root, files):
        if not any(re.search(rf"(?:(?<![A-Za-z0-9_])|(?<=-D)){setting}(?![A-Za-z0-9_])", span) for span in readme):
            missing.append(f"README.md does not name the build setting {setting} ({where})")
    named = {span.strip().rstrip("/") for span in architecture}
    folders = top_folders(files)
    for folder in folders:
        if folder not in named:
            missing.append(f"docs/architecture.md does not name the folder `{folder}/`")
    if missing:
        return REPORT.listed(missing, f"{len(missing)} thing(s) of the tree left out")
    print(f"docs: {len(folders)} folders and the build settings named")
    return 0


if __name__ == "__main__":
    sys.exit(main())
