"""Event construction takes shortcuts for the package's own classes; what a script changes on
those classes, in the system's lookup cache or in the configuration is seen by the next event."""

import numpy as np
import pytest

from event_support import DDS, DIO, ch, ns, tone
from velmarin_sequence_generator import ChannelMask, DIOEvent, Event, Freq, SingleToneRFEvent, Units
from velmarin_sequence_generator.base.configuration import Configuration

SINGLE = "Channel Mask for an event must be a single channel!"


def rf(channel, freq_mhz=110.0, amp_percent=40.0):
    return SingleToneRFEvent("rf", ch(channel), *tone(freq_mhz, 0.0, amp_percent), ns(2400.0))


MAKERS = [
    lambda: Event("e", ch(DIO), ns(1.0e3)),
    lambda: DIOEvent("d", ch(DIO), ns(1.0e3), 1),
    lambda: rf(DDS[0]),
]


@pytest.mark.parametrize("make", MAKERS, ids=["Event", "DIOEvent", "SingleToneRFEvent"])
def test_a_replaced_single_channel_test_of_the_mask_class_decides(system, monkeypatch, make):
    make()
    monkeypatch.setattr(ChannelMask, "is_single_channel", lambda self: False)
    with pytest.raises(ValueError, match=SINGLE):
        make()
    monkeypatch.undo()
    make()


@pytest.mark.parametrize("value, tracked", [(True, True), (False, False), (1, True), (0, False), ("", False),
                                            ("on", True), (None, False), (np.bool_(False), False),
                                            (np.bool_(True), True)])
def test_the_post_time_switch_is_read_at_each_construction(system, value, tracked):
    Configuration().check_post_time = value
    for make in MAKERS:
        assert hasattr(make(), "_post_time") is tracked
    Configuration().check_post_time = True
    assert all(make()._post_time is None for make in MAKERS)


def test_a_changed_family_key_of_a_parameter_class_is_seen(system):
    class SlotFreq(Freq):
        __slots__ = ()

    _, phase, amp = tone(110.0, 0.0, 40.0)
    SingleToneRFEvent("rf", ch(DDS[0]), SlotFreq(110, Units.MHz), phase, amp, ns(2400.0))
    SlotFreq.typename = "amp"
    with pytest.raises(TypeError) as exc:
        SingleToneRFEvent("rf", ch(DDS[0]), SlotFreq(110, Units.MHz), phase, amp, ns(2400.0))
    assert str(exc.value) == ("SingleToneRFEvent argument 'freq' expects a frequency parameter, "
                              "not an amplitude parameter (SlotFreq)!")
    del SlotFreq.typename
    SingleToneRFEvent("rf", ch(DDS[0]), SlotFreq(110, Units.MHz), phase, amp, ns(2400.0))


def test_events_check_against_what_the_lookup_cache_holds_now(system):
    dds = system.get_hw_from_ch_mask(ch(DDS[0]))[0]
    rf(DDS[0])
    with pytest.raises(ValueError, match="Frequency"):
        rf(DDS[0], freq_mhz=450.0)
    system._hw_cache[(DDS[0],)] = []  # no hardware behind the channel: nothing to check
    rf(DDS[0], freq_mhz=450.0)
    system._hw_cache = {(DDS[0],): [dds]}
    with pytest.raises(ValueError, match="Frequency"):
        rf(DDS[0], freq_mhz=450.0)
    system.get_hw_from_ch_mask(ch(DDS[0])).clear()  # the list handed out is the cache's own
    rf(DDS[0], freq_mhz=450.0)
    system._hw_cache.clear()
    with pytest.raises(ValueError, match="Frequency"):
        rf(DDS[0], freq_mhz=450.0)


@pytest.mark.parametrize("amp_percent, word, checked", [(0.0, 0, False), (1.0e-3, 0, False), (0.01, 2, True),
                                                       (100.0, 16383, True)])
def test_an_amplitude_word_of_zero_skips_the_tone_checks(system, amp_percent, word, checked):
    """The amplitude's machine word decides: a value that rounds to word 0 keeps the RF off."""
    assert tone(110.0, 0.0, amp_percent)[2]._value == word
    if checked:
        with pytest.raises(ValueError, match="Frequency"):
            rf(DDS[0], freq_mhz=450.0, amp_percent=amp_percent)
    else:
        rf(DDS[0], freq_mhz=450.0, amp_percent=amp_percent)
