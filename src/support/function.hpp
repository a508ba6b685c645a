// The package's function objects: pybind11 functions that read like plain Python functions
// (names, module, signature, repr, binding as methods).
#pragma once

#include <pybind11/pybind11.h>

#include "support/errors.hpp"

#include <initializer_list>
#include <type_traits>
#include <utility>

namespace vsg {

namespace py = pybind11;

// A C++ function called with the bound arguments in order, without pybind11's dispatch:
// for parameters all py::object or py::handle and a Python object (or void) result.
struct DirectCall {
    void *functor = nullptr;
    PyObject *(*call)(void *functor, PyObject *const *args) = nullptr;
    void (*destroy)(void *functor) = nullptr;
    Py_ssize_t arity = 0;
};

// A function object binding every call as for a Python function with the signature of
// `cf` (a cpp_function, or one as an instance method), then calling `direct` if given
// (owning its functor), else `cf`; names as given, `__doc__` and `__signature__` from `cf`.
py::object wrap_function(py::handle cf, py::handle name, py::handle qualname, py::handle module_name,
                         DirectCall direct = {});

namespace detail {

template <typename T>
constexpr bool is_object_param = std::is_same_v<std::decay_t<T>, py::object> || std::is_same_v<std::decay_t<T>, py::handle>;

template <typename R>
constexpr bool is_object_result = std::is_void_v<R> || std::is_base_of_v<py::object, R> || std::is_same_v<R, py::handle>;

template <typename T>
std::decay_t<T> param_of(PyObject *arg) {
    if constexpr (std::is_same_v<std::decay_t<T>, py::handle>) {
        return py::handle(arg);
    } else {
        return py::reinterpret_borrow<py::object>(arg);
    }
}

template <typename Func, typename R, typename... Args, std::size_t... I>
PyObject *invoke(Func &f, PyObject *const *args, std::index_sequence<I...>) {
    // Results become new references as pybind11 casts them.
    if constexpr (std::is_void_v<R>) {
        f(param_of<Args>(args[I])...);
        return Py_NewRef(Py_None);
    } else if constexpr (std::is_same_v<R, py::handle>) {
        return Py_XNewRef(f(param_of<Args>(args[I])...).ptr());
    } else {
        return f(param_of<Args>(args[I])...).release().ptr();
    }
}

template <typename Func, typename R, typename... Args>
DirectCall direct_call(const Func &f, R (*)(Args...)) {
    if constexpr ((is_object_param<Args> && ...) && is_object_result<R>) {
        DirectCall d;
        d.functor = new Func(f);
        d.destroy = [](void *p) { delete static_cast<Func *>(p); };
        d.arity = static_cast<Py_ssize_t>(sizeof...(Args));
        d.call = [](void *p, PyObject *const *args) -> PyObject * {
            try {
                return invoke<Func, R, Args...>(*static_cast<Func *>(p), args, std::index_sequence_for<Args...>{});
            } catch (...) {
                return vsg::translate_exception();
            }
        };
        return d;
    } else {
        return {};
    }
}

}  // namespace detail

// The direct call of a C++ function (lambda or function object) where its parameter and
// result types allow one; see DirectCall.
template <typename Func>
DirectCall direct_call(const Func &f) {
    if constexpr (std::is_function_v<Func>) {
        // A plain function (passed by reference): called through its pointer.
        return direct_call(&f);
    } else if constexpr (std::is_pointer_v<Func> && std::is_function_v<std::remove_pointer_t<Func>>) {
        return detail::direct_call(f, static_cast<Func>(nullptr));
    } else {
        return detail::direct_call(f, static_cast<py::detail::function_signature_t<Func> *>(nullptr));
    }
}

// The direct call that a positional call of `fn` with `nargs` arguments (and no keywords)
// runs, when `fn` is a function made by wrap_function with one of that arity; null for
// anything else. Calling it with those arguments is calling `fn`.
const DirectCall *direct_call_of(PyObject *fn, Py_ssize_t nargs);

// A function object around a METH_FASTCALL | METH_KEYWORDS method descriptor, which every
// call reaches; it reads like the Python function of `params` (name, default or null).
py::object wrap_method_descriptor(py::handle descr, py::handle name, py::handle qualname, py::handle module_name,
                                  std::initializer_list<std::pair<const char *, PyObject *>> params);

// The pybind11 function inside a function made by wrap_function; anything else as it is.
py::object unwrap_function(py::handle obj);

// Names the one parameter of a pybind11 function without py::arg (a method's `self`, a
// class method's `cls`), as a Python function's first parameter.
void name_sole_parameter(py::handle cf, const char *name);

}  // namespace vsg
