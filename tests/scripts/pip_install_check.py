#!/usr/bin/python3
"""The Python package as pip installs it: a virtual environment made with --system-site-packages, then
`pip install --no-build-isolation .` of this repository with no package index at all (nothing may be downloaded),
then the quick start run by the environment's interpreter from another folder, with no PYTHONPATH.

The installed package must hold its own library and display meshes (one copy of the library, under the name the
module loads), load them from there, and give the module's names; the quick start must finish without an error line.
The main job runs it (it builds the release preset's module):

    pip_install_check.py OUTPUT_FOLDER
"""

import ast
import os
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]

PACKAGE_SCRIPT = """\
import merix, _merixpy
print("same module:", _merixpy is merix._merixpy)
print("package:", repr(merix.__path__[0]))
print("loaded:", sorted({l.split()[-1] for l in open("/proc/self/maps") if "libMerix" in l}))
"""


def run(command, cwd, env):
    print("$", " ".join(str(word) for word in command), flush=True)
    return subprocess.run([str(word) for word in command], cwd=cwd, env=env, capture_output=True, text=True)


def main(output):
    output = pathlib.Path(output).resolve()
    shutil.rmtree(output, ignore_errors=True)
    output.mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    failures = []
    venv = output / "venv"
    python = venv / "bin" / "python"
    steps = [["/usr/bin/python3", "-m", "venv", "--system-site-packages", venv],
             [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--disable-pip-version-check",
              ROOT]]
    for step in steps:
        result = run(step, cwd=output, env=env)
        if result.returncode != 0:
            print(result.stdout[-8000:], result.stderr[-8000:])
            print(f"pip install check: FAILED ({step[2]} ended with {result.returncode})")
            return 1

    package = run([python, "-c", PACKAGE_SCRIPT], cwd=output, env=env)
    lines = package.stdout.splitlines()
    print(package.stdout, package.stderr[-4000:])
    folder = next((pathlib.Path(ast.literal_eval(l.split(": ", 1)[1])).resolve() for l in lines
                   if l.startswith("package: ")), None)
    loaded = next((ast.literal_eval(l.split(": ", 1)[1]) for l in lines if l.startswith("loaded: ")), [])
    if package.returncode != 0 or "same module: True" not in lines or folder is None:
        failures.append("merix and _merixpy do not import as one module")
    else:
        if not folder.is_relative_to(venv.resolve()):
            failures.append(f"the package {folder} is not the environment's")
        libraries = sorted(p.name for p in folder.glob("libMerixCore*"))
        if libraries != ["libMerixCore.so.5"] or (folder / "libMerixCore.so.5").is_symlink():
            failures.append(f"the package holds the library as {libraries}, not once as libMerixCore.so.5")
        if not (folder / "Meshes" / "camera.obj").is_file():
            failures.append("the package holds no display meshes")
        if len(loaded) != 2 or not all(pathlib.Path(p).parent == folder for p in loaded):
            failures.append(f"the libraries loaded are not the package's: {loaded}")

    quick = run([python, ROOT / "examples" / "python" / "quick_start.py", output / "quick_start_output", 3],
                cwd=output, env=env)
    print(quick.stdout[-3000:], quick.stderr[-3000:])
    if quick.returncode != 0 or "particles, lowest z" not in quick.stdout:
        failures.append(f"the quick start ended with {quick.returncode}")
    errors = [l for l in quick.stdout.splitlines() if l.startswith("Error:")]
    if errors:
        failures.append(f"the quick start logged errors: {errors}")

    for failure in failures:
        print(f"check failed: {failure}")
    print("pip install check:", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
