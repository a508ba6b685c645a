"""Signatures of the common base, the units, channel masks and hardware models, and the
devices, readout and system: parameters, defaults and annotations, the annotations kept
as their source texts."""

import inspect

import pytest

from velmarin_sequence_generator import System
from velmarin_sequence_generator.base import jsonexportable as je
from velmarin_sequence_generator.base.configuration import Configuration
from velmarin_sequence_generator.hardware import device, hardware, readout, units
from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.utils import logging as vlogging
from velmarin_sequence_generator.utils import utils

F64 = "np.ndarray[Any, np.dtype[np.float64]]"
U64 = "np.ndarray[Any, np.dtype[np.uint64]]"
SystemClass = type(System())

# (function, str(inspect.signature(function)))
SIGNATURES = [
    (utils.error_if_false, "(cond: 'bool', msg: 'str') -> 'None'"),
    (utils.is_not_sparse, "(s: 'set') -> 'bool'"),
    (utils.singleton, "(class_)"),
    (vlogging.setup_logging, "() -> 'None'"),
    (vlogging.DefaultFormatter.__init__,
     "(self, fmt: 'str | None' = None, datefmt: 'str | None' = None, style: 'Literal[\"%\", \"{\", \"$\"]' = '%', "
     "use_colors: 'bool | None' = None) -> 'None'"),
    (vlogging.DefaultFormatter.formatMessage, "(self, record: 'logging.LogRecord') -> 'str'"),
    (type(Configuration()).__init__, "(self) -> 'None'"),
    (je.to_tuple, "(d: 'list[Any] | tuple[Any] | dict[Any, Any]', use_idx: 'bool' = True) -> 'tuple[Any, ...]'"),
    (je.JSONexportable.__init__, "(self, name: 'str | None') -> 'None'"),
    (je.JSONexportable.get_content, "(self) -> 'dict[str, Any]'"),
    (je.JSONexportable.to_json_member, "(self)"),
    (je.JSONexportable.register, "(self) -> 'Any'"),
    (je.JSONexportable.clear, "() -> 'None'"),
    (units.Unit.__init__, "(self, name: 'str', value: 'Any') -> 'None'"),
    (units.Unit.__eq__, "(self, other: 'object') -> 'bool'"),
    (ChannelMask.__init__, "(self, channels: 'set[int] | list[int]' = []) -> 'None'"),
    (ChannelMask.to_idx_list, "(self) -> 'list[int]'"),
    (ChannelMask.contains, "(self, other: 'ChannelMask') -> 'bool'"),
    (ChannelMask.__or__, "(self, other: 'ChannelMask') -> 'ChannelMask'"),
    (ChannelMask.to_json_member, "(self) -> 'tuple'"),
    (ChannelMask.__iter__, "(self)"),
    (hardware.Hardware.channel, "(self, **kwargs: 'Any') -> 'ChannelMask'"),
    (hardware.Hardware.to_freq, f"(self, value: '{F64}', unit: 'Unit') -> 'np.ndarray[Any, np.dtype[np.int32]]'"),
    (hardware.Hardware.to_time, f"(self, value: '{F64}', unit: 'Unit') -> '{U64}'"),
    (hardware.Hardware.from_time, f"(self, value: 'np.ndarray', unit: 'Unit') -> '{F64}'"),
    (hardware.Hardware.check_phase, f"(self, degree: '{F64}', unit: 'Unit') -> 'None'"),
    (hardware.Hardware.get_min_edge_time, "(self, unit: 'Unit') -> 'float'"),
    (hardware.DDSHardware.__init__, "(self, slots: 'list') -> 'None'"),
    (hardware.DDSHardware.get_slope_time, "(slope: 'SlopeTime', unit: 'Unit') -> 'float'"),
    (hardware.DDSHardware.to_refv, "(self, value: 'float', unit: 'Unit', pid_ch: 'int' = 0, adc_ch: 'int' = 0)"),
    (hardware.DIOHardware.channel, "(self) -> 'ChannelMask'"),
    (hardware.QuenchHardware.check_time, "(self, value: 'np.ndarray', unit: 'Unit', **kwargs) -> 'None'"),
    (hardware.DDSADCHardware.get_ADC_index, "(self, channel: 'ChannelMask') -> 'int'"),
    (hardware.QuenchADCHardware.channel, "(self, channel: 'int', slot: 'int | None' = None) -> 'ChannelMask'"),
    (hardware.FastinoHardware.get_num_channels, "(self)"),
    (device.Device.__init__, "(self, name: 'str', role: 'DeviceRole', is_async: 'bool' = False) -> 'None'"),
    (device.Device.__getitem__, "(self, hardware_type: 'type[Hardware]') -> 'Hardware'"),
    (device.TESKARDRack.add_dds_cards, "(self, slots: 'list[int]') -> 'None'"),
    (device.FastinoRack.__init__,
     "(self, name: 'str', n_cards: 'int', role: 'DeviceRole', is_async: 'bool' = False) -> 'None'"),
    (device.QuenchRFSoC.clear, "(self) -> 'None'"),
    (SystemClass.add_device, "(self, device: 'Device') -> 'None'"),
    (SystemClass.get_hw_by_type, "(self, hw_type: 'type[Hardware]') -> 'list[Hardware]'"),
    (SystemClass.get_timing_constraints_from_ch_mask,
     "(self, ch_mask: 'ChannelMask', unit: 'Unit') -> 'tuple[float, float]'"),
    (SystemClass.__getitem__, "(self, device_name: 'str') -> 'Device'"),
    (SystemClass.is_built, "(self) -> 'bool'"),
    (readout.PlotWindow.__init__,
     "(self, name: 'str', window_type: 'PlotWindowType', type_based_index: 'int') -> 'None'"),
    (readout.ReadoutChannel.__init__,
     "(self, name: 'str', plot: 'PlotWindow', postprocessing_method: 'ReadoutPostprocessingMethod', index: 'int')"),
    (readout.DataChannel.to_json, "(self) -> 'int'"),
    (readout.PMTChannel.get_mask, "(self) -> 'int'"),
    (readout.Readout.create_plot_window,
     "(self, name: 'str', plot_window_type: 'PlotWindowType' = <PlotWindowType.READOUT: 'readout'>) "
     "-> 'PlotWindow'"),
    (readout.Readout.create_pmt_channel,
     "(self, name: 'str', index: 'int', timestamp: 'bool' = False) -> 'PMTChannel'"),
    (readout.Readout.process_result_channels, "(self) -> 'tuple[set[int], set[int]]'"),
    (readout.Readout.log_unused_warnings, "(self, converted_vect_channels: 'set[int]') -> 'None'"),
    (readout.Readout.to_dict, "(self) -> 'dict[str, Any]'"),
]


@pytest.mark.parametrize("fn, text", SIGNATURES, ids=[fn.__qualname__ for fn, _ in SIGNATURES])
def test_signatures_with_annotation_texts(fn, text):
    assert str(inspect.signature(fn)) == text


@pytest.mark.parametrize(
    "fn, annotations",
    [
        (device.Device.__init__, {"name": "str", "role": "DeviceRole", "is_async": "bool", "return": "None"}),
        (ChannelMask.__init__, {"channels": "set[int] | list[int]", "return": "None"}),
        (ChannelMask.__eq__, {"other": "ChannelMask", "return": "bool"}),
        (hardware.Hardware.check_time,
         {"value": U64, "unit": "Unit", "edge": "bool", "kwargs": "Any", "return": "None"}),
        (vars(hardware.DDSHardware)["get_slope_time"], {"slope": "SlopeTime", "unit": "Unit", "return": "float"}),
        (ChannelMask.__iter__, {}),
    ],
    ids=lambda v: getattr(v, "__qualname__", "") or None,
)
def test_annotations_are_source_texts(fn, annotations):
    assert fn.__annotations__ == annotations


def test_channel_mask_methods_take_their_arguments_as_python_methods_do():
    a, b = ChannelMask([1, 2]), ChannelMask([2])
    assert ChannelMask.contains(self=a, other=b) and a.contains(other=b)
    assert ChannelMask.__or__(a, other=ChannelMask([5])).to_idx_list() == [1, 2, 5]
    mask = ChannelMask.__new__(ChannelMask)
    ChannelMask.__init__(mask, channels=[4])
    assert mask.to_idx_list() == [4]
    # The instance is still tested as by the C method itself.
    with pytest.raises(TypeError, match="^descriptor 'contains' for 'ChannelMask' objects doesn't apply to a 'set'"):
        ChannelMask.contains({1}, b)
