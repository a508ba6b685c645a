// The conversion cache of a hardware object: a least-recently-used mapping from
// (conversion name, value, unit name, unit factor) to the converted word.
//
// The hardware's own conversions store one entry for every new value, so the cache
// keeps its entries compactly in C++ while they are of the form those conversions
// make: a conversion name of the four, a single value keyed by its double, a unit
// name that is a str and a unit factor that is a float or an int within 2**53, and a
// word that is a numpy scalar. For a script the object is a mutable mapping whose keys
// are those 4-tuples, least recent first, and whose values are the words: the first
// time a script reads or changes it through the mapping interface, or a conversion
// stores an entry of another form, the entries move into an OrderedDict held inside
// (and stay there until the cache is empty again), and every mapping operation is that
// OrderedDict's own.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>

namespace vsg::conversion_cache {

namespace py = pybind11;

// Made once when the hardware module runs: the type, registered as a MutableMapping.
// `names` are the four conversion names (amplitude, frequency, phase, time), kept by
// identity: only keys whose name is one of these very objects are held compactly.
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
    // The unit factor as the double it equals, where the caller has it at hand (a unit
    // that fits, see unit_fits); else found from unit_value.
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
// - find: on a hit the entry becomes the most recent one and takes the key's
//   component and unit objects (as removing it and inserting it again under the
//   looked-up key would); its word is returned.
// - size, drop_oldest, store (a key already there keeps its place and its key
//   objects, and takes the new word).
std::optional<Word> find(PyObject *cache, const Key &key);
// - prefetch: notes the key's hash tag in it and starts loading the index slot where a
//   lookup of it starts, for a find() of the same key soon after (which then takes the
//   tag noted); nothing else changes.
void prefetch(PyObject *cache, const Key &key);
Py_ssize_t size(PyObject *cache);
// - insertions: how many entries the compact form has ever added; while it is unchanged, a
//   key that find() missed is still missing.
std::uint64_t insertions(PyObject *cache);
void drop_oldest(PyObject *cache);
void store(PyObject *cache, const Key &key, Word word);
// - store_missing: store of a key that find() has missed (its tag noted), with no entry
//   added since.
void store_missing(PyObject *cache, const Key &key, Word word);

}  // namespace vsg::conversion_cache
