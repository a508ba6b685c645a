"""Conversion between piecewise polynomials and accumulator coefficient matrices."""

import numpy as np
import pytest
from scipy.interpolate import PPoly

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.parameter.spline_parameter import (
    AmpSpline, FreqSpline, PhaseSpline, SplineParameter)

TO_COEFF = SplineParameter.ppoly_to_coeff
TO_PPOLY = SplineParameter.coeff_to_ppoly


def reference_coeff(c):
    """The conversion written with numpy, step by step, as the documented algorithm."""
    c = np.asarray(c, dtype=np.float64)
    res = np.zeros((c.shape[0], c.shape[1]), dtype=np.int64)
    if c.shape[0] == 1:
        res[0] = np.round(c[0])
    elif c.shape[0] == 2:
        res[1] = np.round(c[1])
        res[0] = np.round(c[0] * 65536)
    else:
        res[0] = np.ceil((c[0] * 6.0) * 2**48)
        res[1] = np.ceil(res[0] / 65536 + (2 * c[1]) * 2**32)
        res[2] = np.ceil(((-1 / 3) * res[0]) / 2**32 + (0.5 * res[1]) / 65536 + c[2] * 65536)
        res[3] = np.ceil(c[3])
    return res


@pytest.mark.parametrize("c, expected", [
    ([[2.5, 3.5, -2.5, 0.5, 1.5]], [[2, 4, -2, 0, 2]]),
    ([[0.5], [10.5]], [[32768], [10]]),
    ([[-0.25, 1e-6], [11.5, -3.5]], [[-16384, 0], [12, -4]]),
    ([[1.0], [0.0], [0.0], [0.0]], [[6 * 2**48], [6 * 2**32], [2**16], [0]]),
    ([[0.0], [1.0], [0.0], [0.0]], [[0], [2 * 2**32], [2**16], [0]]),
    ([[0.0], [0.0], [1.0], [100.0]], [[0], [0], [2**16], [100]]),
    ([[0.0], [0.0], [0.0], [1000.2]], [[0], [0], [0], [1001]]),
])
def test_worked_examples(c, expected):
    res = TO_COEFF(PPoly(c, np.arange(len(c[0]) + 1.0)))
    assert res.dtype == np.int64
    assert res.tolist() == expected


@pytest.mark.parametrize("rows", [1, 2, 4])
def test_matches_the_numpy_algorithm_bit_for_bit(rows):
    rng = np.random.default_rng(rows)
    scale = np.array([1e-4, 1e-2, 10.0, 3e4])[-rows:, None]
    c = rng.uniform(-1, 1, (rows, 400)) * scale
    # Ties and exact values where rounding and ceiling decide.
    c[:, :4] = np.array([[0.5, -0.5, 2.5, -3.5]] * rows)
    c[:, 4:8] = np.array([[1.0, -2.0, 1 / 3, -1 / 6]] * rows)
    x = np.arange(401.0)
    res = TO_COEFF(PPoly(c, x))
    assert np.array_equal(res, reference_coeff(c))
    assert res.shape == c.shape


def test_is_reached_through_every_kind_and_instance():
    p = PPoly([[0.5], [10.5]], [0, 10])
    for owner in (FreqSpline, PhaseSpline, AmpSpline, FreqSpline(p)):
        assert owner.ppoly_to_coeff(p).tolist() == [[32768], [10]]


@pytest.mark.parametrize("rows", [3, 5])
def test_unsupported_row_counts_are_refused_naming_them(rows):
    with pytest.raises(ValueError, match=rf"^PPoly with order {rows} can not be converted!$"):
        TO_COEFF(PPoly(np.ones((rows, 1)), [0, 10]))
    with pytest.raises(ValueError, match=rf"^Coefficients with order {rows} can not be converted!$"):
        TO_PPOLY(np.ones((rows, 1), dtype=np.int64), [0, 10])


@pytest.mark.parametrize("rows, coeff", [
    (1, [[7, -3]]),
    (2, [[32768, -16384], [100, 105]]),
    (4, [[6 * 2**48, 0], [6 * 2**32, 2**33], [2**16, 3], [0, 1001]]),
])
def test_round_trip(rows, coeff):
    coeff = np.array(coeff, dtype=np.int64)
    p = TO_PPOLY(coeff, [0.0, 10.0, 30.0])
    assert type(p) is PPoly and p.c.dtype == np.float64
    assert p.x.tolist() == [0.0, 10.0, 30.0]
    assert np.array_equal(TO_COEFF(p), coeff)


def test_cubic_back_to_its_coefficients():
    p = TO_PPOLY(np.array([[6 * 2**48], [6 * 2**32], [2**16], [0]]), [0, 6])
    assert p.c.ravel().tolist() == [1.0, 0.0, 0.0, 0.0]
    assert p(np.arange(6.0)).tolist() == [0, 1, 8, 27, 64, 125]


def test_round_trip_keeps_the_quantised_polynomial():
    p = PPoly([[0.001], [-0.02], [0.3], [1000.2]], [0, 50])
    back = TO_PPOLY(TO_COEFF(p), p.x)
    t = np.arange(51.0)
    assert np.max(np.abs(back(t) - p(t))) < 1.0  # the start value went up by 0.8


@pytest.mark.parametrize("c", [
    [[np.nan]],
    [[np.inf], [0.0]],
    [[2.0**63]],
    [[-2.0**63 - 4096]],
    [[2.0**48], [0.0]],                    # the slope scaled by 2**16 leaves int64
    [[2.0**15], [0.0], [0.0], [0.0]],      # 6 * c0 * 2**48 reaches 2**63
    [[0.0], [0.0], [0.0], [np.nan]],
])
def test_values_beyond_int64_or_nan_are_refused(c):
    with pytest.raises(ValueError, match=r"which a signed 64-bit coefficient can not hold!$"):
        TO_COEFF(PPoly(c, [0, 10]))


def test_largest_int64_values_still_convert():
    assert TO_COEFF(PPoly([[-2.0**63]], [0, 1])).tolist() == [[-2**63]]
    assert TO_COEFF(PPoly([[2.0**63 - 1024]], [0, 1])).tolist() == [[2**63 - 1024]]


class Duck:
    def __init__(self, c, x=(0.0, 1.0)):
        self.c = c
        self.x = np.asarray(x)


@pytest.mark.parametrize("c, error", [
    (np.ones((4, 1, 2)), ValueError),     # vector-valued
    (np.ones(4), ValueError),
    (np.float64(1.0), ValueError),
    (np.ones((2, 1)) * 1j, TypeError),    # complex coefficients
    (np.array([["a"], ["b"]]), TypeError),
])
def test_odd_coefficient_arrays_are_refused(c, error):
    with pytest.raises(error):
        TO_COEFF(Duck(c))


def test_coeff_to_ppoly_refuses_odd_shapes_and_passes_ppoly_errors():
    with pytest.raises(ValueError):
        TO_PPOLY(np.ones((4, 1, 2)), [0, 1])
    with pytest.raises(ValueError):
        TO_PPOLY(np.int64(3), [0, 1])
    with pytest.raises(ValueError):  # scipy's own: breakpoints do not fit the columns
        TO_PPOLY(np.ones((2, 3), dtype=np.int64), [0, 1])
