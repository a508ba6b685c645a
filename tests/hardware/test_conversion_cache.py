"""The hardware's own conversion cache against an OrderedDict in its place.

A new hardware object's cache keeps the entries its own conversions make compactly and
shows them to a script as a mutable mapping; an OrderedDict put in its place takes the
mapping's own path. Both must hold the same keys (of the same types, zeros of the same
sign), in the same recency order, with the same words, through hits, re-keying hits,
evictions and stores under present keys; and a script's reads and writes through the
mapping interface must behave as on an OrderedDict, before and after further
conversions.
"""

import collections
import copy
import gc
import math
import pickle
import weakref

import numpy as np
import pytest

from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.units import Unit, Units


def describe(x):
    if isinstance(x, tuple):
        return (tuple, tuple(describe(e) for e in x))
    if isinstance(x, (np.ndarray, np.generic)):
        return (type(x), x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, float):
        return (float, x.hex())
    return (type(x), repr(x))


def entries(cache):
    return [(describe(k), describe(v)) for k, v in cache.items()]


GHZ_FLOAT = Unit("GHz", 1.0)
MHZ_INT_FACTOR = Unit("MHz", 1)  # equal name to Units.MHz, another factor


def steps():
    """Conversions, hits that re-key (zero of the other sign, an equal factor of another
    type), bound changes with evictions, refused values, and direct cache calls."""
    return [
        ("to_freq", np.array(100.0), Units.MHz), ("to_freq", np.float64(100.0), Units.MHz),
        ("to_freq", np.array(100), Units.MHz), ("to_freq", np.int64(3), Units.GHz),
        ("to_freq", np.array(0.0), Units.GHz), ("to_freq", np.array(-0.0), GHZ_FLOAT),
        ("to_phase", np.array(0.0), Units.degree), ("to_phase", np.array(-0.0), Units.degree),
        ("to_amp", np.array(50.0), Units.percent), ("to_time", np.array(100.0), Units.ns),
        ("to_time", np.int64(100), Units.ns), ("to_time", np.float64(1.0), Units.us),
        ("to_freq", np.array(100.0), MHZ_INT_FACTOR), ("to_freq", np.array(600.0), Units.MHz),
        ("to_phase", np.array(math.nan), Units.rad), ("to_freq", np.array(1.0), Units.GHz),
        ("store", ("to_freq", np.array(3.0), Units.GHz, np.int32(-7)), None),  # present: keeps its place
        ("store", ("to_amp", np.array(7.0), Units.percent, np.uint16(9)), None),
        ("lookup", ("to_amp", np.array(7), Units.percent), None),
        ("lookup", ("to_amp", np.array(8.0), Units.percent), None),
        ("max", 5, None),
        ("to_freq", np.array(1.0), Units.MHz), ("to_freq", np.array(2.0), Units.MHz),
        ("to_freq", np.array(100.0), Units.MHz), ("to_time", np.array(8.0), Units.ns),
        ("max", 2, None),
        ("to_freq", np.array(5.0), Units.MHz), ("to_freq", np.array(1.0), Units.MHz),
        ("max", 100000, None),
        ("to_phase", np.array(0.0), Units.degree), ("to_phase", np.array(-0.0), Units.degree),
        ("check_freq", np.int32(429496730), Units.MHz), ("check_amp", np.uint16(100), Units.percent),
    ]


@pytest.mark.parametrize("inspect_at", [None, 3, 10, 20], ids=lambda n: f"inspected-after-{n}")
def test_own_cache_matches_an_ordered_dict(inspect_at, records):
    """The same answers, records and cache contents, whether a script looks at the cache
    in between (it then holds its entries in its OrderedDict) or only at the end."""
    own, plain = hw.DDSHardware(slots=[]), hw.DDSHardware(slots=[])
    plain._conversion_cache = collections.OrderedDict()
    results = []
    for hardware in (own, plain):
        records.records.clear()
        trace = []
        for i, step in enumerate(steps()):
            if i == inspect_at and hardware is own:
                assert len(list(hardware._conversion_cache)) == len(hardware._conversion_cache)
            trace.extend(run_one(hardware, step))
        results.append((trace, entries(hardware._conversion_cache), [r.getMessage() for r in records.records]))
    assert results[0] == results[1]
    keys = list(own._conversion_cache)
    phase = [k for k in keys if k[0] == "to_phase"]
    assert len(phase) == 1 and describe(phase[0][1]) == describe(-0.0)  # re-keyed by the last hit
    assert type(own._conversion_cache).__name__ == "ConversionCache"


def run_one(hardware, step):
    method, value, unit = step
    if method == "max":
        hardware._max_cache_size = value
        return []
    try:
        if method == "store":
            result = hardware._cache_conversion(*value)
        elif method == "lookup":
            result = hardware._get_cached_conversion(*value)
        else:
            result = getattr(hardware, method)(value, unit)
    except ValueError as err:
        result = str(err)
    return [(method, describe(result))]


def fill(hardware, values=(1.0, 2.0, 3.0)):
    for v in values:
        hardware.to_freq(np.array(v), Units.MHz)


def key(v):
    return ("to_freq", v, "MHz", 0.001)


def word(v):
    """The frequency word of v MHz."""
    return np.round(np.array(v) * 0.001 * np.uint64(2**32)).astype(np.int32)[()]


@pytest.mark.parametrize("operation, expected_keys, answer", [
    (lambda c: c.pop(key(2.0)), [1.0, 3.0, 4.0], word(2.0)),
    (lambda c: c.popitem(last=False), [2.0, 3.0, 4.0], (key(1.0), word(1.0))),
    (lambda c: c.move_to_end(key(1.0)), [2.0, 3.0, 1.0, 4.0], None),
    (lambda c: c.__delitem__(key(3.0)), [1.0, 2.0, 4.0], None),
    (lambda c: c.__setitem__(key(9.0), np.int32(5)), [1.0, 2.0, 3.0, 9.0, 4.0], None),
    (lambda c: c.__getitem__(key(2.0)), [1.0, 2.0, 3.0, 4.0], word(2.0)),
    (lambda c: c.get(key(7.0), "none"), [1.0, 2.0, 3.0, 4.0], "none"),
    (lambda c: c.setdefault(key(8.0), np.int32(1)), [1.0, 2.0, 3.0, 8.0, 4.0], np.int32(1)),
    (lambda c: c.update({key(6.0): np.int32(2)}), [1.0, 2.0, 3.0, 6.0, 4.0], None),
    (lambda c: key(3.0) in c, [1.0, 2.0, 3.0, 4.0], True),
    (lambda c: list(reversed(c))[0], [1.0, 2.0, 3.0, 4.0], key(3.0)),
    (lambda c: c == collections.OrderedDict((key(v), word(v)) for v in (1.0, 2.0, 3.0)),
     [1.0, 2.0, 3.0, 4.0], True),
    (lambda c: c != {}, [1.0, 2.0, 3.0, 4.0], True),
    (lambda c: len(c), [1.0, 2.0, 3.0, 4.0], 3),
    (lambda c: bool(c), [1.0, 2.0, 3.0, 4.0], True),
    (lambda c: c.clear(), [4.0], None),
    (lambda c: type(c.copy()), [1.0, 2.0, 3.0, 4.0], collections.OrderedDict),
], ids=["pop", "popitem", "move_to_end", "del", "set", "get-item", "get", "setdefault", "update", "in",
        "reversed", "eq", "ne", "len", "bool", "clear", "copy"])
def test_mapping_operations_act_as_on_an_ordered_dict(operation, expected_keys, answer):
    """Each operation gives what it gives on an OrderedDict holding the same entries, and
    the conversion after it sees the cache as the operation left it."""
    results = []
    for make in (None, collections.OrderedDict):
        hardware = hw.DDSHardware(slots=[])
        if make:
            hardware._conversion_cache = make()
        fill(hardware)
        got = operation(hardware._conversion_cache)
        hardware.to_freq(np.array(4.0), Units.MHz)
        results.append((describe(got) if not isinstance(got, type) else got,
                        [k[1] for k in hardware._conversion_cache], entries(hardware._conversion_cache)))
    assert results[0] == results[1]
    assert results[0][1] == expected_keys
    assert results[0][0] == (describe(answer) if not isinstance(answer, type) else answer)


def test_views_and_iterators_follow_the_cache():
    hardware = hw.DDSHardware(slots=[])
    keys = hardware._conversion_cache.keys()  # taken while empty
    fill(hardware, (1.0,))
    assert [k[1] for k in keys] == [1.0]
    items = hardware._conversion_cache.items()
    fill(hardware, (2.0,))
    assert [k[1] for k, _ in items] == [1.0, 2.0]
    it = iter(hardware._conversion_cache)
    next(it)
    fill(hardware, (3.0,))
    with pytest.raises(RuntimeError, match="mutated during iteration"):
        next(it)
    assert isinstance(hardware._conversion_cache, collections.abc.MutableMapping)
    assert hardware._conversion_cache == {key(v): word(v) for v in (1.0, 2.0, 3.0)}


def test_arrays_and_script_keys_share_the_cache_with_single_values(dds):
    """Entries the compact form cannot hold (an array value, a script's key) join the
    others in recency order; clearing returns to an empty cache."""
    fill(dds, (1.0,))
    dds.to_amp(np.array([50.0, 100.0]), Units.percent)
    fill(dds, (2.0, 1.0))
    dds._conversion_cache[("mine",)] = "x"
    fill(dds, (3.0,))
    keys = list(dds._conversion_cache)
    assert [k[1] if len(k) == 4 else k for k in keys] == [((2,), "<f8", np.array([50.0, 100.0]).tobytes()), 2.0, 1.0,
                                                        ("mine",), 3.0]
    assert dds.to_amp(np.array([50.0, 100.0]), Units.percent).tolist() == [8192, 16383]
    dds._conversion_cache.clear()
    assert len(dds._conversion_cache) == 0 and dds._conversion_cache == {}
    fill(dds, (5.0, 6.0))
    assert [k[1] for k in dds._conversion_cache] == [5.0, 6.0]


def test_a_hit_returns_a_new_word_and_the_cache_keeps_its_own(dds):
    first = dds.to_freq(np.array(100.0), Units.MHz)
    second = dds.to_freq(np.array(100.0), Units.MHz)
    assert first == second == 429496730 and type(second) is np.int32 and first is not second
    stored = dds._conversion_cache[key(100.0)]
    assert stored is not first and stored is not second and stored == first


def test_copies_and_pickles_of_hardware_keep_the_entries(dds):
    fill(dds, (1.0, 2.0))
    for clone in (copy.copy(dds), copy.deepcopy(dds), pickle.loads(pickle.dumps(dds))):
        assert entries(clone._conversion_cache) == entries(dds._conversion_cache)
        assert clone.to_freq(np.array(2.0), Units.MHz) == word(2.0)
    assert repr(dds._conversion_cache).startswith("OrderedDict(")


def test_the_cache_is_collected_with_its_hardware():
    hardware = hw.DDSHardware(slots=[])
    fill(hardware)
    hardware._conversion_cache[("self",)] = hardware  # a cycle through the cache
    cache_ref, hw_ref = weakref.ref(hardware._conversion_cache), weakref.ref(hardware)
    del hardware
    gc.collect()
    assert cache_ref() is None and hw_ref() is None


def test_the_cache_type_is_not_made_by_scripts(dds):
    with pytest.raises(TypeError):
        type(dds._conversion_cache)()
    with pytest.raises(TypeError):
        hash(dds._conversion_cache)


@pytest.mark.parametrize("max_size", [1, 7, 64])
def test_long_runs_of_hits_stores_and_evictions_match_an_ordered_dict(max_size):
    """Thousands of conversions of values drawn from a pool a little larger than the
    cache, in several units and conversions: the same words and the same entries in
    the same order as an OrderedDict in the cache's place, at every size of the index."""
    rng = np.random.default_rng(max_size)
    pool = [float(v) for v in rng.uniform(1.0, 300.0, size=max_size * 3 + 5)]
    calls = [("to_freq", Units.MHz), ("to_freq", Units.kHz), ("to_amp", Units.percent), ("to_phase", Units.degree),
             ("to_time", Units.ns)]
    own, plain = hw.DDSHardware(slots=[]), hw.DDSHardware(slots=[])
    plain._conversion_cache = collections.OrderedDict()
    for hardware in (own, plain):
        hardware._max_cache_size = max_size
    for i in range(3000):
        method, unit = calls[int(rng.integers(len(calls)))]
        value = np.array(pool[int(rng.integers(len(pool)))])
        got = [describe(getattr(h, method)(value, unit)) for h in (own, plain)]
        assert got[0] == got[1], i
        if i % 500 == 499:  # looked at now and then: a look keeps the entries in the mapping
            assert entries(own._conversion_cache) == entries(plain._conversion_cache), i
            own._conversion_cache.clear()
            plain._conversion_cache.clear()
    assert entries(own._conversion_cache) == entries(plain._conversion_cache)
    assert len(own._conversion_cache) == min(max_size, len(plain._conversion_cache))
