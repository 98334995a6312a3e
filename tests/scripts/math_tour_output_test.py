#!/usr/bin/python3
"""Runs the math tour as the main job does, both streams into one pipe, on one processor (so that the thread
binding is refused): the engine's error line stands under its heading, and start-up lines are not repeated."""

import os
import subprocess
import sys


def main(program):
    result = subprocess.run(
        [program], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=120,
        preexec_fn=lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}))
    lines = result.stdout.splitlines()
    failures = []
    if result.returncode != 0:
        failures.append(f"exit code {result.returncode}")
    error = "Normalizing a zero vector is undefined"
    if error not in lines or "-- vectors" not in lines or "-- transforms" not in lines:
        failures.append("a heading or the error line is missing")
    elif not lines.index("-- vectors") < lines.index(error) < lines.index("-- transforms"):
        failures.append("the error line is not under its heading")
    if sum("Thread binding will be disabled" in line for line in lines) > 1:
        failures.append("the thread binding message is repeated")
    if any("applicationDirPath" in line for line in lines):
        failures.append("Qt warns about the application folder")
    for failure in failures:
        print(f"check failed: {failure}")
    if failures:
        print(result.stdout)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
