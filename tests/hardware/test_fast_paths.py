"""Single values computed in C++ give exactly what numpy gives.

The conversions and checks compute single float64 and int64 values (0-d arrays and
numpy scalars) in C++, and run the object's own cache methods directly. These tests
hold them against the documented algorithm written here with numpy, over tables of
values (ties, signed zeros, NaN, infinities, subnormals, huge values, values at and
beyond each word bound) in every unit, with the DDS and Quench constants and in every
value form; and hold the cache, the debug records and the attribute lookups against
the general path that overridden methods take.
"""

import collections
import logging
import math
import warnings

import numpy as np
import pytest

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.units import Unit, Units

LOGGER = "velmarin_sequence_generator.hardware.hardware"
B25 = " " * 25
B21 = " " * 21

# Word conversions: step constant, word type, lowest and highest word (phase: none,
# it is taken modulo one turn), label.
WORDS = {
    "to_freq": ("_freq_res_steps", np.int32, -2**31, 2**31 - 1, "Frequency"),
    "to_amp": ("_amp_res_steps", np.uint16, 0, 65535, "Amplitude"),
    "to_phase": ("_phase_res_steps", np.uint16, None, None, "Phase"),
}
UNITS = {
    "to_freq": [Units.GHz, Units.MHz, Units.kHz, Units.Hz, Unit("MHz", np.float64(1e-3)), Unit("negMHz", -1e-3),
                Unit("huge", 2**60 + 1), Unit("zero", 0.0)],
    "to_amp": [Units.percent, Unit("fraction", 1), Unit("permille", 1e-3)],
    "to_phase": [Units.rad, Units.degree, Unit("turn", 1)],
    "to_time": [Units.ns, Units.us, Units.ms, Units.s, Unit("tick", 8), Unit("ps", 1e-3)],
}
KINDS = [hw.DDSHardware, hw.QuenchHardware]


class OddConstants(hw.DDSHardware):
    """Constants of other values and types: float step counts, a turn of 1000 steps
    (so the remainder of a turn is not the word's own wrap), a 2.5 ns quantum."""
    _freq_res_steps = 2.0**32
    _amp_res_steps = np.uint64(16383)
    _phase_res_steps = np.uint32(1000)
    _time_resolution_ns = 2.5


class WideConstants(hw.DDSHardware):
    """A turn wider than the phase word, a numpy float quantum, an int step count."""
    _amp_res_steps = 16383
    _phase_res_steps = np.uint64(2**20)
    _time_resolution_ns = np.float64(8.0)


class IntQuantum(hw.DDSHardware):
    """An integer quantum: the nanoseconds come out as integers."""
    _time_resolution_ns = 8

# Positions in machine steps (ticks for time) around which values are taken: halves
# (ties), signs, each word bound and one step or half a step beyond it.
STEP_POINTS = {
    "to_freq": [0.5, 1.5, 2.5, -0.5, -1.5, -2.5, 12.5, 13.5, 1e6 + 0.5, -2**31, -2**31 - 0.5, -2**31 - 1,
                -2**31 + 0.5, 2**31 - 1, 2**31 - 0.5, 2**31 - 1.5, 2**31, 2**53, 2**63],
    "to_amp": [0.5, 1.5, 2.5, -0.5, -0.49, -1, 8191.5, 16383, 65534.5, 65535, 65535.5, 65536, 2**31],
    "to_phase": [0.5, 1.5, -0.5, -1.5, 16384, 32767.5, 65535, 65535.5, 65536, 65536.5, -65536, 2**40 + 0.5, 2**60],
    "to_time": [0.5, 1.5, 2.5, -0.5, -0.49, -1, 12.5, 2**53 + 1, 2**63 + 2**11, 2**64 - 2**11, 2**64, 2**65],
}
SPECIAL = [0.0, -0.0, 5e-324, -5e-324, 1e-310, 2.2250738585072014e-308, 1e-300, 1e300, -1e300,
           1.7976931348623157e308, math.nan, math.inf, -math.inf, 0.1, 100.0, 450.0, 1e-3]
INTEGERS = [0, 1, -1, 7, 100, 400, 2**31, -2**31, 2**53 + 1, 2**62, 2**63 - 1, -2**63]


def steps_per_unit(hardware, method, unit):
    """Machine steps (ticks) per unit, as a float: where the step points lie."""
    if method == "to_time":
        return float(unit.value) / hardware._time_resolution_ns
    return float(unit.value) * float(getattr(hardware, WORDS[method][0]))


def values_for(hardware, method, unit):
    factor = steps_per_unit(hardware, method, unit)
    values = list(SPECIAL)
    if factor not in (0.0,) and math.isfinite(factor):
        for s in STEP_POINTS[method]:
            x = s / factor
            values += [x, np.nextafter(x, math.inf), np.nextafter(x, -math.inf)]
    return [float(v) for v in values]


def forms(x):
    """The single-value forms a float takes (arrays run the general path, for reference)."""
    with np.errstate(over="ignore"):
        narrow = np.float32(x)
    out = [np.array(x), np.float64(x), np.array(x, dtype=">f8"), narrow, np.array([x, -x])]
    if math.isfinite(x) and x == int(x):
        out += integer_forms(int(x))
    return out


def integer_forms(n):
    out = []
    if -2**63 <= n < 2**63:
        out += [np.int64(n), np.array(n)]
    if -2**31 <= n < 2**31:
        out.append(np.int32(n))
    if 0 <= n < 2**16:
        out.append(np.uint16(n))
    if 0 <= n < 2**64:
        out.append(np.uint64(n))
    return out


# --- the documented algorithm, written with numpy --------------------------------------

def limits(lo, hi, unit):
    """The sentence a refusal adds: the word's limits in the unit (none for a unit whose
    factor is zero or not finite)."""
    factor = float(unit.value)
    if factor == 0 or not np.isfinite(factor):
        return ""
    return f" It holds {lo / factor} {unit.name} to {hi / factor} {unit.name}."


def reference(hardware, method, value, unit):
    """(word, debug record text or None) as the documented conversion gives them; its
    refusal as a ValueError. The back-conversion runs again for the record, as the
    record's argument is the back-conversion called anew."""
    if method == "to_time":
        resolution = hardware._time_resolution_ns
        rounded = np.round(value * unit.value / resolution)
        if not np.all((rounded >= 0) & (rounded < 2.0**64)):
            raise ValueError(f"Time {value} {unit.name} does not fit the machine word (0 to 18446744073709551615 ticks)!"
                             + limits(0.0, float(2**64 - 1) * float(resolution), unit))
        v = rounded.astype(np.uint64) * resolution
        back = lambda: v / unit.value  # noqa: E731
        label = "Time"
    else:
        attr, word, lo, hi, label = WORDS[method]
        steps = getattr(hardware, attr)
        rounded = np.round(value * unit.value * steps)
        if lo is None:
            if not np.all(np.isfinite(rounded)):
                raise ValueError(f"Phase {value} {unit.name} is not a finite value!")
            rounded = np.mod(rounded, steps)
        elif not np.all((rounded >= lo) & (rounded <= hi)):
            raise ValueError(f"{label} {value} {unit.name} does not fit the machine word ({lo} to {hi} steps)!"
                             + limits(lo / float(steps), hi / float(steps), unit))
        v = rounded.astype(word)
        back = lambda: v / unit.value / steps  # noqa: E731
    record = None
    if np.any(back() != value):
        fmt = "%s %s %s rounded to %s %s!" if value.shape == () else "%s \n%s\n %s rounded to \n%s\n %s!"
        record = fmt % (label, value, unit.name, back(), unit.name)
    return v, record


def outcome(call):
    """What a call gives (its result or its exception) and the warnings it emits."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = call()
        except Exception as err:  # noqa: BLE001 - compared below
            result = err
    return result, [(w.category, str(w.message)) for w in caught]


def describe(x):
    """A comparable account of a value: its type and exact contents."""
    if isinstance(x, BaseException):
        return (type(x), str(x))
    if isinstance(x, (tuple, list)):
        return (type(x), tuple(describe(e) for e in x))
    if isinstance(x, (np.ndarray, np.generic)):
        return (type(x), x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, float):
        return (type(x), x.hex())
    return (type(x), repr(x))


ERRSTATES = {"default": {}, "warn": {"all": "warn"}, "raise": {"all": "raise"}}


def expected_key(method, value, unit):
    """The documented cache key: a single value computing as a double by float(value),
    anything else by its shape, element type and bytes."""
    if value.shape == () and (value.dtype.kind != "f" or value.dtype.itemsize == 8):
        component = float(value)
    else:
        component = (value.shape, value.dtype.str, value.tobytes())
    return (method, component, unit.name, unit.value)


# Every conversion with the DDS constants under each floating-point error setting, with
# the Quench constants under the default and "raise" settings, and with the other
# constants where they differ for the conversion.
CONVERSION_CASES = [(m, hw.DDSHardware, e) for m in UNITS for e in ERRSTATES]
CONVERSION_CASES += [(m, hw.QuenchHardware, e) for m in UNITS for e in ("default", "raise")]
CONVERSION_CASES += [(m, OddConstants, "default") for m in UNITS]
CONVERSION_CASES += [(m, WideConstants, "default") for m in ("to_amp", "to_phase", "to_time")]
CONVERSION_CASES += [("to_time", IntQuantum, "default")]


@pytest.mark.parametrize("method, kind, errstate", CONVERSION_CASES,
                         ids=lambda p: getattr(p, "__name__", p))
def test_conversions_match_numpy(records, monkeypatch, method, kind, errstate):
    # Thousands of records: kept from the test run's own log capture.
    monkeypatch.setattr(logging.getLogger(LOGGER), "propagate", False)
    hardware = kind(slots=[])
    for unit in UNITS[method]:
        values = [f for x in values_for(hardware, method, unit) for f in forms(x)]
        values += [f for n in INTEGERS for f in integer_forms(n)]
        for value in values:
            case = (unit.name, value)
            hardware._conversion_cache.clear()
            with np.errstate(**ERRSTATES[errstate]):
                expected, expected_warnings = outcome(lambda: reference(hardware, method, value, unit))
                before = len(records.records)
                got, got_warnings = outcome(lambda: getattr(hardware, method)(value, unit))
                texts = [r.getMessage() for r in records.records[before:]]
                assert got_warnings == expected_warnings, case
                if isinstance(expected, BaseException):
                    assert describe(got) == describe(expected), case
                    assert len(hardware._conversion_cache) == 0 and texts == [], case
                    continue
                word, record = expected
                assert describe(got) == describe(word), case
                assert texts == ([record] if record else []), case
                keys = list(hardware._conversion_cache)
                assert describe(keys) == describe([expected_key(method, value, unit)]), case
                # The hit answers the same word, new, without arithmetic or record.
                again, again_warnings = outcome(lambda: getattr(hardware, method)(value, unit=unit))
                assert describe(again) == describe(word) and again_warnings == [], case
                assert again is not got and len(records.records) == before + len(texts), case


@pytest.mark.parametrize("kind", KINDS + [hw.Hardware], ids=lambda k: k.__name__)
@pytest.mark.parametrize("method", ["from_freq", "from_amp", "from_phase", "from_time"])
def test_back_conversions_match_numpy(kind, method):
    hardware = kind(slots=[]) if kind is not hw.Hardware else kind()
    if kind is hw.Hardware:
        hardware._freq_res_steps, hardware._amp_res_steps, hardware._phase_res_steps = 2.0**32, 16383.0, 65536
    attr = {"from_freq": "_freq_res_steps", "from_amp": "_amp_res_steps", "from_phase": "_phase_res_steps"}.get(method)
    words = [np.int32(429496730), np.int32(-2**31), np.int32(0), np.uint16(65535), np.uint16(8192), np.int64(2**62),
             np.uint64(2**64 - 1), np.float64(96.0), np.float64(-0.0), np.float64(5e-324), np.float64(math.nan),
             np.array(1.5), np.array(7), np.array([1, 2], dtype=np.int32), 429496730, 1000.0]
    units = [Units.MHz, Units.GHz, Units.degree, Units.percent, Units.ns, Units.us, Unit("tick", 8), Unit("big", 300),
             Unit("zero", 0), Unit("tiny", 1e-310)]
    for word in words:
        for unit in units:
            for state in ERRSTATES.values():
                with np.errstate(**state):
                    if attr is None:
                        expected = outcome(lambda: word / unit.value)
                    else:
                        expected = outcome(lambda: word / unit.value / getattr(hardware, attr))
                    got = outcome(lambda: getattr(hardware, method)(word, unit))
                assert describe(got[0]) == describe(expected[0]) and got[1] == expected[1], (word, unit.name)


# --- checks ------------------------------------------------------------------------------

def check_bounds_reference(hardware, method, value, unit):
    convert, back, lower, upper, label = {
        "check_freq": ("to_freq", "from_freq", "_freq_min", "_freq_max", "Frequency "),
        "check_amp": ("to_amp", "from_amp", "_amp_min", "_amp_max", "Amplitude "),
    }[method]

    def fail(blanks):
        lo, hi = getattr(hardware, lower), getattr(hardware, upper)
        raise ValueError(f"{label}{getattr(hardware, back)(value, unit)} {unit.name} is out of{blanks}range "
                         f"({lo[0]} {lo[1].name}, {hi[0]} {hi[1].name})")

    if value.shape == ():
        if value > getattr(hardware, convert)(*getattr(hardware, upper)):
            fail(B25)
        if value < getattr(hardware, convert)(*getattr(hardware, lower)):
            fail(B25)
    elif (np.any(value > getattr(hardware, convert)(*getattr(hardware, upper)))
          or np.any(value < getattr(hardware, convert)(*getattr(hardware, lower)))):
        fail(B21)


@pytest.mark.parametrize("kind", KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("method", ["check_freq", "check_amp"])
def test_bound_checks_match_numpy(kind, method):
    hardware, bounds_source = kind(slots=[]), kind(slots=[])
    convert = method.replace("check_", "to_")
    pairs = [getattr(bounds_source, a) for a in {"check_freq": ("_freq_min", "_freq_max"),
                                                 "check_amp": ("_amp_min", "_amp_max")}[method]]
    words = [int(getattr(bounds_source, convert)(*pair)) for pair in pairs]
    numbers = sorted({w + d for w in words for d in (-1, 0, 1)} | {0, -1, 65535, 65536, 2**31 - 1, -2**31})
    values = [f for n in numbers for f in integer_forms(n)]
    values += [np.float64(w + d) for w in words for d in (-0.5, 0.5)]
    values += [np.float64(math.nan), np.float64(-0.0), np.array(math.inf), np.array(words, dtype=np.int64),
               np.array([words[0] - 1, words[1]], dtype=np.int64)]
    for value in values:
        for unit in ([Units.MHz, Units.kHz, Units.GHz] if method == "check_freq" else [Units.percent]):
            expected = outcome(lambda: check_bounds_reference(bounds_source, method, value, unit))
            got = outcome(lambda: getattr(hardware, method)(value, unit))
            assert describe(got[0]) == describe(expected[0]) and got[1] == expected[1], (repr(value), unit.name)
    # The bound words went through the object's cache as through the reference's.
    assert list(hardware._conversion_cache) == list(bounds_source._conversion_cache)


def check_time_reference(hardware, value, unit, edge):
    resolution = hardware._time_resolution_ns
    if value.shape == ():
        if value < resolution:
            raise ValueError(f"Time {hardware.from_time(value, unit)} {unit.name} can not be{B25}smaller than the "
                             f"time resolution {resolution / unit.value}!")
    elif np.any(value < resolution):
        raise ValueError(f"Time {hardware.from_time(value, unit)} {unit.name} can not be{B21}smaller than the "
                         f"time resolution {resolution / unit.value}!")
    if edge and np.any(value < hardware._time_min_edge_ns):
        raise ValueError(f"Time {hardware.from_time(value, unit)} {unit.name} can not be{B21}smaller than the "
                         f"minimum edge time {hardware._time_min_edge_ns / unit.value} {unit.name}!")


@pytest.mark.parametrize("kind", KINDS + [hw.DIOHardware, hw.FastinoHardware], ids=lambda k: k.__name__)
def test_time_checks_match_numpy(kind):
    hardware = {hw.DIOHardware: lambda: hw.DIOHardware(), hw.FastinoHardware: lambda: hw.FastinoHardware(1)}.get(
        kind, lambda: kind(slots=[]))()
    limits = [float(hardware._time_resolution_ns), float(hardware._time_min_edge_ns)]
    numbers = [x + d for x in limits for d in (0.0, 0.5, -0.5)] + [np.nextafter(x, -1) for x in limits]
    numbers += [0.0, -0.0, -8.0, 1e300, math.nan, math.inf, -math.inf, 5e-324]
    values = [f for x in numbers for f in (np.float64(x), np.array(x), np.array(x, dtype=">f8"))]
    values += [f for x in limits for f in integer_forms(int(x))] + [np.array(limits), np.array([limits[1], 0.0])]
    for value in values:
        for unit in (Units.ns, Units.us):
            for edge in (False, True):
                expected = outcome(lambda: check_time_reference(hardware, value, unit, edge))
                got = outcome(lambda: hardware.check_time(value, unit, edge=edge))
                assert describe(got[0]) == describe(expected[0]) and got[1] == expected[1], (repr(value), edge)
                if kind in (hw.DIOHardware, hw.FastinoHardware):  # the base check: `edge` by position too
                    assert describe(outcome(lambda: hardware.check_time(value, unit, edge))[0]) == describe(expected[0])


# --- the cache, the records and the lookups against the general path ----------------------

class RecencyCache(collections.OrderedDict):
    """An OrderedDict subclass: its entries are moved through its own methods."""


class GeneralDDS(hw.DDSHardware):
    """Every method the conversions and checks call through the object, overridden by
    a pass-through to the base, so every call takes the general path."""

    def __init__(self, slots):
        super().__init__(slots)
        self._conversion_cache = RecencyCache()

    def _get_cache_key(self, func_name, value, unit):
        return super()._get_cache_key(func_name, value, unit)

    def _get_cached_conversion(self, func_name, value, unit):
        return super()._get_cached_conversion(func_name, value, unit)

    def _cache_conversion(self, func_name, value, unit, result):
        return super()._cache_conversion(func_name, value, unit, result)

    def log_conversion(self, name, value, converted_value, unit, func):
        return super().log_conversion(name, value, converted_value, unit, func)

    def to_freq(self, value, unit):
        return super().to_freq(value, unit)

    def to_amp(self, value, unit):
        return super().to_amp(value, unit)

    def from_freq(self, value, unit):
        return super().from_freq(value, unit)

    def from_amp(self, value, unit):
        return super().from_amp(value, unit)

    def from_phase(self, value, unit):
        return super().from_phase(value, unit)

    def from_time(self, value, unit):
        return super().from_time(value, unit)


class TimingMixin(hw.Hardware):
    """Sits between DDSHardware and Hardware: the slope-time check reaches the base
    check through it."""

    def check_time(self, value, unit, edge=False, **kwargs):
        return super().check_time(value, unit, edge, **kwargs)


class GeneralTimingDDS(GeneralDDS, TimingMixin):
    pass


def scenario():
    """A sequence of conversions and checks: misses and hits, a zero of the other sign
    and units with an equal factor of another type (a hit re-keys the entry), evictions
    with changing bounds, refusals, and the checks' bound conversions."""
    ghz_float = Unit("GHz", 1.0)
    steps = [
        ("to_freq", np.array(100.0), Units.MHz), ("to_freq", np.float64(100.0), Units.MHz),
        ("to_freq", np.array(100), Units.MHz), ("to_freq", np.int64(3), Units.GHz),
        ("to_freq", np.int64(0), Units.GHz), ("to_freq", np.array(0.0), ghz_float),
        ("to_freq", np.array(-0.0), Units.GHz), ("to_phase", np.array(0.0), Units.degree),
        ("to_phase", np.array(-0.0), Units.degree), ("to_amp", np.array(50.0), Units.percent),
        ("to_amp", np.array([50.0, 100.0]), Units.percent), ("to_time", np.array(100.0), Units.ns),
        ("to_time", np.array(100), Units.ns), ("to_time", np.float64(1.0), Units.us),
        ("to_freq", np.array(600.0), Units.MHz), ("to_phase", np.array(math.nan), Units.rad),
        # The first check converts the bounds through the cache, the later ones find them
        # there (moving them to the end) or, once dropped, convert them again.
        ("check_freq", np.int32(429496730), Units.MHz), ("check_amp", np.uint16(16383), Units.percent),
        ("check_time", np.float64(1296.0), Units.ns), ("check_time", np.float64(1200.0), Units.us),
        ("to_freq", np.array(7.0), Units.MHz), ("check_freq", np.int32(429496730), Units.MHz),
        ("max", 4, None),
        ("to_freq", np.array(1.0), Units.MHz), ("to_freq", np.array(2.0), Units.MHz),
        ("check_amp", np.uint16(0), Units.percent), ("to_freq", np.array(3.0), Units.MHz),
        ("check_freq", np.int32(429496730), Units.MHz),
        ("to_freq", np.array(100.0), Units.MHz), ("to_time", np.array(8.0), Units.ns),
        ("max", 2, None),
        ("to_freq", np.array(5.0), Units.MHz), ("to_freq", np.array(1.0), Units.MHz),
        ("to_phase", np.array(0.0), Units.degree), ("to_phase", np.array(-0.0), Units.degree),
    ]
    return steps


def run_scenario(hardware, records):
    trace = []
    for method, value, unit in scenario():
        if method == "max":
            hardware._max_cache_size = value
            continue
        kwargs = {"edge": True, "slope_time": True} if method == "check_time" else {}
        result, caught = outcome(lambda: getattr(hardware, method)(value, unit, **kwargs))
        trace.append((method, describe(result), caught))
    cache = [(describe(k), describe(v)) for k, v in hardware._conversion_cache.items()]
    logged = [(r.name, r.levelno, r.funcName, r.msg, tuple(describe(a) for a in r.args), r.getMessage())
              for r in records.records]
    return trace, cache, logged


@pytest.mark.parametrize("general", [GeneralDDS, GeneralTimingDDS], ids=lambda k: k.__name__)
def test_cache_and_records_match_the_general_path(log_records, general):
    fast_records = log_records(LOGGER)
    fast = run_scenario(hw.DDSHardware(slots=[]), fast_records)
    logging.getLogger(LOGGER).removeHandler(fast_records)
    general_records = log_records(LOGGER)
    slow = run_scenario(general(slots=[]), general_records)
    assert fast == slow
    # The scenario ran through records, evictions and hits that re-keyed an entry.
    assert any("rounded to" in text for *_, text in fast[2]) and len(fast[1]) == 12
    assert any(key[1][1] == (float, (-0.0).hex()) for key, _ in fast[1])


def test_a_hit_re_keys_its_entry(dds):
    dds.to_phase(np.array(0.0), Units.degree)
    dds.to_freq(np.array(0.25), Unit("GHz", 1.0))
    dds.to_phase(np.array(-0.0), Units.degree)
    dds.to_freq(np.int64(0.25 * 4), Unit("GHz", 0.25))
    dds.to_freq(np.array(0.25), Units.GHz)
    keys = list(dds._conversion_cache)
    assert [repr(k) for k in keys] == ["('to_phase', -0.0, '°', 0.002777777777777778)",
                                       "('to_freq', 1.0, 'GHz', 0.25)", "('to_freq', 0.25, 'GHz', 1)"]


class StrKey(str):
    pass


@pytest.mark.parametrize("stored", [
    ("to_freq", 100.0, "MHz", 0.001),            # the key a conversion makes
    ("to_freq", 100, "MHz", 0.001),              # an int component
    ("to_freq", 100.0, StrKey("MHz"), 0.001),    # a str subclass
    ("to_freq", np.float64(100.0), "MHz", 0.001),  # a float subclass
    ["to_freq", 100.0, "MHz", 0.001],            # not hashable: never found
], ids=["same", "int", "str-subclass", "float64", "list"])
@pytest.mark.parametrize("position", [0, 1, 2])
def test_a_hit_leaves_the_entries_as_pop_and_insert_would(stored, position):
    """Entries a script put in the cache: a hit moves the found entry to the end under
    the key of the lookup, whatever key it was stored under."""
    others = [("to_amp", float(i), "%", 1.0) for i in range(2)]
    caches = []
    for kind in (collections.OrderedDict, RecencyCache):  # the fast path and the general one
        hardware = GeneralDDS(slots=[]) if kind is RecencyCache else hw.DDSHardware(slots=[])
        entries = others[:position] + [stored] + others[position:]
        cache = hardware._conversion_cache = kind()
        for key in entries:
            if isinstance(key, list):
                continue
            cache[key] = np.int32(5)
        got = outcome(lambda: hardware.to_freq(np.array(100.0), Units.MHz))
        caches.append((describe(got[0]), [(describe(k), describe(v)) for k, v in cache.items()]))
    assert caches[0] == caches[1]


# --- what the object and its units are asked for --------------------------------------------

class Traced(hw.DDSHardware):
    """Notes every attribute looked up on the object."""

    def __getattribute__(self, name):
        seen = object.__getattribute__(self, "__dict__").get("seen")
        if seen is not None and not name.startswith("__") and name != "seen":
            seen.append(name)
        return object.__getattribute__(self, name)


class TracedUnit(Unit):
    def __getattribute__(self, name):
        if name in ("name", "value"):
            SEEN_ON_UNITS.append(name)
        return object.__getattribute__(self, name)


SEEN_ON_UNITS = []

HIT = ["_get_cached_conversion", "_get_cache_key", "_conversion_cache"]
STORE = ["_cache_conversion", "_conversion_cache", "_max_cache_size", "_get_cache_key"]


@pytest.mark.parametrize("call, unit, expected_self, expected_unit", [
    (lambda h, u: h.to_freq(np.array(100.0), u), ("MHz", 1e-3),
     ["to_freq", *HIT, "_freq_res_steps", "from_freq", "_freq_res_steps", "log_conversion", "_freq_res_steps",
      *STORE],
     ["name", "value", "value", "value", "name", "value", "name", "name", "value"]),
    (lambda h, u: h.to_freq(np.array(125.0), u), ("MHz", 1e-3),  # exact: no record
     ["to_freq", *HIT, "_freq_res_steps", "from_freq", "_freq_res_steps", *STORE],
     ["name", "value", "value", "value", "name", "value"]),
    (lambda h, u: h.to_time(np.array(12.0), u), ("ns", 1),
     ["to_time", *HIT, "_time_resolution_ns", "from_time", "log_conversion", *STORE],
     ["name", "value", "value", "value", "name", "value", "name", "name", "value"]),
    (lambda h, u: h.check_time(np.float64(1296.0), u, edge=True), ("ns", 1),
     ["check_time", "_time_resolution_ns", "_time_min_edge_ns"], []),
])
def test_lookups_are_those_of_the_general_path(records, call, unit, expected_self, expected_unit):
    hardware = Traced(slots=[])
    hardware.seen = []
    unit = TracedUnit(*unit)
    SEEN_ON_UNITS.clear()
    call(hardware, unit)
    assert hardware.seen == expected_self
    assert SEEN_ON_UNITS == expected_unit
    hardware.seen.clear()
    SEEN_ON_UNITS.clear()
    call(hardware, unit)
    if expected_self[0].startswith("to_"):
        assert hardware.seen == [expected_self[0], *HIT] and SEEN_ON_UNITS == ["name", "value"]


def test_check_freq_lookups(dds):
    hardware = Traced(slots=[])
    hardware.check_freq(np.int32(429496730), Units.MHz)  # converts and caches the bounds
    hardware.seen = []
    hardware.check_freq(np.int32(429496730), Units.MHz)
    assert hardware.seen == ["check_freq", "_freq_max", "to_freq", *HIT, "_freq_min", "to_freq", *HIT]


# --- what scripts put in the object's place ------------------------------------------------

def test_instance_attributes_take_the_methods_place(dds, records):
    calls = []
    dds._get_cache_key = lambda func_name, value, unit: (func_name, "mine", float(value))
    dds.from_freq = lambda value, unit: calls.append(("from_freq", value)) or 0.0
    dds.log_conversion = lambda *args: calls.append(("log", args[0], args[4]))
    assert dds.to_freq(np.array(100.0), Units.MHz) == 429496730
    assert list(dds._conversion_cache) == [("to_freq", "mine", 100.0)]
    assert calls[0] == ("from_freq", np.int32(429496730)) and calls[1][:2] == ("log", "Frequency")
    assert calls[1][2] is dds.from_freq and records.records == []
    del dds.log_conversion, dds.from_freq, dds._get_cache_key
    dds._cache_conversion = lambda *args: calls.append(("store",) + args[:1]) or "stored"
    assert dds.to_amp(np.array(50.0), Units.percent) == "stored" and calls[-1] == ("store", "to_amp")


def test_class_attributes_replaced_by_a_script(monkeypatch, dds):
    monkeypatch.setattr(hw.Hardware, "_get_cached_conversion", lambda self, *args: np.int32(7))
    assert dds.to_freq(np.array(100.0), Units.MHz) == 7
    monkeypatch.setattr(hw.Hardware, "check_time", lambda self, value, unit, edge=False, **kw: seen.append(edge))
    seen = []
    dds.check_time(np.float64(0.0), Units.ns, edge=True, slope_time=False)
    hw.QuenchHardware(slots=[]).check_time(np.float64(0.0), Units.ns, shaping=False)
    assert seen == [True, False]


def test_a_cache_whose_pop_is_its_own(dds):
    popped = []

    class Cache(collections.OrderedDict):
        def pop(self, key):
            popped.append(key)
            return super().pop(key)

    dds._conversion_cache = Cache()
    dds.to_freq(np.array(1.0), Units.MHz)
    dds.to_freq(np.array(1.0), Units.MHz)
    plain = collections.OrderedDict()
    plain.pop = lambda key: popped.append(("instance", key)) or np.int32(5)
    dds._conversion_cache = plain
    dds.to_freq(np.array(2.0), Units.MHz)
    assert dds.to_freq(np.array(2.0), Units.MHz) == 5
    assert popped == [("to_freq", 1.0, "MHz", 0.001), ("instance", ("to_freq", 2.0, "MHz", 0.001))]
    dds._conversion_cache = {}
    dds.to_freq(np.array(2.0), Units.MHz)
    assert dds.to_freq(np.array(2.0), Units.MHz) == 8589935


@pytest.mark.parametrize("size, kept", [(2, [2.0, 3.0]), (3, [1.0, 2.0, 3.0]), (2.5, [1.0, 2.0, 3.0]), (0.5, [3.0]),
                                        (np.int64(2), [2.0, 3.0]),
                                        (2**70, [1.0, 2.0, 3.0]), (-1, [3.0]), (True, [3.0])])
def test_cache_bounds_of_any_number_type(dds, size, kept):
    dds._max_cache_size = size
    for v in (1.0, 2.0, 3.0):
        dds.to_time(np.array(v * 8), Units.ns)
    assert [k[1] / 8 for k in dds._conversion_cache] == kept


# --- the check bounds' words ----------------------------------------------------------------

def test_checks_convert_their_bounds_through_the_cache(monkeypatch, dds, records):
    """Every check converts its bounds through the object's cache, as to_freq does: a hit
    makes the bound's entry the most recent one, and a bound whose entry was dropped is
    converted, stored and recorded again. Another cache, bound pair, bound value or step
    constant gives the words it converts to."""
    dds.check_freq(np.int32(429496730), Units.MHz)
    dds.to_freq(np.array(1.0), Units.MHz)
    dds.check_freq(np.int32(429496730), Units.MHz)
    assert [k[1] for k in dds._conversion_cache] == [1.0, 400.0, 10.0]
    dds._max_cache_size = 2  # one entry dropped per store: three conversions drop the bounds
    for v in (2.0, 3.0, 4.0):
        dds.to_freq(np.array(v), Units.MHz)
    assert [k[1] for k in dds._conversion_cache] == [2.0, 3.0, 4.0]
    before = len(records.records)
    dds.check_freq(np.int32(429496730), Units.MHz)
    assert [k[1] for k in dds._conversion_cache] == [4.0, 400.0, 10.0]
    assert [r.getMessage() for r in records.records[before:]] == [
        "Frequency 400.0 MHz rounded to 399.99999990686774 MHz!",
        "Frequency 10.0 MHz rounded to 10.000000009313226 MHz!"]
    dds._max_cache_size = 100000

    def refusal(word):
        with pytest.raises(ValueError) as err:
            dds.check_freq(np.int32(word), Units.MHz)
        return str(err.value)

    assert refusal(1717986919).endswith("range (10.0 MHz, 400.0 MHz)")
    dds._conversion_cache = collections.OrderedDict()
    dds.check_freq(np.int32(429496730), Units.MHz)
    assert [k[1] for k in dds._conversion_cache] == [400.0, 10.0]
    monkeypatch.setattr(hw.DDSHardware, "_freq_max", (np.array(300.0), Units.MHz))
    assert refusal(1288490190).endswith("range (10.0 MHz, 300.0 MHz)")
    hw.DDSHardware._freq_max[0][()] = 450.0  # the bound's array changed in place
    assert dds.check_freq(np.int32(1717986919), Units.MHz) is None
    assert refusal(2**31 - 1).endswith("range (10.0 MHz, 450.0 MHz)")
    dds._freq_res_steps = dds._freq_res_steps // 2  # new words, once the cache forgets the old
    dds._conversion_cache.clear()
    assert dds.check_freq(np.int32(966367642), Units.MHz) is None
    assert refusal(966367643).endswith("range (10.0 MHz, 450.0 MHz)")


@pytest.mark.parametrize("unit_value", [1e-3, 0.5e-3])
def test_bound_words_follow_the_unit_factor(monkeypatch, dds, unit_value):
    unit = Unit("MHz", 1e-3)
    monkeypatch.setattr(hw.DDSHardware, "_freq_max", (np.array(400.0), unit))
    dds.check_freq(np.int32(429496730), Units.MHz)
    unit.value = unit_value
    word = int(np.round(400.0 * unit_value * dds._freq_res_steps))
    assert dds.check_freq(np.int32(word), Units.MHz) is None
    with pytest.raises(ValueError, match="is out of"):
        dds.check_freq(np.int32(word + 1), Units.MHz)


# --- the level test of the rounding records -------------------------------------------------

class AlwaysEnabled(logging.Logger):
    def isEnabledFor(self, level):
        return True


@pytest.mark.parametrize("setup, recorded", [
    (lambda logger: logger.setLevel(logging.WARNING), False),
    (lambda logger: logger.setLevel(logging.DEBUG), True),
    (lambda logger: (logger.setLevel(logging.DEBUG), logging.disable(logging.INFO)), False),
    (lambda logger: (logger.setLevel(logging.DEBUG), setattr(logger, "disabled", True)), False),
    (lambda logger: (logger.setLevel(logging.WARNING), setattr(logger, "isEnabledFor", lambda level: True)), True),
    (lambda logger: (logger.setLevel(logging.WARNING), setattr(logger, "__class__", AlwaysEnabled)), True),
    (lambda logger: (logger.setLevel(logging.WARNING), setattr(logger, "_cache", {logging.DEBUG: True})), True),
], ids=["warning", "debug", "disable", "disabled", "instance-override", "class-override", "cache"])
def test_rounding_records_follow_the_logger_level(dds, setup, recorded):
    """The level is answered as the logger's isEnabledFor answers it, after every way a
    script changes it; each conversion is new (no cache hit)."""
    logger = logging.getLogger(LOGGER)
    saved = (logger.level, logger.disabled, logger.__class__, dict(logger.__dict__))
    seen = []
    handler = logging.Handler()
    handler.emit = seen.append
    logger.addHandler(handler)
    try:
        dds.to_freq(np.array(1.0), Units.MHz)  # fills the level cache at the present level
        setup(logger)
        seen.clear()
        dds.to_freq(np.array(100.0), Units.MHz)
        dds.to_time(np.array(100.0), Units.ns)
        texts = [(r.funcName, r.getMessage()) for r in seen]
    finally:
        logging.disable(logging.NOTSET)
        logger.removeHandler(handler)
        logger.__class__ = saved[2]
        logger.__dict__.clear()
        logger.__dict__.update(saved[3])
        logger.disabled = saved[1]
        logger.setLevel(saved[0])
    expected = [("log_conversion", "Frequency 100.0 MHz rounded to 100.00000009313226 MHz!"),
                ("log_conversion", "Time 100.0 ns rounded to 96.0 ns!")]
    assert texts == (expected if recorded else [])


def test_the_logger_is_asked_only_for_a_record(monkeypatch, dds):
    """The module's logger is met only where an inexact conversion makes its record."""
    monkeypatch.setattr(hw, "logger", object())
    assert dds.to_freq(np.array(125.0), Units.MHz) == 536870912
    assert dds.to_time(np.array(96.0), Units.ns) == 96.0
    with pytest.raises(AttributeError, match="isEnabledFor"):
        dds.to_freq(np.array(100.0), Units.MHz)
    assert dds.to_amp(np.array(100.0), Units.percent) == 16383


@pytest.mark.parametrize("level, expected", [(logging.WARNING, 1), (logging.DEBUG, 2)])
def test_a_dropped_record_skips_only_its_own_back_conversion(dds, level, expected):
    """A single value's exactness test still runs (with numpy's warning for a zero unit
    factor); the record's own back-conversion runs only where the record is made."""
    logger = logging.getLogger(LOGGER)
    saved = logger.level
    logger.setLevel(level)
    try:
        for method in ("to_freq", "to_time"):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                getattr(dds, method)(np.array(1.0), Unit("zero", 0.0))
            assert [str(w.message).startswith("invalid value") for w in caught] == [True] * expected
    finally:
        logger.setLevel(saved)
