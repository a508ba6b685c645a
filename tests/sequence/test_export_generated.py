"""Generated experiments: every reference of the document names an entry of the right family in
the same document, also across two exports that share objects; and repeated exports keep memory flat."""

import json
import random

import pytest

from export_support import DDS, DIO, check_references, declare, number, readout_channel, resolve, set_form
from velmarin_sequence_generator import (
    Amp, ChannelMask, ConditionalSequence, DIOEvent, Event, Freq, LoopSequence, Phase, PopPMTFIFO, Sequence,
    SingleToneRFEvent, Time, Units,
)




def generate(rng, layout, name, shared):
    """Blocks of DIO and RF pulses (some parameters shared between events and between
    experiments), loops around blocks, PMT read-outs, and a fork at the end."""

    def dio(tag):
        if rng.random() < 0.4 and shared["events"]:
            return rng.choice(shared["events"])
        e = DIOEvent(tag, ChannelMask([DIO]), Time(rng.choice([1, 2, 3]), Units.us), rng.randint(0, 1))
        shared["events"].append(e)
        return e

    def rf(tag):
        return SingleToneRFEvent(tag, ChannelMask([DDS[0]]), rng.choice(shared["freqs"]),
                                 Phase(rng.choice([0, 90]), Units.degree), Amp(rng.choice([10, 20]), Units.percent),
                                 Time(rng.choice([2, 3]), Units.us))

    def block(tag):
        """Pulses on both channels, in a random order, synchronised."""
        s = Sequence(tag)
        pulses = [dio(f"{tag}_d"), rf(f"{tag}_r")] + [
            rng.choice([dio, rf])(f"{tag}_{j}") for j in range(rng.randint(0, 3))]
        rng.shuffle(pulses)
        for pulse in pulses:
            s += pulse
        s.sync()
        return s

    main = Sequence(name)
    for b in range(rng.randint(2, 8)):
        kind = rng.random() if b else 0.0   # the first element is a block on both channels
        if kind < 0.5:
            main += block(f"{name}_b{b}")
        elif kind < 0.8:
            loop = LoopSequence(rng.randint(1, 5), f"{name}_loop{b}")
            loop += block(f"{name}_body{b}")
            loop.sync()
            main += loop
        else:
            main += PopPMTFIFO(f"{name}_pop{b}", layout["pmt"], layout["shot"])
        main.sync()
        if rng.random() < 0.2:
            Sequence("dropped").__add__(block(f"{name}_dropped{b}"))  # registered, never reached
    if rng.random() < 0.7:
        fork = ConditionalSequence([{"readout_channel": readout_channel()._index, "state": 1}], f"{name}_fork",
                                   main._ch_mask)
        for p in range(rng.randint(1, 2)):
            path = Sequence(f"{name}_path{p}", main._ch_mask)
            path += block(f"{name}_p{p}")
            path.sync()
            fork += path
        fork.sync_paths()
        main += fork
        main.sync()
    return main


def check_objects(doc, main):
    """Each sequence and event that the main sequence holds is the entry its number names."""
    seen = set()

    def visit(obj):
        if id(obj) in seen:
            return
        seen.add(id(obj))
        key, entry = resolve(doc, "element", obj._idx)
        assert entry["type"] == obj._type and key == ("event" if isinstance(obj, Event) else "sequence")
        if isinstance(obj, Event):
            if "time" in entry:
                assert doc["time"][number(entry["time"])]["value"] == obj._time._value.tolist()
            if "freq" in entry:
                assert resolve(doc, "freq", number(entry["freq"]))[1]["value"] == obj._freq._value.tolist()
        else:
            assert [number(ref) for ref in entry["sequences"]] == [c._idx for c in obj._sequences]
            for child in obj._sequences:
                visit(child)

    visit(main)
    return len(seen)


@pytest.mark.parametrize("seed", range(8))
def test_references_resolve_within_each_document(layout, seed):
    set_form(seed % 2 == 1)
    rng = random.Random(seed)
    shared = {"freqs": [Freq(rng.choice([50, 100, 150]), Units.MHz, f"f{i}") for i in range(3)], "events": []}
    documents = []
    for name in ("first", "second"):     # the second experiment reuses objects of the first document
        if documents:
            declare()                    # the read-out, on the readout that replaced the first one
        main = generate(rng, layout, name, shared)
        doc = json.loads(main.get_json_string(None))
        assert check_references(doc) > 0 and check_objects(doc, main) > 1
        documents.append((main, doc))
    # Re-written after the second export, the first document still holds its own numbers.
    first, doc = documents[0]
    assert json.loads(first.get_json_string(None)) == doc


def test_repeated_exports_keep_memory_flat(run_snippet):
    """Build-and-export cycles in one process: after a warm-up (caches of the package and its
    libraries fill up to their bounds), a thousand more cycles keep memory flat."""
    out = run_snippet(
        """
        import gc, logging, sys, tracemalloc
        sys.path.insert(0, "tests")
        from export_support import DDS, DIO, build
        from velmarin_sequence_generator import *
        logging.getLogger("velmarin_sequence_generator").setLevel(logging.ERROR)
        build(System())
        header = Header()

        def cycle():
            main = Sequence("m")
            main += DIOEvent("on", ChannelMask([DIO]), Time(2, Units.us), 1)
            main += SingleToneRFEvent("rf", ChannelMask([DDS[0]]), Freq(100, Units.MHz), Phase(0, Units.rad),
                                      Amp(10, Units.percent), Time(2, Units.us))
            main.sync()
            main.get_json_string(header)
            main.get_main_dict(None)

        tracemalloc.start()
        used = []
        for _ in range(4):
            for _ in range(1000):
                cycle()
            gc.collect()
            used.append(tracemalloc.get_traced_memory()[0])
        print(used[-1] - used[-2])
        """
    ).stdout
    assert int(out) < 100_000
