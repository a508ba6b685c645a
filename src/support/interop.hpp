// Small interop helpers shared by every module of the package: building Python
// classes and functions around C++ functions, enumerations, logging records and
// module imports. No behaviour of the package itself lives here.
#pragma once

#include "support/cpython_compat.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/errors.hpp"
#include "support/function.hpp"
#include "support/log_level.hpp"

namespace vsg {

namespace py = pybind11;

// Imports a module by its absolute dotted name (like an `import a.b.c` statement).
py::module_ import(const char *dotted_name);

// `from <dotted_name> import a, b, ...` into the namespace of `target`.
void from_import(py::handle target, const char *dotted_name, std::initializer_list<const char *> names);

// A new reference from a C API call as an object; a null result raises the pending error.
py::object checked(PyObject *result);

// The UTF-8 form of str(text) for messages; a lone surrogate is written as its backslash
// escape instead of failing.
std::string utf8_text(py::handle text);

// format(value, '') as utf8_text gives it: a value inside a message. Containers show their
// members as value_text (support/values.hpp) shows them.
std::string formatted_text(py::handle value);

// The interpreter's truth test (numpy booleans included); an object whose test fails raises.
bool truth(py::handle obj);

// isinstance(obj, cls) as the interpreter answers it; a failing test raises.
bool is_instance(py::handle obj, py::handle cls);

// a + b, a - b, a * b, a / b, a % b and the rich comparison `op` of a and b, as the
// interpreter's operators compute them (numpy's arithmetic for numpy operands).
py::object add(py::handle a, py::handle b);
py::object sub(py::handle a, py::handle b);
py::object mul(py::handle a, py::handle b);
py::object div(py::handle a, py::handle b);
py::object mod(py::handle a, py::handle b);
py::object cmp(py::handle a, py::handle b, int op);

// Raises the interpreter's ValueError with the message `msg`.
[[noreturn]] void raise_value_error(const std::string &msg);

// type(name, bases, ns): a class that behaves exactly like a plain Python class.
// `qualname` defaults to `name`.
py::object make_class(py::handle module, const char *name, py::tuple bases, py::dict ns = py::dict(),
                      const char *qualname = nullptr);

// Whether make_class made `type` (such classes live for the process: the answer holds).
bool made_by_package(PyTypeObject *type);

// Objects held for the life of the process (classes whose instances may be untracked, the
// ready-made units): a cycle through one is never garbage, so an object referring only to
// such objects and untracked ones need not be tracked.
void hold_for_life(py::handle obj);
bool held_for_life(PyObject *obj);

// A class namespace in definition order for make_class: `methods` enters placeholders so
// that each method, bound once the class exists, keeps its place.
struct Namespace {
    py::dict ns;
    Namespace() {
        ns["__module__"] = py::none();
        ns["__qualname__"] = py::none();
    }
    Namespace &set(const char *name, py::handle value) {
        ns[name] = value;
        return *this;
    }
    Namespace &methods(std::initializer_list<const char *> names) {
        for (const char *n : names) ns[n] = py::none();
        return *this;
    }
};

// Makes a pybind11 __init__ an ordinary method (on classes made with make_class).
void plain_init(py::handle cf);

// The package's function object for `cf` as `cls.<name>` (qualname and module from the
// class); `first_param` names the sole parameter of a function without argument names.
py::object method_function(py::handle cls, const char *name, py::handle cf, const char *first_param,
                           DirectCall direct = {});

// A C++ function as a function of `module` that reads like a Python function, not bound
// in the module (e.g. a lambda in a class attribute, qualname "Class.<lambda>").
template <typename Func, typename... Extra>
py::object make_function(py::handle module, const char *name, const char *qualname, Func &&f,
                         const Extra &...extra) {
    DirectCall direct = direct_call(f);
    py::cpp_function cf(std::forward<Func>(f), py::name(name), py::scope(module), extra...);
    return wrap_function(cf, py::str(name), py::str(qualname), module.attr("__name__"), direct);
}

// Adds a C++ function as a module-level function `name` of `module`.
template <typename Func, typename... Extra>
py::object def_function(py::handle module, const char *name, Func &&f, const Extra &...extra) {
    py::object fn = make_function(module, name, name, std::forward<Func>(f), extra...);
    py::setattr(module, name, fn);
    return fn;
}

// Adds a C++ function as a method of `cls`, binding and reading like a Python function.
template <typename Func, typename... Extra>
py::object def_method(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    // Overloads only a function the class itself already defines under that name.
    py::object own = py::reinterpret_borrow<py::object>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
    py::object sibling = own ? unwrap_function(py::dict(own).attr("get")(name)) : py::none();
    DirectCall direct = direct_call(f);
    py::cpp_function cf(std::forward<Func>(f), py::name(name), py::is_method(cls), py::sibling(sibling), extra...);
    if (std::string_view(name) == "__init__") plain_init(cf);
    py::object fn = method_function(cls, name, cf, "self", direct);
    py::setattr(cls, name, fn);
    return fn;
}

// Whether PyObject_GenericGetAttr would give `self.<name>` as `own` bound to self: the
// type's MRO lookup finds `own` (a plan per type) and the instance __dict__ lacks the name.
bool finds_own(py::handle self, py::handle name, py::handle own);

// The instance __dict__ where it exists, else empty; a managed dict is not materialised,
// except with Py_TPFLAGS_INLINE_VALUES, as reading __dict__ does.
py::object existing_dict(py::handle o);

// Whether existing_dict(o) is a non-empty dict.
bool has_own_attributes(py::handle o);

// Wraps a callable as a real class method (PyClassMethod_New).
py::object classmethod(py::handle func);

// Annotations as postponed-evaluation source texts: (parameter or "return", text).
using Annotations = std::initializer_list<std::pair<const char *, const char *>>;

// Sets `fn.__annotations__` (a package function) to the given texts.
void annotate(py::handle fn, Annotations texts);

// Sets the annotations of methods `cls` defines itself (a class method's on both objects).
void annotate_methods(py::handle cls, std::initializer_list<std::pair<const char *, Annotations>> methods);

// Sets the docstring of a class, package function or class method (on both objects).
void set_doc(py::handle obj, const char *doc);

// Sets the docstrings of `cls` (null: unchanged) and of members it defines itself.
void document(py::handle cls, const char *class_doc,
              std::initializer_list<std::pair<const char *, const char *>> members = {});

// def_method with the method's annotations.
template <typename Func, typename... Extra>
py::object def_method(py::handle cls, const char *name, Annotations texts, Func &&f, const Extra &...extra) {
    py::object fn = def_method(cls, name, std::forward<Func>(f), extra...);
    annotate(fn, texts);
    return fn;
}

// Adds a C++ function as a class method of `cls`; its first parameter is the class.
template <typename Func, typename... Extra>
py::object def_classmethod(py::handle cls, const char *name, Func &&f, const Extra &...extra) {
    DirectCall direct = direct_call(f);
    py::cpp_function cf(std::forward<Func>(f), py::name(name), extra...);
    py::object cm = classmethod(method_function(cls, name, cf, "cls", direct));
    py::setattr(cls, name, cm);
    return cm;
}

// With annotations, set before PyClassMethod_New, which copies them.
template <typename Func, typename... Extra>
py::object def_classmethod(py::handle cls, const char *name, Annotations texts, Func &&f, const Extra &...extra) {
    py::cpp_function cf(std::forward<Func>(f), py::name(name), extra...);
    py::object fn = method_function(cls, name, cf, "cls");
    annotate(fn, texts);
    py::object cm = classmethod(fn);
    py::setattr(cls, name, cm);
    return cm;
}

// Whether super(cls, self).<name> finds `own` (false where super() would refuse).
bool super_finds(py::handle cls, py::handle self, py::handle name, py::handle own);

// An interned str for a literal, made once and kept for the life of the interpreter.
py::handle interned(const char *name);

// Runs a body for a C slot: a new reference, or null with the error set (exceptions
// through translate_exception(); a body may also return null with the error set).
template <typename Body>
PyObject *guarded(Body &&body) noexcept {
    try {
        return body().release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

// Binds a method call (self taken) as for a Python method (self, *names) whose last
// parameters have `defaults` (borrowed, immortal), with the interpreter's messages.
// `qualname`, a literal, keys the parameter list made on the first call; `out` gets each
// argument or default (borrowed).
void bind_args(const char *qualname, std::initializer_list<const char *> names,
               std::initializer_list<PyObject *> defaults, PyObject *const *args, Py_ssize_t nargs,
               PyObject *kwnames, PyObject **out);

// The same for tp_init's tuple and keywords dict (or null).
void bind_args(const char *qualname, std::initializer_list<const char *> names,
               std::initializer_list<PyObject *> defaults, PyObject *args, PyObject *kwargs, PyObject **out);

// The same where the first `required` names have no default and an omitted other is null.
void bind_args(const char *qualname, std::initializer_list<const char *> names, std::size_t required,
               PyObject *args, PyObject *kwargs, PyObject **out);

// An enum.Enum by the functional API (a nested one passes qualname "Outer.Inner").
py::object make_enum(py::handle module, const char *name, const std::vector<std::pair<const char *, long>> &members,
                     const char *qualname = nullptr);

// The same with members of any value: `items` is a list of (name, value) pairs.
py::object make_enum(py::handle module, const char *name, py::list items, const char *qualname = nullptr);

// A logging record with `func_name` as funcName; a disabled level (log_enabled) makes none.
void log(py::handle logger, int level, const char *func_name, const char *file, int line, py::handle msg,
         py::tuple args = py::tuple());

constexpr int DEBUG = 10;
constexpr int INFO = 20;
constexpr int WARNING = 30;
constexpr int ERROR = 40;

}  // namespace vsg

// The interned name `literal`, looked up once for its place in the code.
#define VSG_NAME(literal) \
    ([]() -> ::pybind11::handle { static PyObject *const vsg_name_ = ::vsg::interned(literal).ptr(); return vsg_name_; }())

// Log a record whose funcName is `func` and whose location is this C++ line.
#define VSG_LOG(logger, level, func, msg, ...) \
    ::vsg::log((logger), (level), (func), __FILE__, __LINE__, (msg), ::pybind11::make_tuple(__VA_ARGS__))
