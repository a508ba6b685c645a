// C++ side of velmarin_sequence_generator.event.event.Event and the helpers the event
// modules share. Every kind is a pybind11 class over a C++ type derived from Event, whose
// one array of slots holds the base's four fields, then the kind's own; a null slot is
// unset (AttributeError, as an unset slot).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "support/shapes.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"

namespace vsg {

namespace py = pybind11;

// Slots of the base's fields; a kind's own fields start at kFirstKindField.
enum EventField : int { kChMask, kPostTime, kTime, kType, kFirstKindField };

struct Event : JSONexportable {
    static constexpr int kMaxFields = 12;
    py::object f[kMaxFields];

    py::object content_k(py::handle self) override;
    py::object content_v(py::handle self) override;

    // The field in slot `slot`; AttributeError (naming `self`'s type) when it is unset.
    py::object get(py::handle self, int slot) const {
        if (PyObject *v = f[slot].ptr()) return py::reinterpret_borrow<py::object>(v);
        raise_unset(self, slot);
    }
    [[noreturn]] void raise_unset(py::handle self, int slot) const;
    void set(int slot, py::object value) { py::object old = std::exchange(f[slot], std::move(value)); }

    // Sets the fields given as (slot, value) pairs, in their order.
    void store(std::initializer_list<std::pair<int, py::handle>> fields) {
        for (const auto &[slot, value] : fields) set(slot, py::reinterpret_borrow<py::object>(value));
    }
};

// The C++ part of an event; TypeError for anything that is no event.
Event *event_of(py::handle self);

// The class `name` for the C++ kind T (on Base), its `fields` in the slots from `first`
// on, with `__slots__` and a tp_new that fills the C++ part. A module run again reuses
// the class (pybind11 registers a C++ type once per process).
template <typename T, typename Base = Event>
py::object define_event_class(py::module_ m, const char *name, int first, std::initializer_list<const char *> fields);

// The base constructor: single-channel test, the exportable fields, `_type`, `_ch_mask`,
// the registered time (unless None) and the post time. `time_checked`: the kind refused
// other quantities already; `single`: the mask's answer where the kind asked (-1: not).
void construct_event(py::handle self, Event *e, py::handle name, py::handle ch_mask, py::handle time,
                     bool time_checked = false, int single = -1);

// Binds `content_v` and `content_k` on an event class (the kind's C++ content).
void def_content(py::handle cls);

// The base's `mark`: the event's flag, then its time.
void mark_event(py::handle self, Event *e);

// The start of an event module's body: `globals` attached, `logging` bound.
void enter_event_module(py::module_ m, ModuleGlobals &globals);

// Binds the module's `logger` and, with `with_system`, its `system`, in this order.
void bind_module_state(py::module_ m, bool with_system);

// Content beginning with the kind, the time's index and the mask: keys ("type",
// Time.typename, ChannelMask.typename, *more), values (_type, _time._idx, _ch_mask, *more).
py::object timed_keys(ModuleGlobals &globals, std::initializer_list<py::handle> more);
py::object timed_values(py::handle self, const Event &e, std::initializer_list<py::handle> more);
// hash(timed_values(self, e, more)), without making the tuple.
Py_hash_t timed_values_hash(py::handle self, const Event &e, std::initializer_list<py::handle> more);

// len(obj)
Py_ssize_t length(py::handle obj);

// system.get_hw_from_ch_mask(mask), `system` the module global.
py::object hardware_behind(ModuleGlobals &globals, py::handle mask);

// hw.check_time(time._value, time._unit, edge=True) for every hw of `hardware`.
void check_time_on(py::handle hardware, py::handle time);

// `obj.<name>` for an interned name made once per call site.
py::object attr(py::handle obj, py::handle name);

// `<global>.typename` of the module global `cls_name` (Time, ChannelMask, Freq ...).
py::object typename_of(ModuleGlobals &globals, const char *cls_name);

// TypeError for an argument `arg` of event `self` that is no parameter of `quantity`
// (require_parameter).
void require_quantity(py::handle self, const char *arg, py::handle value, const char *quantity);

// TypeError for a channel argument `arg` that is no ChannelMask (require_channel_mask).
void require_channel_argument(py::handle self, const char *arg, py::handle mask);

// TypeError for a spline as tone argument `arg`: only a MultiToneRFEvent plays splines.
void require_plain_tone(py::handle self, const char *arg, py::handle value);

// The same for every element of the list argument `arg`.
void require_quantities(py::handle self, const char *arg, py::handle values, const char *quantity);

// ValueError where hardware behind the channel `mask` is of no Domain in `domains` (a
// mask of several channels is left to the base's test). Returns mask.is_single_channel(),
// asked once, for construct_event.
int require_hardware_kind(py::handle self, py::handle hardware, py::handle mask,
                          std::initializer_list<const char *> domains);

// Whether `value` is an exact int fitting `bits` (< 64) unsigned bits: what
// require_unsigned_word accepts without further test (no Python code runs, no error set).
inline bool plain_word(py::handle value, int bits) {
    PyObject *v = value.ptr();
    if (!PyLong_CheckExact(v)) return false;
    auto *number = reinterpret_cast<PyLongObject *>(v);
    if (PyUnstable_Long_IsCompact(number)) {
        Py_ssize_t small = PyUnstable_Long_CompactValue(number);
        return small >= 0 && static_cast<unsigned long long>(small) < (1ULL << bits);
    }
    int overflow = 0;
    long long wide = PyLong_AsLongLongAndOverflow(v, &overflow);
    return !overflow && wide >= 0 && static_cast<unsigned long long>(wide) < (1ULL << bits);
}

// The class name of the event `self`, for messages.
std::string kind_name(py::handle self);

// An event's values (time, tone parameters, splines' shaping times) describe the same
// shots, so their shapes must broadcast together: ValueError naming the two `values`
// (argument name, parameter or spline; anything else is left out) that do not.
void require_aligned_values(py::handle self, py::handle name,
                            std::initializer_list<std::pair<const char *, py::handle>> values);
// The same for a list of values (the tones of a multi-tone event).
void require_aligned_values(py::handle self, py::handle name,
                            const std::vector<std::pair<std::string, py::handle>> &values);

// The per-shot shape of a built event (empty for single values); none where its values
// do not broadcast (only a script's writes to the fields can make that).
std::optional<Shape> event_shot_shape(py::handle self);

// An event class's tp_init: binds the call to `names` (the first `required` without
// default, an omitted other null) and runs `body`, as `__init__` does. CPython resets the
// slot when the class gets another `__init__`, and subclasses start generic, so every
// override is honoured.
template <typename Body>
int init_slot(const char *qualname, std::initializer_list<const char *> names, std::size_t required, PyObject *args,
              PyObject *kwargs, Body &&body) {
    PyObject *r = guarded([&] {
        constexpr std::size_t kMaxArgs = 8;
        if (names.size() > kMaxArgs) throw std::logic_error("too many parameters for an event initialiser");
        PyObject *out[kMaxArgs] = {};
        bind_args(qualname, names, required, args, kwargs, out);
        body(out);
        return py::none();
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// Makes `init` the initialiser slot of `cls`, whose `__init__` runs the same body.
void install_init(py::handle cls, initproc init);

// An event class's initialiser, for init_slot.
struct InitSpec {
    const char *qualname;
    std::initializer_list<const char *> names;
    std::size_t required;
    void (*body)(PyObject *self, PyObject **args);
};

template <const InitSpec &S>
int spec_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    return init_slot(S.qualname, S.names, S.required, args, kwargs, [&](PyObject **a) { S.body(self, a); });
}

// The same for a positional call of the class itself, bound in place.
template <const InitSpec &S>
int spec_vector_init(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    constexpr std::size_t kMaxArgs = 8;
    if (nargs < static_cast<Py_ssize_t>(S.required) || nargs > static_cast<Py_ssize_t>(S.names.size()) ||
        S.names.size() > kMaxArgs)
        return init_with_tuple(spec_init<S>, self, args, nargs);
    PyObject *r = guarded([&] {
        PyObject *out[kMaxArgs] = {};
        for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
        S.body(self, out);
        return py::none();
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

// install_init with S, and install_vector_init for calls of `cls` itself.
template <const InitSpec &S>
void install_init(py::handle cls) {
    install_init(cls, spec_init<S>);
    install_vector_init(cls, spec_init<S>, spec_vector_init<S>);
}

// ---- template definitions ---------------------------------------------------------

PyGetSetDef *event_getset(int first, std::initializer_list<const char *> fields);
void finish_event_class(py::handle cls, const char *name, std::initializer_list<const char *> fields);

template <typename T, typename Base>
py::object define_event_class(py::module_ m, const char *name, int first, std::initializer_list<const char *> fields) {
    static PyObject *made = nullptr;
    if (made) {
        py::object cls = py::reinterpret_borrow<py::object>(made);
        m.attr(name) = cls;
        return cls;
    }
    PyGetSetDef *getset = event_getset(first, fields);
    py::class_<T, Base> cls(m, name, py::metaclass(exportable_metaclass()),
                            py::custom_type_setup([getset](PyHeapTypeObject *heap) {
                                 heap->ht_type.tp_new = exportable_tp_new<T>;
                                 heap->ht_type.tp_getset = getset;
                             }));
    finish_event_class(cls, name, fields);
    made = cls.inc_ref().ptr();
    return cls;
}

}  // namespace vsg
