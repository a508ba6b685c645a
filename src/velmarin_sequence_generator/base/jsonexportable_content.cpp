// velmarin_sequence_generator.base.jsonexportable, content: the content forms (get_content,
// the document entry and reference, the canonical tuple), the content hash and equality.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmarin_sequence_generator/base/jsonexportable_internal.hpp"

namespace vsg {

namespace jx {

// ---- content ------------------------------------------------------------------------

py::object call_method(py::handle self, PyObject *name) {
    return checked(PyObject_CallMethodNoArgs(self.ptr(), name));
}

// dict(zip(self.content_k(), self.content_v())), with the methods dispatched.
py::object get_content_impl(py::handle self) {
    py::object keys = content_k_of(self);
    py::object values = content_v_of(self);
    if (PyTuple_CheckExact(keys.ptr()) && PyTuple_CheckExact(values.ptr())) {
        // The usual case, paired by position without iterators.
        Py_ssize_t count = std::min(PyTuple_GET_SIZE(keys.ptr()), PyTuple_GET_SIZE(values.ptr()));
        py::dict content;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyDict_SetItem(content.ptr(), PyTuple_GET_ITEM(keys.ptr(), i), PyTuple_GET_ITEM(values.ptr(), i)) < 0)
                throw py::error_already_set();
        }
        return content;
    }
    py::object key_it = checked(PyObject_GetIter(keys.ptr()));
    py::object value_it = checked(PyObject_GetIter(values.ptr()));
    py::dict content;
    for (;;) {
        PyObject *k = PyIter_Next(key_it.ptr());
        if (!k) break;
        py::object key = py::reinterpret_steal<py::object>(k);
        PyObject *v = PyIter_Next(value_it.ptr());
        if (!v) break;
        py::object value = py::reinterpret_steal<py::object>(v);
        if (PyDict_SetItem(content.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return content;
}

// ---- switches read at each use ----------------------------------------------------------

// The switches (the register-messages flag of `configuration`, the own level of `logger`)
// are read at every use as Python code would read them: the module global, then its
// attribute.

bool at_debug_level(const py::object &level) {
    if (PyLong_CheckExact(level.ptr())) {
        auto *number = reinterpret_cast<PyLongObject *>(level.ptr());
        if (PyUnstable_Long_IsCompact(number)) return PyUnstable_Long_CompactValue(number) <= DEBUG;
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(level.ptr(), &overflow);
        return overflow ? overflow < 0 : v <= DEBUG;
    }
    static PyObject *debug = PyLong_FromLong(DEBUG);  // small int, immortal
    return truth(cmp(level, debug, Py_LE));
}

// The debug forms hold while the own level of the module's logger is DEBUG or lower.
bool debug_forms() {
    py::object logger = global(n.logger);
    return at_debug_level(checked(PyObject_GetAttr(logger.ptr(), n.level)));
}

// A name the debug forms write must be text that both document writers can hold: one
// with a lone surrogate is refused here, before either writer sees it.
void require_debug_name(py::handle self, py::handle name) {
    if (holds_lone_surrogate(name))
        refuse_text(name, "The name of " + utf8_text(py::getattr(self, n.typename_)) + " " +
                              utf8_text(get_field(self, kIdx)));
}

// The document entry: the content, led by "[idx] name" in the debug forms.
py::object to_json_impl(py::handle self) {
    if (debug_forms()) {
        // Index first, then name (C++ leaves the order of operands open).
        py::str idx_text(get_field(self, kIdx));
        py::str name_text(get_field(self, kName));
        require_debug_name(self, name_text);
        py::str text = py::str("[") + idx_text + py::str("] ") + name_text;
        py::dict entry;
        entry["name"] = text;
        py::object content = get_content_of(self);
        if (PyDict_Update(entry.ptr(), content.ptr()) < 0) throw py::error_already_set();
        return entry;
    }
    return get_content_of(self);
}

// The reference form: the index, or index and name in the debug forms.
py::object to_json_member_impl(py::handle self) {
    if (debug_forms()) {
        py::object idx = get_field(self, kIdx);
        py::object name = get_field(self, kName);
        require_debug_name(self, name);
        return py::make_tuple(idx, name);
    }
    return get_field(self, kIdx);
}

// ---- canonical tuple form -----------------------------------------------------------

py::object to_tuple_impl(py::handle d);

// The module's to_tuple as a global looked up at the call.
py::object to_tuple_global(py::handle d) {
    py::object fn = global(n.to_tuple);
    if (fn.ptr() == g_to_tuple) return to_tuple_impl(d);
    return fn(d);
}

bool is_container(py::handle v) {
    PyObject *o = v.ptr();
    return PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o);
}

bool is_filed_exportable(py::handle v) {
    int r = PyObject_IsInstance(v.ptr(), reinterpret_cast<PyObject *>(g_type));
    if (r < 0) throw py::error_already_set();
    return r && non_negative(get_field(v, kIdx));
}

py::object to_tuple_impl(py::handle d) {
    RecursionGuard guard(" in to_tuple");
    if (d.is_none()) return py::make_tuple(py::none());
    if (PyDict_Check(d.ptr())) {
        py::list entries;
        py::object items = checked(PyObject_CallMethodNoArgs(d.ptr(), n.items));
        for (py::handle item : items) {
            py::tuple pair = checked(PySequence_Tuple(item.ptr()));
            if (pair.size() != 2) {
                if (pair.size() < 2)
                    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", pair.size());
                else
                    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
                throw py::error_already_set();
            }
            py::object key = pair[0], value = pair[1];
            if (is_container(value)) {
                entries.append(py::make_tuple(key, to_tuple_global(value)));
            } else if (is_filed_exportable(value)) {
                entries.append(py::make_tuple(key, py::getattr(value, n.typename_), get_field(value, kIdx)));
            } else {
                entries.append(py::make_tuple(key, value));
            }
        }
        py::object sort = checked(PyObject_GetAttr(entries.ptr(), n.sort));
        py::dict kw;
        kw[n.key] = borrow(g_key_first);
        sort(**kw);
        return checked(PyList_AsTuple(entries.ptr()));
    }
    if (PyList_Check(d.ptr()) || PyTuple_Check(d.ptr())) {
        py::list members;
        for (py::handle member : d) {
            if (is_container(member)) {
                members.append(to_tuple_global(member));
            } else if (is_filed_exportable(member)) {
                members.append(get_field(member, kIdx));
            } else {
                members.append(member);
            }
        }
        return checked(PyList_AsTuple(members.ptr()));
    }
    py::str type_text(reinterpret_cast<PyObject *>(Py_TYPE(d.ptr())));
    throw py::type_error("Type must be either list or dict but is " + utf8_text(type_text));
}

// ---- hashing and equality -----------------------------------------------------------

bool is_type_error(py::error_already_set &e) { return e.matches(PyExc_TypeError); }

FastHash g_fast_hashes[4] = {};
Py_hash_t g_none_hash = 0;  // hash(None), taken when the module is made (0: not yet)

// hash(o) of an exact int: one digit hashes to its value, -1 (the mark of an error) made -2.
Py_hash_t int_hash(PyObject *o) {
    auto *l = reinterpret_cast<PyLongObject *>(o);
    if (PyUnstable_Long_IsCompact(l)) {
        Py_hash_t v = PyUnstable_Long_CompactValue(l);
        return v == -1 ? -2 : v;
    }
    return PyObject_Hash(o);
}

// hash(o), asking the classes' hashes in C (add_fast_hash) before the interpreter.
Py_hash_t member_hash(PyObject *o) {
    if (PyLong_CheckExact(o)) return int_hash(o);
    if (PyUnicode_CheckExact(o)) return PyObject_Hash(o);  // a str keeps its hash once taken
    if (o == Py_None) return g_none_hash ? g_none_hash : PyObject_Hash(o);
    Py_hash_t h;
    for (FastHash fast : g_fast_hashes) {
        if (!fast) break;
        if (fast(o, &h)) return h;
    }
    return PyObject_Hash(o);
}

// member_hash where it is known without the interpreter's hash (which may run a script's
// code): false for any other member.
bool quiet_member_hash(PyObject *o, Py_hash_t *out) {
    // The interpreter hashes exact ints and str and None by its own code alone.
    if (PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || o == Py_None) {
        *out = member_hash(o);
        return true;
    }
    for (FastHash fast : g_fast_hashes) {
        if (!fast) break;
        if (fast(o, out)) return true;
    }
    return false;
}

// hash(tuple(items)) made and asked of the interpreter (where compat::tuple_hash is not
// known to give it).
Py_hash_t hash_as_tuple(PyObject *const *items, Py_ssize_t len) {
    PyObject *tuple = PyTuple_New(len);
    if (!tuple) return -1;
    for (Py_ssize_t i = 0; i < len; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(items[i]));
    Py_hash_t h = PyObject_Hash(tuple);
    Py_DECREF(tuple);
    return h;
}

}  // namespace jx

using namespace jx;

Py_hash_t items_hash(PyObject *const *items, Py_ssize_t len) {
    if (!compat::tuple_hash_known()) return hash_as_tuple(items, len);
    return compat::tuple_hash(items, len, member_hash);
}

bool quiet_items_hash(PyObject *const *items, Py_ssize_t len, Py_hash_t *out) {
    if (!compat::tuple_hash_known()) {
        // The tuple's hash asks each member's own: quiet for exact ints, str and None only.
        for (Py_ssize_t i = 0; i < len; ++i)
            if (!PyLong_CheckExact(items[i]) && !PyUnicode_CheckExact(items[i]) && items[i] != Py_None) return false;
        *out = hash_as_tuple(items, len);  // (-1 with an error set where the tuple cannot be made)
        return true;
    }
    bool quiet = true;
    Py_hash_t h = compat::tuple_hash(items, len, [&](PyObject *o) {
        Py_hash_t lane;
        if (quiet_member_hash(o, &lane)) return lane;
        quiet = false;
        return Py_hash_t{-1};
    });
    if (!quiet) return false;
    *out = h;
    return true;
}

namespace jx {

// hash(values), with the members of a tuple hashed by member_hash and combined as the
// interpreter combines them for a tuple (the same value, without its calls by name).
Py_hash_t values_hash(PyObject *values) {
    if (!PyTuple_CheckExact(values) || !compat::tuple_hash_known()) return PyObject_Hash(values);
    return compat::tuple_hash(PySequence_Fast_ITEMS(values), PyTuple_GET_SIZE(values), member_hash);
}

// The content hash as an int object, cached in _hash_cache after the first call. When it
// is computed here from the fields of a C++ part, *raw (if given) is set to what the
// interpreter's hash() makes of that int.
py::object content_hash(py::handle self, Py_hash_t *raw = nullptr) {
    // The fields are read where they live and written with store_field (nothing observes
    // `_hash_cache`).
    JSONexportable *part = exportable_of(self);
    if (part) {
        if (!part->hash_cache) raise_unset(self, kHashCache);
        if (!part->hash_cache.is_none()) return part->hash_cache;
    } else {
        py::object cached = get_field(self, kHashCache);
        if (!cached.is_none()) return cached;
    }
    RecursionGuard guard(" while hashing content");
    bool fall_back = false;
    try {
        Py_hash_t h;
        JSONexportable *direct = part && plan_of(Py_TYPE(self.ptr())).direct ? part : nullptr;
        if (!direct || !direct->content_v_hash(self, &h)) {
            py::object content = content_v_of(self);
            h = values_hash(content.ptr());
        }
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        py::int_ hash(static_cast<Py_ssize_t>(h));
        if (part) {
            store_field(self, part->hash_cache, std::move(hash));
            if (raw) *raw = h == -1 ? -2 : h;
            return part->hash_cache;
        }
        set_field(self, kHashCache, std::move(hash));
    } catch (py::error_already_set &e) {
        if (!is_type_error(e)) throw;
        fall_back = true;
    } catch (py::type_error &) {  // a TypeError raised by a direct C++ content_v
        fall_back = true;
    }
    if (fall_back) {
        if (get_field(self, kContentCache).is_none()) {
            set_field(self, kContentCache, to_tuple_global(content_v_of(self)));
        }
        py::object canonical = get_field(self, kContentCache);
        Py_hash_t h = PyObject_Hash(canonical.ptr());
        if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
        set_field(self, kHashCache, py::int_(static_cast<Py_ssize_t>(h)));
    }
    return get_field(self, kHashCache);
}

// What the interpreter makes of an int returned by __hash__.
Py_hash_t hash_of_int(py::handle h) {
    if (!PyLong_Check(h.ptr())) {
        PyErr_SetString(PyExc_TypeError, "__hash__ method should return an integer");
        throw py::error_already_set();
    }
    Py_ssize_t v = PyLong_AsSsize_t(h.ptr());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        v = PyLong_Type.tp_hash(h.ptr());
    }
    return v == -1 ? -2 : v;
}

Py_hash_t exportable_tp_hash(PyObject *self) {
    try {
        Py_hash_t raw = -1;
        py::object hash = content_hash(self, &raw);
        if (raw != -1) return raw;  // just computed: what hash_of_int gives for it
        return hash_of_int(hash);
    } catch (...) {
        translate_exception();
        return -1;
    }
}

// obj.__hash__(): direct when the class still hashes with the base's slot.
py::object dunder_hash(py::handle obj) {
    if (Py_TYPE(obj.ptr())->tp_hash == exportable_tp_hash && exportable_of(obj)) {
        return py::int_(static_cast<Py_ssize_t>(hash_of_int(content_hash(obj))));
    }
    return call_method(obj, n.hash);
}

py::object exportable_eq(py::handle self, py::handle other) {
    // Equal contents compare the objects they refer to, by this method again.
    RecursionGuard guard(" while comparing content");
    py::object same_hash = cmp(dunder_hash(self), dunder_hash(other), Py_EQ);
    if (!truth(same_hash)) return same_hash;
    py::object mine = content_v_of(self);
    py::object theirs = content_v_of(other);
    return cmp(mine, theirs, Py_EQ);
}

}  // namespace jx

py::object content_k_of(py::handle obj) {
    if (JSONexportable *p = direct_exportable(obj)) return p->content_k(obj);
    return call_method(obj, n.content_k);
}

py::object content_v_of(py::handle obj) {
    if (JSONexportable *p = direct_exportable(obj)) return p->content_v(obj);
    return call_method(obj, n.content_v);
}

py::object get_content_of(py::handle obj) {
    if (direct_exportable(obj)) return get_content_impl(obj);
    return call_method(obj, n.get_content);
}

bool debug_forms_in_force() { return debug_forms(); }

void require_document_name(py::handle obj, py::handle name) {
    // Text of one byte per character holds no surrogate.
    if (PyUnicode_Check(name.ptr()) && PyUnicode_KIND(name.ptr()) == PyUnicode_1BYTE_KIND) return;
    require_debug_name(obj, name);
}

py::handle own_to_json_function() { return g_to_json_fn; }
py::handle own_to_json_member_function() { return g_to_json_member_fn; }
py::handle own_get_content_function() { return g_get_content_fn; }

void add_fast_hash(FastHash hash) {
    for (FastHash &slot : g_fast_hashes) {
        if (slot == hash) return;
        if (!slot) {
            slot = hash;
            return;
        }
    }
}

}  // namespace vsg
