"""Cycles and deep nesting in what a script builds end in RecursionError on any thread.

Each level of the package's recursive work (conversions, operations on values, clocks,
nested sequences and documents, content hashes, the writers' checks, marking, texts of
objects) is held to the room left on the thread's own stack as well as to the recursion
limits, so a thread with a small stack gets the error where the interpreter's own walks
would, and the interpreter lives on. Each case runs in a fresh interpreter, in a thread of
2 MiB, once with the default recursion limit and once with a limit a script raised so high
that only the stack stops the walk.
"""

import json

import msgpack
import pytest

from export_support import DIO, check_references
from velmarin_sequence_generator import ChannelMask, DIOEvent, Sequence, Time, Units

PRELUDE = """
import operator, sys, tempfile, threading
sys.path.insert(0, "tests")
import numpy as np
from export_support import DDS, DIO, build
from velmarin_sequence_generator import *
from velmarin_sequence_generator.base.jsonexportable import JSONexportable, to_tuple
from velmarin_sequence_generator.hardware.hardware import DIOHardware
from velmarin_sequence_generator.hardware.units import Unit
from velmarin_sequence_generator.sequence.sequence import ChannelTime
build(System())

def dio(name):
    return DIOEvent(name, ChannelMask([DIO]), Time(1, Units.us), 1)

def chain(make, depth=100000):
    x = None
    for _ in range(depth):
        x = make(x)
    return x

def nested(depth):
    inner = Sequence("s0", ChannelMask([DIO]))
    inner += dio("e")
    inner.sync()
    for i in range(depth):
        outer = Sequence(f"s{i + 1}", ChannelMask([DIO]))
        outer += inner
        outer.sync()
        inner = outer
    return inner

class Item(JSONexportable):
    def __init__(self, name, inner=None):
        super().__init__(name)
        self.inner = inner

    def content_k(self):
        return ("inner",)

    def content_v(self):
        return (self.inner,)
"""

RUN = """
def in_small_thread(action):
    outcome = []
    def run():
        try:
            action()
            outcome.append("no error")
        except RecursionError:
            outcome.append("RecursionError")
        except BaseException as e:
            outcome.append(f"{type(e).__name__}: {e}"[:300])
    threading.stack_size(2 ** 21)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
    return outcome[0]

print(in_small_thread(action))
sys.setrecursionlimit(10 ** 6)
print(in_small_thread(action))
"""


def run_in_small_thread(run_snippet, setup, action):
    """The outcome of `action` (an expression) after `setup`, in a 2 MiB thread, at the default
    recursion limit and at a raised one; the snippet's exit status."""
    code = PRELUDE + setup + f"\ndef action():\n    {action}\n" + RUN
    result = run_snippet(code, check=False)
    return result.returncode, result.stdout.split("\n")[:2], result.stderr[-2000:]


UNIT_HOLDING_ITSELF = 'u = Unit("x", 1.0)\nu.value = u'
OBJECT_ARRAY_OF_ITSELF = "t = Time(800, Units.ns)\nt._value = np.array([t, t], dtype=object)"
CLOCK_HOLDING_ITSELF = "c = ChannelTime(ChannelMask([DIO]), np.float64(8))\nc._time[DIO] = c"
SEQUENCE_HOLDING_ITSELF = 's = Sequence("s", ChannelMask([DIO]))\ns += dio("e")\ns.sync()\ns._sequences.append(s)'
DEEP_LIST = "deep = chain(lambda x: [] if x is None else [x])"
HEADER_WITH_DEEP_LIST = (DEEP_LIST + '\ns = Sequence("s", ChannelMask([DIO]))\ns += dio("e")\ns.sync()\n'
                         'header = Header()\nheader.add_field("info", deep)\n'
                         'path = tempfile.mkdtemp() + "/doc.msgpack"')
EVENT_REFERRING_TO_ITSELF = """
e = SingleToneRFEvent("rf", ChannelMask([DDS[0]]), Freq(100, Units.MHz), Phase(0, Units.rad),
                      Amp(1, Units.percent), Time(2, Units.us))
e._phase = e
main = Sequence("m")
main += dio("d")
main += e
main.sync()
"""


@pytest.mark.parametrize("setup, action", [
    # Conversions: a unit whose value is a parameter of itself makes each conversion make
    # another parameter.
    pytest.param("t = Time(np.array([800, 1600]), Units.ns)\nUnits.ns.__init__(t, t)",
                 "Time(np.array([800, 1600]), Units.ns)", id="unit holding parameters of itself"),
    pytest.param("t = Time(800, Units.ns)\nUnits.ns.__init__(t, t)", "Time(800, Units.ns)",
                 id="unit holding a parameter of itself, a number converted"),
    pytest.param(UNIT_HOLDING_ITSELF, "hash(u)", id="hash of a unit holding itself"),
    pytest.param(UNIT_HOLDING_ITSELF, "u == u", id="equality of a unit holding itself"),
    pytest.param('u = chain(lambda x: Unit("x" if x is None else x, 1.0))', "repr(u)", id="repr of nested units"),
    # Operations on values: an object array holding the parameter itself.
    pytest.param(OBJECT_ARRAY_OF_ITSELF, "t + t", id="sum of a time holding itself"),
    pytest.param(OBJECT_ARRAY_OF_ITSELF, "t < t", id="order of a time holding itself"),
    pytest.param(OBJECT_ARRAY_OF_ITSELF, "t == t", id="equality of a time holding itself"),
    # Clock merging and comparing.
    pytest.param(CLOCK_HOLDING_ITSELF, "c + c", id="merge of a clock holding itself"),
    pytest.param(CLOCK_HOLDING_ITSELF, "c <= c", id="comparison of a clock holding itself"),
    # Nested sequences and documents, marking.
    pytest.param("s = nested(20000)", "s.get_json_string(None)", id="export of deeply nested sequences"),
    pytest.param(SEQUENCE_HOLDING_ITSELF, "s.get_json_string(None)", id="export of a sequence holding itself"),
    pytest.param(SEQUENCE_HOLDING_ITSELF, "s.mark()", id="marking a sequence holding itself"),
    pytest.param(EVENT_REFERRING_TO_ITSELF, "main.get_json_string(None)", id="export of an event referring to itself"),
    pytest.param("t = chain(lambda x: () if x is None else (x,))", 'operator.iadd(Sequence("s"), t)',
                 id="adding deeply nested tuples"),
    # Content hashes and the canonical form of content.
    pytest.param("class Selfish(JSONexportable):\n    def content_v(self):\n        return ([self],)",
                 'hash(Selfish("s"))', id="hash of content holding itself"),
    pytest.param(DEEP_LIST, "to_tuple(deep)", id="canonical form of deeply nested content"),
    pytest.param('x = chain(lambda x: Item("i", x))', "repr(x)", id="repr of nested content"),
    # The writers' check of the document.
    pytest.param(HEADER_WITH_DEEP_LIST, "s.get_json_string(header)", id="JSON of a header field nested deeply"),
    pytest.param(HEADER_WITH_DEEP_LIST, "s.save_to_msgpack_file(path, header)",
                 id="MessagePack of a header field nested deeply"),
    # Texts of the hardware description.
    pytest.param("m = chain(lambda x: ChannelMask([1] if x is None else [x]))", "str(m)",
                 id="text of nested channel masks"),
    pytest.param('d = TESKARDRack("x", DeviceRole.MAIN)\nd._name = d', "repr(d)", id="repr of a device named by itself"),
    pytest.param("h = DIOHardware()\nh._channels = h", "repr(h)", id="repr of hardware holding itself"),
])
def test_deep_recursion_on_a_small_stack_raises_recursion_error(run_snippet, setup, action):
    code, outcomes, stderr = run_in_small_thread(run_snippet, setup, action)
    assert (code, outcomes) == (0, ["RecursionError", "RecursionError"]), stderr


def test_nesting_of_a_few_hundred_sequences_exports_on_a_small_stack(run_snippet):
    code, outcomes, stderr = run_in_small_thread(
        run_snippet, "s = nested(400)", 's.get_json_string(None); s.save_to_msgpack_file(tempfile.mkdtemp() + "/d", None)')
    assert (code, outcomes) == (0, ["no error", "no error"]), stderr


def test_nesting_of_a_few_hundred_sequences_exports(layout, tmp_path):
    inner = Sequence("s0", ChannelMask([DIO]))
    inner += DIOEvent("e", ChannelMask([DIO]), Time(1, Units.us), 1)
    inner.sync()
    depth = 600
    for i in range(depth):
        outer = Sequence(f"s{i + 1}", ChannelMask([DIO]))
        outer += inner
        outer.sync()
        inner = outer
    doc = json.loads(inner.get_json_string(None))
    assert len(doc["sequence"]) == depth + 1
    assert check_references(doc) >= depth
    inner.save_to_msgpack_file(str(tmp_path / "doc.msgpack"), None)
    assert msgpack.unpackb((tmp_path / "doc.msgpack").read_bytes()) == doc
