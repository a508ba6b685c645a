"""Configuration: the process-wide switches."""

import logging

import pytest

import velmarin_sequence_generator  # noqa: F401 (the package import makes the process-wide state)
import velmarin_sequence_generator.base.configuration as vconf
from velmarin_sequence_generator.base.configuration import Configuration
from velmarin_sequence_generator.utils.utils import singleton


@pytest.fixture
def config():
    """The shared instance, with both switches restored after the test."""
    cfg = Configuration()
    saved = (cfg.check_post_time, cfg.debuglog_register_messages)
    try:
        yield cfg
    finally:
        cfg.check_post_time, cfg.debuglog_register_messages = saved


def test_module_names_in_order():
    names = [k for k in vars(vconf) if not k.startswith("__")]
    assert names == ["logging", "singleton", "logger", "Configuration"]
    assert vconf.singleton is singleton
    assert vconf.logger is logging.getLogger("velmarin_sequence_generator.base.configuration")


def test_configuration_is_a_singleton_access_function():
    assert Configuration.__name__ == "getinstance"
    assert Configuration.__qualname__ == "singleton.<locals>.getinstance"
    cls = type(Configuration())
    assert cls.__name__ == cls.__qualname__ == "Configuration"
    assert cls.__module__ == "velmarin_sequence_generator.base.configuration"
    assert cls.__mro__ == (cls, object)


def test_defaults_and_shared_instance(run_snippet):
    run_snippet(
        """
        import velmarin_sequence_generator
        from velmarin_sequence_generator.base.configuration import Configuration
        cfg = Configuration()
        assert cfg is Configuration()
        assert cfg.check_post_time is True and cfg.debuglog_register_messages is False
        assert vars(cfg) == {"check_post_time": True, "debuglog_register_messages": False}
        # The constructor sets the defaults again when called by hand, and takes nothing else.
        cls = type(cfg)
        other = cls()
        assert vars(other) == {"check_post_time": True, "debuglog_register_messages": False}
        try:
            cls(True)
        except TypeError:
            pass
        else:
            raise AssertionError("constructor accepted an argument")
        """
    )


@pytest.mark.parametrize(("args", "kwargs"), [((False,), {}), ((), {"check_post_time": False}), ((1, 2), {"x": 3})])
def test_arguments_after_the_first_call_are_dropped(config, args, kwargs):
    before = (config.check_post_time, config.debuglog_register_messages)
    assert Configuration(*args, **kwargs) is config
    assert (config.check_post_time, config.debuglog_register_messages) == before


@pytest.mark.parametrize("value", [0, 1, None, [1], "yes", False, True])
def test_switches_accept_any_value(config, value):
    config.check_post_time = value
    config.debuglog_register_messages = value
    assert Configuration().check_post_time is value
    assert Configuration().debuglog_register_messages is value


def test_switches_are_read_afresh_after_every_kind_of_change(run_snippet):
    # The readers keep what they read of the one configuration while nothing it depends on
    # changes; each change below must be seen at the next read, by the event constructor
    # (check_post_time) and by registration (debuglog_register_messages).
    run_snippet(
        """
        import logging, types
        import velmarin_sequence_generator.event.event as event_module
        from velmarin_sequence_generator import (DeviceRole, DIOHardware, Event, System, TESKARDRack, Time,
                                                 Units)
        from velmarin_sequence_generator.base.configuration import Configuration

        system = System()
        system.clear()
        rack = TESKARDRack("main", DeviceRole.MAIN)
        system.add_device(rack)
        system.build()
        ch = rack[DIOHardware].channel()
        cfg = Configuration()
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        log = logging.getLogger("velmarin_sequence_generator.base.jsonexportable")
        log.addHandler(handler)
        log.setLevel(logging.DEBUG)
        counter = iter(range(1, 10**6))

        def post_time_on():
            try:
                Event("e", ch, Time(1000.0 + next(counter), Units.ns)).get_post_time()
                return True
            except ValueError:
                return False

        def messages_on():
            del records[:]
            Time(5.0 + next(counter), Units.us).register()
            return bool(records)

        def expect(post, messages):
            for _ in range(3):
                assert (post_time_on(), messages_on()) == (post, messages), (post, messages)

        expect(True, False)
        cfg.check_post_time, cfg.debuglog_register_messages = False, True
        expect(False, True)
        vars(cfg).update(check_post_time=True, debuglog_register_messages=0)
        expect(True, False)
        held = cfg.__dict__
        cfg.__dict__ = {"check_post_time": 0, "debuglog_register_messages": [1]}
        expect(False, True)
        cfg.__dict__ = held
        expect(True, False)
        cls = type(cfg)
        cls.check_post_time = property(lambda self: False)
        expect(False, False)
        del cls.check_post_time
        expect(True, False)
        sub = type("Sub", (cls,), {"debuglog_register_messages": property(lambda self: True)})
        cfg.__class__ = sub
        expect(True, True)
        cfg.__class__ = cls
        expect(True, False)
        event_module.configuration = types.SimpleNamespace(check_post_time=False)
        expect(False, False)
        event_module.configuration = cfg
        expect(True, False)
        del cfg.check_post_time
        try:
            post_time_on()
        except AttributeError:
            pass
        else:
            raise AssertionError("a missing switch was read")
        cfg.check_post_time = True
        expect(True, False)
        """
    )


@pytest.mark.parametrize("seed", range(3))
def test_switch_reads_follow_generated_changes(run_snippet, seed):
    # Over generated runs of changes (each kind the test above makes, in any order, with reads
    # between them): each read of the event module and of registration gives what the
    # interpreter's own bool(module.configuration.<switch>) gives at that moment.
    run_snippet(
        f"""
        import logging, random, types
        import velmarin_sequence_generator.base.jsonexportable as base_module
        import velmarin_sequence_generator.event.event as event_module
        from velmarin_sequence_generator import (DeviceRole, DIOHardware, Event, System, TESKARDRack, Time,
                                                 Units)
        from velmarin_sequence_generator.base.configuration import Configuration

        system = System()
        system.clear()
        rack = TESKARDRack("main", DeviceRole.MAIN)
        system.add_device(rack)
        system.build()
        ch = rack[DIOHardware].channel()
        cfg, cls = Configuration(), type(Configuration())
        records = []
        handler = logging.Handler()
        handler.emit = records.append
        log = logging.getLogger("velmarin_sequence_generator.base.jsonexportable")
        log.addHandler(handler)
        log.setLevel(logging.DEBUG)
        counter = iter(range(1, 10**6))
        rng = random.Random({seed})
        held = [cfg.__dict__]
        values = [True, False, 0, 1]
        names = ["check_post_time", "debuglog_register_messages"]

        def post_time_on():
            try:
                Event("e", ch, Time(1000.0 + next(counter), Units.ns)).get_post_time()
                return True
            except ValueError:
                return False

        def messages_on():
            del records[:]
            Time(5.0 + next(counter), Units.us).register()
            return bool(records)

        def set_value():
            name, value = rng.choice(names), rng.choice(values)
            try:
                setattr(cfg, name, value)
            except AttributeError:  # a property of the class takes the assignment
                vars(cfg)[name] = value

        def update_vars():
            vars(cfg).update({{rng.choice(names): rng.choice(values)}})

        def new_dict():
            held.append(cfg.__dict__)
            cfg.__dict__ = {{n: rng.choice(values) for n in names}}

        def old_dict():
            cfg.__dict__ = rng.choice(held)

        def class_property():
            value = rng.choice(values)
            setattr(cls, rng.choice(names), property(lambda self: value))

        def class_plain():
            for n in names:
                if n in vars(cls):
                    delattr(cls, n)

        def sub_class():
            value = rng.choice(values)
            cfg.__class__ = type("Sub", (cls,), {{rng.choice(names): property(lambda self: value)}})

        def own_class():
            cfg.__class__ = cls

        def rebind():
            module = rng.choice([event_module, base_module])
            module.configuration = rng.choice(
                [cfg, types.SimpleNamespace(**{{n: rng.choice(values) for n in names}})])

        changes = [set_value, update_vars, new_dict, old_dict, class_property, class_plain, sub_class,
                   own_class, rebind]
        for step in range(150):
            if rng.random() < 0.4:
                rng.choice(changes)()
            expected = (bool(event_module.configuration.check_post_time),
                        bool(base_module.configuration.debuglog_register_messages))
            assert (post_time_on(), messages_on()) == expected, (step, expected)
        """
    )
