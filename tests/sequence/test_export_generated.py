"""Generated experiments: every reference of the document names an entry of the right family in
the same document, also across two exports that share objects; every read-out channel it names is
declared in its header, across several exports in one process (the system replaces its readout
after every export); and repeated exports keep memory flat."""

import json
import random

import pytest

from export_support import (
    DDS, DIO, check_readout_references, check_references, declare, export_state, number, plain_references,
    resolve, set_form,
)
from velmarin_sequence_generator import (
    Amp, ChannelMask, ConditionalSequence, Discriminator, DiscriminatorType, DIOEvent, Event, Freq, Header,
    LoopSequence, Phase, PopPMTFIFO, Sequence, SingleToneRFEvent, System, Time, Units,
)


def readout_event(rng, layout, tag):
    """A PMT read-out or a discriminator on the channel objects of the layout: those of the
    readout they were declared on, which an export may have replaced since."""
    if rng.random() < 0.6:
        return PopPMTFIFO(tag, layout["pmt"], layout["shot"])
    return Discriminator(tag, DiscriminatorType.THRESHOLD, layout["bright"], {"threshold": rng.randint(1, 5)})


def fork_channel(rng, layout):
    """What a fork's condition names: the readout channel "bright" as the layout's object, as the
    object the current readout declares, or as its index."""
    current = System().readout.readout_channels.get("bright", layout["bright"])
    return rng.choice([layout["bright"], current, layout["bright"]._index])


def generate(rng, layout, name, shared, fork=None):
    """Blocks of DIO and RF pulses (some parameters shared between events and between
    experiments), loops around blocks, read-outs (one at least), and a fork at the end (always
    with `fork` true, never with false, else at random)."""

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
    count = rng.randint(2, 8)
    read_at = rng.randrange(1, count)
    for b in range(count):
        kind = rng.random() if b else 0.0   # the first element is a block on both channels
        if b == read_at:
            main += readout_event(rng, layout, f"{name}_read{b}")
        elif kind < 0.5:
            main += block(f"{name}_b{b}")
        elif kind < 0.8:
            loop = LoopSequence(rng.randint(1, 5), f"{name}_loop{b}")
            loop += block(f"{name}_body{b}")
            loop.sync()
            main += loop
        else:
            main += readout_event(rng, layout, f"{name}_read{b}")
        main.sync()
        if rng.random() < 0.2:
            Sequence("dropped").__add__(block(f"{name}_dropped{b}"))  # registered, never reached
    if fork if fork is not None else rng.random() < 0.7:
        fork = ConditionalSequence([{"readout_channel": fork_channel(rng, layout), "state": 1}], f"{name}_fork",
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


def refused_until_declared(main, header):
    """The export of `main`, whose read-out was declared on a readout that an earlier export
    replaced, is refused and changes nothing; once the read-out is declared again it resolves."""
    before = export_state(main)
    with pytest.raises(ValueError, match="The system replaces its readout after every export"):
        main.get_json_string(header)
    assert export_state(main) == before
    declare()


def check_exported(main, header):
    """The document of `main` in its JSON and its dictionary form: every reference resolves, the
    read-out ones in its header, which declares the layout's read-out."""
    doc = json.loads(main.get_json_string(header))
    assert check_references(doc) > 0 and check_readout_references(doc) > 0 and check_objects(doc, main) > 1
    assert doc["header"]["shot_channel_names"] == ["shot"] and doc["header"]["readout_channel_names"] == ["bright"]
    check_references(plain_references(main.get_main_dict()))
    return doc


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("scenario", ["a part first", "a scan", "made before an earlier export"])
def test_read_out_references_resolve_across_exports(layout, scenario, seed):
    """Several exports in one process: a look at a part of the experiment, then the experiment;
    the documents of a scan, the read-out declared again before each; an experiment made before
    another one is exported. Forks name their readout channel by object or by index."""
    set_form(seed % 2 == 1)
    rng = random.Random(seed)
    shared = {"freqs": [Freq(rng.choice([50, 100, 150]), Units.MHz, f"f{i}") for i in range(3)], "events": []}
    header = Header()
    if scenario == "a part first":
        main = generate(rng, layout, "main", shared, fork=True)
        part = rng.choice([c for c in main._sequences if c._type == "Sequence"])
        check_references(json.loads(part.get_json_string(header)))
        refused_until_declared(main, header)
        check_exported(main, header)
    elif scenario == "a scan":
        for point in range(3):
            if point:
                declare()
            check_exported(generate(rng, layout, f"point{point}", shared, fork=True), header)
    else:
        later = generate(rng, layout, "later", shared, fork=True)
        check_exported(generate(rng, layout, "first", shared), header)
        refused_until_declared(later, header)
        doc = check_exported(later, header)
        again = json.loads(later.get_json_string(Header()))    # the same document, with another header
        assert check_readout_references(again) == check_readout_references(doc)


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
