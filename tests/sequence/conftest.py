"""Fixtures of the sequence tests: a built system of DIO channels and waits on them."""

import types

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.sequence import sequence

ASYNC = (0, 9)  # the readout channel and the asynchronous rack's channel


def children(seq):
    """(name, channels, duration in ns) of each child, for comparing with a table."""
    out = []
    for c in seq._sequences:
        out.append((c._name, tuple(c._ch_mask.to_idx_list()), c.get_time()._value.tolist()))
    return out


def clock(seq):
    return {ch: np.asarray(v).tolist() for ch, v in seq._last_sync_time._time.items()}


def build_system():
    """The one System with the readout on channel 0, one DIO channel per rack on channels
    1 to 8 and an asynchronous rack's DIO channel 9, built."""
    from velmarin_sequence_generator.hardware.device import DeviceRole, TESKARDRack
    from velmarin_sequence_generator.hardware.system import System

    system = System()
    system.clear()
    system.add_device(TESKARDRack("main", DeviceRole.MAIN))
    for i in range(7):
        system.add_device(TESKARDRack(f"sub{i}", DeviceRole.SUBORDINATE))
    system.add_device(TESKARDRack("async", DeviceRole.SUBORDINATE, is_async=True))
    system.build()
    assert system._async_channels == ChannelMask(list(ASYNC))
    return system


@pytest.fixture
def env(monkeypatch):
    """The built system and the package's own Time, Event and Wait."""
    from velmarin_sequence_generator.event.event import Event
    from velmarin_sequence_generator.event.wait import Wait
    from velmarin_sequence_generator.parameter.parameter import Time

    system = build_system()
    monkeypatch.setattr(sequence.configuration, "check_post_time", True)
    Event.clear()
    sequence.Sequence.clear()
    Time.clear()

    def ns(value):
        return Time(value, Units.ns)

    def ev(ch, t, name=None, post=None):
        e = Wait(name, ChannelMask([ch]), ns(t))
        if post is not None:
            e._post_time = ns(post)
        return e

    yield types.SimpleNamespace(system=system, ns=ns, ev=ev, mask=lambda *c: ChannelMask(list(c)), Time=Time,
                                Wait=Wait, Event=Event, children=children, clock=clock)
    system.clear()
