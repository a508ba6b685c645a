"""Benchmarks of the sequence generator; run with `make bench`. Reports figures only."""

import logging
import statistics
import subprocess
import sys
import time
import timeit

import numpy as np


def import_time(repeats: int = 5) -> float:
    """Wall time of a first package import in a fresh interpreter, in milliseconds."""
    code = "import time; t = time.perf_counter(); import velmarin_sequence_generator; print(time.perf_counter() - t)"
    runs = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout)
            for _ in range(repeats)]
    return statistics.median(runs) * 1e3


def per_call_us(func, number: int) -> float:
    """Best of three runs, in microseconds per call."""
    return min(timeit.repeat(func, number=number, repeat=3)) / number * 1e6


def main() -> None:
    t0 = time.perf_counter()
    print(f"package import: {import_time():.1f} ms (median of 5 fresh interpreters)")

    import velmarin_sequence_generator  # noqa: F401
    from velmarin_sequence_generator import ChannelMask, DDSHardware, Units
    from velmarin_sequence_generator.base.jsonexportable import JSONexportable

    # Figures without log output: records are neither formatted nor written.
    logging.getLogger("velmarin_sequence_generator").setLevel(logging.WARNING)

    n = 20_000
    hw = DDSHardware(slots=[])
    hw._max_cache_size = 10 * n
    value = np.array(100.0)
    hw.to_freq(value, Units.MHz)
    print(f"to_freq, cache hit:  {per_call_us(lambda: hw.to_freq(value, Units.MHz), n):.2f} us")
    fresh = iter([np.array(i * 1e-3) for i in range(4 * n)])
    print(f"to_freq, cache miss: {per_call_us(lambda: hw.to_freq(next(fresh), Units.MHz), n):.2f} us")
    t = np.array(1000.0)
    print(f"to_time, cache hit:  {per_call_us(lambda: hw.to_time(t, Units.ns), n):.2f} us")
    fresh_t = iter([np.array(i * 8.0 + 3.0) for i in range(4 * n)])
    print(f"to_time, cache miss: {per_call_us(lambda: hw.to_time(next(fresh_t), Units.ns), n):.2f} us")
    # As the parameters call them: the unit (and for times the value) by keyword.
    print(f"to_freq, hit, unit=: {per_call_us(lambda: hw.to_freq(value, unit=Units.MHz), n):.2f} us")
    print(f"to_freq, hit, kw:    {per_call_us(lambda: hw.to_freq(value=value, unit=Units.MHz), n):.2f} us")
    print(f"to_time, hit, kw:    {per_call_us(lambda: hw.to_time(value=t, unit=Units.ns), n):.2f} us")
    word = hw.to_freq(value, Units.MHz)
    print(f"check_freq:          {per_call_us(lambda: hw.check_freq(word, Units.MHz), n):.2f} us")
    amp = hw.to_amp(np.array(50.0), Units.percent)
    print(f"check_amp:           {per_call_us(lambda: hw.check_amp(amp, Units.percent), n):.2f} us")
    print(f"check_phase:         {per_call_us(lambda: hw.check_phase(amp, Units.degree), n):.2f} us")
    ns = hw.to_time(np.array(2000.0), Units.ns)
    print(f"check_time, edge:    {per_call_us(lambda: hw.check_time(ns, Units.ns, edge=True), n):.2f} us")

    a, b = ChannelMask([1, 2]), ChannelMask([2, 5])
    print(f"ChannelMask([n]):    {per_call_us(lambda: ChannelMask([3]), n) * 1e3:.0f} ns")
    print(f"mask | mask:         {per_call_us(lambda: a | b, n) * 1e3:.0f} ns")

    class Tone(JSONexportable):
        typename = "tone"
        _instances = {}
        _instance_dict = {}
        __slots__ = ("freq",)

        def __init__(self, name, freq):
            super().__init__(name)
            self.freq = freq

        def content_k(self):
            return ("freq",)

        def content_v(self):
            return (self.freq,)

    tones = iter([Tone(None, i) for i in range(4 * n)])
    print(f"register, new:       {per_call_us(lambda: next(tones).register(), n):.2f} us")
    same = iter([Tone(None, 7) for _ in range(4 * n)])
    print(f"register, merged:    {per_call_us(lambda: next(same).register(), n):.2f} us")

    from velmarin_sequence_generator import DeviceRole, System, TESKARDRack

    system = System()
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    system.add_device(rack)
    system.build()
    one, three = ChannelMask([2]), ChannelMask([1, 2, 3])
    system.get_timing_constraints_from_ch_mask(one, Units.ns)
    print(f"hw of 1 channel:     {per_call_us(lambda: system.get_hw_from_ch_mask(one), n) * 1e3:.0f} ns")
    print(f"hw of 3 channels:    {per_call_us(lambda: system.get_hw_from_ch_mask(three), n) * 1e3:.0f} ns")
    timing = system.get_timing_constraints_from_ch_mask
    print(f"timing of 1 channel: {per_call_us(lambda: timing(one, Units.ns), n) * 1e3:.0f} ns")
    parameters(n)
    events(n)
    splines()
    sequences()
    print(f"total bench time: {time.perf_counter() - t0:.1f} s")


def events(n: int) -> None:
    """Creating events from fresh parameters on a built system, parameters included."""
    from velmarin_sequence_generator import (
        Amp, ChannelMask, DeviceRole, DIOEvent, Event, Freq, Phase, SingleToneRFEvent, System, TESKARDRack, Time,
        Units,
    )

    system = System()
    system.clear()
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    system.add_device(rack)
    system.build()
    dio, dds = ChannelMask([1]), ChannelMask([2])
    MHz, deg, pct, ns = Units.MHz, Units.degree, Units.percent, Units.ns

    def rf_same():
        SingleToneRFEvent("rf", dds, Freq(100.0, MHz), Phase(90.0, deg), Amp(50.0, pct), Time(2000.0, ns))

    def dio_same():
        DIOEvent("dio", dio, Time(2000.0, ns), 1)

    values = iter(range(10**9))

    def rf_new():
        i = next(values)
        SingleToneRFEvent("rf", dds, Freq(100.0 + i * 1e-3, MHz), Phase(i % 360, deg), Amp(i % 100, pct),
                          Time(2000.0 + 8 * i, ns))

    def dio_new():
        DIOEvent("dio", dio, Time(2000.0 + 8 * next(values), ns), 1)

    f, p, a, t = Freq(100.0, MHz), Phase(90.0, deg), Amp(50.0, pct), Time(2000.0, ns)

    def rf_event_only():
        SingleToneRFEvent("rf", dds, f, p, a, t)

    def params_only():
        Freq(100.0, MHz), Phase(90.0, deg), Amp(50.0, pct), Time(2000.0, ns)

    for label, func in [
        ("SingleToneRFEvent, fresh parameters of repeated values", rf_same),
        ("SingleToneRFEvent, fresh parameters of new values", rf_new),
        ("  of which the four parameters (repeated values)", params_only),
        ("  SingleToneRFEvent alone (registered parameters)", rf_event_only),
        ("DIOEvent, fresh time of a repeated value", dio_same),
        ("DIOEvent, fresh time of a new value", dio_new),
    ]:
        for family in (Event, Time, Freq, Phase, Amp):
            family.clear()
        print(f"{label + ':':58s} {per_call_us(func, n):.2f} us")
    for family in (Event, Time, Freq, Phase, Amp):
        family.clear()
    system.clear()


def splines() -> None:
    """The accumulator replay of a 10**4-tick cubic spline, with and without its cache."""
    from scipy.interpolate import CubicSpline

    from velmarin_sequence_generator.parameter.spline_parameter import SplineParameter

    cache = SplineParameter._test_ppoly_coeff_cache
    ticks = 10_000
    for segments in (1, 100):
        x = np.linspace(0.0, ticks, segments + 1)
        shape = CubicSpline(x, 60000.0 * np.sin(np.pi * x / ticks) ** 2 + 1000.0, bc_type="clamped")
        coeff = SplineParameter.ppoly_to_coeff(shape)

        def replay():
            cache.clear()
            SplineParameter.test_ppoly_coeff(coeff, shape.x, "bench")

        us = per_call_us(replay, 200)
        print(f"accumulator test, {ticks} ticks in {segments} segment(s): {us:.1f} us per spline, "
              f"{us * 1e3 / ticks:.2f} ns per tick")
    print(f"accumulator test, cached: "
          f"{per_call_us(lambda: SplineParameter.test_ppoly_coeff(coeff, shape.x, 'bench'), 20_000):.2f} us")

    # A typical amplitude ramp: a clamped cubic through 11 points 40 ns apart.
    from velmarin_sequence_generator import Amp, AmpSpline, Time, Units

    t = Time(np.arange(11) * 40.0, Units.ns)
    amp = Amp([0.0, 80.0], Units.percent)

    def shape_fn(s):
        return np.sin(np.pi / 2 * s) ** 2

    n = 2_000
    print(f"AmpSpline.generate_spline, 10 segments: "
          f"{per_call_us(lambda: AmpSpline.generate_spline(shape_fn, t, amp), n):.1f} us")
    ramp = AmpSpline.generate_spline(shape_fn, t, amp)

    def create_untested():
        cache.clear()
        AmpSpline(ramp, "ramp")

    print(f"AmpSpline(...), accumulator test run:    {per_call_us(create_untested, n):.1f} us")
    print(f"AmpSpline(...), accumulator test cached: {per_call_us(lambda: AmpSpline(ramp, 'ramp'), n):.1f} us")
    fresh = iter([AmpSpline(AmpSpline.generate_spline(shape_fn, t, Amp([0.0, 10.0 + i * 1e-2], Units.percent)))
                  for i in range(4 * n)])
    print(f"AmpSpline register, new:    {per_call_us(lambda: next(fresh).register(), n):.1f} us")
    same = iter([AmpSpline(ramp) for _ in range(4 * n)])
    print(f"AmpSpline register, merged: {per_call_us(lambda: next(same).register(), n):.1f} us")
    AmpSpline.clear()


def parameters(n: int) -> None:
    """Parameters as events make them: from single Python numbers, registered by value."""
    from velmarin_sequence_generator import Amp, Freq, Phase, Time, Units

    ns = Units.ns
    print(f"Freq(10, MHz):       {per_call_us(lambda: Freq(10.0, Units.MHz), n) * 1e3:.0f} ns")
    print(f"Phase(90, degree):   {per_call_us(lambda: Phase(90.0, Units.degree), n) * 1e3:.0f} ns")
    print(f"Amp(50, percent):    {per_call_us(lambda: Amp(50.0, Units.percent), n) * 1e3:.0f} ns")
    print(f"Time(1000, ns):      {per_call_us(lambda: Time(1000.0, ns), n) * 1e3:.0f} ns")
    print(f"Time(1.5, us, name): {per_call_us(lambda: Time(1.5, Units.us, 'pulse'), n) * 1e3:.0f} ns")
    fresh = iter([Freq(10.0 + i * 1e-3, Units.MHz) for i in range(4 * n)])
    Freq.clear()
    print(f"Freq register, new:  {per_call_us(lambda: next(fresh).register(), n) * 1e3:.0f} ns")
    Freq.clear()
    first = Freq(10.0, Units.MHz).register()
    same = iter([Freq(10.0, Units.MHz) for _ in range(4 * n)])
    print(f"Freq register, same: {per_call_us(lambda: next(same).register(), n) * 1e3:.0f} ns")
    Freq.clear()
    times = iter([Time(8.0 * (i + 1), ns) for i in range(4 * n)])
    Time.clear()
    print(f"Time register, new:  {per_call_us(lambda: next(times).register(), n) * 1e3:.0f} ns")
    Time.clear()
    a, b = Time(1000.0, ns), Time(2000.0, ns)
    print(f"Time + Time:         {per_call_us(lambda: a + b, n) * 1e3:.0f} ns")
    print(f"Time < Time:         {per_call_us(lambda: a < b, n) * 1e3:.0f} ns")
    print(f"Time.maximum:        {per_call_us(lambda: Time.maximum(a, b), n) * 1e3:.0f} ns")
    clock, step = np.zeros(8), np.float64(8.0)
    print(f"Time.add_array:      {per_call_us(lambda: Time.add_array(clock, step), n) * 1e3:.0f} ns")
    assert first._idx > 0


def sequences() -> None:
    """Adding events to a sequence and synchronising it, per call, at growing sizes: the
    cost must not grow with the children before the last synchronisation."""
    from velmarin_sequence_generator import (ChannelMask, DeviceRole, Event, Sequence, System, TESKARDRack, Time,
                                             Units, Wait)

    system = System()
    system.clear()
    system.add_device(TESKARDRack("main", DeviceRole.MAIN))
    for i in range(3):
        system.add_device(TESKARDRack(f"sub{i}", DeviceRole.SUBORDINATE))
    system.build()
    masks = [ChannelMask([c]) for c in (1, 2, 3, 4)]
    rounds = 500
    # One event per channel and a sync: in step (no wait), or with waits on three channels.
    in_step = [Wait("w", m, Time(800.0, Units.ns)) for m in masks]
    apart = [Wait("w", m, Time(800.0 + 8 * c, Units.ns)) for c, m in enumerate(masks)]
    print("sequence, 4 channels:   children   += (us)   sync in step (us)   sync with 3 waits (us)")
    for n in (10**3, 10**4, 10**5):
        Event.clear(), Time.clear(), Sequence.clear()
        waits = [Wait("w", masks[i % 4], Time(80.0 + 8 * (i % 97), Units.ns)) for i in range(n)]
        seq = Sequence("s", ChannelMask([1, 2, 3, 4]))
        t0 = time.perf_counter()
        for w in waits:
            seq += w
        add_us = (time.perf_counter() - t0) / n * 1e6
        seq.sync()
        figures = []
        for batch in (in_step, apart):
            t_sync = 0.0
            for _ in range(rounds):
                seq += batch[0]
                seq += batch[1]
                seq += batch[2]
                seq += batch[3]
                t1 = time.perf_counter()
                seq.sync()
                t_sync += time.perf_counter() - t1
            figures.append(t_sync / rounds * 1e6)
        print(f"{'':22s} {n:9d} {add_us:10.2f} {figures[0]:19.2f} {figures[1]:24.2f}")
    Event.clear(), Time.clear(), Sequence.clear()
    system.clear()


if __name__ == "__main__":
    main()
