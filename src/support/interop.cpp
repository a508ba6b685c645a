/*
 * Glue between the package's C++ code and the Python C API: checked calls that turn a null result
 * into a thrown Python error, text and number helpers, class, enum, docstring and annotation
 * builders, attribute-lookup checks, and argument binding for hand-written methods. Several tables
 * are process-wide and never freed: the classes that make_class built, the objects held for life,
 * per-method parameter lists keyed by qualname pointer, and interned strings keyed by literal
 * address. Those tables are keyed by the address of a `const char *`, so callers must pass the
 * same literal on every call for a cached entry to be found. Argument binding makes a method's
 * parameter list on its first call and reuses it afterwards, so the names and defaults given on
 * later calls are ignored.
 */
#include "support/interop.hpp"

#include <cstdint>

#include <algorithm>
#include <iterator>

#include "support/arguments.hpp"
#include "support/log_level.hpp"
#include "support/shadowing.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vsg {

py::module_ import(const char *dotted_name) { return py::module_::import(dotted_name); }

// Copies each named attribute of the imported module onto `target`; a missing name raises
// AttributeError partway through, leaving the names before it already copied.
void from_import(py::handle target, const char *dotted_name, std::initializer_list<const char *> names) {
    py::module_ mod = import(dotted_name);
    for (const char *name : names) {
        py::setattr(target, name, mod.attr(name));
    }
}

// Takes ownership of a new reference from a C API call; a null result means the call has set a
// Python error, which is rethrown as error_already_set.
py::object checked(PyObject *result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

std::string utf8_text(py::handle text) {
    py::object s = PyUnicode_Check(text.ptr()) ? py::reinterpret_borrow<py::object>(text) : checked(PyObject_Str(text.ptr()));
    py::object bytes = checked(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string formatted_text(py::handle value) {
    // Containers show their members as value_text does (numpy's numbers as numbers).
    PyObject *v = value.ptr();
    // Only the exact built-in containers take this path; subclasses and everything else go through
    // format() with an empty spec.
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v) || PyDict_CheckExact(v) || PySet_CheckExact(v) ||
        PyFrozenSet_CheckExact(v))
        return value_text(value);
    return utf8_text(checked(PyObject_Format(v, nullptr)));
}

bool truth(py::handle obj) {
    // PyObject_IsTrue and PyObject_IsInstance return -1 when the object's own hook raised, so that
    // case becomes a C++ exception.
    int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
}

bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Each operator helper returns a new result or throws the Python error the operation set; `op` in
// cmp is one of the Py_LT…Py_GE codes.
py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object mod(py::handle a, py::handle b) { return checked(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object cmp(py::handle a, py::handle b, int op) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

void raise_value_error(const std::string &msg) { throw py::value_error(msg); }

namespace {
// Every class make_class made, in the order made (a leaked vector: nothing runs at exit).
std::vector<PyTypeObject *> &package_classes() {
    static auto *classes = new std::vector<PyTypeObject *>();
    return *classes;
}
}  // namespace

py::object make_class(py::handle module, const char *name, py::tuple bases, py::dict ns, const char *qualname) {
    // Writes into the caller's namespace dict before calling type(name, bases, ns), so the new
    // class reports the module's name and the given qualname, or `name` when qualname is null.
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = py::str(qualname ? qualname : name);
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object cls = type(py::str(name), bases, ns);
    // Kept (deliberately leaked) so that no other class ever takes its address.
    package_classes().push_back(reinterpret_cast<PyTypeObject *>(cls.inc_ref().ptr()));
    return cls;
}

bool made_by_package(PyTypeObject *type) {
    const std::vector<PyTypeObject *> &classes = package_classes();
    // A linear scan over every class made so far, in creation order.
    return std::find(classes.begin(), classes.end(), type) != classes.end();
}

namespace {
// An open-addressed set by address, at most half full, so that a look-up (one per object
// that an untracking looks at) ends within a step or two; never released.
struct Held {
    std::vector<PyObject *> slots;
    std::size_t count = 0;
    unsigned bits = 4;
    // The slot that holds o, else the empty slot where it goes.
    PyObject *&slot_of(PyObject *o) {
        // The top `bits` bits of the multiplied address pick the first slot; linear probing then
        // wraps with a mask, which relies on slots.size() staying equal to 2^bits (16 and 4 to
        // begin with).
        auto i = static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(o) * 0x9e3779b97f4a7c15u) >> (64 - bits));
        while (slots[i] && slots[i] != o) i = (i + 1) & (slots.size() - 1);
        return slots[i];
    }
};
Held &held_objects() {
    static auto *held = new Held{std::vector<PyObject *>(16)};
    return *held;
}
}  // namespace

void hold_for_life(py::handle obj) {
    Held &held = held_objects();
    // A second hold of an object already held changes nothing, so each object is counted and
    // referenced once.
    if (held.slot_of(obj.ptr())) return;
    // Grows before an insert would go past half full: with 16 slots, eight objects fit, and adding
    // a ninth (2*9 > 16) first doubles to 32 slots and re-places every held pointer under the new
    // bit count.
    if (2 * (held.count + 1) > held.slots.size()) {
        std::vector<PyObject *> old = std::exchange(held.slots, std::vector<PyObject *>(2 * held.slots.size()));
        ++held.bits;
        for (PyObject *o : old)
            if (o) held.slot_of(o) = o;
    }
    // The added reference is never dropped, so the object stays alive and its address is never
    // reused by another object.
    held.slot_of(obj.ptr()) = obj.inc_ref().ptr();
    ++held.count;
}

// slot_of returns either the slot holding obj or an empty one, so equality with obj tells the two
// apart.
bool held_for_life(PyObject *obj) { return held_objects().slot_of(obj) == obj; }

void plain_init(py::handle cf) {
    PyObject *fn = cf.ptr();
    // A function wrapped as an instance method is unwrapped first; the pybind11 function record
    // sits behind the function's self object.
    if (PyInstanceMethod_Check(fn)) fn = PyInstanceMethod_GET_FUNCTION(fn);
    PyObject *self = PyCFunction_GET_SELF(fn);
    if (!self) throw py::error_already_set();
    // Clearing the flag makes pybind11 treat the function as an ordinary one rather than as a
    // constructor.
    py::detail::function_record_ptr_from_PyObject(self)->is_constructor = false;
}

py::object method_function(py::handle cls, const char *name, py::handle cf, const char *first_param,
                           DirectCall direct) {
    name_sole_parameter(cf, first_param);
    py::str method_name(name);
    py::str qualname = py::str("{}.{}").format(cls.attr("__qualname__"), method_name);
    return wrap_function(cf, method_name, qualname, cls.attr("__module__"), direct);
}

namespace {
// Visitor for PyObject_VisitManagedDict: keeps the dict pointer (a borrowed reference) and returns
// 0 so the visit goes on.
int keep_visited(PyObject *d, void *out) {
    *static_cast<PyObject **>(out) = d;
    return 0;
}
}  // namespace

// Returns the instance's dict without making one where it can, or a null object when the type has
// no instance dict.
py::object existing_dict(py::handle o) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    if (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        // With inline values, the generic getter is used to get a dict object.
        if (t->tp_flags & Py_TPFLAGS_INLINE_VALUES) return checked(PyObject_GenericGetDict(o.ptr(), nullptr));
        // Without inline values PyObject_VisitManagedDict visits only the dict, if made.
        PyObject *d = nullptr;
        PyObject_VisitManagedDict(o.ptr(), keep_visited, &d);
        return py::reinterpret_borrow<py::object>(d);
    }
    // A tp_dictoffset dict (none of the package's types has one): the generic getter makes it.
    if (t->tp_dictoffset != 0) return checked(PyObject_GenericGetDict(o.ptr(), nullptr));
    return py::object();
}

bool has_own_attributes(py::handle o) {
    py::object dict = existing_dict(o);
    // True only when a dict already exists and has at least one key.
    return dict && PyDict_Size(dict.ptr()) != 0;
}

bool finds_own(py::handle self, py::handle name, py::handle own) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    // A type with its own tp_getattro may answer differently from the class-then-instance lookup
    // checked here, so the answer is false.
    if (type->tp_getattro != PyObject_GenericGetAttr) return false;
    // The class's part of the answer, decided once per class (and name and function).
    static TypePlans<bool, 64, 2> class_finds;
    // Whether the class's lookup of `name` lands on `own` is cached per type, name and function;
    // only the instance-shadowing check runs on each call.
    if (!class_finds.get(type, {name.ptr(), own.ptr()},
                         [&] { return lookup_in_type(type, name.ptr()).ptr() == own.ptr(); }))
        return false;
    return !shadows(self, name.ptr());
}

// PyClassMethod_New returns a new reference or null with an error set.
py::object classmethod(py::handle func) {
    PyObject *cm = PyClassMethod_New(func.ptr());
    if (!cm) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cm);
}

void annotate(py::handle fn, Annotations texts) {
    py::dict annotations;
    // Replaces the function's __annotations__ with a fresh dict of parameter name to annotation
    // text.
    for (const auto &[name, text] : texts) annotations[py::str(name)] = py::str(text);
    py::setattr(fn, "__annotations__", annotations);
}

void annotate_methods(py::handle cls, std::initializer_list<std::pair<const char *, Annotations>> methods) {
    // Names are looked up in the class's own dict, so each method must be defined on the class
    // itself rather than inherited.
    py::dict own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
    for (const auto &[name, texts] : methods) {
        py::object fn = own[name];
        // For a classmethod, the underlying function is annotated and the classmethod object gets
        // that same dict, so both report identical annotations.
        if (PyObject_TypeCheck(fn.ptr(), &PyClassMethod_Type)) {
            annotate(fn.attr("__func__"), texts);
            py::setattr(fn, "__annotations__", fn.attr("__func__").attr("__annotations__"));
        } else {
            annotate(fn, texts);
        }
    }
}

void set_doc(py::handle obj, const char *doc) {
    py::str text(doc);
    // A classmethod's wrapped function gets the text too, so the doc reads the same through either
    // object.
    if (PyObject_TypeCheck(obj.ptr(), &PyClassMethod_Type)) py::setattr(obj.attr("__func__"), "__doc__", text);
    py::setattr(obj, "__doc__", text);
}

void document(py::handle cls, const char *class_doc, std::initializer_list<std::pair<const char *, const char *>> members) {
    // A null class_doc leaves the class's docstring as it is while the member docs are still set.
    if (class_doc) py::setattr(cls, "__doc__", py::str(class_doc));
    py::dict own = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict);
    for (const auto &[name, doc] : members) set_doc(own[name], doc);
}

// Whether `super(cls, self).<name>` finds the function `own`: the lookup
// that super() makes, along type(self)'s method resolution order after `cls`.
bool super_finds(py::handle cls, py::handle self, py::handle name, py::handle own) {
    // A class passed as `self` returns false here rather than being searched as super(cls, type)
    // would.
    if (PyType_Check(self.ptr())) return false;
    PyObject *mro = Py_TYPE(self.ptr())->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != cls.ptr()) ++i;
    if (i == n) return false;  // not an instance: super() itself refuses
    // The first class after `cls` whose own dict has `name` decides the answer; classes further
    // along are never checked.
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

namespace {

// A method's parameter list and qualified name, made on the method's first call that
// needs them and kept for the life of the process (deliberately never freed).
struct MethodParams {
    ParameterList params;
    PyObject *qualname;
};

std::vector<std::pair<const char *, MethodParams *>> &known_methods() {
    static auto *known = new std::vector<std::pair<const char *, MethodParams *>>();
    return *known;
}

// The parameter list made earlier for `qualname`, or null.
const MethodParams *find_method_params(const char *qualname) {
    // Pointers are compared, not string contents, so a qualname string with a different address
    // gets a separate entry.
    for (const auto &[name, entry] : known_methods()) {
        if (name == qualname) return entry;
    }
    return nullptr;
}

const MethodParams &method_params(const char *qualname, std::initializer_list<const char *> names,
                                  const PyObject *const *defaults, std::size_t n_defaults) {
    // An existing entry is returned as is; `names` and `defaults` shape the list only on its first
    // call.
    if (const MethodParams *made = find_method_params(qualname)) return *made;
    auto *entry = new MethodParams();
    entry->params.add("self", ParameterList::positional_or_keyword);
    // Defaults belong to the last names: for names {a, b, c} with one default, first_default is 2,
    // so only c takes defaults[0].
    const std::size_t first_default = names.size() - n_defaults;
    std::size_t i = 0;
    for (const char *name : names) {
        entry->params.add(name, ParameterList::positional_or_keyword,
                          i >= first_default ? const_cast<PyObject *>(defaults[i - first_default]) : nullptr);
        ++i;
    }
    // The qualname string is kept as an owned reference for the life of the entry.
    entry->qualname = py::str(qualname).release().ptr();
    known_methods().emplace_back(qualname, entry);
    return *entry;
}

void bind_with(const MethodParams &m, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, PyObject **out) {
    // `bound` has one slot per parameter, `self` included.
    SmallArray<PyObject *> bound(static_cast<std::size_t>(m.params.size()));
    SmallArray<Py_ssize_t> keyword_slot(kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    if (!m.params.bind(m.qualname, args, nargs, kwnames, bound.data, keyword_slot.data, 1))
        throw py::error_already_set();
    // Slot 0 is `self`, so `out` receives the values after it, one per name, and must have room
    // for names.size() pointers.
    std::copy(bound.data + 1, bound.data + m.params.size(), out);
}

// Stands for an omitted argument of a parameter that has a default the caller fills in.
PyObject *omitted() {
    // A plain object() made once; its identity marks arguments that were not passed, and it stays
    // null if its creation failed.
    static PyObject *marker = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    return marker;
}

// A tuple-and-dictionary call in the vectorcall form: positional values, then the
// keyword values in key order.
template <typename Bind>
void bind_tuple_call(PyObject *args, PyObject *kwargs, Bind &&bind) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) {
        // Without keywords the tuple's own item array is passed, with nothing copied.
        bind(&PyTuple_GET_ITEM(args, 0), nargs, nullptr);
        return;
    }
    std::vector<PyObject *> all(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) all[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    py::tuple kwnames(nkw);
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    // Keys and values are laid out in the dict's iteration order, so kwnames[k] names the value at
    // all[nargs + k]; both are borrowed and live only as long as the call's tuple and dict.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        kwnames[static_cast<std::size_t>(k)] = py::reinterpret_borrow<py::object>(key);
        all[static_cast<std::size_t>(nargs + k)] = value;
        ++k;
    }
    bind(all.data(), nargs, kwnames.ptr());
}

}  // namespace

void bind_args(const char *qualname, std::initializer_list<const char *> names,
               std::initializer_list<PyObject *> defaults, PyObject *const *args, Py_ssize_t nargs,
               PyObject *kwnames, PyObject **out) {
    bind_with(method_params(qualname, names, defaults.begin(), defaults.size()), args, nargs, kwnames, out);
}

void bind_args(const char *qualname, std::initializer_list<const char *> names,
               std::initializer_list<PyObject *> defaults, PyObject *args, PyObject *kwargs, PyObject **out) {
    bind_tuple_call(args, kwargs, [&](PyObject *const *a, Py_ssize_t n, PyObject *kw) {
        bind_args(qualname, names, defaults, a, n, kw, out);
    });
}

void bind_args(const char *qualname, std::initializer_list<const char *> names, std::size_t required,
               PyObject *args, PyObject *kwargs, PyObject **out) {
    // A marker that could not be made would make every omission look like a passed null, so this
    // fails first.
    if (!omitted()) throw py::error_already_set();
    // The defaults list is needed only the first time the parameter list is made.
    const MethodParams *made = find_method_params(qualname);
    if (!made) {
        // Every parameter after the first `required` defaults to the marker.
        std::vector<const PyObject *> defaults(names.size() - required, omitted());
        made = &method_params(qualname, names, defaults.data(), defaults.size());
    }
    const MethodParams &m = *made;
    bind_tuple_call(args, kwargs, [&](PyObject *const *a, Py_ssize_t n, PyObject *kw) { bind_with(m, a, n, kw, out); });
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Marker values become null so the caller can tell omitted arguments apart: for names {a,
        // b, c} with one required, a call giving only a's value leaves out as {that value, null,
        // null}.
        if (out[i] == omitted()) out[i] = nullptr;
    }
}

py::handle interned(const char *name) {
    // A small direct-mapped cache by address in front of the map: the hot call sites pass
    // the same few literals over and over.
    struct Recent {
        const char *name;
        PyObject *str;
    };
    static Recent recent[256];
    // The literal's address, shifted right by 2 and masked to 0..255, picks one cache slot; a
    // different name landing in that slot just replaces it.
    Recent &r = recent[(reinterpret_cast<std::uintptr_t>(name) >> 2) & 255];
    if (r.name == name) return r.str;
    static auto *names = new std::unordered_map<const char *, PyObject *>();
    auto it = names->find(name);
    PyObject *s;
    if (it != names->end()) {
        s = it->second;
    } else {
        // The interned string is owned by the map and never released, so the cached pointers stay
        // valid.
        s = PyUnicode_InternFromString(name);
        if (!s) throw py::error_already_set();
        names->emplace(name, s);
    }
    r = Recent{name, s};
    return s;
}

py::object make_enum(py::handle module, const char *name, const std::vector<std::pair<const char *, long>> &members,
                     const char *qualname) {
    py::list items;
    // Each member becomes a (name, value) tuple, the item form the functional Enum API takes.
    for (const auto &[member, value] : members) items.append(py::make_tuple(member, value));
    return make_enum(module, name, items, qualname);
}

py::object make_enum(py::handle module, const char *name, py::list items, const char *qualname) {
    py::object Enum = import("enum").attr("Enum");
    // Calls Enum with a name, its items, and the module and qualname the new enum reports.
    return Enum(py::str(name), items, py::arg("module") = module.attr("__name__"),
                py::arg("qualname") = py::str(qualname ? qualname : name));
}

void log(py::handle logger, int level, const char *func_name, const char *file, int line, py::handle msg,
         py::tuple args) {
    // The enabled check comes first, so a filtered-out message never builds a record or formats
    // anything.
    if (!log_enabled(logger, level)) return;
    // Arguments follow Logger.makeRecord's order: name, level, path, line, msg, args, exc_info,
    // func, extra and stack info; handle() then runs the logger's filters and handlers, with the
    // caller's file, line and function supplied directly.
    py::object record = logger.attr("makeRecord")(logger.attr("name"), level, file, line, msg, args, py::none(),
                                                  func_name, py::none(), py::none());
    logger.attr("handle")(record);
}

}  // namespace vsg
