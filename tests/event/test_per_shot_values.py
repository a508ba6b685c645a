"""Per-shot values of one event: the time and the tone parameters of an event describe the
same shots, so their shapes must broadcast together; an event whose values do not is
refused when it is made (or when a setter would give it such a value), naming both
arguments and their shapes, with nothing filed."""

import numpy as np
import pytest

from event_support import DDS, QUENCH, ch, ns
from velmarin_sequence_generator import Amp, Freq, MultiToneRFEvent, Phase, SingleToneRFEvent, Units


def values(freq=100, phase=0, amp=20, time=2000):
    return Freq(freq, Units.MHz), Phase(phase, Units.degree), Amp(amp, Units.percent), ns(time)


SHAPES = "SingleToneRFEvent 'rf': {} has the per-shot shape {} and {} has the shape {}, which do not broadcast together."


@pytest.mark.parametrize("given, first, second", [
    (dict(freq=[100, 110, 120], time=[2000, 3000, 4000, 5000]), ("freq", "(3,)"), ("time", "(4,)")),
    (dict(phase=[0, 90], amp=[10, 20, 30]), ("phase", "(2,)"), ("amp", "(3,)")),
    (dict(freq=[[100, 110, 120]] * 2, amp=[[10, 20]] * 2), ("freq", "(2, 3)"), ("amp", "(2, 2)")),
    # freq broadcasts with either of the others: the pair that does not is named.
    (dict(freq=[[100], [110]], phase=[0, 90, 180], time=[2000, 3000, 4000, 5000]), ("phase", "(3,)"), ("time", "(4,)")),
])
def test_tone_values_that_do_not_broadcast_are_refused(system, given, first, second):
    freq, phase, amp, time = values(**given)
    with pytest.raises(ValueError) as e:
        SingleToneRFEvent("rf", ch(DDS[0]), freq, phase, amp, time)
    assert str(e.value) == SHAPES.format(*first, *second)
    assert [p._idx for p in (freq, phase, amp, time)] == [-1] * 4


@pytest.mark.parametrize("given, shape", [
    (dict(freq=[100, 110, 120]), (3,)),
    (dict(freq=[100, 110, 120], time=[2000]), (3,)),
    (dict(freq=[[100], [110]], phase=[0, 90, 180]), (2, 3)),
    (dict(amp=[10, 20, 30], time=[[2000, 3000, 4000]] * 2), (2, 3)),
])
def test_tone_values_that_broadcast_make_the_event(system, given, shape):
    e = SingleToneRFEvent("rf", ch(DDS[0]), *values(**given))
    assert np.broadcast_shapes(*(np.shape(p._value) for p in (e._freq, e._phase, e._amp, e._time))) == shape


def test_a_slope_time_of_other_shots_is_refused_and_changes_nothing(system):
    e = SingleToneRFEvent("rf", ch(DDS[0]), *values(freq=[100, 110, 120]))
    slope = ns([80, 160])
    with pytest.raises(ValueError) as exc:
        e.set_slope_time(slope)
    assert str(exc.value) == SHAPES.format("freq", "(3,)", "slope_time", "(2,)")
    assert e._slope_time is None and slope._idx == -1
    e.set_slope_time(ns([80, 160, 240]))
    assert e.get_time()._value.shape == (3,)


def test_multi_tone_values_name_the_tone(system):
    freqs = [Freq(100, Units.MHz), Freq([100, 110, 120], Units.MHz)]
    phases = [Phase(0, Units.degree)] * 2
    amps = [Amp(10, Units.percent)] * 2
    time = ns([2000, 3000])
    with pytest.raises(ValueError) as e:
        MultiToneRFEvent("m", ch(QUENCH[0]), freqs, phases, amps, time)
    assert str(e.value) == ("MultiToneRFEvent 'm': freqs[1] has the per-shot shape (3,) and time has the shape (2,), "
                            "which do not broadcast together.")
    assert time._idx == -1 and all(p._idx == -1 for p in freqs)
    MultiToneRFEvent("m", ch(QUENCH[0]), freqs, phases, amps, ns([2000, 3000, 4000]))
