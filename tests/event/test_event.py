"""The event base: single channel, registered time, post time, marking, entry forms."""

import inspect

import pytest

import velmarin_sequence_generator as vsg
from event_support import DDS, DIO, ch, entry, ns, tone
from velmarin_sequence_generator import (
    ChannelMask, DIOEvent, Event, MultiToneRFEvent, SingleToneRFEvent, Time, Units, Wait,
)
from velmarin_sequence_generator.base.configuration import Configuration

SINGLE = "Channel Mask for an event must be a single channel!"


@pytest.mark.parametrize("mask", [ChannelMask(), ChannelMask([DIO, DDS[0]])], ids=["empty", "two"])
def test_mask_must_be_one_channel_and_nothing_is_registered(system, mask):
    t = ns(1000.0)
    with pytest.raises(ValueError) as exc:
        Event("e", mask, t)
    assert str(exc.value) == SINGLE
    assert t._idx == -1 and Time._instances == {}


def test_fields_after_construction(system):
    mask, t = ch(DIO), ns(1000.0, "t")
    e = Event("e", mask, t)
    assert (e._name, e._idx, e._marked, e._type) == ("e", -1, False, "Event")
    assert e._ch_mask is mask
    assert e._time is t and t._idx > 0
    assert e.get_time() is t
    assert e._post_time is None and e.get_post_time() is None
    assert type(e).__slots__ == ("_ch_mask", "_post_time", "_time", "_type")


def test_time_merges_with_an_earlier_equal_time(system):
    first = ns(1000.0, "first")
    Event("a", ch(DIO), first)
    second = Time(1.0, Units.us, "second")
    e = Event("b", ch(DIO), second)
    assert e.get_time() is first and second._idx == -1


def test_unset_fields_raise_attribute_error(system):
    e = Event("e", ch(DIO), None)
    for read in (lambda: e._time, e.get_time, e.content_v, e.mark):
        with pytest.raises(AttributeError, match="'Event' object has no attribute '_time'"):
            read()
    Configuration().check_post_time = False
    quiet = Event("q", ch(DIO), ns(1000.0))
    with pytest.raises(AttributeError, match="_post_time"):
        quiet._post_time
    Configuration().check_post_time = True
    with pytest.raises(AttributeError, match="_post_time"):
        quiet.get_post_time()


def test_post_time_read_refused_while_tracking_is_off(system):
    e = Event("e", ch(DIO), ns(1000.0))
    Configuration().check_post_time = False
    with pytest.raises(ValueError) as exc:
        e.get_post_time()
    assert str(exc.value) == "Trying to access post-time, but post-time check is deactivated!"


def test_kind_name_and_shared_registry(system):
    class MyEvent(Event):
        __slots__ = ()

    assert MyEvent("m", ch(DIO), ns(1000.0))._type == "MyEvent"
    assert Wait._instances is Event._instances and Wait._instance_dict is Event._instance_dict
    assert Event.typename == Wait.typename == "event"


@pytest.mark.parametrize(
    "make, channel, time_ns, edge_ns",
    [
        (lambda m, t: Wait("w", m, t), DDS[0], 1288.0, 1296.0),
        (lambda m, t: DIOEvent("d", m, t, 1), DIO, 72.0, 80.0),
        (lambda m, t: SingleToneRFEvent("rf", m, *tone(), t), DDS[0], 1288.0, 1296.0),
        (lambda m, t: MultiToneRFEvent("m", m, [], [], [], t), DDS[0], 1288.0, 1296.0),
    ],
    ids=["wait", "dio", "single-tone", "multi-tone"],
)
def test_hardware_checks_show_the_time_given_not_an_earlier_equal_one(system, make, channel, time_ns, edge_ns):
    # Registration may hand back an earlier time of another unit; the checks still
    # show the caller's value in the caller's unit.
    Event("earlier", ch(channel), ns(time_ns))
    with pytest.raises(ValueError) as exc:
        make(ch(channel), Time(time_ns / 1000, Units.us))
    assert str(exc.value) == f"Time {time_ns / 1000} us can not be" + " " * 21 + \
        f"smaller than the minimum edge time {edge_ns / 1000} us!"


def test_mark_flags_event_and_time_only(system):
    t = ns(1000.0)
    e = Event("e", ch(DIO), t)
    e.mark()
    assert e._marked and t._marked


def test_equal_content_merges_whatever_the_name(system):
    t = ns(1000.0)
    a, b = Event("a", ch(DIO), t), Event("b", ch(DIO), t)
    assert a == b and hash(a) == hash(b)
    assert a.register() is a and b.register() is a and b._idx == -1
    assert Event("c", ch(DDS[0]), t).register() is not a


def test_entry_debug_and_plain(system, plain_form):
    t = ns(1000.0, "t")
    e = Event("e", ch(DIO), t).register()
    assert e.content_k() == ("type", "time", "ch_mask")
    assert e.content_v()[1] is t
    assert entry(e) == {"type": "Event", "time": t._idx, "ch_mask": [DIO]}


def test_entry_debug_form_names_event_and_time(system):
    t = ns(1000.0, "t")
    e = Event("e", ch(DIO), t).register()
    assert entry(e) == {"name": f"[{e._idx}] e", "type": "Event", "time": [t._idx, "t"], "ch_mask": [DIO]}


def test_overridden_register_and_mark_of_parameters_are_honoured(system):
    calls = []

    class LoggedTime(Time):
        __slots__ = ()

        def register(self):
            calls.append(("register", self._name))
            return super().register()

        def mark(self):
            calls.append(("mark", self._name))
            super().mark()

    t = LoggedTime(1000.0, Units.ns, "t")
    e = Wait("w", ch(DIO), t)
    e.mark()
    assert calls == [("register", "t"), ("mark", "t")] and t._marked


@pytest.mark.parametrize("cls, signature", [
    ("Event", "(self, name: 'str', ch_mask: 'ChannelMask', time: 'Time | None') -> 'None'"),
    ("Wait", "(self, name: 'str', ch_idx: 'ChannelMask', time: 'Time', wait_for_trigger: 'bool' = False) -> 'None'"),
    ("DIOEvent", "(self, name: 'str', ch_idx: 'ChannelMask', time: 'Time', output_state: 'int', "
                 "output_mask: 'int' = 4294967295, input_gate_state: 'int' = 0, input_gate_mask: 'int' = 255) -> 'None'"),
    ("SingleToneRFEvent", "(self, name: 'str', ch_idx: 'ChannelMask', freq: 'Freq', phase: 'Phase', amp: 'Amp', "
                          "time: 'Time', flags: 'int' = 0) -> 'None'"),
    ("WaveformEvent", "(self, name: 'str', ch_mask: 'ChannelMask', time: 'Time', waveform_id: 'str | int', "
                      "reverse: 'bool', slowdown: 'int') -> 'None'"),
    ("PopPMTFIFO", "(self, name: 'str', pmt_channel: 'PMTChannel', shot_channel: 'ShotChannel', "
                   "timestamp_vector_channel: 'VectorChannel | None' = None) -> 'None'"),
])
def test_constructor_signatures(cls, signature):
    assert str(inspect.signature(getattr(vsg, cls).__init__)) == signature
