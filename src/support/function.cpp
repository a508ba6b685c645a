// The function type behind wrap_function.
//
// A call goes through vectorcall straight to the pybind11 function's own vectorcall
// with the very same argument array, so the wrapper costs one C call. The type is a
// method descriptor: `obj.method(...)` is called as `method(obj, ...)` without a
// bound method in between, and `__get__` gives a bound method (types.MethodType) as
// a Python function does, so `Class.method(obj, ...)`, `super().method(...)` and
// class methods work as usual.
#include "support/function.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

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

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    FunctionObject *f = as_function(self);
    return f->target(f->func, args, nargsf, kwnames);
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
    return 0;
}

void function_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

// __name__ and __qualname__ take strings only, with the host's messages.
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

// The parameters of one pybind11 overload as inspect.Signature gives them for a
// Python function: positional-or-keyword by default; positional-only where the
// record says so or where a parameter has no name (it can then only be passed by
// position, and so can every parameter before it); keyword-only after *args or a
// kw_only marker; the recorded default values themselves.
py::object signature_of(const py::detail::function_record &rec, PyObject *annotations) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::object empty = Parameter.attr("empty");
    py::object positional_only = Parameter.attr("POSITIONAL_ONLY");
    py::object positional_or_keyword = Parameter.attr("POSITIONAL_OR_KEYWORD");
    py::object keyword_only = Parameter.attr("KEYWORD_ONLY");
    py::list params;

    if (rec.next) {
        // Overloads: one signature cannot describe them, as pybind11's own text says.
        params.append(Parameter("args", Parameter.attr("VAR_POSITIONAL")));
        params.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
        return inspect.attr("Signature")(params);
    }

    const std::size_t count = rec.nargs - rec.has_args - rec.has_kwargs;
    const std::size_t positional = rec.nargs_pos;
    auto named = [&](std::size_t i) {
        return i < rec.args.size() && rec.args[i].name && rec.args[i].name[0] != '\0';
    };
    std::size_t n_positional_only = rec.nargs_pos_only;
    for (std::size_t i = 0; i < positional && i < count; ++i) {
        if (!named(i)) n_positional_only = i + 1;
    }
    auto var_positional = [&] { params.append(Parameter("args", Parameter.attr("VAR_POSITIONAL"))); };

    for (std::size_t i = 0; i < count; ++i) {
        if (i == positional && rec.has_args) var_positional();
        std::string name;
        if (named(i)) {
            name = rec.args[i].name;
        } else if (i == 0 && rec.is_method) {
            name = "self";
        } else {
            name = "arg" + std::to_string(i - (rec.is_method ? 1 : 0));
        }
        py::object kind = i < n_positional_only ? positional_only
                          : i < positional      ? positional_or_keyword
                                                : keyword_only;
        py::object default_value = empty;
        if (i < rec.args.size() && rec.args[i].value)
            default_value = py::reinterpret_borrow<py::object>(rec.args[i].value);
        py::object annotation = empty;
        if (annotations) {
            PyObject *a = PyDict_GetItemWithError(annotations, py::str(name).ptr());
            if (a) annotation = py::reinterpret_borrow<py::object>(a);
            else if (PyErr_Occurred()) throw py::error_already_set();
        }
        params.append(Parameter(py::str(name), kind, py::arg("default") = default_value,
                                py::arg("annotation") = annotation));
    }
    if (rec.has_args && positional >= count) var_positional();
    if (rec.has_kwargs) params.append(Parameter("kwargs", Parameter.attr("VAR_KEYWORD")));
    py::object return_annotation = inspect.attr("Signature").attr("empty");
    if (annotations) {
        PyObject *r = PyDict_GetItemString(annotations, "return");
        if (r) return_annotation = py::reinterpret_borrow<py::object>(r);
    }
    return inspect.attr("Signature")(params, py::arg("return_annotation") = return_annotation);
}

PyObject *get_signature(PyObject *self, void *) {
    FunctionObject *f = as_function(self);
    if (!f->signature) {
        try {
            const py::detail::function_record *rec = record_of(f->func);
            if (!rec) Py_RETURN_NONE;
            f->signature = signature_of(*rec, f->annotations).release().ptr();
        } catch (...) {
            py::detail::try_translate_exceptions();
            return nullptr;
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

py::object wrap_function(py::handle cf, py::handle name, py::handle qualname, py::handle module_name) {
    PyObject *builtin = builtin_of(cf.ptr());
    if (!record_of(builtin)) throw py::type_error("wrap_function() needs a pybind11 function");
    if (!PyUnicode_Check(name.ptr()) || !PyUnicode_Check(qualname.ptr()))
        throw py::type_error("wrap_function() needs str names");
    py::object doc = py::getattr(builtin, "__doc__", py::none());

    PyTypeObject *type = function_type();
    FunctionObject *f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->func = Py_NewRef(builtin);
    f->target = PyVectorcall_Function(builtin);
    if (!f->target) f->target = PyObject_Vectorcall;
    f->name = Py_NewRef(name.ptr());
    f->qualname = Py_NewRef(qualname.ptr());
    f->module = Py_NewRef(module_name.ptr());
    f->doc = doc.release().ptr();
    f->signature = nullptr;
    f->annotations = nullptr;
    f->weakreflist = nullptr;
    PyObject_GC_Track(f);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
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
