"""The document header: version, debug level, shots, readout layout, channel table, user fields."""

import importlib.metadata
import inspect
import logging

import numpy as np
import pytest

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator.base import header as header_module
from velmarin_sequence_generator.base.header import Header
from velmarin_sequence_generator.hardware.device import DeviceRole, TESKARDRack
from velmarin_sequence_generator.hardware.readout import PlotWindowType, ReadoutPostprocessingMethod as RPM

BUILT_IN = ["version", "debug_level", "shots", "shot_channel_names", "readout_channel_names",
            "readout_postprocessing_method", "vector_channel_names", "shot_channel_plot_index",
            "readout_channel_plot_index", "vector_channel_plot_index", "timestamp_channel_mask",
            "system_features", "channel_idx_to_hw"]


def test_class_and_module():
    assert vsg.Header is Header and Header.typename == "header" and Header.__bases__ == (object,)
    # `distribution` is bound when first used (see below); the module reads it as its own.
    assert [n for n in vars(header_module) if not n.startswith("__") and n != "distribution"] == [
        "logging", "Any", "System", "Header"]
    assert header_module.distribution is importlib.metadata.distribution
    assert str(inspect.signature(Header)) == "(debug_level: 'int' = 30)"
    assert str(inspect.signature(Header.add_field)) == "(self, name: 'str', value: 'Any') -> 'None'"


@pytest.mark.parametrize("use", [
    "made = header.distribution",
    "from velmarin_sequence_generator.base.header import distribution as made",
    "made = Header(); made = header.distribution",
], ids=["attribute", "from-import", "header"])
def test_importlib_metadata_is_loaded_at_first_use(run_snippet, use):
    out = run_snippet(f"""
import sys
from velmarin_sequence_generator import Header
from velmarin_sequence_generator.base import header
print("importlib.metadata" in sys.modules, "distribution" in vars(header))
{use}
import importlib.metadata
print(made is importlib.metadata.distribution, vars(header)["distribution"] is made)
""").stdout
    assert out.split() == ["False", "False", "True", "True"]


def test_script_binding_of_distribution_is_kept(run_snippet):
    out = run_snippet("""
from velmarin_sequence_generator import Header
from velmarin_sequence_generator.base import header
class Found:
    version = "9.9"
header.distribution = lambda name: Found()
print(Header()._version, header.distribution("x").version)
""").stdout
    assert out.split() == ["9.9", "9.9"]


def test_distribution_deleted_after_its_first_use_is_missing(run_snippet):
    out = run_snippet("""
from velmarin_sequence_generator import Header
from velmarin_sequence_generator.base import header
Header()
del header.distribution
try:
    Header()
except NameError as e:
    print(e)
print(hasattr(header, "distribution"))
""").stdout
    assert out.splitlines() == ["name 'distribution' is not defined", "False"]


def test_fields_of_a_new_header():
    h = Header()
    assert vars(h) == {"_version": importlib.metadata.version("velmarin-sequence-generator"),
                       "debug_level": logging.WARNING, "_shots": 0, "_user_content": {}}
    assert Header(debug_level=10).debug_level == 10


@pytest.mark.parametrize("debug_level, shots, fields, expected_tail, shots_out", [
    (30, None, [], [], 0),
    (10, 100, [], [], 100),
    (30, None, [("shots", 5)], [], 5),                        # a built-in key keeps its place
    (30, 7, [("a", 1), ("b", 2), ("a", 3)], [("a", 3), ("b", 2)], 7),
    (30, None, [("version", "x"), ("z", None)], [("z", None)], 0),
])
def test_to_json_keys_and_user_fields(system, debug_level, shots, fields, expected_tail, shots_out):
    h = Header(debug_level)
    if shots is not None:
        assert h.set_shots(shots) is None
    for name, value in fields:
        assert h.add_field(name, value) is None
    d = h.to_json()
    assert list(d) == BUILT_IN + [k for k, _ in expected_tail]
    assert [(k, d[k]) for k in d][13:] == expected_tail
    assert (d["debug_level"], d["shots"]) == (debug_level, shots_out)
    assert d["version"] == dict(fields).get("version", h._version)


def test_to_json_of_an_empty_unbuilt_system(system):
    d = Header().to_json()
    assert {k: d[k] for k in BUILT_IN[3:]} == {
        "shot_channel_names": [], "readout_channel_names": [], "readout_postprocessing_method": [],
        "vector_channel_names": [], "shot_channel_plot_index": [], "readout_channel_plot_index": [],
        "vector_channel_plot_index": [], "timestamp_channel_mask": 0, "system_features": {},
        "channel_idx_to_hw": []}


def test_to_json_reads_the_readout_lists_and_the_channel_table(system):
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    system.add_device(rack)
    system.build()
    ro = system.readout
    r0, r1 = ro.create_plot_window("R0"), ro.create_plot_window("R1")
    hist = ro.create_plot_window("H", PlotWindowType.HISTOGRAM)
    ro.create_readout_channel("a", r1, RPM.SUM)
    ro.create_readout_channel("b", r0, RPM.CUSTOM)
    ro.create_shot_channel("s", hist)
    ro.create_vector_channel("v", ro.plot_windows["None"])
    ro.create_pmt_channel("p0", 0)
    ro.create_pmt_channel("p2", 2)
    system._features["feature"] = 1
    ro.build_name_index_lists()
    d = Header().to_json()
    assert d["readout_channel_names"] == ["a", "b"] and d["readout_channel_plot_index"] == [1, 0]
    assert d["readout_postprocessing_method"] == [RPM.SUM, RPM.CUSTOM]
    assert (d["shot_channel_names"], d["shot_channel_plot_index"]) == (["s"], [0])
    assert (d["vector_channel_names"], d["vector_channel_plot_index"]) == (["v"], [0])
    assert d["timestamp_channel_mask"] == 5 and d["system_features"] == {"feature": 1}
    assert d["channel_idx_to_hw"][0] == {"device": "main", "hardware": "Readout", "channel": 0}
    # readout, DIO, four DDS and two DDS ADC channels
    assert len(d["channel_idx_to_hw"]) == len(system._idx_to_ch) == 8
    # The values are the live objects of the readout and the system, read at each call.
    assert d["readout_channel_names"] is ro._readout_channel_names
    assert d["channel_idx_to_hw"] is system._idx_to_ch and d["system_features"] is system._features


def test_version_read_when_the_header_is_made(monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(header_module, "distribution", missing)
    with pytest.raises(importlib.metadata.PackageNotFoundError):
        Header()


@pytest.mark.parametrize("shots, error, message", [
    (-1, ValueError, "Header shots -1 does not fit an unsigned 32-bit word (0 to 4294967295)!"),
    (2**32, ValueError, "Header shots 4294967296 does not fit an unsigned 32-bit word (0 to 4294967295)!"),
    (1.5, TypeError, "Header shots must be an integer, not float (1.5)!"),
    (float("nan"), TypeError, "Header shots must be an integer, not float (nan)!"),
    ("3", TypeError, "Header shots must be an integer, not str ('3')!"),
])
def test_shots_no_document_field_holds_are_refused_and_change_nothing(shots, error, message):
    h = Header()
    h.set_shots(7)
    with pytest.raises(error) as exc:
        h.set_shots(shots)
    assert str(exc.value) == message
    assert h._shots == 7


@pytest.mark.parametrize("debug_level, error, message", [
    (-1, ValueError, "Header debug_level -1 does not fit an unsigned 32-bit word (0 to 4294967295)!"),
    (float("inf"), TypeError, "Header debug_level must be an integer, not float (inf)!"),
    (None, TypeError, "Header debug_level must be an integer, not NoneType (None)!"),
])
def test_debug_levels_no_document_field_holds_are_refused(debug_level, error, message):
    with pytest.raises(error) as exc:
        Header(debug_level)
    assert str(exc.value) == message


@pytest.mark.parametrize("shots", [0, 2**32 - 1, np.int64(200), np.uint32(5), True])
def test_shots_that_fit_are_kept_as_given(system, shots):
    h = Header(np.int32(10))
    h.set_shots(shots)
    assert h._shots is shots and h.to_json()["shots"] is shots
