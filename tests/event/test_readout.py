"""Readout events: the readout channel, their checks and the usage sets they fill."""

import numpy as np
import pytest

from event_support import READOUT, document_value, entry
from velmarin_sequence_generator import (
    Discriminator, DiscriminatorType, Event, PopCameraFIFO, PopPMTFIFO, ReadoutPostprocessingMethod, System,
)
from velmarin_sequence_generator.event.readout import ReadoutEvent

SINGLE = "Channel Mask for an event must be a single channel!"


@pytest.fixture
def layout(system):
    """The system's readout with a few declared channels."""
    r = system.readout
    none = r.plot_windows["None"]
    return {
        "pmt": r.create_pmt_channel("pmt", 3),
        "pmt2": r.create_pmt_channel("pmt2", 4),
        "shots": [r.create_shot_channel(f"s{i}", none) for i in range(12)],
        "vector": r.create_vector_channel("v0", none),
        "readout": r.create_readout_channel("r0", none, ReadoutPostprocessingMethod.NONE),
        "camera": r.create_camera_channel("cam"),
    }


def used(name):
    return getattr(System().readout, name)


def test_readout_events_sit_on_the_readout_channel_without_time(system, layout):
    p = PopPMTFIFO("p", layout["pmt"], layout["shots"][0])
    assert p._ch_mask is system.readout.channel() and p._ch_mask.to_idx_list() == [READOUT]
    assert p._post_time is None and p._type == "PopPMTFIFO"
    with pytest.raises(AttributeError, match="_time"):
        p._time
    assert isinstance(p, ReadoutEvent) and isinstance(p, Event)
    p.mark()
    assert p._marked


@pytest.mark.parametrize("vector", [False, True])
def test_pop_pmt_entry_and_usage(system, layout, plain_form, vector):
    v = layout["vector"] if vector else None
    p = PopPMTFIFO("p", layout["pmt"], layout["shots"][2], v)
    assert used("_num_used_pmt_channels") == set()  # nothing before the entry is written
    assert entry(p) == {"type": "PopPMTFIFO", "ch_mask": [0], "pmt_channel": 3, "shot_channel": 2,
                        "timestamp_vector_channel": 0 if vector else None}
    assert used("_num_used_pmt_channels") == {3} and used("_num_used_shot_channels") == {2}
    assert used("_num_used_vect_channels") == ({0} if vector else set())


def test_pop_pmt_merge_table(system, layout):
    s0, s1 = layout["shots"][:2]
    a = PopPMTFIFO("a", layout["pmt"], s0).register()
    assert PopPMTFIFO("b", layout["pmt"], s0).register() is a
    assert PopPMTFIFO("c", layout["pmt"], s1).register() is not a
    assert PopPMTFIFO("d", layout["pmt2"], s0).register() is not a


@pytest.mark.parametrize("value", [2, "THRESHOLD", None])
def test_discriminator_type_must_be_a_member(system, layout, value):
    with pytest.raises(ValueError) as exc:
        Discriminator("d", value, layout["readout"], None)
    assert str(exc.value) == f"DiscriminatorType {value} does not exist!"


def test_discriminator_type_test_comes_before_the_build(system, layout):
    System().clear()
    with pytest.raises(ValueError, match="DiscriminatorType 2 does not exist!"):
        Discriminator("d", 2, layout["readout"], None)
    with pytest.raises(ValueError, match=SINGLE):
        Discriminator("d", DiscriminatorType.THRESHOLD, layout["readout"], None)
    with pytest.raises(ValueError, match=SINGLE):
        PopPMTFIFO("p", layout["pmt"], layout["shots"][0])


@pytest.mark.parametrize("args, written", [(None, None), ({}, {}), ({"threshold": 3, "n": [1, 2]},
                                                                     {"threshold": 3, "n": [1, 2]})])
def test_discriminator_entry(system, layout, plain_form, args, written):
    d = Discriminator("d", DiscriminatorType.THRESHOLD, layout["readout"], args)
    assert d._args is args and d._discriminator_type == 2
    assert entry(d) == {"type": "Discriminator", "ch_mask": [0], "readout_channel": 0, "discriminator_type": 2,
                        "args": written}
    assert used("_num_used_readout_channels") == {0}


@pytest.mark.parametrize("args, error, words", [
    ({"threshold": float("nan")}, ValueError, "args['threshold'] = nan is not a finite number"),
    ({"threshold": float("-inf")}, ValueError, "args['threshold'] = -inf is not a finite number"),
    ({"threshold": "3"}, TypeError, "args['threshold'] = '3' is no number"),
    ({"threshold": None}, TypeError, "args['threshold'] = None is no number"),
    ({"threshold": True}, TypeError, "args['threshold'] = True is no number"),
    ({"threshold": 2**70}, ValueError, "args['threshold'] = 1180591620717411303424 does not fit 64 bits"),
    ({"threshold": -(2**63) - 1}, ValueError, "args['threshold'] = -9223372036854775809 does not fit 64 bits"),
    ({"n": [1, float("nan")]}, ValueError, "args['n'][1] = nan is not a finite number"),
    ([3, "x"], TypeError, "args[1] = 'x' is no number"),
])
def test_threshold_values_no_writer_writes_alike_are_refused_where_given(system, layout, args, error, words):
    registered = dict(Event._instances)
    with pytest.raises(error) as info:
        Discriminator("d", DiscriminatorType.THRESHOLD, layout["readout"], args)
    assert str(info.value).startswith(f"Discriminator 'd' threshold {words}")
    assert Event._instances == registered


@pytest.mark.parametrize("args", [[3], {"threshold": 2.5}, {"threshold": -5, "n": [1, 2**64 - 1]},
                                  {"threshold": np.float64(3.5)}, {"threshold": np.int64(-(2**63))}])
def test_threshold_values_that_are_finite_numbers_are_written_as_given(system, layout, plain_form, args):
    d = Discriminator("d", DiscriminatorType.THRESHOLD, layout["readout"], args)
    assert d._args is args
    assert entry(d)["args"] == document_value(args)


class Interrupt(BaseException):
    """Stands for KeyboardInterrupt: an error that is no Exception."""


class Floating:
    """A number whose conversion to float raises `error`, or returns a non-float."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        if self.error is None:
            return "3"
        raise self.error


@pytest.mark.parametrize("error, kind", [(None, TypeError), (Interrupt, Interrupt), (ZeroDivisionError, ZeroDivisionError)],
                         ids=["no float", "interrupt", "its own error"])
def test_a_threshold_that_fails_its_own_conversion_raises_what_it_raised(system, layout, error, kind):
    """Only a value that does not convert is refused as no number; any error its conversion
    raises reaches the script as it is."""
    registered = dict(Event._instances)
    with pytest.raises(kind) as info:
        Discriminator("d", DiscriminatorType.THRESHOLD, layout["readout"], {"threshold": Floating(error)})
    if error is None:
        assert str(info.value).startswith("Discriminator 'd' threshold args['threshold'] = ")
        assert str(info.value).endswith(" is no number: a threshold is an int or a float!")
    assert Event._instances == registered


def test_other_discriminators_pass_their_settings_unexamined(system, layout):
    args = {"name": "custom", "x": None}
    assert Discriminator("d", DiscriminatorType.CUSTOM, layout["readout"], args)._args is args


def test_discriminator_merges_args_by_value(system, layout):
    a = Discriminator("a", DiscriminatorType.RAW, layout["readout"], {"x": 1}).register()
    assert Discriminator("b", DiscriminatorType.RAW, layout["readout"], {"x": 1}).register() is a
    assert Discriminator("c", DiscriminatorType.RAW, layout["readout"], {"x": 2}).register() is not a
    assert Discriminator("c", DiscriminatorType.CUSTOM, layout["readout"], {"x": 1}).register() is not a


@pytest.mark.parametrize(
    "n_masks, n_shots, message",
    [
        (10, 10, None),
        (0, 0, None),
        (11, 11, "Too many ion masks, maximum 10 allowed!"),
        (3, 2, "Given number of ion masks does not match number of shot channels!"),
        (11, 12, "Given number of ion masks does not match number of shot channels!"),
    ],
)
def test_pop_camera_counts(system, layout, plain_form, n_masks, n_shots, message):
    masks, shots = list(range(n_masks)), layout["shots"][:n_shots]
    if message:
        with pytest.raises(ValueError) as exc:
            PopCameraFIFO("c", layout["camera"], masks, shots)
        assert str(exc.value) == message
        return
    c = PopCameraFIFO("c", layout["camera"], masks, shots)
    assert c._ion_mask_indices is masks and c._shot_channels is shots
    assert entry(c) == {"type": "PopCameraFIFO", "ch_mask": [0], "camera_channel": 0, "ion_mask": masks,
                        "shot_channel": list(range(n_shots))}
    assert used("_num_used_camera_channels") == {0}
    assert used("_num_used_shot_channels") == set(range(n_shots))


def test_entries_debug_form(system, layout):
    p = PopPMTFIFO("p", layout["pmt"], layout["shots"][0]).register()
    content = entry(p)
    assert list(content) == ["name", "type", "ch_mask", "pmt_channel", "shot_channel", "timestamp_vector_channel"]
    assert content["name"] == f"[{p._idx}] p"


def test_usage_goes_to_the_current_readout(system, layout):
    p = PopPMTFIFO("p", layout["pmt"], layout["shots"][1])
    entry(p)
    first = System().readout
    System().clear_readout()
    assert System().readout._num_used_shot_channels == set()
    entry(p)
    assert System().readout._num_used_shot_channels == {1} and first._num_used_shot_channels == {1}


def test_enumeration():
    assert [(m.name, m.value) for m in DiscriminatorType] == [("RAW", 0), ("CORRECT_BACKGROUND", 1),
                                                              ("THRESHOLD", 2), ("CUSTOM", 3)]
    assert DiscriminatorType.__module__ == "velmarin_sequence_generator.event.readout"
