"""Odd inputs to every event constructor and setter end in a clear Python exception:
no crash, no SystemError, nothing half-made that misbehaves later."""

import gc
import itertools

import numpy as np
import pytest

from event_support import DDS, DDS_ADC, DIO, QUENCH, ch, ns, tone
from velmarin_sequence_generator import (
    Amp, DDSHardware, DDSPIDStateChange, DIOEvent, Discriminator, DiscriminatorType, Event, Freq, FreqSpline,
    MultiToneRFEvent, Phase, Time,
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


# ---- values that no field of the document holds -------------------------------------------

WORD32 = "does not fit an unsigned 32-bit word (0 to 4294967295)!"


def dio(**words):
    return DIOEvent("d", ch(DIO), ns(80.0), **{"output_state": 1, **words})


def waveform(waveform_id=1, reverse=False, slowdown=1):
    return WaveformEvent("w", ch(DIO), ns(8.0), waveform_id, reverse, slowdown)


def rf_flags(flags):
    return SingleToneRFEvent("rf", ch(DDS[0]), *tone(), ns(2000.0), flags=flags)


def pid_state(state):
    return DDSPIDStateChange("p", ch(DDS[0]), ns(1296.0), state)


@pytest.mark.parametrize("make, error, message", [
    (lambda: dio(output_state=float("nan")), TypeError, "DIOEvent output_state must be an integer, not float (nan)!"),
    (lambda: dio(output_state=np.float64(1)), TypeError,
     "DIOEvent output_state must be an integer, not numpy.float64 (1.0)!"),
    (lambda: dio(output_state=-1), ValueError, "DIOEvent output_state -1 " + WORD32),
    (lambda: dio(output_mask=2**40), ValueError, "DIOEvent output_mask 1099511627776 " + WORD32),
    (lambda: dio(output_mask=2**32), ValueError, "DIOEvent output_mask 4294967296 " + WORD32),
    (lambda: dio(output_state=2**64), ValueError, "DIOEvent output_state 18446744073709551616 " + WORD32),
    (lambda: dio(input_gate_mask=256), ValueError,
     "DIOEvent input_gate_mask 256 does not fit an unsigned 8-bit word (0 to 255)!"),
    (lambda: dio(output_mask=2**70), ValueError, "DIOEvent output_mask 1180591620717411303424 " + WORD32),
    (lambda: dio(input_gate_state=256), ValueError,
     "DIOEvent input_gate_state 256 does not fit an unsigned 8-bit word (0 to 255)!"),
    (lambda: dio(input_gate_mask="255"), TypeError, "DIOEvent input_gate_mask must be an integer, not str ('255')!"),
    (lambda: waveform(slowdown=-5), ValueError, "WaveformEvent slowdown -5 " + WORD32),
    (lambda: waveform(slowdown=2.0), TypeError, "WaveformEvent slowdown must be an integer, not float (2.0)!"),
    (lambda: waveform(reverse=2), ValueError, "WaveformEvent reverse must be True or False (or 0 or 1), not 2!"),
    (lambda: waveform(reverse=None), TypeError, "WaveformEvent reverse must be a bool, not NoneType (None)!"),
    (lambda: waveform(waveform_id=-1), ValueError, "WaveformEvent waveform_id -1 " + WORD32),
    (lambda: waveform(waveform_id=float("inf")), TypeError,
     "WaveformEvent waveform_id must be an integer, not float (inf)!"),
    (lambda: waveform(waveform_id="\ud800"), ValueError,
     "WaveformEvent waveform_id '\\ud800' is not valid text: it holds a lone surrogate, which no document can hold!"),
    (lambda: rf_flags(float("inf")), TypeError, "SingleToneRFEvent flags must be an integer, not float (inf)!"),
    (lambda: rf_flags(2**32), ValueError, "SingleToneRFEvent flags 4294967296 " + WORD32),
    (lambda: rf_flags(-1), ValueError, "SingleToneRFEvent flags -1 " + WORD32),
    (lambda: rf_flags(-(2**30) + 1), ValueError, "SingleToneRFEvent flags -1073741823 " + WORD32),
    (lambda: rf_flags(-(2**30)), ValueError, "SingleToneRFEvent flags -1073741824 " + WORD32),
    (lambda: dio(input_gate_state=2**30 - 1), ValueError,
     "DIOEvent input_gate_state 1073741823 does not fit an unsigned 8-bit word (0 to 255)!"),
    (lambda: dio(input_gate_mask=2**30), ValueError,
     "DIOEvent input_gate_mask 1073741824 does not fit an unsigned 8-bit word (0 to 255)!"),
    (lambda: pid_state(4), ValueError, "DDSPIDStateChange state 4 does not fit an unsigned 2-bit word (0 to 3)!"),
    (lambda: pid_state(float("nan")), TypeError, "DDSPIDStateChange state must be an integer, not float (nan)!"),
])
def test_values_no_document_field_holds_are_refused(system, make, error, message):
    with pytest.raises(error) as exc:
        make()
    assert str(exc.value) == message
    assert Time._instances == {} and Event._instances == {}  # nothing was registered


def test_ion_mask_indices_must_be_words(system):
    r = system.readout
    shot = r.create_shot_channel("s", r.plot_windows["None"])
    camera = r.create_camera_channel("c")
    for indices, error, message in [
        ([0, -1], ValueError, "PopCameraFIFO ion_mask_indices[1] -1 " + WORD32),
        ([0.5, 1], TypeError, "PopCameraFIFO ion_mask_indices[0] must be an integer, not float (0.5)!"),
    ]:
        with pytest.raises(error) as exc:
            PopCameraFIFO("c", camera, indices, [shot, shot])
        assert str(exc.value) == message


@pytest.mark.parametrize("make, field, value", [
    (lambda v: dio(output_state=v), "output_state", np.uint32(5)),
    (lambda v: dio(output_state=v), "output_state", True),
    (lambda v: dio(output_mask=v), "output_mask", 2**32 - 1),
    (lambda v: dio(output_mask=v), "output_mask", np.int64(0)),
    (lambda v: dio(input_gate_mask=v), "input_gate_mask", 255),
    (lambda v: dio(input_gate_state=v), "input_gate_state", np.uint8(3)),
    (lambda v: waveform(slowdown=v), "slowdown", np.int32(3)),
    (lambda v: waveform(reverse=v), "reverse", True),
    (lambda v: waveform(waveform_id=v), "waveform_id", "ramp 7"),
    (lambda v: waveform(waveform_id=v), "waveform_id", np.uint16(7)),
    (lambda v: rf_flags(v), "flags", np.int8(3)),
    (lambda v: rf_flags(v), "flags", 2**30 - 1),
    (lambda v: rf_flags(v), "flags", 2**30),
    (lambda v: rf_flags(v), "flags", 2**32 - 1),
    (lambda v: rf_flags(v), "flags", False),
    (lambda v: dio(output_state=v), "output_state", 2**31),
    (lambda v: dio(input_gate_state=v), "input_gate_state", 0),
    (lambda v: pid_state(v), "dds_pid_state_change", 2),
    (lambda v: pid_state(v), "dds_pid_state_change", DDSHardware.PIDStateChangeType.OVERRIDE),
])
def test_values_that_fit_are_stored_as_given(system, make, field, value):
    e = make(value)
    assert getattr(e, "_" + field) is value  # written exactly as before
    assert e.to_json()[field] is value


# ---- parameters of the wrong quantity ---------------------------------------------------

def stone(**kw):
    f, p, a = tone()
    args = {"freq": f, "phase": p, "amp": a, "time": ns(2000.0), **kw}
    return SingleToneRFEvent("rf", ch(DDS[0]), **args)


def mtone(**kw):
    f, p, a = tone()
    args = {"freqs": [f], "phases": [p], "amps": [a], "time": ns(200.0), **kw}
    return MultiToneRFEvent("m", ch(QUENCH[0]), **args)


def freq_spline():
    from scipy.interpolate import PPoly
    return FreqSpline(PPoly(np.array([[0.0], [20.0]]), np.array([0.0, 1000.0])), "f")


@pytest.mark.parametrize("make, message", [
    (lambda: stone(time=Freq(20, Units.MHz)),
     "SingleToneRFEvent argument 'time' expects a time parameter, not a frequency parameter (Freq)!"),
    (lambda: stone(phase=Amp(10, Units.percent), amp=Phase(0, Units.rad)),
     "SingleToneRFEvent argument 'phase' expects a phase parameter, not an amplitude parameter (Amp)!"),
    (lambda: stone(amp=Phase(0, Units.rad)),
     "SingleToneRFEvent argument 'amp' expects an amplitude parameter, not a phase parameter (Phase)!"),
    (lambda: stone(freq=ns(20.0)),
     "SingleToneRFEvent argument 'freq' expects a frequency parameter, not a time parameter (Time)!"),
    (lambda: stone(amp=freq_spline()),
     "SingleToneRFEvent argument 'amp' expects an amplitude parameter, not a frequency parameter (FreqSpline)!"),
    (lambda: mtone(freqs=[Freq(1, Units.MHz), Phase(0, Units.rad)]),
     "MultiToneRFEvent argument 'freqs' expects frequency parameters, but its element 1 is a phase parameter "
     "(Phase)!"),
    (lambda: mtone(amps=[freq_spline()]),
     "MultiToneRFEvent argument 'amps' expects amplitude parameters, but its element 0 is a frequency parameter "
     "(FreqSpline)!"),
    (lambda: mtone(time=Phase(0, Units.rad)),
     "MultiToneRFEvent argument 'time' expects a time parameter, not a phase parameter (Phase)!"),
    (lambda: DIOEvent("d", ch(DIO), Amp(10, Units.percent), 1),
     "DIOEvent argument 'time' expects a time parameter, not an amplitude parameter (Amp)!"),
    (lambda: Wait("w", ch(DIO), Freq(20, Units.MHz)),
     "Wait argument 'time' expects a time parameter, not a frequency parameter (Freq)!"),
    (lambda: DDSPIDStateChange("p", ch(DDS[0]), Freq(20, Units.MHz), DDSHardware.PIDStateChangeType.RESET),
     "DDSPIDStateChange argument 'time' expects a time parameter, not a frequency parameter (Freq)!"),
    (lambda: WaveformEvent("w", ch(DIO), Freq(20, Units.MHz), 1, False, 1),
     "WaveformEvent argument 'time' expects a time parameter, not a frequency parameter (Freq)!"),
    (lambda: Event("e", ch(DIO), freq_spline()),
     "Event argument 'time' expects a time parameter, not a frequency parameter (FreqSpline)!"),
])
def test_parameters_of_another_quantity_are_refused(system, make, message):
    with pytest.raises(TypeError) as exc:
        make()
    assert str(exc.value) == message
    assert Time._instances == {} and Freq._instances == {} and Phase._instances == {} and Amp._instances == {}


def test_slope_time_of_another_quantity_is_refused(system):
    e = stone()
    with pytest.raises(TypeError) as exc:
        e.set_slope_time(Freq(48, Units.MHz))
    assert str(exc.value) == ("SingleToneRFEvent argument 'slope_time' expects a time parameter, "
                              "not a frequency parameter (Freq)!")
    assert (e._slope_time, e._slope_start_delay, e._slope_end_delay) == (None, None, None)


@pytest.mark.parametrize("freqs", [None, 5])
def test_tone_lists_that_are_no_sequences_keep_the_length_error(system, freqs):
    with pytest.raises(TypeError, match=r"^object of type '\w+' has no len\(\)$"):
        mtone(freqs=freqs)


def test_splines_of_the_right_quantity_stay_accepted(system):
    spline = freq_spline()
    e = mtone(freqs=[spline])
    assert e._freqs == [spline]


# ---- events on hardware that can not play them --------------------------------------------

@pytest.mark.parametrize("make, channel, message", [
    (lambda c: DIOEvent("d", ch(c), ns(1296.0), 1), DDS[0],
     "DIOEvent can not be played on channel 2: its hardware is DDSHardware (domain DDS), "
     "and a DIOEvent needs DIGITAL hardware!"),
    (lambda c: DIOEvent("d", ch(c), ns(80.0), 1), QUENCH[0],
     "DIOEvent can not be played on channel 14: its hardware is QuenchHardware (domain QUENCH), "
     "and a DIOEvent needs DIGITAL hardware!"),
    (lambda c: DIOEvent("d", ch(c), ns(80.0), 1), DDS_ADC[0],
     "DIOEvent can not be played on channel 10: its hardware is DDSADCHardware (domain DDS_ADC), "
     "and a DIOEvent needs DIGITAL hardware!"),
    (lambda c: SingleToneRFEvent("rf", ch(c), *tone(), ns(2000.0)), DIO,
     "SingleToneRFEvent can not be played on channel 1: its hardware is DIOHardware (domain DIGITAL), "
     "and a SingleToneRFEvent needs DDS or QUENCH hardware!"),
    (lambda c: SingleToneRFEvent("rf", ch(c), *tone(), ns(2000.0)), DDS_ADC[1],
     "SingleToneRFEvent can not be played on channel 11: its hardware is DDSADCHardware (domain DDS_ADC), "
     "and a SingleToneRFEvent needs DDS or QUENCH hardware!"),
    (lambda c: MultiToneRFEvent("m", ch(c), [], [], [], ns(200.0)), DIO,
     "MultiToneRFEvent can not be played on channel 1: its hardware is DIOHardware (domain DIGITAL), "
     "and a MultiToneRFEvent needs DDS or QUENCH hardware!"),
])
def test_events_on_hardware_that_can_not_play_them_are_refused(system, make, channel, message):
    with pytest.raises(ValueError) as exc:
        make(channel)
    assert str(exc.value) == message
    assert Time._instances == {} and Event._instances == {}


@pytest.mark.parametrize("make, channel", [
    (lambda c: DIOEvent("d", ch(c), ns(80.0), 1), DIO),
    (lambda c: SingleToneRFEvent("rf", ch(c), *tone(), ns(2000.0)), DDS[0]),
    (lambda c: SingleToneRFEvent("rf", ch(c), *tone(), ns(2000.0)), QUENCH[0]),
    (lambda c: MultiToneRFEvent("m", ch(c), [], [], [], ns(1296.0)), DDS[0]),
    (lambda c: MultiToneRFEvent("m", ch(c), [], [], [], ns(200.0)), QUENCH[0]),
    (lambda c: Wait("w", ch(c), ns(1296.0)), DDS[0]),
])
def test_events_on_hardware_that_plays_them_are_accepted(system, make, channel):
    assert make(channel)._ch_mask == ch(channel)


# ---- text that no document can hold ---------------------------------------------------------

def test_a_spline_named_with_a_lone_surrogate_is_made_and_named_in_messages(system):
    from scipy.interpolate import PPoly
    spline = FreqSpline(PPoly(np.array([[0.0], [20.0]]), np.array([0.0, 1000.0])), "\ud800")
    assert spline._name == "\ud800"
    with pytest.raises(ValueError, match=r"\\ud800"):
        FreqSpline(PPoly(np.array([[0.0], [20.0]]), np.array([0.0, -1000.0])), "\ud800")


def test_a_lone_surrogate_in_a_message_is_shown_escaped(system):
    with pytest.raises(ValueError) as exc:
        Discriminator("d", "\ud800", None, None)
    assert str(exc.value) == "DiscriminatorType \\ud800 does not exist!"


@pytest.mark.parametrize("kind, make", [
    ("Wait", lambda c: Wait("w", ch(c), ns(2000.0))),
    ("DDSPIDStateChange", lambda c: DDSPIDStateChange("p", ch(c), ns(2000.0), DDSHardware.PIDStateChangeType.RESET)),
])
def test_waits_on_inputs_without_a_time_resolution_are_refused(system, kind, make):
    with pytest.raises(ValueError) as exc:
        make(DDS_ADC[0])
    assert str(exc.value) == (f"{kind} can not be played on channel {DDS_ADC[0]}: its hardware is DDSADCHardware "
                              f"(domain DDS_ADC), and a {kind} needs DIGITAL or DDS or QUENCH or FASTINO hardware!")
    assert Time._instances == {}
