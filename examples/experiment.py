"""A realistic experiment, importable by the demo and the benchmark.

The hardware is a rack with digital I/O, DDS cards (slot 1, with their ADCs) and a quench
card (slot 2), next to an asynchronous Fastino rack. Each shot of the experiment cools the
ion, scans a probe pulse whose length changes from iteration to iteration of a loop,
detects with the PMT and decides on the result; the main sequence ends with a fork on the
readout result.
"""

from types import SimpleNamespace

import numpy as np

from velmarin_sequence_generator import (
    Amp, ChannelMask, ConditionalSequence, DDSHardware, DeviceRole, DIOEvent, DIOHardware, Discriminator,
    DiscriminatorType, FastinoRack, Freq, LoopSequence, Phase, PopPMTFIFO, QuenchHardware,
    ReadoutPostprocessingMethod, Sequence, SingleToneRFEvent, System, TESKARDRack, Time, Units, Wait,
)
from velmarin_sequence_generator.hardware.readout import PlotWindowType

us, MHz, percent, degree = Units.us, Units.MHz, Units.percent, Units.degree


def declare_hardware():
    """Declares and builds the system and its readout layout; returns the channels used."""
    system = System()
    system.clear()
    rack = TESKARDRack("main", DeviceRole.MAIN)
    rack.add_dds_cards([1])
    rack.add_quench_cards([2])
    system.add_device(rack)
    system.add_device(FastinoRack("voltages", 1, DeviceRole.SUBORDINATE, is_async=True))
    system.build()

    readout = system.readout
    counts = readout.create_plot_window("counts")
    histogram = readout.create_plot_window("photons", PlotWindowType.HISTOGRAM)
    dds = rack[DDSHardware]
    return SimpleNamespace(
        system=system,
        shutter=rack[DIOHardware].channel(),
        cool=dds.channel(0, slot=1),
        probe=dds.channel(1, slot=1),
        detect=dds.channel(2, slot=1),
        pmt=readout.create_pmt_channel("pmt", 0, timestamp=True),
        photons=readout.create_shot_channel("photons", histogram),
        bright=readout.create_readout_channel("bright", counts, ReadoutPostprocessingMethod.AVERAGE),
        quench=rack[QuenchHardware],
    )


def pulse(name, ch, freq, amp, time):
    return SingleToneRFEvent(name, ch, Freq(freq, MHz), Phase(0, degree), Amp(amp, percent), time)


def shot(hw, index, scan_lengths):
    """One shot: cooling, a loop over the probe lengths, detection."""
    seq = Sequence(f"shot{index}")

    cooling = Sequence("cooling")
    cooling += DIOEvent("shutter open", hw.shutter, Time(20, us), 1)
    cooling += pulse("doppler", hw.cool, 110.0, 40.0, Time(20, us))
    cooling.sync()
    seq += cooling
    seq.sync()

    scan = LoopSequence(len(scan_lengths), "scan")
    body = Sequence("probe")
    body += pulse("probe", hw.probe, 200.0 + 0.001 * index, 25.0, Time(scan_lengths, us))
    body += DIOEvent("shutter closed", hw.shutter, Time(scan_lengths, us), 0)
    body.sync()
    scan += body
    scan.sync()
    seq += scan
    seq.sync()

    detection = Sequence("detection")
    detection += DIOEvent("gate", hw.shutter, Time(100, us), 1)
    detection += pulse("detect", hw.detect, 150.0, 60.0, Time(100, us))
    detection += PopPMTFIFO("count", hw.pmt, hw.photons)
    detection += Discriminator("threshold", DiscriminatorType.THRESHOLD, hw.bright, {"threshold": 3})
    detection.sync()
    seq += detection
    seq.sync()
    return seq


def experiment(hw, shots=3, points=5):
    """The main sequence: `shots` shots, each with a scan of `points` probe lengths, then a
    fork on the last detection (repump when bright, nothing else when dark)."""
    main = Sequence("experiment")
    lengths = np.linspace(2.0, 10.0, points)
    for i in range(shots):
        main += shot(hw, i, lengths)
        main.sync()

    channels = main._ch_mask
    bright = Sequence("bright", channels)
    bright += pulse("repump", hw.cool, 105.0, 50.0, Time(30, us))
    bright += DIOEvent("repump shutter", hw.shutter, Time(30, us), 1)
    bright.sync()
    dark = Sequence("dark", channels)
    for ch in (hw.shutter, hw.cool, hw.probe, hw.detect):
        dark += Wait("hold", ch, Time(5, us))
    dark.sync()
    fork = ConditionalSequence([{"readout_channel": hw.bright._index, "state": 1},
                                {"readout_channel": hw.bright._index, "state": 0}], "decide", channels)
    fork += bright
    fork += dark
    fork.sync_paths()
    main += fork
    main.sync()
    return main


def count_events(seq, seen=None):
    """The events a sequence holds, each object once."""
    from velmarin_sequence_generator import Event

    seen = set() if seen is None else seen
    for child in seq._sequences:
        if id(child) in seen:
            continue
        seen.add(id(child))
        if not isinstance(child, Event):
            count_events(child, seen)
    return sum(1 for _ in seen)


__all__ = ["declare_hardware", "experiment", "shot", "ChannelMask"]
