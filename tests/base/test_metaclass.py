"""The metaclass of the exportable classes: the package's own, derived from pybind11's, which
the package leaves exactly as pybind11 made it (other pybind11 modules share it)."""

import ctypes

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.event.event import Event

HAVE_VECTORCALL = 1 << 11  # Py_TPFLAGS_HAVE_VECTORCALL


class _TypeHead(ctypes.Structure):
    """The start of a PyTypeObject up to tp_call (CPython 3.13, the build the package accepts)."""

    _fields_ = [(name, ctypes.c_ssize_t if name in ("ob_refcnt", "ob_size", "tp_basicsize", "tp_itemsize",
                                                   "tp_vectorcall_offset") else ctypes.c_void_p)
                for name in ("ob_refcnt", "ob_type", "ob_size", "tp_name", "tp_basicsize", "tp_itemsize",
                             "tp_dealloc", "tp_vectorcall_offset", "tp_getattr", "tp_setattr", "tp_as_async",
                             "tp_repr", "tp_as_number", "tp_as_sequence", "tp_as_mapping", "tp_hash", "tp_call")]


class _WrapperHead(ctypes.Structure):
    """The start of a slot wrapper (PyWrapperDescrObject) up to the C function it wraps."""

    _fields_ = [("ob_refcnt", ctypes.c_ssize_t)] + [
        (name, ctypes.c_void_p) for name in ("ob_type", "d_type", "d_name", "d_qualname", "d_base", "d_wrapped")]


def tp_call(cls):
    return _TypeHead.from_address(id(cls)).tp_call


def wrapped_call(cls):
    """The C function of the `__call__` slot wrapper the class got when it was made."""
    return _WrapperHead.from_address(id(vars(cls)["__call__"])).d_wrapped


EXPORTABLE_CLASSES = [JSONexportable, Event] + [
    getattr(vsg, name) for name in vsg.__all__
    if isinstance(getattr(vsg, name), type) and issubclass(getattr(vsg, name), JSONexportable)]


def test_the_layout_read_is_that_of_the_interpreter():
    # tp_call of `type` is the function its own __call__ wraps: the offsets above are right.
    assert tp_call(type) == wrapped_call(type) != 0


def test_exportable_classes_share_a_metaclass_of_the_package():
    meta = type(JSONexportable)
    assert meta.__module__ == "velmarin_sequence_generator.base.jsonexportable"
    assert meta.__mro__[1].__name__ == "pybind11_type" and meta.__mro__[2:] == (type, object)
    assert {vsg.Freq, vsg.Time, vsg.Wait, vsg.SingleToneRFEvent, vsg.LoopSequence, vsg.PIDParameter} <= set(
        EXPORTABLE_CLASSES)
    assert all(type(cls) is meta for cls in EXPORTABLE_CLASSES)
    # Its own call, set when it was made, and calls through each class's vector call.
    assert tp_call(meta) == wrapped_call(meta) != wrapped_call(meta.__mro__[1])
    assert meta.__flags__ & HAVE_VECTORCALL


def test_pybind11s_metaclass_is_left_as_pybind11_made_it(dds_rack):
    pybind11_type = type(JSONexportable).__mro__[1]
    # Objects of every kind made first (their classes' fast calls are in place by then).
    channel = dds_rack[vsg.DDSHardware].channel(0, slot=1)
    vsg.SingleToneRFEvent("p", channel, vsg.Freq(20, vsg.Units.MHz), vsg.Phase(0, vsg.Units.degree),
                          vsg.Amp(3, vsg.Units.percent), vsg.Time(2, vsg.Units.us))
    vsg.DIOEvent("d", dds_rack[vsg.DIOHardware].channel(), vsg.Time(2, vsg.Units.us), 1)
    vsg.Sequence("s")
    assert not pybind11_type.__flags__ & HAVE_VECTORCALL
    assert tp_call(pybind11_type) == wrapped_call(pybind11_type)
    assert type(pybind11_type) is type


def test_a_script_metaclass_derived_from_the_package_one_decides_calls(run_snippet):
    out = run_snippet("""
        from velmarin_sequence_generator import *
        Meta = type(Time)
        class Counting(Meta):
            calls = 0
            def __call__(cls, *args, **kwargs):
                Counting.calls += 1
                return super().__call__(*args, **kwargs)
        class MyTime(Time, metaclass=Counting):
            pass
        t = MyTime(16, Units.ns)
        print(type(t).__name__, t._value, Counting.calls, Time(16, Units.ns)._value == t._value)
    """).stdout
    assert out.split() == ["MyTime", "16.0", "1", "True"]
