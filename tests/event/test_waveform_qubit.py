"""Waveform event (no hardware check) and the refused qubit event."""

import numpy as np
import pytest

from event_support import DDS, DIO, READOUT, ch, entry, ns, tone
from export_support import decode_both
from velmarin_sequence_generator import Event, Sequence, Time, Units, WaveformEvent


@pytest.mark.parametrize("channel", [DDS[0], READOUT, DIO])
def test_waveform_runs_no_hardware_check(system, channel):
    w = WaveformEvent("w", ch(channel), ns(8.0), 7, False, 2)
    assert w.get_time()._value == 8.0


@pytest.mark.parametrize("waveform_id", ["7", 7])
def test_waveform_entry(system, plain_form, waveform_id):
    t = ns(8.0)
    w = WaveformEvent("w", ch(DDS[0]), t, waveform_id, True, 3)
    assert entry(w) == {"type": "WaveformEvent", "time": t._idx, "ch_mask": [DDS[0]], "waveform_id": waveform_id,
                        "reverse": True, "slowdown": 3}


def test_waveform_merge_and_mask(system):
    t = ns(8.0)
    a = WaveformEvent("a", ch(DIO), t, 1, False, 1).register()
    assert WaveformEvent("b", ch(DIO), t, 1, False, 1).register() is a
    assert WaveformEvent("b", ch(DIO), t, 1, True, 1).register() is not a
    with pytest.raises(ValueError, match="single channel"):
        WaveformEvent("w", ch(DIO) | ch(DDS[0]), t, 1, False, 1)


@pytest.mark.parametrize("reverse, flag", [
    (True, True), (False, False), (np.True_, True), (np.False_, False),
    (1, True), (0, False), (np.int64(1), True), (np.uint8(0), False),
])
def test_waveform_direction_is_written_as_a_boolean_by_both_writers(layout, tmp_path, reverse, flag):
    seq = Sequence("main")
    w = WaveformEvent("w", ch(DIO), Time(8, Units.us), 1, reverse, 1)
    assert w._reverse is flag
    seq += w
    seq.sync()
    for doc in decode_both(seq, None, tmp_path / "d.mp"):
        (written,) = [e for e in doc["event"] if e["type"] == "WaveformEvent"]
        assert written["reverse"] is flag


@pytest.mark.parametrize("reverse, error", [
    (2, ValueError), (-1, ValueError), (np.int64(2), ValueError),
    ("yes", TypeError), (None, TypeError), (1.0, TypeError), (np.float64(0.0), TypeError),
])
def test_waveform_direction_that_is_no_flag_is_refused_at_construction(system, reverse, error):
    t = ns(8.0)
    with pytest.raises(error) as info:
        WaveformEvent("w", ch(DIO), t, 1, reverse, 1)
    shown = str(reverse) if isinstance(reverse, np.generic) else repr(reverse)  # numpy's numbers as numbers
    assert str(info.value).startswith("WaveformEvent reverse must be ") and shown in str(info.value)
    assert t._idx == -1


def test_qubit_event_is_refused(system):
    from velmarin_sequence_generator.event.qubitevent import QubitEvent

    f, p, _ = tone()
    for mask in (ch(DDS[0]), ch(DDS[0]) | ch(DDS[1])):
        with pytest.raises(NotImplementedError) as exc:
            QubitEvent("q", mask, f, p, ns(2000.0))
        assert str(exc.value) == ""
    assert Event._instances == {} and Time._instances == {} and f._idx == -1
    assert issubclass(QubitEvent, Event)
    assert type.__getattribute__(QubitEvent, "__slots__") == ("_flags", "_freq", "_phase")


def test_qubit_event_module_is_loaded_on_demand(run_snippet):
    out = run_snippet(
        """
        import sys, velmarin_sequence_generator as vsg
        print(hasattr(vsg, "QubitEvent"), "velmarin_sequence_generator.event.qubitevent" in sys.modules)
        from velmarin_sequence_generator.event.qubitevent import QubitEvent
        print(QubitEvent.__module__)
        """
    ).stdout.split()
    assert out == ["False", "False", "velmarin_sequence_generator.event.qubitevent"]
