"""The content hash of events: the value hash(content_v()) gives, whatever path computes it,
and what a script puts in the place of the package's own methods still decides."""

import pytest

from event_support import DDS, DIO, ch, ns, tone
from velmarin_sequence_generator import (
    Amp, ChannelMask, DIOEvent, Event, Freq, Phase, SingleToneRFEvent, Time, Units, Wait,
)


def events():
    t = ns(1400.0)
    return [
        Event("e", ch(DIO), t),
        DIOEvent("d", ch(DIO), ns(2000.0), 1),
        DIOEvent("d", ch(DIO), ns(2000.0), 0, 3, 1, 7),
        Wait("w", ch(DDS[1]), ns(3000.0)),
        SingleToneRFEvent("rf", ch(DDS[0]), *tone(110.0, 0.0, 40.0), ns(2400.0)),
        SingleToneRFEvent("rf", ch(DDS[2]), *tone(120.5, 90.0, 0.0), ns(2400.0), 5),
    ]


def test_hash_is_the_hash_of_the_content_values(system):
    for e in events():
        assert hash(e) == hash(e.content_v()) == e._hash_cache


@pytest.mark.parametrize("flags", [0, 1, 2**30 - 1, 2**30, 2**31 + 5, 2**32 - 1])
def test_hash_of_int_members_of_every_size(system, flags):
    # Ints of one digit and of several hash alike in the event's hash and in the tuple's.
    e = SingleToneRFEvent("rf", ch(DDS[0]), *tone(110.0, 0.0, 40.0), ns(2400.0), flags)
    assert hash(e) == hash(e.content_v()) == e._hash_cache
    assert e.content_v()[-1] == flags or flags in e.content_v()


@pytest.mark.parametrize("channels", [[], [0], [1, 2], [3, 70, 5], list(range(40)), [-1, -2],
                                      [2**62, -2**63, 2**64 + 1]])
def test_mask_hash_is_the_hash_of_its_frozen_set(channels):
    mask = ChannelMask(channels)
    assert hash(mask) == hash(frozenset(channels))
    assert hash((mask, 1)) == hash((frozenset(channels), 1))


@pytest.mark.parametrize("others", [[DDS[0]], DDS, DDS + list(range(30, 60))])
def test_event_hash_with_a_mask_whose_set_lost_members(system, others):
    mask = ChannelMask([DIO, *others])
    for n in others:
        mask._channels.discard(n)
    e = DIOEvent("d", mask, ns(2000.0), 1)
    assert hash(e) == hash(e.content_v()) == hash(("DIOEvent", e._time._idx, ChannelMask([DIO]), 1, 4294967295, 0,
                                                   255))


def test_mask_members_of_other_kinds_hash_through_the_host(system):
    mask = ChannelMask([DIO])
    mask._channels = {DIO, "named"}
    assert hash(Event("e", ch(DIO), ns(1.0e3))) == hash(Event("e", ch(DIO), ns(1.0e3)).content_v())
    assert hash(mask) == hash(frozenset({DIO, "named"}))


def test_a_replaced_mask_hash_decides_the_event_hash(system, monkeypatch):
    monkeypatch.setattr(ChannelMask, "__hash__", lambda self: 12345)
    e = Event("e", ch(DIO), ns(1000.0))
    assert hash(ch(DIO)) == 12345
    assert hash(e) == hash(("Event", e._time, 12345)) == hash(e.content_v())


class OwnMask(ChannelMask):
    def __hash__(self):
        return 777


def test_a_mask_subclass_hashes_with_its_own_method(system):
    e = Wait("w", OwnMask([DIO]), ns(1000.0))
    assert hash(e) == hash(("Wait", OwnMask([DIO]), e._time._idx)) == hash(("Wait", 777, e._time._idx))


class RenumberedTime(Time):
    """A time whose registry index reads differently from the field."""

    @property
    def _idx(self):
        return 99


def test_an_index_property_of_a_subclass_is_read_in_the_content(system):
    t = RenumberedTime(1000.0, Units.ns)
    e = DIOEvent("d", ch(DIO), t, 1)
    assert e.content_v()[1] == 99
    assert hash(e) == hash(("DIOEvent", 99, ch(DIO), 1, 4294967295, 0, 255))


def test_an_index_property_given_to_a_time_class_later_is_read(system):
    class LaterTime(Time):
        pass

    e = DIOEvent("d", ch(DIO), LaterTime(1000.0, Units.ns), 1)
    assert e.content_v()[1] == e._time._idx >= 0
    LaterTime._idx = property(lambda self: 77)
    assert e.content_v()[1] == 77
    rf = SingleToneRFEvent("rf", ch(DDS[0]), *tone(110.0, 0.0, 40.0), LaterTime(2400.0, Units.ns))
    assert rf.content_v()[1] == 77
    del LaterTime._idx
    assert e.content_v()[1] == e._time._idx >= 0


def index_property(cls):
    cls._idx = property(lambda self: 77)


def index_lookup(cls):
    cls.__getattribute__ = lambda self, name: 77 if name == "_idx" else object.__getattribute__(self, name)


@pytest.mark.parametrize("change", [index_property, index_lookup])
@pytest.mark.parametrize("field, position, base, value, unit", [
    ("_time", 1, Time, 2400.0, Units.ns),
    ("_freq", 4, Freq, 110.0, Units.MHz),
    ("_phase", 5, Phase, 0.0, Units.degree),
    ("_amp", 6, Amp, 40.0, Units.percent),
])
def test_each_parameter_index_follows_a_later_change_of_its_class(system, change, field, position, base, value,
                                                                 unit):
    """The index is read from the field while the parameter's class keeps the base's own
    lookup; a class changed after events were hashed is read its new way at the next call."""
    later = type("Later", (base,), {})

    def make():
        params = {"_time": ns(2400.0), **dict(zip(("_freq", "_phase", "_amp"), tone(110.0, 0.0, 40.0)))}
        params[field] = later(value, unit)
        return SingleToneRFEvent("rf", ch(DDS[0]), params["_freq"], params["_phase"], params["_amp"],
                                 params["_time"])

    first = make()
    own = first.content_v()[position]
    assert own == getattr(first, field)._idx >= 0
    assert hash(first) == hash(first.content_v())
    change(later)
    e = make()
    assert first.content_v()[position] == e.content_v()[position] == 77
    assert hash(e) == hash(e.content_v()) == hash(first.content_v())
    for name in ("_idx", "__getattribute__"):
        if name in later.__dict__:
            delattr(later, name)
    assert first.content_v()[position] == own


def made_events():
    return {
        "rf": lambda cls: cls("rf", ch(DDS[0]), *tone(110.0, 0.0, 40.0), ns(2400.0), 5),
        "dio": lambda cls: cls("d", ch(DIO), ns(2000.0), 0, 3, 1, 7),
    }


@pytest.mark.parametrize("kind, base", [("rf", SingleToneRFEvent), ("dio", DIOEvent)])
def test_a_content_override_of_a_subclass_decides_the_hash(system, kind, base):
    class Reworded(base):
        def content_v(self):
            return ("reworded", 3)

    e = made_events()[kind](Reworded)
    assert hash(e) == hash(("reworded", 3)) == e._hash_cache


@pytest.mark.parametrize("kind, base", [("rf", SingleToneRFEvent), ("dio", DIOEvent)])
def test_the_hash_follows_fields_set_before_it_is_taken(system, kind, base):
    e = made_events()[kind](base)
    e._ch_mask = ChannelMask([DIO, 70])
    e._type = "Renamed"
    assert hash(e) == hash(e.content_v()) == hash(("Renamed", e._time._idx, ChannelMask([DIO, 70]),
                                                   *e.content_v()[3:]))


class ReplacingMask(ChannelMask):
    """A mask whose hash puts another mask in the event's field while the event is hashed."""

    event = None

    def __hash__(self):
        if self.event is not None:
            event, self.event = self.event, None
            event._ch_mask = ChannelMask([DIO])
        return 4242


@pytest.mark.parametrize("kind, base", [("rf", SingleToneRFEvent), ("dio", DIOEvent)])
def test_a_member_hash_that_replaces_fields_hashes_what_was_read(system, kind, base):
    e = made_events()[kind](base)
    mask = ReplacingMask([DDS[0] if kind == "rf" else DIO])
    e._ch_mask = mask
    mask.event = e
    del mask  # the event's field holds the mask alone
    h = hash(e)
    values = e.content_v()
    assert values[2] == ChannelMask([DIO])
    assert h == hash((values[0], values[1], 4242, *values[3:]))
