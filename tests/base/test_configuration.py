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
