// The function type behind wrap_function. A call binds its arguments as for a Python
// function (the interpreter's TypeError texts); then a direct call gets them one per
// parameter (a call of exactly the positional parameters its own array), and any other
// function gets pybind11's vectorcall with the positional call the keywords bind to
// (keyword-only ones and **kwargs stay keywords). As a method descriptor, `obj.method()`
// needs no bound method, and `__get__` gives a types.MethodType as a Python function does.
#include "support/function.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "support/arguments.hpp"
#include "support/interop.hpp"
#include "support/values.hpp"

namespace vsg {

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;  // this object's entry point (function_vectorcall)
    PyObject *func;             // the pybind11 function
    vectorcallfunc target;      // its vectorcall
    PyObject *name;             // str
    PyObject *qualname;         // str
    PyObject *module;           // any object, as for Python functions
    PyObject *doc;              // any object
    PyObject *signature;        // inspect.Signature, made on first request
    PyObject *annotations;      // dict, made on first request, or null
    PyObject *weakreflist;
    ParameterList *params;      // null for overloaded functions: pybind11 chooses
    PyTypeObject *self_type;    // a method's class, whose instances it takes as `self`; null otherwise
    DirectCall direct;          // used where set and params are known
};

FunctionObject *as_function(PyObject *self) { return reinterpret_cast<FunctionObject *>(self); }

// The type, made once per process and deliberately never freed.
PyTypeObject *g_function_type = nullptr;

// The pybind11 builtin of a cpp_function (unwrapping an instance method).
PyObject *builtin_of(PyObject *cf) {
    if (PyInstanceMethod_Check(cf)) cf = PyInstanceMethod_GET_FUNCTION(cf);
    return cf;
}

// The record of a pybind11 function, or nullptr for any other object.
py::detail::function_record *record_of(PyObject *builtin) {
    if (!PyCFunction_Check(builtin)) return nullptr;
    PyObject *self = PyCFunction_GET_SELF(builtin);
    if (!self) return nullptr;
    return py::detail::function_record_ptr_from_PyObject(self);
}

// A method takes an instance of its class as `self`, as built-in methods do: anything else
// is refused (TypeError naming the class expected) before its body reads `self`.
bool self_fits(FunctionObject *f, PyObject *self) {
    if (!f->self_type || Py_IS_TYPE(self, f->self_type) || PyType_IsSubtype(Py_TYPE(self), f->self_type)) return true;
    PyObject *cls = PyType_GetName(f->self_type);
    if (!cls) return false;
    PyObject *given = nullptr;
    try {
        given = PyUnicode_FromString(given_value(self).c_str());
    } catch (...) {
        translate_exception();
    }
    const char *expected = PyUnicode_AsUTF8(cls);
    if (given && expected)
        PyErr_Format(PyExc_TypeError, "%U() argument 'self' must be %s, not %U!", f->qualname,
                     with_article(expected).c_str(), given);
    Py_XDECREF(given);
    Py_DECREF(cls);
    return false;
}

// pybind11 answers arguments it can not convert with a list of the signatures it takes;
// a script gets a TypeError that names the function and the arguments given instead.
PyObject *checked_result(FunctionObject *f, PyObject *result) {
    if (result || !PyErr_ExceptionMatches(PyExc_TypeError)) return result;
    PyObject *raised = PyErr_GetRaisedException();
    PyObject *text = PyObject_Str(raised);
    const bool dispatch = text && PyUnicode_Check(text) &&
                          PyUnicode_Find(text, VSG_NAME("incompatible function arguments").ptr(), 0,
                                         PyUnicode_GetLength(text), 1) >= 0;
    Py_XDECREF(text);
    if (!text) PyErr_Clear();
    if (!dispatch) {
        PyErr_SetRaisedException(raised);
        return nullptr;
    }
    Py_DECREF(raised);
    PyErr_Format(PyExc_TypeError, "%U() can not take the arguments given: see help(%U) for what it takes!",
                 f->qualname, f->qualname);
    return nullptr;
}

PyObject *bind_and_call(FunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const ParameterList &params = *f->params;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    SmallArray<PyObject *> bound(static_cast<std::size_t>(params.size()));
    SmallArray<Py_ssize_t> slots(static_cast<std::size_t>(nkw));
    Py_ssize_t *keyword_slot = slots.data;
    if (!params.bind(f->qualname, args, nargs, kwnames, bound.data, keyword_slot)) return nullptr;
    if (f->self_type && !self_fits(f, bound.data[0])) return nullptr;
    // The C++ function takes every parameter in order, keyword-only ones included.
    if (f->direct.call) return f->direct.call(f->direct.functor, bound.data);

    // Keywords for keyword-only parameters and **kwargs stay keywords for pybind11; the
    // others become positional arguments in their parameters' places.
    const Py_ssize_t n_positional = params.positional_count();
    Py_ssize_t n_keywords = 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (keyword_slot[k] < 0 || keyword_slot[k] >= n_positional) ++n_keywords;
    }
    if (n_keywords == nkw) return checked_result(f, f->target(f->func, args, nargsf, kwnames));

    // A keyword went to a positional parameter, so no argument was left for *args.
    SmallArray<PyObject *> call(static_cast<std::size_t>(n_positional + n_keywords));
    std::copy(bound.data, bound.data + n_positional, call.data);
    PyObject *names = nullptr;
    if (n_keywords) {
        names = PyTuple_New(n_keywords);
        if (!names) return nullptr;
        Py_ssize_t at = 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (keyword_slot[k] >= 0 && keyword_slot[k] < n_positional) continue;
            PyTuple_SET_ITEM(names, at, Py_NewRef(PyTuple_GET_ITEM(kwnames, k)));
            call.data[n_positional + at] = args[nargs + k];
            ++at;
        }
    }
    PyObject *result = f->target(f->func, call.data, static_cast<size_t>(n_positional), names);
    Py_XDECREF(names);
    return checked_result(f, result);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_function(self);
    if (f->direct.call) {
        if (!kwnames && PyVectorcall_NARGS(nargsf) == f->direct.arity) {
            if (f->self_type && !self_fits(f, args[0])) return nullptr;
            return f->direct.call(f->direct.functor, args);
        }
    } else if (!f->params) {
        return checked_result(f, f->target(f->func, args, nargsf, kwnames));
    } else if (!kwnames && f->params->fits_positionally(PyVectorcall_NARGS(nargsf))) {
        if (f->self_type && !self_fits(f, args[0])) return nullptr;
        return checked_result(f, f->target(f->func, args, nargsf, kwnames));
    }
    try {
        return bind_and_call(f, args, nargsf, kwnames);
    } catch (...) {
        return translate_exception();
    }
}

// The entry point around a method descriptor: a fitting positional call goes as it is, any
// other is bound here first and passed on positionally (the instance is positional-only).
PyObject *forward_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_function(self);
    const ParameterList &params = *f->params;
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (!kwnames && params.fits_positionally(nargs)) return f->target(f->func, args, nargsf, nullptr);
    try {
        SmallArray<PyObject *> bound(static_cast<std::size_t>(params.size()));
        SmallArray<Py_ssize_t> slots(static_cast<std::size_t>(kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
        if (!params.bind(f->qualname, args, nargs, kwnames, bound.data, slots.data)) return nullptr;
        return f->target(f->func, bound.data, static_cast<size_t>(params.size()), nullptr);
    } catch (...) {
        return translate_exception();
    }
}

// Bound to an instance as a Python function is; on the class (obj None) it is itself.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    FunctionObject *f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->func);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->signature);
    Py_VISIT(f->annotations);
    Py_VISIT(reinterpret_cast<PyObject *>(f->self_type));
    return 0;
}

int function_clear(PyObject *self) {
    FunctionObject *f = as_function(self);
    Py_CLEAR(f->func);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->self_type);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    delete as_function(self)->params;
    if (as_function(self)->direct.destroy) as_function(self)->direct.destroy(as_function(self)->direct.functor);
    type->tp_free(self);
    Py_DECREF(type);
}

// __name__ and __qualname__ take strings only, with the interpreter's messages.
PyObject *get_str_field(PyObject *self, void *closure) {
    PyObject *FunctionObject::*field = closure ? &FunctionObject::qualname : &FunctionObject::name;
    return Py_NewRef(as_function(self)->*field);
}

int set_str_field(PyObject *self, PyObject *value, void *closure) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, closure ? "__qualname__ must be set to a string object"
                                                 : "__name__ must be set to a string object");
        return -1;
    }
    PyObject *FunctionObject::*field = closure ? &FunctionObject::qualname : &FunctionObject::name;
    Py_XSETREF(as_function(self)->*field, Py_NewRef(value));
    return 0;
}

// __module__ and __doc__ take any object; deleted, they read as None.
PyObject *&object_field(PyObject *self, void *closure) {
    return closure ? as_function(self)->doc : as_function(self)->module;
}

PyObject *get_object_field(PyObject *self, void *closure) {
    PyObject *value = object_field(self, closure);
    return Py_NewRef(value ? value : Py_None);
}

int set_object_field(PyObject *self, PyObject *value, void *closure) {
    Py_XSETREF(object_field(self, closure), Py_XNewRef(value));
    return 0;
}

// The parameters of a pybind11 function as a Python function would have them:
// positional-only where the record says so or up to an unnamed one; keyword-only after
// *args or kw_only; the recorded defaults. Null for overloads.
std::unique_ptr<ParameterList> parameters_of(const py::detail::function_record &rec) {
    if (rec.next) return nullptr;
    auto params = std::make_unique<ParameterList>();
    const std::size_t count = rec.nargs - rec.has_args - rec.has_kwargs;
    const std::size_t positional = rec.nargs_pos;
    auto named = [&](std::size_t i) {
        return i < rec.args.size() && rec.args[i].name && rec.args[i].name[0] != '\0';
    };
    std::size_t n_positional_only = rec.nargs_pos_only;
    for (std::size_t i = 0; i < positional && i < count; ++i) {
        if (!named(i)) n_positional_only = i + 1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        if (named(i)) {
            name = rec.args[i].name;
        } else if (i == 0 && rec.is_method) {
            name = "self";
        } else {
            name = "arg" + std::to_string(i - (rec.is_method ? 1 : 0));
        }
        ParameterList::Kind kind = i < n_positional_only ? ParameterList::positional_only
                                   : i < positional      ? ParameterList::positional_or_keyword
                                                         : ParameterList::keyword_only;
        PyObject *default_value = i < rec.args.size() ? rec.args[i].value.ptr() : nullptr;
        params->add(name.c_str(), kind, default_value);
    }
    if (rec.has_args) params->set_var_positional();
    if (rec.has_kwargs) params->set_var_keyword();
    return params;
}

// inspect.Signature of a parameter list, with the function's annotations where it has
// them; (*args, **kwargs) for overloads, as pybind11's own text describes them.
py::object signature_of(const ParameterList *params, PyObject *annotations) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::list list;
    if (!params) {
        list.append(Parameter("args", Parameter.attr("VAR_POSITIONAL")));
        list.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(list);
    }
    auto annotation_of = [&](PyObject *name) -> py::object {
        if (!annotations) return empty;
        PyObject *a = PyDict_GetItemWithError(annotations, name);
        if (a) return py::reinterpret_borrow<py::object>(a);
        if (PyErr_Occurred()) throw py::error_already_set();
        return empty;
    };
    auto var_annotation = [&](const char *name) { return annotation_of(py::str(name).ptr()); };
    auto var_positional = [&] {
        list.append(
            Parameter("args", Parameter.attr("VAR_POSITIONAL"), py::arg("annotation") = var_annotation("args")));
    };
    const char *kinds[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "KEYWORD_ONLY"};
    for (Py_ssize_t i = 0; i < params->size(); ++i) {
        if (i == params->positional_count() && params->has_var_positional()) var_positional();
        PyObject *value = params->default_value(i);
        py::object default_value = value ? py::reinterpret_borrow<py::object>(value) : empty;
        list.append(Parameter(py::reinterpret_borrow<py::str>(params->name(i)), Parameter.attr(kinds[params->kind(i)]),
                              py::arg("default") = default_value,
                              py::arg("annotation") = annotation_of(params->name(i))));
    }
    if (params->has_var_positional() && params->positional_count() == params->size()) var_positional();
    if (params->has_var_keyword())
        list.append(
            Parameter("kwargs", Parameter.attr("VAR_KEYWORD"), py::arg("annotation") = var_annotation("kwargs")));
    py::object return_annotation = inspect.attr("Signature").attr("empty");
    if (annotations) {
        PyObject *r = PyDict_GetItemString(annotations, "return");
        if (r) return_annotation = py::reinterpret_borrow<py::object>(r);
    }
    return inspect.attr("Signature")(list, py::arg("return_annotation") = return_annotation);
}

PyObject *get_signature(PyObject *self, void *) {
    FunctionObject *f = as_function(self);
    if (!f->signature) {
        try {
            f->signature = signature_of(f->params, f->annotations).release().ptr();
        } catch (...) {
            return translate_exception();
        }
    }
    return Py_NewRef(f->signature);
}

// __annotations__: a dict as for Python functions (an empty one made on first
// read); set to a dict, or deleted / set to None to start again from an empty one.
PyObject *get_annotations(PyObject *self, void *) {
    FunctionObject *f = as_function(self);
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations) return nullptr;
    }
    return Py_NewRef(f->annotations);
}

int set_annotations(PyObject *self, PyObject *value, void *) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    FunctionObject *f = as_function(self);
    Py_XSETREF(f->annotations, Py_XNewRef(value));
    Py_CLEAR(f->signature);  // the signature shows the annotations
    return 0;
}

// Copies and pickles refer to the function by its qualified name in its module, as
// for Python functions.
PyObject *function_reduce(PyObject *self, PyObject *) { return Py_NewRef(as_function(self)->qualname); }

PyGetSetDef function_getset[] = {
    {"__name__", get_str_field, set_str_field, nullptr, nullptr},
    {"__qualname__", get_str_field, set_str_field, nullptr, reinterpret_cast<void *>(1)},
    {"__module__", get_object_field, set_object_field, nullptr, nullptr},
    {"__doc__", get_object_field, set_object_field, nullptr, reinterpret_cast<void *>(1)},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject *function_type() {
    if (g_function_type) return g_function_type;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
        {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
        {Py_tp_call, reinterpret_cast<void *>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {Py_tp_methods, function_methods},
        {0, nullptr},
    };
    PyType_Spec spec = {
        "velmarin_sequence_generator.function",
        sizeof(FunctionObject),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject *type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    g_function_type = reinterpret_cast<PyTypeObject *>(type);
    return g_function_type;
}

}  // namespace

namespace {

// The docstring given to a pybind11 function (of the first overload that has one), without
// pybind11's signature lines; None where none was given.
py::object docstring_of(PyObject *builtin) {
    for (const py::detail::function_record *rec = record_of(builtin); rec; rec = rec->next) {
        if (rec->doc && rec->doc[0] != '\0') return py::str(rec->doc);
    }
    return py::none();
}

// A new function object of `func` with its names, the docstring `doc` and no
// parameters yet; untracked.
FunctionObject *new_function(PyObject *func, py::handle name, py::handle qualname, py::handle module_name,
                             py::object doc) {
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(qualname.ptr()))
        throw py::type_error("a function object needs str names");
    FunctionObject *f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->func = Py_NewRef(func);
    f->target = PyVectorcall_Function(func);
    if (!f->target) f->target = PyObject_Vectorcall;
    f->name = Py_NewRef(name.ptr());
    f->qualname = Py_NewRef(qualname.ptr());
    f->module = Py_NewRef(module_name.ptr());
    f->doc = doc.release().ptr();
    f->signature = nullptr;
    f->annotations = nullptr;
    f->weakreflist = nullptr;
    f->params = nullptr;
    f->self_type = nullptr;
    f->direct = DirectCall{};
    return f;
}

}  // namespace

const DirectCall *direct_call_of(PyObject *fn, Py_ssize_t nargs) {
    if (!g_function_type || Py_TYPE(fn) != g_function_type) return nullptr;
    FunctionObject *f = as_function(fn);
    if (f->vectorcall != function_vectorcall || !f->direct.call || f->direct.arity != nargs) return nullptr;
    return &f->direct;
}

py::object wrap_method_descriptor(py::handle descr, py::handle name, py::handle qualname, py::handle module_name,
                                  std::initializer_list<std::pair<const char *, PyObject *>> params) {
    if (!Py_IS_TYPE(descr.ptr(), &PyMethodDescr_Type)) throw py::type_error("a method descriptor is needed");
    FunctionObject *f =
        new_function(descr.ptr(), name, qualname, module_name, py::getattr(descr, "__doc__", py::none()));
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    f->vectorcall = forward_vectorcall;
    auto list = std::make_unique<ParameterList>();
    for (const auto &[param, default_value] : params)
        list->add(param, ParameterList::positional_or_keyword, default_value);
    f->params = list.release();
    PyObject_GC_Track(f);
    return result;
}

py::object wrap_function(py::handle cf, py::handle name, py::handle qualname, py::handle module_name,
                         DirectCall direct) {
    // The functor is the function object's from here on, or freed with a failed one.
    struct Owner {
        DirectCall d;
        ~Owner() {
            if (d.destroy) d.destroy(d.functor);
        }
    } owner{direct};
    PyObject *builtin = builtin_of(cf.ptr());
    if (!record_of(builtin)) throw py::type_error("wrap_function() needs a pybind11 function");
    FunctionObject *f = new_function(builtin, name, qualname, module_name, docstring_of(builtin));
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    const py::detail::function_record &rec = *record_of(builtin);
    f->params = parameters_of(rec).release();
    // A method of a class takes that class's instances as `self` (its first parameter).
    if (rec.is_method && !rec.next && rec.scope && PyType_Check(rec.scope.ptr()) && f->params &&
        f->params->positional_count() > 0)
        f->self_type = reinterpret_cast<PyTypeObject *>(Py_NewRef(rec.scope.ptr()));
    // A direct call needs the parameters bound in full: not for overloads.
    if (f->params && direct.call && direct.arity == f->params->size() && !f->params->has_var_positional() &&
        !f->params->has_var_keyword())
    {
        f->direct = std::exchange(owner.d, DirectCall{});
    }
    PyObject_GC_Track(f);
    return result;
}

py::object unwrap_function(py::handle obj) {
    if (g_function_type && Py_TYPE(obj.ptr()) == g_function_type)
        return py::reinterpret_borrow<py::object>(as_function(obj.ptr())->func);
    return py::reinterpret_borrow<py::object>(obj);
}

void name_sole_parameter(py::handle cf, const char *name) {
    py::detail::function_record *rec = record_of(builtin_of(cf.ptr()));
    if (!rec || rec->next || !rec->args.empty()) return;
    if (rec->nargs - rec->has_args - rec->has_kwargs != 1 || rec->nargs_pos != 1) return;
    // pybind11 owns the strings of its records and frees them with the record. The
    // parameter accepts None, as it did while it had no name.
    char *owned = strdup(name);
    if (!owned) throw std::bad_alloc();
    rec->args.emplace_back(owned, nullptr, py::handle(), /*convert=*/true, /*none=*/true);
}

}  // namespace vsg
