// Fields that a class declares in `__slots__`: CPython keeps each one in the object, at the
// offset that the field's member descriptor gives. Code that reads or writes a field there
// must know that the object's class finds that very descriptor (a plan decided once per
// exact class, or the class the package made itself), as the generic attribute access
// would find it.
#pragma once

#include "support/cpython_compat.hpp"

namespace vsg {

// Where objects of class `type` keep the field that the member descriptor `descr` stands
// for: its offset when `descr` describes an object field of `__slots__` (Py_T_OBJECT_EX, not
// audited) of `type` or a base, else -1. (A descriptor of an unrelated class, put on `type`
// by a script, raises TypeError when used: its offset means nothing in these objects.)
inline Py_ssize_t member_slot_offset(PyTypeObject *type, PyObject *descr) {
    if (!descr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return -1;
    const auto *member = reinterpret_cast<PyMemberDescrObject *>(descr);
    if (!PyType_IsSubtype(type, PyDescr_TYPE(member))) return -1;
    const PyMemberDef *def = member->d_member;
    if (def->type != Py_T_OBJECT_EX || (def->flags & Py_AUDIT_READ)) return -1;
    return def->offset;
}

// The field of `obj` at `offset` (from member_slot_offset): a borrowed reference, null
// while the field is unset.
inline PyObject *&member_slot(PyObject *obj, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
}

}  // namespace vsg
