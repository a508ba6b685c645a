"""The spline parameter base: declaration, construction, order test, shaping times and
the minimum-interval test of the generators."""

import inspect
import logging
import textwrap
from types import SimpleNamespace

import numpy as np
import pytest

from export_support import EXPORT_LOGGER, set_form
from scipy.interpolate import PPoly

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator.base.jsonexportable import JSONexportable
from velmarin_sequence_generator.parameter import spline_parameter as sp
from velmarin_sequence_generator.parameter.parameter import Time
from velmarin_sequence_generator.parameter.spline_parameter import (
    AmpSpline, FreqSpline, PhaseSpline, SplineParameter)

from support import own_names

KINDS = [FreqSpline, PhaseSpline, AmpSpline]


def const(values, x):
    return PPoly([values], x)


def cubic(x=(0.0, 20.0)):
    return PPoly([[0.0], [0.0], [1.0], [100.0]], x)


def linear(x=(0.0, 20.0)):
    return PPoly([[0.5], [10.0]], x)


def objects(*polys, shape=None):
    arr = np.empty(len(polys), dtype=object)
    for i, p in enumerate(polys):
        arr[i] = p
    return arr.reshape(shape) if shape is not None else arr


def test_declaration():
    assert SplineParameter.__bases__ == (JSONexportable,)
    assert SplineParameter.__slots__ == ("_coeff", "_order", "_ppoly", "_shaping_time", "_x")
    assert own_names(SplineParameter) == {
        "_test_ppoly_coeff_cache", "__init__", "order", "check_min_shape_interval", "ppoly_to_coeff",
        "coeff_to_ppoly", "content_v", "content_k", "test_ppoly_roots", "_generate_cache_key", "test_ppoly_coeff",
        "_coeff", "_order", "_ppoly", "_shaping_time", "_x"}
    assert SplineParameter.typename == ""
    assert SplineParameter.__annotations__ == {"_test_ppoly_coeff_cache": "ClassVar[dict[str, bool]]"}
    assert "_instances" not in vars(SplineParameter) and "_instance_dict" not in vars(SplineParameter)
    assert [n for n in vars(sp) if n in ("SplineParameter", "FreqSpline", "PhaseSpline", "AmpSpline")] == [
        "SplineParameter", "FreqSpline", "PhaseSpline", "AmpSpline"]


# scipy.interpolate is imported when a spline first needs it, not with the package. Each
# first use leaves in `made` an object of scipy's, of the class named.
SCIPY_FIRST_USE = [
    ("CubicSpline", """
        from velmarin_sequence_generator import AmpSpline, Amp, Time, Units
        made = AmpSpline.generate_spline(lambda s: s, Time([0, 40], Units.ns), Amp([0, 50], Units.percent))
        AmpSpline(made, "ramp")
        made = type(made)
        """),
    ("PPoly", """
        from velmarin_sequence_generator import FreqSpline, Freq, Time, Units
        made = type(FreqSpline.generate_spline(lambda s: s, Time([0, 40], Units.ns), Freq([100, 200], Units.MHz)))
        """),
    ("PPoly", """
        import numpy as np
        made = type(sp.SplineParameter.coeff_to_ppoly(np.array([[1], [2]], dtype=np.int64), [0.0, 10.0]))
        """),
    ("PPoly", """
        made = sp.PPoly
        """),
    ("CubicSpline", """
        from velmarin_sequence_generator.parameter.spline_parameter import CubicSpline as made
        """),
]


@pytest.mark.parametrize("name, use", SCIPY_FIRST_USE,
                         ids=["amp generator", "freq generator", "coeff_to_ppoly", "attribute", "from-import"])
def test_scipy_interpolate_is_loaded_at_first_use(run_snippet, name, use):
    before = """
        import sys
        import velmarin_sequence_generator
        from velmarin_sequence_generator.parameter import spline_parameter as sp
        print("scipy.interpolate" in sys.modules, "PPoly" in vars(sp))
        """
    after = f"""
        print("scipy.interpolate" in sys.modules)
        import scipy.interpolate
        print(made is scipy.interpolate.{name}, sp.PPoly is scipy.interpolate.PPoly,
              sp.CubicSpline is scipy.interpolate.CubicSpline, vars(sp)["PPoly"] is scipy.interpolate.PPoly)
        """
    out = run_snippet("".join(textwrap.dedent(part) for part in (before, use, after))).stdout
    assert out.split() == ["False", "False", "True", "True", "True", "True", "True"]


def test_script_binding_of_a_scipy_name_is_kept(run_snippet):
    out = run_snippet(
        """
        import sys
        from velmarin_sequence_generator.parameter import spline_parameter as sp
        from velmarin_sequence_generator import FreqSpline, Freq, Time, Units
        made = []
        sp.PPoly = lambda c, x: made.append((c.tolist(), list(x))) or "own"
        r = FreqSpline.generate_spline(lambda s: s, Time([0, 40], Units.ns), Freq([100, 200], Units.MHz))
        import scipy.interpolate
        print(r, len(made), sp.CubicSpline is scipy.interpolate.CubicSpline)
        """
    ).stdout
    assert out.split() == ["own", "1", "True"]


def test_unknown_module_attribute(run_snippet):
    out = run_snippet(
        """
        import sys
        from velmarin_sequence_generator.parameter import spline_parameter as sp
        try:
            sp.Spline
        except AttributeError as e:
            print(e)
        print(hasattr(sp, "nothing"), "scipy.interpolate" in sys.modules)
        """
    ).stdout
    assert out.splitlines() == [
        "module 'velmarin_sequence_generator.parameter.spline_parameter' has no attribute 'Spline'", "False False"]


@pytest.mark.parametrize("cls, typename", [
    (FreqSpline, "freq_spline_parameter"), (PhaseSpline, "phase_spline_parameter"),
    (AmpSpline, "amp_spline_parameter")])
def test_kinds_are_families_of_their_own(cls, typename):
    assert cls.__bases__ == (SplineParameter,)
    assert cls.__slots__ == ()
    assert cls.typename == typename
    assert isinstance(vars(cls)["_instances"], dict)
    assert isinstance(vars(cls)["_instance_dict"], dict)
    others = [k for k in KINDS if k is not cls]
    assert all(vars(cls)["_instances"] is not vars(o)["_instances"] for o in others)
    assert "_test_ppoly_coeff_cache" not in vars(cls)
    assert {"generate_spline", "__init__"} <= own_names(cls)
    assert getattr(vsg, cls.__name__) is cls
    assert cls.__module__ == "velmarin_sequence_generator.parameter.spline_parameter"


def test_fields_are_fixed_and_unset_ones_raise():
    s = SplineParameter.__new__(SplineParameter)
    with pytest.raises(AttributeError):
        s._coeff
    s = FreqSpline(linear())
    assert not hasattr(s, "__dict__")
    with pytest.raises(AttributeError):
        s.other = 1


def test_a_plain_spline_parameter_is_no_family():
    with pytest.raises(AttributeError):
        SplineParameter(objects(linear())).register()


def test_array_of_polynomials_is_walked_in_flattened_order():
    polys = [const([float(i)], [0.0, 10.0 * (i + 1)]) for i in range(6)]
    arr = objects(*polys, shape=(2, 3))
    s = SplineParameter(arr, "grid")
    assert s._ppoly is arr
    assert s._order.shape == (2, 3) and s._order.dtype == np.int64
    assert s._shaping_time._value.shape == (2, 3)
    assert len(s._coeff) == 6 and len(s._x) == 6
    assert s._x[1] is arr[0, 1].x
    assert s._coeff[1].tolist() == [[1]]
    assert s._shaping_time._value[0, 1] == 136 + 4 * 20
    assert s._idx == -1 and s._marked is False and s._name == "grid"


def test_zero_dimensional_array():
    arr = np.empty((), dtype=object)
    arr[()] = cubic()
    s = SplineParameter(arr)
    assert s._order.shape == () and s._order == 4
    assert len(s._coeff) == 1 and len(s._x) == 1
    assert s.order() is s._order


@pytest.mark.parametrize("polys, max_order, largest", [
    ([PPoly(np.ones((5, 1)), [0, 10])], 3, 5),
    ([linear(), cubic()], 2, 4),
    ([cubic()], 1, 4),
])
def test_order_test(polys, max_order, largest):
    with pytest.raises(ValueError) as e:
        SplineParameter(objects(*polys), interpolator_max_order=max_order)
    assert str(e.value) == (f"Provided polynomial order of {largest} is largerthan max permissible order of "
                            f"{max_order}provide a polynomial of lower order.")


def test_order_limit_itself_passes():
    assert SplineParameter(objects(cubic()))._order.tolist() == [4]
    assert SplineParameter(objects(linear()), interpolator_max_order=1)._order.tolist() == [2]


def test_passing_order_test_then_failing_conversion():
    with pytest.raises(ValueError, match=r"^PPoly with order 3 can not be converted!$"):
        SplineParameter(objects(PPoly(np.ones((3, 1)), [0, 10])))


@pytest.mark.parametrize("last, ns", [(0.0, 136.0), (100.0, 536.0), (3.0, 144.0), (2.0, 144.0)])
def test_shaping_time(last, ns):
    s = SplineParameter(objects(const([5.0], [last - 10.0, last])))
    assert isinstance(s._shaping_time, Time)
    assert s._shaping_time._value.tolist() == [ns]


@pytest.mark.parametrize("bad, error", [
    (np.empty(0, dtype=object), ValueError),
    (objects(SimpleNamespace(x=np.array([0.0, 1.0]))), AttributeError),
    (objects(SimpleNamespace(c=np.ones((1, 1)))), AttributeError),
    (objects(SimpleNamespace(c=np.float64(1.0), x=np.array([0.0, 1.0]))), ValueError),
])
def test_odd_polynomial_arrays_are_refused(bad, error):
    with pytest.raises(error):
        SplineParameter(bad)


def test_repr_is_the_array_text():
    arr = objects(linear())
    assert repr(SplineParameter(arr)) == str(arr)


@pytest.mark.parametrize("cls", KINDS)
def test_content_keys(cls):
    s = cls(linear() if cls is not AmpSpline else cubic())
    assert s.content_k() == ("segment_length", "x0", "x1", "x2", "x3")


def times(*ns):
    return SimpleNamespace(_value=np.array(ns, dtype=np.float64))


@pytest.mark.parametrize("t", [times(0, 40, 80), times(0), times(100, 140, 300)])
def test_min_shape_interval_passes(t):
    assert SplineParameter.check_min_shape_interval(t) is None


def test_min_shape_interval_refuses_and_shows_all_intervals():
    with pytest.raises(ValueError) as e:
        FreqSpline.check_min_shape_interval(times(0, 32, 80))
    assert str(e.value) == "Given time intervals [32. 48.] are below minimum time interval 40"


def test_min_shape_interval_with_real_times():
    SplineParameter.check_min_shape_interval(Time([0, 40, 80], vsg.Units.ns))
    with pytest.raises(ValueError, match="are below minimum time interval 40$"):
        SplineParameter.check_min_shape_interval(Time([0, 40, 72], vsg.Units.ns))
    with pytest.raises(ValueError):
        SplineParameter.check_min_shape_interval(Time(40, vsg.Units.ns))


@pytest.mark.parametrize("fn, text", [
    (SplineParameter.__init__,
     "(self, ppoly: 'np.ndarray', name: 'str' = '', interpolator_max_order: 'int' = 3) -> 'None'"),
    (FreqSpline.__init__, "(self, ppoly: 'PPoly | list[PPoly] | np.ndarray', name: 'str' = '') -> 'None'"),
    (SplineParameter.test_ppoly_roots,
     "(ppoly: 'PPoly', min_val: 'float', max_val: 'float', name: 'str' = '') -> 'None'"),
    (SplineParameter.test_ppoly_coeff, "(coeff, x, name)"),
    (PhaseSpline.generate_spline, "(function, time: 'Time', phase: 'Phase') -> 'PPoly'"),
    (AmpSpline.generate_spline, "(function, time: 'Time', amp: 'Amp', bc_type='clamped') -> 'PPoly'"),
])
def test_signatures(fn, text):
    assert str(inspect.signature(fn)) == text


def test_a_name_without_a_utf8_form_is_kept_and_escaped_in_messages():
    s = FreqSpline(linear(), "\ud800")
    assert s._name == "\ud800"
    # The plain form, which writes no names, reaches the coefficient check.
    logger = logging.getLogger(EXPORT_LOGGER)
    level = logger.level
    set_form(False)
    try:
        with pytest.raises(ValueError) as e:
            FreqSpline(const([1e12], [0.0, 20.0]), "\ud800").to_json()
    finally:
        logger.setLevel(level)
    assert str(e.value) == "PPoly value 1000000000000 for \\ud800 lies outside 0 to 4294967295!"
