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

// The object slots that `__slots__` gives a class: the byte offset of the slot that the
// member descriptor `descr` reads and writes, or -1 where `descr` is no descriptor of an
// object slot. The package reads and writes the slots of its own classes in place.
inline Py_ssize_t object_slot_offset(PyObject *descr) {
    if (!descr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return -1;
    const PyMemberDef *def = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
    return def->type == Py_T_OBJECT_EX ? def->offset : -1;
}

// The slot at `offset` of `obj` (null while the slot is unset): a borrowed reference.
inline PyObject *&object_slot(PyObject *obj, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
}
