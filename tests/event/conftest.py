"""Fixtures of the event tests: a built system and empty registries for each test."""

import logging

import pytest

from event_support import EXPORT_LOGGER, empty_registries
from velmarin_sequence_generator import DeviceRole, System, TESKARDRack
from velmarin_sequence_generator.base.configuration import Configuration


@pytest.fixture
def system():
    """A built system (digital I/O, DDS cards with their ADCs in slots 1 and 3, a quench
    card in slot 2), empty event and parameter registries and post-time tracking on."""
    s = System()
    s.clear()
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1, 3])
    rack.add_quench_cards([2])
    s.add_device(rack)
    s.build()
    empty_registries()
    config = Configuration()
    config.check_post_time = True
    yield s
    config.check_post_time = True
    empty_registries()
    s.clear()


@pytest.fixture
def plain_form():
    """Entries and references in their plain form (no names) for the test."""
    logger = logging.getLogger(EXPORT_LOGGER)
    level = logger.level
    logger.setLevel(logging.INFO)
    yield
    logger.setLevel(level)
