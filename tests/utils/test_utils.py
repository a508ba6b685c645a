"""The singleton decorator and the check helpers error_if_false and is_not_sparse."""

import logging
import pydoc

import numpy as np
import pytest
from support import LogCollector

import velmarin_sequence_generator.utils.utils as vutils
from velmarin_sequence_generator.utils.utils import error_if_false, is_not_sparse, singleton

UTILS_LOGGER = "velmarin_sequence_generator.utils.utils"


def test_module_names_in_order():
    names = [k for k in vars(vutils) if not k.startswith("__")]
    assert names == ["logging", "np", "logger", "error_if_false", "is_not_sparse", "singleton"]
    assert vutils.logging is logging and vutils.np is np
    assert vutils.logger is logging.getLogger(UTILS_LOGGER)
    for func in (error_if_false, is_not_sparse, singleton):
        assert func.__module__ == "velmarin_sequence_generator.utils.utils"


# --- is_not_sparse -------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("members", "expected", "result_type"),
    [
        (set(), True, bool),
        ({0}, True, bool),
        ({3}, False, bool),
        ({-1}, False, bool),
        ({0, 1, 2, 3}, True, np.bool_),
        ({1, 2, 3}, False, np.bool_),  # does not start at 0
        ({0, 1, 3}, False, np.bool_),  # a gap
        ({0, 5}, False, np.bool_),
        ({-1, 0, 1}, True, np.bool_),  # negative members are ignored from two members on
        ({-2, 0}, True, np.bool_),
        ({-2, -1, 4}, False, np.bool_),
        ({-5, 1, 2}, False, np.bool_),
        (set(range(1000)), True, np.bool_),
        (set(range(1000)) - {500}, False, np.bool_),
    ],
)
def test_is_not_sparse(members, expected, result_type):
    result = is_not_sparse(members)
    assert result == expected
    assert type(result) is result_type


def test_is_not_sparse_takes_any_sized_iterable():
    assert is_not_sparse(frozenset({1, 0, 2})) == True  # noqa: E712 (numpy boolean)
    assert is_not_sparse(s={2, 0}) == False  # noqa: E712


@pytest.mark.parametrize("members", [{-2, -1}, {-7, -3, -1}])
def test_is_not_sparse_without_non_negative_members_raises_index_error(members):
    with pytest.raises(IndexError, match="^index 0 is out of bounds for axis 0 with size 0$"):
        is_not_sparse(members)


# --- error_if_false -----------------------------------------------------------------------


@pytest.fixture
def utils_records(log_records):
    """Records that reach the logger of the utils module (its level opened for the test)."""
    return log_records(UTILS_LOGGER).records


@pytest.mark.parametrize("cond", [True, 1, [0], "x", np.bool_(True), np.array([3])])
def test_error_if_false_with_true_condition_logs_nothing(utils_records, cond):
    assert error_if_false(cond, "not written") is None
    assert utils_records == []


@pytest.mark.parametrize("cond", [False, 0, None, [], "", np.bool_(False), np.array([0])])
def test_error_if_false_with_false_condition_logs_once_at_error(utils_records, cond):
    msg = "Readout channel usage is sparse: 100% of %s %d"
    assert error_if_false(cond, msg) is None
    (record,) = utils_records
    assert record.name == UTILS_LOGGER
    assert (record.levelno, record.levelname) == (logging.ERROR, "ERROR")
    assert record.funcName == "error_if_false"
    assert record.msg == msg and record.args == ()
    assert record.getMessage() == msg  # percent signs printed unchanged


def test_error_if_false_keywords_and_logger_lookup_at_call_time(monkeypatch):
    keep = LogCollector()
    other = logging.Logger("script.replacement")
    other.addHandler(keep)
    monkeypatch.setattr(vutils, "logger", other)
    error_if_false(msg="checked", cond=False)
    assert [r.getMessage() for r in keep.records] == ["checked"]


def test_error_if_false_with_an_ambiguous_condition_raises_before_logging(utils_records):
    with pytest.raises(ValueError, match="truth value of an array with more than one element is ambiguous"):
        error_if_false(np.array([True, False]), "not written")
    assert utils_records == []


def test_error_if_false_is_silent_below_error_level(utils_records):
    logging.getLogger(UTILS_LOGGER).setLevel(logging.CRITICAL)
    error_if_false(False, "filtered")
    assert utils_records == []


@pytest.mark.parametrize(
    ("name", "call"),
    [("logger", lambda: error_if_false(False, "x")), ("np", lambda: is_not_sparse({0, 1}))],
)
def test_a_deleted_module_global_is_a_name_error(monkeypatch, name, call):
    monkeypatch.delattr(vutils, name)
    with pytest.raises(NameError) as info:
        call()
    assert str(info.value) == f"name '{name}' is not defined"


# --- singleton ----------------------------------------------------------------------------


def make_counted_class(name="Counted"):
    class Counted:
        """A class that counts its constructions."""

        built = 0
        marker = "class attribute"

        def __init__(self, *args, **kwargs):
            type(self).built += 1
            self.args = args
            self.kwargs = kwargs

    Counted.__name__ = Counted.__qualname__ = name
    return Counted


def test_singleton_returns_one_instance_and_drops_later_arguments():
    cls = make_counted_class()
    access = singleton(cls)
    first = access(1, 2, key="value")
    assert type(first) is cls
    assert (first.args, first.kwargs) == ((1, 2), {"key": "value"})
    assert access() is first
    assert access(3, other=4) is first
    assert cls.built == 1
    assert (first.args, first.kwargs) == ((1, 2), {"key": "value"})


def test_singleton_result_is_a_function_named_getinstance():
    cls = make_counted_class()
    access = singleton(class_=cls)
    assert access.__name__ == "getinstance"
    assert access.__qualname__ == "singleton.<locals>.getinstance"
    assert not isinstance(access, type)
    assert not hasattr(access, "marker") and not hasattr(access, "built")
    assert repr(access).startswith("<function singleton.<locals>.getinstance at 0x")
    # Each call of singleton makes a new function.
    assert singleton(cls) is not access


@pytest.mark.parametrize("doc", ["A class that counts its constructions.", None], ids=["docstring", "none"])
def test_help_on_the_accessor_describes_the_decorated_class(doc):
    """help() and the docstring of the decorated name tell about the class, not about the
    accessor; the accessor still carries none of the class's own attributes."""
    cls = make_counted_class("Counted")
    cls.__doc__ = doc
    access = singleton(cls)
    assert access.__doc__ == doc
    text = pydoc.render_doc(access, renderer=pydoc.plaintext)
    assert "getinstance = class Counted(builtins.object)" in text
    assert "__init__(self, *args, **kwargs)" in text
    assert "accessor of a singleton class" not in text and "__call__" not in text
    assert (doc or "") in text
    assert not hasattr(access, "marker") and not hasattr(access, "built")
    assert access() is access() and cls.built == 1


def test_singleton_used_as_decorator():
    @singleton
    class Settings:
        def __init__(self):
            self.flag = True

    assert Settings.__name__ == "getinstance"
    assert Settings() is Settings()
    assert type(Settings()).__name__ == "Settings"


def test_singleton_retries_after_a_failing_constructor():
    attempts = []

    class Fragile:
        def __init__(self, value):
            attempts.append(value)
            if len(attempts) == 1:
                raise RuntimeError("hardware not ready")
            self.value = value

    access = singleton(Fragile)
    with pytest.raises(RuntimeError, match="^hardware not ready$"):
        access(1)
    # Arguments the constructor refuses fail only while nothing is built.
    with pytest.raises(TypeError):
        access(1, 2, 3)
    instance = access(2)
    assert instance.value == 2
    assert access("ignored", extra=True) is instance
    assert attempts == [1, 2]


def test_two_decorated_classes_keep_separate_instances():
    first_cls, second_cls = make_counted_class("First"), make_counted_class("Second")
    first, second = singleton(first_cls), singleton(second_cls)
    a, b = first(), second()
    assert a is not b
    assert type(a) is first_cls and type(b) is second_cls
    assert first() is a and second() is b
    # The same class decorated twice keeps one instance per decoration.
    again = singleton(first_cls)
    assert again() is not a


def test_singleton_accepts_any_callable():
    calls = []

    def factory(*args):
        calls.append(args)
        return object()

    access = singleton(factory)
    obj = access("x")
    assert access() is obj and calls == [("x",)]
