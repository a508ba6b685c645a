"""An event's value and time checks of a plain hardware object compare its words with
the bound words kept for the object's class; what they accept and refuse, and the
refusals' texts, are those of the check methods called on another object of the same
class, for words around and beyond each bound, and whatever changes a bound's value or
unit factor is seen at the next check."""

import warnings

import numpy as np
import pytest

from event_support import DDS, ch, ns, tone
from velmarin_sequence_generator import SingleToneRFEvent
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.units import Unit, Units
from velmarin_sequence_generator.parameter.parameter import Amp, Freq, Phase


def outcome(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call()
            result = None
        except Exception as err:  # noqa: BLE001 - compared
            result = (type(err), str(err))
    return result, [str(w.message) for w in caught]


def words_around(reference, convert, bounds):
    words = [int(getattr(reference, convert)(*getattr(reference, b))) for b in bounds]
    return sorted({w + d for w in words for d in (-2, -1, 0, 1, 2)} | {0, 1, 2**14, 2**15})


# (check, conversion, parameter family, unit, bounds, the word's step constant)
CHECKS = [
    ("check_freq", "to_freq", Freq, Units.MHz, ("_freq_min", "_freq_max"), "_freq_res_steps"),
    ("check_freq", "to_freq", Freq, Units.kHz, ("_freq_min", "_freq_max"), "_freq_res_steps"),
    ("check_amp", "to_amp", Amp, Units.percent, ("_amp_min", "_amp_max"), "_amp_res_steps"),
]


@pytest.mark.parametrize("check, convert, family, unit, bounds, steps", CHECKS,
                         ids=[f"{c[0]}-{c[3].name}" for c in CHECKS])
def test_event_checks_match_the_check_methods(rf_system, check, convert, family, unit, bounds, steps):
    reference = hw.DDSHardware(slots=[])
    words = words_around(reference, convert, bounds)
    words += [-1, -2**31, 2**31 - 1, 65535] if check == "check_freq" else [65535]
    tried = 0
    for word in words:
        value = word / float(getattr(reference, steps)) / unit.value
        try:
            parameter = family(value, unit)
        except ValueError:
            continue  # the word does not fit: refused before any check
        if int(parameter._value) != word:
            continue
        tried += 1
        expected = outcome(lambda: getattr(reference, check)(parameter._value, unit))
        others = {"check_freq": (Phase(1.0, Units.degree), Amp(41.0, Units.percent)),
                  "check_amp": (Freq(101.0, Units.MHz), Phase(1.0, Units.degree))}[check]
        args = (parameter, *others) if check == "check_freq" else (others[0], others[1], parameter)
        got = outcome(lambda: SingleToneRFEvent("rf", ch(DDS[1]), *args, ns(2400.0)))
        assert got == expected, word
    assert tried >= 10


def test_bounds_sharing_a_unit_follow_its_factor(monkeypatch, rf_system):
    """Both bounds in one unit of their own: a change of its factor moves both words."""
    unit = Unit("MHz", 1e-3)
    monkeypatch.setattr(hw.DDSHardware, "_freq_min", (np.array(10.0), unit))
    monkeypatch.setattr(hw.DDSHardware, "_freq_max", (np.array(400.0), unit))
    for f in (20.0, 390.0):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(f, 1.0, 41.0), ns(2400.0))
    unit.value = 0.5e-3  # the bounds are now 5 MHz and 200 MHz
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(6.0, 1.0, 41.0), ns(2400.0))
    with pytest.raises(ValueError, match=r"Frequency 389.99\d* MHz is out of {25}range \(10.0 MHz, 400.0 MHz\)"):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(390.0, 1.0, 41.0), ns(2400.0))
    unit.value = 1e-3
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(390.0, 1.0, 41.0), ns(2400.0))
    with pytest.raises(ValueError, match="is out of"):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(6.0, 1.0, 41.0), ns(2400.0))


def test_a_cache_replaced_between_checks_takes_the_bound_words(rf_system):
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    for n in range(3):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(110.0 + n, 1.0, 41.0), ns(2400.0))
        target._conversion_cache = hw.DDSHardware(slots=[])._conversion_cache  # the old one is freed
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(120.0 + n, 1.0, 41.0), ns(2400.0))
        assert sorted(k[:2] for k in target._conversion_cache) == [("to_amp", 0.0), ("to_amp", 100.0),
                                                                    ("to_freq", 10.0), ("to_freq", 400.0)]


class Truth:
    def __init__(self, answer):
        self.answer = answer

    def __bool__(self):
        return self.answer


@pytest.mark.parametrize("edge, tested", [(True, True), (False, False), (1, True), (0, False), (np.True_, True),
                                          (np.False_, False), (None, False), ("", False), ("x", True),
                                          (Truth(True), True), (Truth(False), False)],
                         ids=lambda p: repr(p))
def test_the_edge_flag_is_taken_by_its_truth(dds, edge, tested):
    value = np.float64(float(dds._time_resolution_ns))  # at the resolution, below the minimum edge
    assert value < dds._time_min_edge_ns
    got = outcome(lambda: dds.check_time(value, Units.ns, edge=edge))[0]
    assert (got is not None) == tested
    if tested:
        assert "smaller than the minimum edge time" in got[1]


@pytest.mark.parametrize("where", ["class", "base", "object"])
@pytest.mark.parametrize("attr, limit, message", [
    ("_time_resolution_ns", 3000.0, "smaller than the time resolution 3000.0!"),
    ("_time_min_edge_ns", 3000.0, "smaller than the minimum edge time 3000.0 ns!"),
])
def test_time_limits_changed_after_plain_checks_are_seen(monkeypatch, rf_system, where, attr, limit, message):
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    for f in (101.0, 102.0):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(f, 1.0, 41.0), ns(2400.0))
    if where == "base":
        monkeypatch.delattr(hw.DDSHardware, attr, raising=False)
        monkeypatch.setattr(hw.Hardware, attr, limit, raising=False)
    else:
        monkeypatch.setattr(hw.DDSHardware if where == "class" else target, attr, limit, raising=False)
    with pytest.raises(ValueError, match=message):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(103.0, 1.0, 41.0), ns(2400.0))
    monkeypatch.undo()
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(104.0, 1.0, 41.0), ns(2400.0))


@pytest.mark.parametrize("where", ["attribute", "dict-key", "class", "subclass-object"])
def test_a_phase_check_put_in_place_after_plain_checks_wins(monkeypatch, rf_system, where):
    target = rf_system.get_hw_from_ch_mask(ch(DDS[1]))[0]
    for f in (101.0, 102.0):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(f, 1.0, 41.0), ns(2400.0))

    def refuse(self, *args):
        raise ValueError("phase refused")

    if where == "attribute":
        monkeypatch.setattr(target, "check_phase", refuse.__get__(target), raising=False)
    elif where == "dict-key":  # a key made at run time, not the interned name
        monkeypatch.setitem(target.__dict__, "".join(["check_", "phase"]), refuse.__get__(target))
    elif where == "class":
        monkeypatch.setattr(hw.DDSHardware, "check_phase", refuse)
    else:
        monkeypatch.setattr(target, "__class__", type("Refusing", (hw.DDSHardware,), {"check_phase": refuse}))
    with pytest.raises(ValueError, match="phase refused"):
        SingleToneRFEvent("rf", ch(DDS[1]), *tone(103.0, 1.0, 41.0), ns(2400.0))
    monkeypatch.undo()
    SingleToneRFEvent("rf", ch(DDS[1]), *tone(104.0, 1.0, 41.0), ns(2400.0))
