"""Shared fixtures: a fresh interpreter for scenarios that depend on process state."""

import os
import subprocess
import sys
import textwrap

import logging

import pytest

from support import LogCollector

# Fixtures shared by the export tests (the built system with its readout layout).
pytest_plugins = ["export_support"]


class SnippetResult:
    def __init__(self, proc):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr


def _run(code, *, check=True, env=None):
    code = textwrap.dedent(code)
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=full_env, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"snippet failed ({proc.returncode}):\n{code}\n--- stderr ---\n{proc.stderr}")
    return SnippetResult(proc)


@pytest.fixture
def run_snippet():
    """Run Python code in a fresh interpreter; returns an object with stdout/stderr/returncode."""
    return _run


@pytest.fixture
def log_records():
    """log_records(name) collects the records of that logger, its own level opened to DEBUG
    for the test (package loggers do not propagate once logging is configured)."""
    opened = []

    def collect(name):
        logger = logging.getLogger(name)
        handler = LogCollector()
        opened.append((logger, handler, logger.level))
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        return handler

    yield collect
    for logger, handler, level in reversed(opened):
        logger.removeHandler(handler)
        logger.setLevel(level)


@pytest.fixture
def system():
    """The one System, emptied through its public clear() before and after the test."""
    from velmarin_sequence_generator.hardware.system import System

    s = System()
    s.clear()
    yield s
    s.clear()


@pytest.fixture
def dds_rack(system):
    """The one System built with a single MAIN rack that has DDS cards in slot 1; yields
    the rack."""
    from velmarin_sequence_generator.hardware.device import DeviceRole, TESKARDRack

    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    system.add_device(rack)
    system.build()
    yield rack
