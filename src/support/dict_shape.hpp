// Whether a dict's set of keys is the one seen when it was last walked, told without
// walking it again, and where the values of a few of its keys are. For the attribute
// dictionaries that the hot paths look into on every call (a hardware object's, a
// logger's), whose keys hardly ever change while their values may.
//
// A dict with its own table (combined) counts every change in its version; an object's
// attribute dictionary that shares its class's keys (split) does not always (stores
// through the object's attributes leave the version as it was), but keeps the positions
// of its present keys in an order list beside its values, and the shared keys only grow.
// So the key set is the same when, for a combined table, the version is, and for a split
// table, the shared keys and the order list are.
#pragma once

#include <Python.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vsg {

struct DictShape {
    static constexpr int kMaxOrder = 32;  // split tables with more entries are not kept
    PyObject *dict = nullptr;             // held while kept
    const void *keys = nullptr;           // split: the shared keys
    std::uint64_t version = 0;            // combined: the version
    bool split = false;
    unsigned char size = 0;
    unsigned char order[kMaxOrder] = {};
    void release();
};

// Where the value of one key is: for a split table the index of its value, for a combined
// one the value itself (unchanged while the version holds). Borrowed.
struct DictSlot {
    int index = -1;
    PyObject *value = nullptr;
};

// Keeps the shape of `dict` (an exact dict); false, keeping nothing, where it cannot.
bool dict_shape_take(DictShape &s, PyObject *dict);

namespace dict_shape_detail {

// The values of a split table as CPython 3.13 lays them out; the order list (one byte per
// present entry: the index of its value) follows the `capacity` value pointers. Read only
// where a probe of the running interpreter found this layout (dict_shape_take).
struct SplitValues {
    std::uint8_t capacity, size, embedded, valid;
    PyObject *values[1];
};

inline const SplitValues *split_values(PyObject *dict) {
    return reinterpret_cast<const SplitValues *>(reinterpret_cast<PyDictObject *>(dict)->ma_values);
}

inline const unsigned char *order_of(const SplitValues *v) {
    return reinterpret_cast<const unsigned char *>(&v->values[v->capacity]);
}

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#elif defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
inline std::uint64_t version_of(PyObject *dict) { return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag; }
inline void set_version(PyObject *dict, std::uint64_t v) { reinterpret_cast<PyDictObject *>(dict)->ma_version_tag = v; }
#if defined(__clang__)
#pragma clang diagnostic pop
#elif defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Whether the order list `live` (of a split table) begins with the `n` bytes of `kept`
// (n <= DictShape::kMaxOrder), compared eight at a time. The live list starts at a
// pointer-aligned address, so its aligned eight-byte loads stay within the words that
// hold its bytes; the bytes past `n` are masked out.
inline bool same_order(const unsigned char *live, const unsigned char *kept, unsigned n) {
    if constexpr (std::endian::native != std::endian::little || alignof(PyObject *) < 8)
        return std::memcmp(live, kept, n) == 0;
    std::uint64_t diff = 0;
    unsigned i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t a, b;
        std::memcpy(&a, live + i, 8);
        std::memcpy(&b, kept + i, 8);
        diff |= a ^ b;
    }
    if (i < n) {
        std::uint64_t a, b;
        std::memcpy(&a, live + i, 8);
        std::memcpy(&b, kept + i, 8);  // within the kept array: i + 8 <= kMaxOrder
        std::uint64_t mask = (std::uint64_t(1) << (8 * (n - i))) - 1;  // the first n - i bytes (little-endian)
        diff |= (a ^ b) & mask;
    }
    return diff == 0;
}

}  // namespace dict_shape_detail

// Whether `dict` is the kept dict with the same keys.
inline bool dict_shape_holds(const DictShape &s, PyObject *dict) {
    using namespace dict_shape_detail;
    if (dict != s.dict) return false;
    auto *d = reinterpret_cast<PyDictObject *>(dict);
    if (!s.split) return !d->ma_values && version_of(dict) == s.version;
    if (!d->ma_values || d->ma_keys != s.keys) return false;
    const SplitValues *v = split_values(dict);
    return v->size == s.size && same_order(order_of(v), s.order, s.size);
}

// The slot of the entry that PyDict_Next gave at walk position `pos` (0 for the first),
// with its value `value`, for a dict whose shape `s` has just taken.
DictSlot dict_slot(const DictShape &s, Py_ssize_t pos, PyObject *value);

// Takes the shape of `dict` and the slot of its entry whose key is the very object `key`
// and whose value is `value`; false, keeping nothing, where the shape cannot be taken or
// the dict holds no such entry.
bool dict_shape_take_slot(DictShape &s, PyObject *dict, PyObject *key, PyObject *value, DictSlot *slot);

// The value in `slot` of the kept dict, while its shape holds (borrowed).
inline PyObject *dict_slot_value(const DictShape &s, const DictSlot &slot) {
    if (!s.split) return slot.value;
    if (slot.index < 0) return nullptr;
    return dict_shape_detail::split_values(s.dict)->values[slot.index];
}


// New dicts of one fixed list of keys, made as copies of a template that holds those keys
// in that order: the copy clones the template's key table in one piece, and the values
// are then written into the cloned entries. The dict is what inserting the keys in their
// order into an empty dict gives (the same keys, order and collector tracking), without
// the inserts. Where the running interpreter does not lay the template out as expected
// (keys that are not all exact str, a repeated key, another table layout), no template is
// kept and `make` inserts the values one by one.
class DictTemplate {
  public:
    DictTemplate() = default;
    DictTemplate(const DictTemplate &) = delete;
    DictTemplate &operator=(const DictTemplate &) = delete;
    DictTemplate(DictTemplate &&o) noexcept { *this = std::move(o); }
    DictTemplate &operator=(DictTemplate &&o) noexcept;
    ~DictTemplate() { release(); }

    // Keeps the keys `keys[0..n)` (borrowed, held from here on); false with an error set
    // only when the interpreter failed (no memory).
    bool take(PyObject *const *keys, Py_ssize_t n);
    // Whether the template holds exactly these key objects, in this order.
    bool holds(PyObject *const *keys, Py_ssize_t n) const;
    bool empty() const { return count_ < 0; }
    // A new dict of keys[i] -> values[i] (borrowed); null with an error set on failure.
    PyObject *make(PyObject *const *values) const;
    void release();

    static constexpr Py_ssize_t kMaxKeys = 32;

  private:
    PyObject *template_ = nullptr;  // null: values are inserted one by one
    bool split_ = false;            // template_ shares its keys (see take)
    PyObject *keys_[kMaxKeys] = {};
    Py_ssize_t count_ = -1;
};

// Looking a key up in a large table ahead of the lookup: three stages, each for a few
// keys at once, so that the lookups that follow find their memory loaded, having waited
// for it once together rather than in turn. For an exact dict with its own table.
// Hints to the processor only: nothing changes.
//  - prefetch_dict_slot starts loading the index slot of `hash`;
//  - prefetch_dict_entry, once that slot is in, reads it and starts loading the entry
//    it points to, which it returns (null where the lookup ends at the slot);
//  - dict_entry_key, once that entry is in, reads it: the key it holds where its hash is
//    `hash` (borrowed: the lookup compares it with the key looked up), else null.
void prefetch_dict_slot(PyObject *dict, Py_hash_t hash);
const void *prefetch_dict_entry(PyObject *dict, Py_hash_t hash);
PyObject *dict_entry_key(const void *entry, Py_hash_t hash);

// Moves the entries of the exact dict `d` into a new dict, which takes d's table as it is
// (nothing copied), and leaves `d` empty, as clearing it would, with a new version. Its
// watchers are not told: for dicts that only their owner watches. Null without an error
// where `d` is laid out otherwise (nothing changed then), null with an error on failure.
PyObject *dict_take_content(PyObject *d);

}  // namespace vsg
