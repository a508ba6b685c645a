// Module globals read as LOAD_GLOBAL reads them (namespace, builtins, else NameError).
// What the namespace gave is kept by name until a watched dict changes (support/watch.hpp),
// so a rebound global is read again; an unwatched namespace, and names found only in the
// frame's builtins (no watcher follows those), are read at every use.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "support/watch.hpp"

namespace vsg {

namespace py = pybind11;

// The global `name` of the namespace `globals`, read afresh: for code that runs rarely.
py::object read_global(PyObject *globals, PyObject *name);
py::object read_global(PyObject *globals, const char *name);

class ModuleGlobals {
  public:
    constexpr ModuleGlobals() = default;

    // Reads the namespace of `module` (or the dict itself) from now on; what the previous
    // one gave is released at the next use.
    void attach(py::handle module);

    PyObject *dict() const { return dict_; }

    // Whether the namespace itself holds each (interned name, object) of `own`; `at` keeps
    // the state in which it last held, true while unchanged(at). Builtins answer false.
    bool holds(std::initializer_list<std::pair<py::handle, PyObject *>> own, std::uint64_t &at);
    bool unchanged(std::uint64_t at) const { return watched_ && at == watch_generation(); }

    // The global `name` (an interned str: VSG_NAME, interned()), or NameError.
    py::object get(py::handle name) {
        if (PyObject *v = kept(name.ptr())) return py::reinterpret_borrow<py::object>(v);
        return read(name.ptr(), true);
    }
    // The same for a string literal (interned once for its address).
    py::object get(const char *literal);

    // Whether the global `name` is `obj` (false where it is not defined).
    bool is(py::handle name, PyObject *obj) {
        if (PyObject *v = kept(name.ptr())) return v == obj;
        return read(name.ptr(), false).ptr() == obj;
    }

  private:
    struct Entry {
        PyObject *name = nullptr, *value = nullptr;  // strong references
    };
    static constexpr std::size_t kSlotBits = 5, kSlots = std::size_t{1} << kSlotBits;
    static constexpr std::size_t kWays = 4;  // slots a name may take, from its home on

    // A name's home slot, from its address (interned names are one object each).
    static std::size_t home_of(PyObject *name) {
        return static_cast<std::size_t>(((reinterpret_cast<std::uintptr_t>(name) >> 4) * 0x9e3779b97f4a7c15u) >>
                                        (64 - kSlotBits));
    }

    // The value kept for `name` (borrowed) while no watched dict changed; else null.
    PyObject *kept(PyObject *name) const {
        if (generation_ != watch_generation()) return nullptr;
        const std::size_t home = home_of(name);
        for (std::size_t i = 0; i < kWays; ++i) {
            const Entry &e = entries_[(home + i) & (kSlots - 1)];
            if (e.name == name) return e.value;
        }
        return nullptr;
    }

    // Reads `name` and keeps what the namespace gave; undefined: NameError if `required`,
    // else null.
    py::object read(PyObject *name, bool required);
    void keep(PyObject *name, PyObject *value);
    void release();

    PyObject *dict_ = nullptr;  // a strong reference
    bool watched_ = false;
    std::uint64_t generation_ = 0;  // of the entries; 0 while nothing may be kept
    Entry entries_[kSlots]{};
};

}  // namespace vsg
