"""Odd operands to the sequence operations end in a clear Python exception."""

import pytest

from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.sequence.conditional import ConditionalSequence
from velmarin_sequence_generator.sequence.loop import LoopSequence
from velmarin_sequence_generator.sequence.sequence import ChannelTime, Sequence


class MaskNotAMask:
    _ch_mask = 5
    _name = "odd"


CASES = [
    (lambda s, env: s + 5, TypeError),
    (lambda s, env: s + None, TypeError),
    (lambda s, env: s + [env.ev(1, 80)], TypeError),
    (lambda s, env: s + ChannelMask([1]), TypeError),
    (lambda s, env: s + (env.ev(1, 80), (5,)), TypeError),
    (lambda s, env: s + ChannelTime(ChannelMask([1])), TypeError),
    (lambda s, env: s + MaskNotAMask(), AttributeError),
    (lambda s, env: s.sync(5), TypeError),
    (lambda s, env: s.sync(to_time=5), TypeError),
    (lambda s, env: s.advance_time(None), TypeError),
    (lambda s, env: s.advance_time(env.ns(80), "x"), TypeError),
    (lambda s, env: Sequence(5, 5), TypeError),
    (lambda s, env: Sequence(ch_mask=[1]), TypeError),
    (lambda s, env: Sequence.sync(5), TypeError),
    (lambda s, env: Sequence.__add__(5, 5), TypeError),
    (lambda s, env: ConditionalSequence(5), TypeError),
    (lambda s, env: ConditionalSequence([5]), TypeError),
    (lambda s, env: ConditionalSequence([]) + 5, TypeError),  # a path is a sequence
    (lambda s, env: LoopSequence(None), TypeError),
    (lambda s, env: ChannelTime(None), AttributeError),
    (lambda s, env: ChannelTime(ChannelMask([1]), 5), AttributeError),
    (lambda s, env: ChannelTime(ChannelMask([1])) + 5, AttributeError),
    (lambda s, env: ChannelTime(ChannelMask([1])).get_sync(5), AttributeError),
]


@pytest.mark.parametrize("call, kind", CASES)
def test_odd_operands_raise(env, call, kind):
    s = Sequence("s", env.mask(1))
    s += env.ev(1, 800)
    with pytest.raises(kind):
        call(s, env)


class Shrinking(Sequence):
    """A child that takes its parent's later children away when its duration is read."""

    __slots__ = ()
    parents = []

    def get_time(self):
        del Shrinking.parents[-1]._sequences[1:]
        return super().get_time()


@pytest.mark.parametrize("index, measured", [(-1, 96), (-2, 896), (-50, 896), (1, 96)])
def test_children_since_the_last_synchronisation_are_a_slice(env, index, measured):
    # The children measured are those of the list from the index on, read like a slice.
    s = Sequence("s", env.mask(1))
    s += env.ev(1, 800)
    s += env.ev(1, 96)
    s._last_sync_idx = index
    assert float(s.get_sync()._time[1]) == measured


def test_an_interrupt_from_the_index_of_the_last_synchronisation_reaches_the_script(env):
    from .test_invariant import snapshot

    class Interrupting:
        """An index whose first reading is interrupted."""
        read = 0

        def __index__(self):
            type(self).read += 1
            if type(self).read == 1:
                raise KeyboardInterrupt
            return 1

    s = Sequence("s", env.mask(1, 2))
    s += (env.ev(1, 800), env.ev(2, 96))
    s._last_sync_idx = Interrupting()
    before = snapshot(s)
    with pytest.raises(KeyboardInterrupt):
        s.sync()
    assert snapshot(s) == before


def test_children_changing_while_measured(env):
    # The children are read as they stood when the measurement began.
    s = Sequence("s", env.mask(1))
    s += (env.ev(1, 800), env.ev(1, 96), env.ev(1, 88))
    s._sequences.insert(0, Shrinking("inner", env.mask(1)))
    Shrinking.parents.append(s)
    assert float(s.get_sync()._time[1]) == 984
    assert len(s._sequences) == 1


def test_a_sequence_holding_itself(env):
    s = Sequence("s", env.mask(2))
    s += env.ev(2, 800)
    s.sync()
    s += s
    with pytest.raises(RecursionError):
        s.mark()
    assert isinstance(s.get_content(), dict)


class RefusesComparison:
    """A channel that collides with channel 1 in a set and refuses to be compared."""

    def __hash__(self):
        return hash(1)

    def __eq__(self, other):
        raise LookupError("no comparison")


@pytest.mark.parametrize("kind", [set, frozenset])
def test_channel_set_comparison_error_reaches_script(env, kind):
    s = Sequence("s", env.mask(1))
    s += env.ev(1, 800)
    e = env.ev(2, 800)
    e._ch_mask._channels = kind([RefusesComparison()])
    before = env.children(s)
    with pytest.raises(LookupError, match="no comparison"):
        s += e
    assert env.children(s) == before


@pytest.mark.parametrize("kind", [set, frozenset])
@pytest.mark.parametrize("ch, joins", [(1, False), (2, True)])
def test_channel_sets_of_either_kind_compare_alike(env, kind, ch, joins):
    s = Sequence("s", env.mask(1))
    s += env.ev(1, 800)
    s.sync()
    e = env.ev(ch, 800)
    e._ch_mask._channels = kind(e._ch_mask._channels)
    s._ch_mask._channels = kind(s._ch_mask._channels)
    s += e
    # A channel that joins after the first synchronisation waits for the time run so far.
    assert [c[1] for c in env.children(s)] == ([(1,), (2,), (2,)] if joins else [(1,), (1,)])
