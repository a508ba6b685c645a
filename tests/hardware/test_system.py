"""The System: declaration, build and channel table, lookups and their caches."""

import json
import pydoc
import typing

import pytest

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator.hardware import hardware as hw
from velmarin_sequence_generator.hardware import system as sysmod
from velmarin_sequence_generator.hardware.channel import ChannelMask
from velmarin_sequence_generator.hardware.device import (Device, DeviceRole, FastinoRack, QuenchRFSoC,
                                                         TESKARDRack)
from velmarin_sequence_generator.hardware.readout import Readout
from velmarin_sequence_generator.hardware.units import Unit, Units

MAIN, SUB = DeviceRole.MAIN, DeviceRole.SUBORDINATE
FIRST_MAIN = "First Device added to the system must be the main device."
ONE_MAIN = "There can only be one main device in a system."
BUILT_ADD = "System has already been built, you can't add devices after that."
BUILT_TWICE = "System has already been built, you can't build it again before clear()."
NOT_BUILT = "This System must built before you can request devices!"


def entry(device, hardware, channel):
    return {"device": device, "hardware": hardware, "channel": channel}


@pytest.fixture
def rack_system(system):
    """A MAIN rack with DDS slot 1 and Quench slot 2: channels 1 (DIO), 2-5 (DDS), 6-7 (DDS ADC),
    8-15 (Quench), built."""
    rack = TESKARDRack("main", MAIN)
    rack.add_dds_cards([1])
    rack.add_quench_cards([2])
    system.add_device(rack)
    system.build()
    return rack


def test_module_names_and_the_one_instance():
    assert vsg.System is sysmod.System
    s = sysmod.System()
    assert sysmod.System("ignored", x=1) is s and type(s).__name__ == "System"
    assert [k for k in vars(sysmod) if not k.startswith("__")][-3:] == [
        "logger", "HardwareChannelDescription", "System"]
    assert typing.is_typeddict(sysmod.HardwareChannelDescription)
    assert list(sysmod.HardwareChannelDescription.__annotations__) == ["device", "hardware", "channel"]
    assert type(s).__slots__ == ("_async_channels", "_built", "_ch_to_idx_map", "_channels", "_devices",
                                 "_features", "_hw_cache", "_idx_to_ch", "_name", "_parameter_conv_hw",
                                 "_timing_cache", "readout")
    with pytest.raises(AttributeError):
        s.other = 1
    with pytest.raises(AttributeError):
        s._name


def test_help_describes_the_system():
    """help(System) shows the system's docstring and methods, not the accessor that hands
    the one system out."""
    assert vsg.System.__doc__ == type(vsg.System()).__doc__
    assert "one hardware system of the process" in vsg.System.__doc__
    assert "clear()" in vsg.System.__doc__
    text = pydoc.render_doc(vsg.System, renderer=pydoc.plaintext)
    assert "class System(builtins.object)" in text
    assert "The one hardware system of the process" in text
    for method in ("add_device(self, device", "build(self)", "clear(self)", "clear_readout(self)",
                   "get_hw_from_ch_mask(self, ch_mask"):
        assert method in text
    assert "accessor of a singleton class" not in text and "__call__" not in text


def test_modules_bind_the_system_made_at_import(run_snippet):
    out = run_snippet(
        """
        import sys, json
        import velmarin_sequence_generator as vsg
        import velmarin_sequence_generator.event.qubitevent
        s = vsg.System()
        names = [n for n, m in sorted(sys.modules.items()) if n.startswith("velmarin_sequence_generator")
                 and getattr(m, "system", None) is s]
        print(json.dumps([names, s.is_built(), type(s.get_parameter_conversion_hardware()).__name__,
                          list(s.get_parameter_conversion_hardware()._channel_dict), repr(s)]))
        """
    ).stdout
    names, built, conv, keys, text = json.loads(out)
    assert names == ["velmarin_sequence_generator." + n for n in (
        "event.ddspidstatechange", "event.dioevent", "event.event", "event.multitonerfevent", "event.qubitevent",
        "event.singletonerfevent", "event.wait", "sequence.conditional", "sequence.loop", "sequence.sequence")]
    assert (built, conv, keys, text) == (False, "DDSHardware", [], "System: []")


def test_build_numbers_the_channels(system):
    main = Device("main", MAIN)
    dio, dds = hw.DIOHardware(), hw.DDSHardware(slots=[1])
    main._hardware = [dio, dds]
    aux = FastinoRack("aux", 1, SUB, is_async=True)
    system.add_device(main)
    system.add_device(aux)
    assert system.build() is None and system.is_built() is True
    table = system._idx_to_ch
    assert table == [entry("main", "Readout", 0), entry("main", "DIOHardware", 0)] + [
        entry("main", "DDSHardware", c) for c in range(4, 8)] + [entry("aux", "FastinoHardware", 0)]
    assert all(list(e) == ["device", "hardware", "channel"] for e in table)
    assert system._channels == ChannelMask([1, 2, 3, 4, 5])
    assert system._async_channels == ChannelMask([0, 6])
    assert (dio._channels, dds._channels, main._channels) == (
        ChannelMask([1]), ChannelMask([2, 3, 4, 5]), ChannelMask([1, 2, 3, 4, 5]))
    assert list(dds._channel_dict.values()) == [ChannelMask([n]) for n in (2, 3, 4, 5)]
    assert system._ch_to_idx_map == {ChannelMask([n]): n for n in range(7)}
    assert system.readout.channel() == ChannelMask([0])
    assert system["aux"] is aux and repr(system) == "System: ['main', 'aux']"
    with pytest.raises(KeyError):
        system["nothing"]


def test_rack_channels_and_an_empty_system(rack_system, system):
    assert [(e["hardware"], e["channel"]) for e in system._idx_to_ch] == [("Readout", 0), ("DIOHardware", 0)] + [
        ("DDSHardware", c) for c in range(4, 8)] + [("DDSADCHardware", c) for c in (2, 3)] + [
        ("QuenchHardware", c) for c in range(16, 24)]
    assert rack_system[hw.QuenchHardware].channel(1, slot=2) == ChannelMask([9])
    system.clear()
    system.build()
    assert system._idx_to_ch == [entry("", "Readout", 0)]
    assert (system._async_channels, system._channels) == (ChannelMask([0]), ChannelMask())


def test_add_device_rules(system):
    with pytest.raises(ValueError, match=f"^{FIRST_MAIN}$"):
        system.add_device(TESKARDRack("aux", SUB))
    main = TESKARDRack("main", MAIN)
    system.add_device(main)
    for name in ("other", "main"):
        extra = TESKARDRack(name, MAIN)
        with pytest.raises(ValueError, match=f"^{ONE_MAIN}$"):
            system.add_device(extra)
        assert extra._id is None
    unhashable = Device([], SUB)
    with pytest.raises(TypeError):
        system.add_device(unhashable)
    assert unhashable._id is None and list(system._devices) == ["main"]
    system.add_device(TESKARDRack("a", SUB))
    system.add_device(TESKARDRack("b", SUB))
    again = TESKARDRack("a", SUB)
    system.add_device(again)
    assert list(system._devices.items()) == [("main", main), ("a", again), ("b", system._devices["b"])]
    assert again._id == 3
    with pytest.raises(AttributeError, match=f"^{NOT_BUILT}$"):
        system["main"]
    system.build()
    with pytest.raises(AttributeError, match=f"^{BUILT_ADD} To declare the hardware again, start with System\\(\\).clear\\(\\)"):
        system.add_device(main)
    system.clear()
    system.add_device(TESKARDRack("new", MAIN))


def test_subordinate_under_the_main_name_leaves_channel_zero_without_device(system):
    system.add_device(TESKARDRack("main", MAIN))
    system.add_device(TESKARDRack("main", SUB))
    system.build()
    assert system._idx_to_ch[0] == entry("", "Readout", 0)


def test_clear_and_clear_readout(rack_system, system):
    readout = system.readout
    readout.create_pmt_channel("p", 1)
    readout.create_plot_window("w")
    readout.create_camera_channel("c")
    system.clear_readout()
    fresh = system.readout
    assert fresh is not readout and fresh._ch_mask is readout._ch_mask and fresh.pmt_channels is readout.pmt_channels
    assert list(fresh.plot_windows) == ["None"] and fresh.camera_channels == {}
    conv = system.get_parameter_conversion_hardware()
    system.clear()
    assert (system.is_built(), system._idx_to_ch, system._devices, system._ch_to_idx_map) == (False, [], {}, {})
    assert (system._channels, system._async_channels) == (ChannelMask(), ChannelMask())
    assert type(system.readout) is Readout and system.readout is not fresh and not system.readout.channel()
    assert system.get_parameter_conversion_hardware() is conv
    assert rack_system._id == 0 and rack_system._channels  # the dropped device is not changed


@pytest.mark.parametrize("channels, unit, expected", [
    ([1], Units.ns, (80.0, 8.0)),
    ([2], Units.ns, (1296.0, 8.0)),
    ([1, 2], Units.ns, (1296.0, 8.0)),
    ([2], Units.us, (1.296, 0.008)),
    ([8], Units.ns, (136.0, 4.0)),
    ([1, 8], Units.ns, (136.0, 8.0)),
    ([0], Units.ns, (0.0, 0.0)),
    ([], Units.ns, (0.0, 0.0)),
    ([99], Units.ns, (0.0, 0.0)),
])
def test_timing_constraints(rack_system, system, channels, unit, expected):
    got = system.get_timing_constraints_from_ch_mask(ChannelMask(channels), unit)
    assert got == expected and type(got) is tuple and all(type(v) is float for v in got)
    assert system.get_timing_constraints_from_ch_mask(ch_mask=ChannelMask(channels), unit=unit) is got


def test_timing_behind_adc_hardware_raises_and_stores_nothing(rack_system, system):
    with pytest.raises(AttributeError):
        system.get_timing_constraints_from_ch_mask(ChannelMask([6]), Units.ns)
    assert system._timing_cache == {}


def test_timing_cache_keys_by_channel_set_and_unit(rack_system, system):
    system.get_timing_constraints_from_ch_mask(ChannelMask([2]), Units.us)
    system.get_timing_constraints_from_ch_mask(ChannelMask([2]), Unit("us", 1000.0))
    system.get_timing_constraints_from_ch_mask(ChannelMask([2]), Units.ns)
    assert list(system._timing_cache) == [((2,), Units.us), ((2,), Units.ns)]


def test_hardware_lookups(rack_system, system):
    dio, dds, adc, quench = rack_system._hardware
    first = system.get_hw_from_ch_mask(ChannelMask([15, 5, 2, 1]))
    assert first == [dio, dds, quench]
    assert system.get_hw_from_ch_mask(ChannelMask([1, 2, 5, 15])) is first
    assert list(system._hw_cache) == [(1, 2, 5, 15)]
    for channels in ([0], [], [99]):
        assert system.get_hw_from_ch_mask(ChannelMask(channels)) == []
    board = QuenchRFSoC("rf", SUB)
    system.clear()
    system.add_device(rack_system.__class__("main", MAIN))
    system.add_device(board)
    system.build()
    dios = system.get_hw_by_type(hw.DIOHardware)
    assert dios == [system["main"]._hardware[0], board._hardware[0]]
    everything = system.get_hw_by_type(hw.Hardware)
    assert everything == system["main"]._hardware + board._hardware and everything is not dios
    assert system.get_parameter_conversion_hardware() not in everything
    with pytest.raises(AttributeError):
        system.get_hw_from_ch_mask({1})


class OwnMask(ChannelMask):
    pass


def shrunk(channels, kept):
    mask = ChannelMask(channels)
    for n in channels:
        if n != kept:
            mask._channels.discard(n)
    return mask


@pytest.mark.parametrize("make", [
    lambda: ChannelMask([2]), lambda: ChannelMask({2}), lambda: OwnMask([2]), lambda: shrunk([5, 2, 9, 3], 2),
    lambda: ChannelMask([True + 1]),
], ids=["list", "set", "subclass", "members removed", "computed int"])
def test_one_channel_answers_follow_the_cache_dictionary(rack_system, system, make):
    """Every way of naming one channel gets the list the cache holds for it at that moment."""
    dio, dds, adc, quench = rack_system._hardware
    first = system.get_hw_from_ch_mask(ChannelMask([2]))
    assert first == [dds] and system.get_hw_from_ch_mask(make()) is first
    first.append(quench)
    assert system.get_hw_from_ch_mask(make()) is first and first == [dds, quench]
    system._hw_cache[(2,)] = [dio]
    assert system.get_hw_from_ch_mask(make()) == [dio]
    del system._hw_cache[(2,)]
    assert system.get_hw_from_ch_mask(make()) == [dds]
    kept = system._hw_cache
    system._hw_cache = {(2,): [adc]}
    assert system.get_hw_from_ch_mask(make()) == [adc]
    system._hw_cache = kept
    assert system.get_hw_from_ch_mask(make()) == [dds]
    system._hw_cache = {}
    del kept
    assert system.get_hw_from_ch_mask(make()) == [dds] and list(system._hw_cache) == [(2,)]
    system.clear()
    assert system.get_hw_from_ch_mask(make()) == []


def behind(system, channels):
    """The hardware behind `channels`, found without the system's lookup."""
    wanted = set(channels)
    return [hw for device in system._devices.values() if device._channels._channels & wanted
            for hw in device._hardware if hw._channels._channels & wanted]


@pytest.mark.parametrize("first, now", [
    ([2], [8]), ([2], [2, 8]), ([2], []), ([2], [True]), ([1], [True]), ([2], [2.0]), ([3], [2 ** 70]),
])
def test_a_set_changed_in_place_is_looked_up_as_it_now_stands(rack_system, system, first, now):
    """The lookups of one mask whose set changes in place between them: each answers for the
    channels the set holds then, and a new cache entry is filed under the set's own members."""
    mask = ChannelMask(first)
    assert system.get_hw_from_ch_mask(mask) == behind(system, first)
    mask._channels.clear()
    mask._channels.update(now)
    assert system.get_hw_from_ch_mask(mask) == behind(system, now)
    system._hw_cache = {}
    assert system.get_hw_from_ch_mask(mask) == behind(system, now)
    [key] = system._hw_cache
    assert key == tuple(sorted(now)) and [type(n) for n in key] == [type(n) for n in sorted(now)]


def test_lookups_answer_from_the_current_state(system):
    """Answers looked up before a build or before clear() are not handed out afterwards."""
    mask = ChannelMask([1])
    early = system.get_hw_from_ch_mask(mask)
    assert early == [] and system.get_timing_constraints_from_ch_mask(mask, Units.ns) == (0.0, 0.0)
    main = TESKARDRack("main", MAIN)
    system.add_device(main)
    system.build()
    assert system.get_hw_from_ch_mask(mask) == [main._hardware[0]]
    assert system.get_timing_constraints_from_ch_mask(mask, Units.ns) == (80.0, 8.0)

    system.clear()
    board = QuenchRFSoC("rf", MAIN)
    system.add_device(board)
    system.build()
    assert system.get_hw_from_ch_mask(mask) == [board._hardware[0]]
    assert system.get_hw_from_ch_mask(ChannelMask([2])) == [board._hardware[1]]
    assert system.get_timing_constraints_from_ch_mask(ChannelMask([2]), Units.ns) == (136.0, 4.0)


@pytest.mark.parametrize("fails", [False, True], ids=["build", "build stopped by an error"])
def test_lookups_made_while_a_build_runs_are_not_served_after_it(system, fails):
    """A device whose build asks the system for the hardware of channel 1 before that channel
    is numbered: the answer of that moment is gone once the build has ended."""
    mask = ChannelMask([1])

    class Asking(TESKARDRack):
        def build(self):
            assert system.get_hw_from_ch_mask(mask) == []
            assert system.get_timing_constraints_from_ch_mask(mask, Units.ns) == (0.0, 0.0)
            super().build()

    class Failing(TESKARDRack):
        def build(self):
            raise RuntimeError("card missing")

    main = Asking("main", MAIN)
    system.add_device(main)
    if fails:
        system.add_device(Failing("aux", SUB))
        with pytest.raises(RuntimeError):
            system.build()
    else:
        system.build()
    assert system.get_hw_from_ch_mask(mask) == [main._hardware[0]]
    assert system.get_timing_constraints_from_ch_mask(mask, Units.ns) == (80.0, 8.0)


def test_a_device_built_before_clear_keeps_no_channels_of_the_earlier_numbering(system):
    """A device that was part of an earlier build, added again after clear() at another
    place: its masks, and so the lookups, hold only the channels of the new build."""
    board = QuenchRFSoC("board", MAIN)
    system.add_device(board)
    system.build()
    system.clear()
    board._role = SUB
    rack = TESKARDRack("rack", MAIN)
    system.add_device(rack)
    system.add_device(board)
    system.build()
    first = len(system._idx_to_ch) - 33
    assert [h._channels for h in board._hardware] == [ChannelMask([first]), ChannelMask(range(first + 1, first + 17)),
                                                      ChannelMask(range(first + 17, first + 33))]
    assert board._channels == ChannelMask(range(first, first + 33))
    assert system.get_hw_from_ch_mask(ChannelMask([1])) == [rack._hardware[0]]
    assert system.get_hw_from_ch_mask(ChannelMask([2])) == [board._hardware[0]]


def test_a_second_build_is_refused_and_changes_nothing(rack_system, system):
    table = [dict(e) for e in system._idx_to_ch]
    hardware = list(rack_system._hardware)
    masks = (system._channels, system._async_channels, rack_system._channels)
    with pytest.raises(AttributeError, match=r"^System has already been built, you can't build it again before "
                                             r"clear\(\)\.$"):
        system.build()
    assert system._idx_to_ch == table and rack_system._hardware == hardware
    assert (system._channels, system._async_channels, rack_system._channels) == masks
    system.clear()
    system.add_device(rack_system)
    system.build()


def test_a_build_retried_after_an_error_numbers_from_the_start(system):
    class Flaky(TESKARDRack):
        def build(self):
            if not getattr(self, "tried", False):
                self.tried = True
                raise RuntimeError("card missing")
            super().build()

    system.add_device(TESKARDRack("main", MAIN))
    system.add_device(Flaky("aux", SUB))
    with pytest.raises(RuntimeError):
        system.build()
    assert not system.is_built() and len(system._idx_to_ch) == 2
    system.build()
    assert [e["hardware"] for e in system._idx_to_ch] == ["Readout", "DIOHardware", "DIOHardware"]
    assert system._channels == ChannelMask([1, 2]) and system._async_channels == ChannelMask([0])


class Interrupt(BaseException):
    """Stands for KeyboardInterrupt: an error that is no Exception."""


class ClearedOnceOnly(dict):
    """A lookup cache whose second clear() (the clean-up after a build stopped part way)
    raises OSError."""

    def __init__(self):
        super().__init__()
        self.clears = 0

    def clear(self):
        self.clears += 1
        if self.clears == 2:
            raise OSError("cache unavailable")
        super().clear()


@pytest.mark.parametrize("raised, expected, context", [
    (Interrupt, Interrupt, OSError), (RuntimeError, OSError, RuntimeError),
], ids=["interrupt", "error"])
def test_a_build_whose_clean_up_fails_raises_both_errors(system, monkeypatch, raised, expected, context):
    """A build stopped by a device and a clean-up that fails as well: the clean-up's error is
    raised with the build's as its context, as an `except` block that raises would chain them,
    except that an interrupt reaches the script, with the clean-up's error as its context."""

    class Failing(TESKARDRack):
        def build(self):
            raise raised("card missing")

    system.add_device(TESKARDRack("main", MAIN))
    system.add_device(Failing("aux", SUB))
    monkeypatch.setattr(system, "_timing_cache", ClearedOnceOnly())
    with pytest.raises(expected) as info:
        system.build()
    assert type(info.value.__context__) is context
    assert not system.is_built()
