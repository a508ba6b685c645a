"""The spline kinds: their constructors, order limits and generators."""

from types import SimpleNamespace

import numpy as np
import pytest
from scipy.interpolate import CubicSpline, PPoly

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.hardware.units import Units
from velmarin_sequence_generator.parameter.parameter import Amp, Freq, Phase, Time
from velmarin_sequence_generator.parameter.spline_parameter import (
    AmpSpline, FreqSpline, PhaseSpline, SplineParameter)

CACHE = SplineParameter._test_ppoly_coeff_cache


def values(*v, dtype=np.float64):
    """A stand-in for a parameter: the generators read only `_value`."""
    return SimpleNamespace(_value=np.array(v, dtype=dtype))


def identity(s):
    return s


def square(s):
    return s**2


LINEAR = PPoly([[0.5], [10.0]], [0.0, 20.0])
CUBIC = PPoly([[0.0], [0.0], [1.0], [100.0]], [0.0, 20.0])
QUADRATIC = PPoly([[0.0], [1.0], [100.0]], [0.0, 20.0])


# ---- constructors ----------------------------------------------------------------------

@pytest.mark.parametrize("cls", [FreqSpline, PhaseSpline, AmpSpline])
def test_forms_of_ppoly(cls):
    one = cls(LINEAR, "one")
    assert one._ppoly.shape == () and one._ppoly[()] is LINEAR and one._name == "one"
    two = cls([LINEAR, LINEAR])
    assert two._ppoly.shape == (2,) and len(two._coeff) == 2
    given = np.empty((1, 2), dtype=object)
    given[0, 0], given[0, 1] = LINEAR, LINEAR
    arr = cls(given)
    assert arr._ppoly is not given and arr._ppoly.shape == (1, 2) and arr._ppoly[0, 1] is LINEAR
    assert one._idx == -1 and one._marked is False


@pytest.mark.parametrize("cls, poly, text", [
    (FreqSpline, CUBIC, "Provided polynomial order of 4 is largerthan max permissible order of 2"),
    (PhaseSpline, CUBIC, "Provided polynomial order of 4 is largerthan max permissible order of 1"),
    (PhaseSpline, QUADRATIC, "Provided polynomial order of 3 is largerthan max permissible order of 1"),
    (FreqSpline, QUADRATIC, "PPoly with order 3 can not be converted!"),
    (AmpSpline, QUADRATIC, "PPoly with order 3 can not be converted!"),
    (AmpSpline, PPoly(np.ones((5, 1)), [0, 20]), "Provided polynomial order of 5 is largerthan max permissible "
                                                  "order of 3"),
])
def test_order_limits(cls, poly, text):
    with pytest.raises(ValueError, match="^" + text):
        cls(poly)


@pytest.mark.parametrize("cls, poly", [
    (FreqSpline, LINEAR), (FreqSpline, PPoly([[7.0]], [0.0, 20.0])), (PhaseSpline, LINEAR),
    (PhaseSpline, PPoly([[7.0]], [0.0, 20.0])), (AmpSpline, CUBIC), (AmpSpline, LINEAR),
])
def test_order_limits_pass(cls, poly):
    assert cls(poly)._order[()] == len(poly.c)


def test_phase_spline_with_a_linear_polynomial_has_x1():
    assert PhaseSpline(LINEAR).content_v()[2] == ((32768, 0),)


@pytest.mark.parametrize("cls", [FreqSpline, AmpSpline])
def test_frequency_and_amplitude_test_every_polynomial(cls):
    low = PPoly([[0.0], [0.0], [-(2.0**-16)], [0.0]] if cls is AmpSpline else [[0.0], [-1.0]], [0.0, 20.0])
    good = CUBIC if cls is AmpSpline else LINEAR
    with pytest.raises(ValueError, match=r"^PPoly accumulator underflow for tone 2!$"):
        cls([good, low], "tone 2")
    key = SplineParameter._generate_cache_key(SplineParameter.ppoly_to_coeff(good), good.x)
    assert CACHE[key] is True


# Values no accumulator field can hold: each kind refuses them when it is built, naming
# the spline and the value (a NaN coefficient or a negative end went through before as a
# bare conversion error or a time error without the spline's name).
@pytest.mark.parametrize("poly, text", [
    (PPoly([[np.nan]], [0.0, 20.0]),
     "PPoly with order 1 gives nan in row 0 for ramp, which a signed 64-bit coefficient can not hold!"),
    (PPoly([[2.0**48], [0.0]], [0.0, 20.0]),
     "PPoly with order 2 gives 1.8446744073709552e+19 in row 0 for ramp, which a signed 64-bit coefficient "
     "can not hold!"),
    (PPoly([[7.0]], [-40.0, -20.0]), "PPoly breakpoint -20.0 for ramp lies outside 0 to 4294967295 ticks!"),
    (PPoly([[7.0]], [0.0, 2.0**33]), "PPoly breakpoint 8589934592.0 for ramp lies outside 0 to 4294967295 ticks!"),
])
@pytest.mark.parametrize("cls", [FreqSpline, PhaseSpline])
def test_constructors_refuse_values_no_field_holds_naming_the_spline(cls, poly, text):
    with pytest.raises(ValueError) as e:
        cls(poly, "ramp")
    assert str(e.value) == text


def test_the_conversion_alone_names_no_spline():
    with pytest.raises(ValueError) as e:
        SplineParameter.ppoly_to_coeff(PPoly([[np.nan]], [0.0, 20.0]))
    assert str(e.value) == "PPoly with order 1 gives nan in row 0, which a signed 64-bit coefficient can not hold!"


@pytest.mark.parametrize("cls, max_order", [(FreqSpline, 2), (PhaseSpline, 1), (AmpSpline, 3)])
def test_kinds_run_the_base_constructor_that_the_class_holds(monkeypatch, cls, max_order):
    calls = []
    base = SplineParameter.__init__

    def traced(self, ppoly, name="", *, interpolator_max_order=3):
        calls.append((ppoly.shape, name, interpolator_max_order))
        base(self, ppoly, name, interpolator_max_order)

    monkeypatch.setattr(SplineParameter, "__init__", traced)
    s = cls([LINEAR, LINEAR], "k")
    assert calls == [((2,), "k", max_order)] and len(s._coeff) == 2


def test_phase_runs_no_accumulator_test():
    s = PhaseSpline(PPoly([[0.0], [-1.0]], [0.0, 20.0]), "phase")
    assert len(s._coeff) == 1


def test_a_cached_key_serves_every_name():
    p = PPoly([[0.0], [0.0], [0.001], [777.0]], [0.0, 30.0])
    AmpSpline(p, "first")
    key = SplineParameter._generate_cache_key(SplineParameter.ppoly_to_coeff(p), p.x)
    CACHE[key] = True
    AmpSpline(p, "second")
    assert CACHE[key] is True


# ---- generators ------------------------------------------------------------------------

@pytest.mark.parametrize("function, start, end, slopes, ys", [
    (identity, 1000, 2000, [50, 50], [1000, 1500]),
    (square, 1000, 2000, [25, 75], [1000, 1250]),
    (identity, 2000, 1000, [-50, -50], [2000, 1500]),
])
def test_freq_generator(function, start, end, slopes, ys):
    p = FreqSpline.generate_spline(function, values(0, 40, 80), values(start, end, dtype=np.int32))
    assert type(p) is PPoly
    assert p.x.tolist() == [0.0, 10.0, 20.0]
    assert p.c.tolist() == [slopes, ys]


def test_freq_generator_with_real_parameters():
    f = Freq([100, 200], Units.MHz)
    p = FreqSpline.generate_spline(identity, Time([0, 40, 80], Units.ns), f)
    start, end = f._value
    assert p.c[1].tolist() == [start, (float(start) + float(end)) / 2]
    assert FreqSpline(p, "ramp").content_v()[0] == ((10, 10, 0),)


def test_phase_generator():
    p = PhaseSpline.generate_spline(identity, values(0, 40, 80), values(0, 100, dtype=np.uint16))
    assert type(p) is PPoly and p.c.tolist() == [[50.0, 100.0]]
    real = PhaseSpline.generate_spline(identity, Time([0, 40, 80], Units.ns), Phase([0, 90], Units.degree))
    assert real.c.shape == (1, 2)


def test_amp_generator_is_a_clamped_cubic_of_four_times_the_words():
    p = AmpSpline.generate_spline(identity, values(0, 40), values(0, 100, dtype=np.uint16))
    assert isinstance(p, CubicSpline)
    assert p.x.tolist() == [0.0, 10.0]
    assert np.allclose(p.c.ravel(), [-0.8, 12.0, 0.0, 0.0], rtol=0, atol=1e-12)
    assert p(np.array([0.0, 10.0])).tolist() == [0.0, 400.0]
    assert p(np.array([0.0, 10.0]), 1).tolist() == [0.0, 0.0]  # clamped: flat at both ends
    AmpSpline(p, "pulse")


def test_amp_generator_passes_the_boundary_condition():
    p = AmpSpline.generate_spline(identity, values(0, 40, 80), values(0, 100, dtype=np.uint16), bc_type="natural")
    assert p(np.array([0.0, 20.0]), 2).tolist() == [0.0, 0.0]
    real = AmpSpline.generate_spline(np.sin, Time([0, 40, 80, 120], Units.ns), Amp([0, 50], Units.percent))
    assert real.c.shape == (4, 3)


def test_positions_are_normalised_to_the_last_breakpoint():
    seen = []

    def record(s):
        seen.append(s.copy())
        return s

    p = FreqSpline.generate_spline(record, values(400, 440, 480), values(0, 1200, dtype=np.int32))
    assert seen[0].tolist() == [100 / 120, 110 / 120, 1.0]
    assert p.x.tolist() == [100.0, 110.0, 120.0]
    assert p.c[1, 0] == 1000.0  # the first value is not the start value


@pytest.mark.parametrize("cls", [FreqSpline, PhaseSpline, AmpSpline])
def test_generators_test_the_times_before_calling_the_function(cls):
    def never(s):
        raise AssertionError("called")

    with pytest.raises(ValueError, match=r"^Given time intervals \[32. 48.\] are below minimum time interval 40$"):
        cls.generate_spline(never, values(0, 32, 80), values(0, 100))
    with pytest.raises(ValueError, match="below minimum time interval"):
        cls.generate_spline(never, values(0, 80, 40), values(0, 100))


@pytest.mark.parametrize("cls", [FreqSpline, PhaseSpline, AmpSpline])
def test_generator_edge_inputs(cls):
    with pytest.raises(IndexError):
        cls.generate_spline(identity, values(0, 40), values(100))
    with pytest.raises(ValueError):
        cls.generate_spline(identity, values(40), values(0, 100))


# ---- odd inputs: a clear exception every time ------------------------------------------

def duck(c, x):
    return SimpleNamespace(c=np.asarray(c), x=np.asarray(x, dtype=np.float64))


@pytest.mark.parametrize("ppoly, error, text", [
    ([], ValueError, "holds no polynomial"),
    (np.empty((0, 3), dtype=object), ValueError, "holds no polynomial"),
    (PPoly([[np.nan]], [0, 20]), ValueError, "gives nan in row 0"),
    (PPoly([[1e300], [0.0]], [0, 20]), ValueError, "which a signed 64-bit coefficient can not hold"),
    (PPoly(np.ones((2, 1, 3)), [0, 20]), ValueError, "are no matrix"),
    (duck(np.ones((2, 3)), [0, 20]), ValueError, "do not fit breakpoints"),
    (duck(np.ones((1, 0)), []), IndexError, "out of bounds"),
    (duck(np.ones((2, 1)), [0, np.nan]), ValueError, "^PPoly breakpoint nan for odd lies outside 0 to 4294967295 ticks!$"),
    (duck(np.ones((2, 1)), [0, 1e300]), ValueError, "^PPoly breakpoint 1e\\+300 for odd lies outside 0 to 4294967295 "
                                                    "ticks!$"),
    (duck(np.array([[None]]), [0, 20]), TypeError, "Cannot cast"),
    (PPoly([[1.0], [3.0]], [20.0, 0.0]), ValueError, "PPoly breakpoints for odd do not rise at 0.0!"),
    (42, AttributeError, "no attribute 'c'"),
])
@pytest.mark.parametrize("cls", [FreqSpline, PhaseSpline, AmpSpline])
def test_odd_inputs_raise_clear_exceptions(cls, ppoly, error, text):
    with pytest.raises(error, match=text):
        cls(ppoly, "odd").register()
