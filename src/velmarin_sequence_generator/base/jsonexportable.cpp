// velmarin_sequence_generator.base.jsonexportable: the base of every object that is
// filed in a registry family and written into the sequence document.
//
// JSONexportable is a C++ class with a fixed list of fields (no instance dict). Its
// content hash is kept in a C-level hash slot, so that registry lookups and set/dict
// use cost one field read once the hash is known; everything a subclass may override
// (content, hashing, equality) is reached through Python unless type(obj) is exactly
// one of the package's own C++ classes (direct_exportable).
//
// This file makes the class, its metaclass and the module, and holds the class calls;
// jsonexportable_fields.cpp the fields, the plans per class and the untracking,
// jsonexportable_content.cpp the content forms and hash, jsonexportable_registry.cpp the
// filing and marking (jsonexportable_internal.hpp: what they share).
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmarin_sequence_generator/base/jsonexportable_internal.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace jx {

// Process-wide handles, deliberately leaked so that nothing runs at interpreter exit.
PyObject *g_globals = nullptr;          // namespace of the module (the latest one imported)
PyTypeObject *g_type = nullptr;         // the class JSONexportable
const py::detail::type_info *g_ti = nullptr;
PyObject *g_counter = nullptr;          // value of JSONexportable._global_instance_counter
PyObject *g_to_tuple = nullptr;         // the module function to_tuple
PyObject *g_key_first = nullptr;        // operator.itemgetter(0), the sort key of to_tuple
MarkObserver g_mark_observer = nullptr; // told of every write of a `_marked` field while set
void *g_mark_context = nullptr;
PyObject *g_register_fn = nullptr;      // the class's own functions register and mark
PyObject *g_mark_fn = nullptr;
PyObject *g_to_json_fn = nullptr;       // and to_json
PyObject *g_to_json_member_fn = nullptr;  // and to_json_member
PyObject *g_get_content_fn = nullptr;   // and get_content
PyObject *g_idx_descr = nullptr;        // the class's descriptor of the field `_idx` (held)
getattrofunc g_meta_getattro = nullptr; // the attribute lookup of the exportable classes' metaclass

Names n{};

PyTypeObject *g_meta = nullptr;
ternaryfunc g_meta_call = nullptr;

// ---- class set-up -------------------------------------------------------------------

// Puts the entries of the class namespace in the order of the class body.
void order_namespace(PyTypeObject *type, std::initializer_list<const char *> first) {
    py::dict ns = borrow(type->tp_dict);
    std::vector<std::pair<py::object, py::object>> entries;
    for (const char *key : first) {
        if (ns.contains(key)) entries.emplace_back(py::str(key), ns[key]);
    }
    for (auto item : ns) {
        bool listed = false;
        for (const char *key : first) listed = listed || py::str(item.first).equal(py::str(key));
        if (!listed) entries.emplace_back(borrow(item.first.ptr()), borrow(item.second.ptr()));
    }
    PyDict_Clear(ns.ptr());
    for (auto &[key, value] : entries) {
        if (PyDict_SetItem(ns.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    PyType_Modified(type);
}

// ---- the shared counter ---------------------------------------------------------------

// The instance dict of obj, or None when it has none.
py::object instance_dict_of(py::handle obj) {
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (d) return py::reinterpret_steal<py::object>(d);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

[[noreturn]] void raise_read_only(py::handle obj, py::handle name) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object attribute '%U' is read-only", Py_TYPE(obj.ptr())->tp_name,
                 name.ptr());
    throw py::error_already_set();
}

// JSONexportable._global_instance_counter: the value lives in g_counter rather than in the
// class namespace, so that advancing it does not modify the class (which would invalidate
// the interpreter's attribute caches of every exportable class). Otherwise it acts as a plain
// class attribute: assigned on a subclass it is shadowed there, assigned on an instance
// it goes to the instance's dict, or is read-only for an instance without one. The base
// is pybind11's static property because its metaclass hands class assignments of those
// to __set__.
py::object make_counter_descriptor(py::module_ m) {
    py::handle static_property = reinterpret_cast<PyObject *>(py::detail::get_internals().static_property_type);
    py::object descriptor_cls = make_class(m, "_SharedCounter", py::make_tuple(static_property));
    static PyObject *name = interned("_global_instance_counter").ptr();
    def_method(
        descriptor_cls, "__get__",
        [](py::handle, py::handle obj, py::handle) -> py::object {
            if (!obj.is_none() && !PyType_Check(obj.ptr())) {
                py::object d = instance_dict_of(obj);
                if (!d.is_none()) {
                    PyObject *v = PyDict_GetItemWithError(d.ptr(), name);
                    if (v) return borrow(v);
                    if (PyErr_Occurred()) throw py::error_already_set();
                }
            }
            return borrow(g_counter);
        },
        py::arg("instance"), py::arg("owner") = py::none());
    def_method(
        descriptor_cls, "__set__",
        [](py::handle, py::handle obj, py::object value) {
            if (obj.ptr() == reinterpret_cast<PyObject *>(g_type)) {
                PyObject *old = std::exchange(g_counter, value.release().ptr());
                Py_DECREF(old);
            } else if (PyType_Check(obj.ptr())) {
                if (PyType_Type.tp_setattro(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
            } else {
                py::object d = instance_dict_of(obj);
                if (d.is_none()) raise_read_only(obj, name);
                if (PyDict_SetItem(d.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
            }
        },
        py::arg("instance"), py::arg("value"));
    def_method(
        descriptor_cls, "__delete__",
        [](py::handle, py::handle obj) {
            if (PyType_Check(obj.ptr())) {
                if (PyType_Type.tp_setattro(obj.ptr(), name, nullptr) < 0) throw py::error_already_set();
                return;
            }
            py::object d = instance_dict_of(obj);
            if (d.is_none()) raise_read_only(obj, name);
            if (PyDict_DelItem(d.ptr(), name) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
                PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'",
                             Py_TYPE(obj.ptr())->tp_name, name);
                throw py::error_already_set();
            }
        },
        py::arg("instance"));
    return descriptor_cls();
}

// The metaclass of the exportable classes, made once: pybind11's own (static properties,
// the clean-up of its type records when a class is freed) with a call of its own, which
// makes objects of the package's classes directly, and with calls of a class through the
// class's tp_vectorcall where the class has one (install_vector_init). Everything is set
// here, as the type is made; nothing is written into pybind11's metaclass.
PyTypeObject *make_metaclass(py::module_ m) {
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(PyTypeObject, tp_vectorcall), Py_READONLY, nullptr},
        {nullptr, 0, 0, 0, nullptr},
    };
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void *>(exportable_meta_call)},
        {Py_tp_members, members},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "velmarin_sequence_generator.base.jsonexportable.JSONexportableType", 0, 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_VECTORCALL, slots};
    auto *base = reinterpret_cast<PyObject *>(py::detail::get_internals().default_metaclass);
    g_meta_call = Py_TYPE(base) == &PyType_Type ? reinterpret_cast<PyTypeObject *>(base)->tp_call : nullptr;
    PyObject *meta = PyType_FromMetaclass(nullptr, m.ptr(), &spec, base);
    if (!meta) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject *>(meta);  // kept for the life of the process
}

py::object define_class(py::module_ m) {
    g_meta = make_metaclass(m);
    py::class_<JSONexportable> cls(m, "JSONexportable", py::metaclass(reinterpret_cast<PyObject *>(g_meta)),
                                   py::custom_type_setup([](PyHeapTypeObject *heap) {
                                       heap->ht_type.tp_new = exportable_tp_new<JSONexportable>;
                                       heap->ht_type.tp_hash = exportable_tp_hash;
                                       heap->ht_type.tp_getset = kFieldDescriptors;
                                       heap->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
                                       heap->ht_type.tp_traverse = exportable_traverse;
                                       heap->ht_type.tp_clear = exportable_clear;
                                   }));
    g_type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    g_ti = py::detail::get_type_info(typeid(JSONexportable));
    // Error messages name the class as a Python class would ('JSONexportable' object ...).
    cls.attr("__name__") = "JSONexportable";
    g_idx_descr = lookup_in_type(g_type, n.idx).release().ptr();
    g_meta_getattro = g_meta->tp_getattro;

    py::object typing = import("typing");
    py::dict annotations;
    annotations["typename"] = py::type::of(py::str());
    annotations["_global_instance_counter"] = typing.attr("ClassVar")[py::type::of(py::int_())];
    py::handle dict_type = reinterpret_cast<PyObject *>(&PyDict_Type);
    annotations["_instances"] = dict_type[py::make_tuple(py::type::of(py::int_()), typing.attr("Any"))];
    annotations["_instance_dict"] = dict_type[py::make_tuple(typing.attr("Any"), py::type::of(py::int_()))];
    cls.attr("__annotations__") = annotations;
    py::tuple slots(static_cast<size_t>(kFieldCount));
    for (int f = 0; f < kFieldCount; ++f) slots[f] = py::str(kFieldNames[f]);
    cls.attr("__slots__") = slots;
    cls.attr("typename") = py::str("");

    g_counter = py::int_(0).release().ptr();
    g_none_hash = PyObject_Hash(Py_None);
    compat::tuple_hash_known();  // probed once, here, with the interpreter lock held
    cls.attr("_global_instance_counter") = make_counter_descriptor(m);

    def_method(
        cls, "__init__",
        [](py::handle self, py::object name) {
            set_field(self, kName, name);
            set_field(self, kIdx, py::int_(-1));
            set_field(self, kMarked, py::bool_(false));
            set_field(self, kHashCache, py::none());
            set_field(self, kContentCache, py::none());
        },
        py::arg("name"));
    def_method(cls, "content_v", [](py::handle self) -> py::object {
        if (JSONexportable *p = exportable_of(self)) return p->content_v(self);
        return py::tuple();
    });
    def_method(cls, "content_k", [](py::handle self) -> py::object {
        if (JSONexportable *p = exportable_of(self)) return p->content_k(self);
        return py::tuple();
    });
    g_get_content_fn =
        def_method(cls, "get_content", [](py::handle self) { return get_content_impl(self); }).release().ptr();
    g_to_json_fn = def_method(cls, "to_json", [](py::handle self) { return to_json_impl(self); }).release().ptr();
    g_to_json_member_fn =
        def_method(cls, "to_json_member", [](py::handle self) { return to_json_member_impl(self); }).release().ptr();
    def_method(cls, "__eq__", [](py::handle self, py::handle other) { return exportable_eq(self, other); },
               py::arg("other"));
    def_method(cls, "to_tuple", [](py::handle self) {
        py::object fn = global(n.to_tuple);
        py::object content = get_content_of(self);
        if (fn.ptr() == g_to_tuple) return to_tuple_impl(content);
        return fn(content, true);
    });
    // __hash__ is the class's C-level hash slot, set up with the class above.
    def_classmethod(
        cls, "clear",
        [](py::handle cls) {
            SharedLockGuard lock;
            refuse_during_export(DuringExport::clear_family, cls);
            py::object instances = checked(PyObject_GetAttr(cls.ptr(), n.instances));
            call_method(instances, n.clear);
            py::object instance_dict = checked(PyObject_GetAttr(cls.ptr(), n.instance_dict));
            call_method(instance_dict, n.clear);
        },
        py::arg("cls"));
    g_mark_fn = def_method(cls, "mark", [](py::handle self) { mark_exportable(self); }).release().ptr();
    add_own_mark(g_mark_fn, mark_exportable);
    g_register_fn = def_method(cls, "register", [](py::handle self) { return register_impl(self); }).release().ptr();
    def_method(cls, "__repr__", [](py::handle self) {
        // The content's text holds the texts of the objects it refers to.
        RecursionGuard guard(" while getting the repr of an exportable object");
        return py::repr(get_content_of(self));
    });
    annotate_methods(cls, {
        {"__init__", {{"name", "str | None"}, {"return", "None"}}},
        {"content_v", {{"return", "tuple"}}},
        {"content_k", {{"return", "tuple"}}},
        {"get_content", {{"return", "dict[str, Any]"}}},
        {"to_json", {{"return", "dict[str, Any]"}}},
        {"to_tuple", {{"return", "tuple"}}},
        {"clear", {{"return", "None"}}},
        {"mark", {{"return", "None"}}},
        {"register", {{"return", "Any"}}},
        {"__repr__", {{"return", "str"}}},
    });
    document(cls,
             "The base of everything the sequence document lists: parameters, events, sequences.\n\n"
             "``JSONexportable(name)``: ``name`` (text or None) labels the object in messages and in\n"
             "the debug forms of the document. Each class keeps a registry: ``register`` files an\n"
             "object under an index shared by all classes, and an object equal in content to one\n"
             "already filed is written once. Objects are equal, and hash alike, when their content\n"
             "is equal.",
             {
                 {"content_v", "Return the values of the object's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the object's document entry."},
                 {"get_content", "Return the object's content: a dict of ``content_k`` to ``content_v``."},
                 {"to_json",
                  "Return the object's document entry: its content, led by ``\"[idx] name\"`` in the debug\n"
                  "form, which holds while the logger of this module has a level of DEBUG or lower, or none\n"
                  "of its own (the default; the package logger's level plays no part)."},
                 {"to_json_member",
                  "Return the form in which the document refers to the object: its index, or\n"
                  "``(index, name)`` in the debug form (see ``to_json``)."},
                 {"to_tuple", "Return the object's content as a nested tuple, the form that equality and hashing compare."},
                 {"clear",
                  "Empty the class's registry (a class method). Refused with RuntimeError while an export\n"
                  "is in progress (called from code that the export runs)."},
                 {"mark", "Mark the object for the next export: marked objects are written to the document."},
                 {"register",
                  "File the object in its class's registry and return the object filed: itself, with a\n"
                  "new index, or the object of equal content filed before it. Filing a new object is\n"
                  "refused with RuntimeError while an export numbers the objects it writes."},
             });

    order_namespace(g_type, {"__module__", "__annotations__", "__slots__", "typename", "_global_instance_counter",
                             "__init__", "content_v", "content_k", "get_content", "to_json", "to_json_member",
                             "__eq__", "to_tuple", "__hash__", "clear", "mark", "register", "__repr__",
                             "_content_cache", "_hash_cache", "_idx", "_marked", "_name"});
    return cls;
}

// ---- class calls --------------------------------------------------------------------

// `init()` run on `self`, just made by the class's own allocator: self, or null (self
// released) when the initialiser failed.
template <class Init>
PyObject *init_made(PyObject *self, Init &&init) {
    if (init() < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

// pybind11's check after a call of one of its classes that the C++ part was made (the
// instance is consumed on failure); for the package's own classes one look at the instance.
PyObject *require_holder(PyObject *type, PyObject *self) {
    if (Py_TYPE(self) == reinterpret_cast<PyTypeObject *>(type)) {
        auto *inst = reinterpret_cast<py::detail::instance *>(self);
        if (inst->simple_layout && inst->simple_holder_constructed) return self;
    }
    py::detail::values_and_holders vhs(self);
    for (const auto &vh : vhs) {
        if (!vh.holder_constructed() && !vhs.is_redundant_value_and_holder(vh)) {
            PyErr_Format(PyExc_TypeError, "%.200s.__init__() must be called when overriding __init__",
                         py::detail::get_fully_qualified_tp_name(vh.type->type).c_str());
            Py_DECREF(self);
            return nullptr;
        }
    }
    return self;
}

// Whether a call of class `t` may run the plan's initialiser directly: one of the
// package's own classes laid out by new_exportable, which still has the initialiser and
// the allocator its plan was made with.
bool runs_own_init(PyTypeObject *t, const ClassPlan &p) {
    return p.own && p.ti && p.init && p.make && t->tp_init == p.init && t->tp_new == p.make;
}

// A call of one of the package's own exportable classes: the type call, then pybind11's
// check as one look at the instance (their tp_new makes the part); others get pybind11's.
PyObject *exportable_meta_call(PyObject *type, PyObject *args, PyObject *kwargs) {
    auto *t = reinterpret_cast<PyTypeObject *>(type);
    ClassPlan p;
    if (!plan_for_slot(t, p)) return nullptr;
    if (!p.own || !p.ti) return g_meta_call(type, args, kwargs);
    PyObject *self;
    if (runs_own_init(t, p)) {
        // The interpreter's type call as it runs for these classes, with the plan already at hand.
        self = t->tp_new(t, args, kwargs);
        if (!self) return nullptr;
        if (Py_TYPE(self) == t) {
            self = init_made(self, [&, self] { return p.init(self, args, kwargs); });
            if (!self) return nullptr;
            if (p.untrack) untrack_if_atomic(self, p);
        } else if (PyObject_TypeCheck(self, t) && Py_TYPE(self)->tp_init) {
            if (Py_TYPE(self)->tp_init(self, args, kwargs) < 0) {
                Py_DECREF(self);
                return nullptr;
            }
        }
    } else {
        self = PyType_Type.tp_call(type, args, kwargs);
        if (!self) return nullptr;
    }
    return require_holder(type, self);
}

// A new tuple of the call's positional arguments (null with an error set).
PyObject *tuple_of(PyObject *const *args, Py_ssize_t nargs) {
    PyObject *tuple = PyTuple_New(nargs);
    if (tuple)
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    return tuple;
}

// The initialisers that can take their arguments in place, each beside the initialiser
// slot it stands for (a handful of classes: searched in order).
struct VectorInitEntry {
    initproc init;
    VectorInit vinit;
};
constexpr size_t kVectorInits = 16;
VectorInitEntry g_vector_inits[kVectorInits];
size_t g_vector_init_count = 0;

VectorInit vector_init_for(initproc init) {
    for (size_t i = 0; i < g_vector_init_count; ++i)
        if (g_vector_inits[i].init == init) return g_vector_inits[i].vinit;
    return nullptr;
}

// A call with the arguments in a tuple and a dict, through the metaclass's call.
PyObject *call_with_tuple(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *tuple = tuple_of(args, nargs);
    if (!tuple) return nullptr;
    PyObject *kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kwargs = PyDict_New();
        for (Py_ssize_t i = 0; kwargs && i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) Py_CLEAR(kwargs);
        }
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject *result = Py_TYPE(callable)->tp_call(callable, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}

// tp_vectorcall of a class with an in-place initialiser (CPython uses it for calls of the
// class itself, never a subclass's): a positional call, while the class keeps its allocator
// and initialiser and the metaclass its call, needs no tuple; any other is the type call.
PyObject *exportable_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *t = reinterpret_cast<PyTypeObject *>(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if ((!kwnames || PyTuple_GET_SIZE(kwnames) == 0) && Py_TYPE(callable)->tp_call == exportable_meta_call) {
        ClassPlan p;
        if (!plan_for_slot(t, p)) return nullptr;
        if (p.vinit && runs_own_init(t, p)) {
            static PyObject *const no_args = PyTuple_New(0);  // kept for the process
            // The class's own allocator (runs_own_init) makes an instance of exactly t.
            PyObject *self = t->tp_new(t, no_args, nullptr);
            if (!self) return nullptr;
            self = init_made(self, [&, self] { return p.vinit(self, args, nargs); });
            if (!self) return nullptr;
            if (p.untrack) untrack_if_atomic(self, p);
            return require_holder(callable, self);
        }
    }
    return call_with_tuple(callable, args, nargs, kwnames);
}

}  // namespace jx

using namespace jx;

int init_with_tuple(initproc init, PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *tuple = tuple_of(args, nargs);
    if (!tuple) return -1;
    int rc = init(self, tuple, nullptr);
    Py_DECREF(tuple);
    return rc;
}

void install_vector_init(py::handle cls, initproc init, VectorInit vinit) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    // Classes of the metaclass are called through their tp_vectorcall where they have one;
    // the others (subclasses made by scripts: the slot is not inherited) keep it null and
    // get the metaclass's call.
    if (Py_TYPE(cls.ptr()) != g_meta) return;
    if (!vector_init_for(init)) {
        if (g_vector_init_count == kVectorInits) return;
        g_vector_inits[g_vector_init_count++] = {init, vinit};
    }
    type->tp_vectorcall = exportable_vectorcall;
    PyType_Modified(type);
}

// ---- module body --------------------------------------------------------------------

void exec_base_jsonexportable(py::module_ m) {
    if (!n.content_k) {
        auto in = [](const char *s) { return interned(s).ptr(); };
        n = Names{in("content_k"), in("content_v"), in("get_content"), in("__hash__"), in("_instances"),
                  in("_instance_dict"), in("typename"), in("level"), in("debuglog_register_messages"), in("logger"),
                  in("configuration"), in("to_tuple"), in("items"), in("get"), in("clear"), in("sort"), in("key"),
                  in("register"), in("mark"), in("to_json"), in("to_json_member"), in("_idx")};
        g_key_first = import("operator").attr("itemgetter")(0).release().ptr();
    }
    PyObject *old_globals = std::exchange(g_globals, py::object(m.attr("__dict__")).release().ptr());
    Py_XDECREF(old_globals);

    m.attr("logging") = import("logging");
    from_import(m, "typing", {"Any", "ClassVar"});
    from_import(m, "velmarin_sequence_generator.base.configuration", {"Configuration"});
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("configuration") = m.attr("Configuration")();
    m.attr("garbage_collection_warning_threshold") = 100;

    def_function(
        m, "to_tuple", [](py::handle d, py::handle use_idx) { return to_tuple_impl(d); }, py::arg("d"),
        py::arg("use_idx") = true);
    annotate(m.attr("to_tuple"),
             {{"d", "list[Any] | tuple[Any] | dict[Any, Any]"}, {"use_idx", "bool"}, {"return", "tuple[Any, ...]"}});
    set_doc(m.attr("to_tuple"),
            "Return ``d`` (a list, tuple or dict, nested to any depth; None gives ``(None,)``) as a\n"
            "nested tuple that can be hashed: a dict becomes its items sorted by key, and a\n"
            "registered exportable object stands as its index.\n\n"
            "Raises TypeError for any other type.");
    PyObject *old_fn = std::exchange(g_to_tuple, py::object(m.attr("to_tuple")).release().ptr());
    Py_XDECREF(old_fn);

    if (g_type) {
        // The module runs again (a reload): the C++ class exists once per process.
        m.attr("JSONexportable") = exportable_type();
    } else {
        define_class(m);
    }
}

}  // namespace vsg
