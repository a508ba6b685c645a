"""Fixtures of the hardware tests."""

import logging

import pytest

from event_support import DDS, ch, empty_registries, ns, tone
from velmarin_sequence_generator import DeviceRole, SingleToneRFEvent, TESKARDRack
from velmarin_sequence_generator.hardware import hardware as hw

LOGGER = "velmarin_sequence_generator.hardware.hardware"


@pytest.fixture
def records(log_records):
    """Records of the hardware module's logger (conversion debug records)."""
    return log_records(LOGGER)


@pytest.fixture
def hardware_logger():
    """The hardware module's logger, its instance attributes put back as they were after the
    test (a test may replace its cache, its level or its methods), its level cache emptied."""
    logger = logging.getLogger(LOGGER)
    saved = dict(vars(logger))
    yield logger
    for field in set(vars(logger)) - set(saved):
        delattr(logger, field)
    for field, value in saved.items():
        setattr(logger, field, value)
    logger._cache.clear()


@pytest.fixture
def dds():
    """A DDS hardware object without channels, like the system's conversion hardware."""
    return hw.DDSHardware(slots=[])


@pytest.fixture
def rf_system(system):
    """A built system with DDS cards in slots 1 and 3, after one event made on the plain
    path."""
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1, 3])
    system.add_device(rack)
    system.build()
    empty_registries()
    SingleToneRFEvent("warm", ch(DDS[0]), *tone(100.0, 0.0, 40.0), ns(2400.0))
    yield system
    empty_registries()
