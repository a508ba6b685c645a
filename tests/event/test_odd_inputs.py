"""Odd inputs to every event constructor and setter end in a clear Python exception:
no crash, no SystemError, nothing half-made that misbehaves later."""

import gc
import itertools

import numpy as np
import pytest

from event_support import DDS, DDS_ADC, DIO, QUENCH, ch, ns, tone
from velmarin_sequence_generator import (
    DDSHardware, DDSPIDStateChange, DIOEvent, Discriminator, DiscriminatorType, Event, MultiToneRFEvent,
    PopCameraFIFO, PopPMTFIFO, ReadoutPostprocessingMethod, SingleToneRFEvent, Units, Wait, WaveformEvent,
)

ODD = [None, 0, -1, 2**100, 1.5, float("nan"), "x", b"", [], {}, (), object(), np.array([]), np.array([1, 2]),
       np.float64("inf"), Units.ns, ch(DIO)]


def constructors(system):
    r = system.readout
    none = r.plot_windows["None"]
    pmt, shot = r.create_pmt_channel("p", 0), r.create_shot_channel("s", none)
    readout = r.create_readout_channel("r", none, ReadoutPostprocessingMethod.NONE)
    f, p, a = tone()
    return {
        Event: ("e", ch(DIO), ns(80.0)),
        Wait: ("w", ch(DIO), ns(80.0), False),
        DDSPIDStateChange: ("d", ch(DDS[0]), ns(1296.0), DDSHardware.PIDStateChangeType.RESET, False),
        DIOEvent: ("d", ch(DIO), ns(80.0), 1, 2, 3, 4),
        SingleToneRFEvent: ("rf", ch(DDS[0]), f, p, a, ns(2000.0), 0),
        MultiToneRFEvent: ("m", ch(QUENCH[0]), [f], [p], [a], ns(200.0)),
        WaveformEvent: ("w", ch(DIO), ns(8.0), 1, False, 1),
        PopPMTFIFO: ("p", pmt, shot, None),
        Discriminator: ("d", DiscriminatorType.RAW, readout, None),
        PopCameraFIFO: ("c", r.create_camera_channel("c"), [0], [shot]),
    }


def attempt(func, *args):
    try:
        return func(*args)
    except SystemError:
        raise
    except Exception:
        return None


def test_odd_arguments_to_constructors(system):
    for cls, good in constructors(system).items():
        assert attempt(cls, *good) is not None, cls
        for pos, odd in itertools.product(range(len(good)), ODD):
            args = list(good)
            args[pos] = odd
            made = attempt(cls, *args)
            if made is not None:
                # Whatever was accepted can still be asked for its content, marked and written.
                for use in (made.content_k, made.content_v, made.to_json, made.mark, made.register, lambda: hash(made)):
                    attempt(use)
        with pytest.raises(TypeError):
            cls(*good, *good)


def test_odd_arguments_to_setters(system):
    for odd in ODD:
        e = SingleToneRFEvent("rf", ch(DDS[0]), *tone(), ns(2000.0))
        attempt(e.set_slope_time, odd)
        for pos in range(4):
            args = [1, ch(DDS_ADC[0]), 100, Units.mV]
            args[pos] = odd
            attempt(e.set_pid_reference, *args)
        assert e.to_json()["type"] == "SingleToneRFEvent"


@pytest.mark.parametrize("cls", [Event, Wait, DIOEvent, SingleToneRFEvent, MultiToneRFEvent, PopPMTFIFO])
def test_objects_without_init_and_foreign_selves(system, cls):
    bare = cls.__new__(cls)
    for use in (bare.content_v, bare.get_time, bare.to_json, lambda: bare._ch_mask):
        with pytest.raises(AttributeError):
            use()
    with pytest.raises(TypeError):
        cls.__init__(ns(80.0), "e", ch(DIO), ns(80.0))
    e = Event("e", ch(DIO), ns(80.0))
    del e._time
    with pytest.raises(AttributeError):
        e.get_time()
    with pytest.raises(TypeError):
        Event.__dict__["_time"].__get__(ns(80.0))


def test_reference_cycles_through_event_fields_are_collected(system):
    args = {}
    d = Discriminator("d", DiscriminatorType.RAW, None, args)
    args["me"] = d
    w = Wait("w", ch(DIO), ns(80.0))
    w._wait_for_trigger = w
    del d, args, w
    gc.collect()
    alive = [o for o in gc.get_objects() if type(o) in (Discriminator, Wait)]
    assert alive == []


def test_initialisers_bind_like_python_functions(system):
    f, p, a = tone()
    e = SingleToneRFEvent(name="rf", ch_idx=ch(DDS[0]), freq=f, phase=p, amp=a, time=ns(2000.0), flags=3)
    assert e._flags == 3
    d = DIOEvent("d", ch(DIO), ns(80.0), 1, input_gate_mask=7)
    assert (d._output_mask, d._input_gate_state, d._input_gate_mask) == (4294967295, 0, 7)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'time'"):
        SingleToneRFEvent("rf", ch(DDS[0]), f, p, a)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bogus'"):
        Wait("w", ch(DIO), ns(80.0), bogus=1)

    class Tagged(SingleToneRFEvent):
        def __init__(self, tag, *args):
            self.tag = tag
            super().__init__(*args)

    t = Tagged("x", "rf", ch(DDS[0]), f, p, a, ns(2000.0))
    assert t.tag == "x" and t._type == "Tagged" and t._flags == 0
