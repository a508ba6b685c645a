"""Calling a parameter or event class binds positional arguments in place; the object is the
one the metaclass's own call makes, and whatever a script puts on the class still decides."""

import gc

import pytest

from event_support import DDS, DIO, ch, ns, tone
from velmarin_sequence_generator import (
    Amp, DIOEvent, Freq, MultiToneRFEvent, Phase, SingleToneRFEvent, Time, Units, Wait,
)

CALLS = {
    "Freq": lambda: (Freq, (110.5, Units.MHz)),
    "Freq named": lambda: (Freq, (110.5, Units.MHz, "probe")),
    "Time": lambda: (Time, (1.5, Units.us)),
    "Phase": lambda: (Phase, (12.0, Units.degree)),
    "Amp": lambda: (Amp, (40.0, Units.percent)),
    "Wait": lambda: (Wait, ("w", ch(DIO), ns(800.0))),
    "DIOEvent": lambda: (DIOEvent, ("d", ch(DIO), ns(1.0e3), 1)),
    "DIOEvent all": lambda: (DIOEvent, ("d", ch(DIO), ns(1.0e3), 1, 3, 1, 7)),
    "SingleToneRFEvent": lambda: (SingleToneRFEvent, ("rf", ch(DDS[0]), *tone(110.0, 0.0, 40.0), ns(2400.0))),
    "MultiToneRFEvent": lambda: (MultiToneRFEvent, ("mt", ch(DDS[1]), [Freq(110, Units.MHz)],
                                                    [Phase(0, Units.degree)], [Amp(40, Units.percent)],
                                                    ns(2400.0))),
}


def state(obj):
    """What a script can see of a freshly made object."""
    fields = {k: getattr(obj, k) for k in dir(obj) if k.startswith("_") and not k.startswith("__")
              and not callable(getattr(obj, k))}
    return type(obj), repr(fields), gc.is_tracked(obj)


@pytest.mark.parametrize("make", CALLS.values(), ids=CALLS.keys())
def test_a_call_makes_what_the_metaclass_call_makes(system, make):
    cls, args = make()
    cls(*args)  # the class's first object: later calls take the direct way
    direct = cls(*args)
    through_meta = type(cls).__call__(cls, *args)
    assert state(direct) == state(through_meta)


@pytest.mark.parametrize(
    "call, msg",
    [
        (lambda: DIOEvent("d", ch(DIO), ns(1.0e3)),
         "DIOEvent.__init__() missing 1 required positional argument: 'output_state'"),
        (lambda: DIOEvent("d", ch(DIO), ns(1.0e3), 1, 2, 3, 4, 5),
         "DIOEvent.__init__() takes from 5 to 8 positional arguments but 9 were given"),
        (lambda: SingleToneRFEvent("rf", ch(DDS[0])),
         "SingleToneRFEvent.__init__() missing 4 required positional arguments: 'freq', 'phase', 'amp', and 'time'"),
        (lambda: Wait("w"), "Wait.__init__() missing 2 required positional arguments: 'ch_idx' and 'time'"),
        (lambda: Time(), "Time.__init__() missing 2 required positional arguments: 'value' and 'unit'"),
    ],
)
def test_calls_that_do_not_fit_after_warm_calls(system, call, msg):
    DIOEvent("d", ch(DIO), ns(1.0e3), 1), Wait("w", ch(DIO), ns(1.0e3)), Time(1, Units.ns)
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == msg


def test_what_a_script_puts_on_the_class_after_warm_calls_decides(run_snippet):
    out = run_snippet("""
        from velmarin_sequence_generator import *
        system = System(); system.clear()
        rack = TESKARDRack("main", DeviceRole.MAIN); system.add_device(rack); system.build()
        dio = rack[DIOHardware].channel()
        for _ in range(3):
            Time(1, Units.ns), DIOEvent("d", dio, Time(800, Units.ns), 1)
        own_init, own_time_init = DIOEvent.__dict__["__init__"], Time.__dict__["__init__"]
        DIOEvent.__init__ = lambda self, *a: print("init", len(a))
        Time.__init__ = lambda self, *a: print("time init", a[0])
        Time(5, Units.ns); DIOEvent("d", dio, 5, 1)
        DIOEvent.__init__, Time.__init__ = own_init, own_time_init
        print(DIOEvent("d", dio, Time(800, Units.ns), 1)._time)
        class Edge(DIOEvent):
            def __init__(self, *a):
                print("sub init", len(a)); super().__init__(*a)
        print(type(Edge("d", dio, Time(800, Units.ns), 1)).__name__, type(DIOEvent("d", dio, Time(800, Units.ns), 1)).__name__)
        DIOEvent.__new__ = staticmethod(lambda cls, *a: "made by __new__")
        print(DIOEvent("d", dio, Time(800, Units.ns), 1))
    """).stdout
    assert out.splitlines() == ["time init 5", "init 4", "800.0 ns", "sub init 4", "Edge DIOEvent", "made by __new__"]


def test_an_event_class_left_with_a_base_allocator_refuses_to_make_events(run_snippet):
    # Without an allocator of its own the class makes objects that hold no event: making
    # one is refused, never run on the missing event.
    out = run_snippet("""
        from velmarin_sequence_generator import *
        system = System(); system.clear()
        rack = TESKARDRack("main", DeviceRole.MAIN); rack.add_dds_cards([1]); system.add_device(rack); system.build()
        dio, dds = rack[DIOHardware].channel(), rack[DDSHardware].channel(0, slot=1)
        makers = {
            DIOEvent: lambda: DIOEvent("d", dio, Time(800, Units.ns), 1),
            Wait: lambda: Wait("w", dio, Time(800, Units.ns)),
            SingleToneRFEvent: lambda: SingleToneRFEvent("p", dds, Freq(100, Units.MHz), Phase(0, Units.degree),
                                                         Amp(10, Units.percent), Time(1400, Units.ns)),
        }
        for cls, make in makers.items():
            make()
            cls.__new__ = staticmethod(lambda c, *a: None)
            del cls.__new__
            try:
                make()
            except TypeError as e:
                print(cls.__name__, e)
    """).stdout
    assert out.splitlines() == [f"{name} descriptor requires an 'Event' object but received a '{name}'"
                                for name in ("DIOEvent", "Wait", "SingleToneRFEvent")]
