"""Everyday mistakes in a script end in a TypeError or ValueError (a KeyError where a
missing channel, device or a fork condition's key is looked up, a RuntimeError for a fork
not brought to its end, the AttributeError of a system declared twice) whose message names
the argument, the value given and what is expected: the call, the exception, the words the
message holds. No message shows numpy's forms of numbers (np.float64(...))."""

import types

import numpy as np
import pytest
from scipy.interpolate import PPoly

from velmarin_sequence_generator import (
    Amp, ChannelMask, ConditionalSequence, DDSHardware, DeviceRole, DIOEvent, DIOHardware, Freq, FreqSpline,
    MultiToneRFEvent, Phase, QuenchHardware, Sequence, SingleToneRFEvent, TESKARDRack, Time, Units, Wait,
)

from export_support import empty_registries


@pytest.fixture
def ctx(system, dds_rack):
    """The built system (the rack's digital I/O on channel 1, DDS slot 1 on channels 2 to 5),
    a sequence that has run 5 us on the digital channel, and an event; the registries are
    emptied afterwards."""
    dio = dds_rack[DIOHardware].channel()
    seq = Sequence("seq")
    seq += DIOEvent("d", dio, Time(5, Units.us), 1)
    yield types.SimpleNamespace(system=system, rack=dds_rack, dio=dio, dds=dds_rack[DDSHardware], seq=seq,
                                ev=DIOEvent("e", dio, Time(2, Units.us), 1))
    empty_registries()  # what the cases filed (sequences that hold waits) outlives no test


def tone(ctx, freq=Freq(110, Units.MHz), time=Time(5, Units.us)):
    return SingleToneRFEvent("p", ctx.dds.channel(0, slot=1), freq, Phase(0, Units.degree), Amp(40, Units.percent),
                             time)


def add(seq, operand):
    seq += operand


def fork_before_sync_paths(ctx):
    """A fork given a path but not brought to its end with sync_paths(), added to a sequence."""
    path = Sequence("path", ctx.dio)
    path += DIOEvent("d", ctx.dio, Time(1, Units.us), 1)
    path.sync()
    fork = ConditionalSequence([{"readout_channel": 0, "state": 1}], "g", ctx.dio)
    fork += path
    add(Sequence("m", ctx.dio), fork)


def unbuilt_rack(ctx):
    """A rack with DDS cards, added to a system that is not built yet."""
    ctx.system.clear()
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    ctx.system.add_device(rack)
    return rack


def ramp():
    """A frequency spline over 20 ticks: it leaves its channel a post time of 4136 ns."""
    return FreqSpline(PPoly(np.array([[0.0], [20.0]]), np.array([0.0, 1000.0])), "ramp")


def spline_pulse(ctx, name):
    return MultiToneRFEvent(name, ctx.dds.channel(0, slot=1), [ramp()], [Phase(0, Units.degree)],
                            [Amp(40, Units.percent)], Time(2, Units.us))


def two_spline_pulses(ctx):
    """A spline pulse right after another on the same channel, before the first's post time."""
    seq = Sequence("pulses")
    seq += spline_pulse(ctx, "first")
    seq += spline_pulse(ctx, "second")


def fork_on_two_channels(ctx):
    """A fork over the digital channel and DDS channel 2, brought to its end."""
    channels = ctx.dio | ctx.dds.channel(0, slot=1)
    path = Sequence("path", channels)
    path += DIOEvent("d", ctx.dio, Time(1, Units.us), 1)
    path.sync()
    fork = ConditionalSequence([{"readout_channel": 0, "state": 1}], "decide", channels)
    fork += path
    fork.sync_paths()
    return fork


def fork_into_a_sequence_without_channels(ctx):
    add(Sequence("shot"), fork_on_two_channels(ctx))


def number_as_device(ctx):
    ctx.system.clear()
    ctx.system.add_device(5)


def odd_last_sync_index(ctx):
    """A script's own value in a sequence's private field, read at the next addition."""
    seq = Sequence("s")
    seq += DIOEvent("d", ctx.dio, Time([2, 3], Units.us), 1)
    seq._last_sync_idx = 1.5
    seq += DIOEvent("d", ctx.dio, Time([3, 4], Units.us), 1)


CASES = [
    # Units: the unit given and the units the quantity takes; text names the unit meant.
    ("unit of another quantity", lambda c: Freq(110, Units.us), ValueError,
     ["Unknown frequency unit Units.us!", "Units.GHz, Units.MHz, Units.kHz or Units.Hz"]),
    ("time in a frequency unit", lambda c: Time(5, Units.MHz), ValueError,
     ["Unknown time unit Units.MHz!", "Units.ns, Units.us, Units.ms or Units.s"]),
    ("unit as text", lambda c: Freq(110, "MHz"), TypeError, ["Unknown frequency unit 'MHz'!", "use Units.MHz"]),
    ("unit as text in other capitals", lambda c: Amp(40, "PERCENT"), TypeError, ["'PERCENT'", "use Units.percent"]),
    ("voltage unit as text", lambda c: tone(c).set_pid_reference(1, c.dds.channel(0, slot=1), 100, "mV"),
     TypeError, ["Unknown voltage unit 'mV'!", "use Units.mV"]),
    # A plain number where a parameter is expected: the argument and the parameter it takes.
    ("number as an event's time", lambda c: DIOEvent("d", c.dio, 5e-6, 1), TypeError,
     ["DIOEvent argument 'time'", "the float 5e-06", "Time(5, Units.us)"]),
    ("number as a wait's time", lambda c: Wait("w", c.dio, 5), TypeError,
     ["Wait argument 'time'", "the int 5", "Time(5, Units.us)"]),
    ("number as a tone's frequency", lambda c: tone(c, freq=110e6), TypeError,
     ["SingleToneRFEvent argument 'freq'", "the float 110000000.0", "Freq(110, Units.MHz)"]),
    ("numpy number as a tone's time", lambda c: tone(c, time=np.float64(5e-6)), TypeError,
     ["SingleToneRFEvent argument 'time'", "the numpy.float64 5e-06", "Time(5, Units.us)"]),
    ("number to advance_time", lambda c: c.seq.advance_time(5), TypeError,
     ["Sequence.advance_time() argument 'time'", "the int 5", "Time(5, Units.us)"]),
    ("number as the sync target", lambda c: c.seq.sync(to_time=5e-6), TypeError,
     ["Sequence.sync() argument 'to_time'", "the float 5e-06", "Time(5, Units.us)"]),
    ("frequency to advance_time", lambda c: c.seq.advance_time(Freq(5, Units.MHz)), TypeError,
     ["Sequence.advance_time() argument 'time'", "expects a time parameter, not a frequency parameter (Freq)"]),
    ("frequency as the sync target", lambda c: c.seq.sync(to_time=Freq(5, Units.MHz)), TypeError,
     ["Sequence.sync() argument 'to_time'", "expects a time parameter, not a frequency parameter (Freq)"]),
    ("number added to a time", lambda c: Time(1, Units.us) + 5.0, TypeError,
     ["+ with 1.0 us (Time)", "the float 5.0", "Time(5, Units.us)"]),
    ("time added to a number", lambda c: 5.0 + Time(1, Units.us), TypeError, ["(Time)", "the float 5.0"]),
    ("number subtracted from a time", lambda c: Time(1, Units.us) - 5, TypeError, ["- with 1.0 us", "the int 5"]),
    # A channel given as a number: channels come from the hardware's channel().
    ("channel as a number", lambda c: DIOEvent("d", 3, Time(5, Units.us), 1), TypeError,
     ["DIOEvent argument 'ch_idx'", "the int 3", "channel()"]),
    ("wait channel as a number", lambda c: Wait("w", 1, Time(5, Units.us)), TypeError,
     ["Wait argument 'ch_idx'", "the int 1", "channel()"]),
    # What a sequence takes.
    ("number added to a sequence", lambda c: add(c.seq, 5), TypeError,
     ["Sequence 'seq'", "+= takes an event, a sequence, or a tuple of them", "the int 5"]),
    ("list added to a sequence", lambda c: add(c.seq, [c.ev, c.ev]), TypeError,
     ["Sequence 'seq'", "+= takes an event, a sequence, or a tuple of them", "a list (of 2 elements)",
      "tuple(elements)"]),
    # A device's hardware: the device, the kind and the build step that makes it.
    ("card hardware before the build", lambda c: unbuilt_rack(c)[DDSHardware], ValueError,
     ["TESKARDRack 'main' has no DDSHardware", "its hardware is DIOHardware", "add_dds_cards() ([1])",
      "System().build()"]),
    ("hardware the device does not have", lambda c: c.rack[QuenchHardware], ValueError,
     ["TESKARDRack 'main' has no QuenchHardware", "DIOHardware, DDSHardware, DDSADCHardware",
      "add_quench_cards([slot, ...])"]),
    # Channels: the slot and channel asked for and the ones there are; whole numbers only.
    ("channel of a slot that does not exist", lambda c: c.dds.channel(0, slot=3), KeyError,
     ["DDSHardware has no channel 0 in slot 3", "it has slot 1 with channels 0 to 3 each",
      "channels 4 to 7 without a slot"]),
    ("channel counted to a slot that does not exist", lambda c: c.dds.channel(0), KeyError,
     ["DDSHardware has no channel 0 (slot 0, channel 0)", "channels 4 to 7 without a slot"]),
    ("channel that is no whole number", lambda c: c.dds.channel(1.5, slot=1), TypeError,
     ["DDSHardware.channel() argument 'channel' must be an int", "the float 1.5"]),
    ("channel as text", lambda c: c.dds.channel("1"), TypeError,
     ["argument 'channel' must be an int", "the str '1'"]),
    ("channel as a float that is whole", lambda c: c.dds.channel(4.0), TypeError,
     ["argument 'channel' must be an int", "the float 4.0"]),
    ("slot that is no whole number", lambda c: c.dds.channel(0, slot=1.0), TypeError,
     ["argument 'slot' must be an int", "the float 1.0"]),
    # Forks: the key a condition lacks; sync_paths() for a fork not brought to its end.
    ("fork condition without its readout channel",
     lambda c: ConditionalSequence([{"state": 1}], "g", c.dio), KeyError,
     ["Fork condition of g is missing 'readout_channel'", "{'state': 1}"]),
    ("fork added before sync_paths()", fork_before_sync_paths, RuntimeError,
     ["Channels in sequence g need to be synced", "call its sync_paths()"]),
    # Range errors: the machine word and the physical limits in the value's unit.
    ("negative time", lambda c: Time(-5, Units.us), ValueError,
     ["Time -5 us does not fit the machine word (0 to 18446744073709551615 ticks)!",
      "It holds 0.0 us to 1.475739525896764e+17 us."]),
    ("frequency beyond the word", lambda c: Freq(600, Units.MHz), ValueError,
     ["Frequency 600 MHz does not fit the machine word (-2147483648 to 2147483647 steps)!",
      "It holds -500.0 MHz to 499.99999976716936 MHz."]),
    ("amplitude beyond the word", lambda c: Amp(500, Units.percent), ValueError,
     ["Amplitude 500 % does not fit the machine word (0 to 65535 steps)!", "It holds 0.0 % to 400.0183116645303 %."]),
    ("sum beyond the word", lambda c: Freq(400, Units.MHz) + Freq(400, Units.MHz), ValueError,
     ["does not fit the machine word", "It holds -500.0 MHz to 499.99999976716936 MHz."]),
    # A spline where one value per tone is played: splines go into a MultiToneRFEvent.
    ("spline as a single tone's frequency", lambda c: tone(c, freq=ramp()), TypeError,
     ["SingleToneRFEvent argument 'freq'", "not a spline (FreqSpline)", "MultiToneRFEvent", "freqs"]),
    # Parameters compared with plain numbers, as they are combined with them.
    ("time compared with a number", lambda c: Time(20, Units.us) > 5, TypeError,
     ["> with 20.0 us (Time)", "expects a time parameter such as Time(5, Units.us)", "the int 5"]),
    ("number compared with a time", lambda c: 5 <= Time(20, Units.us), TypeError, ["(Time)", "the int 5"]),
    ("frequency equal to a number", lambda c: Freq(110, Units.MHz) == 110e6, TypeError,
     ["== with 110.00000010244548 MHz (Freq)", "the float 110000000.0"]),
    ("time divided by a number", lambda c: Time(20, Units.us) / 2, TypeError, ["/ with 20.0 us (Time)", "the int 2"]),
    # A spline's course: a time axis and values as parameters.
    ("numbers as a spline's time axis",
     lambda c: FreqSpline.generate_spline(lambda x: x, [0, 1e-6], Freq([100, 110], Units.MHz)), TypeError,
     ["FreqSpline.generate_spline() argument 'time'", "Time([0, 40, 80], Units.ns)", "the list [0, 1e-06]"]),
    ("numbers as a spline's values",
     lambda c: FreqSpline.generate_spline(lambda x: x, Time([0, 40], Units.ns), [100e6, 110e6]), TypeError,
     ["FreqSpline.generate_spline() argument 'freq'", "Freq([100, 110], Units.MHz)", "the list"]),
    # Channel masks: what a sequence takes, and the slot's channels.
    ("number as a sequence's channels", lambda c: Sequence("s", 3), TypeError,
     ["Sequence argument 'ch_mask'", "a ChannelMask", "joined with |", "the int 3"]),
    ("channel outside the slot", lambda c: c.dds.channel(7, slot=1), ValueError,
     ["Requested ChannelMask for channel 7 outside the given slot!",
      "DDSHardware has slot 1 with channels 0 to 3 each", "channels 4 to 7 without a slot"]),
    # The system: its devices by name, and a declaration run again.
    ("device name misspelt", lambda c: c.system["mian"], KeyError,
     ["System has no device 'mian'", "its devices are 'main'"]),
    ("hardware declared after the build", lambda c: c.system.add_device(TESKARDRack("sub", DeviceRole.SUBORDINATE)),
     AttributeError, ["System has already been built, you can't add devices after that.", "System().clear()"]),
    ("number as a device", number_as_device, TypeError,
     ["System.add_device() argument 'device'", "TESKARDRack(\"main\", DeviceRole.MAIN)", "the int 5"]),
    # A fork in a sequence: the sequence holds exactly the fork's channels.
    ("fork added to a sequence without channels", fork_into_a_sequence_without_channels, ValueError,
     ["ConditionalSequences must be global and address all channels in the sequence!", "Sequence 'shot'",
      "no channels", "the fork 'decide' the channels [1, 2]", "Sequence('shot', ChannelMask([1, 2]))"]),
    # What an element owes its channel: plain numbers with their unit, and the fix.
    ("two spline pulses in a row", two_spline_pulses, ValueError,
     ["Element second can not be added, wait time 2000.0 ns too short", "most recent element in this sequence first",
      "requiring 4136.0 ns on channel 2.", 'pulses += Wait("wait", ChannelMask([2]), Time(4136.0, Units.ns))',
      "pulses.sync()"]),
    # The minimum edge time carries its unit.
    ("digital pulse shorter than the edge time", lambda c: DIOEvent("d", c.dio, Time(20, Units.ns), 1), ValueError,
     ["Time 16.0 ns can not be", "smaller than the minimum edge time 80.0 ns!"]),
    ("tone shorter than the edge time", lambda c: tone(c, time=Time(1, Units.us)), ValueError,
     ["Time 1.0 us can not be", "smaller than the minimum edge time 1.296 us!"]),
    # What += takes.
    ("None added to a sequence", lambda c: add(c.seq, None), TypeError,
     ["Sequence 'seq'", "+= takes an event, a sequence, or a tuple of them, not None!"]),
    ("set added to a sequence", lambda c: add(c.seq, frozenset([1])), TypeError,
     ["+= takes an event, a sequence", "the frozenset frozenset({1})"]),
    ("time added to a sequence", lambda c: add(c.seq, Time(1, Units.us)), TypeError,
     ["+= takes an event, a sequence", "not a Time!"]),
    ("channel added to a sequence", lambda c: add(c.seq, c.dio), TypeError,
     ["+= takes an event, a sequence", "not a ChannelMask!"]),
    # A method called through its class with something else as `self`.
    ("None as a method's self", lambda c: Sequence.sync(None), TypeError,
     ["Sequence.sync() argument 'self' must be a Sequence, not None!"]),
    ("event as a sequence method's self", lambda c: Sequence.get_time(c.ev), TypeError,
     ["Sequence.get_time() argument 'self' must be a Sequence, not a DIOEvent!"]),
    # A private field set to an odd value, met at the next use.
    ("odd value in a sequence's field", odd_last_sync_index, TypeError,
     ["Sequence._last_sync_idx must be an int, not the float 1.5!"]),
]


@pytest.mark.parametrize("call, error, words", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_mistakes_get_a_message_that_says_what_to_fix(ctx, call, error, words):
    with pytest.raises(error) as info:
        call(ctx)
    assert type(info.value) is error
    message = info.value.args[0]  # a KeyError's str() would quote it
    for word in words:
        assert word in message, (word, message)
    assert "np." not in message and "array(" not in message and "pybind11" not in message


@pytest.mark.parametrize("make", [
    lambda c: DIOEvent("d", 3, Time(5, Units.us), 1),
    lambda c: DIOEvent("d", c.dio, 5e-6, 1),
    lambda c: add(c.seq, [c.ev]),
    lambda c: c.seq.advance_time(5),
    lambda c: c.seq.sync(to_time=5e-6),
])
def test_a_refused_argument_changes_nothing(ctx, make):
    times, events = dict(Time._instances), dict(DIOEvent._instances)
    children = list(ctx.seq._sequences)
    with pytest.raises(TypeError):
        make(ctx)
    assert ctx.seq._sequences == children and ctx.seq._synced is False
    assert Time._instances == times and DIOEvent._instances == events


def run_suggested(code, **names):
    """Runs a line that a message suggests, as a script would, with `names` bound."""
    namespace = {"Wait": Wait, "ChannelMask": ChannelMask, "Time": Time, "Units": Units, "Sequence": Sequence, **names}
    exec(code, namespace)
    return namespace


@pytest.mark.parametrize("fix", ["suggested wait", "sync"])
def test_what_a_post_time_refusal_suggests_lets_the_element_follow(ctx, fix):
    pulses = Sequence("pulses")
    pulses += spline_pulse(ctx, "first")
    with pytest.raises(ValueError) as info:
        pulses += spline_pulse(ctx, "second")
    message = str(info.value)
    if fix == "sync":
        assert "pulses.sync()" in message
        pulses.sync()
    else:
        line = message[message.index("(pulses += ") + 1:message.index("), or call")]
        run_suggested(line, pulses=pulses)
    pulses += spline_pulse(ctx, "second")  # accepted now (filed as the first, of equal content)
    assert sum(isinstance(child, MultiToneRFEvent) for child in pulses._sequences) == 2


def test_what_a_fork_refusal_suggests_takes_the_fork(ctx):
    with pytest.raises(ValueError) as info:
        fork_into_a_sequence_without_channels(ctx)
    message = str(info.value)
    made = message[message.index("Sequence('shot', "):message.index(", the ch_mask the fork")]
    shot = run_suggested("shot = " + made)["shot"]
    fork = fork_on_two_channels(ctx)
    shot += fork
    assert shot._sequences[-1] is fork
