// Generations of watched dictionaries: a memo that hot code keeps of what it read from a
// dictionary (a module's namespace, a lookup cache) notes the generation at which it read,
// and serves only while the generation is the same. Every change of a watched dictionary
// (a store, a deletion, clear(), its end) starts a new generation before the change takes
// effect, so no memo outlives what it was read from. The watcher's callback does nothing
// else: a memo keeps what it read as strong references and releases them itself, when it
// reads again at its next use after a change (per class state: type_plan.hpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vsg {

namespace watch_detail {
extern std::uint64_t generation, namespace_generation;
}

// The current generation (never 0, so a zeroed memo never serves).
inline std::uint64_t watch_generation() { return watch_detail::generation; }

// The generation of module namespaces alone: it changes only when a namespace watched by
// watch_namespace() does (or new_watch_generation() runs), so a memo of globals is not
// emptied by the lookup caches that change at every event.
inline std::uint64_t namespace_generation() { return watch_detail::namespace_generation; }

// Starts a new generation of both: for changes that no watched dictionary shows.
inline void new_watch_generation() {
    ++watch_detail::generation;
    ++watch_detail::namespace_generation;
}

// Watches `dict` (a dict) from now on; false (and no error set) when it can not be
// watched, in which case nothing read from it may be kept. Only dictionaries that are
// written through the dictionary itself qualify (module namespaces, plain dictionaries):
// CPython stores the attributes of an instance whose class keeps them inline without
// telling the watchers of that instance's dictionary.
bool watch_dict(PyObject *dict);

// The same for a module namespace: its changes start a new generation of both kinds.
bool watch_namespace(PyObject *dict);

// Values read from watched dictionaries (each one that watch_dict accepted, or
// watch_namespace where Generation is namespace_generation), by dictionary and key: up to N
// at a time (N a power of two), each held as a strong reference with the dictionary and the
// key, all of them released at the first use after a new generation started. Meant as a
// static: it has no destructor.
template <std::size_t N, std::uint64_t (*Generation)() = watch_generation>
class DictReads {
    static_assert(N > 0 && (N & (N - 1)) == 0, "N must be a power of two");
    static constexpr std::size_t kWays = N < 4 ? N : 4;  // entries a key may take

  public:
    constexpr DictReads() = default;

    // dict[key] as a new reference; null without an error where the dictionary holds no
    // such key, null with the error where the look-up failed.
    PyObject *get(PyObject *dict, PyObject *key) {
        if (generation_ != Generation()) release();
        const std::size_t home = home_of(dict, key);
        for (std::size_t i = 0; i < kWays; ++i) {
            const Entry &e = entries_[(home + i) & (N - 1)];
            if (e.dict == dict && e.key == key) return Py_NewRef(e.value);
        }
        // A look-up may run code (a key's comparison) that changes a dictionary: what it
        // finds is kept only where the generation it started in still lasts.
        const std::uint64_t at = Generation();
        PyObject *value = nullptr;
        if (PyDict_GetItemRef(dict, key, &value) <= 0) return nullptr;
        if (at == generation_ && at == Generation()) keep(home, dict, key, value);
        return value;
    }

  private:
    struct Entry {
        PyObject *dict = nullptr, *key = nullptr, *value = nullptr;  // strong references
    };

    static std::size_t home_of(PyObject *dict, PyObject *key) {
        auto h = (reinterpret_cast<std::uintptr_t>(dict) ^ (reinterpret_cast<std::uintptr_t>(key) >> 3)) *
                 0x9e3779b97f4a7c15u;
        return static_cast<std::size_t>(h >> 40);
    }

    void keep(std::size_t home, PyObject *dict, PyObject *key, PyObject *value) {
        Entry *slot = &entries_[home & (N - 1)];
        for (std::size_t i = 0; i < kWays; ++i) {
            Entry &e = entries_[(home + i) & (N - 1)];
            if (!e.dict) {
                slot = &e;
                break;
            }
        }
        Entry old = *slot;
        *slot = Entry{Py_NewRef(dict), Py_NewRef(key), Py_NewRef(value)};
        release_entry(old);  // last: releasing may run code
    }

    static void release_entry(const Entry &e) {
        Py_XDECREF(e.value);
        Py_XDECREF(e.key);
        Py_XDECREF(e.dict);
    }

    // Every entry goes; the table then belongs to the current generation. Releasing may
    // run code (a finaliser) that starts another generation: the next use sees it.
    void release() {
        Entry old[N];
        for (std::size_t i = 0; i < N; ++i) old[i] = std::exchange(entries_[i], Entry{});
        generation_ = Generation();
        for (const Entry &e : old) release_entry(e);
    }

    Entry entries_[N]{};
    std::uint64_t generation_ = 0;
};

}  // namespace vsg
