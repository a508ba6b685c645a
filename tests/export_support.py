"""Helpers of the export tests (importable as `export_support`): a built system with a
readout layout, the registry families, and a reader that resolves document references."""

import json
import logging

import msgpack
import pytest

from velmarin_sequence_generator import (
    Amp, AmpSpline, DeviceRole, Event, Freq, FreqSpline, Phase, PhaseSpline, PIDParameter, ReadoutPostprocessingMethod,
    Sequence, System, TESKARDRack, Time,
)
from velmarin_sequence_generator.base.configuration import Configuration
from velmarin_sequence_generator.hardware.readout import PlotWindowType

EXPORT_LOGGER = "velmarin_sequence_generator.base.jsonexportable"
SEQUENCE_LOGGER = "velmarin_sequence_generator.sequence.sequence"
FAMILIES = (Freq, Phase, Amp, FreqSpline, PhaseSpline, AmpSpline, Time, Event, Sequence, PIDParameter)
KEYS = ["header", "freq", "phase", "amp", "freq_spline_parameter", "phase_spline_parameter", "amp_spline_parameter",
        "time", "event", "sequence", "dds_pid_parameter"]

# Global channels of build(): 0 the readout, 1 the DIO, 2-5 DDS slot 1, 6-7 its ADCs.
DIO, DDS = 1, [2, 3, 4, 5]


def empty_registries():
    for family in FAMILIES:
        family.clear()


def build(system, racks=1):
    """A built system of `racks` racks (the first MAIN) with DDS cards in slot 1, and a readout
    layout: a PMT channel 0, a shot channel in a histogram window, a readout channel."""
    system.clear()
    for i in range(racks):
        rack = TESKARDRack("main" if i == 0 else f"rack{i}", DeviceRole.MAIN if i == 0 else DeviceRole.SUBORDINATE)
        rack.add_dds_cards([1])
        system.add_device(rack)
    system.build()
    ro = system.readout
    window = ro.create_plot_window("counts")
    histogram = ro.create_plot_window("histogram", PlotWindowType.HISTOGRAM)
    layout = {
        "pmt": ro.create_pmt_channel("pmt", 0),
        "shot": ro.create_shot_channel("shot", histogram),
        "bright": ro.create_readout_channel("bright", window, ReadoutPostprocessingMethod.AVERAGE),
    }
    empty_registries()
    return layout


@pytest.fixture
def layout():
    """A built one-rack system with a readout layout (see build), empty registries, post-time
    tracking on and the plain form; the system, the registries and the form are put back after
    the test. Test modules import it."""
    system = System()
    logger = logging.getLogger(EXPORT_LOGGER)
    level = logger.level
    Configuration().check_post_time = True
    channels = build(system)
    set_form(False)
    yield channels
    logger.setLevel(level)
    empty_registries()
    system.clear()


def set_form(debug):
    logging.getLogger(EXPORT_LOGGER).setLevel(logging.DEBUG if debug else logging.INFO)


def resolve(doc, space, k):
    """The entry that number k of an index space names: (list key, entry)."""
    first, second = {"freq": ("freq", "freq_spline_parameter"), "phase": ("phase", "phase_spline_parameter"),
                     "amp": ("amp", "amp_spline_parameter"), "time": ("time", None),
                     "element": ("event", "sequence"), "pid": ("dds_pid_parameter", None)}[space]
    n = len(doc[first])
    if 0 <= k < n:
        return first, doc[first][k]
    if second is not None and 0 <= k - n < len(doc[second]):
        return second, doc[second][k - n]
    raise AssertionError(f"{space} reference {k} resolves to no entry")


def number(ref):
    """A reference in either form: a bare number, or [number, name]."""
    return ref[0] if isinstance(ref, list) else ref


# The content keys that hold references, and the index space each refers into.
REFERENCE_KEYS = {"time": "time", "freq": "freq", "phase": "phase", "amp": "amp", "freqs": "freq",
                  "phases": "phase", "amps": "amp", "sequences": "element", "pid_ref": "pid",
                  "slope_time": "time", "slope_start_delay": "time", "slope_end_delay": "time"}


def check_references(doc):
    """Asserts that every reference of every entry resolves within the document; returns the count."""
    count = 0
    for key in KEYS[1:]:
        for entry in doc[key]:
            for field, value in entry.items():
                space = REFERENCE_KEYS.get(field)
                if space is None or value is None:
                    continue
                refs = value if field in ("freqs", "phases", "amps", "sequences") else [value]
                for ref in refs:
                    resolve(doc, space, number(ref))
                    count += 1
    return count


def decode_both(seq, header, path):
    """The JSON text and the MessagePack file of one export, both decoded."""
    text = seq.get_json_string(header)
    seq.save_to_msgpack_file(str(path), header)
    return json.loads(text), msgpack.unpackb(path.read_bytes())


def channel_time(doc, ref, ch):
    """The time in ns that element `ref` (a reference into the element space) lasts on channel
    `ch`, read from the document alone: an event's time, a sequence's children added up."""
    kind, entry = resolve(doc, "element", number(ref))
    if ch not in entry["ch_mask"]:
        return 0.0
    if kind == "event":
        return resolve(doc, "time", number(entry["time"]))[1]["value"]
    return sum(channel_time(doc, child, ch) for child in entry["sequences"])
