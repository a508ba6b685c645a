// Module globals read by C++ code as the interpreter reads a global name: the module's
// namespace, then the builtins, else NameError. Every module of the package reads its
// globals through a ModuleGlobals made when its body runs.
//
// The namespace is watched (support/watch.hpp): what was read from it is kept, as strong
// references by name, until a watched dictionary changes, so a global that a script
// rebinds is read again at its next use. A namespace that can not be watched is read at
// every use, and so are names found only in the builtins (the builtins of the running
// frame, which no watcher follows).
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

    // Takes the namespace of `module` (a module, or a namespace dict itself) as the one to
    // read; a module whose body runs again passes its new namespace. What was read from the
    // previous one is released at the next use.
    void attach(py::handle module);

    PyObject *dict() const { return dict_; }

    // Whether the namespace itself holds each (name, object) of `own` (names interned),
    // `at` keeping the state of the namespace in which it last held: while unchanged(at),
    // the answer is still true. A name found in the builtins alone answers false (it is
    // read at each use). A namespace that is not watched is read every time.
    bool holds(std::initializer_list<std::pair<py::handle, PyObject *>> own, std::uint64_t &at);
    bool unchanged(std::uint64_t at) const { return watched_ && at == watch_generation(); }

    // The global `name` (an interned str: VSG_NAME, interned()), or NameError.
    py::object get(py::handle name) {
        if (PyObject *v = kept(name.ptr())) return py::reinterpret_borrow<py::object>(v);
        return read(name.ptr(), true);
    }
    // The same for a string literal (interned once for its address).
    py::object get(const char *literal);

    // Whether the global `name` is `obj`: false where the namespace and the builtins hold no
    // such name.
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

    // The value kept for `name` (borrowed: the entry holds it) while no watched dictionary
    // changed since it was read; null otherwise.
    PyObject *kept(PyObject *name) const {
        if (generation_ != watch_generation()) return nullptr;
        const std::size_t home = home_of(name);
        for (std::size_t i = 0; i < kWays; ++i) {
            const Entry &e = entries_[(home + i) & (kSlots - 1)];
            if (e.name == name) return e.value;
        }
        return nullptr;
    }

    // Reads `name` as the interpreter does and keeps what the namespace holds; where neither
    // it nor the builtins hold the name, NameError if `required`, else a null object.
    py::object read(PyObject *name, bool required);
    void keep(PyObject *name, PyObject *value);
    void release();

    PyObject *dict_ = nullptr;  // a strong reference
    bool watched_ = false;
    std::uint64_t generation_ = 0;  // of the entries; 0 while nothing may be kept
    Entry entries_[kSlots]{};
};

}  // namespace vsg
