"""Exportable objects: fields, content forms, canonical tuples, hashing and equality."""

import collections
import json
import logging

import pytest

import velmarin_sequence_generator  # noqa: F401  (the package import makes the module's state)
import velmarin_sequence_generator.base.jsonexportable as jx
from velmarin_sequence_generator.base.configuration import Configuration
from velmarin_sequence_generator.base.jsonexportable import JSONexportable, to_tuple

LOGGER_NAME = "velmarin_sequence_generator.base.jsonexportable"


class Item(JSONexportable):
    """An exportable whose content is given at construction."""

    def __init__(self, name, keys=(), values=()):
        super().__init__(name)
        self.keys = keys
        self.values = values

    def content_k(self):
        return self.keys

    def content_v(self):
        return self.values


class OtherItem(Item):
    pass


@pytest.fixture
def module_logger_level():
    """Sets the own level of the module's logger for one test and restores it."""
    logger = logging.getLogger(LOGGER_NAME)
    saved = logger.level

    def set_level(level):
        logger.setLevel(level)

    yield set_level
    logger.setLevel(saved)


def filed(typename, idx, name=None):
    obj = Item(name)
    obj.typename = typename  # instance dict of the Python subclass shadows the class value
    obj._idx = idx
    return obj


# ---- module and class shape ----------------------------------------------------------


def test_module_globals_in_order():
    names = [k for k in vars(jx) if not k.startswith("__")]
    assert names == ["logging", "Any", "ClassVar", "Configuration", "logger", "configuration",
                     "garbage_collection_warning_threshold", "to_tuple", "JSONexportable"]
    import typing

    assert jx.logging is logging and jx.Any is typing.Any and jx.ClassVar is typing.ClassVar
    assert jx.Configuration is Configuration
    assert jx.logger is logging.getLogger(LOGGER_NAME)
    assert jx.configuration is Configuration()
    assert jx.garbage_collection_warning_threshold == 100


def test_class_declares_fields_attributes_and_methods():
    assert JSONexportable.__slots__ == ("_content_cache", "_hash_cache", "_idx", "_marked", "_name")
    assert JSONexportable.typename == ""
    assert JSONexportable._global_instance_counter >= 0
    ann = JSONexportable.__annotations__
    assert set(ann) == {"typename", "_global_instance_counter", "_instances", "_instance_dict"}
    assert str(ann["_global_instance_counter"]) == "typing.ClassVar[int]"
    assert str(ann["_instances"]) == "dict[int, typing.Any]"
    assert str(ann["_instance_dict"]) == "dict[typing.Any, int]"
    assert not hasattr(JSONexportable, "_instances") and not hasattr(JSONexportable, "_instance_dict")
    methods = {"__init__", "content_v", "content_k", "get_content", "to_json", "to_json_member", "__eq__",
               "to_tuple", "__hash__", "clear", "mark", "register", "__repr__"}
    assert methods <= set(vars(JSONexportable))
    assert "__ne__" not in vars(JSONexportable)
    assert isinstance(vars(JSONexportable)["clear"], classmethod)
    assert JSONexportable.__name__ == JSONexportable.__qualname__ == "JSONexportable"
    assert JSONexportable.__module__ == "velmarin_sequence_generator.base.jsonexportable"


def test_constructor_sets_the_fields():
    obj = JSONexportable(name="probe")
    assert (obj._name, obj._idx, obj._marked, obj._hash_cache, obj._content_cache) == ("probe", -1, False, None, None)
    assert JSONexportable(None)._name is None


def test_no_instance_dict_on_the_base():
    obj = JSONexportable("probe")
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError, match="'JSONexportable' object has no attribute 'other'"):
        obj.other = 1


def test_fields_behave_like_slots():
    class NoSuper(JSONexportable):
        def __init__(self):
            pass

    obj = NoSuper()
    with pytest.raises(AttributeError) as info:
        obj._idx
    assert str(info.value) == "'NoSuper' object has no attribute '_idx'"
    obj._idx = 3
    del obj._idx
    with pytest.raises(AttributeError) as info:
        del obj._idx
    assert str(info.value) == "_idx"

    obj = JSONexportable("probe")
    name = "a name object"
    obj._name = name
    assert obj._name is name


def test_debug_forms_read_the_index_before_the_name(module_logger_level):
    module_logger_level(10)
    seen = []

    class Text:
        def __init__(self, label):
            self.label = label

        def __str__(self):
            seen.append(self.label)
            return self.label

    obj = JSONexportable(Text("name"))
    obj._idx = Text("idx")
    assert obj.to_json() == {"name": "[idx] name"}
    assert seen == ["idx", "name"]

    class NoSuper(JSONexportable):
        def __init__(self):
            pass

    for form in (NoSuper().to_json, NoSuper().to_json_member):
        with pytest.raises(AttributeError) as info:
            form()
        assert str(info.value) == "'NoSuper' object has no attribute '_idx'"


def test_python_subclass_with_own_fixed_fields():
    class Slotted(JSONexportable):
        __slots__ = ("value",)

        def content_v(self):
            return (self.value,)

    obj = Slotted("s")
    obj.value = 4
    assert not hasattr(obj, "__dict__")
    assert hash(obj) == hash((4,))
    assert obj.get_content() == {}


# ---- content and its forms -----------------------------------------------------------


def test_base_object_forms_after_package_import(run_snippet):
    out = run_snippet(
        """
        import json, logging
        import velmarin_sequence_generator
        from velmarin_sequence_generator.base.jsonexportable import JSONexportable
        obj = JSONexportable("probe")
        res = [logging.getLogger("velmarin_sequence_generator.base.jsonexportable").level,
               obj.get_content(), obj.content_k(), obj.content_v(), obj.to_json(), obj.to_json_member(), repr(obj)]
        print(json.dumps(res))
        """
    ).stdout
    assert json.loads(out) == [0, {}, [], [], {"name": "[-1] probe"}, [-1, "probe"], "{}"]


@pytest.mark.parametrize(
    "own_level, package_level, debug",
    [(20, None, False), (10, None, True), (0, None, True), (11, None, False), (0, 20, True), (30, 10, False)],
)
def test_debug_form_follows_the_modules_own_logger_level(module_logger_level, own_level, package_level, debug):
    package_logger = logging.getLogger("velmarin_sequence_generator")
    saved = package_logger.level
    module_logger_level(own_level)
    if package_level is not None:
        package_logger.setLevel(package_level)
    try:
        obj = Item("probe", ("a",), (1,))
        if debug:
            assert obj.to_json() == {"name": "[-1] probe", "a": 1}
            assert obj.to_json_member() == (-1, "probe")
        else:
            assert obj.to_json() == {"a": 1}
            assert obj.to_json_member() == -1
    finally:
        package_logger.setLevel(saved)


def test_forms_read_the_fields_at_each_call(module_logger_level):
    module_logger_level(10)
    obj = Item(None, ("a",), ([1],))
    obj._idx = 12
    assert obj.to_json() == {"name": "[12] None", "a": [1]}
    assert obj.to_json_member() == (12, None)
    obj._idx = 0
    obj._name = "main"
    assert obj.to_json_member() == (0, "main")
    module_logger_level(20)
    assert obj.to_json_member() == 0
    plain = obj.to_json()
    assert plain == {"a": [1]} and plain["a"] is obj.values[0]


def _level_by_set_level(logger, level):
    logger.setLevel(level)


def _level_by_assignment(logger, level):
    logger.level = level


def _level_through_vars(logger, level):
    vars(logger)["level"] = level


def _level_through_a_class_attribute(logger, level):
    # A class of the logger with a level of its own: the instance's value is shadowed.
    class Shadowing(logging.Logger):
        pass

    Shadowing.level = property(lambda self: level)
    logger.__class__ = Shadowing


def _level_of_another_logger(logger, level):
    other = logging.Logger("other")
    other.setLevel(level)
    jx.logger = other


@pytest.mark.parametrize(
    "change",
    [_level_by_set_level, _level_by_assignment, _level_through_vars, _level_through_a_class_attribute,
     _level_of_another_logger],
)
def test_a_changed_level_is_seen_at_the_next_call(module_logger_level, change):
    logger = jx.logger
    module_logger_level(10)
    obj = Item("probe", ("a",), (1,))
    try:
        assert obj.to_json_member() == (-1, "probe")
        assert obj.to_json_member() == (-1, "probe")  # read again, unchanged
        change(logger, 20)
        assert obj.to_json_member() == -1 and obj.to_json() == {"a": 1}
        change(logger, 5)
        assert obj.to_json_member() == (-1, "probe")
    finally:
        logger.__class__ = logging.Logger
        jx.logger = logger


def test_content_key_name_replaces_the_debug_text_in_first_position(module_logger_level):
    module_logger_level(10)
    obj = Item("probe", ("a", "name"), (1, "x"))
    entry = obj.to_json()
    assert list(entry.items()) == [("name", "x"), ("a", 1)]


@pytest.mark.parametrize(
    "keys, values, content",
    [
        (("a", "b"), (1, 2), {"a": 1, "b": 2}),
        (("a", "b", "c"), (1, 2), {"a": 1, "b": 2}),
        (("a",), (1, 2, 3), {"a": 1}),
        (("a", "b", "a"), (1, 2, 3), {"a": 3, "b": 2}),
        (["a"], [[1]], {"a": [1]}),
    ],
)
def test_get_content_pairs_keys_with_values(keys, values, content):
    obj = Item("probe", keys, values)
    got = obj.get_content()
    assert got == content and list(got) == list(content)
    assert got is not obj.get_content()
    assert repr(obj) == repr(content)


def test_get_content_asks_keys_then_values_each_call():
    calls = []

    class Recording(JSONexportable):
        def content_k(self):
            calls.append("k")
            return ("a",)

        def content_v(self):
            calls.append("v")
            return (1,)

    obj = Recording("r")
    obj.get_content()
    obj.to_json()
    assert calls == ["k", "v", "k", "v"]


def test_content_errors_reach_the_callers():
    class Broken(JSONexportable):
        def content_k(self):
            raise ValueError("no keys")

    obj = Broken("b")
    for call in (obj.get_content, obj.to_json, obj.to_tuple, lambda: repr(obj)):
        with pytest.raises(ValueError, match="no keys"):
            call()


# ---- canonical tuple form ------------------------------------------------------------


@pytest.mark.parametrize(
    "d, expected",
    [
        (None, (None,)),
        ({}, ()),
        ([], ()),
        ((), ()),
        ({"b": 1, "a": [2, {"d": 3, "c": 4}]}, (("a", (2, (("c", 4), ("d", 3)))), ("b", 1))),
        ([1, None, "s", (2, [3])], (1, None, "s", (2, (3,)))),
        ({"x": None, "y": ()}, (("x", None), ("y", ()))),
        ({2: "b", 1: "a"}, ((1, "a"), (2, "b"))),
        (collections.OrderedDict([("z", {"y": 1})]), (("z", (("y", 1),)),)),
        ([collections.UserDict()], (collections.UserDict(),)),
    ],
)
def test_to_tuple_table(d, expected):
    assert to_tuple(d) == expected
    assert to_tuple(d, True) == expected
    assert type(to_tuple(d)) is tuple


def test_to_tuple_sort_is_stable_by_key_only():
    class Key:
        """Keys of equal rank compare equal, but hash apart, so a dict holds them side by side."""

        def __init__(self, rank, tag):
            self.rank, self.tag = rank, tag

        def __lt__(self, other):
            return self.rank < other.rank

        def __eq__(self, other):
            return self.rank == other.rank

        def __hash__(self):
            return id(self)

    k1, k2, k3 = Key(1, "first"), Key(0, "low"), Key(1, "second")
    result = to_tuple({k1: 3, k2: 2, k3: 1})
    assert [(entry[0].tag, entry[1]) for entry in result] == [("low", 2), ("first", 3), ("second", 1)]


def test_to_tuple_filed_exportables_become_references():
    time7 = filed("time", 7)
    assert to_tuple({"k": time7}) == (("k", "time", 7),)
    assert to_tuple([time7, (time7,)]) == (7, (7,))
    assert to_tuple({"k": [time7]}) == (("k", (7,)),)
    zero = filed("event", 0)
    assert to_tuple({"k": zero}) == (("k", "event", 0),)
    unfiled = Item("u")
    assert to_tuple({"k": unfiled})[0][1] is unfiled
    assert to_tuple([unfiled])[0] is unfiled


@pytest.mark.parametrize("d", [5, "s", b"b", {1, 2}, 1.5, Item("probe")])
def test_to_tuple_refuses_other_types(d):
    with pytest.raises(TypeError) as info:
        to_tuple(d)
    assert str(info.value) == "Type must be either list or dict but is " + str(type(d))


def test_to_tuple_of_unorderable_keys_raises_the_comparison_error():
    with pytest.raises(TypeError, match="'<' not supported"):
        to_tuple({"a": 1, 2: 3})


def test_to_tuple_method_is_the_sorted_content():
    time7 = filed("time", 7)
    obj = Item("probe", ("z", "a", "t"), ([1, {"q": 2}], 3, time7))
    assert obj.to_tuple() == (("a", 3), ("t", "time", 7), ("z", (1, (("q", 2),))))
    assert JSONexportable("probe").to_tuple() == ()


# ---- hashing -------------------------------------------------------------------------


def test_hash_of_hashable_content_leaves_the_canonical_cache_empty():
    obj = Item("probe", ("a", "b"), (1, "x"))
    assert hash(obj) == hash((1, "x"))
    assert obj._hash_cache == hash((1, "x"))
    assert obj._content_cache is None
    assert obj.__hash__() == hash(obj)


@pytest.mark.parametrize("number", [0, 1, -1, -2, 2**30 - 1, -(2**30) + 1, 2**30, -(2**30), 2**61 - 1, 2**61,
                                    -(2**63), 2**64 + 7, True])
def test_hash_of_int_content_is_the_tuple_hash(number):
    # -1 hashes as -2 (-1 marks an error), big ints wrap modulo 2**61 - 1, True is no exact int.
    obj = Item("probe", ("n", "m"), (number, -number))
    assert hash(obj) == hash((number, -number))


class Text(str):
    """A str subclass with a hash of its own."""

    def __hash__(self):
        return 99


@pytest.mark.parametrize("member", [None, "kept", "".join(["made", "-now"]), "", "é" * 3, Text("sub")],
                         ids=["none", "literal", "fresh", "empty", "wide", "subclass"])
def test_hash_of_str_and_none_content_is_the_tuple_hash(member):
    # A str made at run time has not taken its hash yet; a str subclass hashes its own way.
    obj = Item("probe", ("s", "n"), (member, 3))
    assert hash(obj) == hash((member, 3))


@pytest.mark.parametrize(
    "values",
    [
        (),
        (1.5,),
        (0.0, -0.0, float("inf"), 1e300),
        ("a", 2, None, 3.25),
        ((1, 2), ("x", (None,))),
        (frozenset({1, 2}), b"bytes", 2**70, -(2**70)),
        tuple(range(40)),
        (True, False, 1 + 2j),
    ],
    ids=["empty", "float", "floats", "mixed", "nested", "other hashables", "long", "bool and complex"],
)
def test_hash_of_content_is_the_tuple_hash(values):
    obj = Item("probe", tuple(f"k{i}" for i in range(len(values))), values)
    assert hash(obj) == hash(values) == obj._hash_cache
    assert obj._content_cache is None


def test_hash_of_unhashable_content_goes_through_the_canonical_form():
    values = ([1, 2], {"b": 1, "a": 2})
    obj = Item("probe", ("l", "d"), values)
    canonical = ((1, 2), (("a", 2), ("b", 1)))
    assert hash(obj) == hash(canonical)
    assert obj._content_cache == canonical
    assert obj._hash_cache == hash(canonical)


def test_hash_is_kept_after_the_first_call():
    obj = Item("probe", ("a",), [[1]])
    first = hash(obj)
    cache = obj._content_cache
    obj.values = [[1, 2]]
    assert hash(obj) == first
    assert obj._content_cache is cache

    plain = Item("plain", ("a",), (1,))
    first = hash(plain)
    plain.values = (2,)
    assert hash(plain) == first
    assert plain != Item("other", ("a",), (2,))  # hashes differ
    assert plain != Item("other", ("a",), (1,))  # hashes agree, values differ


def test_hash_does_not_cover_name_index_mark_or_class():
    a = Item("a", ("x",), (5,))
    b = OtherItem("b", ("y",), (5,))
    b._idx = 9
    b._marked = True
    assert hash(a) == hash(b)


def test_failed_fallback_keeps_only_the_canonical_form():
    calls = []

    class WithSet(JSONexportable):
        def content_v(self):
            calls.append(1)
            return ([{1, 2}],)

    obj = WithSet("probe")
    with pytest.raises(TypeError, match="unhashable type: 'set'"):
        hash(obj)
    assert obj._hash_cache is None
    assert obj._content_cache == (({1, 2},),)
    assert len(calls) == 2
    with pytest.raises(TypeError):
        hash(obj)
    assert len(calls) == 3  # the canonical form is not built again


def test_type_error_of_content_v_itself_falls_back_once_more():
    calls = []

    class Failing(JSONexportable):
        def content_v(self):
            calls.append(1)
            raise TypeError("no content")

    obj = Failing("probe")
    with pytest.raises(TypeError, match="no content"):
        hash(obj)
    assert len(calls) == 2 and obj._content_cache is None and obj._hash_cache is None


def test_other_errors_of_content_v_do_not_fall_back():
    calls = []

    class Failing(JSONexportable):
        def content_v(self):
            calls.append(1)
            raise ValueError("bad")

    obj = Failing("probe")
    with pytest.raises(ValueError, match="bad"):
        hash(obj)
    assert len(calls) == 1


def test_hash_cache_is_read_as_stored():
    obj = Item("probe", ("a",), (1,))
    obj._hash_cache = 12345
    assert hash(obj) == 12345
    obj._hash_cache = "text"
    with pytest.raises(TypeError, match="__hash__ method should return an integer"):
        hash(obj)


def test_exportables_work_as_dict_keys_and_set_members_by_content():
    a = Item("a", ("x",), ([1],))
    b = OtherItem("b", ("y",), ([1],))
    c = Item("c", ("x",), ([2],))
    assert len({a, b, c}) == 2
    table = {a: "first"}
    assert table[b] == "first"


# ---- equality ------------------------------------------------------------------------


def test_equality_by_content_values_only():
    a = Item("a", ("x",), (1, [2]))
    assert a == Item("b", ("other key",), (1, [2]))
    assert a == OtherItem("c", (), (1, [2]))
    assert a != Item("d", ("x",), (1, [3]))
    assert not (a != OtherItem("e", (), (1, [2])))
    assert JSONexportable("p") == JSONexportable("q")


def test_equal_hashes_then_compare_content():
    class Colliding(Item):
        def __hash__(self):
            return 7

    a = Colliding("a", (), (1,))
    b = Colliding("b", (), (2,))
    assert hash(a) == hash(b)
    assert a != b and not JSONexportable.__eq__(a, b)
    assert JSONexportable.__eq__(a, Colliding("c", (), (1,))) is True


def test_equality_with_foreign_objects():
    obj = JSONexportable("p")

    class SameHash:
        def __hash__(self):
            return hash(())

    class SameHashAndContent(SameHash):
        def content_v(self):
            return ()

    assert (obj == 5) is False
    assert obj == SameHashAndContent()
    with pytest.raises(AttributeError, match="content_v"):
        obj.__eq__(SameHash())
    with pytest.raises(TypeError):
        obj.__eq__([])


def test_equality_returns_the_comparison_results():
    class Loose(JSONexportable):
        def __init__(self, h, v):
            super().__init__(None)
            self.h, self.v = h, v

        def __hash__(self):
            return self.h

        def content_v(self):
            return self.v

    class Weird:
        def __eq__(self, other):
            return "same"

    assert Loose(1, (1,)).__eq__(Loose(2, (1,))) is False
    assert Loose(1, Weird()).__eq__(Loose(1, (1,))) == "same"


# ---- the shared counter --------------------------------------------------------------


def test_counter_lives_on_the_base_class():
    saved = JSONexportable._global_instance_counter
    try:
        JSONexportable._global_instance_counter = 41
        assert JSONexportable._global_instance_counter == 41
        assert Item._global_instance_counter == 41
        assert JSONexportable("x")._global_instance_counter == 41
    finally:
        JSONexportable._global_instance_counter = saved


# ---- object lifetime -----------------------------------------------------------------


@pytest.mark.parametrize("cls", [JSONexportable, Item])
def test_cycles_through_the_fields_are_collected(cls):
    import gc
    import weakref

    obj = cls("cycle")
    obj._content_cache = [obj]
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


def test_self_referencing_content_raises_recursion_error():
    class Selfish(JSONexportable):
        def content_v(self):
            return ([self],)

    with pytest.raises(RecursionError):
        hash(Selfish("s"))
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        to_tuple(deep)
