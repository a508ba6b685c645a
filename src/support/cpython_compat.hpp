// The one interpreter this module is built for: the default (GIL) build of CPython 3.13.
// The module reads a few object layouts of that interpreter; any other one is refused
// here, at compile time, instead of being met with memory read wrongly at run time.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030D0000 || PY_VERSION_HEX >= 0x030E0000
#error "velmarin_sequence_generator is built for CPython 3.13 only (found another version's headers)."
#endif

#ifdef Py_GIL_DISABLED
#error "velmarin_sequence_generator needs the default build of CPython 3.13, not the free-threaded (3.13t) one."
#endif

namespace vsg {

// hash(frozenset(s)) for `s` a set or frozen set (of exactly those classes), computed from
// the hashes that `s` keeps with its members: no member's __hash__ runs, nothing is made.
// It reads the set's table and repeats CPython 3.13's frozen-set hash, so the first call
// checks both against PyObject_Hash of frozen sets made of sample sets; false where that
// check failed (the caller then makes the frozen set). Sets no error.
bool frozenset_hash_of(PyObject *s, Py_hash_t *out) noexcept;

}  // namespace vsg

namespace vsg::compat {

// CPython 3.13's combination of its members' hashes into the hash of a tuple
// (Objects/tupleobject.c, after xxHash). `lane(item)` gives a member's hash; -1 stops the
// combination and is returned. It lets a hash of content be taken without making the
// tuple: use it only where tuple_hash_known() holds.
template <class Lane>
Py_hash_t tuple_hash(PyObject *const *items, Py_ssize_t len, Lane &&lane) {
    constexpr Py_uhash_t kPrime1 = 11400714785074694791ULL, kPrime2 = 14029467366897019727ULL,
                         kPrime5 = 2870177450012600261ULL;
    static_assert(sizeof(Py_uhash_t) == 8, "the 64-bit tuple hash");
    Py_uhash_t acc = kPrime5;
    for (Py_ssize_t i = 0; i < len; ++i) {
        Py_hash_t h = lane(items[i]);
        if (h == -1) return -1;
        acc += static_cast<Py_uhash_t>(h) * kPrime2;
        acc = (acc << 31) | (acc >> 33);
        acc *= kPrime1;
    }
    acc += static_cast<Py_uhash_t>(len) ^ (kPrime5 ^ 3527539UL);
    if (acc == static_cast<Py_uhash_t>(-1)) return 1546275796;
    return static_cast<Py_hash_t>(acc);
}

// Whether tuple_hash gives what the interpreter's hash() gives a tuple: found once, by
// comparing both on sample tuples (the first call needs the interpreter lock; an error
// meanwhile answers false). Where it does not, callers make the tuple and hash it.
inline bool tuple_hash_known() {
    static const bool known = [] {
        PyObject *samples = Py_BuildValue("((),(i),(i),(iii),(sOL),(dsi),((ii)s))", -1, 0, 1, 2, 3, "text", Py_None,
                                          (1LL << 62) + 7, 0.5, "", -2, 4, 5, "x");
        bool same = samples != nullptr;
        for (Py_ssize_t i = 0; same && i < PyTuple_GET_SIZE(samples); ++i) {
            PyObject *t = PyTuple_GET_ITEM(samples, i);
            Py_hash_t expected = PyObject_Hash(t);
            Py_hash_t combined = tuple_hash(PySequence_Fast_ITEMS(t), PyTuple_GET_SIZE(t), PyObject_Hash);
            same = expected != -1 && combined == expected;
        }
        Py_XDECREF(samples);
        if (PyErr_Occurred()) PyErr_Clear();
        return same;
    }();
    return known;
}

}  // namespace vsg::compat
