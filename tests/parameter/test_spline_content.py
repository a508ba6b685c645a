"""The document content of spline parameters and its tests at registration."""

import numpy as np
import pytest
from scipy.interpolate import PPoly

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.parameter.spline_parameter import (
    AmpSpline, FreqSpline, PhaseSpline, SplineParameter)


@pytest.fixture
def families():
    """The spline families emptied again after a test that registers."""
    yield
    for cls in (FreqSpline, PhaseSpline, AmpSpline):
        cls.clear()


def content(*polys, cls=SplineParameter, name=""):
    arr = np.empty(len(polys), dtype=object)
    for i, p in enumerate(polys):
        arr[i] = p
    return cls(arr, name).content_v() if cls is SplineParameter else cls(list(polys), name).content_v()


CONST = PPoly([[5.0, 7.0]], [0.0, 10.0, 30.0])
LINEAR = PPoly([[0.5, -0.25], [100.0, 105.0]], [0.0, 10.0, 30.0])


@pytest.mark.parametrize("p, expected", [
    (CONST, (((10, 20, 0),), ((5, 7, 7),), None, None, None)),
    (PPoly([[5.5, 7.9]], [0.0, 10.0, 30.0]), (((10, 20, 0),), ((6, 8, 7),), None, None, None)),
    (LINEAR, (((10, 20, 0),), ((100, 105, 100),), ((32768, -16384, 0),), None, None)),
    (PPoly([[1e-4, 0.0], [0.0, 1e-3], [1.0, 0.0], [100.0, 200.5]], [0.0, 10.0, 20.0]),
     (((10, 10, 0),), ((100, 201, 200),), ((65543, 66, 0),), ((2576981, 8589935, 0),),
      ((168884986027, 0, 0),))),
])
def test_content_values(p, expected):
    assert content(p) == expected


def test_content_types_are_the_field_types():
    seg, x0, x1, x2, x3 = content(LINEAR)
    assert {type(v) for v in seg[0]} == {np.uint16}
    assert {type(v) for v in x0[0]} == {np.uint32}
    assert {type(v) for v in x1[0]} == {np.int64}


def test_rows_are_the_matrix_rows_reversed():
    p = PPoly([[1e-4], [1e-3], [1.0], [100.0]], [0.0, 10.0])
    coeff = SplineParameter.ppoly_to_coeff(p)
    seg, x0, x1, x2, x3 = content(p)
    assert (x1[0][0], x2[0][0], x3[0][0]) == (coeff[2, 0], coeff[1, 0], coeff[0, 0])
    assert x0[0][0] == coeff[3, 0]


def test_two_polynomials_in_flattened_order():
    other = PPoly([[1.0, 2.0]], [0.0, 10.0, 30.0])
    listed = content(CONST, other)
    assert listed[0] == ((10, 20, 0), (10, 20, 0))
    assert listed[1] == ((5, 7, 7), (1, 2, 2))
    column = np.empty((2, 1), dtype=object)
    column[0, 0], column[1, 0] = CONST, other
    assert SplineParameter(column).content_v() == listed


@pytest.mark.parametrize("x", [[0.0, 10.0, 20.0], [0.0, 10.0], [5.0, 15.5, 25.5]])
def test_interval_test_passes(x):
    content(PPoly(np.ones((1, len(x) - 1)), x))


@pytest.mark.parametrize("x, text", [
    ([0.0, 9.5, 20.0], "[array([ 9, 10,  0], dtype=uint16)]"),
    ([0.0, 5.0], "[array([5, 0], dtype=uint16)]"),
    ([0.0, 10.0, 19.9], "[array([10,  9,  0], dtype=uint16)]"),
])
def test_interval_test_refuses(x, text):
    with pytest.raises(ValueError) as e:
        content(PPoly(np.ones((1, len(x) - 1)), x))
    assert str(e.value) == f"Given time intervals {text} are below minimum time interval10.0 for shaping!"


def test_interval_message_lists_every_polynomial():
    with pytest.raises(ValueError) as e:
        content(CONST, PPoly([[1.0, 2.0]], [0.0, 5.0, 30.0]))
    assert str(e.value) == ("Given time intervals [array([10, 20,  0], dtype=uint16), array([ 5, 25,  0], "
                            "dtype=uint16)] are below minimum time interval10.0 for shaping!")


def test_registration_runs_the_interval_test(families):
    s = PhaseSpline(PPoly([[1.0]], [0.0, 5.0]), "short")
    with pytest.raises(ValueError, match="for shaping!$"):
        s.register()
    assert s._idx == -1 and s not in vars(PhaseSpline)["_instances"].values()


def test_registration_merges_equal_content_within_a_kind(families):
    a = PhaseSpline(PPoly([[11.0, 12.0]], [0.0, 12.0, 24.0]), "a").register()
    b = PhaseSpline(PPoly([[11.0, 12.0]], [0.0, 12.0, 24.0]), "b").register()
    c = FreqSpline(PPoly([[11.0, 12.0]], [0.0, 12.0, 24.0]), "c").register()
    assert b is a and a._idx > 0
    assert c is not a and c._idx not in (a._idx, -1)


# ---- nothing the hardware fields cannot hold reaches the document ----------------------

@pytest.mark.parametrize("p, text", [
    (PPoly([[1.0]], [0.0, 65540.0]), "PPoly segment of 65540.0 ticks for ramp lies outside 0 to 65535 ticks!"),
    (PPoly([[1.0, 2.0]], [0.0, 20.0, 65600.0]),
     "PPoly segment of 65580.0 ticks for ramp lies outside 0 to 65535 ticks!"),
    (PPoly([[1.0]], [-20.0, 0.0]), "PPoly breakpoint -20.0 for ramp lies outside 0 to 4294967295 ticks!"),
    (PPoly([[1.0]], [2.0**32 - 40, 2.0**32 + 20]),  # the constructor refuses the last one for its shaping time
     "PPoly breakpoint 4294967316.0 for ramp lies outside 0 to 4294967295 ticks!"),
    (PPoly([[-1.0]], [0.0, 20.0]), "PPoly value -1 for ramp lies outside 0 to 4294967295!"),
    (PPoly([[2.0**32]], [0.0, 20.0]), "PPoly value 4294967296 for ramp lies outside 0 to 4294967295!"),
    (PPoly([[-0.25], [2.0]], [0.0, 20.0]), "PPoly value -3.0 for ramp lies outside 0 to 4294967295!"),
])
def test_values_beyond_their_fields_are_refused(p, text):
    with pytest.raises(ValueError) as e:
        content(p, name="ramp")
    assert str(e.value) == text


def test_field_limits_themselves_pass():
    seg, x0, *_ = content(PPoly([[2.0**32 - 1]], [2.0**32 - 1 - 65535, 2.0**32 - 1]))
    assert seg == ((65535, 0),) and x0 == ((4294967295, 4294967295),)
    # An end value just below zero truncates to 0.
    assert content(PPoly([[-1e-9], [0.0]], [0.0, 20.0]))[1] == ((0, 0),)


def test_refused_at_registration_before_any_export(families):
    s = PhaseSpline(PPoly([[1.0]], [0.0, 65540.0]), "long")
    with pytest.raises(ValueError, match="65540.0 ticks for long"):
        s.register()


def test_differences_are_exact_64_bit_integers():
    # Through a double the third difference 2**63 - 1 would become 2**63, outside int64.
    coeff = np.array([[2**63 - 1], [2**53 + 1], [-(2**53) - 1], [7]], dtype=np.int64)
    s = SplineParameter(np.array([PPoly([[0.0], [0.0], [0.0], [7.0]], [0.0, 10.0])], dtype=object))
    s._coeff = [coeff]
    _, x0, x1, x2, x3 = s.content_v()
    assert x3 == ((2**63 - 1, 0),) and x2 == ((2**53 + 1, 0),) and x1 == ((-(2**53) - 1, 0),)


def test_polynomials_of_different_forms_are_refused():
    with pytest.raises(ValueError, match="differ in their number of coefficients"):
        content(PPoly([[0.5], [10.0]], [0.0, 20.0]), PPoly([[10.0]], [0.0, 20.0]))
    with pytest.raises(ValueError, match="differ in their number of breakpoints"):
        content(CONST, PPoly([[10.0]], [0.0, 20.0]))


def test_amp_and_freq_entries_of_generated_courses():
    freq = FreqSpline(PPoly([[50.0, 50.0], [1000.0, 1500.0]], [0.0, 10.0, 20.0]), "f")
    assert freq.content_v() == (((10, 10, 0),), ((1000, 1500, 2000),), ((50 * 65536, 50 * 65536, 0),), None,
                                None)
    amp = AmpSpline(PPoly([[-0.8], [12.0], [0.0], [0.0]], [0.0, 10.0]), "a")
    seg, x0, x1, x2, x3 = amp.content_v()
    assert seg == ((10, 0),) and x0 == ((0, 400),)
