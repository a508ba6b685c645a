"""The C++ sources keep to the public C API of CPython: nothing of the interpreter's private
layouts is declared or read by hand, and the garbage collector is told the truth."""

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
SOURCES = sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp", ".h"))


def code_of(path):
    """The text of a source with its comments blanked (a comment may name what the code avoids)."""
    text = path.read_text()
    text = re.sub(r"/\*.*?\*/", lambda m: " " * len(m.group()), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


# A prototype of an interpreter function whose name starts with _Py: such functions live in
# CPython's internal headers and may change their signature between patch releases.
PRIVATE_PROTOTYPE = re.compile(r"^[ \t]*(?:extern\s+\"C\"\s+)?(?:PyAPI_FUNC\s*\([^)]*\)|(?!return\b|else\b|case\b)[\w:<>]+[\s*&]+)\s*_Py\w+\s*\([^;{}]*\)\s*;",
                               re.M)

FORBIDDEN = {
    "ma_keys": "a dict's key table",
    "ma_values": "a dict's split values",
    "ma_version_tag": "a dict's version",
    "tp_is_gc": "answers of the garbage collector's questions",
    "_PySet_NextEntry": "a set's table",
    "always_inline": "inlining forced by hand",
    "noinline": "inlining refused by hand",
}


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(SRC)))
def test_sources_use_the_public_api(path):
    code = code_of(path)
    assert not PRIVATE_PROTOTYPE.findall(code), "a _Py function declared by hand"
    found = {word: why for word, why in FORBIDDEN.items() if re.search(rf"\b{word}\b", code)}
    assert not found


def test_the_prototype_search_finds_a_declaration():
    # The search itself: a hand-made declaration of a private function is found, a call is not.
    assert PRIVATE_PROTOTYPE.findall('extern "C" PyObject *_PyDict_GetItem_KnownHash(PyObject *, PyObject *, Py_hash_t);')
    assert PRIVATE_PROTOTYPE.findall("int _PySet_NextEntry(PyObject *set, Py_ssize_t *pos, PyObject **key, Py_hash_t *hash);")
    assert not PRIVATE_PROTOTYPE.findall("    PyObject *found = lookup_in_type(type, name);")
