"""Parameters of a plain hardware object convert in one pass (the key, the look-up, the
arithmetic, the exactness test and the store fused); what they give, what the cache
holds afterwards and the records made are those of the hardware's methods called one
by one, for every value (ties, signed zeros, NaN, infinities, huge values and values
beyond each word), at every logger level and cache bound."""

import logging
import math
import warnings

import numpy as np
import pytest

from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter.parameter import Amp, Freq, Phase, Time

LOGGER = "velmarin_sequence_generator.hardware.hardware"

# (parameter family, conversion method, unit, step constant or None for time)
FAMILIES = [
    (Freq, "to_freq", Units.MHz, "_freq_res_steps"),
    (Freq, "to_freq", Units.Hz, "_freq_res_steps"),
    (Freq, "to_freq", Units.GHz, "_freq_res_steps"),  # an int factor
    (Amp, "to_amp", Units.percent, "_amp_res_steps"),
    (Phase, "to_phase", Units.degree, "_phase_res_steps"),
    (Phase, "to_phase", Units.rad, "_phase_res_steps"),
    (Time, "to_time", Units.ns, None),
    (Time, "to_time", Units.us, None),
    (Time, "to_time", Units.s, None),
]

# Positions in machine steps (ticks for time): ties, signs, word bounds and beyond.
STEP_POINTS = [0.5, 1.5, 2.5, -0.5, -1.5, 12.5, 16383, 65535, 65535.5, 65536, 65536.5, -2**31, -2**31 - 0.5,
               2**31 - 1, 2**31 - 0.5, 2**31, 2**53, 2**63, 2**64, 2**65]
SPECIAL = [0.0, -0.0, 5e-324, 1e-310, 1e-300, 1e300, -1e300, math.nan, math.inf, -math.inf, 0.1, 100.0, 3,
           -7, 2**40, 2**62]


def values(hardware, method, unit, steps_attr):
    if steps_attr is None:
        factor = float(unit.value) / float(hardware._time_resolution_ns)
    else:
        factor = float(unit.value) * float(getattr(hardware, steps_attr))
    out = list(SPECIAL)
    for s in STEP_POINTS:
        x = s / factor
        out += [x, float(np.nextafter(x, math.inf)), float(np.nextafter(x, -math.inf))]
    return out


def describe(x):
    if isinstance(x, BaseException):
        return (type(x), str(x))
    if isinstance(x, (np.ndarray, np.generic)):
        return (type(x), x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, float):
        return (type(x), x.hex())
    if isinstance(x, tuple):
        return tuple(describe(e) for e in x)
    return (type(x), repr(x))


def outcome(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = call()
        except Exception as err:  # noqa: BLE001 - compared
            result = err
    return describe(result), [(w.category, str(w.message)) for w in caught]


def fresh_cache():
    """A new cache of the hardware's own kind, in its compact form."""
    return hw.DDSHardware(slots=[])._conversion_cache


def cache_state(hardware):
    return [(describe(k), describe(v)) for k, v in hardware._conversion_cache.items()]


@pytest.fixture
def conversion_hw(system):
    return system.get_parameter_conversion_hardware()


@pytest.fixture
def reference(conversion_hw):
    """An object of the same class whose methods are called from Python, one by one."""
    return type(conversion_hw)(slots=[])


def through_parameter(family, hardware, value, unit):
    return lambda: family(value, unit)._value


def through_method(method, hardware, value, unit):
    return lambda: getattr(hardware, method)(np.array(value), unit)


@pytest.mark.parametrize("level", [logging.WARNING, logging.DEBUG], ids=["warning", "debug"])
@pytest.mark.parametrize("family, method, unit, steps_attr", FAMILIES,
                         ids=[f"{m}-{u.name}" for _, m, u, _s in FAMILIES])
def test_parameters_convert_as_the_methods_do(log_records, conversion_hw, reference, level, family, method, unit,
                                             steps_attr):
    handler = log_records(LOGGER)
    logging.getLogger(LOGGER).setLevel(level)
    for value in values(reference, method, unit, steps_attr):
        states = []
        for hardware, call in ((conversion_hw, through_parameter(family, conversion_hw, value, unit)),
                               (reference, through_method(method, reference, value, unit))):
            hardware._conversion_cache = fresh_cache()
            before = len(handler.records)
            first = outcome(call)
            again = outcome(call)  # a hit where the first was stored
            other = outcome(through_parameter(family, hardware, 1.0, unit) if hardware is conversion_hw
                            else through_method(method, hardware, 1.0, unit))
            hit = outcome(call)  # the first entry moves to the end
            texts = [r.getMessage() for r in handler.records[before:]]
            states.append((first, again, other, hit, texts, cache_state(hardware)))
        assert states[0] == states[1], value


@pytest.mark.parametrize("size", [0, 1, 2, 3, -1, 2**70, -2**70, True, 2.5, np.int64(2)],
                         ids=lambda s: f"{type(s).__name__}-{s}")
def test_the_cache_bound_is_that_of_the_methods(conversion_hw, reference, size):
    states = []
    for hardware in (conversion_hw, reference):
        hardware._conversion_cache = fresh_cache()
        hardware._max_cache_size = size
        for v in (3.0, 5.0, 3.0, 7.0, 11.0):
            if hardware is conversion_hw:
                Freq(v, Units.MHz), Time(v * 8, Units.ns)
            else:
                hardware.to_freq(np.array(v), Units.MHz), hardware.to_time(np.array(v * 8), Units.ns)
        states.append(cache_state(hardware))
    assert states[0] == states[1]


def test_fields_changed_between_conversions_are_seen(monkeypatch, conversion_hw):
    first, second = fresh_cache(), fresh_cache()
    conversion_hw._conversion_cache = first
    Freq(3.25, Units.MHz)
    conversion_hw._conversion_cache = second
    Freq(3.5, Units.MHz)
    assert [k[1] for k in first] == [3.25] and [k[1] for k in second] == [3.5]
    conversion_hw._max_cache_size = 1
    Freq(3.75, Units.MHz)
    assert [k[1] for k in second] == [3.75]
    monkeypatch.setattr(Units.MHz, "value", 2e-3)
    parameter = Freq(3.75, Units.MHz)
    assert list(second) == [("to_freq", 3.75, "MHz", 2e-3)]
    assert parameter._value == np.int32(np.round(3.75 * 2e-3 * 2**32))
    monkeypatch.setattr(type(conversion_hw), "_freq_res_steps", 2**31, raising=False)
    assert Freq(4.0, Units.MHz)._value == np.int32(np.round(4.0 * 2e-3 * 2**31))


def test_a_record_is_made_at_the_level_the_logger_has_now(log_records, conversion_hw):
    handler = log_records(LOGGER)
    logger = logging.getLogger(LOGGER)
    made = []
    for level, v in ((logging.WARNING, 3.1), (logging.DEBUG, 3.2), (logging.WARNING, 3.3), (logging.DEBUG, 3.4)):
        logger.setLevel(level)
        before = len(handler.records)
        Freq(v, Units.MHz), Time(v, Units.ns)
        made.append([r.getMessage() for r in handler.records[before:]])
    assert made[0] == made[2] == []
    steps = conversion_hw._freq_res_steps
    back = np.round(np.array(3.2) * Units.MHz.value * steps).astype(np.int32) / Units.MHz.value / steps
    assert made[1] == [f"Frequency 3.2 MHz rounded to {back} MHz!", "Time 3.2 ns rounded to 0.0 ns!"]
    assert len(made[3]) == 2


# Values of every form a parameter takes as a number (ints within and beyond a machine
# word and int64, float64 scalars) and unit factors of every form a cache key holds
# compactly or not (small and large ints, ints beyond 2**53, floats, a negative zero).
NUMBER_FORMS = [7.25, 100, -3, 2**31 + 1, 2**62, 2**63, 2**64 + 3, np.float64(2.5), np.int64(40), np.array(12.0)]
FACTORS = [1, 1000, 2**40, 2**53, 2**53 + 2, 1e-3, -0.0, 0.5]


@pytest.mark.parametrize("factor", FACTORS, ids=lambda f: f"{type(f).__name__}-{f}")
@pytest.mark.parametrize("family, method, unit", [(Time, "to_time", Units.ns), (Freq, "to_freq", Units.MHz)],
                         ids=["time", "freq"])
def test_numbers_of_every_form_and_unit_factor_convert_as_the_methods_do(monkeypatch, conversion_hw, reference,
                                                                        family, method, unit, factor):
    """A parameter made from a number converts it as the method converts the array
    np.array gives for it, whatever the unit's factor: the same words or errors, and the
    same cache, hits included (an int factor and an equal float one share a key)."""
    monkeypatch.setattr(unit, "value", factor)
    states = []
    for hardware in (conversion_hw, reference):
        monkeypatch.setattr(hardware, "_conversion_cache", fresh_cache())
        monkeypatch.setattr(hardware, "_max_cache_size", 64)
        got = []
        for value in NUMBER_FORMS + NUMBER_FORMS[:3]:
            if hardware is conversion_hw:
                got.append(outcome(lambda: family(value, unit)._value))
            else:
                got.append(outcome(lambda: getattr(hardware, method)(np.array(value), unit)))
        states.append((got, cache_state(hardware)))
    assert states[0] == states[1]
    first = states[0][0][0][0]
    converted = not (isinstance(first[0], type) and issubclass(first[0], BaseException))
    if converted and isinstance(factor, int) and abs(factor) <= 2**53:
        # The same key under an equal float factor: a hit that re-keys the entry.
        monkeypatch.setattr(unit, "value", float(factor))
        before = len(conversion_hw._conversion_cache)
        family(NUMBER_FORMS[0], unit)
        assert len(conversion_hw._conversion_cache) == before
        assert list(conversion_hw._conversion_cache)[-1][3] == float(factor)


CONSTANTS = [(Freq, "to_freq", Units.MHz, "_freq_res_steps", 2**31), (Amp, "to_amp", Units.percent, "_amp_res_steps", 100),
             (Phase, "to_phase", Units.degree, "_phase_res_steps", 4096),
             (Time, "to_time", Units.ns, "_time_resolution_ns", 4.0)]


def set_constant(monkeypatch, conversion_hw, reference, attr, new, on_object):
    """The step constant `attr` set to `new` on both hardware objects, or on their class."""
    if on_object:
        for hardware in (conversion_hw, reference):
            monkeypatch.setattr(hardware, attr, new, raising=False)
    else:
        monkeypatch.setattr(type(conversion_hw), attr, new, raising=False)


@pytest.mark.parametrize("on_object", [False, True], ids=["class", "object"])
@pytest.mark.parametrize("family, method, unit, attr, new", CONSTANTS, ids=[c[3] for c in CONSTANTS])
def test_a_changed_step_constant_is_seen_at_the_next_parameter(monkeypatch, conversion_hw, reference, family, method,
                                                               unit, attr, new, on_object):
    """The class's step constants and time resolution are read as they stand at each
    conversion, whether the class or the object itself takes the new value."""
    for hardware in (conversion_hw, reference):
        monkeypatch.setattr(hardware, "_conversion_cache", fresh_cache())
    family(3.0, unit)
    before = outcome(lambda: getattr(type(reference)(slots=[]), method)(np.array(5.0), unit))
    set_constant(monkeypatch, conversion_hw, reference, attr, new, on_object)
    got = outcome(lambda: family(5.0, unit)._value)
    assert got == outcome(lambda: getattr(reference, method)(np.array(5.0), unit)) and got != before


# Step constants under which a new conversion of the value 5.0 would not give a word.
UNFIT_CONSTANTS = [(Freq, "to_freq", Units.MHz, "_freq_res_steps", 2**40),
                   (Amp, "to_amp", Units.percent, "_amp_res_steps", 1e9),
                   (Phase, "to_phase", Units.degree, "_phase_res_steps", 2**20),
                   (Time, "to_time", Units.ns, "_time_resolution_ns", 1e-300)]


@pytest.mark.parametrize("on_object", [False, True], ids=["class", "object"])
@pytest.mark.parametrize("family, method, unit, attr, new", UNFIT_CONSTANTS, ids=[c[3] for c in UNFIT_CONSTANTS])
def test_a_cached_value_gives_its_stored_word_whatever_the_constant_now(monkeypatch, conversion_hw, reference, family,
                                                                        method, unit, attr, new, on_object):
    """A value found in the cache answers with the word stored for it, as the methods do,
    even where the step constant has since changed so that converting it again would
    give another word or none."""
    for hardware in (conversion_hw, reference):
        monkeypatch.setattr(hardware, "_conversion_cache", fresh_cache())
        getattr(hardware, method)(np.array(5.0), unit)
    stored = describe(family(5.0, unit)._value)
    set_constant(monkeypatch, conversion_hw, reference, attr, new, on_object)
    got = outcome(lambda: family(5.0, unit)._value)
    assert got == outcome(lambda: getattr(reference, method)(np.array(5.0), unit))
    assert got == (stored, [])
    assert cache_state(conversion_hw) == cache_state(reference)
    # A value not in the cache is converted under the new constant.
    assert outcome(lambda: family(7.0, unit)._value) == outcome(lambda: getattr(reference, method)(np.array(7.0), unit))


class ConvertingCache(dict):
    """A logger's level cache whose first look-up converts `value` (whose own conversion
    then asks it again)."""

    def __init__(self, family, value, unit):
        super().__init__()
        self.pending = [lambda: family(value, unit)]

    def __getitem__(self, level):
        if self.pending:
            self.pending.pop()()
        return False


@pytest.mark.parametrize("family, unit", [(Freq, Units.MHz), (Time, Units.ns), (Amp, Units.percent)])
def test_a_key_stored_while_the_logger_was_asked_is_stored_once(conversion_hw, hardware_logger, family, unit):
    """The level check of an inexact conversion may run a script's code that stores the
    same key: the conversion then finds it and keeps one entry."""
    conversion_hw._conversion_cache = fresh_cache()
    value = 3.0 + 1 / 3 if family is not Time else 1403.0 + 1 / 3
    hardware_logger.setLevel(logging.WARNING)
    hardware_logger._cache = ConvertingCache(family, value, unit)
    family(value, unit)
    assert len(conversion_hw._conversion_cache) == 1
    assert [k[1] for k in conversion_hw._conversion_cache] == [value]
