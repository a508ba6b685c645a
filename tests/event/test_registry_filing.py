"""An event files its time and parameters into their families' registries when it is made,
and `+=` files the event itself. What the registries hold, in which order, and which object
an equal one is filed as follow the values at the moment of filing, whatever a hardware
check or a script changed before it."""

import numpy as np
import pytest

from event_support import DDS, DIO, ch, ns, tone
from velmarin_sequence_generator import (
    Amp, ChannelMask, DIOEvent, Event, Freq, Phase, SingleToneRFEvent, Time, Units,
)
from velmarin_sequence_generator.hardware.hardware import Hardware
from velmarin_sequence_generator.sequence.sequence import Sequence


def rf_event(i):
    freq, phase, amp = tone(100.0 + i, float(i % 360), 10.0 + i % 50)
    return SingleToneRFEvent(f"rf{i}", ch(DDS[i % 4]), freq, phase, amp, ns(2400.0 + 8 * i))


def dio_event(i):
    return DIOEvent(f"d{i}", ch(DIO), ns(2400.0 + 8 * i), i % 2)


MAKERS = {"rf": rf_event, "dio": dio_event}
# The parameter fields of each kind, in the order they are filed.
FILED = {"rf": [("_time", Time), ("_amp", Amp), ("_freq", Freq), ("_phase", Phase)], "dio": [("_time", Time)]}


UNITS = {Time: Units.ns, Freq: Units.MHz, Phase: Units.degree, Amp: Units.percent}


def bumped(value):
    """A value of the same type one step further."""
    return type(value)(value + 1)


@pytest.mark.parametrize("kind", ["rf", "dio"])
def test_parameters_are_filed_in_order_and_equal_ones_as_the_first(system, kind):
    events = [MAKERS[kind](i) for i in range(6)]
    again = MAKERS[kind](3)  # new objects equal to those of events[3]
    for field, family in FILED[kind]:
        filed = [getattr(e, field) for e in events]
        assert list(family._instances.values()) == filed
        assert [family._instance_dict[p] for p in filed] == [p._idx for p in filed]
        assert getattr(again, field) is filed[3]
    for e in events:
        indexes = [getattr(e, field)._idx for field, _ in FILED[kind]]
        assert indexes == sorted(indexes) and len(set(indexes)) == len(indexes)


@pytest.mark.parametrize("filed_before", [100, 3000, 70000])
def test_equal_parameters_are_found_in_large_registries(system, filed_before):
    # Registries from a hundred to tens of thousands of entries, whose tables index their
    # entries with one, two and four bytes: an event's parameters equal to ones filed
    # long before are filed as those, new ones after them.
    freqs = [Freq(100.0 + 1e-4 * k, Units.MHz).register() for k in range(filed_before)]
    phases = [Phase(k * (360.0 / 65536), Units.degree).register() for k in range(min(filed_before, 65536))]
    amps = [Amp(k * (100.0 / 16384), Units.percent).register() for k in range(min(filed_before, 16384))]
    for k in (0, len(amps) // 2, len(amps) - 1):
        event = SingleToneRFEvent("again", ch(DDS[0]), Freq(100.0 + 1e-4 * k, Units.MHz),
                                  Phase(k * (360.0 / 65536), Units.degree),
                                  Amp(k * (100.0 / 16384), Units.percent), ns(2400.0))
        assert event._freq is freqs[k] and event._phase is phases[k] and event._amp is amps[k]
    counter = len(freqs) + len(phases) + len(amps)
    event = SingleToneRFEvent("new", ch(DDS[0]), Freq(99.0, Units.MHz), *tone()[1:], ns(2400.0))
    assert counter <= event._time._idx < event._freq._idx
    assert len(Freq._instances) == len(freqs) + 1 and Freq._instance_dict[event._freq] == event._freq._idx


@pytest.mark.parametrize("kind, field, family", [("rf", "_freq", Freq), ("rf", "_phase", Phase),
                                                 ("rf", "_amp", Amp), ("dio", "_time", Time)])
def test_a_value_changed_by_a_check_is_the_value_filed(system, monkeypatch, kind, field, family):
    for i in range(3):  # the families' registries found and remembered first
        MAKERS[kind](i)
    if kind == "rf":
        freq, phase, amp = tone(200.0, 45.0, 30.0)
        params = {"_freq": freq, "_phase": phase, "_amp": amp, "_time": ns(5000.0)}
    else:
        params = {"_time": ns(5000.0)}
    target = params[field]
    before = target._value

    def check_time(self, *args, **kwargs):
        if target._value is before:
            target._value = bumped(before)

    monkeypatch.setattr(Hardware, "check_time", check_time)
    if kind == "rf":
        e = SingleToneRFEvent("rf", ch(DDS[0]), params["_freq"], params["_phase"], params["_amp"], params["_time"])
    else:
        e = DIOEvent("d", ch(DIO), params["_time"], 1)
    assert target._value == bumped(before)
    assert getattr(e, field) is target
    # Filed by its hash as it is now: found by itself and by an equal new one.
    assert family._instance_dict[target] == target._idx >= 0
    equal = family(1, UNITS[family])
    equal._value = target._value
    assert family._instance_dict[equal] == target._idx


@pytest.mark.parametrize("kind, field, family", [("rf", "_freq", Freq), ("rf", "_amp", Amp),
                                                 ("dio", "_time", Time)])
def test_registries_replaced_by_a_check_take_the_filing(system, monkeypatch, kind, field, family):
    earlier = [MAKERS[kind](i) for i in range(3)]
    instances, instance_dict = {}, {}

    def check_time(self, *args, **kwargs):
        monkeypatch.setattr(family, "_instances", instances)
        monkeypatch.setattr(family, "_instance_dict", instance_dict)

    monkeypatch.setattr(Hardware, "check_time", check_time)
    e = MAKERS[kind](10)
    filed = getattr(e, field)
    assert instances == {filed._idx: filed} and instance_dict == {filed: filed._idx}
    # The earlier objects stay where they were filed.
    assert all(getattr(x, field) not in instance_dict for x in earlier)


def test_a_parameter_class_hashing_in_python_is_asked_at_filing(system):
    hashed = []

    class CountedFreq(Freq):
        def __hash__(self):
            hashed.append(self)
            return super().__hash__()

    for i in range(3):
        rf_event(i)
    _, phase, amp = tone(150.0, 10.0, 20.0)
    freq = CountedFreq(150.0, Units.MHz)
    e = SingleToneRFEvent("rf", ch(DDS[1]), freq, phase, amp, ns(3000.0))
    assert e._freq is freq and freq._idx >= 0
    assert hashed and all(h is freq for h in hashed)
    assert Freq._instance_dict[freq] == freq._idx


@pytest.mark.parametrize("kind", ["rf", "dio"])
@pytest.mark.parametrize("hashed_before", [False, True])
def test_add_files_events_in_order_and_an_equal_one_as_the_first(system, kind, hashed_before):
    seq = Sequence("s", ChannelMask(DDS + [DIO]))
    events = [MAKERS[kind](i) for i in range(5)]
    twin = MAKERS[kind](2)  # equal content, filed parameters shared with events[2]
    twin._name = events[2]._name
    if hashed_before:
        for e in events + [twin]:
            hash(e)
    for e in events:
        seq += e
    seq += twin
    assert list(Event._instances.values()) == events
    assert seq._sequences[-1] is events[2] and twin._idx == -1
    assert [Event._instance_dict[e] for e in events] == [e._idx for e in events]


def test_add_files_an_event_by_the_time_it_holds_then(system):
    seq = Sequence("s", ChannelMask(DDS))
    first = [rf_event(i) for i in range(3)]
    for e in first:
        seq += e
    e = rf_event(7)
    e._time = first[0]._time
    seq += e
    assert e._idx >= 0 and Event._instance_dict[e] == e._idx
    assert hash(e) != hash(rf_event(7))
    assert np.all(e._time._value == first[0]._time._value)
