"""Wait and PID state change: base first, then the hardware's time check."""

import pytest

from event_support import DDS, DIO, QUENCH, READOUT, ch, entry, ns
from velmarin_sequence_generator import DDSHardware, DDSPIDStateChange, Event, Time, Wait

EDGE = "Time {} ns can not be" + " " * 21 + "smaller than the minimum edge time {} ns!"
RESOLUTION = "Time {} ns can not be" + " " * 25 + "smaller than the time resolution {}!"
PID = DDSHardware.PIDStateChangeType


def make(kind, name, mask, time, **kw):
    if kind is Wait:
        return Wait(name, mask, time, **kw)
    return DDSPIDStateChange(name, mask, time, kw.pop("state", PID.RESET), **kw)


@pytest.mark.parametrize("kind", [Wait, DDSPIDStateChange])
@pytest.mark.parametrize(
    "channel, time, message",
    [
        (DDS[0], 1288.0, EDGE.format(1288.0, 1296.0)),  # a whole number of ticks, still too short
        (QUENCH[0], 128.0, EDGE.format(128.0, 136.0)),
        (DIO, 0.0, RESOLUTION.format(0.0, 8.0)),
    ],
)
def test_time_below_the_hardware_limits_is_refused_after_registration(system, kind, channel, time, message):
    t = ns(time)
    with pytest.raises(ValueError) as exc:
        make(kind, "w", ch(channel), t)
    assert str(exc.value) == message
    assert t._idx > 0 and Time._instances[t._idx] is t  # the base ran first


@pytest.mark.parametrize("kind", [Wait, DDSPIDStateChange])
@pytest.mark.parametrize("channel, time", [(DDS[0], 1296.0), (QUENCH[0], 136.0), (DIO, 80.0), (READOUT, 0.0)])
def test_accepted(system, kind, channel, time):
    w = make(kind, "w", ch(channel), ns(time))
    assert w._wait_for_trigger is False and w.get_time()._value == time


def test_sequences_build_waits_positionally(system):
    w = Wait("sync0", ch(DIO), ns(80.0))
    assert (w._name, w._ch_mask, w._type) == ("sync0", ch(DIO), "Wait")


@pytest.mark.parametrize("kind", [Wait, DDSPIDStateChange])
@pytest.mark.parametrize("flag", [True, 1])
def test_trigger_wait_is_refused(system, kind, flag):
    # The document has no field for a trigger: such a wait would silently become a
    # timed one, so it is refused before anything is registered.
    t = ns(1296.0)
    with pytest.raises(NotImplementedError) as exc:
        make(kind, "w", ch(DDS[0]), t, wait_for_trigger=flag)
    assert "trigger is not supported" in str(exc.value)
    assert t._idx == -1 and Event._instances == {}


def test_merge_table(system, plain_form):
    t = ns(1296.0)
    a = Wait("a", ch(DDS[0]), t).register()
    assert Wait("b", ch(DDS[0]), ns(1296.0)).register() is a
    assert Wait("c", ch(DDS[1]), t).register() is not a
    r = DDSPIDStateChange("r", ch(DDS[0]), t, PID.RESET).register()
    assert r is not a
    assert DDSPIDStateChange("r2", ch(DDS[0]), t, PID.RESET).register() is r
    assert DDSPIDStateChange("x", ch(DDS[0]), t, PID.ACTIVATE).register() is not r


@pytest.mark.parametrize("debug", [True, False])
def test_entries_carry_the_time_as_a_bare_index(system, request, debug):
    if not debug:
        request.getfixturevalue("plain_form")
    t = ns(1296.0, "t")
    w = Wait("w", ch(DDS[0]), t).register()
    p = DDSPIDStateChange("p", ch(DIO), t, PID.RESET).register()
    named = lambda e: {"name": f"[{e._idx}] {e._name}"} if debug else {}
    assert w.content_k() == ("type", "ch_mask", "time")
    assert entry(w) == {**named(w), "type": "Wait", "ch_mask": [DDS[0]], "time": t._idx}
    assert entry(p) == {**named(p), "type": "DDSPIDStateChange", "ch_mask": [DIO], "time": t._idx,
                        "dds_pid_state_change": 2}
    assert p._dds_pid_state_change is PID.RESET
