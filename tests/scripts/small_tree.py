"""What the tests of the tree's checks share: a check of scripts/ run on a small tree of files in a temporary folder.
The tests run as `/usr/bin/python3 tests/scripts/<test>.py`, which puts this folder first on the module path."""

import os
import subprocess
import sys
import tempfile

def write_tree(root, files):
    """Writes every text of `files` ({path relative to root: text}), making the folders on the way."""
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as handle:
            handle.write(text)


def run_on_tree(script, files, *arguments):
    """The finished run of `script` (a path) with `--source-dir` on a temporary tree of `files`, then `arguments`."""
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        return subprocess.run([sys.executable, script, "--source-dir", root, *arguments], capture_output=True,
                              text=True)


def code_and_output(result):
    """A run's exit code and its standard output followed by its standard error."""
    return result.returncode, result.stdout + result.stderr
