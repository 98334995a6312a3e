#!/usr/bin/env bash
# Compiles every source and header under src/ on its own, without unity batches and without the precompiled header.
# The normal builds batch sources and precompile Qt, units and the STL, which hides a file that uses a name it never
# includes; this check finds such files. Each .cpp is compiled with its own flags, each header as a translation unit
# that includes only that header (with the flags of a source of the same target). A file fails on any error and on
# an inline function that is used but never defined where it is used.
# Usage: bash scripts/check-includes.sh [jobs [file...]]   (not part of CI: it compiles every file of src/ once more,
# about 1,100 files; with files given, only those)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${1:-${MERIX_JOBS:-$(nproc)}}"
build=build/check-includes
mkdir -p build
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMERIX_UNITY_BUILD=OFF -DMERIX_USE_PCH=OFF \
    -DMERIX_BUILD_TESTS=OFF -DMERIX_BUILD_BENCHMARKS=OFF -DMERIX_BUILD_EXAMPLES=OFF >"$build.configure.log" 2>&1 \
    || { cat "$build.configure.log"; exit 1; }
# Generated headers (Qt's moc of the library, the version stamp) come from configuring and the library's autogen
# target; the Python module's sources need nothing generated.
ninja -C "$build" -j "$jobs" MerixCore_autogen >/dev/null
exec /usr/bin/python3 - "$build" "$jobs" "${@:2}" <<'PY'
import concurrent.futures, json, os, pathlib, shlex, subprocess, sys, tempfile

build, jobs = pathlib.Path(sys.argv[1]), int(sys.argv[2])
root = pathlib.Path.cwd()
entries = json.loads((build / "compile_commands.json").read_text())

def flags_of(entry):
    """The entry's compiler and flags without its output, input and dependency-file arguments."""
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    kept, skip = [], False
    for w in words:
        if skip:
            skip = False
        elif w in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif w not in ("-c", "-MD", "-MMD", entry["file"]):
            kept.append(w)
    return kept

sources, by_dir = {}, {}
for e in entries:
    f = pathlib.Path(e["file"]).resolve()
    if root / "src" not in f.parents or f.suffix != ".cpp":
        continue
    sources[f] = (flags_of(e), e["directory"])
    by_dir.setdefault(f.parent, sources[f])

def flags_for_header(h):
    d = h.parent
    while d != root and d not in by_dir:
        d = d.parent
    if d in by_dir:
        return by_dir[d]
    return next(iter(sources.values()))

# A header that refuses to be included on its own ("... is part of X; include that header") is checked through X.
# So is the template body "x_impl.h" that the interface header "x.h" beside it includes.
def is_part_of_another(h):
    head = h.read_text(errors="replace").splitlines()[:12]
    if any(l.startswith("#error") and "include that header" in l for l in head):
        return True
    interface = h.with_name(h.name[: -len("_impl.h")] + ".h") if h.name.endswith("_impl.h") else None
    return bool(interface and interface.exists() and h.name in interface.read_text(errors="replace"))

headers = sorted(p.resolve() for p in (root / "src").rglob("*.h") if not is_part_of_another(p))
tmp = pathlib.Path(tempfile.mkdtemp(prefix="merix-includes-"))

def check(kind, path):
    flags, directory = sources[path] if kind == "source" else flags_for_header(path)
    if kind == "source":
        unit = path
    else:
        unit = tmp / (str(path.relative_to(root)).replace("/", "__") + ".cpp")
        unit.write_text(f'#include "{path}"\n')
    run = subprocess.run(flags + ["-fsyntax-only", str(unit)], cwd=directory, capture_output=True, text=True)
    text = run.stderr
    bad = run.returncode != 0 or "used but never defined" in text
    return path, bad, text

work = [("source", s) for s in sorted(sources)] + [("header", h) for h in headers]
if len(sys.argv) > 3:
    only = {pathlib.Path(a).resolve() for a in sys.argv[3:]}
    work = [w for w in work if w[1] in only]
failed = []
with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
    for path, bad, text in pool.map(lambda w: check(*w), work):
        if bad:
            failed.append(path)
            lines = [l for l in text.splitlines() if "error" in l or "never defined" in l][:5]
            print(f"FAIL {path.relative_to(root)}")
            for l in lines:
                print("    " + l.replace(str(root) + "/", ""))
print(f"check-includes: {len(work) - len(failed)} of {len(work)} files compile on their own"
      f" ({len(sources)} sources, {len(headers)} headers)")
sys.exit(1 if failed else 0)
PY
