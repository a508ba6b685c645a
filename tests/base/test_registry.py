"""Registry families: register, clear, mark, the shared counter and the debug messages."""

import json
import logging

import pytest

import velmarin_sequence_generator  # noqa: F401
from velmarin_sequence_generator.base.configuration import Configuration
from velmarin_sequence_generator.base.jsonexportable import JSONexportable

LOGGER_NAME = "velmarin_sequence_generator.base.jsonexportable"


def make_family(typename):
    """A registry family base with its own dictionaries, as the exportable classes declare them."""

    class Family(JSONexportable):
        _instances = {}
        _instance_dict = {}

        def __init__(self, name, *values):
            super().__init__(name)
            self.values = values

        def content_k(self):
            return tuple(f"k{i}" for i in range(len(self.values)))

        def content_v(self):
            return self.values

    Family.typename = typename
    Family.__qualname__ = Family.__name__ = typename.capitalize()
    return Family


@pytest.fixture
def counter():
    """Reads the shared counter; objects filed by other tests only move it forward."""
    return lambda: JSONexportable._global_instance_counter


@pytest.fixture
def register_messages(log_records):
    """Captures the records of the module's logger while the register messages flag has a given value."""
    config = Configuration()
    saved = config.debuglog_register_messages
    records = log_records(LOGGER_NAME).records

    def switch(value):
        config.debuglog_register_messages = value
        return records

    yield switch
    config.debuglog_register_messages = saved


def test_first_indices_in_a_fresh_process(run_snippet):
    out = run_snippet(
        """
        import json
        import velmarin_sequence_generator
        from velmarin_sequence_generator.base.jsonexportable import JSONexportable
        class A(JSONexportable):
            typename = "a"; _instances = {}; _instance_dict = {}
        class B(JSONexportable):
            typename = "b"; _instances = {}; _instance_dict = {}
            def content_v(self): return (1,)
        before = JSONexportable._global_instance_counter
        a, b = A("a"), B("b")
        a.register(); b.register()
        print(json.dumps([before, a._idx, b._idx, JSONexportable._global_instance_counter]))
        """
    ).stdout
    assert json.loads(out) == [0, 1, 2, 2]


def test_register_files_the_object_under_a_fresh_index(counter):
    Fam = make_family("fam")
    obj = Fam("first", 1)
    start = counter()
    assert obj.register() is obj
    assert obj._idx == start + 1 == counter()
    assert Fam._instances == {obj._idx: obj}
    assert list(Fam._instance_dict.items()) == [(obj, obj._idx)]
    assert obj._marked is False


def test_register_twice_files_once(counter):
    Fam = make_family("fam")
    obj = Fam("first", 1)
    obj.register()
    filed_at = counter()
    assert obj.register() is obj
    assert counter() == filed_at and len(Fam._instances) == len(Fam._instance_dict) == 1


def test_equal_content_returns_the_filed_object(counter):
    Fam = make_family("fam")
    first, second = Fam("first", 1, [2]), Fam("second", 1, [2])
    first.register()
    filed_at = counter()
    assert second.register() is first
    assert second._idx == -1
    assert counter() == filed_at
    assert len(Fam._instances) == len(Fam._instance_dict) == 1
    assert second.register() is first  # again, still not filed
    logger = logging.getLogger(LOGGER_NAME)
    saved = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        assert second.register().to_json() == {"name": f"[{first._idx}] first", "k0": 1, "k1": [2]}
    finally:
        logger.setLevel(saved)


def test_subclasses_file_into_their_family_base():
    Fam = make_family("fam")

    class Sub(Fam):
        pass

    base_obj, sub_obj = Fam("base", 1), Sub("sub", 1)
    other = Sub("other", 2)
    assert base_obj.register() is base_obj
    assert sub_obj.register() is base_obj  # equal content of another class of the family
    assert other.register() is other
    assert Sub._instances is Fam._instances
    assert list(Fam._instances.values()) == [base_obj, other]


def test_families_are_separate(counter):
    Freq, Phase = make_family("freq"), make_family("phase")
    f, p = Freq("f", 10), Phase("p", 10)
    assert f == p
    assert f.register() is f
    assert p.register() is p
    assert (f._idx, p._idx) == (counter() - 1, counter())
    assert list(Freq._instances.values()) == [f] and list(Phase._instances.values()) == [p]


def test_family_lookups_use_the_family_hash_and_equality():
    class ByName(make_family("byname")):
        def __hash__(self):
            return hash(self._name)

        def __eq__(self, other):
            return self._name == other._name

    first, same_name, other_name = ByName("n", 1), ByName("n", 2), ByName("m", 1)
    first.register()
    assert same_name.register() is first
    assert other_name.register() is other_name


def test_clear_empties_the_whole_family_in_place():
    Event, Freq = make_family("event"), make_family("freq")

    class Wait(Event):
        pass

    instances, instance_dict = Event._instances, Event._instance_dict
    e, w, f = Event("e", 1), Wait("w", 2), Freq("f", 3)
    for obj in (e, w, f):
        obj.register()
    e.mark()
    idx = e._idx
    assert Wait.clear() is None
    assert Event._instances is instances and instances == {}
    assert Event._instance_dict is instance_dict and instance_dict == {}
    assert list(Freq._instances.values()) == [f]
    assert (e._idx, e._marked, e._name) == (idx, True, "e")


def test_after_clear_filed_objects_stay_out_and_equal_ones_are_filed_anew(counter):
    Fam = make_family("fam")
    old = Fam("old", 1)
    old.register()
    old.mark()
    Fam.clear()
    old_idx = old._idx
    assert old.register() is old
    assert old._idx == old_idx and Fam._instances == {}
    new = Fam("new", 1)
    assert new.register() is new
    assert new._idx == counter() > old_idx
    assert Fam._instances == {new._idx: new}


def test_renumbered_index_zero_counts_as_filed(counter):
    Fam = make_family("fam")
    obj = Fam("renumbered", 1)
    obj._idx = 0
    start = counter()
    assert obj.register() is obj
    assert counter() == start and Fam._instances == {}


def test_mark_flags_the_object_alone():
    Fam = make_family("fam")
    obj = Fam("m", 1)
    assert obj.mark() is None
    assert obj._marked is True
    obj.mark()
    assert obj._marked is True and obj._idx == -1


def test_classes_outside_a_family_cannot_be_filed_or_cleared(counter):
    class Loose(JSONexportable):
        pass

    start = counter()
    with pytest.raises(AttributeError) as info:
        JSONexportable.clear()
    assert str(info.value) == "type object 'JSONexportable' has no attribute '_instances'"
    with pytest.raises(AttributeError) as info:
        JSONexportable("base").register()
    assert str(info.value) == "type object 'JSONexportable' has no attribute '_instance_dict'"
    with pytest.raises(AttributeError) as info:
        Loose("loose").register()
    assert str(info.value) == "type object 'Loose' has no attribute '_instance_dict'"
    with pytest.raises(AttributeError, match="'_instances'"):
        Loose.clear()
    assert counter() == start


def test_unhashable_content_files_nothing(counter):
    Fam = make_family("fam")
    obj = Fam("bad", [{1}])
    start = counter()
    with pytest.raises(TypeError, match="unhashable type: 'set'"):
        obj.register()
    assert obj._idx == -1 and counter() == start and Fam._instances == {} and Fam._instance_dict == {}


def test_index_missing_from_instances_raises_key_error():
    Fam = make_family("fam")
    removed = Fam("removed", 1)
    removed.register()
    del Fam._instances[removed._idx]  # an export stopped between its removal and its clear()
    with pytest.raises(KeyError) as info:
        Fam("equal", 1).register()
    assert info.value.args == (removed._idx,)


class _RefusingDict(dict):
    def __setitem__(self, key, value):
        raise RuntimeError("instances refused")


def test_a_filing_the_instances_refuse_leaves_the_instance_dict_as_it_was():
    Fam = make_family("fam")
    kept = Fam("kept", 0)
    kept.register()
    Fam._instances = _RefusingDict(Fam._instances)
    with pytest.raises(RuntimeError, match="instances refused"):
        Fam("refused", 1).register()
    assert Fam._instance_dict == {kept: kept._idx}
    Fam._instances = dict(Fam._instances)
    equal = Fam("equal", 1)
    assert equal.register() is equal
    assert Fam._instances == {kept._idx: kept, equal._idx: equal}
    assert Fam._instance_dict == {kept: kept._idx, equal: equal._idx}


def test_counter_is_read_and_written_on_the_base_class(counter):
    Fam = make_family("fam")
    saved = counter()
    JSONexportable._global_instance_counter = saved + 100
    obj = Fam("jump", 1)
    obj.register()
    assert obj._idx == saved + 101 == JSONexportable._global_instance_counter


@pytest.mark.parametrize("before", [-2, -1, 2**30 - 2, 2**30 - 1, 2**62, -2**40])
def test_the_index_is_filed_under_the_hash_an_equal_int_has(counter, before):
    Fam = make_family("fam")
    saved = counter()
    JSONexportable._global_instance_counter = before
    try:
        obj = Fam("edge", 1)
        obj.register()
    finally:
        JSONexportable._global_instance_counter = saved
    assert obj._idx == before + 1
    equal = int(str(before + 1))  # another object of the same value
    assert Fam._instances[equal] is obj and equal in Fam._instances
    assert Fam._instance_dict[obj] == equal


def test_counter_assigned_elsewhere_than_on_the_base_class_stays_there(counter):
    Shadowed, Fam = make_family("shadowed"), make_family("fam")
    start = counter()
    Shadowed._global_instance_counter = start + 1000
    assert vars(Shadowed)["_global_instance_counter"] == Shadowed("s")._global_instance_counter == start + 1000
    assert counter() == start

    obj = Fam("obj", 1)  # the instances of this subclass have a dict
    obj._global_instance_counter = -5
    assert vars(obj)["_global_instance_counter"] == obj._global_instance_counter == -5
    assert counter() == start
    assert obj.register() is obj and obj._idx == start + 1 == counter()
    del obj._global_instance_counter
    assert obj._global_instance_counter == start + 1
    with pytest.raises(AttributeError) as info:
        del obj._global_instance_counter
    assert str(info.value) == "'Fam' object has no attribute '_global_instance_counter'"

    base = JSONexportable("base")
    assert base._global_instance_counter == start + 1
    for change in (lambda: setattr(base, "_global_instance_counter", 0),
                   lambda: delattr(base, "_global_instance_counter")):
        with pytest.raises(AttributeError) as info:
            change()
        assert str(info.value) == "'JSONexportable' object attribute '_global_instance_counter' is read-only"
    assert counter() == start + 1


# ---- debug messages ------------------------------------------------------------------


def test_one_debug_message_per_register_call(register_messages):
    records = register_messages(True)
    Fam = make_family("fam")
    first, equal, unnamed = Fam("first", 1), Fam("equal", 1), Fam(None, 2)

    first.register()
    first.register()
    equal.register()
    unnamed.register()
    got = [(r.name, r.levelno, r.funcName, r.msg, r.args) for r in records]
    assert got == [
        (LOGGER_NAME, logging.DEBUG, "register", "Registering %s %s with id %d at idx %d",
         ("fam", "first", id(first), first._idx)),
        (LOGGER_NAME, logging.DEBUG, "register", "%s %s already registered with id %d at idx %d.",
         ("fam", "first", id(first), first._idx)),
        (LOGGER_NAME, logging.DEBUG, "register", "%s %s already registered as %s with id %d at idx %d.",
         ("fam", "equal", "first", id(first), first._idx)),
        (LOGGER_NAME, logging.DEBUG, "register", "Registering %s %s with id %d at idx %d",
         ("fam", None, id(unnamed), unnamed._idx)),
    ]
    assert records[3].getMessage() == f"Registering fam None with id {id(unnamed)} at idx {unnamed._idx}"


def test_message_arguments_are_read_in_their_order(register_messages):
    register_messages(True)
    seen = []

    class Watched(make_family("fam")):
        @property
        def typename(self):
            seen.append("typename")
            return "fam"

    obj = Watched("w", 1)
    obj.register()
    del obj._name
    seen.clear()
    with pytest.raises(AttributeError, match="'_name'"):
        obj.register()
    assert seen == ["typename"]


def test_no_debug_messages_while_the_flag_is_off(register_messages):
    records = register_messages(False)
    Fam = make_family("fam")
    first = Fam("first", 1)
    first.register()
    first.register()
    Fam("equal", 1).register()
    assert records == []
    register_messages(1)  # read anew at each call, by its truth
    first.register()
    register_messages([])
    first.register()
    assert len(records) == 1


class Truthy:
    """A flag value whose truth changes without any assignment."""

    def __init__(self):
        self.on = False

    def __bool__(self):
        return self.on


def _assign(config, value):
    config.debuglog_register_messages = value


def _through_vars(config, value):
    vars(config)["debuglog_register_messages"] = value


def _through_held_dict(config, value, held=[]):
    if not held:
        held.append(vars(config))
    held[0]["debuglog_register_messages"] = value


def _readded(config, value):
    vars(config).pop("debuglog_register_messages", None)
    config.other_setting_before = 1
    config.debuglog_register_messages = value


def _readded_under_an_equal_name(config, value):
    vars(config).pop("debuglog_register_messages", None)
    vars(config)["".join(["debuglog_", "register_messages"])] = value


def _replaced_dict(config, value):
    config.__dict__ = dict(vars(config), debuglog_register_messages=value)


def _combined_table(config, value):
    # A key that is not a str gives the instance dict a table of its own.
    vars(config)[0] = None
    vars(config).pop(0)
    config.debuglog_register_messages = value


def _deleted_then_assigned(config, value):
    del config.debuglog_register_messages
    with pytest.raises(AttributeError):
        config.debuglog_register_messages
    config.debuglog_register_messages = value


def _class_property(config, value):
    cls = type(config)
    if "debuglog_register_messages" in vars(cls):
        del cls.debuglog_register_messages
    cls.debuglog_register_messages = property(lambda self: value)


def _module_global(config, value):
    import types

    import velmarin_sequence_generator.base.jsonexportable as jx

    jx.configuration = types.SimpleNamespace(debuglog_register_messages=value)


@pytest.mark.parametrize("change", [_assign, _through_vars, _through_held_dict, _readded, _readded_under_an_equal_name,
                                    _replaced_dict, _combined_table, _deleted_then_assigned, _class_property,
                                    _module_global])
def test_a_changed_flag_is_seen_at_the_next_call(register_messages, change):
    import velmarin_sequence_generator.base.jsonexportable as jx

    records = register_messages(False)
    config = jx.configuration
    Fam = make_family("fam")
    first = Fam("first", 1)
    try:
        first.register()
        first.register()  # the flag read again, unchanged
        assert records == []
        change(config, True)
        first.register()
        assert len(records) == 1
        change(config, False)
        first.register()
        assert len(records) == 1
        truthy = Truthy()
        change(config, truthy)
        first.register()
        truthy.on = True
        first.register()
        assert len(records) == 2
    finally:
        if "debuglog_register_messages" in vars(type(config)):
            del type(config).debuglog_register_messages
        jx.configuration = config
        vars(config).pop("other_setting_before", None)
        config.debuglog_register_messages = False


def test_a_removed_configuration_global_is_missed_at_the_next_call(register_messages, monkeypatch):
    import velmarin_sequence_generator.base.jsonexportable as jx

    records = register_messages(True)
    Fam = make_family("fam")
    first = Fam("first", 1)
    first.register()
    assert len(records) == 1
    monkeypatch.delattr(jx, "configuration")
    with pytest.raises(NameError, match="name 'configuration' is not defined"):
        first.register()
    monkeypatch.undo()
    first.register()
    assert len(records) == 2


def test_messages_propagate_to_the_package_logger(run_snippet):
    out = run_snippet(
        """
        import io, logging
        import velmarin_sequence_generator
        from velmarin_sequence_generator.base.configuration import Configuration
        from velmarin_sequence_generator.base.jsonexportable import JSONexportable
        stream = io.StringIO()
        handler = logging.StreamHandler(stream)
        handler.setFormatter(logging.Formatter("%(name)s:%(funcName)s %(message)s"))
        package_logger = logging.getLogger("velmarin_sequence_generator")
        package_logger.addHandler(handler)
        package_logger.setLevel(logging.DEBUG)
        class F(JSONexportable):
            typename = "f"; _instances = {}; _instance_dict = {}
        Configuration().debuglog_register_messages = True
        F("x").register()
        print(stream.getvalue(), end="")
        """
    ).stdout
    assert out.startswith("velmarin_sequence_generator.base.jsonexportable:register Registering f x with id ")
    assert out.endswith(" at idx 1\n")


# ---- the package's own families -------------------------------------------------------


@pytest.fixture
def built(dds_rack):
    from velmarin_sequence_generator import Freq, Time

    Freq.clear()
    Time.clear()
    yield
    Freq.clear()
    Time.clear()


@pytest.mark.parametrize("family, unit, values", [("Freq", "MHz", (21.5, 22.5)), ("Time", "us", (3.0, 4.0))])
def test_package_families_file_as_a_script_subclass_does(built, register_messages, family, unit, values):
    # Objects of the package's own classes and of a script's subclass share the family's
    # dicts, order and index; the flag is read at each call, whichever class filed.
    import velmarin_sequence_generator as package

    cls, unit = getattr(package, family), getattr(package.Units, unit)

    class Mine(cls):
        pass

    records = register_messages(False)
    a, b = cls(values[0], unit, "a"), Mine(values[1], unit, "b")
    a_twin, b_twin = Mine(values[0], unit, "a2"), cls(values[1], unit, "b2")
    assert a.register() is a
    register_messages(True)
    assert b.register() is b
    assert a_twin.register() is a
    assert a.register() is a
    register_messages(False)
    assert b_twin.register() is b
    assert a.register() is a
    assert b._idx == a._idx + 1
    assert list(cls._instances.items()) == [(a._idx, a), (b._idx, b)]
    assert list(cls._instance_dict.items()) == [(a, a._idx), (b, b._idx)]
    assert a_twin._idx == b_twin._idx == -1
    kind = cls.typename
    assert [r.getMessage() for r in records] == [
        f"Registering {kind} b with id {id(b)} at idx {b._idx}",
        f"{kind} a2 already registered as a with id {id(a)} at idx {a._idx}.",
        f"{kind} a already registered with id {id(a)} at idx {a._idx}.",
    ]


def test_constructors_put_on_package_classes_later_are_called(run_snippet):
    out = run_snippet(
        """
        import json
        from velmarin_sequence_generator import DeviceRole, DIOEvent, DIOHardware, Freq, TESKARDRack, Time, Units
        from velmarin_sequence_generator.hardware.system import System
        rack = TESKARDRack("main", DeviceRole.MAIN)
        System().add_device(rack)
        System().build()
        makers = {
            "freq": lambda: Freq(20.0, Units.MHz, "f"),
            "time": lambda: Time(2.0, Units.us, "t"),
            "dio": lambda: DIOEvent("edge", rack[DIOHardware].channel(), Time(2.0, Units.us), 1),
        }
        calls = []
        for kind, make in makers.items():
            cls = type(make())  # made once before: the class is known
            new, init = cls.__new__, cls.__init__
            def traced_new(c, *args, new=new, kind=kind, **kwargs):
                calls.append([kind, "new", c.__name__])
                return new(c, *args, **kwargs)
            def traced_init(self, *args, init=init, kind=kind, **kwargs):
                calls.append([kind, "init", type(self).__name__])
                init(self, *args, **kwargs)
            if kind != "dio":  # the event classes' own __new__ refuses another class's call
                cls.__new__ = staticmethod(traced_new)
            obj = make()
            cls.__init__ = traced_init
            again = make()
            calls.append([kind, obj.get_content() == again.get_content()])
        print(json.dumps(calls))
        """
    ).stdout
    traced_time = [["time", "new", "Time"], ["time", "init", "Time"]]  # the event's own Time
    assert json.loads(out) == [
        ["freq", "new", "Freq"], ["freq", "new", "Freq"], ["freq", "init", "Freq"], ["freq", True],
        ["time", "new", "Time"], ["time", "new", "Time"], ["time", "init", "Time"], ["time", True],
        *traced_time, *traced_time, *traced_time, ["dio", "init", "DIOEvent"], ["dio", True],
    ]


def test_filing_reads_the_registry_the_class_holds_once_the_hash_has_run():
    Family = make_family("rebinding")
    fresh = {}

    class Rebinding(Family):
        def content_v(self):
            if self.values == ("rebind",):
                Family._instances = fresh
            return self.values

    first = Rebinding("first", 1).register()
    assert Family._instances[first._idx] is first
    second = Rebinding("second", "rebind").register()
    assert fresh == {second._idx: second}
    assert Family._instance_dict[second] == second._idx
