#!/usr/bin/python3
"""The programs and the Python module of the build tree load the build's own libMerixCore, also where LD_LIBRARY_PATH
names a folder that holds another install's libMerixCore.so.5, and when Open MPI's launcher, started by its full path,
puts its own library folder (/usr/lib) first on the LD_LIBRARY_PATH of what it starts.

The other install's library has none of the engine's symbols: a process that loads it fails at start. Each program is
started through the loader's trace (LD_TRACE_LOADED_OBJECTS: the loader prints the libraries it chose and runs
nothing), directly and under the launcher; merix_mpi_run then starts for real under the launcher (its usage, exit 2),
and the module is imported directly and under the launcher and prints the libraries it mapped.

    own_library_test.py --library LIB --other FOLDER --launcher MPIEXEC --module-folder FOLDER
                        [--python-preload LIBS] PROGRAM...

--python-preload is the sanitizer build's LD_PRELOAD for the interpreter.
"""

import argparse
import ast
import os
import pathlib
import re
import subprocess
import sys

LIBRARY = "libMerixCore.so.5"
LAUNCH = ["--allow-run-as-root", "--oversubscribe", "--bind-to", "none", "--mca", "btl", "self", "-n", "1"]

MODULE_SCRIPT = """\
import os
print("search path:", repr(os.environ.get("LD_LIBRARY_PATH", "")), flush=True)
import _merixpy
print("loaded:", sorted({l.split()[-1] for l in open("/proc/self/maps") if "libMerixCore" in l}))
"""


def run(command, env):
    return subprocess.run([str(word) for word in command], env=env, capture_output=True, text=True, timeout=120)


def traced_library(output):
    """The file the loader chose for libMerixCore.so.5 in a trace, or None."""
    found = re.search(rf"^\s*{re.escape(LIBRARY)} => (\S+)", output, re.M)
    return found and found.group(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--library", required=True, type=pathlib.Path)
    parser.add_argument("--other", required=True, type=pathlib.Path)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--module-folder", required=True)
    parser.add_argument("--python-preload", default="")
    parser.add_argument("programs", nargs="+", type=pathlib.Path)
    args = parser.parse_args()

    own = args.library.resolve()
    other = args.other.resolve()
    failures = []
    if not (other / LIBRARY).is_file():
        print(f"check failed: no {LIBRARY} in {other}")
        return 1
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH")}
    env["LD_LIBRARY_PATH"] = str(other)
    launcher = [args.launcher, *LAUNCH]

    for program in args.programs:
        for label, command in [("directly", [program]),
                               ("under the launcher", [*launcher, "-x", "LD_TRACE_LOADED_OBJECTS=1", program])]:
            trace = run(command, dict(env, LD_TRACE_LOADED_OBJECTS="1") if label == "directly" else env)
            chosen = traced_library(trace.stdout)
            print(f"{program.name} {label}: {LIBRARY} => {chosen}")
            if not chosen or pathlib.Path(chosen).resolve() != own:
                failures.append(f"{program.name} started {label} loads {chosen}, not {own}:\n"
                                f"{trace.stdout[-3000:]}{trace.stderr[-3000:]}")

    mpi_run = next((p for p in args.programs if p.name == "merix_mpi_run"), None)
    if mpi_run:
        started = run([*launcher, mpi_run], env)
        print(f"merix_mpi_run under the launcher: exit {started.returncode}")
        if started.returncode != 2 or "usage: mpirun -n N merix_mpi_run" not in started.stderr:
            failures.append(f"merix_mpi_run under the launcher did not start with its own library (exit "
                            f"{started.returncode}):\n{started.stdout[-3000:]}{started.stderr[-3000:]}")

    python_env = dict(env, PYTHONPATH=args.module_folder)
    preload = ["-x", f"LD_PRELOAD={args.python_preload}"] if args.python_preload else []
    for label, command, command_env in [
            ("directly", ["/usr/bin/python3", "-c", MODULE_SCRIPT],
             dict(python_env, LD_PRELOAD=args.python_preload) if args.python_preload else python_env),
            ("under the launcher", [*launcher, *preload, "/usr/bin/python3", "-c", MODULE_SCRIPT], python_env)]:
        imported = run(command, command_env)
        lines = imported.stdout.splitlines()
        loaded = next((ast.literal_eval(l[len("loaded: "):]) for l in lines if l.startswith("loaded: ")), None)
        search = next((ast.literal_eval(l[len("search path: "):]) for l in lines if l.startswith("search path: ")), "")
        print(f"_merixpy imported {label}: {loaded}, LD_LIBRARY_PATH {search}")
        if imported.returncode != 0 or loaded is None or [pathlib.Path(p).resolve() for p in loaded] != [own]:
            failures.append(f"_merixpy imported {label} loads {loaded}, not {own} (exit {imported.returncode}):\n"
                            f"{imported.stdout[-3000:]}{imported.stderr[-3000:]}")
        # The premise: the module's process had the other install on its search path.
        if str(other) not in search.split(":"):
            failures.append(f"_merixpy imported {label} ran without {other} on LD_LIBRARY_PATH: {search!r}")

    for failure in failures:
        print(f"check failed: {failure}")
    print("own library:", "FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
