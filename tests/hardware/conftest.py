"""Fixtures of the hardware tests."""

import pytest

from velmarin_sequence_generator.hardware import hardware as hw

LOGGER = "velmarin_sequence_generator.hardware.hardware"


@pytest.fixture
def records(log_records):
    """Records of the hardware module's logger (conversion debug records)."""
    return log_records(LOGGER)


@pytest.fixture
def dds():
    """A DDS hardware object without channels, like the system's conversion hardware."""
    return hw.DDSHardware(slots=[])
