#include "support/cpython_compat.hpp"

namespace vsg {

namespace {

// The frozen-set hash of Objects/setobject.c (3.13) over the entries of the table: the
// shuffled hash of every member xor-ed together (an empty entry has no key, a removed
// one the hash -1), then the number of members and a final dispersion.
Py_hash_t hash_from_table(PyObject *s) {
    const auto *so = reinterpret_cast<const PySetObject *>(s);
    auto shuffle = [](Py_uhash_t h) -> Py_uhash_t { return ((h ^ 89869747UL) ^ (h << 16)) * 3644798167UL; };
    Py_uhash_t acc = 0;
    for (Py_ssize_t i = 0; i <= so->mask; ++i) {
        const setentry &entry = so->table[i];
        if (entry.key && entry.hash != -1) acc ^= shuffle(static_cast<Py_uhash_t>(entry.hash));
    }
    acc ^= (static_cast<Py_uhash_t>(PySet_GET_SIZE(s)) + 1) * 1927868237UL;
    acc ^= (acc >> 11) ^ (acc >> 25);
    acc = acc * 69069U + 907133923UL;
    if (acc == static_cast<Py_uhash_t>(-1)) acc = 590923713UL;
    return static_cast<Py_hash_t>(acc);
}

// Whether hash_from_table(sample) is the hash of frozenset(sample).
bool agrees(PyObject *sample) {
    PyObject *frozen = PyFrozenSet_New(sample);
    if (!frozen) return false;
    const Py_hash_t expected = PyObject_Hash(frozen);
    const bool same = expected != -1 && hash_from_table(sample) == expected && hash_from_table(frozen) == expected;
    Py_DECREF(frozen);
    return same;
}

// The check of the first call: sets of no member, one, several of mixed kinds, and a
// large one with removed members (entries marked removed, a table grown past its
// first size).
bool table_hash_holds() {
    bool ok = true;
    PyObject *samples[4] = {PySet_New(nullptr), PySet_New(nullptr), PySet_New(nullptr), PySet_New(nullptr)};
    for (PyObject *s : samples) ok = ok && s;
    auto add = [&](PyObject *s, PyObject *member) {
        ok = ok && member && PySet_Add(s, member) == 0;
        Py_XDECREF(member);
    };
    if (ok) {
        add(samples[1], PyLong_FromLong(3));
        add(samples[2], PyLong_FromLong(-1));
        add(samples[2], PyUnicode_FromString("ch"));
        add(samples[2], PyFloat_FromDouble(0.5));
        add(samples[2], PyLong_FromUnsignedLongLong(~0ULL));
        for (long i = 0; i < 100 && ok; ++i) add(samples[3], PyLong_FromLong(i * 7));
        for (long i = 0; i < 100 && ok; i += 3) {
            PyObject *member = PyLong_FromLong(i * 7);
            ok = member && PySet_Discard(samples[3], member) == 1;
            Py_XDECREF(member);
        }
    }
    for (PyObject *s : samples) ok = ok && agrees(s);
    for (PyObject *s : samples) Py_XDECREF(s);
    PyErr_Clear();  // a failed check (no memory) only turns the reading off
    return ok;
}

}  // namespace

bool frozenset_hash_of(PyObject *s, Py_hash_t *out) noexcept {
    static const bool holds = [] {
        PyObject *pending = PyErr_GetRaisedException();  // kept aside while the check runs
        const bool ok = table_hash_holds();
        PyErr_SetRaisedException(pending);
        return ok;
    }();
    if (!holds || !PyAnySet_CheckExact(s)) return false;
    *out = hash_from_table(s);
    return true;
}

}  // namespace vsg
