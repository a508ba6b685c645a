"""Channel masks: construction, set algebra, equality, iteration and their errors."""

import copy
import inspect
import operator
import pickle

import pytest

import velmarin_sequence_generator.hardware.channel as channel
from velmarin_sequence_generator.hardware.channel import ChannelMask

OPERATIONS = [
    "__init__", "__hash__", "to_idx_list", "is_single_channel", "contains", "__or__", "__eq__", "__sub__",
    "__len__", "is_empty", "__and__", "to_json_member", "__str__", "__bool__", "__repr__", "__iter__",
]


def M(*channels):
    return ChannelMask(list(channels))


def host_error(call):
    """The message the host gives for the same failing call on a plain set."""
    with pytest.raises(TypeError) as info:
        call()
    return str(info.value)


def test_module_globals():
    assert [k for k in vars(channel) if not k.startswith("__")] == ["DEFAULT_CHANNEL", "ChannelMask"]
    assert type(channel.DEFAULT_CHANNEL) is int and channel.DEFAULT_CHANNEL == 0


def test_class_shape():
    assert ChannelMask.__bases__ == (object,)
    assert ChannelMask.__slots__ == ("_channels",)
    assert ChannelMask.typename == "ch_mask"
    assert set(OPERATIONS) <= set(vars(ChannelMask))
    for absent in ["__ior__", "__iand__", "__isub__", "__ror__", "__rand__", "__rsub__", "__contains__",
                   "__lt__", "__le__", "__gt__", "__ge__"]:
        assert absent not in vars(ChannelMask), absent
    mask = M(1)
    assert not hasattr(mask, "__dict__")
    with pytest.raises(AttributeError):
        mask.other = 1


@pytest.mark.parametrize("make", [lambda: ChannelMask(), lambda: ChannelMask([]), lambda: ChannelMask(set()),
                                  lambda: ChannelMask(channels=())])
def test_empty_forms(make):
    mask = make()
    assert mask == ChannelMask() and hash(mask) == hash(ChannelMask())
    assert not mask and len(mask) == 0
    assert mask.is_empty() is True and mask.is_single_channel() is False
    assert str(mask) == repr(mask) == "set()"
    assert mask.to_json_member() == () and mask.to_idx_list() == []
    assert list(mask) == []


def test_default_masks_own_their_sets():
    first, second = ChannelMask(), ChannelMask()
    assert first._channels is not second._channels
    first._channels.add(7)
    assert ChannelMask().is_empty() and second.is_empty()


def test_constructor_copies_any_iterable():
    source = {1, 2}
    mask = ChannelMask(source)
    assert mask._channels == source and mask._channels is not source
    source.add(3)
    assert mask.to_idx_list() == [1, 2]
    assert type(mask._channels) is set
    for iterable in [(2, 1), range(1, 3), (n for n in (1, 2)), {1: "a", 2: "b"}, frozenset({1, 2})]:
        assert ChannelMask(iterable) == mask


@pytest.mark.parametrize("arg, plain", [(5, lambda: set(5)), ([1, [2]], lambda: set([1, [2]]))])
def test_constructor_errors_are_the_hosts(arg, plain):
    with pytest.raises(TypeError) as info:
        ChannelMask(arg)
    assert str(info.value) == host_error(plain)


def test_duplicates_collapse_and_views_are_sorted():
    mask = M(3, 1, 3)
    assert len(mask) == 2
    assert mask.to_idx_list() == [1, 3]
    yielded = list(mask)
    assert yielded == [M(1), M(3)]
    assert all(type(m) is ChannelMask and m.is_single_channel() for m in yielded)
    assert mask.to_json_member() == tuple(mask._channels)
    assert str(mask) == repr(mask) == str(mask._channels)


def test_single_channel():
    assert M(4).is_single_channel() is True
    assert M(4, 5).is_single_channel() is False
    assert bool(M(0)) is True  # channel 0 (the readout) is a channel like any other


@pytest.mark.parametrize(
    "outer, inner, expected",
    [
        (M(1, 2), M(2), True),
        (M(2), M(1, 2), False),
        (M(1, 2), M(1, 2), True),
        (M(1, 2), M(), True),
        (M(), M(), True),
        (M(), M(1), False),
    ],
)
def test_contains(outer, inner, expected):
    assert outer.contains(inner) is expected


def test_set_algebra_leaves_operands_unchanged():
    a, c = M(1, 2), M(2, 5)
    assert (a - c) == M(1)
    assert (a & c) == M(2)
    assert (a | c) == M(1, 2, 5)
    assert all(type(r) is ChannelMask and r is not a and r is not c for r in (a - c, a & c, a | c))
    assert a._channels == {1, 2} and c._channels == {2, 5}
    union = a | c
    union._channels.add(9)
    assert a._channels == {1, 2} and c._channels == {2, 5}


@pytest.mark.parametrize("op, expected", [(operator.ior, {1, 2, 4}), (operator.iand, {2}), (operator.isub, {1})])
def test_augmented_operators_rebind(op, expected):
    a = M(1, 2)
    holder = a
    a = op(a, M(2, 4))
    assert a is not holder and a._channels == expected
    assert holder._channels == {1, 2}


def test_equality_and_hash():
    assert M(1) != {1} and not (M(1) == {1})
    assert M(1).__eq__({1}) is False and M(1).__eq__(1) is False  # no hand-over to the other operand
    assert M(1) == ChannelMask({1}) and hash(M(1)) == hash(ChannelMask({1}))
    assert hash(M(2, 1)) == hash(frozenset({1, 2}))
    assert M(1) != 1 and M(1) != None  # noqa: E711
    assert {M(1, 2): "a"}[M(2, 1)] == "a"


def test_subclasses_count_as_masks():
    class Sub(ChannelMask):
        pass

    sub = Sub([1])
    assert isinstance(sub, ChannelMask)
    assert sub == M(1) and M(1) == sub
    assert (M(2) | sub) == M(1, 2)
    assert sub.__dict__ == {}


@pytest.mark.parametrize("op", [lambda a, b: a | b, lambda a, b: a & b, lambda a, b: a - b,
                                lambda a, b: a.contains(b)])
def test_foreign_right_operand_raises_attribute_error(op):
    with pytest.raises(AttributeError, match="'set' object has no attribute '_channels'"):
        op(M(1), {1})


@pytest.mark.parametrize("symbol, op", [("|", lambda a, b: a | b), ("&", lambda a, b: a & b),
                                        ("-", lambda a, b: a - b)])
@pytest.mark.parametrize("left", [{1}, 1])
def test_foreign_left_operand_raises_type_error(symbol, op, left):
    with pytest.raises(TypeError, match=f"unsupported operand type\\(s\\) for {symbol}: '{type(left).__name__}' "
                                        "and 'ChannelMask'"):
        op(left, M(1))


def test_no_ordering():
    with pytest.raises(TypeError, match="'<' not supported between instances of 'ChannelMask' and 'ChannelMask'"):
        M(1) < M(1, 2)
    with pytest.raises(TypeError):
        M(1) >= M(1)


@pytest.mark.parametrize("candidate, expected", [(M(3), True), (M(2), False), (3, False), (M(1, 3), False)])
def test_membership_goes_through_iteration(candidate, expected):
    assert (candidate in M(1, 3)) is expected


def test_iteration_is_lazy_and_uses_the_masks_own_index_list():
    calls = []

    class Counting(ChannelMask):
        def to_idx_list(self):
            calls.append(1)
            return [8, 5]

    it = iter(Counting([1]))
    assert calls == []
    assert next(it) == M(8)
    assert list(it) == [M(5)]
    assert calls == [1]
    assert list(it) == []


def test_iteration_is_a_generator():
    it = iter(M(3, 1, 3))
    assert inspect.isgenerator(it)
    assert it.__qualname__ == "ChannelMask.__iter__"
    assert [m.to_idx_list() for m in it] == [[1], [3]]
    assert type(next(iter(M(2)))) is ChannelMask


def test_iteration_state_is_not_reachable(run_snippet):
    # The iteration's progress lives in the generator's frame: attributes set on
    # the iterator from outside cannot replace it.
    result = run_snippet("""
        from velmarin_sequence_generator.hardware.channel import ChannelMask
        it = iter(ChannelMask([1, 2]))
        assert next(it) == ChannelMask([1])
        for name in ("_items", "_mask"):
            try:
                setattr(it, name, [7])
            except AttributeError:
                pass
        print(list(it))
    """, check=False)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[{2}]\n"


def test_unorderable_members_fail_when_sorted():
    mask = ChannelMask([1, "a"])
    message = host_error(lambda: sorted(mask._channels))
    with pytest.raises(TypeError) as info:
        mask.to_idx_list()
    assert str(info.value) == message
    it = iter(mask)  # nothing sorted yet
    with pytest.raises(TypeError):
        next(it)
    assert list(it) == []  # a failed iteration stays finished
    assert set(mask.to_json_member()) == {1, "a"}


def test_repr_uses_the_masks_own_str():
    class Named(ChannelMask):
        def __str__(self):
            return "named"

    assert repr(Named([1])) == "named"


def test_keyword_arguments():
    assert ChannelMask(channels=[1]).contains(other=M(1)) is True
    with pytest.raises(TypeError):
        ChannelMask(channel=[1])


def test_missing_slot_raises_attribute_error():
    mask = ChannelMask.__new__(ChannelMask)
    for op in (len, str, hash, lambda m: m | M(1), lambda m: M(1) | m):
        with pytest.raises(AttributeError, match="_channels"):
            op(mask)


def test_copy_and_pickle_like_a_plain_class():
    mask = M(1, 4)
    for clone in (copy.copy(mask), copy.deepcopy(mask), pickle.loads(pickle.dumps(mask))):
        assert type(clone) is ChannelMask and clone == mask


class KeptElsewhere:
    """A `_channels` field a script gives the class: the sets are kept in a dictionary of
    its own, not in the instances' slot."""

    def __init__(self):
        self.sets = {}

    def __get__(self, mask, cls=None):
        return self if mask is None else self.sets[id(mask)]

    def __set__(self, mask, value):
        self.sets[id(mask)] = value


@pytest.mark.parametrize("read, expected", [
    (len, 1), (bool, True), (lambda m: m.to_idx_list(), [5]), (lambda m: m.is_single_channel(), True),
    (hash, hash(frozenset({5}))), (lambda m: m.to_json_member(), (5,)), (str, "{5}"),
    (lambda m: (m | M(6)).to_idx_list(), [5, 6]), (lambda m: (m - M(5)).is_empty(), True),
    (lambda m: m == M(5), True), (lambda m: m.contains(M(5)), True), (lambda m: [c._channels for c in m], [{5}]),
], ids=["len", "bool", "to_idx_list", "is_single_channel", "hash", "to_json_member", "str", "or", "sub", "eq",
        "contains", "iter"])
def test_a_channels_field_the_class_gets_later_is_the_one_used(monkeypatch, read, expected):
    """Once the class's `_channels` is no longer the slot, every operation (and every mask it
    makes) reads and writes the field through the class's new descriptor."""
    field = KeptElsewhere()
    monkeypatch.setattr(ChannelMask, "_channels", field)
    mask = M(1, 2)
    assert field.sets[id(mask)] == {1, 2}
    field.sets[id(mask)] = {5}
    assert read(mask) == expected
