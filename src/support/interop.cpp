#include "support/interop.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace vsg {

py::module_ import(const char *dotted_name) { return py::module_::import(dotted_name); }

void from_import(py::handle target, const char *dotted_name, std::initializer_list<const char *> names) {
    py::module_ mod = import(dotted_name);
    for (const char *name : names) {
        py::setattr(target, name, mod.attr(name));
    }
}

py::object module_global(py::handle globals, const char *name) {
    PyObject *value = PyDict_GetItemString(globals.ptr(), name);
    if (!value) value = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object checked(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

bool truth(py::handle obj) {
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object mod(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object cmp(py::handle a, py::handle b, int op) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

void raise_value_error(const std::string &msg) { throw py::value_error(msg); }

py::object make_class(py::handle module, const char *name, py::tuple bases, py::dict ns, const char *qualname) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(qualname ? qualname : name);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    return type(py::str(name), bases, ns);
}

void plain_init(py::handle cf) {
    PyObject *fn = cf.ptr();
    if (PyInstanceMethod_Check(fn)) fn = PyInstanceMethod_GET_FUNCTION(fn);
    PyObject *self = PyCFunction_GET_SELF(fn);
    if (!self) throw py::error_already_set();
    py::detail::function_record_ptr_from_PyObject(self)->is_constructor = false;
}

py::object method_function(py::handle cls, const char *name, py::handle cf, const char *first_param) {
    name_sole_parameter(cf, first_param);
    py::str method_name(name);
    py::str qualname = py::str("{}.{}").format(cls.attr("__qualname__"), method_name);
    return wrap_function(cf, method_name, qualname, cls.attr("__module__"));
}

bool finds_own(py::handle self, py::handle name, py::handle own) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    if (_PyType_Lookup(type, name.ptr()) != own.ptr()) return false;
    // The object's dictionary (made from its inline attribute values on first use, as
    // reading __dict__ does); an object that has none holds no attributes of its own.
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (!dict) return (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) == 0 && type->tp_dictoffset == 0;
    if (!*dict) return true;
    int has = PyDict_Contains(*dict, name.ptr());
    if (has < 0) throw py::error_already_set();
    return has == 0;
}

py::object classmethod(py::handle func) {
    PyObject *cm = PyClassMethod_New(func.ptr());
    if (!cm) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cm);
}

void annotate(py::handle fn, Annotations texts) {
    py::dict annotations;
    for (const auto &[name, text] : texts) annotations[py::str(name)] = py::str(text);
    py::setattr(fn, "__annotations__", annotations);
}

// Whether `super(cls, self).<name>` finds the function `own`: the lookup
// that super() makes, along type(self)'s method resolution order after `cls`.
bool super_finds(py::handle cls, py::handle self, py::handle name, py::handle own) {
    if (PyType_Check(self.ptr())) return false;
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
    if (i == n) return false;  // not an instance: super() itself refuses
    for (++i; i < n; ++i) {
        py::object dict = checked(PyType_GetDict(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))));
        PyObject *found = nullptr;
        int r = PyDict_GetItemRef(dict.ptr(), name.ptr(), &found);
        if (r < 0) throw py::error_already_set();
        if (r > 0) {
            bool is_own = found == own.ptr();
            Py_DECREF(found);
            return is_own;
        }
    }
    return false;
}

void bind_args(const char *qualname, std::initializer_list<const char *> names, std::size_t required,
               PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    const std::size_t n = names.size();
    if (static_cast<std::size_t>(nargs) > n) {
        std::string takes = required == n ? std::to_string(n + 1)
                                          : "from " + std::to_string(required + 1) + " to " + std::to_string(n + 1);
        throw py::type_error(std::string(qualname) + "() takes " + takes + " positional argument" +
                             (n == 0 ? "" : "s") + " but " + std::to_string(nargs + 1) + " were given");
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t i = 0;
            for (const char *name : names) {
                if (PyUnicode_CompareWithASCIIString(key, name) == 0) break;
                ++i;
            }
            if (i == n) {
                throw py::type_error(std::string(qualname) + "() got an unexpected keyword argument '" +
                                     py::str(key).cast<std::string>() + "'");
            }
            if (out[i]) {
                throw py::type_error(std::string(qualname) + "() got multiple values for argument '" +
                                     names.begin()[i] + "'");
            }
            out[i] = args[nargs + k];
        }
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (!out[i]) {
            throw py::type_error(std::string(qualname) + "() missing 1 required positional argument: '" +
                                 names.begin()[i] + "'");
        }
    }
}

void bind_args(const char *qualname, std::initializer_list<const char *> names, std::size_t required,
               PyObject *args, PyObject *kwargs, PyObject **out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) {
        bind_args(qualname, names, required, &PyTuple_GET_ITEM(args, 0), nargs, nullptr, out);
        return;
    }
    // The vectorcall form: positional values, then the keyword values in key order.
    std::vector<PyObject *> all(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) all[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    py::tuple kwnames(nkw);
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        kwnames[static_cast<std::size_t>(k)] = py::reinterpret_borrow<py::object>(key);
        all[static_cast<std::size_t>(nargs + k)] = value;
        ++k;
    }
    bind_args(qualname, names, required, all.data(), nargs, kwnames.ptr(), out);
}

py::handle interned(const char *name) {
    static auto *names = new std::unordered_map<const char *, PyObject *>();
    auto it = names->find(name);
    if (it != names->end()) return it->second;
    PyObject *s = PyUnicode_InternFromString(name);
    if (!s) throw py::error_already_set();
    names->emplace(name, s);
    return s;
}

py::object make_enum(py::handle module, const char *name, const std::vector<std::pair<const char *, long>> &members,
                     const char *qualname) {
    py::list items;
    for (const auto &[member, value] : members) items.append(py::make_tuple(member, value));
    return make_enum(module, name, items, qualname);
}

py::object make_enum(py::handle module, const char *name, py::list items, const char *qualname) {
    py::object Enum = import("enum").attr("Enum");
    return Enum(py::str(name), items, py::arg("module") = module.attr("__name__"),
                py::arg("qualname") = py::str(qualname ? qualname : name));
}

bool log_enabled(py::handle logger, int level) { return logger.attr("isEnabledFor")(level).cast<bool>(); }

void log(py::handle logger, int level, const char *func_name, const char *file, int line, py::handle msg,
         py::tuple args) {
    if (!log_enabled(logger, level)) return;
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, file, line, msg, args, py::none(),
                                                  func_name, py::none(), py::none());
    logger.attr("handle")(record);
}

}  // namespace vsg
