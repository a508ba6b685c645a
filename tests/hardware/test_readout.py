"""The readout record: plot windows, channel declarations, export lists and checks."""

import enum

import numpy as np
import pytest

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator.hardware import readout as ro
from velmarin_sequence_generator.hardware.channel import ChannelMask

PWT = ro.PlotWindowType
RPM = ro.ReadoutPostprocessingMethod
UTILS = "velmarin_sequence_generator.utils.utils"
READOUT = "velmarin_sequence_generator.hardware.readout"
B21 = " " * 21


@pytest.fixture
def readout():
    return ro.Readout()


def test_names_and_enumerations():
    for name in ("Readout", "PlotWindow", "ReadoutPostprocessingMethod", "PMTChannel", "CameraChannel",
                 "ShotChannel", "ReadoutChannel", "VectorChannel"):
        assert getattr(vsg, name) is getattr(ro, name)
    assert not hasattr(vsg, "PlotWindowType") and not hasattr(vsg, "DataChannel")
    for cls, members in [(PWT, [("NONE", "none"), ("HISTOGRAM", "histogram"), ("READOUT", "readout"),
                                ("VECTOR", "vector")]),
                         (RPM, [("NONE", 0), ("AVERAGE", 1), ("SUM", 2), ("VECTOR", 3), ("CUSTOM", 4)])]:
        assert issubclass(cls, enum.Enum) and cls.__bases__ == (enum.Enum,) and cls.__module__ == READOUT
        assert [(m.name, m.value) for m in cls] == members
    assert ro.DataChannel.__annotations__ == {"_name": str, "_index": int}
    for kind in ("PMTChannel", "CameraChannel", "ShotChannel", "ReadoutChannel", "VectorChannel"):
        assert getattr(ro, kind).__bases__ == (ro.DataChannel,)


def test_fresh_record(readout):
    (key, window), = readout.plot_windows.items()
    assert key == "None" and (window._name, window.type, window._type_based_index) == ("None", PWT.NONE, 0)
    assert set(vars(readout)) == {
        "shot_channels", "readout_channels", "vector_channels", "plot_windows", "pmt_channels", "camera_channels",
        "_shot_channel_names", "_readout_channel_names", "_readout_postprocessing_method", "_vector_channel_names",
        "_shot_channel_plot_index", "_readout_channel_plot_index", "_vector_channel_plot_index",
        "_timestamp_channel_mask", "_num_used_pmt_channels", "_num_used_camera_channels", "_num_used_shot_channels",
        "_num_used_readout_channels", "_num_used_result_channels", "_num_used_vect_channels",
        "_result_channel_names", "_result_channel_plot_index", "_ch_mask"}
    assert readout._timestamp_channel_mask == 0 and readout._num_used_vect_channels == set()
    assert readout.channel() is readout._ch_mask and readout.channel() == ChannelMask()
    other = ro.Readout()
    readout.create_plot_window("A")
    assert "A" not in other.plot_windows and other.shot_channels is not readout.shot_channels


def test_plot_windows_are_numbered_per_type(readout):
    a = readout.create_plot_window("A")
    b = readout.create_plot_window(name="B")
    h = readout.create_plot_window("H", PWT.HISTOGRAM)
    n = readout.create_plot_window("N", plot_window_type=PWT.NONE)
    assert [(w.type, w._type_based_index) for w in (a, b, h, n)] == [
        (PWT.READOUT, 0), (PWT.READOUT, 1), (PWT.HISTOGRAM, 0), (PWT.NONE, 1)]
    assert list(readout.plot_windows) == ["None", "A", "B", "H", "N"] and readout.plot_windows["H"] is h
    for name in ("None", "A"):
        with pytest.raises(RuntimeError, match=f"^Plot window with name '{name}' already exists$"):
            readout.create_plot_window(name, PWT.VECTOR)
    assert list(readout.plot_windows) == ["None", "A", "B", "H", "N"]


KINDS = [
    ("readout", lambda r, name, plot: r.create_readout_channel(name, plot, RPM.SUM), PWT.READOUT),
    ("shot", lambda r, name, plot: r.create_shot_channel(name, plot), PWT.HISTOGRAM),
    ("vector", lambda r, name, plot: r.create_vector_channel(name, plot), PWT.VECTOR),
]


@pytest.mark.parametrize("kind, create, own", KINDS, ids=[k[0] for k in KINDS])
@pytest.mark.parametrize("window_type", list(PWT))
def test_window_types_a_channel_accepts(readout, kind, create, own, window_type):
    window = readout.create_plot_window("w", window_type)
    channels = getattr(readout, f"{kind}_channels")
    if window_type in (own, PWT.NONE):
        channel = create(readout, "c", window)
        assert channels == {"c": channel} and channel._plot_window is window and channel._index == 0
    else:
        with pytest.raises(Exception) as info:
            create(readout, "c", window)
        assert type(info.value) is Exception and not isinstance(info.value, ValueError)
        assert str(info.value) == f"Cannot add a {kind} channel to a plot window of type {window_type}"
        assert channels == {}


@pytest.mark.parametrize("kind, create, own", KINDS, ids=[k[0] for k in KINDS])
def test_a_name_declared_again_is_refused(readout, kind, create, own):
    none = readout.plot_windows["None"]
    s0, s1 = create(readout, "s0", none), create(readout, "s1", none)
    with pytest.raises(ValueError, match=f"^{kind.capitalize()} channel with name 's0' already exists$"):
        create(readout, "s0", none)
    channels = getattr(readout, f"{kind}_channels")
    assert list(channels.items()) == [("s0", s0), ("s1", s1)] and (s0._index, s1._index) == (0, 1)
    assert create(readout, "s2", none)._index == 2
    readout.build_name_index_lists()
    assert getattr(readout, f"_{kind}_channel_names") == ["s0", "s1", "s2"]


@pytest.mark.parametrize("kind", ["pmt", "camera"])
def test_pmt_and_camera_names_declared_again_take_the_place_of_the_earlier_channel(readout, kind):
    create = {"pmt": lambda name: readout.create_pmt_channel(name, 4),
              "camera": lambda name: readout.create_camera_channel(name)}[kind]
    first, other = create("a"), create("b")
    again = create("a")
    assert list(getattr(readout, f"{kind}_channels").items()) == [("a", again), ("b", other)]
    assert again is not first


def test_channel_fields(readout):
    w = readout.create_plot_window("R")
    r = readout.create_readout_channel(name="r", plot=w, postprocessing_method=RPM.VECTOR)
    assert vars(r) == {"_name": "r", "_index": 0, "_plot_window": w, "_postprocessing_method": RPM.VECTOR}
    p = readout.create_pmt_channel("p", 5)
    q = readout.create_pmt_channel("q", 5, timestamp=True)
    assert vars(p) == {"_name": "p", "_index": 5, "_timestamp": False} and q._timestamp is True
    assert p.get_mask() == 32
    with pytest.raises(ValueError):
        ro.PMTChannel("x", 70, False)  # no bit of the 64-bit timestamp mask
    c1, c2 = readout.create_camera_channel("c1"), readout.create_camera_channel("c2")
    assert [vars(c) for c in (c1, c2)] == [{"_name": n, "_index": 0, "_n_ions_max": 10} for n in ("c1", "c2")]
    assert [ch.to_json() for ch in (r, p, c2)] == [0, 5, 0]
    assert ro.ShotChannel("s", w, 7).to_json() == 7


def test_export_lists(readout):
    r_win = [readout.create_plot_window("R0"), readout.create_plot_window("R1")]
    none = readout.plot_windows["None"]
    methods = [RPM.AVERAGE, RPM.NONE, RPM.VECTOR, RPM.SUM, RPM.CUSTOM]
    plots = [r_win[1], r_win[0], none, r_win[1], r_win[0]]
    for i, (method, plot) in enumerate(zip(methods, plots)):
        readout.create_readout_channel(f"r{i}", plot, method)
    h = readout.create_plot_window("H", PWT.HISTOGRAM)
    readout.create_shot_channel("s0", h)
    readout.create_vector_channel("v0", none)
    readout.create_pmt_channel("p0", 0)
    readout.create_pmt_channel("p3", 3, timestamp=False)
    readout.create_pmt_channel("p3b", 3)
    for _ in range(2):
        assert readout.build_name_index_lists() is None
        assert readout._readout_channel_names == ["r0", "r1", "r2", "r3", "r4"]
        assert readout._readout_channel_plot_index == [1, 0, 0, 1, 0]
        assert readout._readout_postprocessing_method == methods
        assert (readout._shot_channel_names, readout._shot_channel_plot_index) == (["s0"], [0])
        assert (readout._vector_channel_names, readout._vector_channel_plot_index) == (["v0"], [0])
        assert readout._timestamp_channel_mask == 9
        assert readout.process_result_channels() == ({0, 3}, {2})
        assert (readout._result_channel_names, readout._result_channel_plot_index) == (["r0", "r3"], [1, 1])
    assert readout.to_dict() == {
        "readout_channel_names": ["r0", "r1", "r2", "r3", "r4"],
        "shot_channel_names": ["s0"],
        "vector_channel_names": ["v0"],
        "readout_channel_windows": [
            {"name": "R0", "index": 0, "type": "readout", "channel_names": ["r1", "r4"]},
            {"name": "R1", "index": 1, "type": "readout", "channel_names": ["r0", "r3"]}],
        "shot_channel_windows": [{"name": "H", "index": 0, "type": "histogram", "channel_names": ["s0"]}],
        "vector_channel_windows": [],
    }


def test_to_dict_lists_a_channel_under_a_window_its_plot_window_equals(readout):
    class NamedWindow(ro.PlotWindow):
        """A script's window that counts as the record's window of the same name."""

        def __eq__(self, other):
            return getattr(other, "_name", None) == self._name

        __hash__ = object.__hash__

    window = readout.create_plot_window("R")
    readout.create_readout_channel("r0", window, RPM.NONE)
    readout.create_readout_channel("r1", NamedWindow("R", PWT.READOUT, 0), RPM.NONE)
    readout.create_readout_channel("r2", NamedWindow("other", PWT.READOUT, 0), RPM.NONE)
    (entry,) = readout.to_dict()["readout_channel_windows"]
    assert entry["channel_names"] == ["r0", "r1"]


@pytest.mark.parametrize("index, error", [
    (-1, ValueError), (64, ValueError), (2**63, ValueError), (1.5, TypeError), ("3", TypeError), (None, TypeError),
])
def test_pmt_indices_outside_the_timestamp_mask_are_refused_where_given(readout, index, error):
    with pytest.raises(error) as info:
        readout.create_pmt_channel("p", index)
    assert str(info.value).startswith(f"PMTChannel 'p' index {index!r} ") and "an int from 0 to 63" in str(info.value)
    assert readout.pmt_channels == {}


@pytest.mark.parametrize("index", [0, 63, np.int64(5)])
def test_pmt_indices_of_the_timestamp_mask_set_their_bit(readout, index):
    readout.create_pmt_channel("p", index, timestamp=True)
    readout.build_name_index_lists()
    assert readout._timestamp_channel_mask == 1 << int(index)


def test_fresh_record_export_and_negative_pmt_index(readout):
    readout.build_name_index_lists()
    assert readout._timestamp_channel_mask == 0 and readout.process_result_channels() == (set(), set())
    assert readout.to_dict() == {k: [] for k in (
        "readout_channel_names", "shot_channel_names", "vector_channel_names", "readout_channel_windows",
        "shot_channel_windows", "vector_channel_windows")}
    with pytest.raises(ValueError):
        readout.create_pmt_channel("bad", -1)  # refused where it is given, not at the export
    assert readout.pmt_channels == {}
    readout.build_name_index_lists()


def test_check_of_an_empty_record_reports_zero_counts(readout, log_records):
    errors, own = log_records(UTILS), log_records(READOUT)
    readout.build_name_index_lists()
    assert readout.check() is None
    assert errors.records == []
    (summary,) = own.records
    assert summary.levelname == "INFO" and summary.funcName == "check" and summary.args == (0,) * 11


def test_check_reports_a_mixed_case(readout, log_records):
    errors, own = log_records(UTILS), log_records(READOUT)
    h = readout.create_plot_window("H", PWT.HISTOGRAM)
    r = readout.create_plot_window("R")
    v = readout.create_plot_window("V", PWT.VECTOR)
    readout.create_shot_channel("s0", h)
    readout.create_shot_channel("s1", h)
    readout.create_readout_channel("r0", r, RPM.AVERAGE)
    readout.create_readout_channel("r1", readout.plot_windows["None"], RPM.VECTOR)
    readout.create_vector_channel("v0", v)
    readout.build_name_index_lists()
    readout._num_used_shot_channels.update({0, 2})
    readout._num_used_readout_channels.add(1)
    readout._num_used_vect_channels.update({0, 1, 2})
    readout._num_used_pmt_channels.add(0)
    readout._num_used_camera_channels.add(0)
    readout.check()
    assert [(rec.name, rec.levelname, rec.funcName) for rec in errors.records] == [
        (UTILS, "ERROR", "error_if_false")] * 4
    assert errors.texts == [
        "Used readout channels can not be sparse. [1]",
        f"Using shot channel 2{B21}outside of maximum defined range of 2",
        "Using vector channel 2 outside of maximum defined range of 1",
        "Vector channel 2 is used for timestamps and results!",
    ]
    assert [(rec.name, rec.levelname) for rec in own.records] == [
        (READOUT, "INFO"), (READOUT, "WARNING"), (READOUT, "WARNING")]
    assert own.texts == [
        "\nReadout using\n  1    PMT channels\n  1    Camera channels\n  2/ 2 Shot Channels\n"
        "  1/ 2 Readout Channels\n  1/ 1 Result Channels\n  3    Timestamp Vector Channels\n  1/-2 Vector Channels\n",
        f"Used and specified readout channels do not match.{B21}Check Discriminator events and readout_channel_names!",
        "Used and specified vector channels do not match.",
    ]
    assert len(own.records[0].args) == 11


@pytest.mark.parametrize("used, declared, text", [
    ({0, 1, 2, 3}, 3, None),
    ({-2, -1}, 3, "Used readout channels can not be sparse. [-2 -1]"),
    ({0, 2}, 3, "Used readout channels can not be sparse. [0 2]"),
])
def test_check_of_used_readout_channels(readout, log_records, used, declared, text):
    errors = log_records(UTILS)
    for i in range(declared):
        readout.create_readout_channel(f"r{i}", readout.plot_windows["None"], RPM.NONE)
    readout.build_name_index_lists()
    readout._num_used_readout_channels.update(used)
    readout.check()
    assert errors.texts == ([text] if text else [])


def test_check_of_sparse_plot_windows_and_a_shot_warning(readout, log_records):
    errors, own = log_records(UTILS), log_records(READOUT)
    readout.create_plot_window("R0")
    r1 = readout.create_plot_window("R1")
    v1 = [readout.create_plot_window(f"V{i}", PWT.VECTOR) for i in range(3)][2]
    readout.create_readout_channel("r", r1, RPM.NONE)
    readout.create_vector_channel("v", v1)
    readout.create_shot_channel("s", readout.plot_windows["None"])
    readout.build_name_index_lists()
    readout._num_used_readout_channels.add(0)
    readout.check()
    assert errors.texts == ["Readout channel plot windows can not be sparse. {1}",
                            "Vector channel plot windows can not be sparse. {2}"]
    assert own.texts[1:] == [
        "Used and specified shot channels do not match. Check PopPMTFIFO events and shot_channel_names!",
        "Used and specified vector channels do not match."]
