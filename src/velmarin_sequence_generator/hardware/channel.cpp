// velmarin_sequence_generator.hardware.channel: channel masks, sets of global channel numbers.
//
// `ChannelMask` is a plain class made with type() and `__slots__ = ("_channels",)`. Masks
// are made for every event, so its methods are METH_FASTCALL method descriptors, each
// inside the package's function object that gives it a Python method's signature and
// annotations; `__iter__` is a small generator function. For an exact ChannelMask whose
// class keeps the slot's own descriptor the slot is read and written directly; any other
// object goes through attribute access, as a Python method would.
#include "velmarin_sequence_generator/hardware/channel.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/arguments.hpp"
#include "support/interop.hpp"
#include "support/member_slots.hpp"
#include "support/recursion.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"

namespace vsg {

namespace {

constexpr const char *kModule = "velmarin_sequence_generator.hardware.channel";

// The class of the module as last built, the descriptor of its `_channels` slot with the
// slot's offset, and the module's own methods as installed (strong references, kept for
// the life of the process).
struct ChannelState {
    PyTypeObject *mask_type = nullptr;
    PyObject *channels_descr = nullptr;
    Py_ssize_t channels_offset = 0;
    PyObject *default_channels = nullptr;  // the one default of ChannelMask.__init__
    PyObject *own_hash = nullptr, *own_is_single = nullptr;
};
ChannelState state;

// What the mask class decides once (per version of the class): whether its `_channels`
// is still the slot's own descriptor, and whether its `__hash__` and its
// `is_single_channel` are still the module's own methods.
struct MaskPlan {
    bool own_slot = false, own_hash = false, own_is_single = false;
};

MaskPlan mask_plan(PyTypeObject *type) {
    static TypePlans<MaskPlan, 4> plans;
    return plans.get(type, [type] {
        return MaskPlan{lookup_in_type(type, VSG_NAME("_channels").ptr()).ptr() == state.channels_descr,
                        lookup_in_type(type, VSG_NAME("__hash__").ptr()).ptr() == state.own_hash,
                        lookup_in_type(type, VSG_NAME("is_single_channel").ptr()).ptr() == state.own_is_single};
    });
}

// ---------------------------------------------------------------------------------
// Slots and calls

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

// Whether `obj` is exactly a ChannelMask whose class still keeps the slot's descriptor for
// `_channels`: then the slot is the field that attribute access reads and writes.
bool is_exact_mask(PyObject *obj) { return Py_TYPE(obj) == state.mask_type && mask_plan(state.mask_type).own_slot; }

// obj._channels
py::object channels_of(PyObject *obj) {
    if (is_exact_mask(obj)) {
        if (PyObject *ch = member_slot(obj, state.channels_offset)) return py::reinterpret_borrow<py::object>(ch);
    }
    return checked(PyObject_GetAttrString(obj, "_channels"));
}

// obj._channels = value
void set_channels(PyObject *obj, py::object value) {
    if (is_exact_mask(obj)) {
        Py_XSETREF(member_slot(obj, state.channels_offset), value.release().ptr());
        return;
    }
    if (PyObject_SetAttrString(obj, "_channels", value.ptr()) < 0) throw py::error_already_set();
}

py::object new_set(PyObject *iterable) { return checked(PySet_New(iterable)); }

// The new set of the channels given to a mask, global channel numbers: a bool is none
// (see is_bool), and True would stand for channel 1 while the document showed true. Each
// channel is looked at as it is given, before a set could take it for an equal number.
py::object new_channel_set(PyObject *channels) {
    py::object set = checked(PySet_New(nullptr));
    py::object it = checked(PyObject_GetIter(channels));
    while (PyObject *item = PyIter_Next(it.ptr())) {
        py::object channel = py::reinterpret_steal<py::object>(item);
        if (is_bool(channel)) refuse_bool(channel, "A channel of ChannelMask(channels)", "a global channel number, an int");
        if (PySet_Add(set.ptr(), item) < 0) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return set;
}

// A new ChannelMask holding `channels`: what ChannelMask(channels) gives when
// `channels` is a set that nobody else holds; anything else is copied into a new set.
// Where the class no longer keeps the slot's descriptor, the class itself is called.
py::object adopt(py::object channels) {
    PyTypeObject *type = state.mask_type;
    if (!mask_plan(type).own_slot)
        return checked(PyObject_CallOneArg(reinterpret_cast<PyObject *>(type), channels.ptr()));
    if (!PySet_CheckExact(channels.ptr()) || Py_REFCNT(channels.ptr()) != 1) channels = new_set(channels.ptr());
    PyObject *obj = type->tp_alloc(type, 0);
    if (!obj) throw py::error_already_set();
    member_slot(obj, state.channels_offset) = channels.release().ptr();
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
        set_channels(self, new_channel_set(channels));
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

// The set of `obj` when it is exactly a ChannelMask (`plan` its class's plan) holding a
// set or frozen set (of those classes exactly), else null (borrowed).
PyObject *plain_set(PyObject *obj, MaskPlan &plan) {
    if (Py_TYPE(obj) != state.mask_type) return nullptr;
    plan = mask_plan(state.mask_type);
    if (!plan.own_slot) return nullptr;
    PyObject *channels = member_slot(obj, state.channels_offset);
    return channels && PyAnySet_CheckExact(channels) ? channels : nullptr;
}

// hash(mask) for a mask that is exactly a ChannelMask whose class still hashes with the
// method above: the hash of the frozen set of its members, computed from the hashes its
// set keeps with them (frozenset_hash_of), so no member's own __hash__ runs. False where
// the mask is none of these or the hash can not be had that way.
bool plain_mask_hash(PyObject *obj, Py_hash_t *out) {
    MaskPlan plan;
    PyObject *channels = plain_set(obj, plan);
    return channels && plan.own_hash && frozenset_hash_of(channels, out);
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

// A method of no arguments that answers from the number of channels.
template <typename Answer>
PyObject *from_length(const char *qualname, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                      PyObject *kwnames, Answer answer) {
    return guarded([&]() -> py::object {
        no_args(qualname, args, nargs, kwnames);
        return answer(length(channels_of(self)));
    });
}

VSG_FASTCALL(mask_is_single_channel) {
    return from_length("ChannelMask.is_single_channel", self, args, nargs, kwnames,
                       [](Py_ssize_t n) { return as_bool(n == 1); });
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
        // Members that are masks themselves are compared by this method again.
        RecursionGuard guard(" while comparing channel masks");
        return checked(PyObject_RichCompare(own.ptr(), channels_of(other).ptr(), Py_EQ));
    });
}

VSG_FASTCALL(mask_sub) { return combine<PyNumber_Subtract>("ChannelMask.__sub__", self, args, nargs, kwnames); }

VSG_FASTCALL(mask_len) {
    return from_length("ChannelMask.__len__", self, args, nargs, kwnames, [](Py_ssize_t n) { return py::int_(n); });
}

VSG_FASTCALL(mask_is_empty) {
    return from_length("ChannelMask.is_empty", self, args, nargs, kwnames, [](Py_ssize_t n) { return as_bool(n == 0); });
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
        // Members that are masks themselves are written by this method again.
        RecursionGuard guard(" while getting the str of a channel mask");
        return checked(PyObject_Str(channels_of(self).ptr()));
    });
}

VSG_FASTCALL(mask_bool) {
    return from_length("ChannelMask.__bool__", self, args, nargs, kwnames, [](Py_ssize_t n) { return as_bool(n > 0); });
}

// The mask's own __str__, looked up on the object.
VSG_FASTCALL(mask_repr) {
    return guarded([&] {
        no_args("ChannelMask.__repr__", args, nargs, kwnames);
        return checked(PyObject_CallMethod(self, "__str__", nullptr));
    });
}

#undef VSG_FASTCALL

// ChannelMask([n]) for one channel number: what the generator of __iter__ yields.
PyObject *single_mask(PyObject *, PyObject *channel) {
    return guarded([&] { return single(channel); });
}

PyMethodDef single_mask_def = {"_single_channel_mask", single_mask, METH_O, nullptr};

// ChannelMask.__iter__: a generator function (nothing runs until first advanced) that
// yields a single-channel mask per number of the mask's own to_idx_list(); its globals
// hold the C function that makes those masks.
constexpr const char *kIterSource =
    "def __iter__(self):\n"
    "    for n in self.to_idx_list():\n"
    "        yield _single_channel_mask(n)\n";

py::object make_iter_function(py::module_ m) {
    py::dict globals;
    globals["__name__"] = m.attr("__name__");
    globals["__builtins__"] = py::module_::import("builtins");
    globals["_single_channel_mask"] = checked(PyCFunction_New(&single_mask_def, nullptr));
    py::object code = checked(Py_CompileString(kIterSource, kModule, Py_file_input));
    checked(PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr()));
    py::object fn = globals["__iter__"];
    fn.attr("__qualname__") = "ChannelMask.__iter__";
    return fn;
}


constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// A fast-call method in the PyCFunction field of a method table: CPython calls it with
// the signature its flags name (the cast through void (*)() says the type is meant).
PyCFunction as_method(PyCFunctionFastWithKeywords fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// ChannelMask's methods in the order of the class: the C function (its doc string carries
// the signature only), the one parameter besides the instance (or null) and annotations.
struct MaskMethod {
    PyMethodDef def;
    const char *other, *other_type, *returns;
};

MaskMethod mask_methods[] = {
    {{"__init__", as_method(mask_init), kFast, "__init__($self, channels=[])\n--\n\n"},
     "channels", "set[int] | list[int]", "None"},
    {{"__hash__", as_method(mask_hash), kFast, "__hash__($self)\n--\n\n"}, nullptr, nullptr, "int"},
    {{"to_idx_list", as_method(mask_to_idx_list), kFast, "to_idx_list($self)\n--\n\n"}, nullptr, nullptr,
     "list[int]"},
    {{"is_single_channel", as_method(mask_is_single_channel), kFast, "is_single_channel($self)\n--\n\n"}, nullptr,
     nullptr, "bool"},
    {{"contains", as_method(mask_contains), kFast, "contains($self, other)\n--\n\n"}, "other", "ChannelMask",
     "bool"},
    {{"__or__", as_method(mask_or), kFast, "__or__($self, other)\n--\n\n"}, "other", "ChannelMask", "ChannelMask"},
    {{"__eq__", as_method(mask_eq), kFast, "__eq__($self, other)\n--\n\n"}, "other", "ChannelMask", "bool"},
    {{"__sub__", as_method(mask_sub), kFast, "__sub__($self, other)\n--\n\n"}, "other", "ChannelMask",
     "ChannelMask"},
    {{"__len__", as_method(mask_len), kFast, "__len__($self)\n--\n\n"}, nullptr, nullptr, "int"},
    {{"is_empty", as_method(mask_is_empty), kFast, "is_empty($self)\n--\n\n"}, nullptr, nullptr, "bool"},
    {{"__and__", as_method(mask_and), kFast, "__and__($self, other)\n--\n\n"}, "other", "ChannelMask",
     "ChannelMask"},
    {{"to_json_member", as_method(mask_to_json_member), kFast, "to_json_member($self)\n--\n\n"}, nullptr, nullptr,
     "tuple"},
    {{"__str__", as_method(mask_str), kFast, "__str__($self)\n--\n\n"}, nullptr, nullptr, "str"},
    {{"__bool__", as_method(mask_bool), kFast, "__bool__($self)\n--\n\n"}, nullptr, nullptr, "bool"},
    {{"__repr__", as_method(mask_repr), kFast, "__repr__($self)\n--\n\n"}, nullptr, nullptr, "str"},
};

// Sets each method of the table in `cls`, a method descriptor inside a function object
// with its parameters and annotations (set through the type, which keeps the slots in step).
void install(py::handle cls) {
    py::object module_name = cls.attr("__module__");
    for (MaskMethod &method : mask_methods) {
        PyMethodDef &def = method.def;
        py::object descr = checked(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(cls.ptr()), &def));
        PyObject *other_default = std::string_view(def.ml_name) == "__init__" ? state.default_channels : nullptr;
        py::str name(def.ml_name), qualname(std::string("ChannelMask.") + def.ml_name);
        py::object fn = method.other ? wrap_method_descriptor(descr, name, qualname, module_name,
                                                              {{"self", nullptr}, {method.other, other_default}})
                                     : wrap_method_descriptor(descr, name, qualname, module_name, {{"self", nullptr}});
        if (method.other)
            annotate(fn, {{method.other, method.other_type}, {"return", method.returns}});
        else
            annotate(fn, {{"return", method.returns}});
        py::setattr(cls, def.ml_name, fn);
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

void require_channel_mask(py::handle value, const std::string &where, bool single) {
    if (is_channel_mask(value)) return;
    if (!is_plain_value(value) && has_attribute(value, VSG_NAME("_channels"))) return;
    refuse_argument(where, single ? "a ChannelMask of one channel, which the hardware's channel() gives (for example "
                                    "rack[DIOHardware].channel() or rack[DDSHardware].channel(0, slot=1))"
                                  : "a ChannelMask, the channels of the hardware's channel() joined with | (for "
                                    "example rack[DIOHardware].channel() | rack[DDSHardware].channel(0, slot=1))",
                    value);
}

py::object make_channel_mask(py::handle channels) {
    ensure_loaded();
    return adopt(new_set(channels.ptr()));
}

py::object single_channel_mask(py::handle channel) {
    ensure_loaded();
    return single(channel.ptr());
}

py::object channel_mask_channels(py::handle mask) {
    ensure_loaded();
    return channels_of(mask.ptr());
}

bool channel_mask_is_single(py::handle mask) {
    ensure_loaded();
    MaskPlan plan;
    PyObject *channels = plain_set(mask.ptr(), plan);
    if (channels && plan.own_is_single) return PySet_GET_SIZE(channels) == 1;
    return truth(checked(PyObject_CallMethodNoArgs(mask.ptr(), VSG_NAME("is_single_channel").ptr())));
}

void exec_hardware_channel(py::module_ m) {
    m.attr("DEFAULT_CHANNEL") = py::int_(0);

    py::dict ns = class_namespace(m);
    ns["__slots__"] = py::make_tuple("_channels");
    ns["typename"] = "ch_mask";
    // Placeholders give the operations their order in the class; each keeps its place
    // when its method is installed.
    for (const MaskMethod &method : mask_methods) ns[method.def.ml_name] = py::none();
    ns["__iter__"] = py::none();
    py::object cls = make_class(m, "ChannelMask", py::make_tuple(), ns);


    state.mask_type = reinterpret_cast<PyTypeObject *>(cls.inc_ref().ptr());
    py::object descr = lookup_in_type(state.mask_type, VSG_NAME("_channels").ptr());
    state.channels_offset = member_slot_offset(state.mask_type, descr.ptr());
    if (state.channels_offset < 0) throw py::type_error("ChannelMask has no slot _channels");
    Py_XSETREF(state.channels_descr, descr.release().ptr());
    if (!state.default_channels) state.default_channels = py::list().release().ptr();

    install(cls);
    py::setattr(cls, "__iter__", make_iter_function(m));
    document(cls,
             "A set of global channel numbers.\n\n"
             "``ChannelMask(channels=[])`` takes the numbers as a list or set of int (a bool raises\n"
             "TypeError). Masks compare and hash by their channel set and combine with ``|``, ``&``\n"
             "and ``-``; iterating gives one single-channel mask per channel, in ascending order.\n"
             "Hardware models hand out masks (``rack[DIOHardware].channel()``) once the system is\n"
             "built.",
             {
                 {"to_idx_list", "Return the channel numbers as a sorted list."},
                 {"is_single_channel", "Return True when the mask holds exactly one channel."},
                 {"contains", "Return True when every channel of ``other`` is in this mask."},
                 {"is_empty", "Return True when the mask holds no channel."},
                 {"to_json_member", "Return the channel numbers as a tuple (the mask's own order), the document's form."},
             });
    Py_XSETREF(state.own_hash, lookup_in_type(state.mask_type, VSG_NAME("__hash__").ptr()).release().ptr());
    Py_XSETREF(state.own_is_single,
               lookup_in_type(state.mask_type, VSG_NAME("is_single_channel").ptr()).release().ptr());
    add_fast_hash(plain_mask_hash);

    m.attr("ChannelMask") = cls;
}

}  // namespace vsg
