"""PIDParameter: the DDS test, the regulator words, registration and mark at construction."""

import numpy as np
import pytest

from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.hardware import DDSHardware, DIOHardware
from velmarin_sequence_generator.parameter.pid_parameter import PIDParameter

KEYS = ("ch_mask", "pid_ch_mask", "p_gain", "i_gain", "d_gain", "lp_resp", "pid_delay_start", "pid_delay_end",
        "pid_start_value", "override_zero")
WORDS = dict(pid_ch_mask=1, p_gain=2, i_gain=3, d_gain=4, lp_resp=5, pid_delay_start=6, pid_delay_end=7,
             pid_start_value=8, override_zero=False)


@pytest.fixture
def rack(dds_rack):
    PIDParameter.clear()
    yield dds_rack
    PIDParameter.clear()


def masks(rack):
    dds, dio = rack[DDSHardware], rack[DIOHardware]
    return {
        "empty": ChannelMask(),
        "readout": ChannelMask([0]),
        "dds": dds.channel(0, slot=1),
        "two dds": dds.channel(0, slot=1) | dds.channel(1, slot=1),
        "dds and dio": dds.channel(0, slot=1) | dio.channel(),
        "dio": dio.channel(),
    }


@pytest.mark.parametrize(
    "mask, passes",
    [("empty", True), ("readout", True), ("dds", True), ("two dds", True), ("dds and dio", False), ("dio", False)],
)
def test_dds_test(rack, mask, passes):
    m = masks(rack)[mask]
    if passes:
        p = PIDParameter("p", m, **WORDS)
        assert p._ch_mask is m and p._marked and p._idx >= 1
    else:
        with pytest.raises(ValueError, match="^ch_mask needs to contain DDS channels$"):
            PIDParameter("p", m, **WORDS)
        assert not PIDParameter._instances


def test_a_mask_made_before_the_build_passes(system):
    assert PIDParameter("p", ChannelMask([3]), **WORDS)._marked


def test_words_content_and_entry(rack):
    m = masks(rack)["dds"]
    p = PIDParameter("p", m, 300, 2, 3, 4, 5, 6, 7, 8, True)
    assert p.content_k() == KEYS
    values = p.content_v()
    assert values[0] is m and values[9] is True
    assert [type(v) for v in values[1:9]] == [np.uint16] * 8 and list(values[1:9]) == [300, 2, 3, 4, 5, 6, 7, 8]
    entry = p.to_json()
    assert list(entry) == ["name"] + list(KEYS)


def test_equal_settings_are_one_entry_with_the_first_name(rack):
    m = masks(rack)["dds"]
    a = PIDParameter("a", m, **WORDS)
    b = PIDParameter("b", ChannelMask(m.to_idx_list()), **WORDS)
    assert (a._idx >= 1, b._idx, b._marked) == (True, -1, True)
    assert list(PIDParameter._instances.values()) == [a]


# Several values are no word either: an array setting was cast (wrapping 70000) and then
# failed at registration as an unhashable content value.
@pytest.mark.parametrize("value", [-1, 65536, 1.5, float("nan"), float("inf"), 2**70, np.int64(-3),
                                   np.array([1, 2]), np.array([70000]), [1, 2], np.array([[3]])])
def test_a_setting_that_does_not_fit_a_word_is_refused(rack, value):
    with pytest.raises(ValueError) as e:
        PIDParameter("p", masks(rack)["dds"], **{**WORDS, "p_gain": value})
    assert str(e.value) == f"p_gain {value} does not fit the machine word (0 to 65535 steps)!"
    assert not PIDParameter._instances


def test_whole_floats_and_numpy_integers_are_words(rack):
    p = PIDParameter("p", masks(rack)["dds"], **{**WORDS, "p_gain": 7.0, "i_gain": np.uint8(9)})
    assert (p._p_gain, p._i_gain) == (7, 9)


def test_class_declaration():
    assert PIDParameter.typename == "dds_pid_parameter"
    assert PIDParameter.__slots__ == ("_ch_mask",) + tuple("_" + k for k in KEYS[1:])
    assert PIDParameter._instances is not PIDParameter.__mro__[1].__dict__.get("_instances")
    with pytest.raises(TypeError):
        PIDParameter("p", ChannelMask())
