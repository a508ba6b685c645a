// The conversion cache of a hardware object: a least-recently-used mapping from
// (conversion name, value, unit name, unit factor) to the converted word.
//
// It keeps its entries compactly in C++ while they have the form the hardware's own
// conversions make (one of the four names, a single value keyed by its double, a str unit
// name, a float or int-within-2**53 factor, a numpy scalar word). The first time a script
// uses the mapping interface, or a conversion stores another form, the entries move into
// an OrderedDict held inside (until the cache is empty again), whose operations serve.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace vsg::conversion_cache {

namespace py = pybind11;

// Makes the type (once), registered as a MutableMapping. `names`: the four conversion names
// (amplitude, frequency, phase, time); only keys with one of these very objects are compact.
void init(py::handle names_tuple);

// A new, empty cache.
py::object make();

// Whether `o` is a cache of this type.
bool is_cache(PyObject *o);

// A key of the compact form. The objects are borrowed.
struct Key {
    int conv;  // index into the names given to init()
    double component;
    PyObject *unit_name;
    PyObject *unit_value;
    // The key's hash tag, noted by find() for a store of the same key.
    mutable std::uint32_t tag = 0;
    mutable bool tag_known = false;
    // The unit factor as a double, where the caller has it (else found from unit_value).
    double unit_double = 0.0;
    bool unit_double_known = false;
};

// A numpy scalar word: its type index (numpy_scalars.hpp) and its bytes.
struct Word {
    int kind;
    std::uint64_t bits;
};

// Whether the cache holds its entries compactly (else in its OrderedDict).
bool compact(PyObject *cache);

// Whether the unit name and factor can be part of a compact key.
bool unit_fits(PyObject *unit_name, PyObject *unit_value);

// The OrderedDict holding the entries (moved into it first when compact); borrowed.
PyObject *as_dict(PyObject *cache);

// Compact form only:
// - find: a hit becomes the most recent entry and takes the key's component and unit
//   objects (as removing and inserting it again would); its word is returned.
std::optional<Word> find(PyObject *cache, const Key &key);
// - prefetch: notes the key's hash tag in it and starts loading its index slot, for a
//   find() of the same key soon after.
void prefetch(PyObject *cache, const Key &key);
Py_ssize_t size(PyObject *cache);
// - insertions: entries ever added; while unchanged, a key that find() missed is missing.
std::uint64_t insertions(PyObject *cache);
void drop_oldest(PyObject *cache);
// - store: a key already there keeps its place and key objects, and takes the new word;
//   store_missing: of a key that find() has missed, with no entry added since.
void store(PyObject *cache, const Key &key, Word word);
void store_missing(PyObject *cache, const Key &key, Word word);

}  // namespace vsg::conversion_cache
