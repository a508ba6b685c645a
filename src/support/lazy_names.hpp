// Module globals from slow imports (scipy.interpolate, importlib.metadata) bound when the
// module's code (get) or a script (module __getattr__) first reads one; a name the script
// bound before keeps its object. Once bound they are plain globals.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace vsg {

namespace py = pybind11;

class LazyNames {
  public:
    static constexpr int kMost = 4;
    constexpr LazyNames(const char *from, std::initializer_list<const char *> names) : from_(from) {
        for (const char *name : names) {
            if (count_ < kMost) names_[count_++] = name;
        }
    }

    // Imports the source module and binds each of the names that `globals` does not hold.
    void bind(PyObject *globals);
    // The global `name` (one of the names), the names bound first if they never were.
    py::object get(PyObject *globals, const char *name);
    // Installs the module's __getattr__, binding the names on first read (AttributeError for
    // others). The object must outlive the module.
    void def_getattr(py::module_ m);

  private:
    const char *from_;
    const char *names_[kMost] = {};
    int count_ = 0;
    bool bound_ = false;
};

}  // namespace vsg
