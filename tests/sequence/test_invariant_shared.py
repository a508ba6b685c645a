"""Generated experiments over what one holder shares with another: equal fork paths, events and
sub-sequences shared across forks and parents, masked synchronisations, loops as fork paths,
per-shot times, per-shot and per-loop lengths that do not fit, changes to elements after they
were added, exports repeated after a change, unrelated objects of equal content built first,
sub-sequences exported on their own before and after they were added, and exports under
changing headers. After every step the structural check holds and a refused step changes
nothing; the exported document, read alone, lasts on every synchronous channel what the clock
counts, and an export leaves every sequence as it was."""

import json
import logging
import random

import msgpack

import numpy as np
import pytest

from export_support import (
    KEYS, async_channel_numbers, check_export, check_references, document_durations, empty_registries,
    plain_references, readout_channel, resolved, same_duration, set_form,
)
from velmarin_sequence_generator import (
    Amp, ChannelMask, ConditionalSequence, DeviceRole, DIOEvent, Freq, Header, LoopSequence, Phase, Sequence,
    SingleToneRFEvent, System, TESKARDRack, Time, Units, Wait,
)
from velmarin_sequence_generator.base.configuration import Configuration

from .test_invariant import check, snapshot

# Categories whose faults are known and not mended yet on this branch; their cases are skipped.
KNOWN_FAULTS = set()

# Channels of the system below: 0 the readout, 1 and 8 DIO (80 ns edge), 2 to 5 DDS (1296 ns
# edge), 6 and 7 the DDS card's ADCs, 9 the DIO of an asynchronous rack.
DIO = [1, 8]
DDS = [2, 3]
CHANNELS = DIO + DDS
REFUSED = (ValueError, RuntimeError, TypeError, IndexError)
EXPERIMENTS = 10     # per test case: a category times a seed


@pytest.fixture(scope="module")
def world():
    system = System()
    system.clear()
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    system.add_device(rack)
    system.add_device(TESKARDRack("sub", DeviceRole.SUBORDINATE))
    system.add_device(TESKARDRack("async", DeviceRole.SUBORDINATE, is_async=True))
    system.build()
    assert system._async_channels.to_idx_list() == [0, 9]
    config = Configuration()
    post = config.check_post_time
    config.check_post_time = True
    logger = logging.getLogger("velmarin_sequence_generator")
    level = logger.level
    logger.setLevel(logging.ERROR)
    yield system
    logger.setLevel(level)
    config.check_post_time = post
    empty_registries()
    system.clear()


def mask(chans):
    return ChannelMask(sorted(set(chans)))


def ns(value):
    return Time(value, Units.ns)


def state(obj):
    """What a script can see of an element: a sequence's fields, an event's content and time."""
    if isinstance(obj, Sequence):
        return snapshot(obj)
    return repr(obj.content_v()), repr(obj.get_time()._value)


class Run:
    """One generated experiment: builders of elements and a step runner."""

    def __init__(self, rng, tmp_path):
        self.rng = rng
        self.file = tmp_path / "doc.msgpack"
        self.tone = (Freq(100, Units.MHz), Phase(0, Units.degree), Amp(20, Units.percent))

    # Builders.
    def duration(self, ch):
        return 8 * self.rng.randint(162, 300) if ch in DDS else 8 * self.rng.randint(10, 150)

    def event(self, ch, t=None):
        t = self.duration(ch) if t is None else t
        r = self.rng.random()
        if ch in DDS and r < 0.5:
            return SingleToneRFEvent("rf", mask([ch]), *self.tone, ns(t))
        if ch in DIO and r < 0.5:
            return DIOEvent("dio", mask([ch]), ns(t), self.rng.randint(0, 1))
        return Wait("w", mask([ch]), ns(t))

    def sub(self, chans, n=None, cls=Sequence, **kw):
        own = self.rng.sample(chans, self.rng.randint(1, len(chans)))
        s = cls(**kw, name="sub", ch_mask=mask(own))
        for _ in range(self.rng.randint(1, 3) if n is None else n):
            s += self.event(self.rng.choice(own))
        s.sync()
        return s

    def loop(self, chans, iterations=None):
        return self.sub(chans, cls=LoopSequence, iterations=self.rng.randint(0, 3) if iterations is None else iterations)

    def path(self, chans, template):
        """A fork path on all of `chans` with the events of `template` ((channel, ns) pairs):
        equal templates give paths of equal content."""
        p = Sequence("path", mask(chans))
        for ch, t in template:
            p += Wait("w", mask([ch]), ns(t))
        p.sync()
        return p

    def fork(self, chans, paths):
        f = ConditionalSequence([{"readout_channel": 0, "state": 1}] * max(0, len(paths) - 1), "fork", mask(chans))
        for p in paths:
            f += p
        return f

    # Steps.
    def step(self, holders, action):
        """Runs one step; a refused one must leave every holder as it was. Returns whether it
        was accepted."""
        before = [state(h) for h in holders]
        try:
            action()
        except REFUSED as e:
            assert [state(h) for h in holders] == before, f"refused step changed the state: {e!r}"
            return False
        for h in holders:
            if isinstance(h, Sequence):
                check(h)
        return True

    def add(self, seq, other):
        return self.step([seq], lambda: seq.__add__(other))

    def sync(self, seq, **kw):
        return self.step([seq], lambda: seq.sync(**kw))

    def export(self, main, msgpack=False):
        assert self.sync(main), "the main sequence's synchronisation before the export was refused"
        readout_channel()   # the forks' condition names readout channel 0
        check_export(main, None, self.file if msgpack else None)

    def export_alone(self, seq, holders):
        """Exports a sequence that may be held by others (or is DDS-only: the document then holds
        the forced digital wait): every holder stays as it was, and the document's references
        resolve and its channels end together, at the sequence's time when it uses a DIO channel."""
        before = [(h._name, state(h)) for h in holders]
        seq.get_main_dict()
        seq.save_to_msgpack_file(str(self.file), None)
        # (The written forms: a document served again keeps the numbers it was made with,
        # while its objects may have been numbered anew by a later export.)
        docs = [json.loads(seq.get_json_string(None)), msgpack.unpackb(self.file.read_bytes())]
        assert [(h._name, state(h)) for h in holders] == before, "the export changed a sequence"
        for doc in docs:
            check_references(plain_references(doc))
            per_channel, _ = document_durations(doc, async_channel_numbers())
            if any(c in DIO for c in seq._ch_mask.to_idx_list()):
                for d in per_channel.values():
                    assert same_duration(d, seq.get_time()._value, True)


def main_sequence(run, chans=None):
    chans = chans or sorted({1} | set(run.rng.sample(CHANNELS, run.rng.randint(1, 3))))
    return Sequence("main", mask(chans)), chans


# The generators, one per category: each builds and exports one experiment.

def baseline(run):
    """Events, sub-sequences, loops, target times and a fork with fresh paths."""
    main, chans = main_sequence(run)
    for _ in range(run.rng.randint(4, 10)):
        r = run.rng.random()
        if r < 0.4:
            run.add(main, run.event(run.rng.choice(chans)))
        elif r < 0.55:
            run.add(main, run.sub(chans))
        elif r < 0.65:
            run.add(main, run.loop(chans, run.rng.randint(1, 3)))
        elif r < 0.75 and main._synced:
            run.sync(main, to_time=ns(int(main.get_time()._value) + 8 * run.rng.randint(0, 300)))
        else:
            run.sync(main)
    run.sync(main)
    if run.rng.random() < 0.5:
        paths = [run.path(chans, [(run.rng.choice(chans), run.duration(1) + 1296)]) for _ in range(2)]
        f = run.fork(chans, paths)
        run.step([f], f.sync_paths)
        run.add(main, f)
    run.export(main, msgpack=run.rng.random() < 0.2)


def equal_paths(run):
    """Several forks whose paths are built fresh from a few templates, so that equal paths
    are filed as one object: every fork is brought to its own end and added."""
    main, chans = main_sequence(run)
    templates = [[(1, 80)]] + [[(run.rng.choice(chans), run.duration(1) + 1296)] for _ in range(2)]
    forks = []
    for _ in range(run.rng.randint(2, 3)):
        paths = [run.path(chans, run.rng.choice(templates)) for _ in range(run.rng.randint(1, 3))]
        forks.append(run.fork(chans, paths))
    run.rng.shuffle(forks)
    for f in forks:
        run.step([f], f.sync_paths)
        if run.rng.random() < 0.5:
            run.add(main, run.event(run.rng.choice(chans)))
            run.sync(main)
        run.add(main, f)
        run.sync(main)
    run.export(main)


def shared_elements(run, held_paths=False):
    """The same events and sub-sequences added to the main sequence, to sub-sequences and to
    fork paths, and equal ones built separately; with `held_paths`, a fork's path may be a
    sequence that the main sequence holds already."""
    main, chans = main_sequence(run)
    events = [run.event(run.rng.choice(chans)) for _ in range(3)]
    subs = [run.sub(chans) for _ in range(2)]
    holders = []
    for _ in range(run.rng.randint(4, 10)):
        r = run.rng.random()
        if r < 0.3:
            run.add(main, run.rng.choice(events))
        elif r < 0.5:
            run.add(main, run.rng.choice(subs))
        elif r < 0.65:
            s = Sequence("holder", mask(chans))
            for _ in range(run.rng.randint(1, 3)):
                run.add(s, run.rng.choice(events + subs))
                run.sync(s)
            holders.append(s)
            run.add(main, s)
        elif r < 0.75 and holders:
            run.add(main, run.rng.choice(holders))
        else:
            run.sync(main)
    run.sync(main)
    if run.rng.random() < 0.6:
        paths = []
        for _ in range(2):
            if held_paths and holders and run.rng.random() < 0.5:
                p = run.rng.choice(holders)     # a path that the main sequence holds already
            else:
                p = Sequence("path", mask(chans))    # its last wait keeps it apart from the holders
                p += run.rng.choice(subs + holders)
                p += Wait("w", mask([1]), ns(8 * run.rng.randint(2000, 3000)))
                p.sync()
            paths.append(p)
        f = run.fork(chans, paths)
        run.step([f] + paths, f.sync_paths)
        run.add(main, f)
        if run.rng.random() < 0.5:
            run.add(main, run.rng.choice(subs))
    run.export(main)


def held_paths(run):
    """Fork paths that the main sequence also holds as children."""
    shared_elements(run, held_paths=True)


def masked_sync(run):
    """Synchronisations restricted to some channels, also channels the sequence does not hold."""
    main, chans = main_sequence(run)
    for _ in range(run.rng.randint(4, 12)):
        r = run.rng.random()
        if r < 0.45:
            run.add(main, run.event(run.rng.choice(CHANNELS)))
        elif r < 0.55:
            run.add(main, run.sub(chans))
        elif r < 0.85:
            run.sync(main, ch_mask=mask(run.rng.sample(CHANNELS + [0, 9], run.rng.randint(1, 3))))
        else:
            run.sync(main)
    if run.rng.random() < 0.5:
        sub = Sequence("sub", mask(chans))
        for _ in range(3):
            sub += run.event(run.rng.choice(chans))
        run.sync(sub, ch_mask=mask(run.rng.sample(chans, 1)))
        run.sync(sub)
        run.add(main, sub)
    run.export(main)


def loop_paths(run):
    """Forks whose paths are loops, beside ordinary paths."""
    main, chans = main_sequence(run)
    run.add(main, run.event(run.rng.choice(chans)))
    run.sync(main)
    for _ in range(run.rng.randint(1, 2)):
        paths = []
        for _ in range(run.rng.randint(1, 3)):
            if run.rng.random() < 0.6:
                body = LoopSequence(run.rng.randint(1, 4), "loop", mask(chans))
                for _ in range(run.rng.randint(1, 2)):
                    body += run.event(run.rng.choice(chans))
                body.sync()
                paths.append(body)
            else:
                paths.append(run.path(chans, [(run.rng.choice(chans), run.duration(1) + 1296)]))
        f = run.fork(chans, paths)
        if run.step([f] + paths, f.sync_paths):
            run.add(main, f)
        run.sync(main)
    run.export(main)


def per_shot(run):
    """Times with one value per shot, some of shapes that cannot be aligned with the clock's,
    and loops whose body times have one entry per iteration."""
    main, chans = main_sequence(run)
    n = run.rng.randint(2, 4)

    def shot_time(ch, shape):
        base = run.duration(ch)
        return ns(base + 8 * np.arange(int(np.prod(shape))).reshape(shape))

    for _ in range(run.rng.randint(4, 10)):
        r = run.rng.random()
        ch = run.rng.choice(chans)
        if r < 0.35:
            shape = run.rng.choice([(n,), (n,), (1,), (n + 1,)])
            run.add(main, Wait("w", mask([ch]), shot_time(ch, shape)))
        elif r < 0.5:
            run.add(main, run.event(ch))
        elif r < 0.65:
            body = LoopSequence(n, "loop", mask([ch]))
            body += Wait("w", mask([ch]), shot_time(ch, (n,)))
            body.sync()
            run.add(main, body)
        elif r < 0.75:
            inner = LoopSequence(n, "inner", mask([ch]))
            inner += Wait("w", mask([ch]), shot_time(ch, (run.rng.choice([n, n + 1]), n)))
            if run.sync(inner):
                run.add(main, inner)
        else:
            run.sync(main)
    run.export(main, msgpack=run.rng.random() < 0.3)


def narrow_paths(run):
    """Forks whose paths hold only some of the fork's channels (a path built without a mask
    among them), synchronised again after further paths: every path lasts the fork's end on
    every channel of the fork, and what follows the fork starts after it on each."""
    main, chans = main_sequence(run)
    run.add(main, run.event(run.rng.choice(chans)))
    run.sync(main)
    for _ in range(run.rng.randint(1, 2)):
        n = run.rng.randint(1, 3)
        f = ConditionalSequence([{"readout_channel": 0, "state": 1}] * n, "fork", mask(chans))
        for _ in range(run.rng.randint(1, n + 1)):
            own = run.rng.sample(chans, run.rng.randint(1, len(chans)))
            p = Sequence("narrow") if run.rng.random() < 0.3 else Sequence("narrow", mask(own))
            for _ in range(run.rng.randint(1, 3)):
                p += run.event(run.rng.choice(own))
            p.sync()
            run.add(f, p)
            if run.rng.random() < 0.4:
                run.step([f, p], f.sync_paths)
        if run.step([f], f.sync_paths):
            run.add(main, f)
        run.sync(main)
        if run.rng.random() < 0.6:
            run.add(main, run.event(run.rng.choice(chans)))
            run.sync(main)
    run.export(main, msgpack=run.rng.random() < 0.3)


def per_shot_paths(run):
    """Forks whose paths last a number of shots (some a single value for all shots), their end
    taken shot by shot."""
    main, chans = main_sequence(run)
    n = run.rng.randint(2, 4)
    for _ in range(run.rng.randint(1, 2)):
        k = run.rng.randint(1, 3)
        f = ConditionalSequence([{"readout_channel": 0, "state": 1}] * k, "fork", mask(chans))
        for _ in range(run.rng.randint(1, k + 1)):
            p = Sequence("path", mask(chans))
            for _ in range(run.rng.randint(1, 2)):
                ch = run.rng.choice(chans)
                shape = run.rng.choice([(n,), (n,), (), (1,)])
                base = run.duration(ch)
                values = base + 8 * np.array([run.rng.randint(0, 300) for _ in range(int(np.prod(shape)))])
                run.add(p, Wait("w", mask([ch]), ns(values.reshape(shape))))
            if run.sync(p):
                run.add(f, p)
        if run.step([f], f.sync_paths):
            run.add(main, f)
        run.sync(main)
        if run.rng.random() < 0.5:
            run.add(main, run.event(run.rng.choice(chans)))
            run.sync(main)
    run.export(main, msgpack=run.rng.random() < 0.3)


def change_after_add(run):
    """Setters, additions and synchronisations on elements after they were added to a
    sequence: refused with nothing changed, or reaching clock and document alike."""
    chans = sorted({1, 2} | set(run.rng.sample(CHANNELS, 1)))
    main, _ = main_sequence(run, chans)
    sub = run.sub(chans)
    loop = run.loop(chans, 2)
    rf = SingleToneRFEvent("rf", mask([2]), *run.tone, ns(2000))
    twin = SingleToneRFEvent("twin", mask([2]), *run.tone, ns(2000))   # equal to rf: filed as one
    paths = [run.path(chans, [(1, 800)]), run.path(chans, [(1, 1600)])]
    fork = ConditionalSequence([{"readout_channel": 0, "state": 1}] * 2, "fork", mask(chans))
    for p in paths:
        fork += p
    fork.sync_paths()
    for element in (sub, loop, rf, twin):
        run.add(main, element)
    run.sync(main)
    holders = [main, sub, loop, rf, twin, fork] + paths
    changes = [
        lambda: sub.__add__(run.event(run.rng.choice(chans))),
        sub.sync,
        lambda: sub.advance_time(ns(8 * run.rng.randint(10, 200))),
        lambda: loop.__add__(run.event(run.rng.choice(chans))),
        loop.sync,
        lambda: rf.set_slope_time(ns(8 * run.rng.randint(1, 20))),
        lambda: twin.set_slope_time(ns(8 * run.rng.randint(1, 20))),
        lambda: paths[0].__add__(run.event(1)),
        paths[0].sync,
        lambda: fork.__add__(run.path(chans, [(1, 400)])),
        fork.sync_paths,
    ]
    if run.rng.random() < 0.5:
        run.add(main, fork)
    for _ in range(run.rng.randint(2, 5)):
        run.step(holders, run.rng.choice(changes))
    run.export(main)


def reexport(run):
    """An export, a change of the main sequence, and another export: the new document holds
    what the clock counts now."""
    main, chans = main_sequence(run)
    run.add(main, run.event(run.rng.choice(chans)))
    for _ in range(run.rng.randint(1, 3)):
        run.export(main)
        for _ in range(run.rng.randint(1, 3)):
            if run.rng.random() < 0.7:
                run.add(main, run.event(run.rng.choice(chans)))
            else:
                run.add(main, run.sub(chans))
        run.sync(main)
    run.export(main, msgpack=True)


def shot_lengths(run):
    """Per-shot values whose lengths may not fit: the tone values of one event, the times of
    one channel and of several, and the elements of loop bodies (events, sub-sequences with a
    tone scan, nested loops) whose last axis is the loop's count, 1, or neither. What does not
    fit is refused when it is given and changes nothing; what is taken synchronises and
    exports as the clock counts."""
    main, chans = main_sequence(run)
    n = run.rng.randint(1, 4)

    def shot_time(ch, shape):
        return ns(run.duration(ch) + 8 * np.arange(int(np.prod(shape))).reshape(shape))

    # Shapes whose flat form in a written document reads as they are meant: the written forms
    # lose the shapes, and a reader aligns flat values on their trailing axes, so values that
    # meet only through the leading-axis reading of one channel's addition, or an array of a
    # last axis of 1 beside others in a loop, are not generated here (test_per_shot checks
    # them in the dictionary, which keeps the shapes). Two axes appear in nested loops only.
    def shape(last):
        return run.rng.choice([(last,), (last,), (1,)])

    def element(ch, last):
        """An event on `ch` whose values have `last` entries along their last axis: a wait,
        or on a DDS channel a pulse whose frequency scan may not fit its time."""
        if ch in DDS and run.rng.random() < 0.5:
            freq = Freq(100 + np.arange(last), Units.MHz)
            t = shot_time(ch, run.rng.choice([(last,), (1,), (last + 1,)]))
            try:
                return SingleToneRFEvent("scan", mask([ch]), freq, Phase(0, Units.degree), Amp(20, Units.percent), t)
            except ValueError:
                return Wait("w", mask([ch]), shot_time(ch, (last,)))
        return Wait("w", mask([ch]), shot_time(ch, shape(last)))

    for _ in range(run.rng.randint(4, 10)):
        r = run.rng.random()
        ch = run.rng.choice(chans)
        if r < 0.3:
            run.add(main, element(ch, run.rng.choice([n, n + 1])))
        elif r < 0.65:
            count = run.rng.choice([1, n, n + 1])
            body = LoopSequence(count, "loop", mask(chans))
            for _ in range(run.rng.randint(1, 3)):
                c = run.rng.choice(chans)
                last = run.rng.choice([count, 1, count + 1])
                if run.rng.random() < 0.3:
                    sub = Sequence("sub", mask([c]))
                    sub += element(c, last)
                    sub.sync()
                    run.add(body, sub)
                else:
                    run.add(body, element(c, last))
            if run.sync(body):
                run.add(main, body)
        elif r < 0.8:
            m = run.rng.choice([n, n + 1])
            inner = LoopSequence(n, "inner", mask([ch]))
            inner += Wait("w", mask([ch]), shot_time(ch, (m, n)))
            inner.sync()
            outer = LoopSequence(run.rng.choice([m, m + 1]), "outer", mask([ch]))
            if run.add(outer, inner) and run.sync(outer):
                run.add(main, outer)
        else:
            run.sync(main)
    run.export(main, msgpack=run.rng.random() < 0.3)


def history(run):
    """The same experiment built alone and after unrelated objects of equal content, built
    another way (without a channel mask, so that a channel joins with an automatic wait where
    the experiment's own gets a synchronisation's wait of equal content, and its clock holds
    its channels in another order) and never used: the same outcome and the same document."""
    seed = run.rng.random()
    chans = sorted({1} | set(run.rng.sample(CHANNELS, run.rng.randint(1, 3))))

    def experiment(shadows):
        rng = random.Random(seed)
        templates = []
        for _ in range(rng.randint(1, 3)):
            steps = []
            for _ in range(rng.randint(1, 4)):
                ch = rng.choice(chans)
                base = 8 * rng.randint(162, 300) if ch in DDS else 8 * rng.randint(10, 150)
                k = rng.choice([0, 0, 1, 2, 3])
                steps.append((ch, base if k == 0 else [base + 8 * rng.choice([0, 0, 10]) * i for i in range(k)]))
            templates.append((steps, [rng.random() < 0.5 for _ in steps]))

        def build(template, masked, cls=Sequence, **kw):
            steps, syncs = template
            s = cls(**kw, name="x", ch_mask=mask({ch for ch, _ in steps}) if masked else ChannelMask())
            for (ch, t), between in zip(steps, syncs):
                s += Wait("w", mask([ch]), ns(t))
                if between:
                    s.sync()
            s.sync()
            return s

        def own(template, cls=Sequence, **kw):
            return build(template, True, cls, **kw)

        other = random.Random(seed + 1)   # the shadows' own choices leave the experiment's alone

        def shadow(template, cls=Sequence, **kw):
            return build(template, False, cls, **kw)

        outcome = []
        try:
            if shadows:
                unused = Sequence("unused", mask(chans))
                for steps in templates:
                    try:
                        unused += shadow(steps)
                        unused += shadow(steps, LoopSequence, iterations=other.choice([1, 2, 3]))
                        unused.sync()
                    except REFUSED:
                        pass
            main = Sequence("main", mask(chans))
            for steps in templates:
                kind = rng.random()
                if kind < 0.4:
                    main += own(steps)
                elif kind < 0.7:
                    main += own(steps, LoopSequence, iterations=rng.choice([1, 2, 3]))
                else:
                    fork = ConditionalSequence([{"readout_channel": 0, "state": 1}], "fork", mask(chans))
                    fork += own(steps)
                    fork += own(rng.choice(templates))
                    fork.sync_paths()
                    outcome.append(repr(fork.get_time()._value))
                    main += fork
                main.sync()
            outcome.append(repr(main.get_time()._value))
            outcome.append(resolved(main.get_main_dict(None)))
        except REFUSED as e:
            outcome.append(f"{type(e).__name__}: {e}")
        return outcome

    level = logging.getLogger("velmarin_sequence_generator.base.jsonexportable").level
    set_form(False)
    try:
        alone = experiment(False)
        empty_registries()
        assert experiment(True) == alone
    finally:
        logging.getLogger("velmarin_sequence_generator.base.jsonexportable").setLevel(level)


def exported_subsequences(run):
    """Sub-sequences (some on DDS channels alone) exported on their own before they are added,
    after they were added (final by then) and after the experiment's export, then the
    experiment again."""
    main, chans = main_sequence(run)
    subs = [run.sub(chans if run.rng.random() < 0.5 else DDS) for _ in range(run.rng.randint(2, 4))]
    for s in subs:
        if run.rng.random() < 0.5:
            run.export_alone(s, [main] + subs)
        run.add(main, s)
        if run.rng.random() < 0.4:
            run.export_alone(s, [main] + subs)
        run.sync(main)
        if run.rng.random() < 0.3:
            run.add(main, run.event(run.rng.choice(chans)))
    run.export(main)
    for s in run.rng.sample(subs, run.rng.randint(1, len(subs))):
        run.export_alone(s, [main] + subs)
    run.export(main, msgpack=True)


def header_of(doc_header):
    return None if doc_header is None else (doc_header["shots"], doc_header["run"])


def header_change(run):
    """Exports of one experiment with other headers and without one, between changes of it:
    another header changes the header alone (same numbering, same entries); no header keeps
    the one before; a change makes the document afresh with the last header."""
    main, chans = main_sequence(run)
    for _ in range(run.rng.randint(2, 6)):
        run.add(main, run.event(run.rng.choice(chans)) if run.rng.random() < 0.7 else run.sub(chans))
    run.sync(main)
    headers = []
    for i in range(3):
        h = Header()
        h.set_shots(run.rng.randint(1, 1000))
        h.add_field("run", i)
        headers.append(h)
    last = previous = None
    for step in range(run.rng.randint(3, 7)):
        changed = step and run.rng.random() < 0.25
        if changed:
            run.add(main, run.event(run.rng.choice(chans)))
            run.sync(main)
        h = run.rng.choice(headers + [None])
        if run.rng.random() < 0.3:
            main.save_to_msgpack_file(str(run.file), h)
            doc = msgpack.unpackb(run.file.read_bytes())
        else:
            doc = json.loads(main.get_json_string(h))
        last = h if h is not None else last
        assert header_of(doc["header"]) == (None if last is None else (last._shots, last._user_content["run"]))
        if previous is not None and not changed:
            assert {k: doc[k] for k in KEYS[1:]} == {k: previous[k] for k in KEYS[1:]}
        check_export(main, h)
        previous = doc


CATEGORIES = {f.__name__: f for f in (baseline, equal_paths, shared_elements, held_paths, masked_sync, loop_paths, per_shot,
                                      narrow_paths, per_shot_paths, shot_lengths, change_after_add, reexport,
                                      history, exported_subsequences, header_change)}


@pytest.mark.parametrize("seed", range(24))
@pytest.mark.parametrize("category", CATEGORIES)
def test_generated_experiments(world, tmp_path, category, seed):
    if category in KNOWN_FAULTS:
        pytest.skip(f"known fault: {category}")
    rng = random.Random(f"{category}/{seed}")
    for _ in range(EXPERIMENTS):
        empty_registries()
        CATEGORIES[category](Run(rng, tmp_path))
