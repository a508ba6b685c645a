"""Fixtures of the parameter tests."""

import pytest

from velmarin_sequence_generator.parameter import parameter as pm

FAMILIES = (pm.Freq, pm.Phase, pm.Amp, pm.Time)


@pytest.fixture
def conversion_hw():
    """The system's conversion hardware, through which every parameter converts."""
    return pm.System().get_parameter_conversion_hardware()


@pytest.fixture
def registries():
    """Empty registries of the four families for the test (public clear calls)."""
    for cls in FAMILIES:
        cls.clear()
    yield
    for cls in FAMILIES:
        cls.clear()


@pytest.fixture
def conversion_records(log_records):
    return log_records("velmarin_sequence_generator.hardware.hardware")
