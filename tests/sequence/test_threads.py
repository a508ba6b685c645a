"""Threads that build and export sequences of their own at once: the registries are shared by
the whole process, and every document still holds exactly what its sequence holds."""

import json
import sys
import threading

from export_support import build, check_document
from velmarin_sequence_generator import (
    Amp, ChannelMask, DIOEvent, Freq, Phase, Sequence, SingleToneRFEvent, Time, Units,
)

EXPORTS = 300


def experiment(i, dio, dds):
    cool = Sequence("cool")
    cool += DIOEvent("on", ChannelMask([dio]), Time(1 + i % 3, Units.us), 1)
    cool += SingleToneRFEvent("rf", ChannelMask([dds]), Freq(100 + i % 5, Units.MHz), Phase(0, Units.rad),
                              Amp(10, Units.percent), Time(4, Units.us))
    cool.sync()
    main = Sequence(f"m{i}")
    main += cool
    main += DIOEvent("off", ChannelMask([dio]), Time(1, Units.us), 0)
    main.sync()
    return main


def test_two_threads_export_whole_documents(system):
    build(system, racks=2)
    lanes = [(1, 2), (8, 9)]  # (DIO channel, DDS channel) of each rack
    assert all(system.get_hw_from_ch_mask(ChannelMask([ch])) for lane in lanes for ch in lane)
    expected_events = [len(json.loads(experiment(i, *lanes[0]).get_json_string(None))["event"]) for i in range(15)]
    results = [[], []]
    errors = []
    start = threading.Barrier(2)

    def work(lane):
        try:
            start.wait()
            for i in range(EXPORTS):
                main = experiment(i, *lanes[lane])
                results[lane].append((main, main.get_time()._value, json.loads(main.get_json_string(None))))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(lane,)) for lane in (0, 1)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert errors == []
    for lane, (dio, dds) in enumerate(lanes):
        assert len(results[lane]) == EXPORTS
        for i, (main, duration, doc) in enumerate(results[lane]):
            assert len(doc["event"]) == expected_events[i % 15] and len(doc["sequence"]) == 2
            assert {ch for e in doc["event"] for ch in e["ch_mask"]} == {dio, dds}
            assert set(check_document(doc, duration)) == {dio, dds}


class HeldTime(Time):
    """A time whose hash, asked while it is being registered, waits until it is let go."""

    armed = False
    entered = None
    let_go = None

    def __hash__(self):
        if self.armed:
            self.entered.set()
            self.let_go.wait(10)
        return super().__hash__()


def test_a_registration_waits_for_one_another_thread_holds(system):
    first, second = HeldTime(1, Units.us), Time(2, Units.us)
    first.entered, first.let_go = threading.Event(), threading.Event()
    first.armed = True
    second_ready = threading.Event()
    errors = []

    def register(obj, ready=None):
        try:
            if ready:
                ready.set()
            obj.register()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    holder = threading.Thread(target=register, args=(first,))
    holder.start()
    assert first.entered.wait(10)
    waiter = threading.Thread(target=register, args=(second, second_ready))
    waiter.start()
    assert second_ready.wait(10)
    waiter.join(0.2)  # it cannot finish while the first registration holds the lock
    assert waiter.is_alive()
    first.let_go.set()
    holder.join(10)
    waiter.join(10)
    first.armed = False
    assert errors == [] and not holder.is_alive() and not waiter.is_alive()
    assert 0 <= first._idx < second._idx
    assert Time._instances[first._idx] is first and Time._instances[second._idx] is second
