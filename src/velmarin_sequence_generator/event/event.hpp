// C++ side of velmarin_sequence_generator.event.event.Event, the base of every event
// kind, and the helpers that the event modules share.
//
// Every event kind is a pybind11 class over its own C++ type derived from Event. The
// fields of all kinds live in one array of object slots of Event: the base's four come
// first, a kind's own fields follow in the order of its field list. A null slot is a
// field that is not set (reading it raises AttributeError, as an unset slot does).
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

// Makes the class `name` of module `m` for the C++ kind T, derived from the C++ kind
// Base whose class is its Python base, with the fixed fields `fields`, which take the
// slots from `first` on. The class gets `__slots__`, its `__name__` and a constructor that fills the C++
// part before any `__init__` runs. A module that runs again reuses the class made
// first (pybind11 registers a C++ type once per process).
template <typename T, typename Base = Event>
py::object define_event_class(py::module_ m, const char *name, int first, std::initializer_list<const char *> fields);

// The base constructor: single-channel test, the exportable fields, `_type`,
// `_ch_mask`, the registered time (when `time` is not None) and the post time. A kind
// that has refused a time of another quantity already passes `time_checked`.
// A kind that has already asked the mask whether it is single passes the answer in
// `single` (1 or 0; -1: not asked yet), so that the mask is asked once per event.
void construct_event(py::handle self, Event *e, py::handle name, py::handle ch_mask, py::handle time,
                     bool time_checked = false, int single = -1);

// Binds `content_v` and `content_k` on an event class (the kind's C++ content).
void def_content(py::handle cls);

// The base's `mark`: the event's flag, then its time.
void mark_event(py::handle self, Event *e);

// The start of an event module's body: `globals` becomes the module's namespace (where
// the module's globals are looked up when they are used) and `logging` is bound.
void enter_event_module(py::module_ m, ModuleGlobals &globals);

// Binds the module's `logger` and, with `with_system`, its `system`, in this order.
void bind_module_state(py::module_ m, bool with_system);

// Content of the kinds whose entry begins with the kind, the time's index and the mask:
// keys ("type", Time.typename, ChannelMask.typename, *more) and values (_type,
// _time._idx, _ch_mask, *more).
py::object timed_keys(ModuleGlobals &globals, std::initializer_list<py::handle> more);
py::object timed_values(py::handle self, const Event &e, std::initializer_list<py::handle> more);
// hash(timed_values(self, e, more)), without making the tuple.
Py_hash_t timed_values_hash(py::handle self, const Event &e, std::initializer_list<py::handle> more);

// len(obj)
Py_ssize_t length(py::handle obj);

// `system.get_hw_from_ch_mask(mask)` with `system` the global of the module whose
// namespace is `globals`, looked up at the call.
py::object hardware_behind(ModuleGlobals &globals, py::handle mask);

// hw.check_time(time._value, time._unit, edge=True) (hardware_check_time_edge) on every
// object of `hardware` (the list hardware_behind gave).
void check_time_on(py::handle hardware, py::handle time);

// `obj.<name>` for an interned name made once per call site.
py::object attr(py::handle obj, py::handle name);

// `<global>.typename` of the module global `cls_name` (Time, ChannelMask, Freq ...).
py::object typename_of(ModuleGlobals &globals, const char *cls_name);

// Refuses (TypeError) what is no parameter of `quantity` ("freq", "phase", "amp" or
// "time") passed as the argument `arg` of the event `self` (require_parameter): a
// parameter or spline of another quantity, a plain value, an object without a value.
void require_quantity(py::handle self, const char *arg, py::handle value, const char *quantity);

// Refuses (TypeError) what is no channel mask given as the channel argument `arg` of the
// event `self` (require_channel_mask): a channel is a ChannelMask that the hardware's
// channel() gives.
void require_channel_argument(py::handle self, const char *arg, py::handle mask);

// Refuses (TypeError) a spline given as the tone argument `arg` ("freq", "phase" or
// "amp") of the event `self`, which plays one value per tone parameter: splines are
// played by a MultiToneRFEvent.
void require_plain_tone(py::handle self, const char *arg, py::handle value);

// The same for every element of the list argument `arg`.
void require_quantities(py::handle self, const char *arg, py::handle values, const char *quantity);

// Refuses (ValueError) the event `self` on the channel `mask` when one of the hardware
// objects behind it (`hardware`) is of no kind in `domains` (names of Domain members):
// that hardware can not play the event. The message names the channel and the kind.
// A mask of several channels is left to the base's single-channel test. Returns whether
// the mask is a single channel (mask.is_single_channel(), asked once), for construct_event.
int require_hardware_kind(py::handle self, py::handle hardware, py::handle mask,
                          std::initializer_list<const char *> domains);

// Whether `value` is an int (exactly) that fits an unsigned word of `bits` (< 64) bits:
// what the word test (require_unsigned_word) accepts without a word, so it needs no
// further test. Reading an exact int runs no Python code and sets no error.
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

// Per-shot values of one event: every value of an event (its time, its tone parameters,
// the shaping times of its splines) describes the same shots, so their shapes must
// broadcast together as numpy broadcasts them. Refuses (ValueError) the event `self`,
// about to be made under `name`, when two of `values` (argument name, parameter or
// spline; anything else, a null handle included, is left out) do not, naming both
// arguments and their shapes.
void require_aligned_values(py::handle self, py::handle name,
                            std::initializer_list<std::pair<const char *, py::handle>> values);
// The same for a list of values (the tones of a multi-tone event).
void require_aligned_values(py::handle self, py::handle name,
                            const std::vector<std::pair<std::string, py::handle>> &values);

// The per-shot shape of a built event: its values broadcast together (a single value has
// the empty shape); none when they do not (only a script's writes to the fields can make
// that).
std::optional<Shape> event_shot_shape(py::handle self);

// The body of an event class's initialiser slot: binds the call's arguments to the
// parameters `names` (the first `required` of them without default; an omitted one is
// null) and runs `body` on them. Events are made for every step of a sequence, so each
// class also installs its initialiser as the C slot (install_init), which runs the same
// body as its `__init__` without the method lookup and the argument binding of a call.
// CPython resets the slot to its generic form when the class gets another `__init__`,
// and a script's subclass starts with the generic form, so every override is honoured.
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

// An event class's initialiser: its qualified name, its parameters (the first `required`
// of them without default) and the body run on the bound arguments (an omitted one null).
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

// The same initialiser for a call of the class itself with positional arguments only,
// which get bound in place; a count it does not take is bound (and refused) as above.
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

// Makes S's initialiser the initialiser slot of `cls` (as install_init), and lets calls of
// `cls` itself bind their positional arguments in place.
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
