// The value conversion of the export's documents (convert_to_json_member and the writers'
// default hook), the check that both writers write a document alike, and the writers'
// serialisation and file replacement.
#include "velmarin_sequence_generator/sequence/sequence_export_internal.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/interop.hpp"
#include "support/numpy_scalars.hpp"
#include "support/recursion.hpp"
#include "support/type_plan.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"

namespace vsg::exporting {

// ---- value conversion -----------------------------------------------------------------

// The conversion tests a value with isinstance against, in order: JSONexportable, numpy's
// ndarray, Enum, numpy's integer and floating, ChannelMask. Where a class's metaclass keeps
// type.__instancecheck__, the answer depends on the value's type alone.
enum class Kind : unsigned char { kTests, kExportable, kArray, kEnum, kInteger, kFloating, kMask };

// How values of one exact class are converted: their kind, and whether the class finds the
// package's own to_json_member (of the exportable base, or of the mask class).
struct ConvertPlan {
    Kind kind = Kind::kTests;
    bool own_member = false;
};

// What the conversion decides once per operation (a writer's run, a document's check, one
// call of convert_to_json_member): the classes read from the module's and numpy's globals,
// the plans of the types met, the form of references. Script code that the conversion calls
// may change any of them: the operation then decides again (see ScriptCode).
struct Decisions {
    bool made = false;
    int debug = -1;  // -1: not read yet in this operation
    py::object exportable, enum_, mask, np, convert, ndarray, integer, floating;
    // The classes to test against where their metaclass keeps type.__instancecheck__ (else
    // null), borrowed from the above; `testable` false: isinstance for every value.
    PyObject *tests[6] = {};
    bool testable = false;
    static constexpr int kTypes = 16;
    std::pair<py::object, ConvertPlan> plans[kTypes];
    int planned = 0;
    // The channel masks converted so far: the channel set each held (and its size) and the
    // tuple made of it. Without script code, nothing changes a set between two conversions.
    struct MaskForm {
        py::object mask, channels, form;
        Py_ssize_t size;
    };
    static constexpr int kMasks = 8;
    MaskForm masks[kMasks];
    int masked = 0;
};

// The decisions of the operation that runs (the innermost one).
Decisions *g_decisions = nullptr;

// One operation of the conversion, for as long as it lives.
struct Operation {
    Decisions own;
    Decisions *const outer = std::exchange(g_decisions, &own);
    ~Operation() { g_decisions = outer; }
};

// While orjson writes numpy's numbers itself (see json_bytes): `left` once the hook met a
// value it would convert otherwise (the write is then made again without).
enum class LibraryNumbers { off, on, left };
LibraryNumbers g_library_numbers = LibraryNumbers::off;

// Stops a write in which orjson writes numpy's numbers, before the hook does anything that
// could tell the two writes apart.
[[noreturn]] void leave_library_numbers() {
    g_library_numbers = LibraryNumbers::left;
    PyErr_SetString(PyExc_RuntimeError, "the document is written again with numpy's numbers given by the hook");
    throw py::error_already_set();
}

// Marks, when it goes, that script code may have run: the operation decides again.
struct ScriptCode {
    ScriptCode() {
        if (g_library_numbers == LibraryNumbers::on) leave_library_numbers();
    }
    ScriptCode(const ScriptCode &) = delete;
    ScriptCode &operator=(const ScriptCode &) = delete;
    ~ScriptCode() {
        if (g_decisions) g_decisions->made = false;
    }
};

// Whether the metaclass of `cls` keeps type.__instancecheck__ (decided per metaclass).
bool plain_instance_test(PyObject *cls) {
    PyTypeObject *meta = Py_TYPE(cls);
    if (meta == &PyType_Type) return true;
    static TypePlans<bool, 8> plans;
    return plans.get(meta, [meta] {
        py::handle name = VSG_NAME("__instancecheck__");
        return lookup_in_type(meta, name.ptr()).ptr() == lookup_in_type(&PyType_Type, name.ptr()).ptr();
    });
}

// Whether instances of `t` report `t` as their __class__ (isinstance also asks __class__).
bool plain_class_attribute(PyTypeObject *t) {
    static TypePlans<bool, 32> plans;
    return plans.get(t, [t] {
        py::handle name = VSG_NAME("__class__");
        return lookup_in_type(t, name.ptr()).ptr() == lookup_in_type(&PyBaseObject_Type, name.ptr()).ptr();
    });
}

// `v` where it is a class whose metaclass keeps type.__instancecheck__, else null.
PyObject *plain_class(const py::object &v) {
    return v && PyType_Check(v.ptr()) && plain_instance_test(v.ptr()) ? v.ptr() : nullptr;
}

// The global `name` of the module, null where neither its namespace nor the builtins hold one.
py::object global_or_null(py::handle name) {
    try {
        return sequence_globals().get(name);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_NameError)) throw;
        return {};
    }
}

// The decisions of the operation that runs, made where they are not (yet, or again).
Decisions &decisions() {
    Decisions &d = *g_decisions;
    if (d.made) return d;
    d = Decisions();
    d.exportable = global_or_null(VSG_NAME("JSONexportable"));
    d.enum_ = global_or_null(VSG_NAME("Enum"));
    d.mask = global_or_null(VSG_NAME("ChannelMask"));
    d.np = global_or_null(VSG_NAME("np"));
    d.convert = global_or_null(VSG_NAME("convert_to_json_member"));
    if (d.np && PyModule_Check(d.np.ptr())) {
        PyObject *np_dict = PyModule_GetDict(d.np.ptr());
        auto read = [np_dict](py::handle name) -> py::object {
            PyObject *v = nullptr;
            if (PyDict_GetItemRef(np_dict, name.ptr(), &v) < 0) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(v);
        };
        d.ndarray = read(VSG_NAME("ndarray"));
        d.integer = read(VSG_NAME("integer"));
        d.floating = read(VSG_NAME("floating"));
    }
    PyObject *mask = d.mask && PyType_Check(d.mask.ptr()) ? d.mask.ptr() : nullptr;
    d.tests[0] = plain_class(d.exportable);
    d.tests[1] = plain_class(d.enum_);
    d.tests[2] = mask;
    d.tests[3] = plain_class(d.ndarray);
    d.tests[4] = plain_class(d.integer);
    d.tests[5] = plain_class(d.floating);
    d.testable = d.tests[0] && d.tests[1] && mask && d.np && PyModule_Check(d.np.ptr());
    d.made = true;
    return d;
}

// The kind of a type: the outcome of the tests in their order (a null class: isinstance).
Kind kind_of_type(PyTypeObject *t, PyObject *const *tests) {
    PyObject *exportable = tests[0], *enum_ = tests[1], *mask = tests[2], *ndarray = tests[3], *integer = tests[4],
             *floating = tests[5];
    auto is_sub = [t](PyObject *cls) { return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(cls)) != 0; };
    if (!plain_class_attribute(t)) return Kind::kTests;
    if (is_sub(exportable)) return Kind::kExportable;
    if (!ndarray) return Kind::kTests;
    if (is_sub(ndarray)) return reinterpret_cast<PyObject *>(t) == ndarray ? Kind::kArray : Kind::kTests;
    if (is_sub(enum_)) return Kind::kEnum;
    if (!integer) return Kind::kTests;
    if (is_sub(integer)) return Kind::kInteger;
    if (!floating) return Kind::kTests;
    if (is_sub(floating)) return Kind::kFloating;
    return t == reinterpret_cast<PyTypeObject *>(mask) ? Kind::kMask : Kind::kTests;
}

// Whether the generic attribute lookup finds `fn` as to_json_member along the MRO of `t`.
bool class_finds_member(PyTypeObject *t, PyObject *fn) {
    return fn && t->tp_getattro == PyObject_GenericGetAttr &&
           lookup_in_type(t, VSG_NAME("to_json_member").ptr()).ptr() == fn;
}

// ChannelMask's own to_json_member, taken when the module is set up (a strong reference).
PyObject *g_mask_member_fn = nullptr;

ConvertPlan plan_of(py::handle o) {
    Decisions &d = decisions();
    if (!d.testable) return {};
    PyTypeObject *t = Py_TYPE(o.ptr());
    for (int i = 0; i < d.planned; ++i) {
        if (d.plans[i].first.ptr() == reinterpret_cast<PyObject *>(t)) return d.plans[i].second;
    }
    ConvertPlan plan;
    plan.kind = kind_of_type(t, d.tests);
    if (plan.kind == Kind::kExportable) plan.own_member = class_finds_member(t, own_to_json_member_function().ptr());
    // (Masks without an instance __dict__: the class alone decides.)
    if (plan.kind == Kind::kMask)
        plan.own_member = t->tp_dictoffset == 0 && !(t->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
                          class_finds_member(t, g_mask_member_fn);
    if (d.planned < Decisions::kTypes)
        d.plans[d.planned++] = {py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(t)), plan};
    return plan;
}

py::object array_items(py::handle o) {
    py::object flat = checked(PyObject_CallMethod(o.ptr(), "reshape", "i", -1));
    return checked(PySequence_List(flat.ptr()));
}

// The form being written, named in the refusal of an unknown type.
const char *g_writing = "JSON";

py::object convert_by_tests(py::handle o);

// tuple(channels) of an exact set or frozenset. The iterator is made before the size is read:
// it raises if a finaliser run by an allocation changes the set.
py::object members_tuple(PyObject *channels) {
    py::object it = checked(PyObject_GetIter(channels));
    const Py_ssize_t n = PySet_GET_SIZE(channels);
    py::object out = checked(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *member = PyIter_Next(it.ptr());
        if (!member) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return checked(PySequence_Tuple(channels));
        }
        PyTuple_SET_ITEM(out.ptr(), i, member);
    }
    return out;
}

py::object mask_member(py::handle o, const ConvertPlan &plan) {
    if (plan.own_member) {
        py::object channels = channel_mask_channels(o);
        if (PyAnySet_CheckExact(channels.ptr())) {
            Decisions &d = *g_decisions;
            for (int i = 0; i < d.masked; ++i) {
                const Decisions::MaskForm &m = d.masks[i];
                if (m.mask.ptr() == o.ptr() && m.channels.ptr() == channels.ptr() &&
                    m.size == PySet_GET_SIZE(channels.ptr()))
                    return m.form;
            }
            py::object form = members_tuple(channels.ptr());
            if (d.masked < Decisions::kMasks)
                d.masks[d.masked++] = {py::reinterpret_borrow<py::object>(o), channels, form,
                                       PySet_GET_SIZE(channels.ptr())};
            return form;
        }
        ScriptCode ran;  // (tuple() of another iterable)
        return checked(PySequence_Tuple(channels.ptr()));
    }
    ScriptCode ran;
    return call0(o, VSG_NAME("to_json_member"));
}

bool instance_of(py::handle o, py::handle cls) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    if (reinterpret_cast<PyObject *>(t) == cls.ptr()) return true;
    if (PyType_Check(cls.ptr()) && plain_instance_test(cls.ptr()) && plain_class_attribute(t))
        return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(cls.ptr())) != 0;
    return is_instance(o, cls);
}

// int(o) and float(o) of numpy scalars: the types the parameters hold read directly.
py::object integer_of(py::handle o) {
    if (auto n = numpy_number(numpy_types(), o)) {
        using scalar_math::Kind::u64;
        return checked(n->kind == u64 ? PyLong_FromUnsignedLongLong(n->u) : PyLong_FromLongLong(n->i));
    }
    ScriptCode ran;  // (a subclass's __int__)
    return checked(PyNumber_Long(o.ptr()));
}

py::object floating_of(py::handle o) {
    if (auto n = numpy_number(numpy_types(), o); n && n->kind == scalar_math::Kind::f64)
        return checked(PyFloat_FromDouble(n->d));
    ScriptCode ran;  // (a subclass's __float__)
    return checked(PyNumber_Float(o.ptr()));
}

// o.to_json_member() of an exportable object, made here where the lookup finds the base's
// own method and the fields are set: the index, or (index, name) in the debug forms.
py::object member_of(py::handle o, const ConvertPlan &plan) {
    // An instance __dict__ that is empty or not yet made shadows nothing.
    if (plan.own_member &&
        (!has_own_attributes(o) || finds_own(o, VSG_NAME("to_json_member"), own_to_json_member_function()))) {
        JSONexportable *x = exportable_in(o);
        if (x && x->idx && x->name) {
            py::object idx = x->idx, name = x->name;
            Decisions &d = *g_decisions;
            if (d.debug < 0) d.debug = debug_forms_in_force();
            if (!d.debug) return idx;
            require_document_name(o, name);
            PyObject *pair = PyTuple_Pack(2, idx.ptr(), name.ptr());
            if (!pair) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(pair);
        }
    }
    ScriptCode ran;
    return to_json_member_of(o);
}

// One value's conversion in the operation that runs.
py::object convert_value(py::handle o) {
    ConvertPlan plan = plan_of(o);
    switch (plan.kind) {
        case Kind::kExportable: return member_of(o, plan);
        case Kind::kArray: return array_items(o);  // (an exact ndarray: numpy's code alone)
        case Kind::kEnum: {
            ScriptCode ran;  // (the member's value may be a property of a script's class)
            return attr_of(o, VSG_NAME("value"));
        }
        case Kind::kInteger: return integer_of(o);
        case Kind::kFloating: return floating_of(o);
        case Kind::kMask: return mask_member(o, plan);
        case Kind::kTests: break;
    }
    ScriptCode ran;
    return convert_by_tests(o);
}

py::object convert(py::handle o) {
    Operation operation;
    // (A call from a finaliser during orjson's write of numpy's numbers is no part of it.)
    struct Outside {
        LibraryNumbers was = std::exchange(g_library_numbers, LibraryNumbers::off);
        ~Outside() { g_library_numbers = was; }
    } outside;
    return convert_value(o);
}

void remember_mask_member() {
    if (g_mask_member_fn) return;
    py::object mask = global_or_null(VSG_NAME("ChannelMask"));
    if (!mask || !PyType_Check(mask.ptr())) return;
    g_mask_member_fn =
        lookup_in_type(reinterpret_cast<PyTypeObject *>(mask.ptr()), VSG_NAME("to_json_member").ptr()).release().ptr();
}

py::object convert_by_tests(py::handle o) {
    if (is_instance(o, sequence_globals().get(VSG_NAME("JSONexportable")))) return to_json_member_of(o);
    py::object np = sequence_globals().get(VSG_NAME("np"));
    if (is_instance(o, attr_of(np, VSG_NAME("ndarray")))) return array_items(o);
    if (is_instance(o, sequence_globals().get(VSG_NAME("Enum")))) return attr_of(o, VSG_NAME("value"));
    if (is_instance(o, attr_of(np, VSG_NAME("integer")))) return checked(PyNumber_Long(o.ptr()));
    if (is_instance(o, attr_of(np, VSG_NAME("floating")))) return checked(PyNumber_Float(o.ptr()));
    if (is_instance(o, sequence_globals().get(VSG_NAME("ChannelMask")))) return call0(o, VSG_NAME("to_json_member"));
    if (is_instance(o, sequence_globals().get(VSG_NAME("DataChannel")))) return call0(o, VSG_NAME("to_json"));
    py::str type_text(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())));
    py::str value_text = checked(PyObject_Str(o.ptr()));
    throw py::type_error("Encountered unknown data type " + utf8_text(type_text) + " in object " +
                         utf8_text(value_text) + " when converting to " + g_writing + "!");
}

// Python numbers of one native C type, read from an array's buffer.
template <typename T>
PyObject *number(const char *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_floating_point_v<T>) {
        return PyFloat_FromDouble(static_cast<double>(v));
    } else if constexpr (std::is_signed_v<T>) {
        return PyLong_FromLongLong(static_cast<long long>(v));
    } else {
        return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    }
}

PyObject *(*number_reader(const char *format))(const char *) {
    if (!format || !format[0] || format[1]) return nullptr;  // native order only: one letter
    switch (format[0]) {
        case 'd': return number<double>;
        case 'f': return number<float>;
        case 'b': return number<signed char>;
        case 'B': return number<unsigned char>;
        case 'h': return number<short>;
        case 'H': return number<unsigned short>;
        case 'i': return number<int>;
        case 'I': return number<unsigned int>;
        case 'l': return number<long>;
        case 'L': return number<unsigned long>;
        case 'q': return number<long long>;
        case 'Q': return number<unsigned long long>;
        default: return nullptr;
    }
}

// The numbers of a C-contiguous numpy array of a plain integer or floating type in row-major
// order, as converting the array and then each element gives them; null for any other array.
py::object numbers_of_array(py::handle o) {
    Py_buffer view;
    if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        // (An array without such a buffer is converted as an array; an interrupt reaches the script.)
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return {};
    }
    py::object result;
    auto read = number_reader(view.format);
    if (read && view.itemsize > 0) {
        Py_ssize_t n = view.len / view.itemsize;
        PyObject *list = PyList_New(n);
        if (list) {
            result = py::reinterpret_steal<py::object>(list);
            const char *p = static_cast<const char *>(view.buf);
            for (Py_ssize_t i = 0; i < n; ++i, p += view.itemsize) {
                PyObject *item = read(p);
                if (!item) {
                    result = py::object();
                    break;
                }
                PyList_SET_ITEM(list, i, item);
            }
        }
    }
    PyBuffer_Release(&view);
    if (!result && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

// ---- what both writers write alike ----------------------------------------------------
//
// The writers differ on NaN and infinities (JSON null, MessagePack the number), bytes
// (MessagePack bin, refused by JSON) and keys that are not text (refused by JSON): a document
// holding one is refused before either writes, the hook's values as the hook gives them.

// A refused value and its place in the document (filled in as the check returns).
struct Unwritable {
    py::object value;
    std::string path;
    bool key = false;  // the value is a key of a dict
};

std::string place_of(PyObject *key) {
    try {
        return "[" + value_text(key) + "]";
    } catch (py::error_already_set &e) {
        // (A key whose repr fails is named so; an interrupt reaches the script.)
        if (!e.matches(PyExc_Exception)) throw;
        return "[?]";
    }
}

// One walk over a value and everything in it, as the libraries walk it. It runs no script
// code but an enumeration's value; the types the hook turns into numbers are kept meanwhile.
class WritableCheck {
  public:
    void check(PyObject *v) {
        if (!quick(v)) value(v);
    }

    // Whether the value holds no array, no numpy number but integers and float64, and nothing
    // converted by script code: what orjson's numpy option writes as the hook does.
    bool numbers_alike() const { return alike_; }

    // True when `v` needs nothing further: written alike by both libraries, or a known type.
    bool quick(PyObject *v) {
        PyTypeObject *t = Py_TYPE(v);
        if (t == &PyLong_Type || t == &PyUnicode_Type || v == Py_None || t == &PyBool_Type) return true;
        for (int i = 0; i < known_; ++i) {
            if (plain_[i] == t) return true;
        }
        if (t == &PyFloat_Type || t == float64_) return std::isfinite(PyFloat_AS_DOUBLE(v));
        return false;
    }

  private:
    PyTypeObject *const float64_ = numpy_types().type[0];  // numpy's double, a float

    // `v` (held by the caller's container), found under `key` or at `index` of it.
    void item(PyObject *v, PyObject *key, Py_ssize_t index) {
        py::object held = borrow(v);
        py::object held_key = key ? borrow(key) : py::object();
        try {
            value(v);
        } catch (Unwritable &u) {
            u.path = (key ? place_of(key) : "[" + std::to_string(index) + "]") + u.path;
            throw;
        }
    }

    void entries(PyObject *d) {
        PyObject *key, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &key, &v)) {
            if (!PyUnicode_Check(key)) throw Unwritable{borrow(key), place_of(key), true};
            if (!quick(v)) item(v, key, 0);
        }
    }

    void items(PyObject *seq) {
        RecursionGuard guard(" while checking a document");
        py::object held = borrow(seq);
        // (A list is read at each step: an enumeration's value may change it.)
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
            PyObject *v = PySequence_Fast_GET_ITEM(seq, i);
            if (PyDict_CheckExact(v)) {
                // The entries of a family list: their depth is the list's.
                py::object held_entry = borrow(v);
                try {
                    entries(v);
                } catch (Unwritable &u) {
                    u.path = "[" + std::to_string(i) + "]" + u.path;
                    throw;
                }
                continue;
            }
            if (!quick(v)) item(v, nullptr, i);
        }
    }

    void value(PyObject *v) {
        PyTypeObject *t = Py_TYPE(v);
        if (t == &PyFloat_Type || t == float64_) {
            if (!std::isfinite(PyFloat_AS_DOUBLE(v))) throw Unwritable{borrow(v), ""};
            return;
        }
        if (t == &PyTuple_Type || t == &PyList_Type) return items(v);
        if (t == &PyDict_Type) {
            RecursionGuard guard(" while checking a document");
            return entries(v);
        }
        switch (plan_of(v).kind) {
            case Kind::kExportable:
            case Kind::kMask:
            case Kind::kInteger:
                // Converted by the hook into numbers (checked there where they could be
                // anything else): a type to pass over from now on.
                if (known_ < kKnown) plain_[known_++] = t;
                return;
            case Kind::kArray:
            case Kind::kFloating:
                alike_ = false;  // (orjson writes arrays, and numbers other than float64, its own way)
                if (PyFloat_Check(v) && !std::isfinite(PyFloat_AS_DOUBLE(v))) throw Unwritable{borrow(v), ""};
                return;
            case Kind::kEnum:
                return enum_value(v);
            case Kind::kTests:
                alike_ = false;
                break;
        }
        if (PyFloat_Check(v)) {
            if (!std::isfinite(PyFloat_AS_DOUBLE(v))) throw Unwritable{borrow(v), ""};
            return;
        }
        if (PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v)) throw Unwritable{borrow(v), ""};
        if (PyTuple_Check(v) || PyList_Check(v)) return items(v);
        if (PyDict_Check(v)) {
            RecursionGuard guard(" while checking a document");
            return entries(v);
        }
        bool is_enum;
        {
            ScriptCode ran;  // (a metaclass's __instancecheck__)
            known_ = 0;
            is_enum = is_instance(v, sequence_globals().get(VSG_NAME("Enum")));
        }
        if (is_enum) return enum_value(v);
        // Anything else goes to the hook in both writers.
    }

    // orjson writes an enumeration member as its value; msgpack hands it to the hook, which
    // gives that value.
    void enum_value(PyObject *v) {
        RecursionGuard guard(" while checking a document");
        py::object inner;
        {
            ScriptCode ran;
            known_ = 0;
            alike_ = false;
            inner = attr_of(v, VSG_NAME("value"));
        }
        check(inner.ptr());
    }

    static constexpr int kKnown = 8;
    PyTypeObject *plain_[kKnown] = {};
    int known_ = 0;
    bool alike_ = true;
};


// The document that the last check found fit for orjson's own numpy numbers (see json_bytes).
PyObject *g_numbers_alike = nullptr;

// The refusal of `u`, found `where` (at a place, or in the written form of a value).
std::string unwritable_message(const Unwritable &u, const std::string &where) {
    PyObject *v = u.value.ptr();
    std::string kind = u.key                                                          ? "a key that is not text"
                       : PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v) ? "bytes"
                                                                                          : "a number that is not finite";
    return "The document can not be written: it holds " + value_text(u.value) + " " + where + " (" + kind +
           "), which the JSON and MessagePack writers would not write alike: NaN, infinities, bytes and keys that "
           "are not text are refused.";
}

// The hook's refusal, raised by the writer once the library has stopped (orjson puts an
// error of its own in front of the hook's).
std::string g_hook_refusal;

// Whether both libraries write the hook's value `out` alike without a look inside: a number,
// text, or a tuple of ints and text (a mask's channels, a reference), almost every value.
inline bool plain_form(PyObject *out) {
    PyTypeObject *t = Py_TYPE(out);
    if (t == &PyLong_Type || t == &PyUnicode_Type) return true;
    if (t == &PyFloat_Type) return std::isfinite(PyFloat_AS_DOUBLE(out));
    if (t != &PyTuple_Type) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(out); ++i) {
        PyTypeObject *it = Py_TYPE(PyTuple_GET_ITEM(out, i));
        if (it != &PyLong_Type && it != &PyUnicode_Type) return false;
    }
    return true;
}

// The hook's value `out`, the written form of `o`, checked as the document is.
py::object checked_form(py::object out, py::handle o) {
    if (plain_form(out.ptr())) return out;
    if (g_library_numbers == LibraryNumbers::on) leave_library_numbers();  // (it may hold numpy's numbers)
    try {
        WritableCheck().check(out.ptr());
    } catch (Unwritable &u) {
        g_hook_refusal = unwritable_message(u, "in the written form of " + value_text(o));
        PyErr_SetString(PyExc_ValueError, g_hook_refusal.c_str());
        throw py::error_already_set();
    }
    return out;
}

// The writers' default hook: convert_to_json_member as the module holds it at the call
// (plain numeric arrays read directly while it is the module's own), checked as the document is.
py::object write_hook(py::handle o) {
    std::optional<Operation> own;  // (the writers run one; a call from elsewhere is its own)
    if (!g_decisions) own.emplace();
    Decisions &d = decisions();
    if (d.convert.ptr() != g_convert) {
        ScriptCode ran;
        if (!d.convert) sequence_globals().get(VSG_NAME("convert_to_json_member"));  // (the NameError)
        py::object fn = d.convert;
        return checked_form(fn(o), o);
    }
    if (Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(g_ndarray) && d.np.ptr() == g_numpy &&
        d.ndarray.ptr() == g_ndarray) {
        py::object numbers = numbers_of_array(o);
        if (numbers) return checked_form(std::move(numbers), o);
    }
    return checked_form(convert_value(o), o);
}

// Runs one writer's library, raising the hook's refusal as such.
template <typename Write>
py::object write_checked(Write &&write) {
    g_hook_refusal.clear();
    try {
        return write();
    } catch (py::error_already_set &) {
        if (g_hook_refusal.empty()) throw;
        std::string message = std::move(g_hook_refusal);
        g_hook_refusal.clear();
        PyErr_SetString(PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
}

// Refuses `doc` before a writer writes it: the whole of it at every write (a script may
// change a document it was given at any time).
void check_document(py::handle doc) {
    Operation operation;
    g_numbers_alike = nullptr;
    try {
        WritableCheck check;
        check.check(doc.ptr());
        if (check.numbers_alike()) g_numbers_alike = doc.ptr();
    } catch (Unwritable &u) {
        PyErr_SetString(PyExc_ValueError, unwritable_message(u, "at " + u.path).c_str());
        throw py::error_already_set();
    }
}

// ---- serialisation and files ----------------------------------------------------------

// Where the check just found `doc` fit (g_numbers_alike) and the writer is orjson's own dumps
// with the module's own hook, orjson writes numpy's numbers itself (OPT_SERIALIZE_NUMPY): the
// text the hook's int() and float() give, without a call per number. Should the hook then
// meet a value it would convert by script code or into a form not plain, the write stops and
// is made again without the option.
py::object json_bytes(py::handle doc, bool indent) {
    Operation operation;
    bool numbers = std::exchange(g_numbers_alike, nullptr) == doc.ptr() && decisions().convert.ptr() == g_convert;
    auto write = [&] {
        py::object orjson = sequence_globals().get(VSG_NAME("orjson"));
        py::object dumps = attr_of(orjson, VSG_NAME("dumps"));
        py::dict kw;
        kw[VSG_NAME("default")] = borrow(g_hook);
        py::object option = indent ? attr_of(orjson, VSG_NAME("OPT_INDENT_2")) : py::object();
        if (numbers && dumps.ptr() == g_orjson_dumps) {
            py::object own = attr_of(orjson, VSG_NAME("OPT_SERIALIZE_NUMPY"));
            option = option ? checked(PyNumber_Or(option.ptr(), own.ptr())) : own;
            g_library_numbers = LibraryNumbers::on;
        }
        if (option) kw[VSG_NAME("option")] = option;
        return dumps(doc, **kw);
    };
    struct Off {
        ~Off() { g_library_numbers = LibraryNumbers::off; }
    } off;
    try {
        return write_checked(write);
    } catch (py::error_already_set &) {
        if (g_library_numbers != LibraryNumbers::left) throw;
    }
    g_library_numbers = LibraryNumbers::off;
    numbers = false;
    return write_checked(write);
}

py::object msgpack_bytes(py::handle doc) {
    struct Writing {
        Writing() { g_writing = "MessagePack"; }
        ~Writing() { g_writing = "JSON"; }
    } writing;
    Operation operation;
    return write_checked([&] {
        py::object msgpack = sequence_globals().get(VSG_NAME("msgpack"));
        py::dict kw;
        kw[VSG_NAME("default")] = borrow(g_hook);
        return attr_of(msgpack, VSG_NAME("packb"))(doc, **kw);
    });
}

// Replaces the file `fname` by `data` atomically through a new file in the same folder that
// then takes the name. A symbolic link is followed; an existing file's permission bits are
// kept. On failure the old file is untouched and the new one removed. A device or a pipe
// (neither a regular file nor a folder) is written through, never replaced.
void replace_file_at(py::handle fname, py::handle data) {
    py::module_ os = import("os");
    py::module_ stat = import("stat");
    py::object path = os.attr("path");
    py::object target = path.attr("realpath")(os.attr("fspath")(fname));
    py::object st;
    try {
        st = os.attr("stat")(target);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    if (st && !truth(stat.attr("S_ISREG")(st.attr("st_mode"))) && !truth(stat.attr("S_ISDIR")(st.attr("st_mode")))) {
        py::object file = import("builtins").attr("open")(target, "wb");
        try {
            file.attr("write")(data);
        } catch (...) {
            PutBack::after([&](PutBack &steps) { steps.step([&] { file.attr("close")(); }); });
        }
        file.attr("close")();
        return;
    }
    py::object folder = path.attr("dirname")(target);
    py::object base = path.attr("basename")(target);
    py::object flags = py::int_(os.attr("O_WRONLY").cast<long>() | os.attr("O_CREAT").cast<long>() |
                                os.attr("O_EXCL").cast<long>() | os.attr("O_CLOEXEC").cast<long>());
    py::object tmp, fd;
    for (int attempt = 0;; ++attempt) {
        py::str suffix = os.attr("urandom")(6).attr("hex")();
        tmp = path.attr("join")(folder, py::str(".") + py::str(base) + py::str(".") + suffix + py::str(".tmp"));
        try {
            fd = os.attr("open")(tmp, flags, 0666);
            break;
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
    try {
        if (st) os.attr("fchmod")(fd, stat.attr("S_IMODE")(st.attr("st_mode")));
        py::object view = checked(PyMemoryView_FromObject(data.ptr()));
        Py_ssize_t total = py::len(view), done = 0;
        while (done < total) {
            py::object rest = view[py::slice(done, total, 1)];
            done += os.attr("write")(fd, rest).cast<Py_ssize_t>();
        }
        os.attr("fsync")(fd);
        py::object to_close = std::exchange(fd, py::none());
        os.attr("close")(to_close);
        os.attr("replace")(tmp, target);
    } catch (...) {
        // The original error is the one the caller sees.
        PutBack::after([&](PutBack &steps) {
            if (!fd.is_none()) steps.step([&] { os.attr("close")(fd); });
            steps.step([&] { os.attr("unlink")(tmp); });
        });
    }
}

// replace_file_at, whose OSError names the script's path rather than the hidden file.
void replace_file(py::handle fname, py::handle data) {
    try {
        replace_file_at(fname, data);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        py::object error = e.value();
        py::object number = py::getattr(error, "errno", py::none());
        if (number.is_none()) throw;
        py::object renamed = checked(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), number.ptr(),
            py::getattr(error, "strerror", py::none()).ptr(), fname.ptr(), nullptr));
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(renamed.ptr())), renamed.ptr());
        throw py::error_already_set();
    }
}

}  // namespace vsg::exporting
