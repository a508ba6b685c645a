"""A module's functions read its globals at each use, as Python code does: a global rebound
or deleted after earlier calls is seen at the next call, a name the module no longer holds
is found in the builtins, and one found in neither is a NameError."""

import builtins

import numpy as np
import pytest

from velmarin_sequence_generator.base import header as vheader
from velmarin_sequence_generator.hardware import device as vdevice
from velmarin_sequence_generator.hardware import hardware as vhardware
from velmarin_sequence_generator.hardware import readout as vreadout
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter import parameter as vparameter
from velmarin_sequence_generator.parameter import spline_parameter as vspline
from velmarin_sequence_generator.utils import logging as vlog
from velmarin_sequence_generator.utils import utils as vutils


class Reached(Exception):
    """Raised by a stand-in global when the code under test uses it."""


class StandIn:
    def __getattr__(self, name):
        raise Reached(name)

    def __call__(self, *args, **kwargs):
        raise Reached("call")


CASES = [
    (vutils, "np", lambda: vutils.is_not_sparse({0, 1, 2})),
    (vutils, "logger", lambda: vutils.error_if_false(False, "x")),
    (vlog, "sys", lambda: vlog.DefaultFormatter(use_colors=False).should_use_colors()),
    (vheader, "System", lambda: vheader.Header().to_json()),
    (vreadout, "ChannelMask", lambda: vreadout.Readout()),
    (vhardware, "ChannelMask", lambda: vhardware.DIOHardware()),
    (vdevice, "ChannelMask", lambda: vdevice.TESKARDRack("rack", vdevice.DeviceRole.MAIN)),
    (vparameter, "Units", lambda: vparameter.Time.maximum(vparameter.Time(8, Units.ns), vparameter.Time(16, Units.ns))),
    (vspline, "hashlib", lambda: vspline.SplineParameter._generate_cache_key(np.zeros((2, 1)), np.array([0.0, 1e-6]))),
]


@pytest.fixture
def namespaces_kept():
    """Puts back what the test changed in the modules' namespaces, in its place (names that
    other tests expect in their order); names bound meanwhile stay."""
    saved = [(vars(m), dict(vars(m))) for m, _, _ in CASES]
    yield
    for namespace, before in saved:
        now = dict(namespace)
        namespace.clear()
        namespace.update(before)
        namespace.update((k, v) for k, v in now.items() if k not in before)


@pytest.mark.parametrize("module, name, call", CASES, ids=[f"{m.__name__.rsplit('.', 1)[1]}.{n}" for m, n, _ in CASES])
def test_a_global_is_read_at_each_use(monkeypatch, namespaces_kept, module, name, call):
    kept = getattr(module, name)
    call()
    call()
    setattr(module, name, StandIn())
    with pytest.raises(Reached):
        call()
    delattr(module, name)
    monkeypatch.setattr(builtins, name, StandIn(), raising=False)
    with pytest.raises(Reached):
        call()
    monkeypatch.delattr(builtins, name)
    with pytest.raises(NameError) as info:
        call()
    assert str(info.value) == f"name '{name}' is not defined"
    setattr(module, name, kept)
    call()
