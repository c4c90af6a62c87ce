"""Builds the Python package fatprobe through CMake: the project is
configured with KV_PYTHON=ON in a folder of its own, the package target
built, and the extension with the analyser module and its siblings copied
into the package, where it loads the module by full path."""

import glob
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(KvFatAnalyser VERSION ([0-9.]+)", f.read()).group(1)


class BuildWithCMake(build_ext):
    def build_extension(self, ext):
        package = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        folder = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        subprocess.run(["cmake", "-S", HERE, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
                        "-DKV_PYTHON=ON", "-DKV_BUILD_TESTS=OFF",
                        "-DPython3_EXECUTABLE=" + sys.executable], check=True)
        build = ["cmake", "--build", folder, "--target", "fatprobe_python_package"]
        if "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["-j", str(os.cpu_count() or 1)]
        subprocess.run(build, check=True)
        built = os.path.join(folder, "python", "fatprobe")
        os.makedirs(package, exist_ok=True)
        for path in glob.glob(os.path.join(built, "_fatprobe*")) + \
                glob.glob(os.path.join(built, "*.dll")):
            shutil.copy2(path, package)


setup(
    version=project_version(),
    packages=["fatprobe"],
    package_dir={"fatprobe": "python/fatprobe"},
    package_data={"fatprobe": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("fatprobe._fatprobe", sources=[])],
    cmdclass={"build_ext": BuildWithCMake},
    zip_safe=False,
)
