#include "support/dict_shape.hpp"

#include <cstring>
#include <iterator>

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

bool dict_shape_take_slot(DictShape &s, PyObject *dict, PyObject *key, PyObject *value, DictSlot *slot) {
    if (!dict_shape_take(s, dict)) return false;
    // A walk of the (few) entries.
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        if (k == key && v == value) {
            *slot = dict_slot(s, pos - 1, v);
            return true;
        }
    }
    s.release();
    return false;
}


// ---- dict templates ---------------------------------------------------------------------

namespace {

// The key table of a dict as CPython 3.13 (with the interpreter lock) lays it out: a header,
// the hash index, then the entries; a table of exact str keys holds (key, value) entries.
// Read only where the template's own table was found so (DictTemplate::take).
struct KeysLayout {
    Py_ssize_t refcnt;
    std::uint8_t log2_size, log2_index_bytes, kind;
    std::uint32_t version;
    Py_ssize_t usable, nentries;
    char indices[1];
};
struct UnicodeEntry {
    PyObject *key, *value;
};
constexpr std::uint8_t kUnicodeKeys = 1;

KeysLayout *keys_of(PyObject *dict) {
    return reinterpret_cast<KeysLayout *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
}

UnicodeEntry *entries_of(KeysLayout *k) {
    return reinterpret_cast<UnicodeEntry *>(k->indices + (std::size_t{1} << k->log2_index_bytes));
}

// The entry of a table whose keys are not all str, as the host lays it out.
struct GeneralEntry {
    Py_hash_t hash;
    PyObject *key, *value;
};
constexpr std::uint8_t kGeneralKeys = 0;

// The table of `dict` where a lookup may be followed ahead (an exact dict with its own
// table, laid out as the probe found); null elsewhere. Without the interpreter lock
// another thread may replace a table while it is read: nothing is followed then.
const KeysLayout *followed_table(PyObject *dict) {
#ifdef Py_GIL_DISABLED
    (void)dict;
    return nullptr;
#else
    if (!PyDict_CheckExact(dict) || reinterpret_cast<PyDictObject *>(dict)->ma_values || !layout_ok()) return nullptr;
    return keys_of(dict);
#endif
}

// Where the index slot of `hash` lies; the index's entries take 1, 2, 4 or 8 bytes by
// the table's size, as the host sizes them.
const char *slot_address(const KeysLayout *k, Py_hash_t hash, unsigned *width) {
    std::size_t slot = static_cast<std::size_t>(hash) & ((std::size_t{1} << k->log2_size) - 1);
    *width = k->log2_size < 8 ? 0 : k->log2_size < 16 ? 1 : k->log2_size < 32 ? 2 : 3;
    return k->indices + (slot << *width);
}

// Whether `dict` has its own combined table of exact str keys holding `keys` in order.
bool laid_out(PyObject *dict, PyObject *const *keys, Py_ssize_t n) {
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    if (d->ma_values || d->ma_used != n) return false;
    KeysLayout *k = keys_of(dict);
    if (k->refcnt != 1 || k->kind != kUnicodeKeys || k->nentries != n || k->usable < 0) return false;
    const UnicodeEntry *e = entries_of(k);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (e[i].key != keys[i]) return false;
    }
    return true;
}

// Whether inserting `v` makes a dict tracked by the collector (as the host decides it).
inline bool may_be_tracked(PyObject *v) {
    PyTypeObject *t = Py_TYPE(v);
    if (!PyType_IS_GC(t) || (t->tp_is_gc && !t->tp_is_gc(v))) return false;  // PyObject_IS_GC
    return t != &PyTuple_Type || PyObject_GC_IsTracked(v);
}

// Whether the copy `d` of a template laid out as `laid_out` found it has a table of its own
// laid out alike (its entries are a byte copy of the template's).
inline bool laid_out_copy(PyObject *d, PyObject *tmpl) {
    auto *c = reinterpret_cast<PyDictObject *>(d);
    auto *t = reinterpret_cast<PyDictObject *>(tmpl);
    if (c->ma_values || c->ma_used != t->ma_used || c->ma_keys == t->ma_keys) return false;
    KeysLayout *k = keys_of(d), *tk = keys_of(tmpl);
    return k->refcnt == 1 && k->kind == tk->kind && k->nentries == tk->nentries &&
           k->log2_index_bytes == tk->log2_index_bytes;
}

// A dict of the keys `keys[0..n)` (all exact str, none twice) in that order, each with the
// value None, whose copies share its table of keys and hold only their values: the
// attribute dict of an object of a class of its own, as the host lays out such dicts.
// Objects of a new class share one table of keys; each new object leaves one place less
// for keys that are still to come, so that after a few objects the values of an object
// (and of a copy of its dict) have room for the keys and one more. Null (no error set)
// where the running interpreter does not lay it out so, null with an error set when it
// failed.
constexpr Py_ssize_t kMostSharedKeys = 24;  // more keys than an entry of the document has

PyObject *make_shared_keys_template(PyObject *const *keys, Py_ssize_t n) {
    if (n <= 0 || n > kMostSharedKeys) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_CheckExact(keys[i])) return nullptr;
        for (Py_ssize_t j = 0; j < i; ++j) {
            if (PyUnicode_Compare(keys[i], keys[j]) == 0) return nullptr;
        }
    }
    PyObject *cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()N", "_DocumentEntry",
                                          PyDict_New());
    if (!cls) return nullptr;
    PyObject *obj = nullptr, *dict = nullptr, *t = nullptr;
    bool ok = true;
    for (int made = 0; ok && made < 40; ++made) {
        Py_XSETREF(obj, PyObject_CallNoArgs(cls));
        if (!obj) {
            ok = false;
            break;
        }
        for (Py_ssize_t i = 0; ok && i < n; ++i) ok = PyObject_SetAttr(obj, keys[i], Py_None) == 0;
        if (!ok) break;
        PyObject *d = PyObject_GenericGetDict(obj, nullptr);
        if (!d) {
            ok = false;
            break;
        }
        // Settled once the object's values have room for no more than the keys and one.
        auto *pd = reinterpret_cast<PyDictObject *>(d);
        bool settled = pd->ma_values && reinterpret_cast<const SplitValues *>(pd->ma_values)->capacity <= n + 1;
        if (settled) {
            dict = d;
            break;
        }
        Py_DECREF(d);
    }
    if (ok && dict) t = PyDict_Copy(dict);
    if (PyErr_Occurred()) ok = false;
    Py_XDECREF(dict);
    Py_XDECREF(obj);
    Py_DECREF(cls);
    if (!ok) {
        Py_XDECREF(t);
        return nullptr;
    }
    if (!t) return nullptr;
    // The copy as expected: split, the keys in order with their values at 0 .. n-1.
    auto *d = reinterpret_cast<PyDictObject *>(t);
    const auto *v = reinterpret_cast<const SplitValues *>(d->ma_values);
    bool laid = v && d->ma_used == n && v->size == n && v->capacity >= n && !v->embedded;
    if (laid) {
        const KeysLayout *k = reinterpret_cast<const KeysLayout *>(d->ma_keys);
        const UnicodeEntry *e = entries_of(const_cast<KeysLayout *>(k));
        const unsigned char *o = order_of(v);
        laid = k->nentries == n;
        for (Py_ssize_t i = 0; laid && i < n; ++i)
            laid = o[i] == i && v->values[i] == Py_None && PyUnicode_Compare(e[i].key, keys[i]) == 0;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    if (!laid) {
        Py_DECREF(t);
        return nullptr;
    }
    if (PyObject_GC_IsTracked(t)) PyObject_GC_UnTrack(t);  // None alone: as a new dict of them
    return t;
}

// The templates made so far, kept for the life of the process (a few per kind of document
// entry): each export asks for the same ones again, and making one makes a class.
struct KeptTemplate {
    Py_ssize_t n = 0;
    PyObject *keys[kMostSharedKeys] = {};
    PyObject *dict = nullptr;  // null: no template can be made for these keys
};
KeptTemplate g_kept_templates[64];
size_t g_kept_count = 0;

bool same_keys(const KeptTemplate &k, PyObject *const *keys, Py_ssize_t n) {
    if (k.n != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Exact str keys (see make_shared_keys_template): equal text is the same key.
        if (k.keys[i] != keys[i] && (!PyUnicode_CheckExact(keys[i]) || PyUnicode_Compare(k.keys[i], keys[i]) != 0))
            return false;
    }
    return true;
}

// A new reference to the template for these keys (see make_shared_keys_template), made
// once per set of key objects; null where none can be made (an error set only when the
// interpreter failed).
PyObject *shared_keys_template(PyObject *const *keys, Py_ssize_t n) {
    if (n <= 0 || n > kMostSharedKeys) return nullptr;
    for (size_t i = 0; i < g_kept_count; ++i) {
        if (same_keys(g_kept_templates[i], keys, n)) return Py_XNewRef(g_kept_templates[i].dict);
    }
    PyObject *t = make_shared_keys_template(keys, n);
    if (!t && PyErr_Occurred()) return nullptr;
    if (g_kept_count < std::size(g_kept_templates)) {
        KeptTemplate &k = g_kept_templates[g_kept_count++];
        k.n = n;
        for (Py_ssize_t i = 0; i < n; ++i) k.keys[i] = Py_NewRef(keys[i]);
        k.dict = Py_XNewRef(t);
    }
    return t;
}

}  // namespace

DictTemplate &DictTemplate::operator=(DictTemplate &&o) noexcept {
    if (this != &o) {
        release();
        template_ = std::exchange(o.template_, nullptr);
        split_ = std::exchange(o.split_, false);
        count_ = std::exchange(o.count_, -1);
        std::memcpy(keys_, o.keys_, sizeof keys_);
        std::memset(o.keys_, 0, sizeof o.keys_);
    }
    return *this;
}

void DictTemplate::release() {
    Py_CLEAR(template_);
    split_ = false;
    for (Py_ssize_t i = 0; i < count_; ++i) Py_CLEAR(keys_[i]);
    count_ = -1;
}

bool DictTemplate::take(PyObject *const *keys, Py_ssize_t n) {
    release();
    if (n < 0 || n > kMaxKeys) return true;  // empty: make() is not to be used
    for (Py_ssize_t i = 0; i < n; ++i) keys_[i] = Py_NewRef(keys[i]);
    count_ = n;
#ifndef Py_GIL_DISABLED
    bool plain = layout_ok() && n > 0;
    for (Py_ssize_t i = 0; plain && i < n; ++i) plain = PyUnicode_CheckExact(keys[i]);
    if (!plain) return true;
    if (PyObject *t = shared_keys_template(keys, n)) {
        template_ = t;
        split_ = true;
        return true;
    }
    if (PyErr_Occurred()) return false;
    // Grown from empty: a table presized from the start keeps entries of any kind of key.
    PyObject *t = PyDict_New();
    if (!t) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyDict_SetItem(t, keys[i], Py_None) < 0) {
            Py_DECREF(t);
            return false;
        }
    }
    if (laid_out(t, keys, n) && !PyObject_GC_IsTracked(t)) {
        template_ = t;
    } else {
        Py_DECREF(t);
    }
#endif
    return true;
}

bool DictTemplate::holds(PyObject *const *keys, Py_ssize_t n) const {
    if (n != count_) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (keys[i] != keys_[i]) return false;
    }
    return true;
}

PyObject *DictTemplate::make(PyObject *const *values) const {
    if (template_ && split_) {
        PyObject *d = PyDict_Copy(template_);
        if (!d) return nullptr;
        // The copy shares the template's keys and has values of its own (None, as the
        // template's), in the keys' order: the values take their places.
        auto *c = reinterpret_cast<PyDictObject *>(d);
        if (c->ma_values && c->ma_keys == reinterpret_cast<PyDictObject *>(template_)->ma_keys &&
            !PyObject_GC_IsTracked(d)) {
            auto *v = reinterpret_cast<SplitValues *>(c->ma_values);
            bool track = false;
            for (Py_ssize_t i = 0; i < count_; ++i) {
                PyObject *old = std::exchange(v->values[i], Py_NewRef(values[i]));
                Py_XDECREF(old);
                track = track || may_be_tracked(values[i]);
            }
            if (track) PyObject_GC_Track(d);
            return d;
        }
        Py_DECREF(d);
    } else if (template_) {
        PyObject *d = PyDict_Copy(template_);
        if (!d) return nullptr;
        // The copy's own table, a clone of the template's (its values None, as the
        // template's): the values take their places.
        if (laid_out_copy(d, template_) && !PyObject_GC_IsTracked(d)) {
            UnicodeEntry *e = entries_of(keys_of(d));
            bool track = false;
            for (Py_ssize_t i = 0; i < count_; ++i) {
                PyObject *old = std::exchange(e[i].value, Py_NewRef(values[i]));
                Py_DECREF(old);
                track = track || may_be_tracked(values[i]);
            }
            if (track) PyObject_GC_Track(d);
            return d;
        }
        Py_DECREF(d);
    }
    PyObject *d = _PyDict_NewPresized(count_);
    if (!d) return nullptr;
    for (Py_ssize_t i = 0; i < count_; ++i) {
        if (PyDict_SetItem(d, keys_[i], values[i]) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

void prefetch_dict_slot(PyObject *dict, Py_hash_t hash) {
    const KeysLayout *k = followed_table(dict);
    if (!k) return;
    unsigned width;
    __builtin_prefetch(slot_address(k, hash, &width));
}

const void *prefetch_dict_entry(PyObject *dict, Py_hash_t hash) {
    const KeysLayout *k = followed_table(dict);
    if (!k || k->kind != kGeneralKeys) return nullptr;
    unsigned width;
    const char *at = slot_address(k, hash, &width);
    std::int64_t ix;
    switch (width) {
        case 0: ix = *reinterpret_cast<const std::int8_t *>(at); break;
        case 1: ix = *reinterpret_cast<const std::int16_t *>(at); break;
        case 2: ix = *reinterpret_cast<const std::int32_t *>(at); break;
        default: ix = *reinterpret_cast<const std::int64_t *>(at); break;
    }
    if (ix < 0 || ix >= k->nentries) return nullptr;  // an empty or dummy slot: the lookup ends there
    const auto *entry =
        reinterpret_cast<const GeneralEntry *>(k->indices + (std::size_t{1} << k->log2_index_bytes)) + ix;
    __builtin_prefetch(entry);
    return entry;
}

PyObject *dict_entry_key(const void *entry, Py_hash_t hash) {
    const auto *e = static_cast<const GeneralEntry *>(entry);
    return e && e->hash == hash ? e->key : nullptr;
}

PyObject *dict_take_content(PyObject *d) {
#ifdef Py_GIL_DISABLED
    (void)d;
    return nullptr;
#else
    if (!PyDict_CheckExact(d) || !layout_ok()) return nullptr;
    auto *from = reinterpret_cast<PyDictObject *>(d);
    if (from->ma_values) return nullptr;
    PyObject *out = PyDict_New();
    if (!out) return nullptr;
    auto *to = reinterpret_cast<PyDictObject *>(out);
    if (to->ma_values || to->ma_used != 0) {
        Py_DECREF(out);
        return nullptr;
    }
    std::swap(from->ma_keys, to->ma_keys);
    std::swap(from->ma_used, to->ma_used);
    if (PyObject_GC_IsTracked(d) && !PyObject_GC_IsTracked(out)) PyObject_GC_Track(out);
    // `d` takes the new dict's version (a new one, as a change gives), keeping the bits
    // below it that name d's watchers and count its changes.
    constexpr std::uint64_t kOwnBits = (std::uint64_t{1} << 12) - 1;
    if (version_of(out) & ~kOwnBits) set_version(d, (version_of(out) & ~kOwnBits) | (version_of(d) & kOwnBits));
    return out;
#endif
}

}  // namespace vsg
