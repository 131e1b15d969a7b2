"""Builds and installs zelkparser: `pip install .` here, or `pip wheel .`.

The version is read from the top-level CMakeLists.txt, where it is written
once for the library and everything shipped with it. The compiled extension
needs Python's headers (Debian: python3-dev) and nothing else; it is left out,
with a warning, where it cannot be compiled, and the package then runs on
its ctypes path."""

import os
import re
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))


def version():
    cmake = os.path.join(HERE, "..", "..", "CMakeLists.txt")
    if os.path.exists(cmake):
        with open(cmake, encoding="utf-8") as f:
            found = re.search(r"project\(\s*ZelkParser\s+VERSION\s+([0-9][0-9.]*)", f.read())
        if found:
            return found.group(1)
        sys.exit(f"no project(ZelkParser VERSION ...) in {cmake}")
    # A source distribution carries the version it was made with.
    info = os.path.join(HERE, "PKG-INFO")
    if os.path.exists(info):
        with open(info, encoding="utf-8") as f:
            found = re.search(r"^Version:\s*(\S+)", f.read(), re.M)
        if found:
            return found.group(1)
    sys.exit("cannot tell the version: neither the project's CMakeLists.txt nor a PKG-INFO is here")


class optional_build_ext(build_ext):
    """The extension is a speed-up: a failed compile leaves the ctypes path."""

    def run(self):
        try:
            super().run()
        except Exception as e:  # noqa: BLE001 - any compiler failure
            self.warn(f"the compiled extension is left out ({e}); zelkparser runs on ctypes")

    def build_extension(self, ext):
        try:
            super().build_extension(ext)
        except Exception as e:  # noqa: BLE001
            self.warn(f"the compiled extension is left out ({e}); zelkparser runs on ctypes")


setup(
    name="zelkparser",
    version=version(),
    description="Messages of the binary command protocol, through the ZelkParser library",
    license="See LICENSE in the project",
    python_requires=">=3.9",
    packages=["zelkparser"],
    package_data={"zelkparser": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("zelkparser._ext", ["zelkparser/_ext.c"], optional=True)],
    cmdclass={"build_ext": optional_build_ext},
    zip_safe=False,
)
