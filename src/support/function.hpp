// The package's function objects: a thin Python-level function around a pybind11
// function, so that functions and methods read like the plain Python functions of a
// Python module (name, qualified name, module, signature, repr, binding as methods).
#pragma once

#include <pybind11/pybind11.h>

namespace vsg {

namespace py = pybind11;

// A function object that forwards every call to the pybind11 function `cf` (a
// cpp_function, also one wrapped as an instance method) and carries `__name__`,
// `__qualname__` and `__module__` as given; its `__doc__` is the docstring of `cf` and
// its `__signature__` is read from the argument list of `cf`. Stored in a class, it
// binds like a Python function (a bound method on instances, itself on the class).
py::object wrap_function(py::handle cf, py::handle name, py::handle qualname, py::handle module_name);

// The pybind11 function inside a function made by wrap_function; anything else as it is.
py::object unwrap_function(py::handle obj);

// Names the one parameter of a pybind11 function defined without argument annotations
// (the `self` of a method, the `cls` of a class method), so that it reads and can be
// passed like the first parameter of a Python function. Any other function is left as
// it is.
void name_sole_parameter(py::handle cf, const char *name);

}  // namespace vsg
