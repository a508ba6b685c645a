"""Digital I/O event: checks before the base, words that fit, defaults."""

import pytest

from event_support import DDS, DIO, ch, entry, ns
from velmarin_sequence_generator import ChannelMask, DIOEvent, Time

EDGE = "Time {} ns can not be" + " " * 21 + "smaller than the minimum edge time {} ns!"
SINGLE = "Channel Mask for an event must be a single channel!"


def test_defaults_in_the_entry(system, plain_form):
    t = ns(80.0)
    e = DIOEvent("d", ch(DIO), t, 5).register()
    assert e.content_k() == ("type", "time", "ch_mask", "output_state", "output_mask", "input_gate_state",
                             "input_gate_mask")
    assert entry(e) == {"type": "DIOEvent", "time": t._idx, "ch_mask": [DIO], "output_state": 5,
                        "output_mask": 4294967295, "input_gate_state": 0, "input_gate_mask": 255}


@pytest.mark.parametrize("words", [(0, 0, 0, 0), (2**32 - 1, 2**32 - 1, 255, 255), (5, 1 << 31, 1 << 7, 3)])
def test_words_that_fit_are_written_unchanged(system, words):
    e = DIOEvent("d", ch(DIO), ns(80.0), *words)
    assert entry(e)["output_state"] == words[0]
    assert (e._output_state, e._output_mask, e._input_gate_state, e._input_gate_mask) == words


@pytest.mark.parametrize(
    "mask, time, message",
    [
        (ch(DIO), 72.0, EDGE.format(72.0, 80.0)),
        (ChannelMask([DIO, DDS[0]]), 80.0, EDGE.format(80.0, 1296.0)),  # each hardware checks first
        (ChannelMask([DIO, DDS[0]]), 1296.0, SINGLE),
        (ChannelMask(), 80.0, SINGLE),
    ],
)
def test_refusals_register_nothing(system, mask, time, message):
    t = ns(time)
    with pytest.raises(ValueError) as exc:
        DIOEvent("d", mask, t, 1)
    assert str(exc.value) == message
    assert t._idx == -1 and Time._instances == {}


def test_merge_table(system):
    t = ns(80.0)
    a = DIOEvent("a", ch(DIO), t, 1).register()
    assert DIOEvent("b", ch(DIO), ns(80.0), 1, 4294967295, 0, 255).register() is a
    for other in [DIOEvent("c", ch(DIO), t, 2), DIOEvent("c", ch(DIO), t, 1, 1),
                  DIOEvent("c", ch(DIO), t, 1, input_gate_state=1), DIOEvent("c", ch(DIO), t, 1, input_gate_mask=1),
                  DIOEvent("c", ch(DIO), ns(88.0), 1)]:
        assert other.register() is not a


def test_debug_entry_keeps_a_bare_time_index(system):
    t = ns(80.0, "t")
    e = DIOEvent("d", ch(DIO), t, 1).register()
    assert entry(e)["name"] == f"[{e._idx}] d"
    assert entry(e)["time"] == t._idx
