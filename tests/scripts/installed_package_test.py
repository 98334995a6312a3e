#!/usr/bin/python3
"""The engine as a user installs it: `cmake --install` of the build into a prefix, the prefix then moved elsewhere and
used from another folder, with no variable of the environment pointing into it.

Checks the installed layout (library, headers, CMake package, display meshes, merix_mpi_run, Python package), that
every installed run path is relative to its file, that every header's "core/..." includes are installed too; builds
the README's C++ host from its CMake lines and its source (and one unit that includes every installed header and
uses Qt's keywords), imports the package `merix` and the module `_merixpy` from the prefix's site-packages (one
module, loaded from the prefix, the OpenMP run time started with the engine's wait setting, the engine's exception classes), runs examples/python/quick_start.py on it, then the host and
merix_mpi_run on the scene the quick start saved (the host is refused a read-only folder and one another host's
run holds before it says it started, and keeps its program's name; run through the dynamic loader, and under
valgrind in a build without sanitizers, it is not started again for the engine's wait and says why; under a file size
limit its log and then its data stop with their reasons instead of the signal ending it; a read-only configuration
folder is told with its reason; --sanitized-host builds and runs it with a sanitizer, for a build without them); every
installed header alone is refused in libstdc++'s debug mode, every part header alone names the header to include; a
host without run path finds the display meshes when the loader
reaches the library through a linked lib folder. Last, the README's line that removes what the install put below the
prefix, from the install's manifest, leaves no file there.

    installed_package_test.py --build BUILD --work FOLDER [--host-options "-fsanitize=..."] [--python-preload LIBS]
                              [--other FOLDER] [--sanitized-host address,undefined ...]

--python-preload is the sanitizer build's LD_PRELOAD for the interpreter (given to the Python runs only: the
compilers and the sanitized programs run without it). The package is imported from the prefix first on the module
search path, before the system's, whatever is installed there: the Python checks run twice, with the system's
interpreter and with one that finds a decoy package where an install below /usr would be (decoy_python.py; ctest
also puts one where ~/.local's would be), so that a check that would take an installed package fails on every
machine. --other names a folder that holds another install's
libMerixCore.so.5: it is put on LD_LIBRARY_PATH for the Python runs and merix_mpi_run, which must load the prefix's
library all the same, by their run paths.
"""

import argparse
import ast
import concurrent.futures
import json
import os
import pathlib
import re
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # the test runs in the source tree and leaves nothing in it
import decoy_python  # noqa: E402 (beside this file, first on the module path)
import run_by_another_file_test as another  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The layout the documentation promises below any prefix.
LIBRARY = "lib/libMerixCore.so.5"
SITE = "lib/python3/dist-packages"
PACKAGE = SITE + "/merix"
EXPECTED = [LIBRARY, "lib/libMerixCore.so", "lib/cmake/Merix/MerixConfig.cmake",
            "lib/cmake/Merix/MerixConfigVersion.cmake", "lib/cmake/Merix/MerixTargets.cmake",
            "include/merix/core/scene/merix_core.h", "include/merix/core/persistence/scene_handler.h",
            "share/merix/Meshes/camera.obj", "share/merix/Meshes/directionalLight.obj",
            "share/merix/Meshes/pointLight.obj", PACKAGE + "/__init__.py", PACKAGE + "/libMerixPython.so",
            SITE + "/_merixpy.py"]
# Installed only from the build's own library: a header that includes a private dependency of the library.
NOT_INSTALLED = ["include/merix/core/geometry/assimp_progress_adapter.h"]
# No variable of the user's wait settings: the run time must start with the engine's.
WAIT_SETTINGS = ["OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_PROC_BIND", "MERIX_ENGINE_SPINCOUNT"]

# After the README's lines, which make the host: the host's options, and more programs beside it.
HOST_CMAKE = """\
target_compile_options(host PRIVATE ${HOST_OPTIONS})
target_link_options(host PRIVATE ${HOST_OPTIONS})
# The README's host once more, built with each sanitizer the run asks for (a host's own choice of options).
foreach(sanitizer IN LISTS SANITIZED_HOSTS)
    string(REPLACE "," "_" name "host_${sanitizer}")
    add_executable(${name} host.cpp)
    target_link_libraries(${name} PRIVATE Merix::Core)
    target_compile_options(${name} PRIVATE -fsanitize=${sanitizer} -fno-omit-frame-pointer)
    target_link_options(${name} PRIVATE -fsanitize=${sanitizer})
endforeach()
# Every installed header, compiled only: each is usable with what Merix::Core gives a host.
add_library(headers OBJECT headers.cpp)
target_link_libraries(headers PRIVATE Merix::Core)
# Where the engine finds its display meshes, linked as the host is.
add_executable(meshes_here meshes.cpp)
target_link_libraries(meshes_here PRIVATE Merix::Core)
target_compile_options(meshes_here PRIVATE ${HOST_OPTIONS})
target_link_options(meshes_here PRIVATE ${HOST_OPTIONS})
# A host without run path, as one linked against a system prefix: the loader finds the library by its own search.
add_executable(meshes meshes.cpp)
target_link_libraries(meshes PRIVATE Merix::Core)
target_compile_options(meshes PRIVATE ${HOST_OPTIONS})
target_link_options(meshes PRIVATE ${HOST_OPTIONS})
set_target_properties(meshes PROPERTIES SKIP_BUILD_RPATH ON)
"""

def readme_block(language):
    """The README's one block of `language` (the C++ host's CMake lines, its source), used as it stands there."""
    blocks = (ROOT / "README.md").read_text(encoding="utf-8").split(f"```{language}\n")[1:]
    return blocks[0].split("```", 1)[0] if len(blocks) == 1 else None


# Qt's keywords are a Qt host's to use: the package defines nothing that takes them away.
KEYWORD_HOST = """
#ifdef QT_NO_KEYWORDS
#error "the package defines QT_NO_KEYWORDS for its hosts"
#endif
class KeywordHost : public QObject
{
public slots:
    void receive() { }
signals:
    void sent();

public:
    void send()
    {
        emit sent();
        forever {
            break;
        }
    }
};
"""


MESHES = """\
#include "core/geometry/built_in_meshes.h"

#include <QtCore/QCoreApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::printf("meshes in %s\\n", qPrintable(Merix::Core::builtInMeshDirectory()));
    return 0;
}
"""

PACKAGE_SCRIPT = """\
import ctypes, sys
sys.path.insert(0, sys.argv[1])
import merix
import _merixpy
print("same module:", _merixpy is merix._merixpy)
names = {n for n in vars(_merixpy) if not n.startswith("_")}
print("names:", sorted(names - set(vars(merix))), len(names))
print("package:", merix.__file__)
print("module:", merix._merixpy.__file__)
print("loaded:", sorted({l.split()[-1] for l in open("/proc/self/maps") if "libMerix" in l}))
star = {}
exec("from merix import *", star)
print("exceptions:", merix.FileNotFoundError is _merixpy.FileNotFoundError,
      issubclass(merix.FileNotFoundError, FileNotFoundError), "FileNotFoundError" in star,
      star["InvalidFileFormat"] is _merixpy.InvalidFileFormat, star["GroupError"] is _merixpy.GroupError)
sys.stdout.flush()
ctypes.CDLL("libgomp.so.1").omp_display_env(1)
"""

# The module by the names a script imports, in the order given (argv[1], "_merixpy,merix"), with the folders of argv[2]
# first on the module search path, as PYTHONPATH puts them: which file the one module came from.
IMPORT_ORDER_SCRIPT = """\
import json, sys
sys.path[:0] = sys.argv[2].split(":")
try:
    for name in sys.argv[1].split(","):
        __import__(name)
    import merix, _merixpy
    print(json.dumps({"same": _merixpy is merix._merixpy is sys.modules["merix._merixpy"] is sys.modules["_merixpy"],
                      "file": _merixpy.__file__, "names": all(getattr(merix, n) is getattr(_merixpy, n)
                                                              for n in _merixpy.__all__),
                      "libraries": sorted({l.split()[-1] for l in open("/proc/self/maps") if "libMerixPython" in l})}))
except ImportError as error:
    print(json.dumps({"error": type(error).__name__ + ": " + str(error)}))
"""

# A script run as `python3 script.py ARGS` with the prefix's site-packages first on the module search path, before
# the system's (which may hold another install's package: /usr/lib/python3/dist-packages after an install below /usr).
RUN_WITH_SITE = ("import runpy, sys; sys.path.insert(0, sys.argv[1]); import merix; "
                 "print('imported', merix.__file__, flush=True); sys.argv = sys.argv[2:]; "
                 "runpy.run_path(sys.argv[0], run_name='__main__')")


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, text):
        if not condition:
            self.failures.append(text)
        return condition


def run(command, cwd, env=None, timeout=300):
    start = time.monotonic()
    result = subprocess.run([str(word) for word in command], cwd=cwd, env=env, capture_output=True, text=True,
                            timeout=timeout)
    words = [pathlib.Path(str(w)).name for w in command[:3] if len(str(w)) < 200]
    print(f"{time.monotonic() - start:6.1f} s  {' '.join(words)}", flush=True)
    return result


def run_paths(path):
    """The RPATH and RUNPATH entries of an ELF file."""
    dynamic = run(["readelf", "-d", path], cwd=path.parent).stdout
    return [entry for text in re.findall(r"\((?:RPATH|RUNPATH)\).*\[(.*)\]", dynamic) for entry in text.split(":")]


def check_layout(prefix, checks):
    for name in EXPECTED:
        checks.expect((prefix / name).exists(), f"{name} is not installed")
    for name in NOT_INSTALLED:
        checks.expect(not (prefix / name).exists(), f"{name} is installed")
    checks.expect(any((prefix / PACKAGE).glob("_merixpy.cpython-*.so")), "the loader _merixpy is not installed")
    include = prefix / "include/merix"
    for header in sorted(include.rglob("*.h")):
        for name in re.findall(r'^\s*#\s*include\s+"([^"]+)"', header.read_text(errors="replace"), re.M):
            checks.expect((include / name).is_file(),
                          f"{header.relative_to(include)} includes {name}, which is not installed")
    for path in [prefix / LIBRARY, prefix / "bin/merix_mpi_run", prefix / PACKAGE / "libMerixPython.so"]:
        if path.exists():
            entries = run_paths(path)
            checks.expect(all(e.startswith("$ORIGIN") for e in entries),
                          f"{path.relative_to(prefix)} has run paths outside the prefix: {entries}")


def header_unit(prefix):
    """One source that includes every installed header but those that are parts of another header."""
    include = prefix / "include/merix"
    lines = []
    for header in sorted(include.rglob("*.h")):
        head = header.read_text(errors="replace").splitlines()[:12]
        if not any(l.startswith("#error") and "include that header" in l for l in head):
            lines.append(f'#include "{header.relative_to(include)}"')
    return "\n".join(lines) + "\n" + KEYWORD_HOST


def check_import_orders(python, site, build_lib, cwd, env, checks):
    """`import _merixpy` and `import merix` give one module whichever comes first, from the install alone and with a
    build folder's module before it on the search path (PYTHONPATH=build/<preset>/lib beside an install): the module
    of the name imported first, found where the search path finds it first. From the build folder alone `merix` is
    not there (the README: scripts import `_merixpy` there). A second copy forced beside the first is refused by the
    module's loader, naming both. Each case needs an interpreter that sees only the folders it names: `-I -S` leaves
    out the user's site (~/.local), the system's (/usr/lib/python3/dist-packages, where the README's install puts the
    package) and the environment's PYTHONPATH, which would otherwise answer for a folder that holds no `merix`; -I
    also leaves out PYTHONDONTWRITEBYTECODE, so -B keeps the prefix free of compiled files its uninstall would leave."""
    isolated = [python, "-I", "-S", "-B"]
    cases = [
        (f"{site}", "merix,_merixpy", site),
        (f"{site}", "_merixpy,merix", site),
        (f"{build_lib}:{site}", "_merixpy,merix", build_lib),
        (f"{build_lib}:{site}", "merix,_merixpy", site),
    ]
    for path, order, origin in cases:
        result = run(isolated + ["-c", IMPORT_ORDER_SCRIPT, order, path], cwd=cwd, env=env)
        text = result.stdout.strip().splitlines()[-1] if result.stdout.strip() else "{}"
        found = json.loads(text) if text.startswith("{") else {}
        where = f"{order} with {path.replace(str(origin), '<origin>')} first"
        checks.expect(result.returncode == 0 and found.get("same") and found.get("names")
                      and pathlib.Path(found.get("file", "/")).parent == origin.resolve() / ("merix" if origin == site
                                                                                           else "")
                      and len(found.get("libraries", [])) == 1,
                      f"{python}: import {where} does not give the one module of {origin}:\n{result.stdout[-3000:]}"
                      f"{result.stderr[-3000:]}")
    alone = run(isolated + ["-c", "import sys; sys.path.insert(0, sys.argv[1]); import merix", build_lib], cwd=cwd,
                env=env)
    checks.expect(alone.returncode == 1 and "No module named 'merix'" in alone.stderr,
                  f"{python}: the build folder alone gives a package merix:\n{alone.stdout[-2000:]}"
                  f"{alone.stderr[-2000:]}")
    forced = run(isolated + ["-c", "import sys; sys.path[:0] = [sys.argv[1], sys.argv[2]]; import _merixpy; "
                             "del sys.modules['_merixpy']; import merix", build_lib, site], cwd=cwd, env=env)
    checks.expect(forced.returncode == 1 and f"ImportError: The module _merixpy of {site}/merix/_merixpy"
                  in forced.stderr and f"cannot be loaded: this process has loaded the engine's module of {build_lib}/ "
                  "already" in forced.stderr,
                  f"{python}: a second copy of the module is not refused clearly:\n{forced.stderr[-3000:]}")


def check_package(python, prefix, cwd, env, checks):
    """The package and the module imported from the prefix's site-packages put first on the module search path, as a
    user puts an install's folder there, before whatever the interpreter finds on its own."""
    package = run([python, "-c", PACKAGE_SCRIPT, prefix / SITE], cwd=cwd, env=env)
    lines = package.stdout.splitlines()
    checks.expect(package.returncode == 0, f"{python}: the package script failed:\n{package.stdout}{package.stderr}")
    checks.expect("same module: True" in lines, f"{python}: _merixpy is not the module of merix:\n{package.stdout}")
    checks.expect(any(re.fullmatch(r"names: \[\] [1-9][0-9]+", l) for l in lines),
                  f"{python}: merix lacks names of the module:\n{package.stdout}")
    # The engine's classes by name; a star import leaves FileNotFoundError to Python's own, which catches them.
    checks.expect("exceptions: True True False True True" in lines,
                  f"{python}: merix does not give the module's exception classes as it should:\n{package.stdout}")
    imported = next((l.split(": ", 1)[1] for l in lines if l.startswith("package: ")), None)
    print(f"{python}: imported merix from {imported}")
    checks.expect(imported == str(prefix / PACKAGE / "__init__.py"),
                  f"{python}: the package is not the prefix's:\n{package.stdout}{package.stderr[-3000:]}")
    checks.expect(f"module: {prefix / PACKAGE}/" in package.stdout,
                  f"{python}: the module is not the prefix's:\n{package.stdout}")
    loaded = next((ast.literal_eval(l[len("loaded: "):]) for l in lines if l.startswith("loaded: ")), [])
    checks.expect(len(loaded) == 2 and all(pathlib.Path(p).is_relative_to(prefix) for p in loaded)
                  and any("/libMerixCore.so." in p for p in loaded),
                  f"{python}: the libraries loaded are not the prefix's: {loaded}")
    checks.expect(re.findall(r"GOMP_SPINCOUNT = '(\d+)'", package.stderr) == ["1000"],
                  f"{python}: the run time did not start with the engine's wait setting:\n{package.stderr[-3000:]}")


def decoy_interpreter(work, env, checks):
    """An interpreter that finds a decoy package merix (and module _merixpy) on its default path, where the README's
    install below /usr would put them, with the system's packages behind it; None when the decoy is not found there
    (then the runs with it would prove nothing)."""
    python = decoy_python.make_interpreter(work / "decoy_python")
    # -I too: isolation from the user's site and the environment does not hide an install below /usr.
    for options in ((), ("-I",)):
        seen = decoy_python.decoy_seen(python, options, env)
        if not checks.expect(not seen, seen):
            return None
    return python


def readme_clang_configure():
    """The README's configure line of a clang host that links GCC's OpenMP run time, as the library does."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = [block.split("```", 1)[0].strip() for block in text.split("```sh\n")[1:]]
    return next((block for block in blocks if "clang++" in block and "-fopenmp=libgomp" in block), None)


def build_host(prefix, folder, options, sanitized, checks, configure_line=None, targets=()):
    """The README's host (and the programs beside it) built in `folder`: by the README's CMake lines with the default
    compiler, or configured by `configure_line` (a shell line "cmake -S . -B build ...", run in `folder`)."""
    folder.mkdir()
    host, lines = readme_block("cpp"), readme_block("cmake")
    if not checks.expect(host and lines, "README.md does not show one C++ host (one cpp and one cmake block)"):
        return None
    (folder / "CMakeLists.txt").write_text(lines + HOST_CMAKE)
    (folder / "host.cpp").write_text(host)
    (folder / "meshes.cpp").write_text(MESHES)
    (folder / "headers.cpp").write_text(header_unit(prefix))
    settings = ["-G", "Ninja", f"-DHOST_OPTIONS={';'.join(options.split())}",
                f"-DSANITIZED_HOSTS={';'.join(sanitized)}", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"]
    # Paths relative to the work folder in the cache's keys: a clone elsewhere compiles the host from the cache too.
    env = dict(os.environ, CCACHE_BASEDIR=str(folder.parent), CMAKE_PREFIX_PATH=str(prefix))
    if shutil.which("ccache"):
        settings.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    if configure_line is None:
        configure = ["cmake", "-S", folder, "-B", folder / "build"] + settings
    else:
        configure = ["bash", "-c", configure_line + ' "$@"', "configure"] + settings
    build = ["cmake", "--build", folder / "build", "--parallel", "2"] + [w for t in targets for w in ("--target", t)]
    for step in (configure, build):
        result = run(step, cwd=folder, env=env)
        if not checks.expect(result.returncode == 0, f"{' '.join(map(str, step[:3]))} of the host in {folder.name} "
                             f"failed:\n{result.stdout[-6000:]}{result.stderr[-6000:]}"):
            return None
    return folder / "build" / "host"


def wait_line(output):
    """The thread information's line about how waiting OpenMP threads wait."""
    return next((line for line in output.splitlines() if line.startswith("Waiting OpenMP threads")), "")


def check_clang_hosts(prefix, scene, work, env, checks):
    """With clang installed: every installed header compiles with it, and the README's host runs built with clang
    both ways the README names. Linked as the README's clang lines link it, the process has GCC's run time alone and
    waits with the engine's spin; with clang's own default (LLVM's run time, loaded first) the start line says that
    LLVM's runs the engine's threads, and how they wait there."""
    if shutil.which("clang++") is None:
        print("clang++ is not installed: the hosts built with clang are left out")
        return
    line = readme_clang_configure()
    if not checks.expect(line, "README.md shows no configure line of a clang host that links GCC's run time"):
        return
    cases = [("clang_gcc_runtime", line, ("headers", "host")),
             ("clang_default", "cmake -S . -B build -DCMAKE_CXX_COMPILER=clang++", ("host",))]
    for name, configure_line, targets in cases:
        host = build_host(prefix, work / name, "", [], checks, configure_line, targets)
        if host is None:
            continue
        hosted = run([host, scene, 5], cwd=work / "elsewhere", env=dict(env, OMP_NUM_THREADS="2"))
        told = [l for l in hosted.stdout.splitlines() if l.startswith(("Started simulation", "frame "))]
        checks.expect(hosted.returncode == 0 and told == ["Started simulation from frame 0 to frame 5 with 2 "
                                                          "thread(s).", "frame 5, 0.100 s"],
                      f"the README's host built by {name} failed:\n{hosted.stdout[-4000:]}{hosted.stderr[-4000:]}")
        waits = wait_line(hosted.stdout)
        print(f"{name}: {waits}")
        loaded = run(["ldd", host], cwd=work).stdout
        if name == "clang_gcc_runtime":
            checks.expect("libgomp.so" in loaded and "libomp.so" not in loaded,
                          f"the clang host of the README's lines links another run time than GCC's:\n{loaded}")
            checks.expect(waits.startswith("Waiting OpenMP threads spin for up to 1000 turns") and "LLVM" not in waits,
                          f"the clang host on GCC's run time does not wait as the engine's default: {waits!r}")
        else:
            checks.expect(re.match(r"Waiting OpenMP threads follow LLVM's OpenMP run time \(\S*/libomp\.so[.\d]*\), "
                                   r"which the program loaded before GCC's \(\S*/libgomp\.so\.1\)", waits)
                          and "they spin for up to 200 ms" in waits and "GOMP_SPINCOUNT, the engine's default "
                          "included, does not reach it" in waits,
                          f"the clang host on LLVM's run time is not told that its threads wait as LLVM's: {waits!r}")


def namespaces_available():
    """Whether this user may make a user and mount namespace (unshare -rm), where a folder can be made read-only also
    for root."""
    return shutil.which("unshare") is not None and subprocess.run(
        ["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o ro none /tmp"], capture_output=True).returncode == 0


def check_unwritable_folder(host, scene, data, cwd, env, checks):
    """The README's host is refused, before it says it started, a scene folder it cannot write: a read-only one, and
    one another host's run holds (a process that shows under its program's name)."""
    said_started = "Started simulation"
    if namespaces_available():
        # The folder bind-mounted onto itself read-only, in a namespace of the host's own.
        mount = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"'
        refused = run(["unshare", "-rm", "sh", "-c", mount, "sh", data, host, scene, 5], cwd=cwd, env=env)
        checks.expect(refused.returncode == 1 and said_started not in refused.stdout
                      and f"The scene folder {data} cannot be locked for writing: its lock file {data}/scene.lock "
                          "cannot be made (Read-only file system)." in refused.stderr,
                      f"the README's host took a read-only folder:\n{refused.stdout[-4000:]}{refused.stderr[-4000:]}")
    first = subprocess.Popen([str(host), str(scene), "1000000"], cwd=cwd, env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        started = next((line for line in first.stdout if line.startswith(said_started)), None)
        if not checks.expect(started, "the README's host did not start its long run"):
            return
        # Started again for its wait setting, the process keeps the name of its program.
        name = pathlib.Path(f"/proc/{first.pid}/comm").read_text().strip()
        checks.expect(name == "host", f"the README's host runs under the name {name!r}")
        second = run([host, scene, 5], cwd=cwd, env=env)
        checks.expect(second.returncode == 1 and said_started not in second.stdout
                      and f"The scene folder {data} is in use by process {first.pid} (host on " in second.stderr,
                      f"the README's host took a folder another host's run holds:\n{second.stdout[-4000:]}"
                      f"{second.stderr[-4000:]}")
    finally:
        # Its lock file stays, which the next run takes over.
        first.kill()
        first.wait()


def check_sanitized_hosts(host, sanitized, scene, cwd, env, checks):
    """The README's host built with each sanitizer starts the engine and runs the scene on the package's library,
    ThreadSanitizer with the README's setting (the library and the OpenMP run time are not instrumented, so the
    ordering of their threads is not seen)."""
    for sanitizer in sanitized:
        program = host.parent / f"host_{sanitizer.replace(',', '_')}"
        hosted = run([program, scene, 5], cwd=cwd,
                     env=dict(env, OMP_NUM_THREADS="2", TSAN_OPTIONS="ignore_noninstrumented_modules=1"))
        told = [l for l in hosted.stdout.splitlines() if l.startswith(("Started simulation", "frame "))]
        checks.expect(hosted.returncode == 0 and told == ["Started simulation from frame 0 to frame 5 with 2 "
                                                          "thread(s).", "frame 5, 0.100 s"],
                      f"the README's host built with -fsanitize={sanitizer} failed:\n{hosted.stdout[-4000:]}"
                      f"{hosted.stderr[-4000:]}")


REFUSED_DEBUG_MODE = ("libMerixCore is built without _GLIBCXX_DEBUG: build the host without it (_GLIBCXX_ASSERTIONS "
                      "keeps the checks)")


def check_headers_alone(build, prefix, checks):
    """Each installed header included first and alone, as the host's compiler and Merix::Core compile it: in
    libstdc++'s debug mode, which changes the standard types the library passes, every header refuses the build
    (not a crash at the first call); a part of another header refuses to be included alone and names the header to
    include, which is installed. Preprocessed only, up to the first error."""
    commands = json.loads((build / "compile_commands.json").read_text())
    entry = next((e for e in commands if e["file"].endswith("headers.cpp")), None)
    if not checks.expect(entry, "the host's build lists no command for headers.cpp"):
        return
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    flags = []
    skip = False
    for word in words:
        if skip:
            skip = False
        elif word in ("-o", "-c"):
            skip = True
        else:
            flags.append(word)
    include = prefix / "include/merix"

    def preprocess(header):
        head = header.read_text(errors="replace").splitlines()[:12]
        part = next((l for l in head if l.startswith("#error") and "include that header" in l), None)
        name = str(header.relative_to(include))
        options = [] if part else ["-D_GLIBCXX_DEBUG"]
        result = subprocess.run(flags + options + ["-E", "-Wfatal-errors", "-x", "c++", "-", "-o", os.devnull],
                                input=f'#include "{name}"\n', cwd=build, capture_output=True, text=True, timeout=120)
        if part:
            whole = re.search(r"part of (\S+); include that header", part)
            expected = part.split('"')[1] if '"' in part else part
            return name, (result.returncode != 0 and expected in result.stderr and whole
                          and (include / whole.group(1)).is_file()), result.stderr
        return name, result.returncode != 0 and REFUSED_DEBUG_MODE in result.stderr, result.stderr

    start = time.monotonic()
    headers = sorted(include.rglob("*.h"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        outcomes = list(pool.map(preprocess, headers))
    print(f"{time.monotonic() - start:6.1f} s  {len(headers)} headers alone", flush=True)
    for name, refused, text in outcomes:
        checks.expect(refused, f"{name} included alone is not refused as it should be:\n{text[-2000:]}")


def check_hosts_run_by_another_file(host, mpi, scene, cwd, env, sanitized, checks):
    """Run by another file than its own, the dynamic loader started as a program or valgrind's tool (valgrind only
    when the build has no sanitizer, whose run time valgrind cannot run), the README's host runs the scene and
    merix_mpi_run prints its help: neither is started again for the engine's wait, and the host's wait line says
    why. The restart would start that other file in the program's place."""
    loader = another.program_interpreter(host)
    if not checks.expect(loader, f"the host names no program interpreter:\n{run(['readelf', '-l', host], cwd).stdout}"):
        return
    runs = [("the dynamic loader", [loader, host], f'the process runs "{os.path.realpath(loader)}", not the program '
             f'its argv[0] names ("{host}"): a loader or a tool runs it')]
    valgrind = shutil.which("valgrind")
    if valgrind is None or sanitized:
        print("the host under valgrind is left out: " + ("valgrind is not installed" if valgrind is None else
              "the host and library are built with a sanitizer, whose run time valgrind cannot run"))
    else:
        runs.append(("valgrind", [valgrind, "-q", "--tool=none", host], "the process runs another file than the "
                     f'program its argv[0] names ("{host}"), as under valgrind'))
    for name, command, why in runs:
        hosted = run(command + [scene, 1], cwd=cwd, env=dict(env, OMP_NUM_THREADS="2"))
        told = [l for l in hosted.stdout.splitlines() if l.startswith(("Started simulation", "frame "))]
        checks.expect(hosted.returncode == 0 and told == ["Started simulation from frame 0 to frame 1 with 2 "
                                                          "thread(s).", "frame 1, 0.020 s"]
                      and wait_line(hosted.stdout) == another.NOT_STARTED.format(why=why),
                      f"the README's host run by {name} failed or does not say why it waits as it does:\n"
                      f"{hosted.stdout[-4000:]}{hosted.stderr[-4000:]}")
    if mpi.exists():
        helped = run([loader, mpi, "--help"], cwd=cwd, env=env)
        checks.expect(helped.returncode == 0 and helped.stdout.startswith("usage: mpirun -n N merix_mpi_run"),
                      f"merix_mpi_run run by the dynamic loader failed:\n{helped.stdout[-3000:]}{helped.stderr[-3000:]}")


def limit_file_size(size):
    """What `ulimit -f` does: no file of the process grows past `size` bytes; SIGXFSZ at its default action."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
    return limit


def check_file_size_limit(host, scene, frames, cwd, env, checks):
    """Under a file size limit, with SIGXFSZ at its default action as a shell leaves it: a host whose session log
    reaches the limit goes on and ends cleanly, told on standard error that the log is not written; one whose data
    file reaches it fails with the write's message, not killed by the signal."""
    # Opening the scene and running nothing writes no data file, only the log, whose last entry (the goodbye, 80
    # bytes) passes the limit.
    logged = subprocess.run([str(host), str(scene), "0"], cwd=cwd, env=env, capture_output=True, text=True,
                            timeout=300, preexec_fn=limit_file_size(64))
    checks.expect(logged.returncode == 0 and re.search(r'^The session log "[^"]*" is not written: File too large\.$',
                                                       logged.stderr, re.M),
                  f"the README's host whose log reached the file size limit did not end cleanly "
                  f"(exit {logged.returncode}):\n{logged.stdout[-3000:]}{logged.stderr[-3000:]}")
    # 4 KiB: a frame of the quick start's liquid passes it (5.5 KB by frame 1); the solid's sampling cache, which
    # passed 16 KiB, is not written again by a run whose sampling did not change.
    written = subprocess.run([str(host), str(scene), "5"], cwd=cwd, env=env, capture_output=True, text=True,
                             timeout=300, preexec_fn=limit_file_size(4096))
    checks.expect(written.returncode == 1 and "(File too large)" in written.stderr,
                  f"the README's host whose data reached the file size limit did not fail with the write's reason "
                  f"(exit {written.returncode}):\n{written.stdout[-3000:]}{written.stderr[-3000:]}")
    # The run's frames were cut short, not the saved ones: the next run writes them whole.
    rerun = run([host, scene, 5], cwd=cwd, env=env)
    checks.expect(rerun.returncode == 0 and (frames / "000005.mxstate").is_file(),
                  f"the README's host did not run the scene again after the file size limit:\n{rerun.stderr[-3000:]}")


def check_read_only_configuration(host, scene, work, cwd, env, checks):
    """A read-only configuration folder without "Calvento" in it yet (a fresh account's read-only home): the host
    runs, and the log names the level it cannot make with the system's reason, not a missing parent. Read-only
    also for root: bind-mounted onto itself read-only, in a namespace of the host's own."""
    if not namespaces_available():
        print("the read-only configuration folder is left out: it needs user and mount namespaces (unshare -rm)")
        return
    config = work / "read-only-config"
    config.mkdir()
    mount = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && shift && exec "$@"'
    hosted = run(["unshare", "-rm", "sh", "-c", mount, "sh", config, host, scene, 1], cwd=cwd,
                 env=dict(env, XDG_CONFIG_HOME=str(config)))
    reason = f'"{config}/Calvento" cannot be made: Read-only file system'
    checks.expect(hosted.returncode == 0 and f"Could not create log directory with path ' \"{config}/Calvento/Logs\" ': "
                  f"{reason}. Logs will not be written until the directory is created." in hosted.stderr
                  and f'is not written: {reason}.' in hosted.stderr and "Parent directory must exist" not in hosted.stderr,
                  f"the README's host with a read-only configuration folder is not told why it has no log:\n"
                  f"{hosted.stdout[-3000:]}{hosted.stderr[-3000:]}")


def check_meshes_through_linked_folder(prefix, program, work, env, checks):
    """The library loaded through a linked lib folder (merged /usr: /lib -> usr/lib) finds the prefix's meshes."""
    root = work / "merged"
    root.mkdir()
    (root / "usr").symlink_to(prefix)
    (root / "lib").symlink_to("usr/lib")
    entries = run_paths(program)
    if not checks.expect(not entries, f"the host without run path has one: {entries}"):
        return
    result = run([program], cwd=work / "elsewhere", env=dict(env, LD_LIBRARY_PATH=str(root / "lib")))
    checks.expect(result.returncode == 0 and result.stdout.strip() == f"meshes in {prefix}/share/merix/Meshes"
                  and (prefix / "share/merix/Meshes/camera.obj").is_file(),
                  f"the library reached through {root / 'lib'} found no meshes in the prefix:\n"
                  f"{result.stdout[-4000:]}{result.stderr[-4000:]}")


def readme_uninstall():
    """The README's shell line that removes the installed files listed in the install's manifest."""
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = [block.split("```", 1)[0].strip() for block in text.split("```sh\n")[1:]]
    return next((block for block in blocks if "install_manifest.txt" in block), None)


def check_uninstall(build, installed, work, checks):
    """The README's uninstall line, run on the manifest of the install into `installed`: no file is left there. The
    manifest's last path has no newline after it, which a plain `while read` loop would miss."""
    line = readme_uninstall()
    manifest = build / "install_manifest.txt"
    if not checks.expect(line is not None and manifest.is_file(), "README.md shows no uninstall line, or no manifest"):
        return
    listed = manifest.read_bytes()
    checks.expect(listed and not listed.endswith(b"\n"), "the manifest's last path ends with a newline now")
    result = run(["bash", "-c", line.replace("build/release/install_manifest.txt", shlex.quote(str(manifest)))],
                 cwd=work)
    left = sorted(str(path) for path in installed.rglob("*") if not path.is_dir())
    checks.expect(result.returncode == 0 and not left,
                  f"the README's uninstall line left files:\n{result.stderr[-2000:]}{left[:10]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    parser.add_argument("--host-options", default="")
    parser.add_argument("--python-preload", default="")
    parser.add_argument("--other", type=pathlib.Path)
    parser.add_argument("--sanitized-host", action="append", default=[],
                        help="also build the README's host with -fsanitize=this and run it (a build without them)")
    args = parser.parse_args()

    work = args.work.resolve()
    shutil.rmtree(work, ignore_errors=True)
    elsewhere = work / "elsewhere"
    elsewhere.mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH" and k != "LD_PRELOAD" and k not in WAIT_SETTINGS}
    # The installed module and program, unlike the host below (linked as users link theirs), ignore LD_LIBRARY_PATH.
    own_env = dict(env, LD_LIBRARY_PATH=str(args.other.resolve())) if args.other else env
    python_env = dict(own_env, **({"LD_PRELOAD": args.python_preload} if args.python_preload else {}))
    checks = Checks()

    first = work / "first"
    result = run(["cmake", "--install", args.build.resolve(), "--prefix", first], cwd=work)
    if not checks.expect(result.returncode == 0, f"cmake --install failed:\n{result.stdout}{result.stderr}"):
        return report(checks, work)
    # Moved as a whole: nothing installed may name the folder it was installed into.
    prefix = work / "prefix"
    first.rename(prefix)
    check_layout(prefix, checks)
    site = prefix / SITE

    decoy = decoy_interpreter(work, python_env, checks)
    for python in ["/usr/bin/python3"] + ([decoy] if decoy else []):
        check_package(python, prefix, elsewhere, python_env, checks)
        check_import_orders(python, site, args.build.resolve() / "lib", elsewhere, python_env, checks)

    scene_folder = work / "quick_start_output"
    # With the decoy where an install below /usr would be: the prefix's package comes first all the same.
    quick = run([decoy or "/usr/bin/python3", "-c", RUN_WITH_SITE, site, ROOT / "examples/python/quick_start.py",
                 scene_folder, 3], cwd=elsewhere, env=python_env)
    checks.expect(quick.returncode == 0 and "particles, lowest z" in quick.stdout,
                  f"the quick start failed:\n{quick.stdout[-6000:]}{quick.stderr[-6000:]}")
    checks.expect(f"imported {prefix / PACKAGE / '__init__.py'}" in quick.stdout.splitlines(),
                  f"the quick start did not import the prefix's package:\n{quick.stdout[:2000]}")
    errors = [l for l in quick.stdout.splitlines() if l.startswith("Error:")]
    checks.expect(not errors, f"the quick start logged errors: {errors}")
    scene = scene_folder / "quick_start.mxscene"
    frames = scene_folder / "quick_start/SimData/FluidData/Liquid"

    host = build_host(prefix, work / "host", args.host_options, args.sanitized_host, checks)
    if host and scene.exists():
        # The quick start ran 3 frames of 1/50 s: the host runs the scene to frame 5, on the threads it is given.
        for threads in (1, 2):
            hosted = run([host, scene, 5], cwd=elsewhere, env=dict(env, OMP_NUM_THREADS=str(threads)))
            progress = [l for l in hosted.stderr.splitlines() if l.startswith("frame ")]
            # After the engine's lines about the machine's threads.
            told = [l for l in hosted.stdout.splitlines() if l.startswith(("Started simulation", "frame "))]
            checks.expect(hosted.returncode == 0
                          and f"Maximum number of threads reported by OpenMP: {threads}" in hosted.stdout.splitlines()
                          and told == [f"Started simulation from frame 0 to frame 5 with {threads} thread(s).",
                                       "frame 5, 0.100 s"]
                          and progress and progress[-1] == "frame 5 of 5, 0.100 s",
                          f"the README's host failed on {threads} thread(s):\n{hosted.stdout[-4000:]}{hosted.stderr[-4000:]}")
            checks.expect((frames / "000005.mxstate").is_file(), "the host wrote no frame 5")
            # Closed, the scene let its folder go.
            checks.expect(not (scene_folder / "quick_start" / "scene.lock").exists(), "the host left the folder's lock")
        missing = scene_folder / "missing.mxscene"
        refused = run([host, missing, 5], cwd=elsewhere, env=env)
        checks.expect(refused.returncode == 1
                      and f'Cannot open the scene file "{missing}": it does not exist.' in refused.stderr,
                      f"the README's host took a missing scene:\n{refused.stdout[-4000:]}{refused.stderr[-4000:]}")
        # A host without a session log (its configuration folder is missing) still names the cause of a refusal on
        # standard error: the line before its own "the session log says why".
        garbage = work / "garbage.mxscene"
        garbage.write_text("not a scene")
        refused = run([host, garbage, 5], cwd=elsewhere, env=dict(env, XDG_CONFIG_HOME=str(work / "no-config")))
        causes = [line for line in refused.stderr.splitlines() if line.startswith("Error: ")]
        checks.expect(refused.returncode == 1 and "Cannot open the scene (the session log says why)." in refused.stderr
                      and any(garbage.name in line for line in causes)
                      and "is not written: its folder does not exist." in refused.stderr,
                      f"the README's host without a log named no cause:\n{refused.stdout[-4000:]}{refused.stderr[-4000:]}")
        for last in ("five", "5x", ""):
            refused = run([host, scene, last], cwd=elsewhere, env=env)
            checks.expect(refused.returncode == 2
                          and f'LAST must be a frame number, not "{last}".' in refused.stderr,
                          f"the README's host took {last!r} for a frame:\n{refused.stdout[-4000:]}{refused.stderr[-4000:]}")
        refused = run([host, scene, -1], cwd=elsewhere, env=env)
        checks.expect(refused.returncode == 1 and "-1" in refused.stderr and not (frames / "000006.mxstate").exists(),
                      f"the README's host ran to frame -1:\n{refused.stdout[-4000:]}{refused.stderr[-4000:]}")
        check_unwritable_folder(host, scene, scene_folder / "quick_start", elsewhere, env, checks)
        check_sanitized_hosts(host, args.sanitized_host, scene, elsewhere, env, checks)
        check_hosts_run_by_another_file(host, prefix / "bin/merix_mpi_run", scene, elsewhere, env,
                                        sanitized=bool(args.host_options or args.python_preload), checks=checks)
        check_file_size_limit(host, scene, frames, elsewhere, env, checks)
        check_read_only_configuration(host, scene, work, elsewhere, env, checks)
    if scene.exists():
        # Built without the sanitizers, the clang hosts run on a sanitizer build's library with its runtime preloaded.
        check_clang_hosts(prefix, scene, work, dict(env, **({"LD_PRELOAD": args.python_preload}
                                                            if args.python_preload else {})), checks)
    if host:
        check_headers_alone(host.parent, prefix, checks)
        here = run([host.parent / "meshes_here"], cwd=elsewhere, env=env)
        checks.expect(here.returncode == 0 and here.stdout.strip() == f"meshes in {prefix}/share/merix/Meshes",
                      f"the engine found no meshes in the prefix:\n{here.stdout[-4000:]}{here.stderr[-4000:]}")
        check_meshes_through_linked_folder(prefix, host.parent / "meshes", work, env, checks)

    program = prefix / "bin/merix_mpi_run"
    if program.exists() and scene.exists():
        mpi = run([program, scene, 0, 1], cwd=elsewhere, env=own_env)
        checks.expect(mpi.returncode == 0 and "Done simulating 1 frames." in mpi.stdout,
                      f"merix_mpi_run failed:\n{mpi.stdout[-4000:]}{mpi.stderr[-4000:]}")
    # Back where it was installed, which the manifest names.
    prefix.rename(first)
    check_uninstall(args.build.resolve(), first, work, checks)
    return report(checks, work)


def report(checks, work):
    for failure in checks.failures:
        print(f"check failed: {failure}")
    if checks.failures:
        print(f"the installed tree is kept in {work}")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("installed package: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
