// velmarin_sequence_generator.hardware.channel: channel masks, the value type that
// names a set of global channel numbers.
//
// `ChannelMask` is a plain class made with type() and `__slots__ = ("_channels",)`,
// so an instance is a small C struct: the object header and one pointer to its set.
// Masks are made and combined for every event and sequence, so the methods are C
// functions with the host's fast calling convention, installed as method descriptors
// (the class's operator slots then dispatch to them like to Python methods). For an
// object whose type is exactly ChannelMask the code reads and writes the slot
// directly; any other object goes through attribute access, as a Python method would.
#include "velmarin_sequence_generator/hardware/channel.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "support/arguments.hpp"
#include "support/interop.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

constexpr const char *kModule = "velmarin_sequence_generator.hardware.channel";

// The classes of the module as last built, with their slot offsets. Their references
// are leaked on purpose, so the raw pointers stay valid for the life of the process.
struct ChannelState {
    PyTypeObject *mask_type = nullptr;
    Py_ssize_t channels_offset = 0;
    PyTypeObject *iter_type = nullptr;
    Py_ssize_t iter_mask_offset = 0;
    Py_ssize_t iter_items_offset = 0;
    PyObject *default_channels = nullptr;  // the one default of ChannelMask.__init__
};
ChannelState state;

// ---------------------------------------------------------------------------------
// Slots and calls

// Byte offset of a slot that `__slots__` made in a class made with type().
Py_ssize_t slot_offset(py::handle cls, const char *name) {
    py::object descr = cls.attr("__dict__")[name];
    if (!Py_IS_TYPE(descr.ptr(), &PyMemberDescr_Type)) throw py::type_error(std::string("no slot ") + name);
    PyMemberDef *def = reinterpret_cast<PyMemberDescrObject *>(descr.ptr())->d_member;
    if (def->type != Py_T_OBJECT_EX) throw py::type_error(std::string("no object slot ") + name);
    return def->offset;
}

PyObject *&slot(PyObject *obj, Py_ssize_t offset) {
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + offset);
}

void no_args(const char *qualname, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs == 0 && !kwnames) return;
    bind_args(qualname, {}, {}, args, nargs, kwnames, nullptr);
}

PyObject *one_arg(const char *qualname, const char *name, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames) {
    if (nargs == 1 && !kwnames) return args[0];
    PyObject *out[1];
    bind_args(qualname, {name}, {}, args, nargs, kwnames, out);
    return out[0];
}

// ---------------------------------------------------------------------------------
// The mask's set

void ensure_loaded() {
    if (!state.mask_type) import(kModule);
}

bool is_exact_mask(PyObject *obj) { return Py_TYPE(obj) == state.mask_type; }

// obj._channels
py::object channels_of(PyObject *obj) {
    if (is_exact_mask(obj)) {
        if (PyObject *ch = slot(obj, state.channels_offset)) return py::reinterpret_borrow<py::object>(ch);
    }
    return checked(PyObject_GetAttrString(obj, "_channels"));
}

// obj._channels = value
void set_channels(PyObject *obj, py::object value) {
    if (is_exact_mask(obj)) {
        Py_XSETREF(slot(obj, state.channels_offset), value.release().ptr());
        return;
    }
    if (PyObject_SetAttrString(obj, "_channels", value.ptr()) < 0) throw py::error_already_set();
}

py::object new_set(PyObject *iterable) { return checked(PySet_New(iterable)); }

// A new ChannelMask holding `channels`: what ChannelMask(channels) gives when
// `channels` is a set that nobody else holds; anything else is copied into a new set.
py::object adopt(py::object channels) {
    if (!PySet_CheckExact(channels.ptr()) || Py_REFCNT(channels.ptr()) != 1) channels = new_set(channels.ptr());
    PyTypeObject *type = state.mask_type;
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj) throw py::error_already_set();
    slot(obj, state.channels_offset) = channels.release().ptr();
    return py::reinterpret_steal<py::object>(obj);
}

py::object single(PyObject *channel) {
    py::object s = checked(PySet_New(nullptr));
    if (PySet_Add(s.ptr(), channel) < 0) throw py::error_already_set();
    return adopt(std::move(s));
}

Py_ssize_t length(const py::object &obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

py::object as_bool(bool b) { return py::bool_(b); }

// ---------------------------------------------------------------------------------
// ChannelMask's methods, in the order of the class

#define VSG_FASTCALL(fn) PyObject *fn(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)

// channels: any iterable; its members become the mask's own new set. The default is
// one empty list made with the class and only ever read.
VSG_FASTCALL(mask_init) {
    return guarded([&] {
        PyObject *channels;
        if (nargs == 1 && !kwnames) {
            channels = args[0];
        } else {
            bind_args("ChannelMask.__init__", {"channels"}, {state.default_channels}, args, nargs, kwnames,
                      &channels);
        }
        set_channels(self, new_set(channels));
        return py::none();
    });
}

VSG_FASTCALL(mask_hash) {
    return guarded([&] {
        no_args("ChannelMask.__hash__", args, nargs, kwnames);
        py::object frozen = checked(PyFrozenSet_New(channels_of(self).ptr()));
        return py::int_(py::hash(frozen));
    });
}

// The channel numbers, sorted ascending, in a new list.
VSG_FASTCALL(mask_to_idx_list) {
    return guarded([&] {
        no_args("ChannelMask.to_idx_list", args, nargs, kwnames);
        py::object numbers = checked(PySequence_List(channels_of(self).ptr()));
        if (PyList_Sort(numbers.ptr()) < 0) throw py::error_already_set();
        return numbers;
    });
}

VSG_FASTCALL(mask_is_single_channel) {
    return guarded([&] {
        no_args("ChannelMask.is_single_channel", args, nargs, kwnames);
        return as_bool(length(channels_of(self)) == 1);
    });
}

// Whether `other` is a subset of this mask. `other` is not type-tested.
VSG_FASTCALL(mask_contains) {
    return guarded([&] {
        PyObject *other = one_arg("ChannelMask.contains", "other", args, nargs, kwnames);
        py::object own = channels_of(self);
        return checked(PyObject_RichCompare(channels_of(other).ptr(), own.ptr(), Py_LE));
    });
}

// The combining operators read `other._channels` without a type test (a foreign
// operand raises AttributeError rather than handing over) and give a new mask.
template <PyObject *(*Op)(PyObject *, PyObject *)>
PyObject *combine(const char *qualname, PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guarded([&] {
        PyObject *other = one_arg(qualname, "other", args, nargs, kwnames);
        py::object own = channels_of(self);
        return adopt(checked(Op(own.ptr(), channels_of(other).ptr())));
    });
}

VSG_FASTCALL(mask_or) { return combine<PyNumber_Or>("ChannelMask.__or__", self, args, nargs, kwnames); }

// False for anything that is not a mask (subclasses are masks); else the sets compared.
VSG_FASTCALL(mask_eq) {
    return guarded([&]() -> py::object {
        PyObject *other = one_arg("ChannelMask.__eq__", "other", args, nargs, kwnames);
        int is_mask = PyObject_IsInstance(other, reinterpret_cast<PyObject *>(state.mask_type));
        if (is_mask < 0) throw py::error_already_set();
        if (!is_mask) return as_bool(false);
        py::object own = channels_of(self);
        return checked(PyObject_RichCompare(own.ptr(), channels_of(other).ptr(), Py_EQ));
    });
}

VSG_FASTCALL(mask_sub) { return combine<PyNumber_Subtract>("ChannelMask.__sub__", self, args, nargs, kwnames); }

VSG_FASTCALL(mask_len) {
    return guarded([&] {
        no_args("ChannelMask.__len__", args, nargs, kwnames);
        return py::int_(length(channels_of(self)));
    });
}

VSG_FASTCALL(mask_is_empty) {
    return guarded([&] {
        no_args("ChannelMask.is_empty", args, nargs, kwnames);
        return as_bool(length(channels_of(self)) == 0);
    });
}

VSG_FASTCALL(mask_and) { return combine<PyNumber_And>("ChannelMask.__and__", self, args, nargs, kwnames); }

// The channel numbers in the set's own iteration order.
VSG_FASTCALL(mask_to_json_member) {
    return guarded([&] {
        no_args("ChannelMask.to_json_member", args, nargs, kwnames);
        return checked(PySequence_Tuple(channels_of(self).ptr()));
    });
}

VSG_FASTCALL(mask_str) {
    return guarded([&] {
        no_args("ChannelMask.__str__", args, nargs, kwnames);
        return checked(PyObject_Str(channels_of(self).ptr()));
    });
}

VSG_FASTCALL(mask_bool) {
    return guarded([&] {
        no_args("ChannelMask.__bool__", args, nargs, kwnames);
        return as_bool(length(channels_of(self)) > 0);
    });
}

// The mask's own __str__, looked up on the object.
VSG_FASTCALL(mask_repr) {
    return guarded([&] {
        no_args("ChannelMask.__repr__", args, nargs, kwnames);
        return checked(PyObject_CallMethod(self, "__str__", nullptr));
    });
}

// A lazy iterator over the single-channel masks (see iter_next).
VSG_FASTCALL(mask_iter) {
    return guarded([&] {
        no_args("ChannelMask.__iter__", args, nargs, kwnames);
        PyObject *it = state.iter_type->tp_alloc(state.iter_type, 0);
        if (!it) throw py::error_already_set();
        slot(it, state.iter_mask_offset) = Py_NewRef(self);
        return py::reinterpret_steal<py::object>(it);
    });
}

// ---------------------------------------------------------------------------------
// The iterator of ChannelMask.__iter__. Like a generator it does nothing until it is
// first advanced; it then asks the mask for its own `to_idx_list()` and yields a new
// single-channel mask per number. Once finished, or failed, it stays finished.

VSG_FASTCALL(iter_iter) {
    return guarded([&] {
        no_args("ChannelMaskIterator.__iter__", args, nargs, kwnames);
        return py::reinterpret_borrow<py::object>(self);
    });
}

// The end of the iteration, signalled without a C++ exception: a null result with
// StopIteration pending.
py::object finished() {
    PyErr_SetNone(PyExc_StopIteration);
    return py::object();
}

VSG_FASTCALL(iter_next) {
    return guarded([&]() -> py::object {
        no_args("ChannelMaskIterator.__next__", args, nargs, kwnames);
        PyObject *&items = slot(self, state.iter_items_offset);
        PyObject *&mask = slot(self, state.iter_mask_offset);
        if (!items) {
            if (!mask) return finished();
            py::object owner = py::reinterpret_steal<py::object>(mask);
            mask = nullptr;
            py::object numbers = checked(PyObject_CallMethod(owner.ptr(), "to_idx_list", nullptr));
            items = checked(PyObject_GetIter(numbers.ptr())).release().ptr();
        }
        PyObject *n = PyIter_Next(items);
        if (!n) {
            Py_CLEAR(items);
            if (PyErr_Occurred()) throw py::error_already_set();
            return finished();
        }
        return single(py::reinterpret_steal<py::object>(n).ptr());
    });
}

#undef VSG_FASTCALL

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Each doc string carries only the signature, for inspect and help().
PyMethodDef mask_methods[] = {
    {"__init__", _PyCFunction_CAST(mask_init), kFast,
     "__init__($self, channels=[])\n--\n\n"},
    {"__hash__", _PyCFunction_CAST(mask_hash), kFast,
     "__hash__($self)\n--\n\n"},
    {"to_idx_list", _PyCFunction_CAST(mask_to_idx_list), kFast,
     "to_idx_list($self)\n--\n\n"},
    {"is_single_channel", _PyCFunction_CAST(mask_is_single_channel),
     kFast, "is_single_channel($self)\n--\n\n"},
    {"contains", _PyCFunction_CAST(mask_contains), kFast,
     "contains($self, other)\n--\n\n"},
    {"__or__", _PyCFunction_CAST(mask_or), kFast,
     "__or__($self, other)\n--\n\n"},
    {"__eq__", _PyCFunction_CAST(mask_eq), kFast,
     "__eq__($self, other)\n--\n\n"},
    {"__sub__", _PyCFunction_CAST(mask_sub), kFast,
     "__sub__($self, other)\n--\n\n"},
    {"__len__", _PyCFunction_CAST(mask_len), kFast,
     "__len__($self)\n--\n\n"},
    {"is_empty", _PyCFunction_CAST(mask_is_empty), kFast,
     "is_empty($self)\n--\n\n"},
    {"__and__", _PyCFunction_CAST(mask_and), kFast,
     "__and__($self, other)\n--\n\n"},
    {"to_json_member", _PyCFunction_CAST(mask_to_json_member), kFast,
     "to_json_member($self)\n--\n\n"},
    {"__str__", _PyCFunction_CAST(mask_str), kFast,
     "__str__($self)\n--\n\n"},
    {"__bool__", _PyCFunction_CAST(mask_bool), kFast,
     "__bool__($self)\n--\n\n"},
    {"__repr__", _PyCFunction_CAST(mask_repr), kFast,
     "__repr__($self)\n--\n\n"},
    {"__iter__", _PyCFunction_CAST(mask_iter), kFast,
     "__iter__($self)\n--\n\n"},
};

PyMethodDef iter_methods[] = {
    {"__iter__", _PyCFunction_CAST(iter_iter), kFast,
     "__iter__($self)\n--\n\n"},
    {"__next__", _PyCFunction_CAST(iter_next), kFast,
     "__next__($self)\n--\n\n"},
};

// Sets each method as a method descriptor of `cls` (setting through the type keeps the
// operator slots in step, as for a function assigned in a class body).
template <std::size_t N>
void install(py::handle cls, PyMethodDef (&defs)[N]) {
    for (PyMethodDef &def : defs) {
        py::object descr = checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &def));
        py::setattr(cls, def.ml_name, descr);
    }
}

// A namespace for make_class that lists __module__ first, as a class body does.
py::dict class_namespace(py::module_ m) {
    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    return ns;
}

}  // namespace

py::handle channel_mask_class() {
    ensure_loaded();
    return reinterpret_cast<PyObject *>(state.mask_type);
}

bool is_channel_mask(py::handle obj) {
    ensure_loaded();
    int r = PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject *>(state.mask_type));
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object make_channel_mask(py::handle channels) {
    ensure_loaded();
    return adopt(new_set(channels.ptr()));
}

py::object channel_mask_from_set(py::object channels) {
    ensure_loaded();
    return adopt(std::move(channels));
}

py::object single_channel_mask(py::handle channel) {
    ensure_loaded();
    return single(channel.ptr());
}

py::object channel_mask_channels(py::handle mask) {
    ensure_loaded();
    return channels_of(mask.ptr());
}

void exec_hardware_channel(py::module_ m) {
    m.attr("DEFAULT_CHANNEL") = py::int_(0);

    py::dict ns = class_namespace(m);
    ns["__slots__"] = py::make_tuple("_channels");
    ns["typename"] = "ch_mask";
    // Placeholders give the operations their order in the class; each keeps its place
    // when its method is installed.
    for (const PyMethodDef &def : mask_methods) ns[def.ml_name] = py::none();
    py::object cls = make_class(m, "ChannelMask", py::make_tuple(), ns);

    py::dict iter_ns = class_namespace(m);
    iter_ns["__slots__"] = py::make_tuple("_mask", "_items");
    for (const PyMethodDef &def : iter_methods) iter_ns[def.ml_name] = py::none();
    py::object iter_cls = make_class(m, "ChannelMaskIterator", py::make_tuple(), iter_ns);

    state.mask_type = reinterpret_cast<PyTypeObject *>(cls.inc_ref().ptr());
    state.channels_offset = slot_offset(cls, "_channels");
    state.iter_type = reinterpret_cast<PyTypeObject *>(iter_cls.inc_ref().ptr());
    state.iter_mask_offset = slot_offset(iter_cls, "_mask");
    state.iter_items_offset = slot_offset(iter_cls, "_items");
    // The iterator's progress is private, like a generator's frame: without the slot
    // descriptors no script can put a foreign object where iter_next expects the
    // iterator it made itself. The slots stay in the layout (and in the collector's
    // traversal), only their attribute access goes.
    for (const char *name : {"_mask", "_items"}) py::delattr(iter_cls, name);
    if (!state.default_channels) state.default_channels = py::list().release().ptr();

    install(cls, mask_methods);
    install(iter_cls, iter_methods);

    m.attr("ChannelMask") = cls;
}

}  // namespace vsg
