"""Helpers of the event tests (importable as `event_support`): the channels of the
fixture's system and the document form of entries."""

import enum

import numpy as np

from velmarin_sequence_generator import (
    Amp, AmpSpline, ChannelMask, Event, Freq, FreqSpline, Phase, PhaseSpline, Time, Units,
)
from velmarin_sequence_generator.base.jsonexportable import JSONexportable

EXPORT_LOGGER = "velmarin_sequence_generator.base.jsonexportable"

# Global channels of the fixture's system: 0 the readout, then the rack's hardware.
READOUT, DIO = 0, 1
DDS = [2, 3, 4, 5]             # slot 1, channels 0..3
DDS_SLOT3 = [6, 7, 8, 9]       # slot 3
DDS_ADC = [10, 11]             # slot 1, ADC index 0 and 1
DDS_ADC_SLOT3 = [12, 13]
QUENCH = list(range(14, 22))   # slot 2

FAMILIES = (Event, Time, Freq, Phase, Amp, FreqSpline, PhaseSpline, AmpSpline)


def ch(n):
    return ChannelMask([n])


def empty_registries():
    for family in FAMILIES:
        family.clear()


def document_value(v):
    """A content value as the document writer writes it (what a test compares)."""
    if isinstance(v, JSONexportable):
        member = v.to_json_member()
        return list(member) if isinstance(member, tuple) else member
    if isinstance(v, np.ndarray):
        return v.ravel().tolist()
    if isinstance(v, enum.Enum):
        return v.value
    if isinstance(v, np.generic):
        return v.item()
    if isinstance(v, ChannelMask):
        return list(v.to_json_member())
    if isinstance(v, (list, tuple)):
        return [document_value(x) for x in v]
    if isinstance(v, dict):
        return {k: document_value(x) for k, x in v.items()}
    if hasattr(v, "to_json") and hasattr(v, "_index"):
        return v.to_json()
    return v


def entry(event):
    """The event's entry in the document."""
    return {k: document_value(v) for k, v in event.to_json().items()}


def ns(value, name=""):
    return Time(value, Units.ns, name)


def tone(freq_mhz=100.0, phase_deg=0.0, amp_pct=50.0):
    return Freq(freq_mhz, Units.MHz), Phase(phase_deg, Units.degree), Amp(amp_pct, Units.percent)
