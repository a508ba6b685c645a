"""Single-tone RF event: check table, registration after the checks, slope time and
regulator reference."""

import numpy as np
import pytest

from event_support import DDS, DDS_ADC, DDS_ADC_SLOT3, QUENCH, READOUT, ch, entry, ns, tone
from velmarin_sequence_generator import Amp, Freq, Phase, SingleToneRFEvent, Time, Units

EDGE = "Time {} ns can not be" + " " * 21 + "smaller than the minimum edge time {} ns!"
FREQ = "Frequency {} Hz is out of{}range (10.0 MHz, 400.0 MHz)"
SINGLE = "Channel Mask for an event must be a single channel!"


def rf(channel, freq, phase, amp, time=2000.0, **kw):
    return SingleToneRFEvent("rf", ch(channel), freq, phase, amp, ns(time), **kw)


@pytest.mark.parametrize(
    "channel, time, freq, amp, message",
    [
        (DDS[0], 2000.0, Freq(0, Units.Hz), Amp(0, Units.percent), None),  # RF off: no frequency test
        (DDS[0], 2000.0, Freq(0, Units.Hz), Amp(1, Units.percent), FREQ.format(0.0, " " * 25)),
        (DDS[0], 2000.0, Freq([0, 0], Units.Hz), Amp([0, 0], Units.percent), None),
        (DDS[0], 2000.0, Freq([0, 0], Units.Hz), Amp([0, 1], Units.percent), FREQ.format("[0. 0.]", " " * 21)),
        (DDS[0], 1288.0, Freq(100, Units.MHz), Amp(1, Units.percent), EDGE.format(1288.0, 1296.0)),
        (DDS[0], 1296.0, Freq(100, Units.MHz), Amp(1, Units.percent), None),
        (DDS[0], 2000.0, Freq(100, Units.MHz), Amp(200, Units.percent),
         "Amplitude 200.0 % is out of" + " " * 25 + "range (0.0 %, 100.0 %)"),
        (QUENCH[0], 136.0, Freq(0.06, Units.MHz), Amp(100, Units.percent), None),
        (READOUT, 0.0, Freq(0, Units.Hz), Amp(400, Units.percent), None),  # no hardware, no test
    ],
)
def test_check_table(system, channel, time, freq, amp, message):
    t = ns(time)
    phase = Phase(0, Units.degree)
    if message is None:
        e = SingleToneRFEvent("rf", ch(channel), freq, phase, amp, t)
        assert (e._freq, e._phase, e._amp, e._time) == (freq, phase, amp, t)
        assert min(freq._idx, phase._idx, amp._idx) > 0
        return
    with pytest.raises(ValueError) as exc:
        SingleToneRFEvent("rf", ch(channel), freq, phase, amp, t)
    assert str(exc.value) == message
    # The time is registered before the checks; the tone only after all of them.
    assert t._idx > 0 and (freq._idx, phase._idx, amp._idx) == (-1, -1, -1)


def test_single_channel_rule_before_anything(system):
    t = ns(2000.0)
    with pytest.raises(ValueError, match=SINGLE):
        SingleToneRFEvent("rf", ch(DDS[0]) | ch(DDS[1]), *tone(), t)
    assert t._idx == -1


def test_tone_registers_amp_then_freq_then_phase_and_merges(system):
    f, p, a = tone()
    e = rf(DDS[0], f, p, a)
    assert a._idx < f._idx < p._idx
    f2, p2, a2 = tone()
    e2 = rf(DDS[1], f2, p2, a2)
    assert (e2._freq, e2._phase, e2._amp) == (f, p, a) and e2._freq is f


def test_entry_without_settings(system, plain_form):
    f, p, a = tone()
    e = rf(DDS[0], f, p, a).register()
    assert e.content_k() == ("type", "time", "ch_mask", "flags", "freq", "phase", "amp", "pid_ref", "slope_time",
                             "slope_start_delay", "slope_end_delay")
    assert entry(e) == {"type": "SingleToneRFEvent", "time": e._time._idx, "ch_mask": [DDS[0]], "flags": 0,
                        "freq": f._idx, "phase": p._idx, "amp": a._idx, "pid_ref": None, "slope_time": None,
                        "slope_start_delay": None, "slope_end_delay": None}


def test_merge_table(system):
    f, p, a = tone()
    e = rf(DDS[0], f, p, a).register()
    assert rf(DDS[0], *tone()).register() is e
    assert rf(DDS[0], *tone(), flags=1).register() is not e
    assert rf(DDS[0], *tone(amp_pct=20)).register() is not e
    assert rf(DDS[1], *tone()).register() is not e


# ---- slope time ------------------------------------------------------------------

def test_slope_time_lengthens_the_event(system):
    e = rf(DDS[0], *tone())
    assert e.get_time() is e._time
    assert e.set_slope_time(Time(48, Units.ns)) is e
    total = e.get_time()
    assert isinstance(total, Time) and total._value == 2848.0 and total._idx == -1
    assert e._slope_start_delay is e._slope_end_delay and e._slope_start_delay._value == 400.0
    assert e._slope_start_delay._idx < e._slope_time._idx  # the start delay is registered first


def test_slope_time_in_the_entry(system):
    e = rf(DDS[0], *tone()).set_slope_time(Time(1.0, Units.us, "slope")).register()
    content = entry(e)
    delay = e._slope_start_delay
    assert content["slope_time"] == [e._slope_time._idx, "slope"]
    assert content["slope_start_delay"] == content["slope_end_delay"] == [delay._idx, delay._name]
    e.mark()
    assert all(x._marked for x in (e, e._time, e._freq, e._phase, e._amp, e._slope_time, delay))


@pytest.mark.parametrize(
    "channel, slope, error, message",
    [
        (DDS[0], 40.0, ValueError,
         "SlopeTime 40.0 is out of range" + " " * 21 + "(48.0, 2097144.0)!"),
        (DDS[0], 2097152.0, ValueError,
         "SlopeTime 2097152.0 is out of range" + " " * 21 + "(48.0, 2097144.0)!"),
        (QUENCH[0], 48.0, AttributeError, "Slope time can only be used on DDS Hardware!"),
        (QUENCH[0], 0.0, ValueError, "Time 0.0 ns can not be" + " " * 25 + "smaller than the time resolution 4.0!"),
    ],
)
def test_slope_time_refusals_leave_the_fields(system, channel, slope, error, message):
    e = rf(channel, Freq(100, Units.MHz), Phase(0, Units.degree), Amp(0, Units.percent), time=2000.0)
    before = e.set_slope_time(ns(96.0)) if channel == DDS[0] else None
    with pytest.raises(error) as exc:
        e.set_slope_time(ns(slope))
    assert str(exc.value) == message
    if before is not None:
        assert e._slope_time._value == 96.0


def test_slope_time_on_the_readout_channel_is_stored_untested(system):
    e = rf(READOUT, *tone(), time=0.0).set_slope_time(ns(0.0))
    assert e._slope_time._value == 0.0 and e.get_time()._value == 800.0


# ---- regulator reference -----------------------------------------------------------

@pytest.mark.parametrize("pid_ch, adc, ref, unit, word", [
    (1, DDS_ADC[1], 100, Units.mV, 51652),
    (9, DDS_ADC[1], 100, Units.mV, 51652),  # only three bits of the regulator channel
    (0, DDS_ADC[0], 0.1, Units.V, 2500),
])
def test_pid_reference_word(system, pid_ch, adc, ref, unit, word):
    e = rf(DDS[0], *tone())
    assert e.set_pid_reference(pid_ch, ch(adc), ref, unit) is e
    assert e._pid_ref == word and type(e._pid_ref) is np.uint32
    assert entry(e)["pid_ref"] == word


@pytest.mark.parametrize(
    "channel, adc, unit, error, message",
    [
        (READOUT, DDS_ADC[0], Units.ns, ValueError, "Unknown voltage unit {}! A voltage takes Units.V or Units.mV."),  # before any lookup
        (READOUT, DDS_ADC[0], Units.mV, IndexError, "list index out of range"),
        (DDS[0], READOUT, Units.mV, IndexError, "list index out of range"),
        (QUENCH[0], DDS_ADC[0], Units.mV, AttributeError, "PID can only be used on DDS Hardware!"),
        (DDS[0], DDS[1], Units.mV, AttributeError, "PID can only be used on DDS Hardware!"),
        (DDS[0], DDS_ADC_SLOT3[0], Units.mV, AttributeError, "ADC Channel and DDS Channel must be on the same card!"),
    ],
)
def test_pid_reference_refusals(system, channel, adc, unit, error, message):
    e = rf(channel, Freq(100, Units.MHz), Phase(0, Units.degree), Amp(0, Units.percent), time=2000.0)
    with pytest.raises(error) as exc:
        e.set_pid_reference(1, ch(adc), 100, unit)
    assert str(exc.value) == message.format(Units.ns)
    assert e._pid_ref is None


def test_pid_reference_with_two_adc_channels_fails_in_the_slot_lookup(system):
    e = rf(DDS[0], *tone())
    with pytest.raises(ValueError, match="is not in list"):
        e.set_pid_reference(1, ch(DDS_ADC[0]) | ch(DDS_ADC[1]), 100, Units.mV)
    assert e._pid_ref is None


def test_pid_reference_voltage_range(system):
    e = rf(DDS[0], *tone()).set_pid_reference(1, ch(DDS_ADC[1]), 100, Units.mV)
    with pytest.raises(ValueError, match="outside of ADC voltage range"):
        e.set_pid_reference(1, ch(DDS_ADC[1]), 301, Units.mV)
    assert e._pid_ref == 51652


@pytest.mark.parametrize("channel", [DDS[0], QUENCH[0]], ids=["dds", "quench"])
@pytest.mark.parametrize("where", ["instance", "class"])
def test_the_checks_the_hardware_has_in_their_place_are_called(system, monkeypatch, channel, where):
    hw = system.get_hw_from_ch_mask(ch(channel))[0]
    calls = []

    def recorder(name):
        def check(*args, **kwargs):
            calls.append((name, *[type(a).__name__ for a in args[-2:]], kwargs))
        return check

    for name in ("check_time", "check_amp", "check_freq", "check_phase"):
        if where == "instance":
            monkeypatch.setattr(hw, name, recorder(name), raising=False)
        else:
            monkeypatch.setattr(type(hw), name, lambda self, *a, _n=name, **k: recorder(_n)(*a, **k))
    # Out of every range: only the recorders decide.
    rf(channel, Freq(1, Units.Hz), Phase(0, Units.degree), Amp(200, Units.percent), time=8.0)
    assert calls == [("check_time", "float64", "Unit", {"edge": True}), ("check_amp", "uint16", "Unit", {}),
                     ("check_freq", "int32", "Unit", {}), ("check_phase", "uint16", "Unit", {})]


def test_a_kind_check_time_reaching_an_overridden_base_check(system, monkeypatch):
    from velmarin_sequence_generator.hardware.hardware import Hardware

    seen = []
    monkeypatch.setattr(Hardware, "check_time", lambda self, value, unit, edge=False, **kw: seen.append((edge, kw)))
    rf(DDS[0], *tone(), time=8.0)
    rf(QUENCH[0], Freq(0.06, Units.MHz), Phase(0, Units.degree), Amp(1, Units.percent), time=8.0)
    assert seen == [(True, {}), (True, {})]


# ---- once added to a sequence, an event is final -----------------------------------------

@pytest.mark.parametrize("change, operation", [
    (lambda e: e.set_slope_time(ns(96.0)), "set_slope_time"),
    (lambda e: e.set_pid_reference(1, ch(DDS_ADC[0]), 100, Units.mV), "set_pid_reference"),
])
@pytest.mark.parametrize("which", [0, 1])
def test_setters_refuse_an_event_added_to_a_sequence(system, change, operation, which):
    from velmarin_sequence_generator.sequence.sequence import Sequence

    s = Sequence("s", ch(DDS[0]))
    events = rf(DDS[0], *tone()), rf(DDS[0], *tone())
    s += events[0]
    s += events[1]  # equal content: filed as the first
    assert s._sequences == [events[0], events[0]] and s._sequences[1] is events[0]
    e = events[which]
    fields = ("_slope_time", "_slope_start_delay", "_slope_end_delay", "_pid_ref")
    before = [getattr(e, f) for f in fields], e.get_time()
    with pytest.raises(RuntimeError) as exc:
        change(e)
    assert str(exc.value) == f"SingleToneRFEvent 'rf' was added to a sequence and can no longer be changed ({operation} refused)."
    assert ([getattr(e, f) for f in fields], e.get_time()) == before
    change(rf(DDS[0], *tone()))  # an event not added yet still takes the setting


def test_unknown_voltage_unit_text_without_a_utf8_form(system):
    class Odd:
        name = symbol = "odd"
        factor = value = 0.0

        def __eq__(self, other):
            return False

        def __str__(self):
            return "\ud800"

    e = rf(DDS[0], *tone())
    with pytest.raises(ValueError) as exc:
        e.set_pid_reference(1, ch(DDS_ADC[0]), 100, Odd())
    assert str(exc.value) == "Unknown voltage unit \ud800! A voltage takes Units.V or Units.mV."


def test_tone_setters_run_on_an_event_without_tone_fields_raise(run_snippet):
    """`SingleToneRFEvent.set_slope_time` called with an event of another kind is refused
    (TypeError naming `self`); called with one that was never initialised, it reads tone
    fields that are not set: AttributeError, as for any unset field. The interpreter goes on."""
    out = run_snippet("""
        from velmarin_sequence_generator import *
        system = System(); system.clear()
        rack = TESKARDRack("main", DeviceRole.MAIN); rack.add_dds_cards([1]); system.add_device(rack); system.build()
        dio = rack[DIOHardware].channel()
        events = [Wait("w", dio, Time(800, Units.ns)), DIOEvent("d", dio, Time(800, Units.ns), 1),
                  SingleToneRFEvent.__new__(SingleToneRFEvent)]
        for event in events:
            for slope in ([1], Time(8, Units.ns)):
                try:
                    SingleToneRFEvent.set_slope_time(event, slope)
                except (AttributeError, TypeError) as e:
                    print(type(event).__name__, type(e).__name__, e)
    """).stdout
    foreign = "TypeError SingleToneRFEvent.set_slope_time() argument 'self' must be a SingleToneRFEvent, not a {}!"
    assert out.splitlines() == [
        "Wait " + foreign.format("Wait"), "Wait " + foreign.format("Wait"),
        "DIOEvent " + foreign.format("DIOEvent"), "DIOEvent " + foreign.format("DIOEvent"),
        "SingleToneRFEvent TypeError SingleToneRFEvent argument 'slope_time' expects a time parameter such as "
        "Time(5, Units.us), not the list [1]!",
        "SingleToneRFEvent AttributeError 'SingleToneRFEvent' object has no attribute '_ch_mask'",
    ]
