"""Addition and synchronisation read the package's own sequences and events directly; what a
script changes on a class or a module global is still what they see, at the next call."""

import gc
import types
import weakref

import numpy as np
import pytest

from export_support import layout  # noqa: F401  (fixture)
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter.parameter import Freq
from velmarin_sequence_generator.sequence import sequence
from velmarin_sequence_generator.sequence.sequence import convert_to_json_member

Sequence, LinearSequence = sequence.Sequence, sequence.LinearSequence


@pytest.mark.parametrize("cls", [Sequence, LinearSequence])
def test_add_replaced_on_the_class_is_what_plus_runs(env, monkeypatch, cls):
    calls = []
    own = cls.__add__

    def traced(self, other):
        calls.append(other)
        return own(self, other)

    monkeypatch.setattr(cls, "__add__", traced)
    seq = cls("s", env.mask(1))
    e = env.ev(1, 800)
    seq += e
    assert calls == [e] and env.children(seq) == [(None, (1,), 800.0)]


def test_plus_with_the_sequence_on_the_right(env):
    seq = Sequence("s", env.mask(1))
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'int' and 'Sequence'"):
        1 + seq

    class Reflecting(Sequence):
        def __radd__(self, other):
            return "reflected"

    # A subclass's reflected operation is asked first, as for any subclass operand.
    assert seq + Reflecting("r", env.mask(1)) == "reflected"
    assert seq._sequences == []


@pytest.mark.parametrize("where", ["Event", "Wait"])
def test_get_time_replaced_on_an_event_class_is_what_the_sequence_counts(env, monkeypatch, where):
    seq = Sequence("s", env.mask(1, 2))
    seq += env.ev(1, 800)
    monkeypatch.setattr(getattr(env, where), "get_time", lambda self: env.ns(400))
    seq += env.ev(2, 640)
    # Both children now last 400 ns: no wait, both channels at 400 ns.
    assert seq._pre_time._time[2] == 400
    seq.sync()
    assert env.clock(seq) == {1: 400.0, 2: 400.0}
    assert [c._name for c in seq._sequences] == [None, None]



def trace_add_array(env, monkeypatch, where):
    """Replaces Time.add_array (on the class, or by rebinding the sequence module's Time)
    with one that records its operands; returns the list of recorded pairs."""
    calls = []
    own = env.Time.add_array

    def traced(cls, t1, t2):
        calls.append((float(t1), float(t2)))
        return own(t1, t2)

    if where == "class":
        monkeypatch.setattr(env.Time, "add_array", classmethod(traced))
    else:
        monkeypatch.setattr(sequence, "Time", type("Time", (env.Time,), {"add_array": classmethod(traced)}))
    return calls


@pytest.mark.parametrize("where", ["class", "global"])
def test_clock_additions_go_through_a_replaced_add_array(env, monkeypatch, where):
    # The clocks add durations with Time.add_array; a replaced one is what they use, also
    # for the single float64 values the sequence otherwise adds in place.
    calls = trace_add_array(env, monkeypatch, where)
    seq = Sequence("s", env.mask(1))
    seq += env.ev(1, 800)
    seq += env.ev(1, 640)
    seq.sync()
    assert (0.0, 800.0) in calls and (800.0, 640.0) in calls
    assert env.clock(seq) == {1: 1440.0}

@pytest.mark.parametrize("where", ["class", "global"])
def test_add_array_replaced_after_additions_is_used_from_the_next_call(env, monkeypatch, where):
    # Whether Time.add_array is the package's own is remembered between calls; a class
    # change or a rebound global made after that is still what the next call uses, and
    # putting the own one back ends its use.
    seq = Sequence("s", env.mask(1))
    seq += env.ev(1, 800)
    seq.sync()
    calls = trace_add_array(env, monkeypatch, where)
    seq += env.ev(1, 640)
    seq.sync()
    assert (800.0, 640.0) in calls
    monkeypatch.undo()
    calls.clear()
    seq += env.ev(1, 160)
    seq.sync()
    assert calls == [] and env.clock(seq) == {1: 1600.0}


@pytest.mark.parametrize("where", ["subclass", "class"])
def test_assignment_defined_for_a_sequence_class_is_what_addition_writes_through(env, monkeypatch, where):
    # Addition writes a sequence's fields in place only while its class assigns the
    # generic way; an assignment of the class's own gets every write.
    writes = []

    def traced(self, name, value):
        writes.append(name)
        object.__setattr__(self, name, value)

    if where == "subclass":
        cls = type("Traced", (Sequence,), {"__slots__": (), "__setattr__": traced})
    else:
        cls = Sequence
        monkeypatch.setattr(Sequence, "__setattr__", traced, raising=False)
    seq = cls("s")
    writes.clear()
    seq += env.ev(1, 800)
    assert {"_ch_mask", "_synced"} <= set(writes)
    writes.clear()
    seq += env.ev(1, 640)
    assert "_synced" in writes
    assert seq._ch_mask == env.mask(1) and seq._synced is False
    assert env.children(seq) == [(None, (1,), 800.0), (None, (1,), 640.0)]


def test_event_subclass_with_its_own_get_time_is_asked(env):
    class Longer(env.Wait):
        __slots__ = ()

        def get_time(self):
            return env.ns(2 * float(self._time._value))

    seq = Sequence("s", env.mask(1, 2))
    seq += Longer("l", env.mask(1), env.ns(400))
    seq += env.ev(2, 640)
    seq.sync()
    assert env.clock(seq) == {1: 800.0, 2: 800.0}
    assert env.children(seq)[-1] == ("sync0", (2,), 160.0)


@pytest.mark.parametrize("async_channels, begun", [((0, 9), True), ((0, 2, 9), False)])
def test_rebound_system_global_is_read_at_the_next_addition(env, monkeypatch, async_channels, begun):
    seq = Sequence("s", env.mask(1, 2))
    seq += env.ev(1, 800)
    monkeypatch.setattr(sequence, "system", types.SimpleNamespace(_async_channels=env.mask(*async_channels)))
    seq += env.ev(2, 640)
    assert (2 in seq._pre_time._time) == begun


class StandIn:
    """A module global of the sequence module, put in place by a script for a while."""

    def __init__(self, **attributes):
        vars(self).update(attributes)


@pytest.mark.parametrize("name", ["system", "configuration"])
def test_a_global_rebound_for_a_while_is_not_kept_alive(env, monkeypatch, name):
    # What the module reads of its globals is held only until the namespace changes: once
    # the script puts the global back, the object it rebound is freed.
    seq = Sequence("s", env.mask(1, 2))
    seq += env.ev(1, 800)
    if name == "system":
        stand_in = StandIn(_async_channels=env.mask(0, 9),
                           get_timing_constraints_from_ch_mask=env.system.get_timing_constraints_from_ch_mask)
    else:
        stand_in = StandIn(check_post_time=True)
    gone = weakref.ref(stand_in)
    monkeypatch.setattr(sequence, name, stand_in)
    seq += env.ev(2, 640)
    seq.sync()
    del stand_in
    monkeypatch.undo()
    seq += env.ev(1, 160)
    seq.sync()
    gc.collect()
    assert gone() is None


def test_async_channels_defined_on_the_system_class_after_additions_are_read_at_the_next(env, monkeypatch):
    seq = Sequence("s", env.mask(1, 2))
    seq += env.ev(1, 800)
    seq += env.ev(1, 800)
    with monkeypatch.context() as m:
        m.setattr(type(env.system), "_async_channels", property(lambda self: env.mask(0, 2, 9)))
        seq += env.ev(2, 640)
    assert list(seq._pre_time._time) == [1]
    seq += env.ev(2, 640)
    assert list(seq._pre_time._time) == [1, 2]


@pytest.mark.parametrize("rebind", [False, True])
def test_post_time_switch_is_read_at_each_addition(env, monkeypatch, rebind):
    seq = Sequence("s", env.mask(1, 2))
    seq += env.ev(1, 800)
    if rebind:
        monkeypatch.setattr(sequence, "configuration", types.SimpleNamespace(check_post_time=False))
    else:
        monkeypatch.setattr(sequence.configuration, "check_post_time", False)
    seq += env.ev(2, 640)
    assert list(seq._pre_time._time) == [1]
    monkeypatch.undo()
    monkeypatch.setattr(sequence.configuration, "check_post_time", True)
    seq += env.ev(2, 640)
    assert list(seq._pre_time._time) == [1, 2]


def _store(obj, name, value, how):
    # An attribute store as a script may make it: through the object, through its
    # dictionary, or through the object after another attribute joined its dictionary.
    if how == "dict":
        obj.__dict__[name] = value
    elif how == "deleted_first":
        delattr(obj, name)
        setattr(obj, name, value)
    else:
        if how == "after_new_key":
            obj.extra = "x"
        setattr(obj, name, value)


STORES = ["attribute", "dict", "after_new_key", "deleted_first"]


@pytest.mark.parametrize("how", STORES)
def test_post_time_switch_stored_between_additions_is_read_at_the_next(env, monkeypatch, how):
    config = sequence.configuration
    seq = Sequence("s", env.mask(1, 2, 3))
    seq += env.ev(1, 800)
    seq += env.ev(1, 800)
    try:
        _store(config, "check_post_time", False, how)
        seq += env.ev(2, 640)
        assert list(seq._pre_time._time) == [1]
        _store(config, "check_post_time", True, how)
        seq += env.ev(3, 640)
        assert list(seq._pre_time._time) == [1, 3]
    finally:
        config.check_post_time = True
        config.__dict__.pop("extra", None)


@pytest.mark.parametrize("how", STORES)
def test_pre_record_channels_changed_between_additions_are_read_at_the_next(env, how):
    seq = Sequence("s", env.mask(1, 2))
    seq += env.ev(1, 800)
    seq += env.ev(1, 800)
    _store(seq._pre_time, "_channels", env.mask(1, 2), how)
    # Channel 2 now counts as begun: its first element sets no pre time.
    seq += env.ev(2, 640)
    assert list(seq._pre_time._time) == [1]


@pytest.mark.parametrize("how", STORES)
def test_post_record_filled_between_additions_is_checked_at_the_next(env, monkeypatch, how):
    checked = []
    monkeypatch.setattr(Sequence, "_check_post_time", lambda self, other: checked.append(other))
    seq = Sequence("s", env.mask(1, 2))
    seq += env.ev(1, 800)
    seq += env.ev(1, 800)
    assert checked == []
    record = seq._post_time
    record._time[1] = np.float64(400.0)
    _store(record, "_channels", env.mask(1), how)
    e = env.ev(2, 640)
    seq += e
    assert checked == [e]


@pytest.mark.parametrize(
    "order, ch",
    [((1, 9), 1), ((9, 1), 1), ((0, 8), 8), ((8, 0), 8), ((0, 1, 8, 9), 8), ((9, 8, 1, 0), 1),
     ((0, 1, 2, 3, 4, 5, 6, 8, 9), 8)],
)
def test_held_channel_is_found_whatever_its_place_in_the_mask(env, order, ch):
    # 0 and 8, 1 and 9 meet in the same place of a small set; the one put in second is
    # found further on. A sequence that holds a fork takes elements on its own channels
    # only; a channel is begun once it has an element.
    seq = Sequence("s", env.mask(*order))
    seq._lock_channel_mask = True
    seq += env.ev(ch, 800)
    _store(seq._pre_time, "_channels", env.mask(*order), "attribute")
    seq += env.ev(ch, 640)
    assert env.children(seq) == [(None, (ch,), 800.0), (None, (ch,), 640.0)]
    assert seq._ch_mask == env.mask(*order) and seq._pre_time._time[ch] == 800
    with pytest.raises(ValueError, match="Sequence s contains a fork"):
        seq += env.ev(next(c for c in range(1, 9) if c not in order), 800)


@pytest.mark.parametrize("where", ["record", "configuration"])
def test_property_defined_on_a_class_after_additions_is_read_at_the_next(env, monkeypatch, where):
    # Records and the configuration are read from their instance dictionaries while their
    # class defines nothing under the names read; a class that comes to define one is
    # read through it from the next addition on.
    seq = Sequence("s", env.mask(1, 2, 3))
    seq += env.ev(1, 800)
    seq += env.ev(1, 800)
    if where == "record":
        pre = seq._pre_time
        shown = property(lambda self: env.mask(1, 2) if self is pre else self.__dict__["_channels"])
        monkeypatch.setattr(sequence.ChannelTime, "_channels", shown, raising=False)
        seq += env.ev(2, 640)
        monkeypatch.undo()
    else:
        monkeypatch.setattr(type(sequence.configuration), "check_post_time", property(lambda self: False),
                            raising=False)
        seq += env.ev(2, 640)
        monkeypatch.undo()
    # Either way channel 2 did not begin with its event.
    assert list(seq._pre_time._time) == [1]
    seq += env.ev(3, 640)
    assert list(seq._pre_time._time) == [1, 3]


def test_deleted_record_channels_refuse_the_next_addition_and_change_nothing(env):
    seq = Sequence("s", env.mask(1, 2))
    seq += env.ev(1, 800)
    seq += env.ev(1, 800)
    channels = seq._pre_time._channels
    del seq._pre_time._channels
    before = (env.children(seq), env.clock(seq), seq._synced)
    with pytest.raises(AttributeError, match="_channels"):
        seq += env.ev(2, 640)
    assert (env.children(seq), env.clock(seq), seq._synced) == before
    seq._pre_time._channels = channels
    seq += env.ev(2, 640)
    assert list(seq._pre_time._time) == [1, 2]


def test_rebound_event_global_is_read_at_the_next_addition(env, monkeypatch):
    seq = Sequence("s", env.mask(1))
    seq += env.ev(1, 800)
    monkeypatch.setattr(sequence, "Event", type("NotTheEvent", (), {}))
    # No event for the sequence any more: it is read as a sequence, which it is not.
    with pytest.raises(AttributeError, match="_synced"):
        seq += env.ev(1, 640)
    assert len(seq._sequences) == 1
    # Bound back, the global names the event class again at the next addition.
    monkeypatch.undo()
    seq += env.ev(1, 640)
    assert len(seq._sequences) == 2


def test_sequence_class_with_its_own_attribute_lookup_is_read_through_it(env):
    reads = []

    class Traced(Sequence):
        def __getattribute__(self, name):
            reads.append(name)
            return super().__getattribute__(name)

    seq = Traced("s", env.mask(1))
    seq += env.ev(1, 800)
    assert {"_ch_mask", "_lock_channel_mask", "_sequences"} <= set(reads)


def test_field_shadowed_on_a_sequence_class_is_read_through_it(env):
    class Locked(Sequence):
        # Holds a fork as far as addition can tell.
        _lock_channel_mask = property(lambda self: True, lambda self, value: None)

    seq = Locked("s", env.mask(1))
    seq += env.ev(1, 800)
    with pytest.raises(ValueError, match="Sequence s contains a fork"):
        seq += env.ev(2, 800)
    assert env.children(seq) == [(None, (1,), 800.0)]


def test_deeply_nested_tuple_ends_in_recursion_error(run_snippet):
    result = run_snippet(
        """
        from velmarin_sequence_generator import Sequence
        t = ()
        for _ in range(200000):
            t = (t,)
        seq = Sequence("s")
        try:
            seq += t
        except RecursionError as e:
            print(type(e).__name__, len(seq._sequences))
        """,
        check=False,
    )
    assert result.returncode == 0 and result.stdout.split() == ["RecursionError", "0"]


def test_duration_that_changes_its_channel_set_during_sync_is_refused(env):
    growing = []

    class Growing(env.Wait):
        __slots__ = ()

        def get_time(self):
            if growing:
                self._ch_mask._channels.add(3)
            return self._time

    seq = Sequence("s", env.mask(1, 2))
    seq += Growing("g", env.mask(1), env.ns(800))
    seq += env.ev(2, 640)
    before = (env.children(seq)[1:], env.clock(seq), seq._last_sync_idx, seq._synced)
    growing.append(True)
    with pytest.raises(RuntimeError, match="Set changed size during iteration"):
        seq.sync()
    assert (env.children(seq)[1:], env.clock(seq), seq._last_sync_idx, seq._synced) == before


@pytest.mark.parametrize("slope", [False, True])
@pytest.mark.parametrize("override", [None, "subclass", "class"])
def test_rf_duration_is_what_its_get_time_gives(layout, monkeypatch, slope, override):
    # The package's own get_time of an RF event runs its body directly; a slope lengthens
    # it, and a get_time of a script's is what the sequence counts instead.
    from export_support import DDS
    from velmarin_sequence_generator import Amp, ChannelMask, Freq, Phase, SingleToneRFEvent, Time, Units

    cls = SingleToneRFEvent
    if override == "subclass":
        cls = type("Shorter", (SingleToneRFEvent,), {"get_time": lambda self: Time(100, Units.ns)})
    elif override == "class":
        monkeypatch.setattr(SingleToneRFEvent, "get_time", lambda self: Time(100, Units.ns))

    def tone(us):
        e = cls(None, ChannelMask([DDS[0]]), Freq(100, Units.MHz), Phase(0, Units.rad), Amp(10, Units.percent),
                Time(us, Units.us))
        if slope:
            e.set_slope_time(Time(400, Units.ns))
        return e

    events = [tone(2), tone(3)]
    seq = Sequence("s")
    for e in events:
        seq += e
    seq.sync()
    expected = sum(float(e.get_time()._value) for e in events)
    if override:
        assert expected == 2 * float(Time(100, Units.ns)._value)
    else:
        assert (expected > 5000.0) if slope else (expected == 5000.0)
    assert float(seq._last_sync_time._time[DDS[0]]) == expected


# What the package decides once per class (whether a method is its own, what an event's
# duration is read through) serves only while the class and its bases are as they were
# and the class lives. Two such decisions, each read at every call: the member form of a
# parameter (convert_to_json_member) and the duration `+=` counts for an event.
def member_form(env, cls, override):
    if override is not None:
        cls.to_json_member = lambda self: override
    return lambda: convert_to_json_member(cls(1, Units.MHz))


def counted_duration(env, cls, override):
    if override is not None:
        cls.get_time = lambda self: env.ns(override)

    def count():
        seq = Sequence("s", env.mask(1))
        seq += cls("e", env.mask(1), env.ns(400))
        seq.sync()
        return env.clock(seq)[1]
    return count


# name: the base class, the reader, three overrides, the package's own answer, the
# attribute overridden and what a subclass's namespace needs.
DECISIONS = {
    "member form": (lambda env: Freq, member_form, ("mid", "leaf", "again"), (-1, ""), "to_json_member", {}),
    "duration": (lambda env: env.Wait, counted_duration, (160.0, 240.0, 320.0), 400.0, "get_time",
                 {"__slots__": ()}),
}


@pytest.mark.parametrize("decision", list(DECISIONS))
def test_a_class_changed_after_use_is_seen_at_each_next_call(env, decision):
    base, read, (mid_value, leaf_value, again), own, attr, namespace = DECISIONS[decision]
    Mid = type("Mid", (base(env),), dict(namespace))
    Leaf = type("Leaf", (Mid,), dict(namespace))
    call = read(env, Leaf, None)
    replaced = []
    steps = [
        (lambda: None, own),
        (lambda: read(env, Mid, mid_value), mid_value),      # a base, after use
        (lambda: read(env, Leaf, leaf_value), leaf_value),   # the class itself, after that
        (lambda: delattr(Leaf, attr), mid_value),
        (lambda: read(env, Leaf, again), again),             # and once more
        (lambda: (delattr(Leaf, attr), delattr(Mid, attr)), own),
    ]
    for change, expected in steps:
        change()
        replaced += [weakref.ref(vars(cls)[attr]) for cls in (Mid, Leaf) if attr in vars(cls)]
        assert call() == expected
    # What was replaced is not held on by what the package decided.
    gc.collect()
    assert [r for r in replaced if r() is not None] == []


@pytest.mark.parametrize("decision", list(DECISIONS))
def test_a_freed_class_leaves_no_decision_behind(env, decision):
    # Classes made, used once and freed in turn, every other one with an override: a new
    # class that takes a freed one's place gets its own answer, and no class is kept alive.
    base, read, overrides, own, attr, namespace = DECISIONS[decision]
    refs, answers = [], []
    for i in range(200):
        cls = type(f"C{i}", (base(env),), dict(namespace))
        override = overrides[i % 3] if i % 2 else None
        answers.append((read(env, cls, override)(), own if override is None else override))
        refs.append(weakref.ref(cls))
        del cls
        if i % 50 == 49:
            gc.collect()
    assert [got for got, expected in answers if got != expected] == []
    for family in (env.Event, Sequence, env.Time, Freq):  # the registries hold the objects made
        family.clear()
    gc.collect()
    assert [r for r in refs if r() is not None] == []
