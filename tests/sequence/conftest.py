"""Fixtures of the sequence tests: a small system of DIO channels and events on it.

The sequence modules read `system`, `Time`, `Event` and `Wait` from their module
globals at every call; the `env` fixture puts stand-ins there that behave as those
classes are documented to (nanosecond times quantised to 8 ns, a wait refused when it
is shorter than its channel's minimum edge time, channel 0 and channel 9 asynchronous).
"""

import types

import numpy as np
import pytest

from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.sequence import conditional, loop, sequence

EDGE = 80.0  # minimum edge time of every synchronous channel, ns
ASYNC = (0, 9)


class Time:
    def __init__(self, value, unit, name=""):
        if unit not in (Units.ns, Units.us, Units.ms, Units.s):
            raise ValueError(f"Unknown time unit {unit}!")
        self._unit = unit
        self._value = np.asarray(np.round(np.asarray(value, dtype=np.float64) * unit.value / 8) * 8)

    @classmethod
    def add_array(cls, t1, t2):
        try:
            return t1 + t2
        except ValueError:
            a, b = np.asarray(t1), np.asarray(t2)
            if a.ndim == b.ndim:
                return t1 + t2
            if a.ndim < b.ndim:
                return a.reshape(a.shape + (1,) * (b.ndim - a.ndim)) + b
            return a + b.reshape(b.shape + (1,) * (a.ndim - b.ndim))

    @classmethod
    def maximum(cls, t1, t2):
        return Time(np.maximum(t1._value, t2._value), Units.ns)

    def _new(self, value):
        t = Time(0, self._unit)
        t._value = value
        return t

    def __add__(self, other):
        return self._new(Time.add_array(self._value, other._value))

    def __sub__(self, other):
        return self._new(Time.add_array(self._value, -other._value))

    def __lt__(self, other):
        return bool(np.any(self._value < other._value))

    def __gt__(self, other):
        return bool(np.any(self._value > other._value))

    def __eq__(self, other):
        return self._value.shape == other._value.shape and bool(np.all(self._value == other._value))

    def __hash__(self):
        return hash(self._value.tobytes())

    def __repr__(self):
        return f"{self._value / self._unit.value} {self._unit.name}"


class FakeSystem:
    def __init__(self):
        self._async_channels = ChannelMask(list(ASYNC))
        self.queries = 0

    def get_timing_constraints_from_ch_mask(self, ch_mask, unit):
        self.queries += 1
        sync = [c for c in ch_mask._channels if c not in ASYNC]
        return (EDGE / unit.value if sync else 0.0, 8.0 / unit.value if sync else 0.0)


class Event(JSONexportable):
    typename = "event"
    _instances = {}
    _instance_dict = {}

    def __init__(self, name, ch_mask, time):
        super().__init__(name)
        if not ch_mask.is_single_channel():
            raise ValueError("single channel required")
        self._ch_mask = ch_mask
        self._time = time
        self._post_time = None
        self._type = type(self).__name__

    def content_k(self):
        return ("type", "ch_mask", "time")

    def content_v(self):
        return (self._type, self._ch_mask, self._time._value.tobytes() + bytes(self._time._value.shape))

    def get_time(self):
        return self._time

    def mark(self):
        self._marked = True


class Wait(Event):
    def __init__(self, name, ch_idx, time):
        super().__init__(name, ch_idx, time)
        if ch_idx.to_idx_list()[0] not in ASYNC and np.any(time._value < EDGE):
            raise ValueError(f"wait {time} shorter than the minimum edge time")


def children(seq):
    """(name, channels, duration in ns) of each child, for comparing with a table."""
    out = []
    for c in seq._sequences:
        out.append((c._name, tuple(c._ch_mask.to_idx_list()), c.get_time()._value.tolist()))
    return out


def clock(seq):
    return {ch: np.asarray(v).tolist() for ch, v in seq._last_sync_time._time.items()}


@pytest.fixture
def env(monkeypatch):
    system = FakeSystem()
    for mod in (sequence, loop, conditional):
        monkeypatch.setattr(mod, "system", system, raising=False)
        monkeypatch.setattr(mod, "Time", Time, raising=False)
    monkeypatch.setattr(sequence, "Event", Event, raising=False)
    monkeypatch.setattr(sequence, "Wait", Wait, raising=False)
    monkeypatch.setattr(sequence.configuration, "check_post_time", True)
    Event.clear()
    sequence.Sequence.clear()

    def ns(value):
        return Time(value, Units.ns)

    def ev(ch, t, name=None, post=None):
        e = Event(name, ChannelMask([ch]), ns(t))
        if post is not None:
            e._post_time = ns(post)
        return e

    return types.SimpleNamespace(system=system, ns=ns, ev=ev, mask=lambda *c: ChannelMask(list(c)), Time=Time,
                                 Wait=Wait, Event=Event, children=children, clock=clock)

