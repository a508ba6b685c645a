"""Logging set-up: the level-prefix formatter, the configuration dictionary and setup_logging()."""

import logging
import os
import pty
import re
import subprocess
import sys
import textwrap

import click
import pytest

import velmarin_sequence_generator.utils.logging as vlog
from velmarin_sequence_generator.utils.logging import DefaultFormatter

PKG = "velmarin_sequence_generator"
FMT = "%(asctime)s.%(msecs)03d | %(levelprefix)s | %(name)s:%(funcName)s:%(lineno)d - %(message)s"
ESC = "\x1b"

# One line of the package handler, without the level prefix's colouring.
SETUP_LINE = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \| DEBUG    \| "
    r"velmarin_sequence_generator\.utils\.logging:setup_logging:\d+ - Configuring tolmar logging\.$"
)

STANDARD_LEVELS = [
    # level number, name, blanks after the name, colour code
    (logging.DEBUG, "DEBUG", 3, 36),
    (logging.INFO, "INFO", 4, 32),
    (logging.WARNING, "WARNING", 1, 33),
    (logging.ERROR, "ERROR", 3, 31),
    (logging.CRITICAL, "CRITICAL", 0, 91),
]


def make_record(levelno=logging.DEBUG, levelname=None, msg="hello %s", args=("world",), **extra):
    fields = {
        "name": "velmarin_sequence_generator.test",
        "levelno": levelno,
        "levelname": logging.getLevelName(levelno) if levelname is None else levelname,
        "msg": msg,
        "args": args,
    }
    fields.update(extra)
    return logging.makeLogRecord(fields)


def prefix_of(formatter, record):
    return formatter.format(record).split("|")[0]


def prefix_formatter(use_colors):
    return DefaultFormatter(fmt="%(levelprefix)s|%(message)s", use_colors=use_colors)


# --- module namespace and configuration dictionary ---------------------------------


def test_module_names_in_order():
    names = [k for k in vars(vlog) if k in {"logger", "DEFAULT_LOG_LEVEL", "LOGGING_CONFIG", "DefaultFormatter",
                                            "setup_logging"}]
    assert names == ["logger", "DEFAULT_LOG_LEVEL", "LOGGING_CONFIG", "DefaultFormatter", "setup_logging"]
    assert vlog.logger is logging.getLogger("velmarin_sequence_generator.utils.logging")
    assert vlog.DEFAULT_LOG_LEVEL == logging.DEBUG == 10
    assert vlog.setup_logging.__name__ == "setup_logging"
    import velmarin_sequence_generator as vsg

    assert vsg.setup_logging is vlog.setup_logging


def test_logging_config_contents_and_key_order():
    cfg = vlog.LOGGING_CONFIG
    assert cfg == {
        "version": 1,
        "disable_existing_loggers": False,
        "formatters": {
            "default": {
                "()": "velmarin_sequence_generator.utils.logging.DefaultFormatter",
                "fmt": FMT,
                "datefmt": "%Y-%m-%d %H:%M:%S",
            }
        },
        "handlers": {
            "default": {"formatter": "default", "class": "logging.StreamHandler", "stream": "ext://sys.stderr"}
        },
        "loggers": {PKG: {"handlers": ["default"], "level": 10, "propagate": False}},
    }
    assert list(cfg) == ["version", "disable_existing_loggers", "formatters", "handlers", "loggers"]
    assert list(cfg["formatters"]["default"]) == ["()", "fmt", "datefmt"]
    assert list(cfg["handlers"]["default"]) == ["formatter", "class", "stream"]
    assert list(cfg["loggers"][PKG]) == ["handlers", "level", "propagate"]
    assert type(cfg["loggers"][PKG]["handlers"]) is list


# --- the formatter class ------------------------------------------------------------


def test_formatter_class_shape():
    assert issubclass(DefaultFormatter, logging.Formatter)
    assert DefaultFormatter.__module__ == "velmarin_sequence_generator.utils.logging"
    assert DefaultFormatter.__qualname__ == "DefaultFormatter"
    own = {k for k in vars(DefaultFormatter) if callable(vars(DefaultFormatter)[k]) and not k.startswith("level")}
    assert own == {"__init__", "color_level_name", "formatMessage", "should_use_colors"}
    table = DefaultFormatter.level_name_colors
    assert list(table) == [10, 20, 30, 40, 50]


@pytest.mark.parametrize(("levelno", "colour"), [(10, "cyan"), (20, "green"), (30, "yellow"), (40, "red"),
                                                 (50, "bright_red")])
def test_level_name_colors_call_click_style(levelno, colour):
    colorize = DefaultFormatter.level_name_colors[levelno]
    assert colorize("NAME") == click.style("NAME", fg=colour)
    # The argument goes through str() first.
    assert colorize(level_name=7) == click.style("7", fg=colour)


@pytest.mark.parametrize(("levelno", "name", "blanks", "code"), STANDARD_LEVELS)
def test_prefix_without_colours(levelno, name, blanks, code):
    assert prefix_of(prefix_formatter(False), make_record(levelno)) == name + " " * blanks


@pytest.mark.parametrize(("levelno", "name", "blanks", "code"), STANDARD_LEVELS)
def test_prefix_with_colours(levelno, name, blanks, code):
    expected = f"{ESC}[{code}m{name}{ESC}[0m" + " " * blanks
    assert prefix_of(prefix_formatter(True), make_record(levelno)) == expected


@pytest.mark.parametrize(
    ("levelno", "levelname", "colours", "expected"),
    [
        # Long names are written whole, with no blank after them.
        (logging.WARNING, "WARNINGS!", False, "WARNINGS!"),
        (logging.WARNING, "WARNINGS!", True, f"{ESC}[33mWARNINGS!{ESC}[0m"),
        # Level numbers without a table entry are never coloured; blanks follow the name's length.
        (25, "NOTICE", True, "NOTICE  "),
        (5, "Level 5", True, "Level 5 "),
        (25, "IMPORTANT!", True, "IMPORTANT!"),
        # The colour follows the number, not the name.
        (logging.DEBUG, "FINE", True, f"{ESC}[36mFINE{ESC}[0m    "),
        (logging.INFO, "DEBUG", True, f"{ESC}[32mDEBUG{ESC}[0m   "),
    ],
)
def test_prefix_of_unusual_levels(levelno, levelname, colours, expected):
    record = make_record(levelno, levelname)
    assert prefix_of(prefix_formatter(colours), record) == expected


def test_color_level_name_goes_through_the_instance_table():
    formatter = prefix_formatter(True)
    formatter.level_name_colors = {logging.INFO: lambda level_name: f"<{level_name}>"}
    assert formatter.color_level_name("INFO", logging.INFO) == "<INFO>"
    assert formatter.color_level_name("DEBUG", logging.DEBUG) == "DEBUG"
    assert prefix_of(formatter, make_record(logging.INFO)) == "<INFO>    "

    class Bracketing(DefaultFormatter):
        level_name_colors = {logging.ERROR: lambda level_name: f"[{level_name}]"}

    sub = Bracketing(fmt="%(levelprefix)s|%(message)s", use_colors=True)
    assert prefix_of(sub, make_record(logging.ERROR)) == "[ERROR]   "


def test_color_level_name_is_dispatched_through_python():
    class Shouting(DefaultFormatter):
        def color_level_name(self, level_name, level_no):
            return f"{level_name}!{level_no}"

    formatter = Shouting(fmt="%(levelprefix)s|%(message)s", use_colors=True)
    assert prefix_of(formatter, make_record(logging.INFO)) == "INFO!20    "


def test_use_colors_is_read_on_every_call():
    formatter = prefix_formatter(False)
    record = make_record(logging.ERROR)
    assert prefix_of(formatter, record) == "ERROR   "
    formatter.use_colors = [1]  # only its truth counts
    assert prefix_of(formatter, record) == f"{ESC}[31mERROR{ESC}[0m   "


@pytest.mark.parametrize(
    ("colours", "message"),
    [(True, f"{ESC}[1mhello{ESC}[0m world"), (False, "hello world")],
)
def test_color_message_is_used_only_with_colours(colours, message):
    formatter = prefix_formatter(colours)
    record = make_record(msg="hello %s", args=("world",), color_message=f"{ESC}[1mhello{ESC}[0m %s")
    assert formatter.format(record).split("|", 1)[1] == message
    assert record.msg == "hello %s"
    assert record.message == "hello world"


def test_color_message_merge_error_propagates():
    formatter = prefix_formatter(True)
    record = make_record(msg="n=%s", args=("x",), color_message="n=%d")
    with pytest.raises(TypeError):
        formatter.format(record)


@pytest.mark.parametrize("colours", [True, False])
def test_format_message_leaves_the_record_unchanged(colours):
    formatter = DefaultFormatter(fmt="%(levelprefix)s %(message)s", use_colors=colours)
    record = make_record(logging.WARNING, msg="a %s", args=("b",), color_message="A %s")
    record.message = record.getMessage()
    before = dict(vars(record))
    line = formatter.formatMessage(record)
    assert line.endswith(" A b" if colours else " a b")
    assert vars(record) == before
    assert "levelprefix" not in vars(record)


def test_format_appends_exception_text():
    formatter = prefix_formatter(False)
    try:
        raise KeyError("boom")
    except KeyError:
        record = make_record(logging.ERROR, msg="failed", args=(), exc_info=sys.exc_info())
    lines = formatter.format(record).splitlines()
    assert lines[0] == "ERROR   |failed"
    assert lines[-1] == "KeyError: 'boom'"


# --- construction ---------------------------------------------------------------------


class FakeStream:
    def __init__(self, tty):
        self.tty = tty

    def isatty(self):
        return self.tty

    def write(self, text):
        return len(text)

    def flush(self):
        pass


class UnaskedStream(FakeStream):
    def isatty(self):
        raise AssertionError("the terminal test must not run")


@pytest.mark.parametrize("given", [True, False, 1, 0])
def test_use_colors_given_as_boolean_is_stored_unchanged(monkeypatch, given):
    monkeypatch.setattr(sys, "stdout", UnaskedStream(None))
    formatter = DefaultFormatter(use_colors=given)
    assert formatter.use_colors is given
    assert type(formatter.use_colors) is type(given)


@pytest.mark.parametrize("given", [None, 2, "yes", []])
@pytest.mark.parametrize("tty", [True, False])
def test_other_use_colors_values_ask_whether_stdout_is_a_terminal(monkeypatch, given, tty):
    monkeypatch.setattr(sys, "stdout", FakeStream(tty))
    monkeypatch.setattr(sys, "stderr", FakeStream(not tty))
    assert DefaultFormatter(use_colors=given).use_colors is tty
    if given is None:
        assert DefaultFormatter().use_colors is tty


def test_should_use_colors_asks_about_stderr(monkeypatch):
    formatter = DefaultFormatter(use_colors=False)
    monkeypatch.setattr(sys, "stdout", FakeStream(False))
    for answer in (True, False):
        monkeypatch.setattr(sys, "stderr", FakeStream(answer))
        assert formatter.should_use_colors() is answer
    # The constructor never consults standard error.
    monkeypatch.setattr(sys, "stderr", FakeStream(True))
    assert DefaultFormatter().use_colors is False


def test_base_class_arguments():
    formatter = DefaultFormatter(fmt="{levelprefix}<{message}>{asctime}", datefmt="%Y", style="{", use_colors=False)
    record = make_record(logging.INFO, msg="m", args=())
    record.created = 0.0
    line = formatter.format(record)
    assert line.startswith("INFO    <m>19")
    assert len(line) == len("INFO    <m>1970")
    # Defaults: the base class's own format ("%(message)s") and style.
    assert DefaultFormatter(use_colors=True).format(make_record()) == "hello world"
    # Positional order: fmt, datefmt, style, use_colors.
    assert DefaultFormatter("%(levelprefix)s:", None, "%", False).format(make_record()) == "DEBUG   :"


@pytest.mark.parametrize(
    ("kwargs"),
    [{"style": "#"}, {"fmt": "{message}", "style": "%"}, {"fmt": "%(message)s", "style": "$"}],
)
def test_bad_style_or_format_raises_the_base_class_error(kwargs):
    with pytest.raises(ValueError) as expected:
        logging.Formatter(**kwargs)
    with pytest.raises(ValueError) as err:
        DefaultFormatter(**kwargs)
    assert str(err.value) == str(expected.value)


def test_setup_logging_passes_dictconfig_errors_on(monkeypatch):
    monkeypatch.setitem(vlog.LOGGING_CONFIG, "version", 2)
    with pytest.raises(ValueError, match="^Unsupported version: 2$"):
        vlog.setup_logging()


@pytest.mark.parametrize(
    ("name", "call"),
    [
        ("logger", lambda: vlog.setup_logging()),
        ("LOGGING_CONFIG", lambda: vlog.setup_logging()),
        ("sys", lambda: DefaultFormatter()),
        ("sys", lambda: DefaultFormatter(use_colors=False).should_use_colors()),
        ("copy", lambda: prefix_formatter(False).format(make_record())),
        ("click", lambda: prefix_formatter(True).format(make_record())),
        ("logging", lambda: prefix_formatter(False).format(make_record())),
    ],
)
def test_a_deleted_module_global_is_a_name_error(monkeypatch, name, call):
    monkeypatch.delattr(vlog, name)
    with pytest.raises(NameError) as info:
        call()
    assert str(info.value) == f"name '{name}' is not defined"


# --- the set-up in a fresh interpreter -------------------------------------------------


def test_first_import_writes_nothing_and_a_second_setup_writes_the_line(run_snippet):
    res = run_snippet(
        """
        import sys
        import velmarin_sequence_generator as vsg
        sys.stderr.write("--imported--\\n")
        result = vsg.setup_logging()
        print(repr(result))
        """
    )
    assert res.stdout == "None\n"
    before, after = res.stderr.split("--imported--\n")
    assert before == ""
    lines = after.splitlines()
    assert len(lines) == 1 and SETUP_LINE.match(lines[0]), after


def test_configured_state_after_import(run_snippet):
    run_snippet(
        """
        import logging, sys
        other = logging.getLogger("some.script")
        other.disabled = True
        other.setLevel(logging.INFO)
        handler = logging.NullHandler()
        other.addHandler(handler)
        early = logging.getLogger("velmarin_sequence_generator.base.jsonexportable")
        early.setLevel(logging.WARNING)
        early.propagate = False
        early.addHandler(logging.NullHandler())

        import velmarin_sequence_generator
        from velmarin_sequence_generator.utils.logging import DefaultFormatter

        pkg = logging.getLogger("velmarin_sequence_generator")
        assert pkg.level == 10 and pkg.propagate is False and not pkg.disabled
        (h,) = pkg.handlers
        assert type(h) is logging.StreamHandler and h.stream is sys.stderr and h.level == 0
        f = h.formatter
        assert type(f) is DefaultFormatter and f.use_colors is False
        assert f._fmt.startswith("%(asctime)s.%(msecs)03d | %(levelprefix)s") and f.datefmt == "%Y-%m-%d %H:%M:%S"

        # Loggers below the package: level unset, no handlers, propagation on.
        for name in ("velmarin_sequence_generator.utils.utils", "velmarin_sequence_generator.utils.logging",
                     "velmarin_sequence_generator.base.configuration",
                     "velmarin_sequence_generator.base.jsonexportable"):
            lg = logging.getLogger(name)
            assert (lg.level, lg.handlers, lg.propagate, lg.disabled) == (0, [], True, False), name

        # Other loggers: enabled again, otherwise as the script left them.
        assert other.disabled is False and other.level == logging.INFO and other.handlers == [handler]
        root = logging.getLogger()
        assert root.level == logging.WARNING and root.handlers == []

        # A module imported later starts in the same state.
        late = logging.getLogger("velmarin_sequence_generator.late.module")
        assert (late.level, late.handlers, late.propagate) == (0, [], True)
        assert late.getEffectiveLevel() == 10
        """
    )


def test_module_logger_levels_are_reset_by_each_setup(run_snippet):
    run_snippet(
        """
        import logging
        name = "velmarin_sequence_generator.base.jsonexportable"
        logging.getLogger(name).setLevel(logging.WARNING)
        import velmarin_sequence_generator as vsg
        lg = logging.getLogger(name)
        assert lg.level == 0
        lg.setLevel(logging.WARNING)
        pkg = logging.getLogger("velmarin_sequence_generator")
        first_handler = pkg.handlers[0]
        assert lg.level == logging.WARNING
        vsg.setup_logging()
        assert lg.level == 0
        # Each set-up builds its own handler and formatter.
        (second_handler,) = pkg.handlers
        assert second_handler is not first_handler
        assert second_handler.formatter is not first_handler.formatter
        """
    )


def test_default_log_level_and_config_edits(run_snippet):
    run_snippet(
        """
        import copy, logging
        import velmarin_sequence_generator as vsg
        from velmarin_sequence_generator.utils import logging as vlog
        pkg = logging.getLogger("velmarin_sequence_generator")

        snapshot = copy.deepcopy(vlog.LOGGING_CONFIG)
        vsg.setup_logging()
        assert vlog.LOGGING_CONFIG == snapshot  # applying it leaves the dictionary as it was

        vlog.DEFAULT_LOG_LEVEL = logging.ERROR
        vsg.setup_logging()
        assert pkg.level == logging.DEBUG

        vlog.LOGGING_CONFIG["loggers"]["velmarin_sequence_generator"]["level"] = logging.WARNING
        vsg.setup_logging()
        assert pkg.level == logging.WARNING
        """
    )


def test_setup_logging_looks_up_logger_and_config_at_call_time(run_snippet):
    run_snippet(
        """
        import copy, logging
        import velmarin_sequence_generator as vsg
        from velmarin_sequence_generator.utils import logging as vlog

        records = []
        class Keep(logging.Handler):
            def emit(self, record):
                records.append(record)
        mine = logging.getLogger("script.capture")
        mine.setLevel(logging.DEBUG)
        mine.propagate = False
        mine.addHandler(Keep())
        vlog.logger = mine

        replacement = copy.deepcopy(vlog.LOGGING_CONFIG)
        replacement["loggers"]["velmarin_sequence_generator"]["level"] = logging.INFO
        vlog.LOGGING_CONFIG = replacement
        vsg.setup_logging()

        (r,) = records
        assert (r.name, r.levelno, r.levelname, r.funcName) == ("script.capture", 10, "DEBUG", "setup_logging")
        assert r.msg == "Configuring tolmar logging." and r.args == ()
        assert r.getMessage() == "Configuring tolmar logging."
        assert logging.getLogger("velmarin_sequence_generator").level == logging.INFO
        """
    )


def test_root_handler_does_not_see_package_records_twice(run_snippet):
    res = run_snippet(
        """
        import logging, sys
        logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="ROOT %(name)s %(message)s")
        import velmarin_sequence_generator
        print("--imported--")
        logging.getLogger("velmarin_sequence_generator.utils.utils").warning("only once %d", 1)
        logging.getLogger("script").warning("script record")
        """
    )
    assert res.stdout.split("--imported--\n")[1] == "ROOT script script record\n"
    lines = [line for line in res.stderr.splitlines() if "only once" in line]
    assert len(lines) == 1
    assert re.search(r"\| WARNING  \| velmarin_sequence_generator\.utils\.utils:<module>:\d+ - only once 1$",
                     lines[0])


# --- terminal tests: a pseudo-terminal on one stream, a pipe on the other -------------------


def run_with_terminal(code, terminal):
    """Runs code with `terminal` ("stdout" or "stderr") on a pseudo-terminal and the other
    stream on a pipe; returns (text seen on the terminal, text on the pipe)."""
    master, slave = pty.openpty()
    other = "stderr" if terminal == "stdout" else "stdout"
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        stdin=subprocess.DEVNULL,
        **{terminal: slave, other: subprocess.PIPE},
    )
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:  # the child closed its side
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    piped = getattr(proc, other).read()
    getattr(proc, other).close()
    assert proc.wait(timeout=120) == 0, piped.decode()
    return b"".join(chunks).decode().replace("\r\n", "\n"), piped.decode()


SETUP_TWICE = """
    import io, sys
    import velmarin_sequence_generator as vsg
    from velmarin_sequence_generator.utils.logging import DefaultFormatter
    vsg.setup_logging()
    # The formatter decided when it was built; a later redirection changes nothing.
    real_stdout = sys.stdout
    sys.stdout = io.StringIO()
    import logging
    logging.getLogger("velmarin_sequence_generator.utils.utils").info("after redirect")
    sys.stdout = real_stdout
    print("should_use_colors", DefaultFormatter(use_colors=False).should_use_colors())
"""


def test_colours_when_stdout_is_a_terminal_and_stderr_a_file():
    terminal, stderr = run_with_terminal(SETUP_TWICE, "stdout")
    assert terminal == "should_use_colors False\n"
    lines = stderr.splitlines()
    assert len(lines) == 2
    assert f" | {ESC}[36mDEBUG{ESC}[0m    | velmarin_sequence_generator.utils.logging:setup_logging:" in lines[0]
    assert SETUP_LINE.match(lines[0].replace(f"{ESC}[36m", "").replace(f"{ESC}[0m", ""))
    assert f" | {ESC}[32mINFO{ESC}[0m     | " in lines[1] and lines[1].endswith(" - after redirect")


def test_no_colours_when_only_stderr_is_a_terminal():
    terminal, stdout = run_with_terminal(SETUP_TWICE, "stderr")
    assert stdout == "should_use_colors True\n"
    lines = terminal.splitlines()
    assert len(lines) == 2
    assert ESC not in terminal
    assert SETUP_LINE.match(lines[0])
    assert " | INFO     | velmarin_sequence_generator.utils.utils:<module>:" in lines[1]
