"""The Python package `mosset` as a wheel, built by the project's CMake:

    pip wheel --no-build-isolation --no-index .

uses what Debian installs (python3-setuptools, python3-wheel, cmake,
pybind11-dev and the libraries of scripts/install-deps.sh core). The wheel
carries the extension, its help texts and stubs, and libmosset.so beside
them, where the extension looks first; it needs numpy at run time, which
it does not declare (see below).
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
VERSION = re.search(r"project\(Mosset VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    """Configures and builds the package's targets in build-wheel/."""

    def build_extension(self, ext):
        build = ROOT / "build-wheel"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", f"-DPython3_EXECUTABLE={sys.executable}",
            "-DMOSSET_BUILD_PYTHON=ON",
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(6, os.cpu_count() or 1)))
        subprocess.run(["cmake", "--build", str(build), "-j", jobs, "--target",
                        "mosset_python_package", "mosset"], check=True)
        target = Path(self.get_ext_fullpath(ext.name)).parent
        target.mkdir(parents=True, exist_ok=True)
        package = build / "python" / "mosset"
        for item in package.iterdir():
            if item.name != "__pycache__":
                shutil.copy2(item, target / item.name)
        shutil.copy2(build / "bin" / "libmosset.so", target / "libmosset.so")
        strip = shutil.which("strip")
        if strip:
            for library in [target / "libmosset.so", *target.glob("_mosset*.so")]:
                subprocess.run([strip, "--strip-unneeded", str(library)], check=True)


setup(
    name="mosset",
    version=VERSION,
    description="Mosset's cellular patterns as numpy arrays",
    long_description=(ROOT / "docs" / "python.md").read_text(encoding="utf-8"),
    long_description_content_type="text/markdown",
    license="Proprietary",
    python_requires=">=3.9",
    # numpy is needed at run time but not declared: `pip wheel --no-index`
    # would have to build a wheel of it too (Debian's python3-numpy serves).
    packages=[],
    ext_modules=[Extension("mosset._mosset", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
