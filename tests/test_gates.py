"""The module is built for one interpreter: the default (GIL) build of CPython 3.13, with the
pybind11 series it is tested with. The gates stand in the packaging and build files; the
built file keeps to the default thread-local storage model, so it loads however late it is
opened."""

import pathlib
import re
import subprocess
import tomllib

import velmarin_sequence_generator as vsg

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_packaging_admits_cpython_3_13_and_one_pybind11_series():
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())
    assert project["project"]["requires-python"] == ">=3.13,<3.14"
    assert "pybind11>=3.1,<3.2" in project["build-system"]["requires"]


def test_build_refuses_other_interpreters_and_pybind11_series():
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert "find_package(Python 3.13...<3.14 REQUIRED" in cmake
    # A free-threaded interpreter is refused by its configuration variable.
    assert "Py_GIL_DISABLED" in cmake and re.search(r'NOT VSG_PYTHON_FREE_THREADED STREQUAL "0"\)\s*\n\s*message\(FATAL_ERROR', cmake)
    assert "find_package(pybind11 3.1 CONFIG REQUIRED)" in cmake
    assert re.search(r"NOT pybind11_VERSION VERSION_LESS 3\.2\)\s*\n\s*message\(FATAL_ERROR", cmake)
    # The sources stop too, should a build get past the configuration.
    gate = (ROOT / "src" / "support" / "cpython_compat.hpp").read_text()
    assert "PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000" in gate
    assert "#ifdef Py_GIL_DISABLED\n#error" in gate


def test_built_file_uses_the_default_thread_local_storage_model():
    assert not [p for p in (ROOT / "src").rglob("*.[ch]pp") if "tls_model" in p.read_text()]
    dynamic = subprocess.run(["readelf", "-d", vsg.__file__], capture_output=True, text=True, check=True).stdout
    assert "STATIC_TLS" not in dynamic
