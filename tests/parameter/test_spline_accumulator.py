"""The accumulator test: replay of the hardware's cascade, its messages and its cache;
and the bounds test on the polynomial itself."""

import hashlib
import math

import numpy as np
import pytest
from scipy.interpolate import PPoly

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.parameter.spline_parameter import AmpSpline, FreqSpline, SplineParameter

CACHE = SplineParameter._test_ppoly_coeff_cache


@pytest.fixture(autouse=True)
def restore_cache():
    """Tests add keys to the process-wide cache; each test leaves it as it found it."""
    before = dict(CACHE)
    yield
    CACHE.clear()
    CACHE.update(before)


def replay(coeff, x, name="spline"):
    SplineParameter.test_ppoly_coeff(np.array(coeff, dtype=np.int64), np.array(x, dtype=np.float64), name)


def reference_outputs(coeff, x):
    """The cascade as an array of cells per segment, in exact integers."""
    coeff = [[int(v) for v in row] for row in np.asarray(coeff)]
    ticks = np.asarray(x).astype(np.uint32).tolist()
    k = len(coeff)
    outputs = [0] * ticks[0]
    for j in range(len(ticks) - 1):
        n = ticks[j + 1] - ticks[j]
        a = [0] * n
        for t in range(k - 1, n):
            a[t] = coeff[0][j]
        for o in range(1, k):
            first = k - 1 - o
            if first >= n:  # a segment shorter than the cascade is deep
                continue
            a[first] = coeff[o][j] << (16 * o)
            for t in range(first + 1, n):
                a[t] += a[t - 1]
        outputs += [v >> 48 for v in a]
    return outputs


def reference_outcome(coeff, x):
    out = reference_outputs(coeff, x)
    if min(out) < 0:
        return "underflow"
    if max(out) > 65535:
        return "overflow"
    return "passed"


def outcome(coeff, x):
    try:
        replay(coeff, x)
    except ValueError as e:
        return {"PPoly accumulator underflow for spline!": "underflow",
                "PPoly accumulator overflow for spline!": "overflow"}[str(e)]
    return "passed"


CUBE = [[6 * 2**48], [6 * 2**32], [2**16], [0]]


def test_reference_cascade_gives_the_cube():
    assert reference_outputs(CUBE, [0, 6]) == [0, 1, 8, 27, 64, 125]


@pytest.mark.parametrize("ticks, largest", [(1, 0), (2, 1), (3, 8), (4, 27), (5, 64), (6, 125)])
def test_cube_outputs_tick_by_tick(ticks, largest):
    # t**3 + s stays within 65535 over `ticks` ticks exactly when s + largest <= 65535.
    top = [[6 * 2**48], [6 * 2**32], [2**16], [65535 - largest]]
    assert outcome(top, [0, ticks]) == "passed"
    top[3][0] += 1
    assert outcome(top, [0, ticks]) == "overflow"


@pytest.mark.parametrize("coeff, x, expected", [
    ([[0], [0], [2**16], [65535]], [0, 4], "overflow"),        # t + 65535 reaches 65536 at tick 1
    ([[0], [0], [2**16], [65534]], [0, 2], "passed"),
    ([[0], [0], [0], [-1]], [0, 4], "underflow"),
    ([[0], [0], [-(2**16)], [2]], [0, 4], "underflow"),        # 2, 1, 0, -1
    ([[0], [0], [-(2**16)], [2]], [0, 3], "passed"),
    ([[-1], [2**16 - 1]], [0, 1000], "passed"),                # linear course: outputs are value / 2**32
    ([[0], [0]], [0, 10], "passed"),
    ([[0], [2**32 - 1]], [0, 10], "passed"),
    ([[0], [-1]], [0, 10], "underflow"),
    ([[2**16], [2**48 - 1]], [0, 2], "overflow"),
    ([[2**63 - 1]], [0, 5], "passed"),                          # one row: value / 2**48
    ([[-1]], [0, 5], "underflow"),
    # Both in one spline: the underflow is reported, whichever comes first.
    ([[0, 0], [0, 0], [0, 0], [65536, -1]], [0, 10, 20], "underflow"),
    ([[0, 0], [0, 0], [0, 0], [-1, 65536]], [0, 10, 20], "underflow"),
    # Each segment starts afresh from its own column.
    ([[0, 0], [0, 0], [2**16, 0], [65530, 0]], [0, 5, 10], "passed"),
    # Breakpoints are truncated to ticks; ticks before the first breakpoint are output 0.
    ([[0], [0], [2**16], [65533]], [0.9, 3.9], "passed"),
    ([[0], [0], [2**16], [65533]], [100, 104], "overflow"),
])
def test_outcomes(coeff, x, expected):
    assert outcome(coeff, x) == expected
    assert reference_outcome(coeff, x) == expected


@pytest.mark.parametrize("rows", [1, 2, 4])
def test_random_matrices_agree_with_the_cell_algorithm(rows):
    rng = np.random.default_rng(100 + rows)
    # The start value in the units of an output (a row of one or two rows carries
    # fewer fraction bits than the output's 48).
    start_scale = 2 ** (48 - 16 * (rows - 1))
    results = set()
    for _ in range(300):
        m = int(rng.integers(1, 4))
        lengths = rng.integers(1, 40, m)
        x = np.concatenate([[rng.integers(0, 5)], lengths]).cumsum().astype(np.float64)
        coeff = np.zeros((rows, m), dtype=np.int64)
        near = [rng.integers(-3, 4), rng.integers(65525, 65541), rng.integers(0, 65536)]
        # (one row cannot reach an output above 32767)
        starts = [int(near[int(rng.integers(0, 3))]) for _ in range(m)]
        coeff[rows - 1] = [(min(s, 32767) if rows == 1 else s) * start_scale for s in starts]
        for r in range(rows - 1):
            width = 16 * (rows - 1 - r)  # fraction bits of this difference
            coeff[r] = rng.integers(-200, 200, m) * (2**width // 40)
        expected = reference_outcome(coeff, x)
        results.add(expected)
        assert outcome(coeff, x) == expected, (coeff.tolist(), x.tolist())
    assert results == ({"passed", "underflow"} if rows == 1 else {"passed", "overflow", "underflow"})


@pytest.mark.parametrize("v0, v1, n, expected", [
    # D2 * C(t, 2) - |D3| * C(t, 3) first falls below zero at tick 2**16 + 3.
    (-3 * 2**40, 2**40, 2**16 + 3, "overflow"),
    (-3 * 2**40, 2**40, 2**16 + 4, "underflow"),
    # The same at 2**21 + 2 with registers far beyond 128 bits' safe range.
    (-3 * 2**58, 2**63 - 1, 2**21 + 2, "overflow"),
    (-3 * 2**58, 2**63 - 1, 2**21 + 3, "underflow"),
])
def test_long_segments_are_replayed_exactly(v0, v1, n, expected):
    assert outcome([[v0], [v1], [0], [0]], [0, n]) == expected


def test_messages_name_the_spline():
    with pytest.raises(ValueError, match=r"^PPoly accumulator overflow for amp of ion 3!$"):
        replay([[0], [0], [2**16], [65535]], [0, 4], "amp of ion 3")
    with pytest.raises(ValueError, match=r"^PPoly accumulator underflow for !$"):
        replay([[0], [0], [0], [-1]], [0, 4], "")


def test_cache_key_is_the_digest_of_both_raw_byte_strings():
    coeff = np.array(CUBE, dtype=np.int64)
    x = np.array([0.0, 6.0])
    key = SplineParameter._generate_cache_key(coeff, x)
    assert key == hashlib.sha256(coeff.tobytes() + x.tobytes()).hexdigest()
    assert len(key) == 64 and key == key.lower()
    assert AmpSpline._generate_cache_key(coeff, x) == key
    assert SplineParameter._generate_cache_key(coeff, np.array([0.0, 7.0])) != key
    # Neither shapes nor element types enter the key: only the bytes.
    assert SplineParameter._generate_cache_key(coeff.reshape(2, 2), x) == key


def test_a_passed_test_is_stored_and_not_run_again():
    coeff = np.array([[0], [0], [2**16], [12345]], dtype=np.int64)
    x = np.array([0.0, 20.0])
    key = SplineParameter._generate_cache_key(coeff, x)
    assert key not in CACHE
    FreqSpline.test_ppoly_coeff(coeff, x, "a")
    assert CACHE[key] is True
    assert "_test_ppoly_coeff_cache" not in vars(FreqSpline)


def test_a_failed_test_stores_nothing_and_fails_again():
    coeff = np.array([[0], [0], [0], [-1]], dtype=np.int64)
    x = np.array([0.0, 20.0])
    for _ in range(2):
        with pytest.raises(ValueError, match="underflow"):
            SplineParameter.test_ppoly_coeff(coeff, x, "a")
    assert SplineParameter._generate_cache_key(coeff, x) not in CACHE


def test_a_cached_key_skips_the_cascade():
    coeff = np.array([[0], [0], [0], [-1]], dtype=np.int64)
    x = np.array([0.0, 20.0])
    CACHE[SplineParameter._generate_cache_key(coeff, x)] = True
    SplineParameter.test_ppoly_coeff(coeff, x, "a")


def test_a_long_segment_needs_no_memory_of_its_length(run_snippet):
    # 2**26 ticks: an array of one cell per tick would take half a gigabyte or more.
    res = run_snippet("""
        import resource
        import numpy as np
        from velmarin_sequence_generator.parameter.spline_parameter import SplineParameter
        coeff = np.array([[0], [0], [0], [5]], dtype=np.int64)
        x = np.array([0.0, 2.0**26])
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        SplineParameter.test_ppoly_coeff(coeff, x, "long")
        print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
    """)
    assert int(res.stdout) < 64 * 1024  # kilobytes


@pytest.mark.parametrize("x, text", [
    ([-1.0, 10.0], "PPoly breakpoint -1.0 for s lies outside 0 to 4294967295 ticks!"),
    ([0.0, 2.0**32], "PPoly breakpoint 4294967296.0 for s lies outside 0 to 4294967295 ticks!"),
    ([0.0, np.nan], "PPoly breakpoint nan for s lies outside 0 to 4294967295 ticks!"),
    ([10.0, 5.0], "PPoly breakpoints for s do not rise at 5.0!"),
])
def test_breakpoints_outside_the_tick_field_are_refused(x, text):
    with pytest.raises(ValueError) as e:
        replay([[0], [0], [0], [5]], x, "s")
    assert str(e.value) == text


@pytest.mark.parametrize("coeff, x, error", [
    (np.zeros((3, 1), dtype=np.int64), [0.0, 5.0], "PPoly with order 3 can not be converted!"),
    (np.zeros((4, 2), dtype=np.int64), [0.0, 5.0], "do not fit breakpoints"),
    (np.zeros((4, 1, 1), dtype=np.int64), [0.0, 5.0], "no matrix"),
    (np.zeros(4, dtype=np.int64), [0.0, 5.0], "no matrix"),
    (np.zeros((4, 1), dtype=np.int64), np.zeros((2, 1)), "do not fit breakpoints"),
])
def test_odd_shapes_are_refused(coeff, x, error):
    with pytest.raises(ValueError, match=error):
        SplineParameter.test_ppoly_coeff(coeff, np.asarray(x), "s")


def test_float_coefficients_are_not_cast():
    with pytest.raises(TypeError):
        SplineParameter.test_ppoly_coeff(np.zeros((4, 1)), np.array([0.0, 5.0]), "s")


# ---- bounds of the polynomial ---------------------------------------------------------

RAMP = PPoly([[1.0, -1.0], [0.0, 10.0]], [0.0, 10.0, 20.0])   # 0 -> 10 -> 0


@pytest.mark.parametrize("p, lo, hi", [
    (RAMP, -1.0, 11.0),
    (RAMP, 0.0, 10.0),               # the limits are reached only at the ends and at a peak
    (PPoly([[0.0], [5.0]], [0.0, 10.0]), 4, 6),
])
def test_roots_within_limits_pass(p, lo, hi):
    c = p.c.copy()
    SplineParameter.test_ppoly_roots(p, lo, hi, "r")
    assert np.array_equal(p.c, c)


@pytest.mark.parametrize("p, lo, hi, text", [
    (RAMP, 1, 11.0, "PPoly for r exceeds minimum value 1 with value [1. 1.] at times [ 1. 19.]"),
    (RAMP, -1, 9.5, "PPoly for r exceeds maximum value 9.5 with value [9.5 9.5] at times [ 9.5 10.5]"),
    (RAMP, 1, 9.5, "PPoly for r exceeds minimum value 1 with value [1. 1.] at times [ 1. 19.]"),
    (PPoly([[1.0], [-2.0]], [0.0, 10.0]), 0, 100, "PPoly for r exceeds minimum value 0 with value [0.] at times [2.]"),
])
def test_roots_outside_limits_are_reported(p, lo, hi, text):
    with pytest.raises(ValueError) as e:
        SplineParameter.test_ppoly_roots(p, lo, hi, "r")
    assert str(e.value) == text


def test_roots_leave_the_polynomial_exactly_as_it_was():
    # Subtracting and adding back 1e16 would turn the constant 0.1 into 0.0.
    p = PPoly([[0.0], [0.1]], [0.0, 10.0])
    before = p.c.tobytes()
    SplineParameter.test_ppoly_roots(p, -1e16, 1e16, "r")
    assert p.c.tobytes() == before
    assert p(5.0) == 0.1


def test_roots_leave_the_polynomial_as_it_was_when_roots_raise():
    class Failing(PPoly):
        def roots(self, *args, **kwargs):
            raise RuntimeError("no roots today")

    p = Failing([[1.0], [0.25]], [0.0, 10.0])
    before = p.c.tobytes()
    with pytest.raises(RuntimeError, match="no roots today"):
        SplineParameter.test_ppoly_roots(p, 3.0, 5.0)
    assert p.c.tobytes() == before


def test_roots_is_a_class_operation_of_the_kinds():
    with pytest.raises(ValueError, match="exceeds maximum value 5"):
        FreqSpline.test_ppoly_roots(RAMP, 0.0, 5)
    assert math.isfinite(RAMP(0.0))
