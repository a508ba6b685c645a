"""What an export keeps with a cached document (the document, its header, the readout, its fixed
form, the sequences it reaches) belongs to the main sequence: a reference cycle from an object
of the document back to the sequence is freed by the garbage collector like any other."""

import gc
import weakref

import numpy as np
import pytest

from export_support import DIO
from velmarin_sequence_generator import ChannelMask, DIOEvent, Header, Sequence, Time, Units


class Owned(DIOEvent):
    """An event class of a script: its objects take attributes of their own."""


def owning_event(main):
    e = Owned("owned", ChannelMask([DIO]), Time(2, Units.us), 1)
    e.owner = main
    return e


def noted_time(main):
    t = Time(3, Units.us)
    t.note = [main]
    return DIOEvent("noted", ChannelMask([DIO]), t, 1)


def named_event(main):
    return DIOEvent(main, ChannelMask([DIO]), Time(4, Units.us), 1)


# An element of the main sequence that leads back to it.
CYCLES = {
    "an event subclass that owns the sequence": owning_event,
    "a note on a Time it uses": noted_time,
    "an event named by the sequence": named_event,
}

WRITERS = ["get_main_dict", "get_json_string", "save_to_json_file", "save_to_msgpack_file"]


def write(writer, main, header, folder):
    if writer == "save_to_json_file":
        return main.save_to_json_file(str(folder / "doc.json"), header)
    if writer == "save_to_msgpack_file":
        return main.save_to_msgpack_file(str(folder / "doc.msgpack"), header)
    return getattr(main, writer)(header)


def cyclic_main(cycle):
    main = Sequence("m")
    main += DIOEvent("plain", ChannelMask([DIO]), Time(1, Units.us), 0)
    main += CYCLES[cycle](main)
    main.sync()
    return main


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("cycle", list(CYCLES))
def test_a_cycle_through_the_cached_document_is_collected(layout, tmp_path, cycle, writer):
    def export():
        main = cyclic_main(cycle)
        # A value of the header that only the document and the header hold, to see them go.
        markers = [np.zeros(1), np.zeros(1)]
        for marker in markers:  # the second time the cached document is served under another header
            header = Header()
            header.add_field("marker", marker)
            write(writer, main, header, tmp_path)
        return weakref.ref(main), [weakref.ref(m) for m in markers]

    main, markers = export()
    gc.collect()
    assert main() is None
    assert [m() for m in markers] == [None, None]


@pytest.mark.parametrize("cycle", list(CYCLES))
def test_cached_documents_are_collected_after_their_objects_are_exported_again(layout, cycle):
    # A second main sequence takes the first one's elements, so that its export files them
    # again: the first document is first fixed with the numbers it was made with. Then the
    # first one is changed and exported afresh, with its elements filed again once more.
    def export():
        first = cyclic_main(cycle)
        first.get_json_string(None)
        second = Sequence("second")
        for element in list(first._sequences):
            second += element
        second.sync()
        second.get_json_string(None)
        first += DIOEvent("later", ChannelMask([DIO]), Time(5, Units.us), 1)
        first.sync()
        first.get_json_string(Header())
        return weakref.ref(first), weakref.ref(second)

    first, second = export()
    gc.collect()
    assert (first(), second()) == (None, None)


LOOP = """
import gc, sys, tempfile, pathlib, tracemalloc
import numpy as np
sys.path.insert(0, "tests")
sys.path.insert(0, "tests/sequence")
from export_support import build
from test_cached_document_cycles import CYCLES, WRITERS, cyclic_main, write
from velmarin_sequence_generator import Header, System

build(System())
folder = pathlib.Path(tempfile.mkdtemp())
kinds = [(cycle, writer) for cycle in CYCLES for writer in WRITERS]

def run(count):
    for i in range(count):
        cycle, writer = kinds[i % len(kinds)]
        main = cyclic_main(cycle)
        header = Header()
        header.add_field("values", np.arange(64.0))
        write(writer, main, header, folder)
        write(writer, main, None, folder)

run(120)
gc.collect()
tracemalloc.start()
before = tracemalloc.get_traced_memory()[0]
run(360)
gc.collect()
print((tracemalloc.get_traced_memory()[0] - before) // 1024)
"""


def test_build_and_export_cycles_keep_memory_flat(run_snippet):
    # What stays after a collection, measured loosely: a document kept for each cycle would
    # take about 12 KiB a cycle here, over 4 MiB in all.
    grown_kib = int(run_snippet(LOOP).stdout)
    assert grown_kib < 1024
