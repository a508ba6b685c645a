// Module globals bound from another module only when first used. Some of the modules the
// package's modules name take long to import (scipy.interpolate, importlib.metadata) and
// are needed by few scripts: the module binds such a name in its namespace when its own
// code first reads it (get) or a script first reads it from the module (the module's
// __getattr__, which the interpreter asks only for names the namespace does not hold). A name a
// script has bound before keeps its object. Once bound, the names are plain globals of the
// module: one a script deletes afterwards is missing, as an imported name would be.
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
    // The module global `name` (one of the names), looked up as the interpreter looks up a global
    // name, the names bound first if they never were.
    py::object get(PyObject *globals, const char *name);
    // Installs the module's __getattr__, which answers for the names until they are bound
    // (binding them) and raises the interpreter's AttributeError for any other name. The object
    // must outlive the module.
    void def_getattr(py::module_ m);

  private:
    const char *from_;
    const char *names_[kMost] = {};
    int count_ = 0;
    bool bound_ = false;
};

}  // namespace vsg
