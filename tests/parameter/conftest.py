"""Fixtures of the parameter tests."""

import pytest

from velmarin_sequence_generator.hardware.hardware import DDSHardware
from velmarin_sequence_generator.parameter import parameter as pm

FAMILIES = (pm.Freq, pm.Phase, pm.Amp, pm.Time)


@pytest.fixture(autouse=True)
def conversion_hw(monkeypatch):
    """The conversion hardware the parameters convert through: the system's, or, while the
    module has no System bound, a DDS hardware without slots behind a stand-in."""
    if hasattr(pm, "System"):
        return pm.System().get_parameter_conversion_hardware()
    hw = DDSHardware(slots=[])

    class StandIn:
        def get_parameter_conversion_hardware(self):
            return hw

    system = StandIn()
    monkeypatch.setattr(pm, "System", lambda: system, raising=False)
    return hw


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
