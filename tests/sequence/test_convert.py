"""The value conversion of the document: the forms of the values the writers do not write themselves."""

import enum
import logging

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.readout import ReadoutPostprocessingMethod, ShotChannel
from velmarin_sequence_generator.parameter.parameter import Freq
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.sequence import sequence
from velmarin_sequence_generator.sequence.sequence import convert_to_json_member

EXPORTABLE_LOGGER = "velmarin_sequence_generator.base.jsonexportable"


class Color(enum.Enum):
    RED = "r"


class Level(enum.IntEnum):
    HIGH = 3


class ReversedSet(set):
    def __iter__(self):
        return iter(sorted(set.__iter__(self), reverse=True))


@pytest.mark.parametrize("channels", [
    set(),
    {5},
    set(range(0, 300, 7)),                      # members in the set's own (not sorted) order
    frozenset({9, 2, 40}),
    ReversedSet({1, 2, 3}),                     # a subclass iterates its own way
    [4, 4, 1],                                  # not a set at all
], ids=["empty", "one", "many", "frozenset", "set-subclass", "list"])
def test_a_mask_converts_to_the_tuple_of_its_channels(channels):
    mask = ChannelMask([0])
    mask._channels = channels
    out = convert_to_json_member(mask)
    assert type(out) is tuple and out == tuple(channels) == mask.to_json_member()


@pytest.mark.parametrize("value, expected, element_type", [
    (np.arange(6).reshape(2, 3), [0, 1, 2, 3, 4, 5], np.int64),
    (np.array(2.5), [2.5], np.float64),
    (np.array([[1.5], [2.0]], dtype=np.float32), [1.5, 2.0], np.float32),
    (np.array([True]), [True], np.bool_),                 # elements go through the rules again
    (np.int32(-5), -5, int),
    (np.uint64(2 ** 64 - 1), 2 ** 64 - 1, int),
    (np.float32(0.1), float(np.float32(0.1)), float),
    (np.float64("nan"), None, float),
    (Color.RED, "r", str),
    (Level.HIGH, 3, int),
    (ReadoutPostprocessingMethod.SUM, 2, int),
    (ChannelMask([3, 1]), tuple(ChannelMask([3, 1])._channels), tuple),
    (ShotChannel("s", None, 7), 7, int),
])
def test_conversion_table(value, expected, element_type):
    out = convert_to_json_member(value)
    if isinstance(expected, list):
        assert type(out) is list and out == expected
        assert all(type(x) is element_type for x in out)
    elif expected is None:
        assert type(out) is float and np.isnan(out)
    else:
        assert type(out) is element_type and out == expected


def test_registered_objects_in_plain_and_debug_form(monkeypatch):
    f = Freq(10, Units.MHz, name="f").register()
    logger = logging.getLogger(EXPORTABLE_LOGGER)
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    assert convert_to_json_member(f) == (f._idx, "f")
    monkeypatch.setattr(logger, "level", logging.INFO)
    assert convert_to_json_member(f) == f._idx
    Freq.clear()


class OwnMember(Freq):
    def to_json_member(self):
        return ["own", self._idx]


@pytest.mark.parametrize("case", ["plain", "subclass override", "instance attribute", "unset name", "surrogate",
                                  "class changed after a conversion"])
@pytest.mark.parametrize("level", [logging.DEBUG, logging.INFO])
def test_the_reference_form_is_what_to_json_member_gives(monkeypatch, case, level):
    """The conversion of an exportable object gives (or raises) exactly what its own
    to_json_member() gives, in either form; an override is called."""
    monkeypatch.setattr(logging.getLogger(EXPORTABLE_LOGGER), "level", level)
    cls = OwnMember if case == "subclass override" else Freq
    name = "bad\ud800" if case == "surrogate" else "f\u00e9"
    f = cls(10, Units.MHz, name=name).register()
    try:
        if case == "instance attribute":
            with_dict = type("WithDict", (Freq,), {})(10, Units.MHz, name="g").register()
            with_dict.to_json_member = lambda: "instance"
            f = with_dict
        if case == "unset name":
            del f._name
        if case == "class changed after a conversion":
            convert_to_json_member(f)
            monkeypatch.setattr(Freq, "to_json_member", lambda self: ["changed", self._name])
        try:
            expected = f.to_json_member()
        except Exception as e:   # noqa: BLE001 - the very error is compared
            with pytest.raises(type(e)) as info:
                convert_to_json_member(f)
            assert str(info.value) == str(e)
            return
        assert convert_to_json_member(f) == expected and type(convert_to_json_member(f)) is type(expected)
    finally:
        Freq.clear()
        OwnMember.clear()


@pytest.mark.parametrize("value", [np.bool_(True), 1 + 2j, {1}, object(), np.complex128(1j), b"x"])
def test_unknown_values_are_refused(value):
    with pytest.raises(TypeError) as info:
        convert_to_json_member(value)
    assert str(info.value) == (f"Encountered unknown data type {type(value)} in object {value} "
                               "when converting to JSON!")


def test_the_checks_read_the_module_globals(monkeypatch):
    class Marker:
        def to_json_member(self):
            return "as mask"

    monkeypatch.setattr(sequence, "ChannelMask", Marker)
    assert convert_to_json_member(Marker()) == "as mask"
    monkeypatch.delattr(sequence, "DataChannel")
    with pytest.raises(NameError):
        convert_to_json_member(object())


NUMPY_NUMBERS = [
    np.int64(-2 ** 63), np.int64(2 ** 63 - 1), np.int32(-2 ** 31), np.int32(2 ** 31 - 1), np.uint16(0),
    np.uint16(65535), np.uint32(2 ** 32 - 1), np.uint64(2 ** 63), np.uint64(2 ** 64 - 1), np.int8(-128),
    np.float64(-0.0), np.float64("inf"), np.float64("-inf"), np.float64(5e-324), np.float64(1.7976931348623157e308),
    np.float64(0.1), np.float32(0.1), np.float16(-2.5),
]


@pytest.mark.parametrize("value", NUMPY_NUMBERS, ids=lambda v: f"{type(v).__name__}({v})")
def test_numpy_numbers_convert_as_numpy_converts_them(value):
    """The scalar types the parameters hold are read directly; the numbers are numpy's own."""
    expected = float(value) if isinstance(value, np.floating) else int(value)
    out = convert_to_json_member(value)
    assert type(out) is type(expected)
    assert repr(out) == repr(expected)
