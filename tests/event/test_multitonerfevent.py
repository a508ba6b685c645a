"""Multi-tone RF event: tone limit, post time, per-tone checks, registration order,
completion of short tone lists, entry with index arrays."""

import numpy as np
import pytest
from scipy.interpolate import PPoly

from event_support import DDS, QUENCH, READOUT, ch, entry, ns, tone
from velmarin_sequence_generator import (
    Amp, AmpSpline, Freq, FreqSpline, MultiToneRFEvent, Phase, PhaseSpline, Time, Units,
)
from velmarin_sequence_generator.base.configuration import Configuration

QUENCH_FREQ = "Frequency {} Hz is out of" + " " * 25 + "range (0.06 MHz, 400.0 MHz)"


def tones(n, **kw):
    made = [tone(**kw) for _ in range(n)]
    return [t[0] for t in made], [t[1] for t in made], [t[2] for t in made]


def mte(channel, freqs, phases, amps, time=200.0):
    return MultiToneRFEvent("m", ch(channel), freqs, phases, amps, ns(time))


def test_four_tones_registered_per_tone_in_order(system, plain_form):
    freqs, phases, amps = tones(4)
    freqs = [Freq(100 + i, Units.MHz) for i in range(4)]  # distinct values, distinct entries
    e = mte(QUENCH[0], freqs, phases, amps).register()
    assert e._freqs == freqs and e._freqs is not freqs
    # Frequency, phase, amplitude of the first tone, then of the second ...
    assert [freqs[0]._idx, phases[0]._idx, amps[0]._idx, freqs[1]._idx] == sorted(
        [freqs[0]._idx, phases[0]._idx, amps[0]._idx, freqs[1]._idx])
    assert e.content_k() == ("type", "time", "ch_mask", "freq", "phase", "amp")
    assert entry(e) == {"type": "MultiToneRFEvent", "time": e._time._idx, "ch_mask": [QUENCH[0]],
                        "freq": [f._idx for f in freqs], "phase": [phases[0]._idx] * 4,
                        "amp": [amps[0]._idx] * 4}
    e.mark()
    assert all(p._marked for p in freqs + phases[:1] + amps[:1]) and e._time._marked


@pytest.mark.parametrize("which", [0, 1, 2])
def test_five_tones_are_refused_after_the_time_is_registered(system, which):
    lists = [list(x) for x in tones(4)]
    lists[which].append(tone()[which])
    t = ns(200.0)
    with pytest.raises(ValueError) as exc:
        MultiToneRFEvent("m", ch(QUENCH[0]), *lists, t)
    assert str(exc.value) == "Too many parameters for QuenchEvent, provided 5parameters, but only 4 can be accepted!"
    assert t._idx > 0 and all(p._idx == -1 for lst in lists for p in lst)


def test_no_tones(system, plain_form):
    e = mte(QUENCH[0], [], [], [])
    assert e.get_post_time()._value == 0.0 and e.get_post_time()._unit == Units.ns
    assert entry(e)["freq"] == entry(e)["phase"] == entry(e)["amp"] == []
    with pytest.raises(ValueError, match="minimum edge time"):
        mte(QUENCH[0], [], [], [], time=128.0)


@pytest.mark.parametrize(
    "channel, freq, amp, message",
    [
        (QUENCH[0], Freq(0, Units.Hz), Amp(0, Units.percent), None),  # a silent tone: no frequency test
        (QUENCH[0], Freq(0, Units.Hz), Amp(1, Units.percent), QUENCH_FREQ.format(0.0)),
        (QUENCH[0], Freq(1, Units.MHz), Amp(200, Units.percent),
         "Amplitude 200.0 % is out of" + " " * 25 + "range (0.0 %, 100.0 %)"),
        (DDS[0], Freq(5, Units.MHz), Amp(0, Units.percent), None),
        (READOUT, Freq(0, Units.Hz), Amp(400, Units.percent), None),  # no hardware, no test
    ],
)
def test_check_table(system, channel, freq, amp, message):
    phase = Phase(0, Units.degree)
    time = 0.0 if channel == READOUT else 1296.0
    if message is None:
        e = mte(channel, [freq], [phase], [amp], time)
        assert (e._freqs, e._phases, e._amps) == ([freq], [phase], [amp]) and freq._idx > 0
        return
    t = ns(time)
    with pytest.raises(ValueError) as exc:
        MultiToneRFEvent("m", ch(channel), [freq], [phase], [amp], t)
    assert str(exc.value) == message
    assert t._idx > 0 and (freq._idx, phase._idx, amp._idx) == (-1, -1, -1)


def test_multi_element_plain_amplitude_is_numpys_error(system):
    with pytest.raises(ValueError, match="truth value of an array with more than one element is ambiguous"):
        mte(QUENCH[0], [Freq([1, 2], Units.MHz)], [Phase(0, Units.degree)], [Amp([1, 2], Units.percent)])


def test_equal_parameters_share_one_index(system, plain_form):
    f = Freq(10, Units.MHz)
    e = mte(QUENCH[0], [f, Freq(10, Units.MHz)], [Phase(0, Units.degree)] * 2, [Amp(1, Units.percent)] * 2)
    assert e._freqs[0] is e._freqs[1] is f
    assert entry(e)["freq"] == [f._idx, f._idx]


def test_merge_table(system):
    a = mte(QUENCH[0], *tones(2)).register()
    assert mte(QUENCH[0], *tones(2)).register() is a
    assert mte(QUENCH[1], *tones(2)).register() is not a
    assert mte(QUENCH[0], *tones(1)).register() is not a
    assert mte(QUENCH[0], *tones(2), time=208.0).register() is not a


def test_post_time_off(system):
    Configuration().check_post_time = False
    e = mte(QUENCH[0], *tones(1))
    with pytest.raises(AttributeError, match="_post_time"):
        e._post_time
    with pytest.raises(ValueError, match="post-time check is deactivated"):
        e.get_post_time()


# ---- tone lists of unequal length ------------------------------------------------

def test_short_lists_are_completed_with_zero_parameters(system, plain_form):
    freqs = [Freq(10, Units.MHz), Freq(20, Units.MHz)]
    phases = [Phase(90, Units.degree)]
    amps = [Amp(10, Units.percent), Amp(20, Units.percent)]
    e = mte(QUENCH[0], freqs, phases, amps)
    # The second tone is kept whole: its phase is a registered zero, not a dropped tone.
    assert len(e._freqs) == len(e._phases) == len(e._amps) == 2
    assert e._freqs == freqs and freqs[1]._idx > 0 and amps[1]._idx > 0
    zero = e._phases[1]
    assert isinstance(zero, Phase) and zero._value == 0 and zero._unit == Units.degree and zero._idx > 0
    assert entry(e)["phase"] == [phases[0]._idx, zero._idx]
    assert len(phases) == 1  # the caller's list is left alone


def test_completed_tones_take_part_in_the_checks(system):
    # A missing frequency becomes 0 Hz, which the quench range refuses under an
    # active amplitude, instead of the tone being dropped without a word.
    amps = [Amp(10, Units.percent), Amp(20, Units.percent)]
    with pytest.raises(ValueError) as exc:
        mte(QUENCH[0], [Freq(10, Units.MHz)], [Phase(0, Units.degree)] * 2, amps)
    assert str(exc.value) == QUENCH_FREQ.format(0.0)
    quiet = mte(QUENCH[0], [Freq(10, Units.MHz), Freq(20, Units.MHz)], [Phase(0, Units.degree)], [])
    assert [(a._value, a._unit) for a in quiet._amps] == [(0, Units.percent)] * 2
    assert [(p._value, p._unit) for p in quiet._phases][1] == (0, Units.degree)
    assert all(f._idx > 0 for f in quiet._freqs)
    lone = mte(QUENCH[1], [], [], [Amp(0, Units.percent)])
    assert [(f._value, f._unit) for f in lone._freqs] == [(0, Units.Hz)]


# ---- spline tones and the post time -------------------------------------------------

def shaped(cls, *shaping_ns):
    """A spline whose polynomials take the given shaping times (136 ns + 4 ns per tick)."""
    polys = [PPoly([[0.0], [1.0]] if cls is PhaseSpline else [[7.0]], [0.0, (t - 136) / 4]) for t in shaping_ns]
    if len(polys) == 1:
        return cls(polys[0])
    arr = np.empty(len(polys), dtype=object)
    arr[:] = polys
    return cls(arr)


@pytest.mark.parametrize(
    "freqs, phases, amps, post",
    [
        (lambda: [Freq(10, Units.MHz)], lambda: [Phase(0, Units.degree)], lambda: [Amp(1, Units.percent)], 0.0),
        (lambda: [shaped(FreqSpline, 400), Freq(10, Units.MHz)], lambda: [Phase(0, Units.degree)] * 2,
         lambda: [Amp(1, Units.percent), shaped(AmpSpline, 600)], 600.0),
        (lambda: [shaped(FreqSpline, 600), shaped(FreqSpline, 400)], lambda: [shaped(PhaseSpline, 496)] * 2,
         lambda: [Amp(1, Units.percent)] * 2, 600.0),
        (lambda: [shaped(FreqSpline, 400, 600)], lambda: [shaped(PhaseSpline, 496)],
         lambda: [Amp(1, Units.percent)], [496.0, 600.0]),
    ],
    ids=["plain", "two-splines", "all-kinds", "array"],
)
def test_post_time_is_the_largest_shaping_time(system, freqs, phases, amps, post):
    e = mte(QUENCH[0], freqs(), phases(), amps())
    assert e._post_time._value.tolist() == post and e._post_time._unit == Units.ns
    assert e.get_post_time() is e._post_time and e._post_time._idx == -1


def test_shaping_times_that_do_not_broadcast(system):
    # Refused before anything is filed, naming both tones and their shapes.
    t = ns(200.0)
    with pytest.raises(ValueError) as e:
        MultiToneRFEvent("m", ch(QUENCH[0]), [shaped(FreqSpline, 400, 600)], [],
                         [shaped(AmpSpline, 400, 600, 800)], t)
    assert str(e.value) == ("MultiToneRFEvent 'm': freqs[0] has the per-shot shape (2,) and amps[0] has the shape (3,), "
                            "which do not broadcast together.")
    assert t._idx == -1


def test_spline_tones_are_not_range_tested(system, plain_form):
    # A spline amplitude never silences its tone: the plain frequency is tested.
    with pytest.raises(ValueError, match="Frequency 0.0 Hz"):
        mte(QUENCH[0], [Freq(0, Units.Hz)], [Phase(0, Units.degree)], [shaped(AmpSpline, 400)])
    f, a = shaped(FreqSpline, 400), shaped(AmpSpline, 600)
    e = mte(QUENCH[0], [f], [Phase(0, Units.degree)], [a])
    assert e._freqs == [f] and f._idx > 0 and a._idx > 0
    assert entry(e)["freq"] == [f._idx] and entry(e)["amp"] == [a._idx]
    e.mark()
    assert f._marked and a._marked


def test_registration_fails_on_a_short_spline_segment(system):
    # Registering a spline runs its interval test; the tones registered before stay.
    f = Freq(10, Units.MHz)
    short = AmpSpline(PPoly([[0.5, 0.5]], [0.0, 5.0, 40.0]))
    with pytest.raises(ValueError, match="below minimum time interval"):
        mte(QUENCH[0], [f], [Phase(0, Units.degree)], [short])
    assert f._idx > 0 and short._idx == -1
