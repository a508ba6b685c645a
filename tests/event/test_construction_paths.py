"""Event construction takes shortcuts for the package's own classes; what a script changes on
those classes, in the system's lookup cache or in the configuration is seen by the next event."""

import copy

import numpy as np
import pytest

from event_support import DDS, DIO, ch, ns, tone
from velmarin_sequence_generator import ChannelMask, DIOEvent, Event, Freq, SingleToneRFEvent, Time, Units
from velmarin_sequence_generator.base.configuration import Configuration
from velmarin_sequence_generator.event import dioevent as dio_module
from velmarin_sequence_generator.event import event as event_module
from velmarin_sequence_generator.event import singletonerfevent as stone_module
from velmarin_sequence_generator.hardware.hardware import Domain, Hardware

SINGLE = "Channel Mask for an event must be a single channel!"


def rf(channel, freq_mhz=110.0, amp_percent=40.0):
    return SingleToneRFEvent("rf", ch(channel), *tone(freq_mhz, 0.0, amp_percent), ns(2400.0))


MAKERS = [
    lambda: Event("e", ch(DIO), ns(1.0e3)),
    lambda: DIOEvent("d", ch(DIO), ns(1.0e3), 1),
    lambda: rf(DDS[0]),
]


@pytest.mark.parametrize("make", MAKERS, ids=["Event", "DIOEvent", "SingleToneRFEvent"])
def test_a_replaced_single_channel_test_of_the_mask_class_decides(system, monkeypatch, make):
    make()
    monkeypatch.setattr(ChannelMask, "is_single_channel", lambda self: False)
    with pytest.raises(ValueError, match=SINGLE):
        make()
    monkeypatch.undo()
    make()


@pytest.mark.parametrize("value, tracked", [(True, True), (False, False), (1, True), (0, False), ("", False),
                                            ("on", True), (None, False), (np.bool_(False), False),
                                            (np.bool_(True), True)])
def test_the_post_time_switch_is_read_at_each_construction(system, value, tracked):
    Configuration().check_post_time = value
    for make in MAKERS:
        assert hasattr(make(), "_post_time") is tracked
    Configuration().check_post_time = True
    assert all(make()._post_time is None for make in MAKERS)


def test_a_changed_family_key_of_a_parameter_class_is_seen(system):
    class SlotFreq(Freq):
        __slots__ = ()

    _, phase, amp = tone(110.0, 0.0, 40.0)
    SingleToneRFEvent("rf", ch(DDS[0]), SlotFreq(110, Units.MHz), phase, amp, ns(2400.0))
    SlotFreq.typename = "amp"
    with pytest.raises(TypeError) as exc:
        SingleToneRFEvent("rf", ch(DDS[0]), SlotFreq(110, Units.MHz), phase, amp, ns(2400.0))
    assert str(exc.value) == ("SingleToneRFEvent argument 'freq' expects a frequency parameter, "
                              "not an amplitude parameter (SlotFreq)!")
    del SlotFreq.typename
    SingleToneRFEvent("rf", ch(DDS[0]), SlotFreq(110, Units.MHz), phase, amp, ns(2400.0))


def test_events_check_against_what_the_lookup_cache_holds_now(system):
    dds = system.get_hw_from_ch_mask(ch(DDS[0]))[0]
    rf(DDS[0])
    with pytest.raises(ValueError, match="Frequency"):
        rf(DDS[0], freq_mhz=450.0)
    system._hw_cache[(DDS[0],)] = []  # no hardware behind the channel: nothing to check
    rf(DDS[0], freq_mhz=450.0)
    system._hw_cache = {(DDS[0],): [dds]}
    with pytest.raises(ValueError, match="Frequency"):
        rf(DDS[0], freq_mhz=450.0)
    system.get_hw_from_ch_mask(ch(DDS[0])).clear()  # the list handed out is the cache's own
    rf(DDS[0], freq_mhz=450.0)
    system._hw_cache.clear()
    with pytest.raises(ValueError, match="Frequency"):
        rf(DDS[0], freq_mhz=450.0)


@pytest.mark.parametrize("amp_percent, word, checked", [(0.0, 0, False), (1.0e-3, 0, False), (0.01, 2, True),
                                                       (100.0, 16383, True)])
def test_an_amplitude_word_of_zero_skips_the_tone_checks(system, amp_percent, word, checked):
    """The amplitude's machine word decides: a value that rounds to word 0 keeps the RF off."""
    assert tone(110.0, 0.0, amp_percent)[2]._value == word
    if checked:
        with pytest.raises(ValueError, match="Frequency"):
            rf(DDS[0], freq_mhz=450.0, amp_percent=amp_percent)
    else:
        rf(DDS[0], freq_mhz=450.0, amp_percent=amp_percent)


def dio(channel=DIO):
    return DIOEvent("d", ch(channel), ns(1.0e3), 1)


def refused_on(kind, channel, hw_name, domain, needs):
    return f"{kind} can not be played on channel {channel}: its hardware is {hw_name} (domain {domain}), " \
           f"and a {kind} needs {needs} hardware!"


def instance_domain(monkeypatch, hw, domain):
    monkeypatch.setattr(hw, "domain", domain, raising=False)


def class_domain(monkeypatch, hw, domain):
    monkeypatch.setattr(type(hw), "domain", domain)


def replaced_dict(monkeypatch, hw, domain):
    kept = hw.__dict__
    monkeypatch.setattr(hw, "__dict__", {**kept, "domain": domain})
    monkeypatch.setattr(hw, "_kept_for_the_test", kept, raising=False)


def domain_property(monkeypatch, hw, domain):
    monkeypatch.setattr(type(hw), "domain", property(lambda self: domain))


class _Giving:
    # A descriptor without __set__: an instance's own attribute would still win over it.
    def __init__(self, value):
        self.value = value

    def __get__(self, obj, cls=None):
        return self.value


def domain_non_data_descriptor(monkeypatch, hw, domain):
    monkeypatch.setattr(type(hw), "domain", _Giving(domain))


def member_name_descriptor(monkeypatch, hw, domain):
    # `_name_` given by the member's class while the member holds none of its own.
    monkeypatch.delattr(hw.domain, "_name_")
    monkeypatch.setattr(type(hw.domain), "_name_", _Giving(domain.name), raising=False)


def renamed_member(monkeypatch, hw, domain):
    monkeypatch.setattr(hw.domain, "_name_", domain.name)


def name_property_of_the_domain_class(monkeypatch, hw, domain):
    name = domain.name
    monkeypatch.setattr(type(hw.domain), "name", property(lambda self: name), raising=False)


@pytest.mark.parametrize("change", [instance_domain, class_domain, replaced_dict, domain_property,
                                    domain_non_data_descriptor, renamed_member, member_name_descriptor,
                                    name_property_of_the_domain_class])
@pytest.mark.parametrize("make, channel, other, needs", [
    (rf, DDS[0], Domain.FASTINO, "DDS or QUENCH"),
    (dio, DIO, Domain.DDS, "DIGITAL"),
])
def test_a_changed_domain_of_the_hardware_is_seen(system, monkeypatch, change, make, channel, other, needs):
    hw = system.get_hw_from_ch_mask(ch(channel))[0]
    kind = make(channel).__class__.__name__
    change(monkeypatch, hw, other)
    with pytest.raises(ValueError) as exc:
        make(channel)
    assert str(exc.value) == refused_on(kind, channel, type(hw).__name__, other.name, needs)
    monkeypatch.undo()
    make(channel)


@pytest.mark.parametrize("make, channel, other, needs", [
    (rf, DDS[0], Domain.FASTINO, "DDS or QUENCH"),
    (dio, DIO, Domain.DDS, "DIGITAL"),
])
def test_a_domain_the_hardware_holds_itself_is_read_at_each_event(system, monkeypatch, make, channel, other, needs):
    """An object's own `domain`, read by earlier events, decides again when it is reassigned;
    another object of the same class behind the channel answers for itself."""
    hw = system.get_hw_from_ch_mask(ch(channel))[0]
    kind = make(channel).__class__.__name__
    own = hw.domain
    monkeypatch.setattr(hw, "domain", own, raising=False)
    make(channel)
    make(channel)
    hw.domain = other
    with pytest.raises(ValueError) as exc:
        make(channel)
    assert str(exc.value) == refused_on(kind, channel, type(hw).__name__, other.name, needs)
    hw.domain = own
    make(channel)
    twin = copy.copy(hw)
    twin.domain = other
    monkeypatch.setitem(system._hw_cache, (channel,), [twin])
    with pytest.raises(ValueError) as exc:
        make(channel)
    assert str(exc.value) == refused_on(kind, channel, type(hw).__name__, other.name, needs)
    monkeypatch.undo()
    make(channel)


def test_a_class_changed_while_the_hardware_is_read_is_seen_by_the_next_event(system, monkeypatch):
    """A key of the object's dictionary that compares with the name may change the class on
    the way: the read answers what the host's lookup answers, and nothing read before the
    change serves the next event."""
    hw = system.get_hw_from_ch_mask(ch(DIO))[0]
    cls = type(hw)

    class Colliding:
        armed = False

        def __hash__(self):
            return hash("domain")

        def __eq__(self, other):
            if Colliding.armed:
                cls.domain = Domain.DDS
            return False

    dio()
    monkeypatch.setattr(cls, "domain", cls.domain)
    monkeypatch.setitem(hw.__dict__, Colliding(), None)
    Colliding.armed = True
    dio()  # the class's member as the lookup found it before the comparison
    with pytest.raises(ValueError) as exc:
        dio()
    assert str(exc.value) == refused_on("DIOEvent", DIO, cls.__name__, "DDS", "DIGITAL")
    Colliding.armed = False
    monkeypatch.undo()
    dio()


class NoHardware:
    def get_hw_from_ch_mask(self, ch_mask):
        return []


@pytest.mark.parametrize("module", [stone_module, dio_module], ids=["SingleToneRFEvent", "DIOEvent"])
def test_a_rebound_system_global_is_asked_at_the_next_event(system, monkeypatch, module):
    make = {stone_module: lambda: rf(DDS[0], freq_mhz=450.0), dio_module: lambda: dio(DDS[0])}[module]
    with pytest.raises(ValueError):
        make()
    monkeypatch.setattr(module, "system", NoHardware())
    make()
    monkeypatch.undo()
    with pytest.raises(ValueError):
        make()


@pytest.mark.parametrize("name, replacement", [
    ("get_hw_from_ch_mask", lambda self, ch_mask: []),
    ("_hw_cache", property(lambda self: {(DDS[0],): []})),
], ids=["lookup method", "lookup cache field"])
def test_a_system_class_changed_after_events_is_seen_at_the_next_event(system, monkeypatch, name, replacement):
    """The lookup the events make goes by the class as it stands: a method or a cache field
    the class gets later decides (here: no hardware behind the channel, so nothing to check)."""
    with pytest.raises(ValueError, match="Frequency"):
        rf(DDS[0], freq_mhz=450.0)
    monkeypatch.setattr(type(system), name, replacement)
    rf(DDS[0], freq_mhz=450.0)
    monkeypatch.undo()
    with pytest.raises(ValueError, match="Frequency"):
        rf(DDS[0], freq_mhz=450.0)


class Switch:
    def __init__(self, on):
        self.check_post_time = on


def test_a_rebound_configuration_or_a_switch_property_is_seen(system, monkeypatch):
    assert Event("e", ch(DIO), ns(1.0e3))._post_time is None
    monkeypatch.setattr(event_module, "configuration", Switch(False))
    assert not hasattr(Event("e", ch(DIO), ns(1.0e3)), "_post_time")
    monkeypatch.undo()
    assert Event("e", ch(DIO), ns(1.0e3))._post_time is None
    monkeypatch.setattr(type(Configuration()), "check_post_time", property(lambda self: False), raising=False)
    assert not hasattr(Event("e", ch(DIO), ns(1.0e3)), "_post_time")
    with pytest.raises(ValueError, match="post-time check is deactivated"):
        Event("e", ch(DIO), ns(1.0e3)).get_post_time()
    monkeypatch.undo()
    assert Event("e", ch(DIO), ns(1.0e3)).get_post_time() is None


class ClassSwitch:
    check_post_time = True


@pytest.mark.parametrize("make", MAKERS, ids=["Event", "DIOEvent", "SingleToneRFEvent"])
def test_a_switch_of_the_configuration_class_is_read_at_each_construction(system, monkeypatch, make):
    """The class's part of the lookup is remembered per version of the class: a changed
    class value, an object's own value and a property put on the class later all decide."""
    config = ClassSwitch()
    monkeypatch.setattr(event_module, "configuration", config)
    assert make()._post_time is None
    monkeypatch.setattr(ClassSwitch, "check_post_time", False)
    assert not hasattr(make(), "_post_time")
    config.check_post_time = 1
    assert make()._post_time is None
    del config.check_post_time
    assert not hasattr(make(), "_post_time")
    monkeypatch.setattr(ClassSwitch, "check_post_time", property(lambda self: True))
    assert make()._post_time is None
    monkeypatch.delattr(ClassSwitch, "check_post_time")
    with pytest.raises(AttributeError, match="check_post_time"):
        make()


def own_key(value):
    return lambda param, monkeypatch: setattr(param, "typename", value)


def class_key(value):
    return lambda param, monkeypatch: monkeypatch.setattr(type(param), "typename", value)


@pytest.mark.parametrize("kind, position, change, message", [
    ("rf", 0, own_key("amp"),
     "SingleToneRFEvent argument 'freq' expects a frequency parameter, not an amplitude parameter (Freq)!"),
    ("rf", 2, class_key("time"),
     "SingleToneRFEvent argument 'amp' expects an amplitude parameter, not a time parameter (Amp)!"),
    ("rf", 3, own_key("phase"),
     "SingleToneRFEvent argument 'time' expects a time parameter, not a phase parameter (Time)!"),
    ("dio", 0, own_key("freq"), "DIOEvent argument 'time' expects a time parameter, not a frequency parameter (Time)!"),
    ("dio", 0, class_key("amp"), "DIOEvent argument 'time' expects a time parameter, not an amplitude parameter (Time)!"),
])
def test_a_family_key_given_later_to_a_parameter_or_its_class_is_seen(system, monkeypatch, kind, position, change,
                                                                     message):
    """The kind of a parameter is remembered per class: an object's own key and a changed
    class key decide at the next event, and nothing is registered for the refused one."""
    params = list(tone(110.0, 0.0, 40.0)) + [ns(2400.0)] if kind == "rf" else [ns(2400.0)]

    def make():
        if kind == "rf":
            return SingleToneRFEvent("rf", ch(DDS[0]), *params)
        return DIOEvent("d", ch(DIO), params[0], 1)

    made = make()
    events = dict(Event._instances)
    change(params[position], monkeypatch)
    with pytest.raises(TypeError) as exc:
        make()
    assert str(exc.value) == message
    assert Event._instances == events and made._type == made.__class__.__name__


@pytest.mark.parametrize("module, name", [(stone_module, "system"), (dio_module, "system"),
                                          (event_module, "configuration")])
@pytest.mark.parametrize("make", MAKERS[1:], ids=["DIOEvent", "SingleToneRFEvent"])
def test_a_module_global_removed_after_use_is_missed_at_the_next_event(system, monkeypatch, module, name, make):
    make()
    monkeypatch.delattr(module, name)
    uses = module is event_module or (module is dio_module) == (make is MAKERS[1])
    if uses:
        with pytest.raises(NameError) as exc:
            make()
        assert str(exc.value) == f"name '{name}' is not defined"
    else:
        make()
    monkeypatch.undo()
    make()


class Interrupt(BaseException):
    """Stands for KeyboardInterrupt: an error that is no Exception and must reach the script."""


class InterruptingKey:
    """A dictionary key that collides with `like` and, once armed, raises Interrupt at its
    `at`-th comparison."""

    def __init__(self, like):
        self.like, self.at, self.calls, self.raised = like, None, 0, False

    def arm(self, at):
        self.at, self.calls = at, 0

    def __hash__(self):
        return hash(self.like)

    def __eq__(self, other):
        self.calls += 1
        if self.calls == self.at:
            self.raised = True
            raise Interrupt
        return False


class OwnDictTime(Time):
    pass


def key_in_the_time(system, key):
    time = OwnDictTime(1.0e3, Units.ns)
    time.__dict__[key] = None
    return lambda: DIOEvent("d", ch(DIO), time, 1)


def key_in_the_hardware(system, key):
    hw = system.get_hw_from_ch_mask(ch(DIO))[0]
    hw.__dict__[key] = None
    return lambda: DIOEvent("d", ch(DIO), ns(1.0e3), 1)


def key_in_the_configuration(system, key):
    Configuration().__dict__[key] = None
    return lambda: DIOEvent("d", ch(DIO), ns(1.0e3), 1)


def key_in_the_lookup_cache(system, key):
    system._hw_cache.clear()
    system._hw_cache[key] = []
    return lambda: DIOEvent("d", ch(DIO), ns(1.0e3), 1)


@pytest.mark.parametrize("place, like", [
    (key_in_the_time, "typename"), (key_in_the_hardware, "domain"), (key_in_the_configuration, "check_post_time"),
    (key_in_the_lookup_cache, (DIO,)),
], ids=["time's typename", "hardware's domain", "configuration's switch", "system's lookup cache"])
@pytest.mark.parametrize("at", range(1, 7))
def test_an_interrupt_during_a_lookup_for_an_event_reaches_the_script(system, place, like, at):
    """Whichever comparison of a dictionary key the lookups for three events make raises, the
    error reaches the script; nothing swallows it on the way."""
    key = InterruptingKey(like)
    make = place(system, key)
    key.arm(at)
    seen = 0
    try:
        for _ in range(3):
            try:
                make()
            except Interrupt:
                seen += 1
    finally:
        key.arm(None)
        for d in (vars(Configuration()), system._hw_cache, *(vars(h) for h in system.get_hw_by_type(Hardware))):
            d.pop(key, None)
    assert seen == key.raised


def _lower_freq_max(hw, calls):
    hw._freq_max = (np.array(150.0), Units.MHz)


def _record_freq_check(hw, calls):
    hw.check_freq = lambda value, unit: calls.append((value, unit))


@pytest.mark.parametrize("change", [_lower_freq_max, _record_freq_check])
@pytest.mark.parametrize("on_class", [False, True], ids=["on the object", "on its class"])
@pytest.mark.parametrize("during", ["check_time", "check_amp"])
def test_what_a_check_changes_on_the_hardware_is_seen_by_the_later_checks_of_the_same_event(
        system, monkeypatch, during, on_class, change):
    """The checks of one event run one after another on the same hardware object: a check that
    runs a script's code may change what the object's lookups find for the checks after it."""
    dds = system.get_hw_from_ch_mask(ch(DDS[0]))[0]
    own = getattr(type(dds), during)
    calls = []

    def check(hw, value, unit, **kwargs):
        own(hw, value, unit, **kwargs)
        change(hw, calls)

    rf(DDS[0], freq_mhz=200.0)  # the event as it is refused or recorded below passes unchanged
    if on_class:
        monkeypatch.setattr(type(dds), during, check)
    else:
        monkeypatch.setattr(dds, during, lambda *args, **kwargs: check(dds, *args, **kwargs), raising=False)
    try:
        if change is _lower_freq_max:
            with pytest.raises(ValueError, match="Frequency"):
                rf(DDS[0], freq_mhz=200.0)
        else:
            rf(DDS[0], freq_mhz=200.0)
            freq = tone(200.0, 0.0, 40.0)[0]
            assert len(calls) == 1
            assert calls[0][0] == freq._value and calls[0][1] is freq._unit
    finally:
        monkeypatch.undo()
        for name in ("_freq_max", "check_freq"):
            vars(dds).pop(name, None)
    rf(DDS[0], freq_mhz=200.0)
