"""What help() shows: every public class, method and function of the package has a
docstring, and no signature or docstring shows the C++ side (type names, a second
signature line written by the binding layer)."""

import enum
import inspect
import re

import pytest

import velmarin_sequence_generator as vsg
from velmarin_sequence_generator import System
from velmarin_sequence_generator.utils.logging import setup_logging

PACKAGE = vsg.__name__

# Text of the C++ side: scope operators, template arguments of the binding layer's
# types, its module name.
CPP_TEXT = re.compile(r"::|\bpybind11\b|\bpy::|\bstd::|accessor<|\bdetail\b|\bPyObject\b|\bhandle\b")


def _public_objects():
    """(qualified name, object) of each public class, the classes they derive from
    within the package, the classes nested in them (enumerations such as
    `DDSHardware.SlopeTime`), their own public methods, and the public functions."""
    roots = [getattr(vsg, name) for name in vsg.__all__] + [setup_logging, System]
    seen = set()
    found = []

    def visit_class(cls):
        for klass in cls.__mro__:
            if not klass.__module__.startswith(PACKAGE) or klass in seen:
                continue
            seen.add(klass)
            found.append((klass.__qualname__, klass))
            for name, member in vars(klass).items():
                if name.startswith("_") and name != "__init__":
                    continue
                if isinstance(member, (classmethod, staticmethod)):
                    member = member.__func__
                if isinstance(member, type):
                    if member.__module__.startswith(PACKAGE):
                        visit_class(member)
                elif isinstance(member, property) or callable(member) and not isinstance(member, enum.Enum):
                    found.append((f"{klass.__qualname__}.{name}", member))

    for obj in roots:
        if isinstance(obj, type):
            visit_class(obj)
        elif obj is System:
            visit_class(type(System()))
        elif callable(obj) and obj not in seen:
            seen.add(obj)
            found.append((obj.__qualname__, obj))
    return found


PUBLIC = _public_objects()
IDS = [name for name, _ in PUBLIC]


def test_public_objects_found():
    names = set(IDS)
    assert {"System.build", "Readout.create_pmt_channel", "ChannelMask.contains", "setup_logging"} <= names
    assert {"DDSHardware.SlopeTime", "DDSHardware.PIDStateChangeType"} <= names
    assert "Sequence.sync" in names and "Event" in names


@pytest.mark.parametrize("qualname, obj", PUBLIC, ids=IDS)
def test_has_docstring(qualname, obj):
    if qualname.endswith(".__init__"):
        return  # the class's docstring describes the constructor
    doc = obj.__doc__  # its own, not one inherited from a base class
    assert doc and doc.strip(), f"{qualname} has no docstring"


@pytest.mark.parametrize("qualname, obj", PUBLIC, ids=IDS)
def test_no_cpp_text(qualname, obj):
    texts = [obj.__doc__ or ""]
    if callable(obj) and not isinstance(obj, type):
        try:
            texts.append(str(inspect.signature(obj)))
        except ValueError:
            pass
    for text in texts:
        assert not CPP_TEXT.search(text), f"{qualname}: {text!r}"


@pytest.mark.parametrize("qualname, obj", [(n, o) for n, o in PUBLIC if callable(o) and not isinstance(o, type)],
                         ids=[n for n, o in PUBLIC if callable(o) and not isinstance(o, type)])
def test_one_signature(qualname, obj):
    """The docstring does not start with a signature line of its own: help() shows the
    function's signature once."""
    doc = obj.__doc__ or ""
    name = qualname.rsplit(".", 1)[-1]
    assert not re.match(rf"\s*{re.escape(name)}\(", doc), f"{qualname}: {doc!r}"
    assert "Overloaded function" not in doc
