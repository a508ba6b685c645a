// Whether an object shadows names its class defines: whether its instance __dict__ holds
// one of a set of names, or a key that is not an exact str (whose __eq__ may make it equal
// to one). Asked once per operation; remembered between operations only for a dict that
// keep_watched_dict() made for the object, whose every change a dict watcher reports.
//
// CPython 3.13 keeps the attributes of most objects of a Python class inline (the type has
// Py_TPFLAGS_INLINE_VALUES); the dict that reading `__dict__` makes shares those values,
// and stores into them reach the values without any dict watcher being told. A dict given
// to the object through its class's `__dict__` descriptor replaces the inline values: every
// store, deletion and clear() then goes through the dict and is reported.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace vsg {

namespace py = pybind11;

// A set of attribute names, each with a role (0..31) that a scan reports. Keys are found
// by hash and comparison, so a str equal to a name counts whatever object it is. Meant as a
// static: the names are kept for the life of the process, no destructor.
class NameSet {
  public:
    static constexpr int kAny = 32;  // role_of: not a name of the set
    void add(PyObject *name, int role);
    // `key`: an exact str.
    int role_of(PyObject *key) const;

  private:
    static constexpr std::size_t kSize = 64;  // at most half taken
    struct Slot {
        PyObject *name = nullptr;
        Py_hash_t hash = 0;
        int role = kAny;
    };
    static std::size_t home(Py_hash_t h) { return static_cast<std::size_t>(h) & (kSize - 1); }
    Slot slots_[kSize];
};

// What a scan of an instance __dict__ found: bit r of `roles` for each role r whose name
// the dict holds (all bits where it holds a key that is not an exact str), and for roles
// 0..3 the value found under that name (borrowed from the dict: valid until it changes).
struct Shadowing {
    static constexpr int kValues = 4;
    std::uint32_t roles = 0;
    PyObject *values[kValues] = {};
    bool has(int role) const { return roles & (1u << role); }
};

// The scan of `obj`'s instance __dict__ (nothing where it has none yet). `skip`: keys met
// by identity that no name of the set equals (the fields an object's constructor stores),
// passed over without hashing.
Shadowing shadowing(py::handle obj, const NameSet &names, PyObject *const *skip = nullptr, int nskip = 0);

// Whether `obj`'s instance __dict__ holds `name` (or a key equal to it).
bool shadows(py::handle obj, PyObject *name);

// Gives `obj` (just initialised by its class's own __init__) a dict of its own in place of
// inline values, and watches it, so that shadowing() remembers its answers for the object.
// Leaves the object as it is, and answers false, where a dict of it is already held
// elsewhere (replacing it would part the holder from the object) or no watcher is to be had.
bool keep_watched_dict(py::handle obj);

}  // namespace vsg
