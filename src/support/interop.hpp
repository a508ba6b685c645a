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

// The UTF-8 form of `text` (a str; anything else is taken as str() of it) for messages
// and lookups built in C++. A lone surrogate, which has no UTF-8 form, is written as its
// backslash escape instead of failing the conversion.
std::string utf8_text(py::handle text);

// The text of a value as format(value, '') gives it (its str for numbers and arrays), in
// UTF-8 as utf8_text gives it: the form of a value inside a message. Lists, tuples, dicts
// and sets show their members as value_text (support/values.hpp) shows them.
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

// A class made by calling `type(name, bases, namespace)`: used where the base is a
// standard-library class or where the class must behave exactly like a plain Python
// class. `qualname` defaults to `name`.
py::object make_class(py::handle module, const char *name, py::tuple bases, py::dict ns = py::dict(),
                      const char *qualname = nullptr);

// Whether `type` is a class that make_class made. Each such class is kept for the life
// of the process, so the answer for an address never changes.
bool made_by_package(PyTypeObject *type);

// Objects the package holds strong references to for the life of the process (classes
// whose instances may be untracked, the ready-made units). A reference cycle through one
// of them is never garbage, as the object stays reachable: an object that refers only to
// such objects and to objects the garbage collector does not track cannot be part of a
// cycle that a collection would free.
void hold_for_life(py::handle obj);
bool held_for_life(PyObject *obj);

// A class namespace with every name in definition order, for make_class. Methods are
// bound after the class exists (they need it as their scope): `methods` enters
// placeholders so that each keeps its place when def_method assigns it.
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

// pybind11 treats every function named __init__ as the constructor of a bound C++
// type; on classes made with make_class it is an ordinary method.
void plain_init(py::handle cf);

// The package's function object for the pybind11 function `cf` defined in class
// `cls` under `name`: qualified name "<class qualname>.<name>", the class's module.
// `first_param` names the sole parameter of a function without argument annotations.
// `direct`: see wrap_function.
py::object method_function(py::handle cls, const char *name, py::handle cf, const char *first_param,
                           DirectCall direct = {});

// A C++ function as a function of `module` that reads like a Python function
// (`__name__`, `__qualname__`, `__module__`, `inspect.signature`, repr). Not bound in
// the module: for functions kept elsewhere (e.g. lambdas in a class attribute, with
// qualname "Class.<lambda>").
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

// Adds a C++ function as a method of a class made with make_class (or any class). The
// method binds like a Python function and reads like one (qualified name, signature).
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

// Whether `self.<name>` is the package's function `own` bound to `self`, as
// PyObject_GenericGetAttr decides it: `own` is what _PyType_Lookup finds (a non-data
// descriptor) and the instance `__dict__` does not hold the name. The caller may then run
// the C++ body directly. False where tp_getattro is not PyObject_GenericGetAttr. The
// type's part is a plan (type_plan.hpp), kept while the type is unchanged.
bool finds_own(py::handle self, py::handle name, py::handle own);

// The instance `__dict__` where it exists, else an empty handle. A managed dict that is
// not materialised stays so (the package's parameters); with Py_TPFLAGS_INLINE_VALUES it
// is materialised, as reading `__dict__` does.
py::object existing_dict(py::handle o);

// Whether existing_dict(o) is a non-empty dict.
bool has_own_attributes(py::handle o);

// Wraps a callable as a real class method (PyClassMethod_New).
py::object classmethod(py::handle func);

// Annotations as the source texts of a module with postponed evaluation: pairs of
// parameter name (or "return") and annotation text.
using Annotations = std::initializer_list<std::pair<const char *, const char *>>;

// Sets `fn.__annotations__` (a package function) to the given texts.
void annotate(py::handle fn, Annotations texts);

// Sets the annotations of methods that `cls` defines itself: pairs of a method's name
// and its texts. A class method gets them on its function and on itself.
void annotate_methods(py::handle cls, std::initializer_list<std::pair<const char *, Annotations>> methods);

// Sets the docstring of `obj`: a class, or a function or class method of the package.
// A class method gets it on its function and on itself.
void set_doc(py::handle obj, const char *doc);

// Sets the docstrings of `cls` (null: left as it is) and of the methods, class methods
// and properties (Python properties) that `cls` defines itself: pairs of a name and
// its text.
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

// def_classmethod with the method's annotations (set before the function is wrapped,
// since a class method copies them when it is made).
template <typename Func, typename... Extra>
py::object def_classmethod(py::handle cls, const char *name, Annotations texts, Func &&f, const Extra &...extra) {
    py::cpp_function cf(std::forward<Func>(f), py::name(name), extra...);
    py::object fn = method_function(cls, name, cf, "cls");
    annotate(fn, texts);
    py::object cm = classmethod(fn);
    py::setattr(cls, name, cm);
    return cm;
}

// Whether `super(cls, self).<name>` finds the function `own`: the lookup that super()
// makes, along type(self)'s method resolution order after `cls`. False where super()
// itself would refuse.
bool super_finds(py::handle cls, py::handle self, py::handle name, py::handle own);

// An interned str for a C string that lives as long as the process (a literal), made
// once and kept for the life of the interpreter: attribute lookups by an interned
// name skip building a new str on every call.
py::handle interned(const char *name);

// Runs a method body for a C slot or a C method: its result as a new reference, or null
// with the Python error set, exceptions translated by translate_exception(). A body may
// also return a null object after setting the error itself.
template <typename Body>
PyObject *guarded(Body &&body) noexcept {
    try {
        return body().release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

// Binds the arguments of a method call (self already taken by the descriptor) as the
// interpreter binds them for a Python method with the parameters (self, *names); the last
// parameters have the given defaults (borrowed, kept for the life of the process).
// The interpreter's messages for a bad call. `qualname` is a string literal: it names the
// method's parameter list, made on the first call. `out` receives the argument or the
// default of each name (borrowed).
void bind_args(const char *qualname, std::initializer_list<const char *> names,
               std::initializer_list<PyObject *> defaults, PyObject *const *args, Py_ssize_t nargs,
               PyObject *kwnames, PyObject **out);

// The same for a call given as a tuple and a keywords dictionary (or null), as the
// interpreter hands them to an initialiser.
void bind_args(const char *qualname, std::initializer_list<const char *> names,
               std::initializer_list<PyObject *> defaults, PyObject *args, PyObject *kwargs, PyObject **out);

// The same where the caller fills in the defaults itself: the first `required` names
// have none, and an omitted argument of any other is left null in `out`.
void bind_args(const char *qualname, std::initializer_list<const char *> names, std::size_t required,
               PyObject *args, PyObject *kwargs, PyObject **out);

// A real `enum.Enum` made through the functional API with the given module and
// qualified name (nested enumerations pass "Outer.Inner").
py::object make_enum(py::handle module, const char *name, const std::vector<std::pair<const char *, long>> &members,
                     const char *qualname = nullptr);

// The same with members of any value: `items` is a list of (name, value) pairs.
py::object make_enum(py::handle module, const char *name, py::list items, const char *qualname = nullptr);

// Logging through the interpreter's `logging` with the library function's own name as
// funcName. Asks log_enabled (support/log_level.hpp) first, so a disabled level makes
// no record.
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
