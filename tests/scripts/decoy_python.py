#!/usr/bin/python3
"""A decoy of an installed engine package, where the interpreter's default module path finds one: a test that imports
`merix` or `_merixpy` from there, and not from the folder it means to test, fails on every machine with a message
that says what it imported from where, as it would silently test the wrong package on a machine where the README's
install (below /usr) or a user's install (~/.local) is in place.

Two places, as the two installs are found:
- a user base (for PYTHONUSERBASE): its site-packages are on the default path of every interpreter that does not
  leave out the user's site (-s, -I), as ~/.local's are;
- an interpreter (a virtual environment of /usr/bin/python3 that also sees the system's packages) whose own
  site-packages hold the decoy: they are on its path before /usr/lib/python3/dist-packages even with -s or -I, as an
  install below /usr is; only -S (no site module) leaves them out.

    decoy_python.py --user-base FOLDER    writes the decoy user base into FOLDER (the tests' configure step)
"""

import argparse
import os
import pathlib
import subprocess
import sys
import sysconfig

DECOY = '''\
import sys
raise RuntimeError(
    "decoy {name} imported from " + __file__ + ": this run found the engine's package on the interpreter's default "
    "module path, where an install below /usr or in ~/.local would be, and not in the folder it means to test "
    "(sys.path: " + ":".join(sys.path) + ")")
'''


def site_folder(base):
    """The site-packages folder of a prefix or user base, for this interpreter's version."""
    version = sysconfig.get_python_version()
    return pathlib.Path(base) / "lib" / f"python{version}" / "site-packages"


def write_decoys(site):
    """A package `merix` and a module `_merixpy` in `site` that refuse to be imported."""
    (site / "merix").mkdir(parents=True, exist_ok=True)
    (site / "merix" / "__init__.py").write_text(DECOY.format(name="package merix"))
    (site / "_merixpy.py").write_text(DECOY.format(name="module _merixpy"))


def make_user_base(folder):
    """Writes the decoy user base into `folder`; returns the folder."""
    folder = pathlib.Path(folder).resolve()
    write_decoys(site_folder(folder))
    return folder


def make_interpreter(folder, interpreter="/usr/bin/python3"):
    """Makes the decoy interpreter in `folder` (the system's packages visible behind the decoy); returns its path."""
    folder = pathlib.Path(folder).resolve()
    (folder / "bin").mkdir(parents=True, exist_ok=True)
    python = folder / "bin" / "python3"
    if not python.exists():
        python.symlink_to(interpreter)
    (folder / "pyvenv.cfg").write_text(f"home = {os.path.dirname(interpreter)}\ninclude-system-site-packages = true\n"
                                       f"version = {sysconfig.get_python_version()}\n")
    write_decoys(site_folder(folder))
    return python


def decoy_seen(python, options=(), env=None):
    """Whether `python` started with `options` finds the decoy when it imports merix (an empty text when it does, else
    what it did instead): a decoy it does not see would let a test pass that depends on the machine."""
    result = subprocess.run([str(python), "-B", *options, "-c", "import merix"], capture_output=True, text=True, env=env)
    return "" if result.returncode != 0 and "RuntimeError: decoy package merix" in result.stderr else (
        f"{python} {' '.join(options)} did not meet the decoy: exit {result.returncode}, {result.stderr[-1000:]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--user-base", required=True, type=pathlib.Path)
    args = parser.parse_args()
    make_user_base(args.user_base)
    return 0


if __name__ == "__main__":
    sys.exit(main())
