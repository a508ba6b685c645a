"""Helpers of the export tests (importable as `export_support`): a built system with a
readout layout, the registry families, and a reader that resolves document references."""

import json
import logging
import operator

import msgpack
import numpy as np
import pytest

from velmarin_sequence_generator import (
    Amp, AmpSpline, ChannelMask, DeviceRole, Event, Freq, FreqSpline, Phase, PhaseSpline, PIDParameter, ReadoutPostprocessingMethod,
    Sequence, System, TESKARDRack, Time,
)
from velmarin_sequence_generator.base.configuration import Configuration
from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.hardware.readout import DataChannel, PlotWindowType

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
    layout = {"pmt": system.readout.create_pmt_channel("pmt", 0), **declare()}
    empty_registries()
    return layout


def declare():
    """Declares the plot windows, the shot channel and the readout channel of build()'s layout on
    the system's current readout, under the same names and so at the same indices, and returns the
    two channels. The system replaces its readout after every export by one that keeps only the
    PMT channels: a script declares its read-out again before each export, as this does."""
    ro = System().readout
    window = ro.create_plot_window("counts")
    histogram = ro.create_plot_window("histogram", PlotWindowType.HISTOGRAM)
    return {
        "shot": ro.create_shot_channel("shot", histogram),
        "bright": ro.create_readout_channel("bright", window, ReadoutPostprocessingMethod.AVERAGE),
    }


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


def readout_channel():
    """A readout channel that the system's current readout declares, for fork conditions: the
    first one declared, or one declared now (an export replaces the readout by one without
    readout channels)."""
    ro = System().readout
    if not ro.readout_channels:
        window = ro.plot_windows.get("results") or ro.create_plot_window("results")
        ro.create_readout_channel("result", window, ReadoutPostprocessingMethod.AVERAGE)
    return next(iter(ro.readout_channels.values()))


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
    """Asserts that every reference of every entry resolves within the document, the read-out
    references into the header (see check_readout_references); returns the count of references
    between entries."""
    check_readout_references(doc)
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


# The keys of readout event entries and fork conditions that name read-out channels, and the
# header list that declares the channels of each.
READOUT_KEYS = {"shot_channel": "shot_channel_names", "timestamp_vector_channel": "vector_channel_names",
                "readout_channel": "readout_channel_names"}


def check_readout_references(doc):
    """Asserts, for a document with a header, that every read-out channel it names is declared in
    the header: the shot channels of PMT and camera FIFO pops, a pop's timestamp vector channel, a
    discriminator's readout channel and the readout channel of every fork condition are positions
    of the header's list of that kind (shot_channel_names, vector_channel_names,
    readout_channel_names), and where the document holds the channel object itself (the dictionary
    of get_main_dict) the list holds the channel's name at its index. Returns the count."""
    header = doc["header"]
    if header is None:
        return 0
    count = 0

    def check(channel, key, where):
        nonlocal count
        names = header[READOUT_KEYS[key]]
        if isinstance(channel, DataChannel):
            index, name = channel._index, channel._name
        else:
            assert not isinstance(channel, (bool, np.bool_)), f"{where} names the read-out channel {channel!r}"
            index, name = operator.index(channel), None
        assert 0 <= index < len(names), f"{where} names {key} {index}, which the header does not declare: {names}"
        assert name is None or names[index] == name, \
            f"{where} names {key} {index} {name!r}, which the header declares as {names[index]!r}"
        count += 1

    for entry in doc["event"]:
        for key in READOUT_KEYS:
            value = entry.get(key)
            for channel in value if isinstance(value, (list, tuple)) else [] if value is None else [value]:
                check(channel, key, f"event {entry}")
    for entry in doc["sequence"]:
        for condition in entry.get("conditions", []):
            check(condition["readout_channel"], "readout_channel", f"fork {entry}")
    return count


def export_state(main):
    """What an export may change: the registries, the numbers and marks of the objects they file,
    the system's readout (the object and its fields) and the main sequence's fields."""
    ro = System().readout
    return (
        [dict(f._instances) for f in FAMILIES], [dict(f._instance_dict) for f in FAMILIES],
        [(o._idx, o._marked) for f in FAMILIES for o in f._instances.values()],
        {k: (list(v) if isinstance(v, (list, set)) else v) for k, v in vars(ro).items()}, ro,
        list(main._sequences), main._ch_mask, main._name, main._idx, main._marked, main._synced, main._main_dict,
        dict(main._last_sync_time._time),
    )


def resolved(doc):
    """The main sequence of a document (in any form) as one nested structure: every reference
    replaced by the entry it names, names left out. Two documents that differ only in their
    numbering or names give the same structure."""
    doc = plain_references(doc)
    first = len(doc["event"])
    referred = {r for entry in doc["sequence"] for r in entry["sequences"]}
    roots = [first + p for p in range(len(doc["sequence"])) if first + p not in referred]

    def value(v):
        if isinstance(v, np.ndarray):
            return v.tolist()
        if isinstance(v, ChannelMask):
            return sorted(v.to_idx_list())
        if isinstance(v, (list, tuple)):
            return [value(x) for x in v]
        if isinstance(v, np.generic):
            return v.item()
        return v

    def expand(space, k):
        _, entry = resolve(doc, space, k)
        out = {}
        for field, v in entry.items():
            if field == "name":
                continue
            ref_space = REFERENCE_KEYS.get(field)
            if ref_space is None or v is None:
                out[field] = value(v)
            elif field in ("freqs", "phases", "amps", "sequences"):
                out[field] = [expand(ref_space, r) for r in v]
            else:
                out[field] = expand(ref_space, v)
        return out

    return [expand("element", r) for r in roots]


def decode_both(seq, header, path):
    """The JSON text and the MessagePack file of one export, both decoded."""
    text = seq.get_json_string(header)
    seq.save_to_msgpack_file(str(path), header)
    return json.loads(text), msgpack.unpackb(path.read_bytes())


# The document checker: per-channel durations computed from a document alone.
#
# A document is read in any of its three forms: the dictionary of `get_main_dict` (references
# are the registered objects, masks are ChannelMask objects, times keep their shapes) or the
# same decoded from the JSON text or the MessagePack file (bare numbers or [number, name],
# lists, and times as flat lists in row-major order). A flat time cannot tell its shape, so
# flat values of different lengths are aligned as numpy aligns the arrays they came from: the
# shorter one, whose length divides the longer one's, repeats along the leading axes.

SEQUENCE_TYPES = ("Sequence", "LinearSequence", "LoopSequence", "ConditionalSequence")


def reference_number(ref):
    """A reference in any form: a bare number, [number, name], or the registered object."""
    if isinstance(ref, JSONexportable):
        ref = ref.to_json_member()
    return ref[0] if isinstance(ref, (list, tuple)) else ref


def channels_of(mask):
    """The channel numbers of an entry's "ch_mask", in any form."""
    if isinstance(mask, ChannelMask):
        mask = mask.to_json_member()
    return sorted(int(c) for c in mask)


def time_value(doc, ref):
    """The nanoseconds of the time entry that `ref` names, as a float array."""
    _, entry = resolve(doc, "time", reference_number(ref))
    value = entry["value"]
    assert value is not None and not (isinstance(value, list) and None in value), f"time {ref} holds {value!r}"
    array = np.asarray(value, dtype=float)
    assert np.all(np.isfinite(array)) and np.all(array >= 0), f"time {ref} holds {value!r}"
    return array


def aligned(a, b, flat):
    """The two durations brought to one shape (numpy broadcasting; see above for flat forms)."""
    if flat and a.ndim == 1 and b.ndim == 1 and a.size and b.size and a.size != b.size:
        if b.size % a.size == 0:
            a = np.tile(a, b.size // a.size)
        elif a.size % b.size == 0:
            b = np.tile(b, a.size // b.size)
    try:
        return np.broadcast_arrays(a, b)
    except ValueError:
        raise AssertionError(f"durations of shapes {a.shape} and {b.shape} do not align") from None


def same_duration(a, b, flat):
    a, b = aligned(np.asarray(a, dtype=float), np.asarray(b, dtype=float), flat)
    return bool(np.allclose(a, b, rtol=0, atol=1e-6))


def is_flat(doc):
    """Whether the document was decoded from a written form (no ChannelMask objects in it)."""
    return not any(isinstance(e.get("ch_mask"), ChannelMask) for e in doc["event"] + doc["sequence"])


def plain_references(doc):
    """The document with every reference as a bare number (what check_references reads)."""
    plain = dict(doc)
    for key in KEYS[1:]:
        plain[key] = [{field: ([reference_number(r) for r in value] if field in ("freqs", "phases", "amps", "sequences")
                               else reference_number(value)) if field in REFERENCE_KEYS and value is not None else value
                       for field, value in entry.items()} for entry in doc[key]]
    return plain


def document_durations(doc, async_channels=(0,)):
    """{channel: duration in ns} of the main sequence on each synchronous channel, computed
    from the document alone, with the document number of the main sequence (the one sequence
    entry that no other entry refers to). Asserts on the way that every sequence's synchronous
    channels end together (the parent counts one duration for all of them), that a loop's
    per-iteration times have one entry per iteration (or one for all of them), and that a
    fork's paths end together on every synchronous channel of the fork."""
    flat = is_flat(doc)
    first = len(doc["event"])
    referred = {reference_number(r) for entry in doc["sequence"] for r in entry["sequences"]}
    roots = [first + p for p in range(len(doc["sequence"])) if first + p not in referred]
    assert len(roots) == 1, f"the sequence entries {roots} are not reached from another sequence"
    memo = {}
    walking = set()

    def add(total, value):
        """Two durations of one channel added: in a written form as a reader aligns flat
        values; in the dictionary (shapes kept) as the channel's clock adds them, numpy's
        broadcast, else the one of fewer axes along the other's leading axes."""
        if total is None:
            return value
        if not flat:
            try:
                np.broadcast_shapes(total.shape, value.shape)
            except ValueError:
                if total.ndim < value.ndim:
                    total = total.reshape(total.shape + (1,) * (value.ndim - total.ndim))
                elif value.ndim < total.ndim:
                    value = value.reshape(value.shape + (1,) * (total.ndim - value.ndim))
        total, value = aligned(total, value, flat)
        return total + value

    def durations(k):
        """{channel: duration} of element number k on its synchronous channels."""
        if k in memo:
            return memo[k]
        assert k not in walking, f"element {k} contains itself"
        walking.add(k)
        key, entry = resolve(doc, "element", k)
        chans = [c for c in channels_of(entry["ch_mask"]) if c not in async_channels]
        if key == "event":
            assert entry["type"] not in SEQUENCE_TYPES, entry
            if "time" in entry and entry["time"] is not None:
                d = time_value(doc, entry["time"])
                if entry.get("slope_time") is not None:
                    for field in ("slope_start_delay", "slope_time", "slope_end_delay"):
                        d = add(d, time_value(doc, entry[field]))
            else:
                assert not chans, f"event {k} ({entry['type']}) has no time on channels {chans}"
                d = np.float64(0)
            result = {c: d for c in chans}
        elif entry["type"] == "ConditionalSequence":
            ends = []
            for r in entry["sequences"]:
                path = reference_number(r)
                end = common_end(path)
                # A channel of the fork that the path does not play on stands still on that branch.
                per_channel = durations(path)
                for c in chans:
                    d = per_channel.get(c, np.float64(0))
                    assert same_duration(d, end, flat), \
                        f"path {path} of fork {k} lasts {d} ns on channel {c} and {end} ns on its others"
                ends.append(end)
            for end in ends[1:]:
                assert same_duration(end, ends[0], flat), f"the paths of fork {k} end at {ends}"
            result = {c: ends[0] if ends else np.float64(0) for c in chans}
        else:
            result = {c: None for c in chans}
            for ref in entry["sequences"]:
                child = reference_number(ref)
                per_channel = durations(child)
                if resolve(doc, "element", child)[0] == "sequence":
                    # A child sequence counts its one duration (its channels end together)
                    # on each of its channels, in the shape they share.
                    end = common_end(child)
                    per_channel = {c: end for c in per_channel}
                for c, d in per_channel.items():
                    assert c in result, f"child {reference_number(ref)} of {k} plays on channel {c} outside its mask"
                    result[c] = add(result[c], d)
            result = {c: np.float64(0) if d is None else d for c, d in result.items()}
            if entry["type"] == "LoopSequence":
                n = entry["iterations"]
                assert isinstance(n, int) and not isinstance(n, bool) and n >= 0, f"loop {k} repeats {n!r} times"
                # A per-iteration axis holds one entry per iteration, or one for all of them.
                for c, d in result.items():
                    if d.ndim == 0:
                        result[c] = d * n
                    else:
                        if flat and d.ndim == 1 and n and d.size != n and d.size % n == 0:
                            d = d.reshape(-1, n)
                        assert d.shape[-1] in (n, 1), f"loop {k} of {n} iterations holds times of shape {d.shape}"
                        result[c] = d.sum(axis=-1) * (n if d.shape[-1] != n else 1)
        walking.discard(k)
        memo[k] = result
        return result

    def common_end(k):
        """The one duration of an element on all its synchronous channels."""
        per_channel = durations(k)
        values = list(per_channel.values())
        end = values[0] if values else np.float64(0)
        for v in values[1:]:
            assert same_duration(v, end, flat), f"the channels of element {k} end at {per_channel}"
            end = aligned(np.asarray(end, dtype=float), np.asarray(v, dtype=float), flat)[0]
        return end

    for p in range(len(doc["sequence"])):
        common_end(first + p)   # every sequence, also one reached only through a fork
    return durations(roots[0]), roots[0]


def check_document(doc, expected, async_channels=(0,)):
    """Asserts that the document's main sequence lasts `expected` ns (a number or per-shot
    array) on every synchronous channel, that every reference resolves and that every fork's
    paths end together. Returns the per-channel durations."""
    check_references(plain_references(doc))
    per_channel, _ = document_durations(doc, async_channels)
    flat = is_flat(doc)
    expected = np.asarray(expected, dtype=float)
    if flat:
        expected = expected.reshape(-1) if expected.ndim else expected
    for c, d in per_channel.items():
        assert same_duration(d, expected, flat), f"channel {c} lasts {d} ns in the document, the clock says {expected}"
    return per_channel


def async_channel_numbers():
    return tuple(System()._async_channels.to_idx_list())


def check_export(main, header=None, path=None):
    """Exports `main` and checks the document in all three forms against `main.get_time()`
    (the MessagePack form only when a file path is given). Returns the dictionary."""
    expected = main.get_time()._value
    chans = async_channel_numbers()
    doc = main.get_main_dict(header)
    check_document(doc, expected, chans)
    check_document(json.loads(main.get_json_string(header)), expected, chans)
    if path is not None:
        main.save_to_msgpack_file(str(path), header)
        check_document(msgpack.unpackb(path.read_bytes()), expected, chans)
    return doc
