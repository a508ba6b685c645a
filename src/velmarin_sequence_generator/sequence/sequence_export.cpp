// The export half of velmarin_sequence_generator.sequence.sequence: the value
// conversion of the document, the main-sequence export and its three writers.
//
// Everything here reads the module's globals at the time of use (the family classes,
// the system, the logger, numpy, orjson and msgpack, the clean-up threshold).
//
// An export is all or nothing: it records what it changes (registries, indices and
// marks, the main sequence's fields, the readout) and puts everything back when any
// step fails, the writers' serialisation and file replacement included. A written file
// is replaced atomically, so a failure never leaves it half written or empty. What the
// document needs beyond the script's main sequence (the name "main", the forced digital
// wait and its synchronisation) lives in the document alone: the sequence is put back as
// the script left it once the document holds it.
#include "velmarin_sequence_generator/sequence/sequence_export.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "support/function.hpp"
#include "support/interop.hpp"
#include "support/numpy_scalars.hpp"
#include "support/recursion.hpp"
#include "support/shared_lock.hpp"
#include "support/type_plan.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"
#include "velmarin_sequence_generator/sequence/sequence.hpp"

namespace vsg {
namespace {

// Process-wide handles, deliberately leaked so that nothing runs at interpreter exit.
PyObject *g_globals = nullptr;   // namespace of sequence.sequence
PyObject *g_convert = nullptr;   // this file's convert_to_json_member
PyObject *g_hook = nullptr;      // the writers' default hook
PyObject *g_numpy = nullptr;     // the numpy module, for the hook's fast path
PyObject *g_ndarray = nullptr;   // numpy.ndarray
PyObject *g_exports = nullptr;   // id(main sequence) -> state of its cached document (see remember_export)

// An export runs (set for the whole of it), and it walks what the main sequence reaches
// (from its registration to its commit): no sequence may change then. Both are read and
// written only by the thread that holds the shared lock.
bool g_exporting = false;
bool g_walking = false;

py::object borrow(PyObject *o) { return py::reinterpret_borrow<py::object>(o); }

// A module global of sequence.sequence, looked up when it is used.
py::object global(py::handle name) {
    PyObject *v = PyDict_GetItemWithError(g_globals, name.ptr());
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
        throw py::error_already_set();
    }
    return borrow(v);
}

py::object call0(py::handle o, py::handle name) { return checked(PyObject_CallMethodNoArgs(o.ptr(), name.ptr())); }
py::object attr_of(py::handle o, py::handle name) { return checked(PyObject_GetAttr(o.ptr(), name.ptr())); }
void set_attr(py::handle o, py::handle name, py::handle v) {
    if (PyObject_SetAttr(o.ptr(), name.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// ---- putting back after a failure ---------------------------------------------------------
//
// What puts things back after a failure (the export's rollback, the removal of a file not
// written whole) runs every one of its steps, whichever fails. A step that raises an Exception
// is left undone and its error dropped: it is the step's own. An error that is not an
// Exception (KeyboardInterrupt, SystemExit: a signal's handler may raise it in any Python code
// a step runs) is never dropped: the first one is raised once everything is put back, with the
// failure as its context.
class PutBack {
  public:
    template <typename F>
    void step(F &&f) noexcept {
        try {
            f();
        } catch (...) {
            translate_exception();
            py::object error = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
            if (!interrupt_ && error && !PyErr_GivenExceptionMatches(error.ptr(), PyExc_Exception))
                interrupt_ = std::move(error);
        }
    }

    // Raises the interrupt that arrived, if one did.
    void raise_interrupt() {
        if (!interrupt_) return;
        PyErr_SetRaisedException(interrupt_.release().ptr());
        throw py::error_already_set();
    }

    // For a catch block: raises the error being handled, or the interrupt that arrived while
    // `put_back(*this)` ran, with that error as its context.
    template <typename F>
    [[noreturn]] static void after(F &&put_back) {
        translate_exception();
        py::object failure = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
        PutBack steps;
        steps.step([&] { put_back(steps); });
        py::object raised = failure;
        if (steps.interrupt_) {
            raised = std::move(steps.interrupt_);
            PyObject *context = PyException_GetContext(raised.ptr());
            if (context) {
                Py_DECREF(context);
            } else if (failure) {
                PyException_SetContext(raised.ptr(), failure.release().ptr());
            }
        }
        PyErr_SetRaisedException(raised.release().ptr());
        throw py::error_already_set();
    }

  private:
    py::object interrupt_;
};

// ---- fields of exportable objects ---------------------------------------------------------

// An attribute of an exportable object that its class takes from the base's field
// descriptor (a data descriptor: no instance attribute can hide it) is the C++ field;
// the object whose C++ part is returned here is read and written there directly.
// Whether the class `t` takes _idx and _marked from the base's descriptors, kept per class
// while the class is unchanged (its version tag).
bool base_fields(PyTypeObject *t) {
    static TypePlans<bool, 16> plans;
    return plans.get(t, [t] {
        auto *base_type = reinterpret_cast<PyTypeObject *>(exportable_type().ptr());
        if (t->tp_getattro != PyObject_GenericGetAttr || !plain_setattro(t) || !PyType_IsSubtype(t, base_type))
            return false;
        py::object own = checked(PyType_GetDict(base_type));
        for (py::handle name : {VSG_NAME("_idx"), VSG_NAME("_marked")}) {
            PyObject *descriptor = nullptr;
            if (PyDict_GetItemRef(own.ptr(), name.ptr(), &descriptor) < 0) throw py::error_already_set();
            py::object held = py::reinterpret_steal<py::object>(descriptor);
            if (!descriptor || lookup_in_type(t, name.ptr()).ptr() != descriptor) return false;
        }
        return true;
    });
}

// exportable_of(obj) for an instance of a class derived from the exportable base: the
// C++ part that the instance holds, read directly as exportable_of reads it first.
JSONexportable *exportable_in(py::handle obj) {
    if (JSONexportable *p = exportable_for_gc(obj.ptr())) return p;
    return exportable_of(obj);
}

JSONexportable *field_owner(py::handle obj) {
    return base_fields(Py_TYPE(obj.ptr())) ? exportable_in(obj) : nullptr;
}

py::object read_idx(py::handle obj) {
    JSONexportable *x = field_owner(obj);
    if (x && x->idx) return x->idx;
    return attr_of(obj, VSG_NAME("_idx"));
}

void write_idx(py::handle obj, py::object value) {
    if (JSONexportable *x = field_owner(obj)) {
        py::object old = std::exchange(x->idx, std::move(value));
        return;
    }
    set_attr(obj, VSG_NAME("_idx"), value);
}

py::object read_marked(py::handle obj) {
    JSONexportable *x = field_owner(obj);
    if (x && x->marked) return x->marked;
    return attr_of(obj, VSG_NAME("_marked"));
}

// isinstance(o, cls), without the call of the metaclass's test where that is the interpreter's own.
bool instance_of(py::handle o, py::handle cls);

// A set of object addresses (no allocation per member).
class AddressSet {
  public:
    explicit AddressSet(std::size_t n) {
        std::size_t cap = 16;
        while (cap < 2 * n) cap <<= 1;
        slots_.assign(cap, nullptr);
        mask_ = cap - 1;
    }
    // False when `p` was a member already.
    bool insert(PyObject *p) {
        for (std::size_t i = first_slot(p);; i = i + 1) {
            PyObject *&slot = slots_[i & mask_];
            if (slot == p) return false;
            if (!slot) {
                slot = p;
                return true;
            }
        }
    }

  private:
    static std::size_t first_slot(PyObject *p) {
        return (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ULL >> 20;
    }

    std::vector<PyObject *> slots_;
    std::size_t mask_;
};

// ---- value conversion -----------------------------------------------------------------

// The conversion tests a value against classes in a fixed order (isinstance): the
// module's JSONexportable, numpy's ndarray, the module's Enum, numpy's integer and
// floating, the module's ChannelMask. Where a class is a class whose metaclass keeps the
// interpreter's own instance test, the test depends on the value's type alone.

enum class Kind : unsigned char { kTests, kExportable, kArray, kEnum, kInteger, kFloating, kMask };

// dict[name] as a borrowed reference, null where the dict holds no such key.
PyObject *dict_entry(PyObject *dict, py::handle name) {
    PyObject *v = PyDict_GetItemWithError(dict, name.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The module's globals that the conversion reads (JSONexportable, Enum, ChannelMask, np,
// convert_to_json_member), kept as strong references while the module's namespace is
// unchanged: a dict watcher on that namespace (the module's own dict) marks them stale,
// and they are read again at the next use. Without a watcher to be had, they are read at
// every use.
struct ModuleGlobals {
    py::object exportable, enum_, mask, np, convert;
    bool current = false;
};
ModuleGlobals *g_module = new ModuleGlobals();  // never freed: nothing runs at exit
int g_namespace_watcher = -1;                   // -2: none to be had

int namespace_changed(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    g_module->current = false;  // (only marks: the references go at the next read)
    return 0;
}

const ModuleGlobals &module_globals() {
    ModuleGlobals &m = *g_module;
    if (m.current) return m;
    if (g_namespace_watcher == -1) {
        g_namespace_watcher = PyDict_AddWatcher(namespace_changed);
        if (g_namespace_watcher < 0 || PyDict_Watch(g_namespace_watcher, g_globals) < 0) {
            PyErr_Clear();
            g_namespace_watcher = -2;
        }
    }
    auto read = [](py::handle name) -> py::object {
        PyObject *v = dict_entry(g_globals, name);
        return v ? borrow(v) : py::object();
    };
    m.exportable = read(VSG_NAME("JSONexportable"));
    m.enum_ = read(VSG_NAME("Enum"));
    m.mask = read(VSG_NAME("ChannelMask"));
    m.np = read(VSG_NAME("np"));
    m.convert = read(VSG_NAME("convert_to_json_member"));
    m.current = g_namespace_watcher >= 0;
    return m;
}

// isinstance(o, cls) answered by the type of `o` alone: the metaclass of `cls` keeps the
// interpreter's own instance test (a plan of the metaclass).
bool plain_instance_test(PyObject *cls) {
    PyTypeObject *meta = Py_TYPE(cls);
    if (meta == &PyType_Type) return true;
    static TypePlans<bool, 8> plans;
    return plans.get(meta, [meta] {
        py::handle name = VSG_NAME("__instancecheck__");
        return lookup_in_type(meta, name.ptr()).ptr() == lookup_in_type(&PyType_Type, name.ptr()).ptr();
    });
}

// Whether instances of `t` report `t` as their __class__: a class that gives its instances
// another one (a proxy) is tested by the interpreter against that class too.
bool plain_class_attribute(PyTypeObject *t) {
    static TypePlans<bool, 32> plans;
    return plans.get(t, [t] {
        py::handle name = VSG_NAME("__class__");
        return lookup_in_type(t, name.ptr()).ptr() == lookup_in_type(&PyBaseObject_Type, name.ptr()).ptr();
    });
}

// A class of the module's globals that a type's test is decided against: a class with the
// interpreter's own instance test, else null.
PyObject *plain_class(PyObject *v) { return v && PyType_Check(v) && plain_instance_test(v) ? v : nullptr; }

// What a type's tests against the module's own classes give, a plan of the type and those
// classes; numpy's classes are read at each use (numpy's namespace is not the package's).
struct TypeTests {
    bool plain = false;  // the class attribute is the type's: the tests depend on it alone
    bool exportable = false, enum_ = false, mask = false;
};

Kind kind_of(py::handle o) {
    const ModuleGlobals &m = module_globals();
    PyObject *exportable = plain_class(m.exportable.ptr()), *enum_ = plain_class(m.enum_.ptr());
    PyObject *mask = m.mask && PyType_Check(m.mask.ptr()) ? m.mask.ptr() : nullptr;
    PyObject *np = m.np.ptr();
    if (!exportable || !enum_ || !mask || !np || !PyModule_Check(np)) return Kind::kTests;
    PyTypeObject *t = Py_TYPE(o.ptr());
    static TypePlans<TypeTests, 64, 3> plans;
    TypeTests tests = plans.get(t, {exportable, enum_, mask}, [&] {
        auto is_sub = [t](PyObject *cls) { return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(cls)) != 0; };
        return TypeTests{plain_class_attribute(t), is_sub(exportable), is_sub(enum_), t == reinterpret_cast<PyTypeObject *>(mask)};
    });
    if (!tests.plain) return Kind::kTests;
    if (tests.exportable) return Kind::kExportable;
    // numpy's classes, read as the tests reach them.
    PyObject *np_dict = PyModule_GetDict(np);
    auto is_sub = [t](PyObject *cls) { return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(cls)) != 0; };
    PyObject *ndarray = plain_class(dict_entry(np_dict, VSG_NAME("ndarray")));
    if (!ndarray) return Kind::kTests;
    if (is_sub(ndarray)) return reinterpret_cast<PyObject *>(t) == ndarray ? Kind::kArray : Kind::kTests;
    if (tests.enum_) return Kind::kEnum;
    PyObject *integer = plain_class(dict_entry(np_dict, VSG_NAME("integer")));
    if (!integer) return Kind::kTests;
    if (is_sub(integer)) return Kind::kInteger;
    PyObject *floating = plain_class(dict_entry(np_dict, VSG_NAME("floating")));
    if (!floating) return Kind::kTests;
    if (is_sub(floating)) return Kind::kFloating;
    return tests.mask ? Kind::kMask : Kind::kTests;
}

py::object array_items(py::handle o) {
    py::object flat = checked(PyObject_CallMethod(o.ptr(), "reshape", "i", -1));
    return checked(PySequence_List(flat.ptr()));
}

// The form being written, named in the refusal of a value without one: "JSON" but while the
// MessagePack writer runs.
const char *g_writing = "JSON";

py::object convert_by_tests(py::handle o);

// The mask's to_json_member(): the class's own one reads the channel set directly (the
// mask's instances hold no attributes of their own). A strong reference, taken when the
// module is set up.
PyObject *g_mask_member_fn = nullptr;

// Whether o's to_json_member() is the mask class's own one (instances without attributes
// of their own: the class alone decides).
bool own_mask_member(py::handle o) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    static TypePlans<bool, 4> plans;
    return g_mask_member_fn && plans.get(t, [t] {
        return t->tp_getattro == PyObject_GenericGetAttr && t->tp_dictoffset == 0 &&
               !(t->tp_flags & Py_TPFLAGS_MANAGED_DICT) &&
               lookup_in_type(t, VSG_NAME("to_json_member").ptr()).ptr() == g_mask_member_fn;
    });
}

py::object mask_member(py::handle o) {
    // tuple(channels): the members in the set's own iteration order.
    if (own_mask_member(o)) return checked(PySequence_Tuple(channel_mask_channels(o).ptr()));
    return call0(o, VSG_NAME("to_json_member"));
}

bool instance_of(py::handle o, py::handle cls) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    if (reinterpret_cast<PyObject *>(t) == cls.ptr()) return true;
    if (PyType_Check(cls.ptr()) && plain_instance_test(cls.ptr()) && plain_class_attribute(t))
        return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(cls.ptr())) != 0;
    return is_instance(o, cls);
}

// int(o) and float(o) of numpy scalars: the scalar types that the parameters hold are read
// directly (the same number as numpy's conversion gives), any other through numpy.
py::object integer_of(py::handle o) {
    const NumpyTypes &nt = numpy_types();
    PyTypeObject *t = Py_TYPE(o.ptr());
    for (int k = 1; k < NumpyTypes::kCount; ++k) {
        if (t != nt.type[k]) continue;
        alignas(8) unsigned char buf[8];
        read_scalar(nt, k, o.ptr(), buf);
        switch (static_cast<scalar_math::Kind>(k)) {
            case scalar_math::Kind::i64: { std::int64_t v; std::memcpy(&v, buf, 8); return checked(PyLong_FromLongLong(v)); }
            case scalar_math::Kind::i32: { std::int32_t v; std::memcpy(&v, buf, 4); return checked(PyLong_FromLong(v)); }
            case scalar_math::Kind::u16: { std::uint16_t v; std::memcpy(&v, buf, 2); return checked(PyLong_FromLong(v)); }
            case scalar_math::Kind::u32: { std::uint32_t v; std::memcpy(&v, buf, 4); return checked(PyLong_FromUnsignedLong(v)); }
            case scalar_math::Kind::u64: { std::uint64_t v; std::memcpy(&v, buf, 8); return checked(PyLong_FromUnsignedLongLong(v)); }
            default: break;
        }
    }
    return checked(PyNumber_Long(o.ptr()));
}

py::object floating_of(py::handle o) {
    const NumpyTypes &nt = numpy_types();
    if (Py_TYPE(o.ptr()) == nt.type[0]) {
        double v;
        read_scalar(nt, 0, o.ptr(), reinterpret_cast<unsigned char *>(&v));
        return checked(PyFloat_FromDouble(v));
    }
    return checked(PyNumber_Float(o.ptr()));
}

// o.to_json_member() of an exportable object: where the lookup on o finds the base's own
// method and its fields are set, the reference form is made here as that method makes it
// (the index, or the pair of index and name in the debug forms).
// finds_own(o, "to_json_member", the base's own method), the class's part of the answer (the
// lookup on the class finds the base's own method) kept while the class is unchanged.
bool own_member_method(py::handle o) {
    PyTypeObject *t = Py_TYPE(o.ptr());
    static TypePlans<bool, 16> plans;
    bool by_class = t->tp_getattro == PyObject_GenericGetAttr && plans.get(t, [t] {
        return lookup_in_type(t, VSG_NAME("to_json_member").ptr()).ptr() == own_to_json_member_function().ptr();
    });
    if (!by_class) return false;
    // (The public means, PyObject_GenericGetDict, would make the dict of every object it is
    // asked about: _PyObject_GetDictPtr tells that none is made yet.)
    PyObject **dict = _PyObject_GetDictPtr(o.ptr());
    if (!dict) return (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) == 0 && t->tp_dictoffset == 0;
    if (!*dict || PyDict_GET_SIZE(*dict) == 0) return true;
    return finds_own(o, VSG_NAME("to_json_member"), own_to_json_member_function());
}

py::object member_of(py::handle o) {
    if (own_member_method(o)) {
        JSONexportable *x = exportable_in(o);
        if (x && x->idx && x->name) {
            py::object idx = x->idx, name = x->name;
            if (!debug_forms_in_force()) return idx;
            // (Text of one byte per character is always a name the writers can hold.)
            if (!PyUnicode_Check(name.ptr()) || PyUnicode_KIND(name.ptr()) != PyUnicode_1BYTE_KIND)
                require_document_name(o, name);
            PyObject *pair = PyTuple_Pack(2, idx.ptr(), name.ptr());
            if (!pair) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(pair);
        }
    }
    return to_json_member_of(o);
}

py::object convert(py::handle o) {
    switch (kind_of(o)) {
        case Kind::kExportable: return member_of(o);
        case Kind::kArray: return array_items(o);
        case Kind::kEnum: return attr_of(o, VSG_NAME("value"));
        case Kind::kInteger: return integer_of(o);
        case Kind::kFloating: return floating_of(o);
        case Kind::kMask: return mask_member(o);
        case Kind::kTests: break;
    }
    return convert_by_tests(o);
}

// Takes the mask class's own to_json_member while the module is set up (before any
// script code runs).
void remember_mask_member() {
    if (g_mask_member_fn) return;
    PyObject *mask = dict_entry(g_globals, VSG_NAME("ChannelMask"));
    if (!mask || !PyType_Check(mask)) return;
    g_mask_member_fn = lookup_in_type(reinterpret_cast<PyTypeObject *>(mask), VSG_NAME("to_json_member").ptr()).release().ptr();
}

py::object convert_by_tests(py::handle o) {
    if (is_instance(o, global(VSG_NAME("JSONexportable")))) return to_json_member_of(o);
    py::object np = global(VSG_NAME("np"));
    if (is_instance(o, attr_of(np, VSG_NAME("ndarray")))) return array_items(o);
    if (is_instance(o, global(VSG_NAME("Enum")))) return attr_of(o, VSG_NAME("value"));
    if (is_instance(o, attr_of(np, VSG_NAME("integer")))) return checked(PyNumber_Long(o.ptr()));
    if (is_instance(o, attr_of(np, VSG_NAME("floating")))) return checked(PyNumber_Float(o.ptr()));
    if (is_instance(o, global(VSG_NAME("ChannelMask")))) return call0(o, VSG_NAME("to_json_member"));
    if (is_instance(o, global(VSG_NAME("DataChannel")))) return call0(o, VSG_NAME("to_json"));
    py::str type_text(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())));
    py::str value_text = checked(PyObject_Str(o.ptr()));
    throw py::type_error("Encountered unknown data type " + utf8_text(type_text) + " in object " +
                         utf8_text(value_text) + " when converting to " + g_writing + "!");
}

// The numbers of a C-contiguous numpy array of a plain integer or floating type, as
// Python numbers in row-major order: what converting the array and then each of its
// elements gives, made in one pass. Null for any other array (no error set).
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
// The JSON and MessagePack writers write some values differently or only one of them at
// all: NaN and infinities (JSON null, MessagePack the number), bytes of any kind
// (MessagePack bin, refused by JSON) and keys that are not text (refused by JSON). A
// document holding one is refused before either writer writes anything: the values the
// libraries write themselves are checked before they start, those the default hook gives
// as it gives them.

// A value that is refused, and where the document holds it (the keys and positions from
// its top, filled in as the check returns through them).
struct Unwritable {
    py::object value;
    std::string path;
    bool key = false;  // the value is a key of a dict
};

std::string place_of(PyObject *key) {
    PyObject *r = PyObject_Repr(key);
    if (!r) {
        // (A key whose repr fails is named so; an interrupt reaches the script.)
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return "[?]";
    }
    return "[" + utf8_text(py::reinterpret_steal<py::object>(r)) + "]";
}

// One walk over a value and everything it holds, as the libraries walk it. It runs no
// code of a script except an enumeration's value; the types found to need no look inside
// (those that the hook converts into numbers) are kept while no such code has run.
class WritableCheck {
  public:
    void check(PyObject *v) {
        if (!quick(v)) value(v);
    }

    // True when `v` needs nothing further: a value that the libraries write themselves and
    // alike, a finite float, or one of a type found to need no look inside.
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
            if (quick(v)) continue;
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
            item(v, nullptr, i);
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
        switch (kind_of(v)) {
            case Kind::kExportable:
            case Kind::kMask:
            case Kind::kInteger:
                // Converted by the hook into numbers (checked there where they could be
                // anything else): a type to pass over from now on.
                if (known_ < kKnown) plain_[known_++] = t;
                return;
            case Kind::kArray:
            case Kind::kFloating:
                if (PyFloat_Check(v) && !std::isfinite(PyFloat_AS_DOUBLE(v))) throw Unwritable{borrow(v), ""};
                return;
            case Kind::kEnum:
                return enum_value(v);
            case Kind::kTests:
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
        if (is_instance(v, global(VSG_NAME("Enum")))) {
            known_ = 0;  // (the test may have run code)
            return enum_value(v);
        }
        // Anything else goes to the hook in both writers.
    }

    // The JSON library writes an enumeration member as its value, the MessagePack one hands
    // it to the hook, which gives that value.
    void enum_value(PyObject *v) {
        RecursionGuard guard(" while checking a document");
        py::object inner = attr_of(v, VSG_NAME("value"));
        known_ = 0;
        check(inner.ptr());
    }

    static constexpr int kKnown = 8;
    PyTypeObject *plain_[kKnown] = {};
    int known_ = 0;
};

void check_writable(PyObject *v) { WritableCheck().check(v); }

// The message of the refusal of `u`, found `where` ("at" a place of the document, or in the
// written form of a value).
std::string unwritable_message(const Unwritable &u, const std::string &where) {
    PyObject *v = u.value.ptr();
    std::string kind = u.key                                                          ? "a key that is not text"
                       : PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v) ? "bytes"
                                                                                          : "a number that is not finite";
    return "The document can not be written: it holds " + utf8_text(py::repr(u.value)) + " " + where + " (" + kind +
           "), which the JSON and MessagePack writers would not write alike: NaN, infinities, bytes and keys that "
           "are not text are refused.";
}

// The refusal found by a hook while a writer runs; the writer raises it once the library
// has stopped (the JSON library puts an error of its own in front of the hook's).
std::string g_hook_refusal;

// Whether the hook's value `out` is written alike by both libraries without a look inside:
// a number or text, or a tuple of integers and text (a mask's channels, a reference's
// number and name), the forms of almost every value the hook is given.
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
    try {
        check_writable(out.ptr());
    } catch (Unwritable &u) {
        g_hook_refusal = unwritable_message(u, "in the written form of " + utf8_text(py::repr(o)));
        PyErr_SetString(PyExc_ValueError, g_hook_refusal.c_str());
        throw py::error_already_set();
    }
    return out;
}

// The writers' default hook: convert_to_json_member as the module holds it at the
// call; while that is this file's function, plain numeric arrays take a direct path
// that writes the very same numbers. What it gives is checked as the document is.
py::object write_hook(py::handle o) {
    const ModuleGlobals &m = module_globals();
    if (m.convert.ptr() != g_convert) {
        if (!m.convert) global(VSG_NAME("convert_to_json_member"));  // (the NameError)
        py::object fn = m.convert;
        return checked_form(fn(o), o);
    }
    if (Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject *>(g_ndarray) && global(VSG_NAME("np")).ptr() == g_numpy &&
        dict_entry(PyModule_GetDict(g_numpy), VSG_NAME("ndarray")) == g_ndarray) {
        py::object numbers = numbers_of_array(o);
        if (numbers) return checked_form(std::move(numbers), o);
    }
    return checked_form(convert(o), o);
}

// Runs one writer's library on `doc` (checked before, see check_document): a refusal of the
// hook is raised as such.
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

// Refuses `doc` when anything in it is refused, before a writer writes it: the whole of it,
// at every write (a script may change a document it was given at any time).
void check_document(py::handle doc) {
    try {
        check_writable(doc.ptr());
    } catch (Unwritable &u) {
        PyErr_SetString(PyExc_ValueError, unwritable_message(u, "at " + u.path).c_str());
        throw py::error_already_set();
    }
}

// ---- document entries -----------------------------------------------------------------

// New dicts of one fixed list of keys, each what inserting the keys in their order into an
// empty dict gives: a copy of a template dict that holds those keys (PyDict_Copy), into which
// the values are set (PyDict_SetItem of a key the copy holds replaces its value in place).
// Where the keys are text, none twice, the template is the attribute dict of an object of a
// class of its own: CPython lays such a dict out with the class's shared table of keys, and a
// copy shares that table and holds only its values, a fraction of a dict with a table of its
// own. Other keys are inserted one by one.
class EntryTemplate {
  public:
    static constexpr Py_ssize_t kMaxKeys = 32;

    // Keeps the keys `keys[0..n)` (n <= kMaxKeys); false with an error set on failure.
    bool take(PyObject *const *keys, Py_ssize_t n) {
        template_ = py::object();
        given_ = {};
        keys_ = {};
        count_ = n;
        for (Py_ssize_t i = 0; i < n; ++i) given_[i] = keys_[i] = borrow(keys[i]);
        try {
            template_ = template_for(keys, n);
        } catch (py::error_already_set &e) {
            e.restore();
            count_ = -1;
            return false;
        }
        if (template_) {
            // The template's own key objects (equal text): found by identity in its table.
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            for (Py_ssize_t i = 0; PyDict_Next(template_.ptr(), &pos, &key, &value); ++i) keys_[i] = borrow(key);
        }
        return true;
    }

    // Whether the template was taken for exactly these key objects, in this order.
    bool holds(PyObject *const *keys, Py_ssize_t n) const {
        if (n != count_) return false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (keys[i] != given_[i].ptr()) return false;
        }
        return true;
    }

    bool empty() const { return count_ < 0; }

    // A new dict of the keys with `values[0..n)` (borrowed); null with an error set on failure.
    PyObject *make(PyObject *const *values) const {
        PyObject *d = template_ ? PyDict_Copy(template_.ptr()) : PyDict_New();
        if (!d) return nullptr;
        for (Py_ssize_t i = 0; i < count_; ++i) {
            if (PyDict_SetItem(d, keys_[i].ptr(), values[i]) < 0) {
                Py_DECREF(d);
                return nullptr;
            }
        }
        return d;
    }

  private:
    // The template dict of these keys (kept for the life of the process: each export asks for
    // the same few, and making one makes a class), or null where the keys are not text, none
    // twice.
    static py::object template_for(PyObject *const *keys, Py_ssize_t n) {
        if (n <= 0) return {};
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!PyUnicode_CheckExact(keys[i])) return {};
            for (Py_ssize_t j = 0; j < i; ++j) {
                if (PyUnicode_Compare(keys[i], keys[j]) == 0) return {};
            }
        }
        static auto *kept = new std::vector<std::pair<std::vector<py::object>, py::object>>();
        for (const auto &[kept_keys, dict] : *kept) {
            bool same = static_cast<Py_ssize_t>(kept_keys.size()) == n;
            for (Py_ssize_t i = 0; same && i < n; ++i)
                same = kept_keys[i].ptr() == keys[i] || PyUnicode_Compare(kept_keys[i].ptr(), keys[i]) == 0;
            if (same) return dict;
        }
        py::object dict = made_template(keys, n);
        if (kept->size() < 64) {
            std::vector<py::object> held;
            for (Py_ssize_t i = 0; i < n; ++i) held.push_back(borrow(keys[i]));
            kept->emplace_back(std::move(held), dict);
        }
        return dict;
    }

    // The first object of a new class puts the keys into the class's shared table; every
    // object made after it leaves room in its values for one key fewer, down to room for the
    // keys and one more (CPython's shared tables hold 30 keys): the dict of the last object,
    // and every copy of it, has just that room. Null where the dict is not the keys in order.
    static py::object made_template(PyObject *const *keys, Py_ssize_t n) {
        py::object cls = checked(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()N",
                                                       "_DocumentEntry", PyDict_New()));
        constexpr int kObjects = 40;
        py::object obj;
        for (int made = 0; made < kObjects; ++made) {
            obj = checked(PyObject_CallNoArgs(cls.ptr()));
            if (made != 0 && made != kObjects - 1) continue;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (PyObject_SetAttr(obj.ptr(), keys[i], Py_None) < 0) throw py::error_already_set();
            }
        }
        py::object attributes = checked(PyObject_GenericGetDict(obj.ptr(), nullptr));
        py::object dict = checked(PyDict_Copy(attributes.ptr()));
        if (PyDict_GET_SIZE(dict.ptr()) != n) return {};
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        for (Py_ssize_t i = 0; PyDict_Next(dict.ptr(), &pos, &key, &value); ++i) {
            if (value != Py_None || PyUnicode_Compare(key, keys[i]) != 0) return {};
        }
        return dict;
    }

    py::object template_;  // null: the keys are inserted into a new dict
    std::array<py::object, kMaxKeys> given_;  // the keys as taken (compared by holds)
    std::array<py::object, kMaxKeys> keys_;   // the keys set by make
    Py_ssize_t count_ = -1;
};

// The package's own content functions of the parameters (JSONexportableParameter's
// content_k and content_v) as the class held them when the module was set up.
PyObject *g_parameter_keys_fn = nullptr;
PyObject *g_parameter_values_fn = nullptr;

// The entries of one export, each what obj.to_json() gives. An object whose class
// keeps the base's to_json and get_content and whose content is the C++ content of a
// package class or the parameters' own pair gets its entry made here: the form (debug
// or plain) and each class's content keys are read once and read again after any
// script code may have run (a method of a script's class called for another object).
// Anything else is called as the interpreter would call it.
class EntryBuilder {
  public:

    py::object entry(py::handle obj) {
        Plan *plan = plan_for(Py_TYPE(obj.ptr()));
        JSONexportable *x = nullptr;
        if (plan && no_own_attributes(obj, *plan)) x = plan->derived ? exportable_in(obj) : exportable_of(obj);
        if (x && x->idx && x->name && PyLong_CheckExact(x->idx.ptr()) && PyUnicode_CheckExact(x->name.ptr()))
            return made(obj, *plan, *x);
        fresh_ = false;
        py::object entry = to_json_of(obj);
        return entry;
    }

    // Script code may have run since the last entry (its class's methods are looked up
    // again regardless): what is kept for the form and the content keys is read again.
    void forget() { fresh_ = false; }

  private:
    enum Content { kDirect, kParameterPair };
    // How a class's entries are made, decided once per class (type_plan.hpp).
    struct ClassPlan {
        bool fast = false;
        bool has_dict = false;  // instances may hold attributes of their own
        Content content = kDirect;
        bool derived = false;   // the class derives from the exportable base
    };
    // A class met in this export: its plan, and what the export keeps for it.
    struct Plan : ClassPlan {
        py::object type;  // the class (a strong reference)
        py::object keys;  // while fresh_
        // The entries' template: the keys in the entry's order ("name" first in the debug
        // form), checked against `keys` whenever those were read again.
        EntryTemplate shape;
        PyObject *shape_of = nullptr;  // the keys tuple (borrowed, while `keys` holds it) the template was checked against
        bool shape_debug = false;
    };

    static ClassPlan class_plan(PyTypeObject *t) {
        ClassPlan plan;
        plan.has_dict = t->tp_dictoffset != 0 || (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0;
        plan.derived = PyType_IsSubtype(t, reinterpret_cast<PyTypeObject *>(exportable_type().ptr())) != 0;
        // The interpreter's lookup of a method on an instance: the class's, unless the
        // instance holds one of its own (see no_own_attributes; instances whose attributes
        // live inline would have to make their dict to tell).
        bool plain = t->tp_getattro == PyObject_GenericGetAttr && !(t->tp_flags & Py_TPFLAGS_INLINE_VALUES);
        auto finds = [t](py::handle name, PyObject *fn) { return fn && lookup_in_type(t, name.ptr()).ptr() == fn; };
        if (plain && finds(VSG_NAME("to_json"), own_to_json_function().ptr()) &&
            finds(VSG_NAME("get_content"), own_get_content_function().ptr())) {
            const auto &bases = py::detail::all_type_info(t);
            if (bases.size() == 1 && bases.front()->type == t) {
                plan.fast = true;  // a package class: its C++ content, as get_content takes it
            } else if (finds(VSG_NAME("content_k"), g_parameter_keys_fn) &&
                       finds(VSG_NAME("content_v"), g_parameter_values_fn)) {
                plan.fast = true;
                plan.content = kParameterPair;
            }
        }
        return plan;
    }

    // How entries of `t` are made; null when they are called.
    Plan *plan_for(PyTypeObject *t) {
        static TypePlans<ClassPlan, 16> class_plans;
        ClassPlan decided = class_plans.get(t, [t] { return class_plan(t); });
        if (!decided.fast) return nullptr;
        // The registries hold one family each: the plan of the object before, most often.
        Plan *plan = nullptr;
        if (last_plan_ < plans_.size() && plans_[last_plan_].type.ptr() == reinterpret_cast<PyObject *>(t)) {
            plan = &plans_[last_plan_];
        } else {
            for (std::size_t i = 0; i < plans_.size() && !plan; ++i) {
                if (plans_[i].type.ptr() == reinterpret_cast<PyObject *>(t)) {
                    last_plan_ = i;
                    plan = &plans_[i];
                }
            }
        }
        if (!plan) {
            plans_.emplace_back();
            last_plan_ = plans_.size() - 1;
            plan = &plans_.back();
            plan->type = borrow(reinterpret_cast<PyObject *>(t));
        }
        static_cast<ClassPlan &>(*plan) = decided;
        return plan;
    }

    // An instance whose dict is empty or not yet made holds no method of its own.
    static bool no_own_attributes(py::handle obj, const Plan &plan) {
        if (!plan.has_dict) return true;
        PyObject **dict = _PyObject_GetDictPtr(obj.ptr());  // (see own_member_method)
        return !dict || !*dict || PyDict_GET_SIZE(*dict) == 0;
    }

    py::object made(py::handle obj, Plan &plan, JSONexportable &x) {
        if (!fresh_) {
            debug_ = debug_forms_in_force();
            for (Plan &p : plans_) {
                p.keys = py::object();
                p.shape_of = nullptr;
            }
            fresh_ = true;
        }
        py::object name;
        if (debug_) {
            // "[idx] name", the index first (as the base's to_json reads them).
            int overflow = 0;
            // The index is an exact int (see entry()): a compact one is read in place.
            auto *number = reinterpret_cast<PyLongObject *>(x.idx.ptr());
            long long idx = PyUnstable_Long_IsCompact(number)
                                ? static_cast<long long>(PyUnstable_Long_CompactValue(number))
                                : PyLong_AsLongLongAndOverflow(x.idx.ptr(), &overflow);
            if (overflow || (idx == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                py::object idx_text = checked(PyObject_Str(x.idx.ptr()));
                require_document_name(obj, x.name);
                name = debug_name(idx_text, x.name);
            } else {
                // (Text of one byte per character is always a name the writers can hold.)
                if (PyUnicode_KIND(x.name.ptr()) != PyUnicode_1BYTE_KIND) require_document_name(obj, x.name);
                name = debug_name(idx, x.name);
            }
        }
        py::object keys, values;
        if (plan.content == kParameterPair) {
            // The parameters' content is the one pair ("value", value): no tuples between.
            EntryTemplate &pair = pair_[debug_ ? 1 : 0];
            if (pair.empty()) {
                PyObject *pair_keys[] = {VSG_NAME("name").ptr(), VSG_NAME("value").ptr()};
                if (!pair.take(pair_keys + (debug_ ? 0 : 1), debug_ ? 2 : 1)) throw py::error_already_set();
            }
            py::object value = parameter_value(obj);
            PyObject *items[] = {name.ptr(), value.ptr()};
            PyObject *entry = pair.make(items + (debug_ ? 0 : 1));
            if (!entry) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(entry);
        } else {
            if (!plan.keys) plan.keys = x.content_k(obj);
            keys = plan.keys;
            values = x.content_v(obj);
        }
        if (!PyTuple_CheckExact(keys.ptr()) || !PyTuple_CheckExact(values.ptr())) {
            // Content of another form: paired as get_content pairs it.
            py::dict entry;
            if (debug_) entry[VSG_NAME("name")] = name;
            py::object content = get_content_of(obj);
            if (PyDict_Update(entry.ptr(), content.ptr()) < 0) throw py::error_already_set();
            return std::move(entry);
        }
        Py_ssize_t count = std::min(PyTuple_GET_SIZE(keys.ptr()), PyTuple_GET_SIZE(values.ptr()));
        Py_ssize_t lead = debug_ ? 1 : 0;
        if (PyTuple_GET_SIZE(keys.ptr()) == count && count + lead <= EntryTemplate::kMaxKeys) {
            PyObject **key_items = reinterpret_cast<PyTupleObject *>(keys.ptr())->ob_item;
            if (plan.shape_of != keys.ptr() || plan.shape_debug != debug_) {
                // The keys were read again: the template serves while they are the same objects.
                PyObject *wanted[EntryTemplate::kMaxKeys];
                wanted[0] = VSG_NAME("name").ptr();
                std::copy(key_items, key_items + count, wanted + lead);
                if (!plan.shape.holds(wanted, count + lead) && !plan.shape.take(wanted, count + lead))
                    throw py::error_already_set();
                plan.shape_of = keys.ptr();
                plan.shape_debug = debug_;
            }
            PyObject *items[EntryTemplate::kMaxKeys];
            items[0] = name.ptr();
            PyObject **value_items = reinterpret_cast<PyTupleObject *>(values.ptr())->ob_item;
            std::copy(value_items, value_items + count, items + lead);
            PyObject *entry = plan.shape.make(items);
            if (!entry) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(entry);
        }
        py::object entry = checked(PyDict_New());
        if (debug_ && PyDict_SetItem(entry.ptr(), VSG_NAME("name").ptr(), name.ptr()) < 0)
            throw py::error_already_set();
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (PyDict_SetItem(entry.ptr(), PyTuple_GET_ITEM(keys.ptr(), i), PyTuple_GET_ITEM(values.ptr(), i)) < 0)
                throw py::error_already_set();
        }
        return entry;
    }

    // "[" + str(idx) + "] " + name_text in one string, the index written in decimal.
    static py::object debug_name(long long idx, py::handle name_text) {
        // The decimal text, written from its end two digits at a time.
        static constexpr char kPairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        char text[24];
        char *end = text + sizeof text, *first = end;
        unsigned long long v = idx < 0 ? 0ULL - static_cast<unsigned long long>(idx) : static_cast<unsigned long long>(idx);
        while (v >= 100) {
            unsigned r = static_cast<unsigned>(v % 100);
            v /= 100;
            first -= 2;
            std::memcpy(first, kPairs + 2 * r, 2);
        }
        if (v >= 10) {
            first -= 2;
            std::memcpy(first, kPairs + 2 * v, 2);
        } else {
            *--first = static_cast<char>('0' + v);
        }
        if (idx < 0) *--first = '-';
        int n = static_cast<int>(end - first);
        PyObject *b = name_text.ptr();
        Py_ssize_t nb = PyUnicode_GET_LENGTH(b);
        PyObject *o = PyUnicode_New(n + 3 + nb, std::max<Py_UCS4>(127, PyUnicode_MAX_CHAR_VALUE(b)));
        if (!o) throw py::error_already_set();
        py::object out = py::reinterpret_steal<py::object>(o);
        if (PyUnicode_KIND(o) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
            // Text of one byte per character (the usual names): written as bytes.
            // (Short runs are copied byte by byte: no call of memcpy for a few bytes.)
            Py_UCS1 *data = PyUnicode_1BYTE_DATA(o);
            data[0] = '[';
            for (int i = 0; i < n; ++i) data[1 + i] = static_cast<Py_UCS1>(first[i]);
            data[n + 1] = ']';
            data[n + 2] = ' ';
            const Py_UCS1 *from = PyUnicode_1BYTE_DATA(b);
            if (nb <= 16) {
                for (Py_ssize_t i = 0; i < nb; ++i) data[n + 3 + i] = from[i];
            } else {
                std::memcpy(data + n + 3, from, static_cast<std::size_t>(nb));
            }
            return out;
        }
        int kind = PyUnicode_KIND(o);
        void *data = PyUnicode_DATA(o);
        PyUnicode_WRITE(kind, data, 0, '[');
        for (int i = 0; i < n; ++i) PyUnicode_WRITE(kind, data, 1 + i, first[i]);
        PyUnicode_WRITE(kind, data, n + 1, ']');
        PyUnicode_WRITE(kind, data, n + 2, ' ');
        if (kind == PyUnicode_KIND(b)) {
            std::memcpy(static_cast<char *>(data) + (n + 3) * kind, PyUnicode_DATA(b), nb * kind);
        } else if (PyUnicode_CopyCharacters(o, n + 3, b, 0, nb) < 0) {
            throw py::error_already_set();
        }
        return out;
    }

    // "[" + idx_text + "] " + name_text in one string.
    static py::object debug_name(py::handle idx_text, py::handle name_text) {
        PyObject *a = idx_text.ptr(), *b = name_text.ptr();
        Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
        Py_UCS4 top = std::max<Py_UCS4>({127, PyUnicode_MAX_CHAR_VALUE(a), PyUnicode_MAX_CHAR_VALUE(b)});
        py::object out = checked(PyUnicode_New(na + nb + 3, top));
        PyObject *o = out.ptr();
        int kind = PyUnicode_KIND(o);
        void *data = PyUnicode_DATA(o);
        PyUnicode_WRITE(kind, data, 0, '[');
        if (PyUnicode_CopyCharacters(o, 1, a, 0, na) < 0) throw py::error_already_set();
        PyUnicode_WRITE(kind, data, na + 1, ']');
        PyUnicode_WRITE(kind, data, na + 2, ' ');
        if (PyUnicode_CopyCharacters(o, na + 3, b, 0, nb) < 0) throw py::error_already_set();
        return out;
    }

    std::vector<Plan> plans_;
    std::size_t last_plan_ = 0;  // the plan found last (an index into plans_)
    EntryTemplate pair_[2];  // the parameters' entries: plain, debug
    bool fresh_ = false;
    bool debug_ = false;
};

// ---- serialisation and files ----------------------------------------------------------

// orjson recognises its keywords by the identity of the interned names.
py::object json_bytes(py::handle doc, bool indent) {
    return write_checked([&] {
        py::object orjson = global(VSG_NAME("orjson"));
        py::dict kw;
        kw[VSG_NAME("default")] = borrow(g_hook);
        if (indent) kw[VSG_NAME("option")] = attr_of(orjson, VSG_NAME("OPT_INDENT_2"));
        return attr_of(orjson, VSG_NAME("dumps"))(doc, **kw);
    });
}

py::object msgpack_bytes(py::handle doc) {
    struct Writing {
        Writing() { g_writing = "MessagePack"; }
        ~Writing() { g_writing = "JSON"; }
    } writing;
    return write_checked([&] {
        py::object msgpack = global(VSG_NAME("msgpack"));
        py::dict kw;
        kw[VSG_NAME("default")] = borrow(g_hook);
        return attr_of(msgpack, VSG_NAME("packb"))(doc, **kw);
    });
}

// Replaces the file `fname` by `data` atomically: the bytes go to a new file in the same
// folder, which then takes the name. A symbolic link is followed, as opening the path
// would; an existing file's permission bits are kept, a new one gets those that opening
// it would give. On failure the old file is untouched and the new one removed. A path
// that names something other than a regular file or a folder (a device such as
// /dev/null, a pipe) is written through, never replaced.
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

// replace_file_at, whose errors of the system name the path that the script gave rather
// than the hidden file the bytes went to first (same kind of error, same errno).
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

// ---- the export -------------------------------------------------------------------------

// The registry families in document order, with the family whose length each one's
// numbers continue after (-1: none).
constexpr const char *kFamilies[] = {"Freq",   "Phase", "Amp",      "FreqSpline",  "PhaseSpline",
                                     "AmpSpline", "Time", "Event", "Sequence", "PIDParameter"};
constexpr int kFamilyCount = 10;
constexpr int kContinues[kFamilyCount] = {-1, -1, -1, 0, 1, 2, -1, -1, 7, -1};

std::vector<py::object> families() {
    std::vector<py::object> out;
    out.reserve(kFamilyCount);
    for (const char *name : kFamilies) out.push_back(global(interned(name)));
    return out;
}

// A field of an object as it was: the value, and the content of a list or a dict held
// there (changed in place), or of a channel time record (its mapping and its mask).
struct SavedField {
    py::object name;
    py::object value;     // null: the field was unset
    py::object content;   // copy of a list's or dict's items, or of a record's _time
    py::object channels;  // a record's _channels
};

bool is_time_record(py::handle v) {
    if (PyType_Check(v.ptr()) || !py::hasattr(v, "_time") || !py::hasattr(v, "_channels")) return false;
    return PyDict_Check(py::getattr(v, "_time").ptr());
}

// The fields of an object (its class's slots, its instance dict and the names given),
// saved so that they can be put back as they were, containers included.
struct SavedObject {
    py::object obj;
    std::vector<SavedField> fields;

    void save(py::handle o, std::initializer_list<const char *> extra = {}) {
        obj = borrow(o.ptr());
        py::list names;
        for (const char *n : extra) names.append(py::str(n));
        py::tuple mro = py::getattr(reinterpret_cast<PyObject *>(Py_TYPE(o.ptr())), "__mro__");
        for (py::handle cls : mro) {
            py::object slots = py::getattr(cls, "__slots__", py::none());
            if (slots.is_none()) continue;
            if (PyUnicode_Check(slots.ptr())) slots = py::make_tuple(slots);
            for (py::handle slot : slots) names.append(slot);
        }
        py::object d = py::getattr(o, "__dict__", py::none());
        if (!d.is_none()) {
            for (py::handle k : d) names.append(k);
        }
        std::unordered_set<std::string> seen;
        for (py::handle n : names) {
            std::string key = utf8_text(n);
            if (key == "__dict__" || key == "__weakref__" || !seen.insert(key).second) continue;
            SavedField f{borrow(n.ptr()), {}, {}, {}};
            PyObject *v = PyObject_GetAttr(o.ptr(), n.ptr());
            if (!v) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                PyErr_Clear();
            } else {
                f.value = py::reinterpret_steal<py::object>(v);
                if (PyList_Check(v)) {
                    f.content = checked(PySequence_List(v));
                } else if (PyDict_Check(v)) {
                    f.content = checked(PyDict_Copy(v));
                } else if (PyAnySet_Check(v)) {
                    f.content = checked(PySet_New(v));
                } else if (is_time_record(f.value)) {
                    f.content = checked(PyDict_Copy(py::getattr(f.value, "_time").ptr()));
                    f.channels = py::getattr(f.value, "_channels");
                }
            }
            fields.push_back(std::move(f));
        }
        if (!d.is_none()) added_to = d;
    }

    // Each field is one step of `steps`: a field that cannot be put back is left as it is.
    // The fields named in `keep` stay as they are now. With `only`, those fields alone are
    // put back.
    void restore(PutBack &steps, std::initializer_list<const char *> keep = {},
                 std::initializer_list<const char *> only = {}) {
        if (!obj) return;
        for (auto &f : fields) {
            bool kept = false;
            for (const char *k : keep) kept = kept || utf8_text(f.name) == k;
            bool named = only.size() == 0;
            for (const char *k : only) named = named || utf8_text(f.name) == k;
            if (kept || !named) continue;
            steps.step([&] {
                PyObject *now = PyObject_GetAttr(obj.ptr(), f.name.ptr());
                if (!now) {
                    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
                    PyErr_Clear();
                }
                py::object current = now ? py::reinterpret_steal<py::object>(now) : py::object();
                if (!f.value) {
                    if (current) py::delattr(obj, f.name);
                    return;
                }
                if (f.content) {
                    if (PyList_Check(f.value.ptr())) {
                        put_back_items(f.value, f.content);
                    } else if (PyDict_Check(f.value.ptr()) || PyAnySet_Check(f.value.ptr())) {
                        f.value.attr("clear")();
                        f.value.attr("update")(f.content);
                    } else {
                        py::object time = py::getattr(f.value, "_time");
                        time.attr("clear")();
                        time.attr("update")(f.content);
                        py::setattr(f.value, "_channels", f.channels);
                    }
                }
                if (!current || current.ptr() != f.value.ptr()) py::setattr(obj, f.name, f.value);
            });
        }
        // Attributes that the failed steps added to the instance dict go again.
        if (added_to) {
            steps.step([&] {
                py::list now = py::list(added_to);
                for (py::handle k : now) {
                    bool known = false;
                    for (auto &f : fields) known = known || f.name.equal(k);
                    if (!known && PyDict_DelItem(added_to.ptr(), k.ptr()) < 0) throw py::error_already_set();
                }
            });
        }
    }

    // Gives `list` the items of `items` (a list) again. Only the run between the items the two
    // share at their start and at their end is replaced: the export changes a long list of
    // children in a few places, and a copy of the whole list would cost its length.
    static void put_back_items(py::handle list, py::handle items) {
        PyObject *a = list.ptr(), *b = items.ptr();
        if (!PyList_CheckExact(a) || !PyList_CheckExact(b)) {
            if (PyObject_SetItem(a, py::slice(0, PY_SSIZE_T_MAX, 1).ptr(), b) < 0) throw py::error_already_set();
            return;
        }
        Py_ssize_t na = PyList_GET_SIZE(a), nb = PyList_GET_SIZE(b), head = 0, tail = 0;
        while (head < na && head < nb && PyList_GET_ITEM(a, head) == PyList_GET_ITEM(b, head)) ++head;
        while (tail < na - head && tail < nb - head &&
               PyList_GET_ITEM(a, na - 1 - tail) == PyList_GET_ITEM(b, nb - 1 - tail))
            ++tail;
        py::object middle = checked(PyList_GetSlice(b, head, nb - tail));
        if (PyList_SetSlice(a, head, na - tail, middle.ptr()) < 0) throw py::error_already_set();
    }

    py::object added_to;
};

struct Undo;
Undo *g_saving = nullptr;    // the export whose registries are copied when first changed
int g_registry_watcher = -1;  // -2: none to be had; registries are then copied up front
int copy_before_change(PyDict_WatchEvent event, PyObject *d, PyObject *key, PyObject *);

// A registry as the export found it: a copy, or (while the registry has only gained keys)
// the keys it gained, in order; with neither it is as it was.
struct SavedRegistry {
    py::object reg;
    py::object copy;                // null: not copied
    std::vector<py::object> added;  // keys added since the start, while not copied
};

// Everything an export can change, and how to put it back.
struct Undo {
    SavedObject main, readout;
    py::object system;  // the system whose readout `readout` is (the commit replaces it)
    // A plain dict is copied only when it is first changed otherwise than by a new key (the
    // watcher is told before the change); new keys are noted, and taken out again to undo.
    std::vector<SavedRegistry> registries;
    std::vector<std::pair<py::object, py::object>> indices;     // (object, former _idx)
    std::vector<std::pair<py::object, py::object>> marks;       // (object, _marked before), in order
    bool copy_lost = false;  // a copy taken on a change could not be made

    // The main sequence's counts that no field shows: its changes, and whether it was added
    // to a sequence (the export completes it even then, see open_main).
    JSONexportable *main_part = nullptr;
    unsigned long long main_changes = 0;
    bool main_added = false;
    bool completed = false;  // the forced waits were added (see open_main)

    void save_main(py::handle seq) {
        main.save(seq, {"_name", "_idx", "_marked", "_hash_cache", "_content_cache"});
        main_part = exportable_of(seq);
        if (main_part) {
            main_changes = main_part->changes;
            main_added = main_part->added;
        }
    }

    // The main sequence's name as the script gave it.
    py::object main_name() const {
        for (const SavedField &f : main.fields) {
            if (utf8_text(f.name) == "_name") return f.value ? f.value : py::object(py::none());
        }
        return py::none();
    }

    // The export's own additions to the main sequence (the forced waits and their
    // synchronisation) are let through while they are made, also on a sequence that was
    // added elsewhere and is final for the script.
    void open_main() {
        completed = true;
        if (main_part) main_part->added = false;
    }
    void close_main() {
        if (main_part) main_part->added = main_added;
    }

    // The main sequence as the script left it, once the document holds what the export
    // made of it: only its number in the document and its mark stay. (Without the forced
    // waits, the export changed its name alone.)
    void restore_main(PutBack &steps) {
        if (completed) {
            main.restore(steps, {"_idx", "_marked", "_main_dict"});
        } else {
            main.restore(steps, {}, {"_name"});
        }
        put_main_part();
    }

    void put_main_part() {
        if (!main_part) return;
        main_part->changes = main_changes;
        main_part->added = main_added;
    }

    Undo() = default;
    Undo(const Undo &) = delete;
    Undo &operator=(const Undo &) = delete;
    ~Undo() { stop_watching(); }

    void save_registry(py::handle d) {
        if (PyDict_CheckExact(d.ptr()) && watcher() >= 0) {
            if (PyDict_Watch(g_registry_watcher, d.ptr()) == 0) {
                g_saving = this;
                registries.push_back(SavedRegistry{borrow(d.ptr()), py::object(), {}});
                return;
            }
            PyErr_Clear();
        }
        py::object copy = checked(PyDict_Check(d.ptr()) ? PyDict_Copy(d.ptr())
                                                        : PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), d.ptr()));
        registries.push_back(SavedRegistry{borrow(d.ptr()), copy, {}});
    }

    // The number of entries a registry held when the export began.
    static Py_ssize_t saved_size(const SavedRegistry &r) {
        if (r.copy) return PyDict_GET_SIZE(r.copy.ptr());
        return PyDict_GET_SIZE(r.reg.ptr()) - static_cast<Py_ssize_t>(r.added.size());
    }

    // Keeps `content` (a new dict holding what the registry holds now) as the registry's
    // copy, without the keys it gained: what it held when the export began.
    // (A key noted whose addition then failed is not there.)
    static void take_copy(SavedRegistry &r, PyObject *content) {
        py::object copy = py::reinterpret_steal<py::object>(content);
        for (const py::object &key : r.added) {
            PyObject *gone = nullptr;
            if (PyDict_Pop(copy.ptr(), key.ptr(), &gone) < 0) throw py::error_already_set();
            Py_XDECREF(gone);
        }
        r.added.clear();
        r.copy = std::move(copy);
    }

    // Told before a change of `d` (`key` the key it changes, if any).
    void before_change(PyDict_WatchEvent event, PyObject *d, PyObject *key) {
        for (SavedRegistry &r : registries) {
            if (r.reg.ptr() != d || r.copy) continue;
            PyObject *kept = PyErr_GetRaisedException();
            try {
                if (event == PyDict_EVENT_ADDED && key) {
                    r.added.push_back(borrow(key));
                } else {
                    PyObject *c = PyDict_Copy(d);
                    if (!c) throw py::error_already_set();
                    take_copy(r, c);
                }
            } catch (...) {
                copy_lost = true;
            }
            PyErr_Clear();
            PyErr_SetRaisedException(kept);
        }
    }

    void stop_watching() {
        if (g_saving != this) return;
        g_saving = nullptr;
        PyObject *kept = PyErr_GetRaisedException();
        for (SavedRegistry &r : registries) {
            if (PyDict_CheckExact(r.reg.ptr())) PyDict_Unwatch(g_registry_watcher, r.reg.ptr());
        }
        PyErr_Clear();
        PyErr_SetRaisedException(kept);
    }

    static int watcher() {
        if (g_registry_watcher == -1) {
            g_registry_watcher = PyDict_AddWatcher(copy_before_change);
            if (g_registry_watcher < 0) {
                PyErr_Clear();
                g_registry_watcher = -2;
            }
        }
        return g_registry_watcher;
    }

    // After a success: lets the records go.
    void drop() {
        stop_watching();
        indices.clear();
        marks.clear();
    }

    // Puts everything back, in the reverse order of the changes.
    void rollback(PutBack &steps) {
        stop_watching();
        readout.restore(steps);
        if (system) {
            steps.step([&] {
                if (attr_of(system, VSG_NAME("readout")).ptr() != readout.obj.ptr())
                    set_attr(system, VSG_NAME("readout"), readout.obj);
            });
        }
        for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
            steps.step([&] {
                if (it->second) py::setattr(it->first, "_marked", it->second);
                else py::delattr(it->first, "_marked");
            });
        }
        for (auto it = indices.rbegin(); it != indices.rend(); ++it)
            steps.step([&] { py::setattr(it->first, "_idx", it->second); });
        for (SavedRegistry &r : registries) {
            if (r.copy) {
                steps.step([&] {
                    r.reg.attr("clear")();
                    r.reg.attr("update")(r.copy);
                });
                continue;
            }
            // Only keys were added: taking them out leaves the others in their order.
            for (auto it = r.added.rbegin(); it != r.added.rend(); ++it) {
                steps.step([&] {
                    if (PyDict_DelItem(r.reg.ptr(), it->ptr()) < 0) throw py::error_already_set();
                });
            }
        }
        main.restore(steps);
        put_main_part();
    }
};

int copy_before_change(PyDict_WatchEvent event, PyObject *d, PyObject *key, PyObject *) {
    if (g_saving && event != PyDict_EVENT_DEALLOCATED) g_saving->before_change(event, d, key);
    return 0;
}

// Records every write of a `_marked` field while it lives.
class MarkRecorder {
  public:
    explicit MarkRecorder(std::vector<std::pair<py::object, py::object>> &log) {
        previous_ = observe_marks(&MarkRecorder::record, &log);
    }
    ~MarkRecorder() { observe_marks(previous_, nullptr); }
    MarkRecorder(const MarkRecorder &) = delete;
    MarkRecorder &operator=(const MarkRecorder &) = delete;

  private:
    static void record(void *log, py::handle obj, const py::object &before) {
        static_cast<std::vector<std::pair<py::object, py::object>> *>(log)->emplace_back(
            py::reinterpret_borrow<py::object>(obj), before);
    }
    MarkObserver previous_;
};

// The header's entry, read while `readout` is the system's readout (the readout whose
// lists the export built), which is then put back.
py::object header_entry(py::handle header, py::handle readout) {
    if (header.is_none()) return py::none();
    py::object system = global(VSG_NAME("system"));
    py::object current = attr_of(system, VSG_NAME("readout"));
    set_attr(system, VSG_NAME("readout"), readout);
    try {
        py::object entry = call0(header, VSG_NAME("to_json"));
        set_attr(system, VSG_NAME("readout"), current);
        return entry;
    } catch (...) {
        PutBack::after([&](PutBack &steps) { steps.step([&] { set_attr(system, VSG_NAME("readout"), current); }); });
    }
}

// A value of an entry with every exportable object in it replaced by its reference form as
// it is now; containers are copied only where something was replaced.
// A container is read from a copy of its items taken first, since the reference form of an
// item may run script code that changes the container.
py::object freeze_value(py::handle v, bool &changed) {
    PyObject *p = v.ptr();
    if (PyObject_TypeCheck(p, reinterpret_cast<PyTypeObject *>(exportable_type().ptr()))) {
        changed = true;
        return to_json_member_of(v);
    }
    bool is_tuple = PyTuple_CheckExact(p), is_list = PyList_CheckExact(p);
    if (is_tuple || is_list) {
        RecursionGuard guard(" while fixing the references of a document");
        py::object snapshot = is_tuple ? borrow(p) : checked(PyList_AsTuple(p));
        Py_ssize_t n = PyTuple_GET_SIZE(snapshot.ptr());
        py::list items(n);
        bool any = false;
        for (Py_ssize_t i = 0; i < n; ++i) items[i] = freeze_value(PyTuple_GET_ITEM(snapshot.ptr(), i), any);
        if (!any) return borrow(p);
        changed = true;
        return is_tuple ? checked(PyList_AsTuple(items.ptr())) : py::object(items);
    }
    if (PyDict_CheckExact(p)) {
        RecursionGuard guard(" while fixing the references of a document");
        py::object pairs = checked(PyDict_Items(p));
        py::dict out;
        bool any = false;
        for (py::handle pair : pairs) {
            PyObject *kv = pair.ptr();
            if (PyDict_SetItem(out.ptr(), PyTuple_GET_ITEM(kv, 0), freeze_value(PyTuple_GET_ITEM(kv, 1), any).ptr()) < 0)
                throw py::error_already_set();
        }
        if (!any) return borrow(p);
        changed = true;
        return out;
    }
    return borrow(p);
}

// The document with its references fixed as they are now. An export that files an object of
// an earlier document again gives it a new number; before it does, every remembered document
// is fixed so, and keeps the numbers it was built with.
py::object frozen_document(py::handle doc) {
    py::dict out;
    py::object pairs = checked(PyDict_Items(doc.ptr()));
    for (py::handle pair : pairs) {
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), value = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (!PyList_CheckExact(value.ptr())) {
            out[key] = value;
            continue;
        }
        bool unused = false;
        out[key] = freeze_value(value, unused);
    }
    return out;
}

// Fixes the references of every remembered document that still holds live ones.
void freeze_remembered() {
    PyObject *key, *state;
    Py_ssize_t pos = 0;
    std::vector<py::object> states;
    while (PyDict_Next(g_exports, &pos, &key, &state)) states.push_back(borrow(state));
    for (auto &st : states) {
        if (PyList_GET_ITEM(st.ptr(), 3) != Py_None) continue;
        py::object frozen = frozen_document(borrow(PyList_GET_ITEM(st.ptr(), 4)));
        if (PyList_SetItem(st.ptr(), 3, frozen.release().ptr()) < 0) throw py::error_already_set();
    }
}

// The document that the writers write: `doc`, or its fixed form when it has one (the
// families of `base`), with the header entry of `doc`.
py::object document_to_write(py::handle base, py::handle doc) {
    if (base.is_none()) return borrow(doc.ptr());
    py::object header_key = attr_of(global(VSG_NAME("Header")), VSG_NAME("typename"));
    py::object out = checked(PyDict_Copy(base.ptr()));
    PyObject *entry = PyDict_GetItemWithError(doc.ptr(), header_key.ptr());
    if (!entry && PyErr_Occurred()) throw py::error_already_set();
    out[header_key] = entry ? borrow(entry) : py::none();
    return out;
}

// Keeps, for the cached document `doc` of `seq`, the header it was built with, the readout
// whose lists it holds, its frozen form and the change counts of the sequences it reaches
// (a list of (sequence, count) pairs); dropped when `seq` goes.
// The state: [weakref to seq, header, readout, frozen form or None, doc, reached].
bool non_negative_int(py::handle v) {
    int r = PyObject_RichCompareBool(v.ptr(), py::int_(0).ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

void remember_export(py::handle seq, py::handle header, py::handle doc, py::handle readout, py::handle frozen,
                     py::handle reached) {
    py::object key = checked(PyLong_FromVoidPtr(seq.ptr()));
    py::dict exports = borrow(g_exports);
    if (exports.contains(key)) {
        py::list state = exports[key];
        state[1] = header;
        state[4] = doc;  // the same families under another header: their fixed form still holds
        if (!readout.is_none()) {
            // A new export of the sequence (its cache was dropped): numbers as they are now.
            state[2] = readout;
            state[3] = frozen;
            state[5] = reached;
        }
        return;
    }
    py::object forget = py::cpp_function([key](py::handle) {
        PyObject *gone = nullptr;
        if (PyDict_Pop(g_exports, key.ptr(), &gone) < 0) throw py::error_already_set();
        Py_XDECREF(gone);
    });
    py::object ref = checked(PyWeakref_NewRef(seq.ptr(), forget.ptr()));
    py::list state;
    state.append(ref);
    state.append(header);
    state.append(readout);
    state.append(frozen);
    state.append(doc);
    state.append(reached);
    exports[key] = state;
}

// The change count of a sequence (0 for an object without one).
unsigned long long changes_of(py::handle seq) {
    JSONexportable *p = exportable_of(seq);
    return p ? p->changes : 0;
}

// The change counts of the sequences that a document of `main` reaches: first that of
// `main` (held only through the state's weak reference, so that the state never keeps it
// alive), then (sequence, change count) for every other sequence among `objects`.
py::list change_counts(py::handle main, const std::vector<py::object> &objects) {
    py::list out;
    out.append(checked(PyLong_FromUnsignedLongLong(changes_of(main))));
    for (auto &obj : objects) {
        if (obj.ptr() == main.ptr()) continue;
        py::object count = checked(PyLong_FromUnsignedLongLong(changes_of(obj)));
        out.append(py::make_tuple(obj, count));
    }
    return out;
}

// The cached document `cached` of `seq` was made by an export, and a sequence that it
// reaches has changed since: the document no longer is what the sequence holds.
bool outdated(py::handle seq, py::handle cached) {
    py::object key = checked(PyLong_FromVoidPtr(seq.ptr()));
    PyObject *state = PyDict_GetItemWithError(g_exports, key.ptr());
    if (!state) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    if (PyList_GET_ITEM(state, 4) != cached.ptr()) return false;
    py::object reached = borrow(PyList_GET_ITEM(state, 5));
    if (!PyList_CheckExact(reached.ptr()) || PyList_GET_SIZE(reached.ptr()) == 0) return false;
    if (changes_of(seq) != PyLong_AsUnsignedLongLong(PyList_GET_ITEM(reached.ptr(), 0))) return true;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(reached.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(reached.ptr(), i);
        unsigned long long then = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(pair, 1));
        if (changes_of(PyTuple_GET_ITEM(pair, 0)) != then) return true;
    }
    return false;
}

py::str name_text(py::handle seq) {
    PyObject *name = PyObject_GetAttr(seq.ptr(), VSG_NAME("_name").ptr());
    if (!name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::str("?");
    }
    return py::str(py::reinterpret_steal<py::object>(name));
}

[[noreturn]] void refuse(const std::string &message) {
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    throw py::error_already_set();
}

// An export needs the system that the sequence's events were made on: built, and holding
// every channel that the sequence names.
void check_system(py::handle self) {
    py::object system = global(VSG_NAME("system"));
    if (!truth(attr_of(system, VSG_NAME("_built"))))
        refuse("Cannot export sequence '" + name_text(self).cast<std::string>() +
               "': the system is not built (build it with System().build() before making and exporting events)");
    Py_ssize_t count = py::len(attr_of(system, VSG_NAME("_idx_to_ch")));
    py::object channels = call0(attr_of(self, VSG_NAME("_ch_mask")), VSG_NAME("to_idx_list"));
    py::list missing;
    for (py::handle ch : channels) {
        int r = PyObject_RichCompareBool(ch.ptr(), py::int_(count).ptr(), Py_GE);
        if (r < 0) throw py::error_already_set();
        if (r) missing.append(ch);
    }
    if (py::len(missing) > 0)
        refuse("Cannot export sequence '" + name_text(self).cast<std::string>() + "': it uses channels " +
               py::str(missing).cast<std::string>() + " that the built system does not hold (channels 0 to " +
               std::to_string(count - 1) + "); the system was cleared or rebuilt after its events were made");
}

// The children list of a sequence as the export marked it.
struct Children {
    py::object seq, list;
    Py_ssize_t size;
    Children(py::object s, py::object l, Py_ssize_t n) : seq(std::move(s)), list(std::move(l)), size(n) {}
};

// Script code that the export runs (a content or a reference form) may have changed a
// children list directly: the document would then refer to what it does not hold.
void unchanged(const std::vector<Children> &walked) {
    for (const auto &c : walked) {
        PyObject *now = PyObject_GetAttr(c.seq.ptr(), VSG_NAME("_sequences").ptr());
        if (!now) throw py::error_already_set();
        bool same = now == c.list.ptr() && PySequence_Size(now) == c.size;
        Py_DECREF(now);
        if (!same)
            refuse("the children of sequence '" + name_text(c.seq).cast<std::string>() + "' changed during the export");
    }
}

using Commit = std::function<void(py::handle doc)>;

// The header that the cached document `cached` of `seq` was made with (None when no export
// of `seq` made it).
py::object header_of(py::handle seq, py::handle cached) {
    py::object key = checked(PyLong_FromVoidPtr(seq.ptr()));
    PyObject *state = PyDict_GetItemWithError(g_exports, key.ptr());
    if (!state) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    if (PyList_GET_ITEM(state, 4) != cached.ptr()) return py::none();
    return borrow(PyList_GET_ITEM(state, 1));
}

py::object cached_document(py::handle self, py::handle cached, py::handle header, const Commit &before_commit) {
    py::object key = checked(PyLong_FromVoidPtr(self.ptr()));
    PyObject *found = PyDict_GetItemWithError(g_exports, key.ptr());
    if (!found && PyErr_Occurred()) throw py::error_already_set();
    py::object state = found ? borrow(found) : py::object();
    if (!state || PyList_GET_ITEM(state.ptr(), 4) != cached.ptr()) {
        // A document that no export of this sequence made (a script set it): written as it is.
        if (before_commit) {
            check_document(cached);
            before_commit(cached);
        }
        return borrow(cached.ptr());
    }
    py::object doc = borrow(cached.ptr());
    py::object header_key = attr_of(global(VSG_NAME("Header")), VSG_NAME("typename"));
    if (PyList_GET_ITEM(state.ptr(), 1) != header.ptr()) {
        py::object readout = borrow(PyList_GET_ITEM(state.ptr(), 2));
        doc = checked(PyDict_Copy(cached.ptr()));
        doc[header_key] = header_entry(header, readout);
    }
    if (before_commit) {
        py::object frozen = borrow(PyList_GET_ITEM(state.ptr(), 3));
        py::object written = document_to_write(frozen, doc);
        check_document(written);
        before_commit(written);
    }
    if (doc.ptr() != cached.ptr()) {
        set_attr(self, VSG_NAME("_main_dict"), doc);
        remember_export(self, header, doc, py::none(), py::none(), py::none());
    }
    return doc;
}

// Whether the registry `instances` files `obj` itself under `idx` (a missing key is no).
bool files_at(py::handle instances, py::handle idx, py::handle obj) {
    if (PyDict_CheckExact(instances.ptr()) && PyLong_CheckExact(idx.ptr())) {
        // (An int key runs no code: the object found is compared by identity alone.)
        PyObject *held = PyDict_GetItemWithError(instances.ptr(), idx.ptr());
        if (!held && PyErr_Occurred()) throw py::error_already_set();
        return held == obj.ptr();
    }
    PyObject *held = PyObject_GetItem(instances.ptr(), idx.ptr());
    if (!held) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    bool is_held = held == obj.ptr();
    Py_XDECREF(held);
    return is_held;
}

// The numbers 0, 1, 2, ... as int objects, each made once: the families' numbers start
// again from 0 (or continue another family's), and the objects share them.
class Numbers {
  public:
    const py::object &at(Py_ssize_t i) {
        while (static_cast<Py_ssize_t>(made_.size()) <= i)
            made_.push_back(checked(PyLong_FromSsize_t(static_cast<Py_ssize_t>(made_.size()))));
        return made_[static_cast<std::size_t>(i)];
    }

  private:
    std::vector<py::object> made_;
};

// An object that an exact registry dict files, with its C++ fields.
struct Filed {
    PyObject *key, *obj;  // held by the registry
    JSONexportable *x;
};

// The objects that the registry `instances` files, in its order, when it is an exact dict and
// every object keeps _idx and _marked in the base's fields, set (_idx an int, _marked a bool),
// so that reading and writing them runs no code; false otherwise (`out` then is not to be used).
bool filed_objects(py::handle instances, std::vector<Filed> &out) {
    out.clear();
    PyObject *d = instances.ptr();
    if (!PyDict_CheckExact(d)) return false;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(d)));
    // (Nothing here runs other code: the registry keeps the objects.)
    PyObject *key, *obj;
    Py_ssize_t pos = 0;
    PyTypeObject *last = nullptr;
    bool base = false;
    while (PyDict_Next(d, &pos, &key, &obj)) {
        PyTypeObject *t = Py_TYPE(obj);
        if (t != last) {
            last = t;
            base = base_fields(t);
        }
        JSONexportable *x = base ? exportable_in(obj) : nullptr;
        if (!x || !x->idx || !PyLong_CheckExact(x->idx.ptr()) || !x->marked || !PyBool_Check(x->marked.ptr()))
            return false;
        out.push_back(Filed{key, obj, x});
    }
    return true;
}

// Files `obj`, held under `idx` until now, at the end of its family's registry `instances`
// with the next number of the objects' counter.
void file_anew(py::handle obj, py::object idx, py::handle instances, Undo &undo) {
    py::handle counter_owner = exportable_type();
    py::object next = checked(PyNumber_Add(
        attr_of(counter_owner, VSG_NAME("_global_instance_counter")).ptr(), py::int_(1).ptr()));
    set_attr(counter_owner, VSG_NAME("_global_instance_counter"), next);
    undo.indices.emplace_back(borrow(obj.ptr()), std::move(idx));
    write_idx(obj, next);
    if (PyObject_SetItem(instances.ptr(), next.ptr(), obj.ptr()) < 0) throw py::error_already_set();
}

// The package's own functions that the commit tells from a script's (strong references,
// taken while the package is imported, before any script code): the function that the
// exportable base's class method clear binds (it empties the class's two registries), and
// the system's clear_readout.
PyObject *g_own_clear_fn = nullptr;
PyObject *g_own_clear_readout_fn = nullptr;

// Whether `bound`, what an attribute lookup on `self` gave, is the package's own function `fn`
// bound to `self`.
bool own_method(py::handle bound, PyObject *fn, py::handle self) {
    return fn && PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == fn &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

// Every readout channel that a fork of the document names in a condition is one that the
// system's readout declares (its index among the indices of the readout channels declared):
// a reference of the document resolves to something the system holds. A fork that names
// another one is refused.
void check_fork_conditions(const std::vector<py::object> &sequences, py::handle readout) {
    py::object fork_cls;
    py::object declared;  // the readout channels declared, looked at when the first fork is met
    py::object indices;   // their indices
    for (const py::object &seq : sequences) {
        if (!fork_cls) fork_cls = import("velmarin_sequence_generator.sequence.conditional").attr("ConditionalSequence");
        if (!instance_of(seq, fork_cls)) continue;
        if (!declared) {
            declared = checked(PySequence_List(call0(attr_of(readout, VSG_NAME("readout_channels")), VSG_NAME("values")).ptr()));
            indices = py::list();
            for (py::handle ch : declared) indices.attr("append")(attr_of(ch, VSG_NAME("_index")));
        }
        py::object conditions = checked(PySequence_Tuple(attr_of(seq, VSG_NAME("_conditions")).ptr()));
        for (py::handle condition : conditions) {
            PyObject *named = PyObject_GetItem(condition.ptr(), VSG_NAME("readout_channel").ptr());
            if (!named) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
                    throw py::error_already_set();
                PyErr_Clear();
                PyErr_SetString(PyExc_ValueError,
                                ("Fork " + utf8_text(py::repr(attr_of(seq, VSG_NAME("_name")))) +
                                 " has a condition that names no readout channel: " + utf8_text(py::repr(condition)) +
                                 " (a condition is a dictionary with the keys \"readout_channel\" and \"state\")")
                                    .c_str());
                throw py::error_already_set();
            }
            py::object channel = py::reinterpret_steal<py::object>(named);
            int found = PySequence_Contains(indices.ptr(), channel.ptr());
            if (found < 0) throw py::error_already_set();
            if (found) continue;
            std::string known;
            for (py::handle ch : declared) {
                known += (known.empty() ? "" : ", ") + utf8_text(py::str(attr_of(ch, VSG_NAME("_index")))) + " (" +
                         utf8_text(py::repr(attr_of(ch, VSG_NAME("_name")))) + ")";
            }
            PyErr_SetString(PyExc_ValueError,
                            ("Fork " + utf8_text(py::repr(attr_of(seq, VSG_NAME("_name")))) +
                             " has a condition on readout channel " + utf8_text(py::repr(channel)) +
                             ", which the system's readout does not declare (declared readout channels: " +
                             (known.empty() ? std::string("none") : known) +
                             "). Declare it with System().readout.create_readout_channel(...) before the export, or "
                             "name a declared one.")
                                .c_str());
            throw py::error_already_set();
        }
    }
}

// A decimal text of a number of nanoseconds, as a script would write it.
std::string ns_text(py::handle value) {
    py::object number = checked(PyNumber_Float(value.ptr()));
    double v = PyFloat_AsDouble(number.ptr());
    if (std::isfinite(v) && v == std::nearbyint(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
    return utf8_text(py::repr(number));
}

// The script's name of a sequence as a variable of the suggested line: the name when it is
// one a variable can have, else "seq".
std::string variable_for(py::handle name) {
    if (PyUnicode_Check(name.ptr()) && truth(call0(name, VSG_NAME("isidentifier")))) return utf8_text(name);
    return "seq";
}

// The forced wait on the digital I/O channel `ch` (minimum edge time `edge` ns) was refused by
// the main sequence's += (`e`): raises ValueError saying why and what the script can do, with
// the refusal as its cause. Returns for any other refusal (it then passes unchanged).
void refuse_forced_wait(py::error_already_set &e, py::handle main, py::handle name, py::handle ch, py::handle edge) {
    py::object mask = attr_of(main, VSG_NAME("_ch_mask"));
    py::object with_dio = checked(PyNumber_Or(mask.ptr(), ch.ptr()));
    std::string quoted = utf8_text(py::repr(name));
    std::string channel = utf8_text(py::str(call0(ch, VSG_NAME("to_idx_list"))[py::int_(0)]));
    std::string suggested_mask = "ChannelMask(" + utf8_text(py::str(call0(with_dio, VSG_NAME("to_idx_list")))) + ")";
    std::string edge_ns = ns_text(edge);
    std::string lead = "The export adds a wait of " + edge_ns + " ns on the digital I/O channel " + channel +
                       " to a sequence that uses no digital I/O hardware, as the document needs one. ";
    bool locked = truth(attr_of(main, VSG_NAME("_lock_channel_mask"))) &&
                  !truth(checked(PyObject_CallMethodOneArg(mask.ptr(), VSG_NAME("contains").ptr(), ch.ptr())));
    if (locked) {
        // The fork rule's refusal, with what makes the export work after it.
        std::string message = utf8_text(py::str(e.value())) + "\n" + lead +
                              "A sequence that holds a fork takes no channel outside the fork: to export sequence " +
                              quoted + ", make it, its fork and the fork's paths with a digital I/O channel, e.g. with "
                              "the channel mask " + suggested_mask + ".";
        py::raise_from(e, PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }
    py::object system = global(VSG_NAME("system"));
    py::object clock = attr_of(attr_of(main, VSG_NAME("_last_sync_time")), VSG_NAME("_time"));
    py::object entry = first_sync_entry(clock, system);
    if (!entry) return;
    py::object np = global(VSG_NAME("np"));
    py::object missing = np.attr("max")(checked(PyNumber_Subtract(edge.ptr(), entry.ptr())));
    if (!truth(checked(PyObject_RichCompare(missing.ptr(), py::int_(0).ptr(), Py_GT)))) return;
    std::string since = ns_text(np.attr("min")(entry));
    std::string line = variable_for(name) + ".advance_time(Time(" + ns_text(missing) + ", Units.ns))";
    std::string message = lead + "That channel can join the sequence only after it has run the channel's minimum "
                          "edge time of " + edge_ns + " ns, and sequence " + quoted + " has run " + since +
                          " ns at its last synchronisation. To export it, let it run longer first, e.g. " + line +
                          ", or make it with a digital I/O channel, e.g. with the channel mask " + suggested_mask + ".";
    py::raise_from(e, PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

py::object build_document(py::handle self, py::handle given, const Commit &before_commit) {
    py::object cached = attr_of(self, VSG_NAME("_main_dict"));
    // A header that is given is the header written; without one, the document keeps the
    // header of the one made before it.
    py::object header = given.is_none() && !cached.is_none() ? header_of(self, cached) : borrow(given.ptr());
    // A document serves while what it was made from is unchanged; else it is made afresh
    // (the earlier document's objects are filed again, as for any sequence that shares them).
    if (!cached.is_none() && !outdated(self, cached)) return cached_document(self, cached, header, before_commit);

    py::object logger = global(VSG_NAME("logger"));
    py::object system = global(VSG_NAME("system"));
    std::vector<py::object> types = families();
    Undo undo;
    undo.save_main(self);
    for (auto &cls : types) {
        undo.save_registry(attr_of(cls, VSG_NAME("_instances")));
        undo.save_registry(attr_of(cls, VSG_NAME("_instance_dict")));
    }
    PutBack finished;  // the main sequence put back once the export is done
    py::object result;
    try {
        py::object main = borrow(self.ptr());
        set_attr(main, VSG_NAME("_name"), py::str("main"));

        if (!truth(attr_of(main, VSG_NAME("_synced")))) {
            py::object record = checked(PyObject_CallMethodOneArg(main.ptr(), VSG_NAME("get_sync").ptr(),
                                                                  attr_of(main, VSG_NAME("_ch_mask")).ptr()));
            py::object result = call0(record, VSG_NAME("get_sync"));
            if (!truth(result[py::int_(0)]))
                VSG_LOG(logger, WARNING, "get_main_dict", py::str("Main Sequences is not synced!"));
        }

        // The document must name a digital I/O channel: without one, every DIO hardware
        // of the system gets a wait of its minimum edge time. The waits and the
        // synchronisation they bring are made on the sequence itself, also on one that was
        // added elsewhere (the export changes it only for as long as it makes the document:
        // see restore_main).
        py::object dio = global(VSG_NAME("DIOHardware"));
        bool uses_dio = false;
        py::object hws = checked(PyObject_CallMethodOneArg(system.ptr(), VSG_NAME("get_hw_from_ch_mask").ptr(),
                                                           attr_of(main, VSG_NAME("_ch_mask")).ptr()));
        for (py::handle hw : hws) {
            if (is_instance(hw, dio)) {
                uses_dio = true;
                break;
            }
        }
        if (!uses_dio) {
            VSG_LOG(logger, WARNING, "get_main_dict",
                    py::str("Warning: Main Sequences generated without DIOHardware, automatically adding wait."));
            undo.open_main();
            py::object all_dio = checked(PyObject_CallMethodOneArg(system.ptr(), VSG_NAME("get_hw_by_type").ptr(), dio.ptr()));
            for (py::handle hw : all_dio) {
                py::object ch = call0(hw, VSG_NAME("channel"));
                py::object ns = attr_of(global(VSG_NAME("Units")), VSG_NAME("ns"));
                py::object edge = checked(PyObject_CallMethodOneArg(hw.ptr(), VSG_NAME("get_min_edge_time").ptr(), ns.ptr()));
                py::object time = global(VSG_NAME("Time"))(edge, ns);
                py::object wait = global(VSG_NAME("Wait"))(py::str("Force DIOHardware"), ch, time);
                try {
                    main = checked(PyNumber_InPlaceAdd(main.ptr(), wait.ptr()));
                } catch (py::error_already_set &e) {
                    if (e.matches(PyExc_ValueError)) refuse_forced_wait(e, main, undo.main_name(), ch, edge);
                    throw;
                }
            }
            call0(main, VSG_NAME("sync"));
            undo.close_main();
        }

        // From here on the export walks the sequences: changing one would leave the document
        // with entries that refer to what it no longer holds.
        g_walking = true;
        call0(main, VSG_NAME("register"));

        // Marking the main sequence reaches everything that its document refers to. The
        // marks it writes are recorded, to find those objects and to take the marks back if
        // the export fails.
        {
            // About one mark per object filed now (each in two registries), with room for objects
            // marked more than once (a guess for the list's room, nothing more).
            std::size_t filed_count = 0;
            for (const auto &r : undo.registries) {
                filed_count += PyDict_Check(r.reg.ptr()) ? static_cast<std::size_t>(PyDict_GET_SIZE(r.reg.ptr()))
                                                         : static_cast<std::size_t>(Undo::saved_size(r));
            }
            undo.marks.reserve(filed_count / 2 + filed_count / 8 + 64);
            MarkRecorder recorder(undo.marks);
            call0(main, VSG_NAME("mark"));
        }

        // Every object that marking reached gets an entry in this document: one that no
        // registry holds (filed in an earlier export, or the main sequence when an equal
        // sequence was filed before it) is filed again at the end of its family.
        AddressSet seen(undo.marks.size());
        struct ClassFacts {
            PyTypeObject *type;
            bool is_sequence;
            py::object instances;  // the class's _instances
            bool base_fields;      // _idx and _marked are the base's fields
        };
        std::vector<ClassFacts> classes;  // of the objects reached (a handful)
        std::vector<py::object> sequences;                          // the sequences reached
        std::vector<Children> walked;                               // and their children as marked
        py::object sequence_cls = global(VSG_NAME("Sequence"));
        bool frozen_others = false;
        for (std::size_t i = 0; i < undo.marks.size(); ++i) {
            const py::object &obj = undo.marks[i].first;  // the recorder has stopped: the list stays
            if (!seen.insert(obj.ptr())) continue;
            ClassFacts *facts = nullptr;
            for (ClassFacts &c : classes) {
                if (c.type == Py_TYPE(obj.ptr())) {
                    facts = &c;
                    break;
                }
            }
            if (!facts) {
                // Nothing here runs script code: a class's facts hold for the whole walk.
                classes.push_back(ClassFacts{Py_TYPE(obj.ptr()), instance_of(obj, sequence_cls), py::object(),
                                             base_fields(Py_TYPE(obj.ptr()))});
                facts = &classes.back();
            }
            if (facts->is_sequence) {
                sequences.push_back(obj);
                py::object children = attr_of(obj, VSG_NAME("_sequences"));
                walked.emplace_back(obj, children, py::len(children));
            }
            if (!facts->instances)
                facts->instances = attr_of(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())), VSG_NAME("_instances"));
            const py::object &instances = facts->instances;
            JSONexportable *x = facts->base_fields ? exportable_in(obj) : nullptr;
            py::object idx = x && x->idx ? x->idx : read_idx(obj);
            if (files_at(instances, idx, obj)) continue;
            if (!frozen_others && non_negative_int(idx)) {
                freeze_remembered();
                frozen_others = true;
            }
            file_anew(obj, idx, instances, undo);
        }

        check_fork_conditions(sequences, attr_of(system, VSG_NAME("readout")));

        // The main sequence is the last entry of its family, also when objects of an earlier
        // document were filed again after it (a re-export after a change of the sequence).
        {
            py::object instances = attr_of(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())), VSG_NAME("_instances"));
            py::object last_key = checked(PyIter_Next(checked(PyObject_GetIter(
                checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyReversed_Type), instances.ptr())).ptr())).ptr()));
            py::object last = checked(PyObject_GetItem(instances.ptr(), last_key.ptr()));
            if (last.ptr() != self.ptr()) {
                py::object idx = attr_of(self, VSG_NAME("_idx"));
                if (files_at(instances, idx, self) && PyObject_DelItem(instances.ptr(), idx.ptr()) < 0) throw py::error_already_set();
                file_anew(self, idx, instances, undo);
            }
        }

        // Clean-up of what nothing marked, then the numbers of the survivors.
        long removed = 0;
        Numbers numbers;
        std::vector<Filed> filed;
        {
            // Room for the former numbers of every filed object at once, rather than growing
            // the list family by family (each growth moves what it holds).
            std::size_t total = undo.indices.size();
            for (auto &cls : types) {
                py::object instances = attr_of(cls, VSG_NAME("_instances"));
                if (PyDict_CheckExact(instances.ptr())) total += static_cast<std::size_t>(PyDict_GET_SIZE(instances.ptr()));
            }
            undo.indices.reserve(total);
        }
        for (auto &cls : types) {
            py::object instances = attr_of(cls, VSG_NAME("_instances"));
            py::object typename_ = attr_of(cls, VSG_NAME("typename"));
            std::vector<py::object> keys;
            bool direct = filed_objects(instances, filed);
            if (direct) {
                for (const Filed &f : filed) {
                    if (f.x->marked.ptr() == Py_False) keys.push_back(borrow(f.key));
                }
            } else {
                py::object items = call0(instances, VSG_NAME("items"));
                for (py::handle item : items) {
                    py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
                    if (!truth(read_marked(kv[1]))) keys.push_back(kv[0]);
                }
            }
            for (auto &key : keys) {
                ++removed;
                py::object obj = instances.attr("pop")(key);
                if (log_enabled(logger, DEBUG)) {
                    py::object name = attr_of(obj, VSG_NAME("_name"));
                    VSG_LOG(logger, DEBUG, "get_main_dict", py::str("cleaning up %s %s %s"), typename_, name, obj);
                }
            }
            if (!keys.empty()) direct = filed_objects(instances, filed);
            if (direct) {
                // Nothing here runs code of a script: the fields are written in place.
                undo.indices.reserve(undo.indices.size() + filed.size());
                Py_ssize_t pos = 0;
                for (const Filed &f : filed) {
                    py::object number = numbers.at(pos++);
                    undo.indices.emplace_back(borrow(f.obj), std::exchange(f.x->idx, std::move(number)));
                }
                continue;
            }
            Py_ssize_t pos = 0;
            for (py::handle obj : call0(instances, VSG_NAME("values"))) {
                undo.indices.emplace_back(borrow(obj.ptr()), read_idx(obj));
                write_idx(obj, numbers.at(pos++));
            }
        }
        VSG_LOG(logger, INFO, "get_main_dict", py::str("Garbage collection complete, deleted %d instances"),
                py::int_(removed));
        py::object threshold = global(VSG_NAME("garbage_collection_warning_threshold"));
        if (truth(checked(PyObject_RichCompare(py::int_(removed).ptr(), threshold.ptr(), Py_GT)))) {
            VSG_LOG(logger, INFO, "get_main_dict",
                    py::str("Found over %s unused instances,consider conditional creation of sequences to decrease "
                            "build time!"),
                    threshold);
        }

        // Spline parameters continue the numbers of their plain family, sequences those of events.
        for (int f = 0; f < kFamilyCount; ++f) {
            if (kContinues[f] < 0) continue;
            Py_ssize_t offset = py::len(attr_of(types[kContinues[f]], VSG_NAME("_instances")));
            Py_ssize_t pos = 0;
            py::object instances = attr_of(types[f], VSG_NAME("_instances"));
            if (filed_objects(instances, filed)) {
                for (const Filed &f : filed) f.x->idx = numbers.at(offset + pos++);
                continue;
            }
            for (py::handle obj : call0(instances, VSG_NAME("values"))) {
                write_idx(obj, numbers.at(offset + pos++));
            }
        }

        // The readout events record the channels they use in the readout, which then
        // builds its lists; all of it is taken back if the export fails.
        py::object readout = attr_of(system, VSG_NAME("readout"));
        undo.readout.save(readout);
        undo.system = system;

        // PyErr_CheckSignals every kTurnEvery entries, as the interpreter checks between
        // instructions: a signal's handler runs (its error fails the export, which puts
        // everything back). It may run script code.
        constexpr int kTurnEvery = 256;
        int until_turn = kTurnEvery;
        auto turn = [&until_turn](auto &b) {
            if (--until_turn > 0) return;
            until_turn = kTurnEvery;
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            b.forget();
        };

        py::dict doc;
        py::object header_key = attr_of(global(VSG_NAME("Header")), VSG_NAME("typename"));
        doc[header_key] = py::none();
        auto make_entries = [&](EntryBuilder &builder) {
          for (auto &cls : types) {
            py::object instances = attr_of(cls, VSG_NAME("_instances"));
            py::object entries;
            if (PyDict_CheckExact(instances.ptr())) {
                // The registry walked in place, as its own iterator walks it: an entry whose
                // making changes the registry's size stops the walk with the iterator's error.
                Py_ssize_t n = PyDict_GET_SIZE(instances.ptr());
                entries = py::list();
                PyObject *key, *value;
                Py_ssize_t pos = 0;
                while (PyDict_Next(instances.ptr(), &pos, &key, &value)) {
                    py::object obj = borrow(value);
                    py::object entry = builder.entry(obj);
                    if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw py::error_already_set();
                    turn(builder);
                    if (PyDict_GET_SIZE(instances.ptr()) != n) {
                        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                        throw py::error_already_set();
                    }
                }
            } else {
                entries = py::list();
                for (py::handle obj : call0(instances, VSG_NAME("values"))) {
                    py::object entry = builder.entry(obj);
                    if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw py::error_already_set();
                    turn(builder);
                }
            }
            py::object key = attr_of(cls, VSG_NAME("typename"));
            doc[key] = entries;
          }
        };
        {
            // No collection runs while the entries are made (the garbage collector as the
            // script had it is restored after, whichever way the loop ends): the entries are
            // new objects that the document keeps, and each young collection would walk them
            // again as they pile up. The collection they schedule runs once, after the loop.
            struct CollectionsHeld {
                int enabled = PyGC_Disable();
                ~CollectionsHeld() {
                    if (enabled) PyGC_Enable();
                }
            } held;
            EntryBuilder builder;
            make_entries(builder);
        }
        call0(readout, VSG_NAME("build_name_index_lists"));
        call0(readout, VSG_NAME("check"));
        if (!header.is_none()) doc[header_key] = call0(header, VSG_NAME("to_json"));

        unchanged(walked);
        if (before_commit) {
            check_document(doc);
            before_commit(doc);
        }
        unchanged(walked);

        // The registries are emptied, the readout replaced, the document kept. Where every
        // family's clear is the base's own on plain dicts and the readout is replaced by the
        // system's own method, no script code runs in between, and emptying the registries
        // cannot fail: it comes last, after every step that can, so that the undo record
        // never copies them (it stops following them first). Otherwise the classes' clears
        // run first, in the families' order, and the record copies each registry that a
        // clear changes.
        py::object clear_readout = attr_of(system, VSG_NAME("clear_readout"));
        std::vector<py::object> own_registries;
        for (auto &cls : types) {
            py::object clear = attr_of(cls, VSG_NAME("clear"));
            py::object instances = attr_of(cls, VSG_NAME("_instances"));
            py::object instance_dict = attr_of(cls, VSG_NAME("_instance_dict"));
            if (!own_method(clear, g_own_clear_fn, cls) || !own_method(clear_readout, g_own_clear_readout_fn, system) ||
                !PyDict_CheckExact(instances.ptr()) || !PyDict_CheckExact(instance_dict.ptr())) {
                own_registries.clear();
                break;
            }
            own_registries.push_back(std::move(instances));
            own_registries.push_back(std::move(instance_dict));
        }
        if (own_registries.empty()) {
            for (auto &cls : types) call0(cls, VSG_NAME("clear"));
        }
        checked(PyObject_CallNoArgs(clear_readout.ptr()));
        set_attr(self, VSG_NAME("_main_dict"), doc);
        undo.put_main_part();  // (the change count that the document is kept with)
        remember_export(self, header, doc, readout, py::none(), change_counts(self, sequences));
        if (!own_registries.empty()) {
            undo.stop_watching();
            for (const py::object &registry : own_registries) PyDict_Clear(registry.ptr());
        }
        // (Once no registry files the main sequence under the content it had for the export.)
        undo.restore_main(finished);
        undo.drop();
        result = std::move(doc);
    } catch (...) {
        PutBack::after([&](PutBack &steps) { undo.rollback(steps); });
    }
    // An interrupt that arrived while the main sequence was put back, once the export is done.
    finished.raise_interrupt();
    return result;
}

// The export of the main sequence `self`, whole or not at all, atomic with respect to other
// threads. An export started from script code that an export runs (an override of mark or
// to_json) is refused: it would empty the registries under the outer one.
py::object export_main(py::handle self, py::handle header, const Commit &before_commit) {
    SharedLockGuard lock;
    if (g_exporting)
        refuse("Cannot export sequence '" + name_text(self).cast<std::string>() +
               "' while another export is in progress (an export was started from code that an export runs)");
    struct Running {
        Running() { g_exporting = true; }
        ~Running() { g_exporting = g_walking = false; }
    } running;
    check_system(self);
    return build_document(self, header, before_commit);
}

// ---- bindings ---------------------------------------------------------------------------

void keep(PyObject *&slot, py::handle value) {
    PyObject *old = std::exchange(slot, py::reinterpret_borrow<py::object>(value).release().ptr());
    Py_XDECREF(old);
}

}  // namespace

void note_sequence_change(py::handle seq) {
    if (g_walking)
        refuse("Sequence '" + name_text(seq).cast<std::string>() +
               "' cannot be changed while a sequence is being exported");
    if (JSONexportable *p = exportable_of(seq)) ++p->changes;
}

void bind_convert_to_json_member(py::module_ m) {
    keep(g_globals, m.attr("__dict__"));
    if (!g_exports) g_exports = py::dict().release().ptr();
    keep(g_numpy, import("numpy"));
    keep(g_ndarray, import("numpy").attr("ndarray"));
    remember_mask_member();
    if (!g_parameter_keys_fn) {
        // The module runs while the package is imported, before any script code.
        auto *parameter = reinterpret_cast<PyTypeObject *>(exportable_parameter_class().ptr());
        g_parameter_keys_fn = lookup_in_type(parameter, VSG_NAME("content_k").ptr()).release().ptr();
        g_parameter_values_fn = lookup_in_type(parameter, VSG_NAME("content_v").ptr()).release().ptr();
        py::object clear = lookup_in_type(reinterpret_cast<PyTypeObject *>(exportable_type().ptr()), VSG_NAME("clear").ptr());
        g_own_clear_fn = py::getattr(clear, "__func__").release().ptr();
        g_own_clear_readout_fn = lookup_in_type(Py_TYPE(m.attr("system").ptr()), VSG_NAME("clear_readout").ptr()).release().ptr();
    }
    py::object fn = def_function(m, "convert_to_json_member", [](py::handle o) { return convert(o); }, py::arg("o"));
    keep(g_convert, fn);
    if (!g_hook) {
        // Called by the serialisers for every value they do not write themselves: a plain
        // one-argument C function, without any binding layer between.
        static PyMethodDef hook_def = {
            "convert_to_json_member",
            [](PyObject *, PyObject *o) -> PyObject * {
                try {
                    return write_hook(o).release().ptr();
                } catch (...) {
                    return translate_exception();
                }
            },
            METH_O, nullptr};
        g_hook = checked(PyCFunction_New(&hook_def, nullptr)).release().ptr();
    }
}

void bind_export_methods(py::module_ m, py::handle cls) {
    def_method(
        cls, "get_main_dict", {{"header", "Header | None"}, {"return", "dict"}}, [](py::handle self, py::handle header) { return export_main(self, header, nullptr); },
        py::arg("header") = py::none());
    def_method(
        cls, "save_to_json_file", {{"fname", "str"}, {"header", "Header | None"}, {"return", "None"}},
        [](py::handle self, py::handle fname, py::handle header) {
            export_main(self, header, [&](py::handle doc) { replace_file(fname, json_bytes(doc, true)); });
        },
        py::arg("fname"), py::arg("header") = py::none());
    def_method(
        cls, "save_to_msgpack_file", {{"fname", "str"}, {"header", "Header"}, {"return", "None"}},
        [](py::handle self, py::handle fname, py::handle header) {
            export_main(self, header, [&](py::handle doc) { replace_file(fname, msgpack_bytes(doc)); });
        },
        py::arg("fname"), py::arg("header"));
    def_method(
        cls, "get_json_string", {{"header", "Header | None"}, {"indent", "bool"}, {"return", "str"}},
        [](py::handle self, py::handle header, py::handle indent) {
            py::object data;
            bool indented = truth(indent);
            export_main(self, header, [&](py::handle doc) { data = json_bytes(doc, indented); });
            return checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(data.ptr()), PyBytes_GET_SIZE(data.ptr()),
                                                nullptr));
        },
        py::arg("header"), py::arg("indent") = false);
}

}  // namespace vsg
