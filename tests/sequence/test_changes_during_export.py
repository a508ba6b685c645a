"""Code that runs during an export (an override the export calls, a finalizer that a garbage
collection runs inside it) cannot change what the document refers to: emptying a registry
family, clearing the system and replacing its readout are refused until the export has made its
document, and filing a new object once the export numbers what it files. The export completes
with the document it makes without them; a finalizer's refusal is reported as unraisable."""

import gc
import json
import sys
import threading

import pytest

from export_support import DIO, build, check_references
from velmarin_sequence_generator import ChannelMask, DIOEvent, Event, Header, Sequence, System, Time, Units, Wait


def refusal(what, call):
    return f"Cannot {what} while an export is in progress ({call} was called from code that an export runs)"


# What a finalizer does, and how an export in progress refuses it.
ACTIONS = {
    "Event.clear()": (lambda: Event.clear(), refusal("clear the registry family Event ('event')", "Event.clear()")),
    "Wait.clear()": (lambda: Wait.clear(), refusal("clear the registry family Event ('event')", "Wait.clear()")),
    "Sequence.clear()": (lambda: Sequence.clear(),
                         refusal("clear the registry family Sequence ('sequence')", "Sequence.clear()")),
    "Time.clear()": (lambda: Time.clear(), refusal("clear the registry family Time ('time')", "Time.clear()")),
    "System().clear()": (lambda: System().clear(), refusal("clear the system", "System().clear()")),
    "System().clear_readout()": (lambda: System().clear_readout(),
                                 refusal("replace the system's readout", "System().clear_readout()")),
    "register a new object": (lambda: Sequence("late").register(),
                              refusal("register a new Sequence 'late'", "register()")),
}


class Finalized:
    """Garbage as soon as it is made (it refers to itself): its finalizer runs the action at the
    next collection."""

    def __init__(self, action):
        self.action = action
        self.itself = self

    def __del__(self):
        ACTIONS[self.action][0]()


class Probe(DIOEvent):
    """An event whose override named by `trigger` (once) makes such garbage and collects it."""

    trigger = None  # (override, action)

    def fire(self, override):
        if Probe.trigger and Probe.trigger[0] == override:
            action = Probe.trigger[1]
            Probe.trigger = None
            Finalized(action)
            gc.collect()

    def mark(self):
        self.fire("mark")
        return super().mark()

    def to_json(self):
        self.fire("to_json")
        return super().to_json()

    def to_json_member(self):
        self.fire("to_json_member")
        return super().to_json_member()


def experiment(probe=Probe):
    main = Sequence("m")
    main += DIOEvent("first", ChannelMask([DIO]), Time(1, Units.us), 1)
    inner = Sequence("inner")
    inner += probe("probe", ChannelMask([DIO]), Time(2, Units.us), 0)
    inner += DIOEvent("last", ChannelMask([DIO]), Time(3, Units.us), 1)
    inner.sync()
    main += inner
    main.sync()
    return main


@pytest.fixture
def unraisable(monkeypatch):
    """The messages of the exceptions that the interpreter reports as unraisable."""
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((type(u.exc_value), str(u.exc_value))))
    return reported


@pytest.mark.parametrize("override", ["mark", "to_json", "to_json_member"])
@pytest.mark.parametrize("action", list(ACTIONS))
def test_a_finalizer_run_by_an_export_cannot_change_what_its_document_refers_to(layout, unraisable, override,
                                                                              action):
    expected = json.loads(experiment().get_json_string(Header()))
    build(System())  # the readout layout again, which the export replaced
    Probe.trigger = (override, action)
    try:
        text = experiment().get_json_string(Header())
    finally:
        Probe.trigger = None
    # Marking comes before the export numbers what it files: a new object filed then is not
    # reached, and the clean-up removes it.
    allowed = action == "register a new object" and override == "mark"
    assert unraisable == ([] if allowed else [(RuntimeError, ACTIONS[action][1])])
    doc = json.loads(text)
    assert doc == expected and len(doc["event"]) == 3
    check_references(doc)


class Failing(DIOEvent):
    def to_json(self):
        raise ValueError("no entry")


@pytest.mark.parametrize("probe", [Probe, Failing], ids=["completed", "failed"])
@pytest.mark.parametrize("action", list(ACTIONS))
def test_the_same_calls_are_done_once_an_export_is_over(layout, unraisable, probe, action):
    main = experiment(probe)
    try:
        main.get_json_string(Header())
    except ValueError:
        assert probe is Failing
    Finalized(action)
    gc.collect()
    assert unraisable == []


LOW_THRESHOLD = """
import gc, json, sys
sys.path.insert(0, "tests")
from export_support import DIO, DDS, build, check_references
from velmarin_sequence_generator import *

system = System()
build(system)

class Main(Sequence):
    __slots__ = ()
    arms = False

    def mark(self):
        global armed
        if self.arms:
            armed = True
            Finalized()
        return super().mark()

def experiment():
    main = Main("m")
    for i in range(12):
        inner = Sequence(f"inner{i}")
        inner += DIOEvent(f"on{i}", ChannelMask([DIO]), Time(1 + i, Units.us), 1)
        inner += SingleToneRFEvent(f"rf{i}", ChannelMask([DDS[0]]), Freq(100 + i, Units.MHz), Phase(0, Units.rad),
                                   Amp(10, Units.percent), Time(2, Units.us))
        inner.sync()
        main += inner
    main.sync()
    return main

expected = json.loads(experiment().get_json_string(Header()))
build(system)

armed = False
refused = []
sys.unraisablehook = lambda u: refused.append(f"{type(u.exc_value).__name__}: {u.exc_value}")

class Finalized:
    # Garbage at once; each one freed while the export runs makes the next one.
    def __init__(self):
        self.itself = self

    def __del__(self):
        if armed:
            Finalized()
            ACTION

main = experiment()
Main.arms = True
gc.set_threshold(5)
text = main.get_json_string(Header())
armed = False
gc.set_threshold(2000)
gc.collect()
doc = json.loads(text)
print(doc == expected, check_references(doc), len(doc["event"]), len(refused) > 0)
print(sorted(set(refused)))
"""


@pytest.mark.parametrize("action", [a for a in ACTIONS if a != "Wait.clear()"])
def test_finalizers_freed_by_collections_inside_an_export(run_snippet, action):
    # Collections fire every few allocations; from the main sequence's marking on, every one
    # runs a finalizer of the action.
    statement = {"register a new object": "Sequence('late').register()"}.get(action, action)
    out = run_snippet(LOW_THRESHOLD.replace("ACTION", statement))
    lines = out.stdout.splitlines()
    assert lines[0] == "True 122 37 True"
    assert lines[1] == str(["RuntimeError: " + ACTIONS[action][1]])


@pytest.mark.parametrize("action", ["Event.clear()", "System().clear_readout()"])
def test_another_thread_waits_until_the_export_is_done(layout, action):
    # The refusal is for code that the export runs: another thread's call waits for the
    # export, then is done.
    entered, let_go, ready = threading.Event(), threading.Event(), threading.Event()
    results, errors = [], []

    class Held(Probe):
        holds = False

        def to_json(self):
            if self.holds:
                entered.set()
                let_go.wait(10)
            return super().to_json()

    expected = json.loads(experiment(Held).get_json_string(Header()))
    build(System())
    Held.holds = True

    def export():
        try:
            main = experiment(Held)
            results.append(json.loads(main.get_json_string(Header())))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def act():
        try:
            ready.set()
            ACTIONS[action][0]()
            results.append(action)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    exporter = threading.Thread(target=export)
    exporter.start()
    assert entered.wait(10)
    other = threading.Thread(target=act)
    other.start()
    assert ready.wait(10)
    other.join(0.2)  # it cannot finish while the export holds the lock
    assert other.is_alive()
    let_go.set()
    exporter.join(10)
    other.join(10)
    assert errors == [] and results == [expected, action]
