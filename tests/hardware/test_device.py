"""Devices: the role enumeration, the base class and the three device kinds."""

import enum

import numpy as np
import pytest

from support import own_names

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator.hardware import device as dev
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware.channel import ChannelMask

MAIN, SUB = dev.DeviceRole.MAIN, dev.DeviceRole.SUBORDINATE
NOT_ADDED = "This device must be part of a built system before you can request hardware!"


def test_module_names_and_class_layout():
    assert [vsg.DeviceRole, vsg.TESKARDRack, vsg.QuenchRFSoC, vsg.FastinoRack] == [
        dev.DeviceRole, dev.TESKARDRack, dev.QuenchRFSoC, dev.FastinoRack]
    assert not hasattr(vsg, "Device")
    assert issubclass(dev.DeviceRole, enum.Enum) and not issubclass(dev.DeviceRole, int)
    assert [(m.name, m.value) for m in dev.DeviceRole] == [("MAIN", 0), ("SUBORDINATE", 1)]
    assert dev.DeviceRole.__module__ == dev.__name__
    assert (MAIN == 0) is False and dev.DeviceRole(1) is SUB
    assert dev.Device.__slots__ == ("_channels", "_hardware", "_id", "_is_async", "_name", "_role")
    methods = {k for k in vars(dev.Device) if callable(vars(dev.Device)[k]) and k != "__doc__"}
    assert methods == {"__init__", "__getitem__", "__repr__", "get_num_channels", "build", "clear"}
    assert own_names(dev.TESKARDRack) == {"__init__", "add_dds_cards", "add_quench_cards", "build", "clear"}
    for kind in (dev.TESKARDRack, dev.QuenchRFSoC, dev.FastinoRack):
        assert kind.__bases__ == (dev.Device,) and "__slots__" not in vars(kind)


def test_plain_device_fields_repr_and_fixed_attributes():
    d = dev.Device("d", MAIN)
    assert (d._name, d._role, d._id, d._is_async, d._hardware) == ("d", MAIN, None, False, [])
    assert type(d._channels) is ChannelMask and not d._channels
    assert repr(d) == "d: []" and d.get_num_channels() == 0
    with pytest.raises(AttributeError):
        d.other = 1
    rack = dev.TESKARDRack("rack", MAIN)
    rack.other = 1
    assert repr(rack) == "rack: [DIOHardware: set()]"


def test_hardware_lookup_by_class(system):
    d = dev.Device("d", MAIN)
    with pytest.raises(AttributeError, match=f"^{NOT_ADDED}$"):
        d[hw.DIOHardware]
    system.add_device(d)
    with pytest.raises(ValueError) as info:
        d[hw.DIOHardware]
    assert str(info.value) == "Device 'd' has no DIOHardware: its hardware is none."
    with pytest.raises(ValueError):
        d["not a class"]  # an empty list is never tested
    d._hardware = [hw.DDSHardware(slots=[1]), hw.DIOHardware(), hw.DIOHardware()]
    assert d[hw.DIOHardware] is d._hardware[1]
    assert d[hw.Hardware] is d._hardware[0]
    assert d[(hw.QuenchHardware, hw.DIOHardware)] is d._hardware[1]
    with pytest.raises(TypeError):
        d["not a class"]


@pytest.mark.parametrize("cards, slot, error", [
    ("add_dds_cards", -1, ValueError),
    ("add_dds_cards", 1.5, TypeError),
    ("add_dds_cards", 2**70, ValueError),
    ("add_dds_cards", 2**62, ValueError),  # its channels would be numbered beyond 64 bits
    ("add_dds_cards", "1", TypeError),
    ("add_quench_cards", -1, ValueError),
    ("add_quench_cards", 2**61, ValueError),
    ("add_quench_cards", np.float64(2.0), TypeError),
])
def test_card_slots_no_header_can_number_are_refused_where_given(cards, slot, error):
    rack = dev.TESKARDRack("rack", MAIN)
    with pytest.raises(error) as info:
        getattr(rack, cards)([0, slot])
    kind = "DDS" if cards == "add_dds_cards" else "Quench"
    shown = str(slot) if isinstance(slot, np.generic) else repr(slot)  # numpy's numbers as numbers
    assert str(info.value).startswith(f"TESKARDRack 'rack': {kind} card slot {shown} ")
    assert rack._dds_slots == [] and rack._quench_slots == []  # nothing of the call is kept


def test_card_slots_up_to_the_last_numbered_one_are_accepted(system):
    rack = dev.TESKARDRack("rack", MAIN)
    top = 2**62 - 1
    rack.add_dds_cards(iter([0, np.int64(3), top]))
    assert rack._dds_slots == [0, 3, top]
    system.add_device(rack)
    system.build()
    numbers = [d["channel"] for d in system._idx_to_ch if d["hardware"] == "DDSHardware"]
    assert numbers == [0, 1, 2, 3, 12, 13, 14, 15] + [top * 4 + i for i in range(4)]
    assert max(numbers) == 2**64 - 1


def test_rack_hardware_lists():
    rack = dev.TESKARDRack("rack", MAIN)
    rack.build()
    assert [type(h) for h in rack._hardware] == [hw.DIOHardware] and rack._hardware[0]._id == 0
    assert rack.get_num_channels() == 1

    rack = dev.TESKARDRack("rack", MAIN)
    assert rack.add_dds_cards([1, 2]) is None
    rack.build()
    dds, adc = rack._hardware[1:]
    assert [type(h) for h in rack._hardware] == [hw.DIOHardware, hw.DDSHardware, hw.DDSADCHardware]
    assert [h._id for h in rack._hardware] == [0, 1, 2]
    assert list(dds._hardware_channel_dict.items()) == [((s, i), s * 4 + i) for s in (1, 2) for i in range(4)]
    assert list(adc._hardware_channel_dict.items()) == [((s, i), s * 2 + i) for s in (1, 2) for i in range(2)]

    rack = dev.TESKARDRack("rack", MAIN)
    rack.add_dds_cards([3, 1])
    rack.add_dds_cards([3])  # a slot given twice is counted once
    rack.add_quench_cards([2])
    rack.build()
    assert list(rack._hardware[1]._channel_dict)[:5] == [(3, 0), (3, 1), (3, 2), (3, 3), (1, 0)]
    assert [type(h) for h in rack._hardware][-1] is hw.QuenchHardware
    assert rack.get_num_channels() == 1 + 6 * 2 + 8

    rack = dev.TESKARDRack("rack", MAIN)
    rack.add_quench_cards([0])
    rack.build()
    assert [(type(h), h._id) for h in rack._hardware] == [(hw.DIOHardware, 0), (hw.QuenchHardware, 1)]


def test_rack_clear_and_rebuild():
    rack = dev.TESKARDRack("rack", SUB, is_async=True)
    rack.add_dds_cards([1])
    rack.build()
    first = list(rack._hardware)
    rack._id, rack._channels = 4, ChannelMask([1])
    assert rack.clear() is None
    assert [type(h) for h in rack._hardware] == [hw.DIOHardware] and rack._hardware[0] is not first[0]
    assert (rack._id, rack._channels, rack._dds_slots, rack._is_async) == (None, ChannelMask(), [1], True)
    rack.build()
    assert [type(h) for h in rack._hardware] == [type(h) for h in first]
    assert all(a is not b for a, b in zip(rack._hardware, first))


def test_rf_board_and_fastino_rack():
    board = dev.QuenchRFSoC("rf", SUB)
    assert [type(h) for h in board._hardware] == [hw.DIOHardware, hw.QuenchHardware, hw.QuenchADCHardware]
    assert board.get_num_channels() == 33
    board.build()
    assert [h._id for h in board._hardware] == [0, 1, 2] and board.get_num_channels() == 33
    old = board._hardware
    board.clear()
    assert all(h._id is None for h in board._hardware) and all(a is not b for a, b in zip(old, board._hardware))

    rack = dev.FastinoRack("f", 2, SUB)
    assert rack._n_cards == 2 and rack.get_num_channels() == 64
    assert [type(h) for h in rack._hardware] == [hw.FastinoHardware]
    assert list(dev.FastinoRack("f0", 0, SUB)._hardware[0]._channel_dict) == [(0, 0)]
    with pytest.raises(TypeError):
        dev.FastinoRack("f", MAIN)  # the role fills n_cards


def test_clear_of_a_filed_device_drops_the_system_lookups(system):
    board = dev.QuenchRFSoC("rf", MAIN)
    system.add_device(board)
    system.build()
    mask = ChannelMask([2])
    assert system.get_hw_from_ch_mask(mask) == [board._hardware[1]]
    board.clear()
    assert system.get_hw_from_ch_mask(mask) == []


def rack_with_cards(name, role, dds, quench):
    rack = dev.TESKARDRack(name, role)
    rack.add_dds_cards(dds)
    rack.add_quench_cards(quench)
    return rack


def built_state(system, devices):
    """What a build left: the channel table, each device's hardware objects with their
    ids and masks, and the system's lookup for every channel."""
    table = [dict(e) for e in system._idx_to_ch]
    hardware = [[(h, h._id, h._channels) for h in d._hardware] for d in devices]
    lookups = [system.get_hw_from_ch_mask(ChannelMask([n])) for n in range(len(table))]
    return table, hardware, lookups


@pytest.mark.parametrize("make_devices", [
    lambda: [rack_with_cards("rack", MAIN, [1, 3], [2])],
    lambda: [rack_with_cards("rack", MAIN, [], [0]), dev.QuenchRFSoC("rf", SUB), dev.FastinoRack("f", 1, SUB)],
    lambda: [dev.QuenchRFSoC("rf", MAIN), rack_with_cards("rack", SUB, [4], [])],
], ids=["rack", "rack-rf-fastino", "rf-rack"])
def test_devices_added_again_after_clear_build_the_same_hardware(system, make_devices):
    devices = make_devices()
    for d in devices:
        system.add_device(d)
    system.build()
    first = built_state(system, devices)
    for _ in range(2):
        system.clear()
        for d in devices:
            system.add_device(d)
        system.build()
        assert built_state(system, devices) == first
    table, hardware, lookups = first
    held = [h for d in devices for h in d._hardware]
    assert len(table) == 1 + sum(len(h._channel_dict) for h in held)
    for n, found in enumerate(lookups[1:], start=1):
        assert len(found) == 1 and any(found[0] is h for h in held) and n in found[0]._channels.to_idx_list()


def test_rack_slots_added_after_a_build_replace_its_slot_hardware():
    rack = rack_with_cards("rack", MAIN, [1], [])
    rack.build()
    dio, dds, adc = rack._hardware
    rack.build()
    assert rack._hardware == [dio, dds, adc] and [h._id for h in rack._hardware] == [0, 1, 2]
    rack.add_quench_cards([2])
    rack.build()
    assert [type(h) for h in rack._hardware] == [hw.DIOHardware, hw.DDSHardware, hw.DDSADCHardware,
                                                 hw.QuenchHardware]
    assert rack._hardware[0] is dio and [h._id for h in rack._hardware] == [0, 1, 2, 3]
    assert rack.get_num_channels() == 1 + 4 + 2 + 8
