// `__slots__` fields, at the offset of their member descriptor: read or written there only
// where the object's class finds that very descriptor (a plan, or the package's own class).
#pragma once

#include "support/cpython_compat.hpp"

namespace vsg {

// The offset of `descr`, a Py_T_OBJECT_EX member (not audited) of `type` or a base; else -1
// (a foreign class's descriptor means nothing in these objects).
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
