"""Helpers shared by the tests (importable as `support`)."""

import logging

from velmarin_sequence_generator.hardware.channel import ChannelMask

NOT_BUILT = "This hardware must be part of a built system before you can request channels!"


class LogCollector(logging.Handler):
    """Keeps every record that reaches it."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    @property
    def texts(self):
        return [r.getMessage() for r in self.records]


def simulate_build(obj, first=1, position=0):
    """What a device's and the system's builds do to a hardware object: set its position
    and give each channel key the single-channel mask of the next global number."""
    obj._id = position
    n = first
    for key in obj._channel_dict:
        mask = ChannelMask([n])
        obj._channel_dict[key] = mask
        obj._channels = obj._channels | mask
        n += 1
    return n


def own_names(cls):
    """The names a class body defines (dunder names except __init__ left out)."""
    return {k for k in vars(cls) if not k.startswith("__") or k == "__init__"}
