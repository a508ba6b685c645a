// Small interop helpers shared by every module of the package: building Python
// classes around C++ functions, enumerations, logging records and module imports.
// No behaviour of the package itself lives here.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vsg {

namespace py = pybind11;

// Imports a module by its absolute dotted name (like an `import a.b.c` statement).
py::module_ import(const char *dotted_name);

// `from <dotted_name> import a, b, ...` into the namespace of `target`.
void from_import(py::handle target, const char *dotted_name, std::initializer_list<const char *> names);

// The module global `name` from a module's namespace `globals`, looked up at the time of
// use as the host looks up a global name: the namespace, then the builtins, else NameError.
py::object module_global(py::handle globals, const char *name);

// A class made by calling `type(name, bases, namespace)`: used where the base is a
// standard-library class or where the class must behave exactly like a plain Python
// class. `qualname` defaults to `name`.
py::object make_class(py::handle module, const char *name, py::tuple bases, py::dict ns = py::dict(),
                      const char *qualname = nullptr);

// pybind11 treats every function named __init__ as the constructor of a bound C++
// type; on classes made with make_class it is an ordinary method.
void plain_init(py::handle cf);

// Adds a C++ function as a method of a class made with make_class (or any class).
template <typename Func, typename... Extra>
py::cpp_function def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    // Overloads only a function the class itself already defines under that name.
    py::object own = py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
    py::object sibling = own ? py::dict(own).attr("get")(name) : py::none();
    py::cpp_function cf(std::forward<Func>(f), py::name(name), py::is_method(cls), py::sibling(sibling), extra...);
    if (std::string_view(name) == "__init__") plain_init(cf);
    py::setattr(cls, name, cf);
    return cf;
}

// Wraps a callable as a real class method (PyClassMethod_New).
py::object classmethod(py::handle func);

// Adds a C++ function as a class method of `cls`.
template <typename Func, typename... Extra>
void def_classmethod(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    py::cpp_function cf(std::forward<Func>(f), py::name(name), extra...);
    py::setattr(cls, name, classmethod(cf));
}

// A real `enum.Enum` made through the functional API with the given module and
// qualified name (nested enumerations pass "Outer.Inner").
py::object make_enum(py::handle module, const char *name, const std::vector<std::pair<const char *, long>> &members,
                     const char *qualname = nullptr);

// Logging through the host's `logging` with the library function's own name as
// funcName. Checks isEnabledFor first, so a disabled level costs one call.
void log(py::handle logger, int level, const char *func_name, const char *file, int line, py::handle msg,
         py::tuple args = py::tuple());

bool log_enabled(py::handle logger, int level);

constexpr int DEBUG = 10;
constexpr int INFO = 20;
constexpr int WARNING = 30;
constexpr int ERROR = 40;

}  // namespace vsg

// Log a record whose funcName is `func` and whose location is this C++ line.
#define VSG_LOG(logger, level, func, msg, ...) \
    ::vsg::log((logger), (level), (func), __FILE__, __LINE__, (msg), ::pybind11::make_tuple(__VA_ARGS__))
