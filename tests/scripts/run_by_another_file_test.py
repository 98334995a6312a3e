#!/usr/bin/python3
"""A program of the engine run as users run it under tools: its own file, started with an argv[0] that names no file,
through the dynamic loader started as a program (also with the loader's --argv0), and under valgrind (when the build
has no sanitizer, whose run time valgrind cannot run: the main job runs this check on the release build). Each run
ends cleanly. Where the process runs its program's own file the program starts itself again with the engine's wait
setting; where another file runs it (the loader, valgrind's tool) it is not started again, and its wait line says
why.

    run_by_another_file_test.py PROGRAM [--sanitized]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ENGINE_WAIT = ("Waiting OpenMP threads spin for up to 1000 turns, then sleep (the engine's default; OMP_WAIT_POLICY "
               "or GOMP_SPINCOUNT choose another).")
NOT_STARTED = ("Waiting OpenMP threads follow the OpenMP run time's default (spin for up to 300000 turns, then "
               "sleep): {why}, so the engine did not start it again with its own (GOMP_SPINCOUNT or OMP_WAIT_POLICY "
               "sets one).")


def program_interpreter(program):
    """The dynamic loader a program names (its PT_INTERP)."""
    text = subprocess.run(["readelf", "-l", program], capture_output=True, text=True).stdout
    found = re.search(r"program interpreter: ([^\]]+)\]", text)
    return found.group(1) if found else None


def main(program, sanitized):
    program = os.path.abspath(program)
    loader = program_interpreter(program)
    if loader is None:
        print(f"check failed: {program} names no program interpreter")
        return 1
    ran_by_loader = f'the process runs "{os.path.realpath(loader)}", not the program its argv[0] names ("{{}}"): a ' \
                    "loader or a tool runs it"
    # (what runs, the command, argv[0] when another than the command's first word, the wait line)
    cases = [
        ("its own file", [program], None, ENGINE_WAIT),
        ("its own file named otherwise", [program], "renamed-program", ENGINE_WAIT),
        ("the dynamic loader", [loader, program], None, NOT_STARTED.format(why=ran_by_loader.format(program))),
    ]
    if "--argv0" in subprocess.run([loader, "--help"], capture_output=True, text=True).stdout:
        cases.append(("the dynamic loader with --argv0", [loader, "--argv0", "renamed-program", program], None,
                      NOT_STARTED.format(why=ran_by_loader.format("renamed-program"))))
    valgrind = shutil.which("valgrind")
    if sanitized:
        # The release build's run of this check (the main job, scripts/run.sh) covers valgrind.
        print("valgrind is left out: the build has a sanitizer, whose run time valgrind cannot run")
    elif valgrind is None:
        print("check failed: valgrind is not installed (scripts/install-deps.sh installs it)")
        return 1
    else:
        cases.append(("valgrind", [valgrind, "-q", "--tool=none", program], None, NOT_STARTED.format(
            why=f'the process runs another file than the program its argv[0] names ("{program}"), as under valgrind')))
    failures = []
    with tempfile.TemporaryDirectory() as config:
        # No wait setting of the user's, as a user's shell has none: the program may start itself again.
        env = {k: v for k, v in os.environ.items()
               if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "MERIX_ENGINE_SPINCOUNT")}
        env.update(XDG_CONFIG_HOME=config, OMP_NUM_THREADS="2")
        for name, command, argv0, wait in cases:
            result = subprocess.run(([argv0] + command[1:]) if argv0 else command, executable=command[0], env=env,
                                    capture_output=True, text=True, timeout=300)
            lines = [line for line in result.stdout.splitlines() if line.startswith("Waiting OpenMP threads")]
            if result.returncode != 0 or lines != [wait]:
                failures.append(f"run by {name}: exit {result.returncode}, wait line {lines}, expected {wait!r}\n"
                                f"{result.stdout[-2000:]}{result.stderr[-2000:]}")
            else:
                print(f"run by {name}: {lines[0]}")
    for failure in failures:
        print(f"check failed: {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], "--sanitized" in sys.argv[2:]))
