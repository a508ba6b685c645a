#include "velmarin_sequence_generator/hardware/conversion_cache.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "support/errors.hpp"
#include "support/interop.hpp"
#include "support/numpy_scalars.hpp"

namespace vsg::conversion_cache {
namespace {

constexpr std::uint32_t kNil = 0xFFFFFFFFu;
constexpr int kConvCount = 4;

// The allocator of the entries and the index: a large cache is probed at random, so arrays
// of a huge page or more are aligned to one and advised to use huge pages (fewer page walks).
constexpr std::size_t kHugePage = std::size_t{2} << 20;

template <typename T>
struct TableAllocator {
    using value_type = T;
    TableAllocator() = default;
    template <typename U>
    TableAllocator(const TableAllocator<U> &) {}

    T *allocate(std::size_t n) {
        std::size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (bytes >= kHugePage) {
            void *p = nullptr;
            if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
            madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refused or ignored, the pages stay small
            return static_cast<T *>(p);
        }
#endif
        return static_cast<T *>(::operator new(bytes));
    }
    void deallocate(T *p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (n * sizeof(T) >= kHugePage) {
            std::free(p);
            return;
        }
#endif
        ::operator delete(p);
    }
    template <typename U>
    bool operator==(const TableAllocator<U> &) const { return true; }
};

// One compact entry: the key's objects (owned), its component and the word's bytes,
// and the neighbours in recency order.
struct Entry {
    PyObject *unit_name;   // null while the entry is free
    PyObject *unit_value;
    double component;
    std::uint64_t word;
    std::uint32_t prev, next;  // older and newer entry (next: the free list while free)
    std::uint32_t tag;         // the low 32 bits of the key's hash (see Slot)
    std::uint8_t conv, kind;
};
static_assert(sizeof(Entry) == 48);

// A slot of the hash index: the entry and the low 32 bits of its hash (which also
// give its home slot), kNil when empty. Linear probing, deletion by shifting back.
struct Slot {
    std::uint32_t entry;
    std::uint32_t tag;
};

struct Store {
    std::vector<Entry, TableAllocator<Entry>> entries;
    std::vector<Slot, TableAllocator<Slot>> slots;  // a power of two in size, or empty
    std::uint32_t head = kNil, tail = kNil;  // least and most recent entry
    std::uint32_t free_head = kNil;
    std::size_t count = 0;
    std::uint64_t insertions = 0;  // entries ever added (not reset: see insertions())

    ~Store() { reset(); }

    void reset() {
        for (Entry &e : entries) {
            Py_XDECREF(e.unit_name);
            Py_XDECREF(e.unit_value);
        }
        entries.clear();
        entries.shrink_to_fit();
        slots.clear();
        slots.shrink_to_fit();
        head = tail = free_head = kNil;
        count = 0;
    }
};

struct CacheObject {
    PyObject_HEAD
    Store *store;
    PyObject *dict;  // the OrderedDict holding the entries, or null while compact
    PyObject *weakrefs;
};

PyTypeObject *g_type = nullptr;
PyObject *g_names[kConvCount] = {};    // the conversion names, by identity
PyObject *g_ordered_dict = nullptr;    // collections.OrderedDict

CacheObject *as_cache(PyObject *o) { return reinterpret_cast<CacheObject *>(o); }

// ---------------------------------------------------------------------------------
// Keys.

// A unit factor as the double it equals (a float, or an int within 2**53).
bool unit_value_double(PyObject *v, double *out) {
    if (PyFloat_CheckExact(v)) {
        double d = PyFloat_AS_DOUBLE(v);
        if (std::isnan(d)) return false;  // equal only to itself: left to the mapping
        *out = d;
        return true;
    }
    if (PyLong_CheckExact(v)) {
        auto *l = reinterpret_cast<PyLongObject *>(v);
        if (PyUnstable_Long_IsCompact(l)) {  // within a machine word's 30 bits or so
            *out = static_cast<double>(PyUnstable_Long_CompactValue(l));
            return true;
        }
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow || i > (1LL << 53) || i < -(1LL << 53)) return false;
        *out = static_cast<double>(i);
        return true;
    }
    return false;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

std::uint64_t double_bits(double d) {
    if (d == 0.0) d = 0.0;  // both zeros hash alike, as they compare equal
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    return b;
}

// The hash of a key whose unit fits (unit_fits): the parts spread by odd factors and
// summed, then mixed once.
std::uint64_t hash_of(int conv, double component, PyObject *unit_name, double unit_value) {
    Py_hash_t name_hash = PyObject_Hash(unit_name);  // an exact str: its cached hash, no error
    std::uint64_t h = double_bits(component) ^ (double_bits(unit_value) * 0xc2b2ae3d27d4eb4fULL);
    h += static_cast<std::uint64_t>(conv) * 0x9e3779b97f4a7c15ULL +
         static_cast<std::uint64_t>(name_hash) * 0xd6e8feb86659fd93ULL;
    return mix(h);
}

// The key's unit factor as a double (a key whose unit fits).
double key_unit_double(const Key &key) {
    if (key.unit_double_known) return key.unit_double;
    double v = 0.0;
    unit_value_double(key.unit_value, &v);
    return v;
}

bool same_name(PyObject *a, PyObject *b) {
    if (a == b) return true;
    if (PyObject_Hash(a) != PyObject_Hash(b)) return false;
    return PyUnicode_Compare(a, b) == 0;
}

bool entry_matches(const Entry &e, int conv, double component, PyObject *unit_name, double unit_value) {
    if (e.conv != conv || !(e.component == component)) return false;
    double v;
    if (!unit_value_double(e.unit_value, &v) || !(v == unit_value)) return false;
    return same_name(e.unit_name, unit_name);
}


// ---------------------------------------------------------------------------------
// The hash index.

void index_rebuild(Store &s, std::size_t capacity) {
    s.slots.assign(capacity, Slot{kNil, 0});
    std::size_t mask = capacity - 1;
    for (std::uint32_t i = s.head; i != kNil; i = s.entries[i].next) {
        std::uint32_t tag = s.entries[i].tag;
        std::size_t p = tag & mask;
        while (s.slots[p].entry != kNil) p = (p + 1) & mask;
        s.slots[p] = Slot{i, tag};
    }
}

// The slot holding the entry equal to the key, or kNil.
std::size_t index_find(const Store &s, std::uint32_t tag, int conv, double component, PyObject *unit_name,
                       double unit_value) {
    if (s.slots.empty()) return kNil;
    std::size_t mask = s.slots.size() - 1;
    const Slot *slots = s.slots.data();
    for (std::size_t p = tag & mask;; p = (p + 1) & mask) {
        const Slot &slot = slots[p];
        if (slot.entry == kNil) return kNil;
        if (slot.tag == tag && entry_matches(s.entries.data()[slot.entry], conv, component, unit_name, unit_value))
            return p;
    }
}

// Removes the slot `p`, moving later members of its cluster back where their home
// allows it.
void index_erase(Store &s, std::size_t p) {
    std::size_t mask = s.slots.size() - 1;
    std::size_t hole = p;
    for (std::size_t q = (p + 1) & mask;; q = (q + 1) & mask) {
        const Slot slot = s.slots[q];
        if (slot.entry == kNil) break;
        std::size_t home = slot.tag & mask;
        // Movable into the hole when its home is not within (hole, q].
        bool movable = hole <= q ? (home <= hole || home > q) : (home <= hole && home > q);
        if (movable) {
            s.slots[hole] = slot;
            hole = q;
        }
    }
    s.slots[hole] = Slot{kNil, 0};
}

std::size_t index_slot_of(const Store &s, std::uint32_t entry) {
    std::uint32_t tag = s.entries[entry].tag;
    std::size_t mask = s.slots.size() - 1;
    for (std::size_t p = tag & mask;; p = (p + 1) & mask)
        if (s.slots[p].entry == entry) return p;
}

// ---------------------------------------------------------------------------------
// Recency list.

// (The entries are reached through data(): the indices are the list's own.)
void unlink(Store &s, std::uint32_t i) {
    Entry *entries = s.entries.data();
    Entry &e = entries[i];
    if (e.prev != kNil) entries[e.prev].next = e.next; else s.head = e.next;
    if (e.next != kNil) entries[e.next].prev = e.prev; else s.tail = e.prev;
}

void link_last(Store &s, std::uint32_t i) {
    Entry *entries = s.entries.data();
    Entry &e = entries[i];
    e.prev = s.tail;
    e.next = kNil;
    if (s.tail != kNil) entries[s.tail].next = i; else s.head = i;
    s.tail = i;
}

// ---------------------------------------------------------------------------------
// Moving the entries into an OrderedDict.

PyObject *key_tuple(const Entry &e) {
    PyObject *component = PyFloat_FromDouble(e.component);
    if (!component) return nullptr;
    PyObject *key = PyTuple_New(4);
    if (!key) {
        Py_DECREF(component);
        return nullptr;
    }
    PyTuple_SET_ITEM(key, 0, Py_NewRef(g_names[e.conv]));
    PyTuple_SET_ITEM(key, 1, component);
    PyTuple_SET_ITEM(key, 2, Py_NewRef(e.unit_name));
    PyTuple_SET_ITEM(key, 3, Py_NewRef(e.unit_value));
    return key;
}

// The OrderedDict of the cache (made from the compact entries first); borrowed, or
// null with an error set.
PyObject *materialise(CacheObject *self) {
    if (self->dict) return self->dict;
    PyObject *dict = PyObject_CallNoArgs(g_ordered_dict);
    if (!dict) return nullptr;
    Store &s = *self->store;
    const NumpyTypes *types = nullptr;
    try {
        types = &numpy_types();  // the C slots calling this let no C++ exception out
    } catch (...) {
        Py_DECREF(dict);
        return translate_exception();
    }
    const NumpyTypes &nt = *types;
    for (std::uint32_t i = s.head; i != kNil; i = s.entries[i].next) {
        const Entry &e = s.entries[i];
        PyObject *key = key_tuple(e);
        PyObject *word = key ? make_scalar(nt, e.kind, reinterpret_cast<const unsigned char *>(&e.word)) : nullptr;
        int r = word ? PyODict_SetItem(dict, key, word) : -1;
        Py_XDECREF(key);
        Py_XDECREF(word);
        if (r < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    s.reset();
    self->dict = dict;
    return dict;
}

// Back to the compact form once the OrderedDict is empty and nobody else holds it (no
// view or iterator of it is alive).
void compact_if_unused(CacheObject *self) {
    PyObject *dict = self->dict;
    if (dict && Py_REFCNT(dict) == 1 && PyDict_GET_SIZE(dict) == 0) Py_CLEAR(self->dict);
}

// ---------------------------------------------------------------------------------
// The mapping interface: the OrderedDict's own operations.

PyObject *g_method_names[12] = {};
constexpr const char *kMethodNames[12] = {"keys", "values", "items", "get", "pop", "popitem", "update",
                                          "setdefault", "move_to_end", "copy", "__reversed__", "__reduce__"};

// f(dict) on the OrderedDict holding the entries (made first where compact; back to the
// compact form when left empty and unused); `failed` where it can not be made.
template <typename R, typename F>
R with_dict(PyObject *self_obj, R failed, F &&f) {
    CacheObject *self = as_cache(self_obj);
    PyObject *dict = materialise(self);
    if (!dict) return failed;
    Py_INCREF(dict);
    R r = f(dict);
    Py_DECREF(dict);
    compact_if_unused(self);
    return r;
}

template <std::size_t I>
PyObject *dict_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return with_dict<PyObject *>(self, nullptr, [&](PyObject *dict) -> PyObject * {
        Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        std::vector<PyObject *> argv;
        try {
            argv.resize(static_cast<std::size_t>(1 + nargs + nkw));
        } catch (...) {
            return translate_exception();  // a C method: no C++ exception may leave it
        }
        argv[0] = dict;
        std::copy(args, args + nargs + nkw, argv.begin() + 1);
        return PyObject_VectorcallMethod(g_method_names[I], argv.data(), static_cast<std::size_t>(1 + nargs), kwnames);
    });
}

PyObject *cache_clear(PyObject *self_obj, PyObject *) {
    CacheObject *self = as_cache(self_obj);
    PyObject *dict = self->dict;
    self->dict = nullptr;
    self->store->reset();
    Py_XDECREF(dict);  // may run a script's value finalisers: the cache is compact first
    Py_RETURN_NONE;
}

Py_ssize_t cache_length(PyObject *self_obj) {
    CacheObject *self = as_cache(self_obj);
    if (!self->dict) return static_cast<Py_ssize_t>(self->store->count);
    return PyObject_Size(self->dict);
}

PyObject *cache_subscript(PyObject *self, PyObject *key) {
    return with_dict<PyObject *>(self, nullptr, [&](PyObject *dict) { return PyObject_GetItem(dict, key); });
}

int cache_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    return with_dict(self, -1, [&](PyObject *dict) {
        return value ? PyObject_SetItem(dict, key, value) : PyObject_DelItem(dict, key);
    });
}

int cache_contains(PyObject *self, PyObject *key) {
    return with_dict(self, -1, [&](PyObject *dict) { return PySequence_Contains(dict, key); });
}

PyObject *cache_iter(PyObject *self) {
    PyObject *dict = materialise(as_cache(self));
    return dict ? PyObject_GetIter(dict) : nullptr;  // the iterator holds the OrderedDict
}

PyObject *cache_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return with_dict<PyObject *>(self, nullptr, [&](PyObject *dict) { return PyObject_RichCompare(dict, other, op); });
}

PyObject *cache_repr(PyObject *self) {
    return with_dict<PyObject *>(self, nullptr, [&](PyObject *dict) { return PyObject_Repr(dict); });
}

int cache_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_cache(self)->dict);  // compact entries hold only strings and numbers
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int cache_gc_clear(PyObject *self) {
    Py_CLEAR(as_cache(self)->dict);
    return 0;
}

void cache_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    CacheObject *c = as_cache(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    Py_CLEAR(c->dict);
    delete c->store;
    c->store = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// The OrderedDict's methods, then clear() and the end of the table.
template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I) + 2> method_table(std::index_sequence<I...>) {
    return {{{kMethodNames[I], reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(dict_method<I>)),
              METH_FASTCALL | METH_KEYWORDS, nullptr}...,
             {"clear", cache_clear, METH_NOARGS, nullptr},
             {nullptr, nullptr, 0, nullptr}}};
}
auto g_methods = method_table(std::make_index_sequence<std::size(kMethodNames)>{});

PyMemberDef g_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CacheObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(cache_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(cache_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(cache_gc_clear)},
    {Py_tp_iter, reinterpret_cast<void *>(cache_iter)},
    {Py_tp_richcompare, reinterpret_cast<void *>(cache_richcompare)},
    {Py_tp_repr, reinterpret_cast<void *>(cache_repr)},
    {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
    {Py_mp_length, reinterpret_cast<void *>(cache_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(cache_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(cache_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void *>(cache_contains)},
    {Py_tp_methods, g_methods.data()},
    {Py_tp_members, g_members},
    {Py_tp_doc, const_cast<char *>("The conversion cache of a hardware object: conversion keys to machine words, "
                                   "least recent first.")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "velmarin_sequence_generator.hardware.hardware.ConversionCache",
    sizeof(CacheObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    g_slots,
};

}  // namespace

void init(py::handle names_tuple) {
    if (g_type) return;  // made once per process; the names are interned and shared
    for (int i = 0; i < kConvCount; ++i) g_names[i] = Py_NewRef(PyTuple_GET_ITEM(names_tuple.ptr(), i));
    for (int i = 0; i < 12; ++i) g_method_names[i] = interned(kMethodNames[i]).ptr();
    g_ordered_dict = py::object(py::module_::import("collections").attr("OrderedDict")).release().ptr();
    PyObject *type = PyType_FromSpec(&g_spec);
    if (!type) throw py::error_already_set();
    g_type = reinterpret_cast<PyTypeObject *>(type);  // kept for the life of the process
    py::module_::import("collections.abc").attr("MutableMapping").attr("register")(py::handle(type));
}

py::object make() {
    CacheObject *o = PyObject_GC_New(CacheObject, g_type);
    if (!o) throw py::error_already_set();
    o->store = new Store();
    o->dict = nullptr;
    o->weakrefs = nullptr;
    PyObject_GC_Track(o);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
}

bool is_cache(PyObject *o) { return g_type && Py_TYPE(o) == g_type; }

bool compact(PyObject *cache) { return as_cache(cache)->dict == nullptr; }

bool unit_fits(PyObject *unit_name, PyObject *unit_value) {
    double v;
    return PyUnicode_CheckExact(unit_name) && unit_value_double(unit_value, &v);
}

PyObject *as_dict(PyObject *cache) {
    PyObject *dict = materialise(as_cache(cache));
    if (!dict) throw py::error_already_set();
    return dict;
}

void prefetch(PyObject *cache, const Key &key) {
    const Store &s = *as_cache(cache)->store;
    auto tag = static_cast<std::uint32_t>(hash_of(key.conv, key.component, key.unit_name, key_unit_double(key)));
    key.tag = tag;
    key.tag_known = true;
    // A conversion's slot is cold: loading it while the word is computed pays in wall time.
    if (!s.slots.empty()) __builtin_prefetch(s.slots.data() + (tag & (s.slots.size() - 1)), 1, 3);
}

std::optional<Word> find(PyObject *cache, const Key &key) {
    Store &s = *as_cache(cache)->store;
    double unit_value = key_unit_double(key);
    auto tag = key.tag_known ? key.tag
                             : static_cast<std::uint32_t>(hash_of(key.conv, key.component, key.unit_name, unit_value));
    key.tag = tag;
    key.tag_known = true;
    std::size_t p = index_find(s, tag, key.conv, key.component, key.unit_name, unit_value);
    if (p == kNil) return std::nullopt;
    std::uint32_t i = s.slots[p].entry;
    Entry &e = s.entries[i];
    // Taken out and put back under the key looked up: its objects replace the stored
    // ones (the hash is unchanged: they are equal).
    e.component = key.component;
    if (e.unit_name != key.unit_name) Py_SETREF(e.unit_name, Py_NewRef(key.unit_name));
    if (e.unit_value != key.unit_value) Py_SETREF(e.unit_value, Py_NewRef(key.unit_value));
    if (s.tail != i) {
        unlink(s, i);
        link_last(s, i);
    }
    return Word{e.kind, e.word};
}

Py_ssize_t size(PyObject *cache) { return static_cast<Py_ssize_t>(as_cache(cache)->store->count); }

std::uint64_t insertions(PyObject *cache) { return as_cache(cache)->store->insertions; }

void drop_oldest(PyObject *cache) {
    Store &s = *as_cache(cache)->store;
    std::uint32_t i = s.head;
    if (i == kNil) return;
    index_erase(s, index_slot_of(s, i));
    unlink(s, i);
    Entry &e = s.entries[i];
    PyObject *name = e.unit_name, *value = e.unit_value;
    e.unit_name = e.unit_value = nullptr;
    e.next = s.free_head;
    s.free_head = i;
    --s.count;
    Py_DECREF(name);
    Py_DECREF(value);
}

namespace {

// Adds the entry of a key that is not in the cache, under its hash tag.
void insert_new(Store &s, const Key &key, std::uint32_t tag, Word word) {
    // At most half the slots taken: a miss, the common case, ends after a probe or two.
    if ((s.count + 1) * 2 > s.slots.size()) index_rebuild(s, s.slots.empty() ? 8 : s.slots.size() * 2);
    std::uint32_t i;
    if (s.free_head != kNil) {
        i = s.free_head;
        s.free_head = s.entries.data()[i].next;
    } else {
        if (s.entries.size() >= kNil - 1) throw std::length_error("conversion cache full");
        i = static_cast<std::uint32_t>(s.entries.size());
        s.entries.emplace_back();
    }
    Entry &e = s.entries.data()[i];
    e.unit_name = Py_NewRef(key.unit_name);
    e.unit_value = Py_NewRef(key.unit_value);
    e.component = key.component;
    e.word = word.bits;
    e.conv = static_cast<std::uint8_t>(key.conv);
    e.kind = static_cast<std::uint8_t>(word.kind);
    e.tag = tag;
    link_last(s, i);
    ++s.count;
    ++s.insertions;
    std::size_t mask = s.slots.size() - 1;
    Slot *slots = s.slots.data();
    std::size_t q = tag & mask;
    while (slots[q].entry != kNil) q = (q + 1) & mask;
    slots[q] = Slot{i, tag};
}

}  // namespace

void store(PyObject *cache, const Key &key, Word word) {
    Store &s = *as_cache(cache)->store;
    double unit_value = key_unit_double(key);
    auto tag = key.tag_known ? key.tag
                             : static_cast<std::uint32_t>(hash_of(key.conv, key.component, key.unit_name, unit_value));
    std::size_t p = index_find(s, tag, key.conv, key.component, key.unit_name, unit_value);
    if (p != kNil) {  // an equal key keeps its objects and its place
        Entry &e = s.entries[s.slots[p].entry];
        e.kind = static_cast<std::uint8_t>(word.kind);
        e.word = word.bits;
        return;
    }
    insert_new(s, key, tag, word);
}

void store_missing(PyObject *cache, const Key &key, Word word) {
    insert_new(*as_cache(cache)->store, key, key.tag, word);
}

}  // namespace vsg::conversion_cache
