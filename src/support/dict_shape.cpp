#include "support/dict_shape.hpp"

#include <cstring>

namespace vsg {

using namespace dict_shape_detail;

namespace {

// Whether the running interpreter keeps its dicts as read above: checked once on an
// object of a new class (stores, a deletion, the walk's order) and on a plain dict.
bool probe_layout() {
    bool ok = false;
    PyObject *cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()N", "_DictShapeProbe",
                                          PyDict_New());
    PyObject *obj = cls ? PyObject_CallNoArgs(cls) : nullptr;
    PyObject *a = PyList_New(0), *b = PyList_New(0), *c = PyList_New(0), *plain = PyDict_New();
    if (obj && a && b && c && plain && PyObject_SetAttrString(obj, "a", a) == 0 &&
        PyObject_SetAttrString(obj, "b", b) == 0 && PyObject_SetAttrString(obj, "c", c) == 0) {
        PyObject **dictp = _PyObject_GetDictPtr(obj);
        PyObject *dict = dictp ? *dictp : nullptr;
        if (dict && PyDict_CheckExact(dict) && reinterpret_cast<PyDictObject *>(dict)->ma_values) {
            const SplitValues *v = split_values(dict);
            const unsigned char *o = order_of(v);
            ok = v->capacity >= 3 && v->size == 3 && o[0] == 0 && o[1] == 1 && o[2] == 2 && v->values[0] == a &&
                 v->values[1] == b && v->values[2] == c;
            std::uint64_t before = version_of(dict);
            if (ok && PyObject_DelAttrString(obj, "b") == 0) {
                ok = split_values(dict) == v && v->size == 2 && o[0] == 0 && o[1] == 2 && !v->values[1] &&
                     PyDict_GET_SIZE(dict) == 2;
                Py_ssize_t pos = 0;
                PyObject *key, *value;
                ok = ok && PyDict_Next(dict, &pos, &key, &value) && value == a && pos == 1 &&
                     PyDict_Next(dict, &pos, &key, &value) && value == c && pos == 2;
            } else {
                ok = false;
            }
            (void)before;
        }
        if (ok) {
            std::uint64_t before = version_of(plain);
            ok = PyDict_SetItemString(plain, "x", a) == 0 && version_of(plain) != before;
            before = version_of(plain);
            ok = ok && PyDict_SetItemString(plain, "x", b) == 0 && version_of(plain) != before;
        }
    }
    if (PyErr_Occurred()) PyErr_Clear();
    Py_XDECREF(plain);
    Py_XDECREF(c);
    Py_XDECREF(b);
    Py_XDECREF(a);
    Py_XDECREF(obj);
    Py_XDECREF(cls);
    return ok;
}

bool layout_ok() {
    static int ok = -1;
    if (ok < 0) ok = probe_layout() ? 1 : 0;
    return ok == 1;
}

}  // namespace

void DictShape::release() {
    Py_CLEAR(dict);
    keys = nullptr;
}

bool dict_shape_take(DictShape &s, PyObject *dict) {
    s.release();
    if (!PyDict_CheckExact(dict) || !layout_ok()) return false;
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    if (d->ma_values) {
        const SplitValues *v = split_values(dict);
        if (v->size > DictShape::kMaxOrder) return false;
        s.split = true;
        s.keys = d->ma_keys;
        s.size = v->size;
        std::memcpy(s.order, order_of(v), v->size);
    } else {
        s.split = false;
        s.version = version_of(dict);
    }
    s.dict = Py_NewRef(dict);
    return true;
}

DictSlot dict_slot(const DictShape &s, Py_ssize_t pos, PyObject *value) {
    if (s.split) return DictSlot{pos >= 0 && pos < s.size ? s.order[pos] : -1, nullptr};
    return DictSlot{-1, value};
}

}  // namespace vsg
