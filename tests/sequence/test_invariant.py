"""The document holds the time the clock counts: over generated sequences, the children
along every synchronous channel add up to the sequence's time, and a refused addition or
synchronisation changes nothing."""

import random

import numpy as np
import pytest

from velmarin_sequence_generator.sequence.conditional import ConditionalSequence
from velmarin_sequence_generator.sequence.loop import LoopSequence
from velmarin_sequence_generator.sequence.sequence import Sequence

from .conftest import ASYNC

CHANNELS = [0, 1, 2, 3, 4]


def snapshot(seq):
    post = getattr(seq, "_post_time", None)
    return (list(seq._sequences), repr(seq._last_sync_time), seq._ch_mask, seq._lock_channel_mask, seq._synced,
            seq._last_sync_idx, seq._n_sync, repr(post), post and post._channels, repr(seq._pre_time))


def check(seq):
    """The children of a synchronised sequence fill its time on every synchronous channel."""
    if isinstance(seq, ConditionalSequence):
        if not seq._synced:  # a path added since sync_paths: nothing to hold yet
            return
        end = seq.get_time()._value
        for p in seq._sequences:
            check(p)
            assert np.array_equal(*np.broadcast_arrays(p.get_time()._value, end)), (p.get_time()._value, end)
            # A path that does not hold a channel of the fork would stand still there.
            lacking = set(seq._ch_mask.to_idx_list()) - set(p._ch_mask.to_idx_list()) - set(ASYNC)
            assert not lacking or not np.any(end), (lacking, end)
        return
    if not seq._synced:
        return
    own = Sequence.get_time(seq)._value  # a loop's body, once
    sums = {}
    for child in seq._sequences:
        d = child.get_time()._value
        for ch in child._ch_mask.to_idx_list():
            sums[ch] = sums.get(ch, 0.0) + d
        if isinstance(child, Sequence):
            check(child)
    for ch in seq._ch_mask.to_idx_list():
        if ch not in ASYNC:
            assert np.allclose(sums.get(ch, 0.0), own), (ch, sums, own)


def events(env, rng, chans, n):
    return tuple(env.ev(rng.choice(chans), 8 * rng.randint(10, 150)) for _ in range(n))


def sub_sequence(env, rng, mask_chans=()):
    chans = rng.sample([1, 2, 3, 4], rng.randint(1, 3))
    s = Sequence(None, env.mask(*mask_chans))
    s += events(env, rng, chans, rng.randint(1, 4))
    s.sync()
    return s


def loop(env, rng):
    chans = rng.sample([1, 2, 3, 4], rng.randint(1, 2))
    body = LoopSequence(rng.randint(0, 3), None, env.mask(*chans))
    body += events(env, rng, chans, rng.randint(1, 3))
    body.sync()
    return body


def fork(env, rng, mask):
    chans = [c for c in mask.to_idx_list() if c not in ASYNC]
    f = ConditionalSequence([{"readout_channel": 0, "state": 1}] * rng.randint(0, 2), None, mask)
    for _ in range(rng.randint(1, len(f._conditions) + 1)):
        p = Sequence(None, mask)
        p += events(env, rng, chans, rng.randint(1, 3))
        p.sync()
        f += p
    f.sync_paths()
    return f


def step(env, rng, s):
    op = rng.random()
    if op < 0.4:
        post = 8 * rng.randint(1, 20) if rng.random() < 0.15 else None
        return lambda: s.__add__(env.ev(rng.choice(CHANNELS), 8 * rng.randint(10, 150), post=post))
    if op < 0.55:
        return s.sync
    if op < 0.65:
        target = 8 * rng.randint(0, 400)
        if s._synced:
            target += int(s.get_time()._value)
        return lambda: s.sync(to_time=env.ns(target))
    if op < 0.72:
        return lambda: s.advance_time(env.ns(8 * rng.randint(0, 60)))
    if op < 0.77:
        held = s._ch_mask.to_idx_list()
        return lambda: s.sync(env.mask(*rng.sample(held, rng.randint(0, len(held)))))
    if op < 0.80:
        added = [c for c in s._sequences if isinstance(c, Sequence) and not isinstance(c, ConditionalSequence)]
        if not added:
            return s.sync
        child = rng.choice(added)
        if rng.random() < 0.5:
            return lambda: child.__add__(env.ev(rng.choice(child._ch_mask.to_idx_list()), 80))
        return lambda: child.sync(to_time=env.ns(int(child.get_time()._value.max()) + 800))
    if op < 0.82:
        return lambda: s.__add__(sub_sequence(env, rng))
    if op < 0.92:
        return lambda: s.__add__(loop(env, rng))
    chans = [c for c in s._ch_mask.to_idx_list() if c not in ASYNC]
    if not chans or not s._synced:
        return s.sync
    return lambda: s.__add__(fork(env, rng, s._ch_mask))


@pytest.mark.parametrize("seed", range(60))
def test_children_fill_the_clock(env, seed):
    rng = random.Random(seed)
    s = Sequence("main", env.mask(*rng.choice([(), (1, 2), (0, 1, 2), (2, 3, 4)])))
    for _ in range(40):
        action = step(env, rng, s)
        before = snapshot(s)
        try:
            action()
        except (ValueError, RuntimeError) as e:
            assert snapshot(s) == before, e
        check(s)
    s.sync()
    check(s)
