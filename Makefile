# Set-up, build and test from nothing: `make demo` and `make test` do it all.
# BUILD_DIR may be overridden to keep several build trees side by side, CMAKE_ARGS adds
# configure options to a new build tree (CMAKE_ARGS=-DVSG_PORTABLE=OFF: the system compiler).

SHELL := /bin/bash
VENV ?= .venv
BUILD_DIR ?= build/dev
PY := $(VENV)/bin/python
PYTEST_ARGS ?=
CMAKE_ARGS ?=

# zig keeps the C++ runtime it builds for the target in its cache. Each build tree keeps
# its own, so that builds of several trees at once never wait on each other's cache locks.
export ZIG_GLOBAL_CACHE_DIR ?= $(abspath $(BUILD_DIR))/zig-cache

# Python 3.13 (the default build, not the free-threaded one): on PATH, else from pyenv's version folders.
PYTHON313 := $(shell for p in python3.13 $$HOME/.pyenv/versions/3.13*/bin/python3.13; do \
	if "$$p" -c 'import sys, sysconfig; sys.exit(sys.version_info[:2] != (3, 13) or bool(sysconfig.get_config_var("Py_GIL_DISABLED")))' >/dev/null 2>&1; then echo "$$p"; break; fi; done)

.PHONY: all build test demo bench wheel clean

all: build

$(PY):
	@if [ -z "$(PYTHON313)" ]; then \
		echo "error: Python 3.13 (default build) not found (looked for python3.13 on PATH and under ~/.pyenv/versions/3.13*/bin)." >&2; \
		echo "Install Python 3.13 and run make again." >&2; exit 1; fi
	"$(PYTHON313)" -m venv $(VENV)

# Build and runtime dependencies come from pyproject.toml, tools from the list below; the stamp
# re-runs pip when either changes.
$(VENV)/.deps-stamp: pyproject.toml Makefile | $(PY)
	$(PY) -c 'import tomllib; d = tomllib.load(open("pyproject.toml", "rb")); \
	print("\n".join(d["build-system"]["requires"] + d["project"]["dependencies"] \
	+ d["project"]["optional-dependencies"]["test"] + ["cmake", "ninja", "wheel", "auditwheel"]))' > $(VENV)/requirements.txt
	$(PY) -m pip install --disable-pip-version-check -q -r $(VENV)/requirements.txt
	touch $@

$(BUILD_DIR)/build.ninja: $(VENV)/.deps-stamp CMakeLists.txt toolchain/zig.cmake
	$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja \
		-DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
		-DCMAKE_BUILD_TYPE=Release \
		-DPython_EXECUTABLE=$(abspath $(PY)) $(CMAKE_ARGS)

# The venv's Python imports the package from the build tree as an installed, editable
# distribution (metadata and a path entry, see toolchain/develop.py): no PYTHONPATH needed.
build: $(BUILD_DIR)/build.ninja
	$(VENV)/bin/cmake --build $(BUILD_DIR)
	$(PY) toolchain/develop.py $(BUILD_DIR)

test: build
	$(PY) -m pytest $(PYTEST_ARGS)

demo: build
	$(PY) examples/demo.py

bench: build
	$(PY) bench/run.py
	$(PY) bench/export.py

# A wheel through the regular packaging path (scikit-build-core), then tagged with the glibc
# its module is built for (manylinux_<major>_<minor>), checked against the built file.
wheel: $(VENV)/.deps-stamp
	rm -rf build/wheel-out
	$(PY) -m pip wheel --no-build-isolation --no-deps -w build/wheel-out .
	$(PY) toolchain/tag_wheel.py build/wheel-out/*.whl
	mkdir -p dist && mv build/wheel-out/*.whl dist/

clean:
	rm -rf build dist
