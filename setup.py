"""Builds the Python package merix for pip: `pip install --no-build-isolation .` (in a virtual environment made with
--system-site-packages, so that NumPy comes from the system).

The package is built by CMake in the release preset's folder (build/release, shared with the main job; MERIX_JOBS
compile jobs, else one per processor) and installed from there with its library and display meshes inside it: the
package folder holds the loader `_merixpy`, the module's library, libMerixCore and Meshes/, and finds them beside
itself. The top-level module `_merixpy` names the same module."""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

ROOT = pathlib.Path(__file__).resolve().parent
BUILD = ROOT / "build" / "release"


def version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(Merix VERSION ([0-9.]+)", text).group(1)


def run(command):
    print(" ".join(str(word) for word in command), flush=True)
    subprocess.run([str(word) for word in command], cwd=ROOT, check=True)


class BuildWithCMake(build_py):
    """Configures and builds the release preset's module, installs the package's files into a staging prefix and
    copies them into the build's library folder."""

    def run(self):
        jobs = os.environ.get("MERIX_JOBS") or str(os.cpu_count() or 1)
        run(["cmake", "--preset", "release"])
        run(["cmake", "--build", "--preset", "release", "--target", "_merixpy", "--parallel", jobs])
        with tempfile.TemporaryDirectory(prefix="merix-package-") as staging:
            for component in ("Python", "PythonBundle"):
                run(["cmake", "--install", BUILD, "--component", component, "--prefix", staging])
            # The folder that holds the package, wherever MERIX_INSTALL_PYTHONDIR puts it below the prefix.
            installed = next(pathlib.Path(staging).rglob("merix/__init__.py")).parent.parent
            # A wheel holds no symbolic links: the library is kept once, under the name the module loads.
            for link in sorted(p for p in installed.rglob("*") if p.is_symlink()):
                os.replace(link.resolve(), link)
            target = pathlib.Path(self.build_lib)
            for path in installed.iterdir():
                destination = target / path.name
                if path.is_dir():
                    shutil.rmtree(destination, ignore_errors=True)
                    shutil.copytree(path, destination)
                else:
                    target.mkdir(parents=True, exist_ok=True)
                    shutil.copy2(path, destination)


class BinaryDistribution(Distribution):
    """The package holds compiled libraries: its wheel is for this interpreter and platform."""

    def has_ext_modules(self):
        return True

    def has_pure_modules(self):
        # The package is listed nowhere for setuptools (CMake lays it out): build_py must run all the same.
        return True


# setuptools writes its own files there and refuses a folder that does not exist.
(ROOT / "build" / "python").mkdir(parents=True, exist_ok=True)

setup(
    name="merix",
    version=version(),
    description="Merix: a particle-based fluid simulation engine (SPH liquids, snow, solids, sensors, rendering)",
    python_requires="==3.11.*",
    packages=[],
    py_modules=[],
    distclass=BinaryDistribution,
    cmdclass={"build_py": BuildWithCMake},
    options={"build": {"build_base": "build/python"}, "egg_info": {"egg_base": "build/python"}},
    zip_safe=False,
)
