// velmarin_sequence_generator.event.event: `Event`, the base of every event kind.
//
// An event is a named, exportable instruction on exactly one channel with the
// registered time at which it happens. All kinds share the base's registry family.
#include "velmarin_sequence_generator/event/event.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "velmarin_sequence_generator/base/configuration.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/hardware/hardware.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

PyTypeObject *g_event_type = nullptr;
ModuleGlobals g_globals;  // the module's namespace (the latest one run)

const char *const kBaseFields[] = {"_ch_mask", "_post_time", "_time", "_type"};

// What a field descriptor knows: its slot and its name (for the AttributeError).
struct FieldInfo {
    int slot;
    const char *name;
};

PyObject *field_get(PyObject *self, void *closure) {
    auto *fi = static_cast<const FieldInfo *>(closure);
    // A set field of an event read straight from its C++ part.
    if (g_event_type && PyObject_TypeCheck(self, g_event_type)) {
        if (JSONexportable *p = exportable_for_gc(self)) {
            if (PyObject *value = static_cast<Event *>(p)->f[fi->slot].ptr()) return Py_NewRef(value);
        }
    }
    try {
        return event_of(self)->get(self, fi->slot).release().ptr();
    } catch (...) {
        return translate_exception();
    }
}

int field_set(PyObject *self, PyObject *value, void *closure) {
    try {
        auto *fi = static_cast<const FieldInfo *>(closure);
        Event *e = event_of(self);
        if (!value) {
            if (!e->f[fi->slot]) {
                PyErr_SetString(PyExc_AttributeError, fi->name);
                return -1;
            }
            e->set(fi->slot, py::object());
            return 0;
        }
        e->set(fi->slot, py::reinterpret_borrow<py::object>(value));
        return 0;
    } catch (...) {
        translate_exception();
        return -1;
    }
}

// The garbage collector sees the slots as it sees an object's slot members.
Event *event_for_gc(PyObject *self) { return static_cast<Event *>(exportable_for_gc(self)); }

// The class JSONexportable, whose traverse and clear run first (held by the module).
PyTypeObject *g_exportable_type = nullptr;

// The base's traverse written out (the type, then the base's fields): it runs for every
// tracked event at every collection. None and unset fields are not handed to `visit`.
int event_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Event *e = event_for_gc(self);
    if (!e) return 0;
    if (int r = e->visit_fields(visit, arg)) return r;
    for (const py::object &field : e->f)
        if (PyObject *o = field.ptr(); o && o != Py_None)
            if (int r = visit(o, arg)) return r;
    return 0;
}

int event_clear(PyObject *self) {
    if (Event *e = event_for_gc(self)) {
        for (py::object &field : e->f) py::object old = std::move(field);
    }
    return g_exportable_type->tp_clear(self);
}

// `configuration.check_post_time`, read at the call.
bool post_time_on() {
    static SwitchMemo memo;
    return configuration_switch(g_globals, VSG_NAME("check_post_time").ptr(), memo);
}

[[noreturn]] void raise_value_error(const char *msg) { throw py::value_error(msg); }

void define_event(py::module_ m) {
    if (g_event_type) {
        m.attr("Event") = py::handle(reinterpret_cast<PyObject *>(g_event_type));
        return;
    }
    g_exportable_type = reinterpret_cast<PyTypeObject *>(exportable_type().inc_ref().ptr());
    PyGetSetDef *getset = event_getset(kChMask, {"_ch_mask", "_post_time", "_time", "_type"});
    py::class_<Event, JSONexportable> cls(m, "Event", py::metaclass(exportable_metaclass()),
                                          py::custom_type_setup([getset](PyHeapTypeObject *heap) {
                                              heap->ht_type.tp_new = exportable_tp_new<Event>;
                                              heap->ht_type.tp_getset = getset;
                                              heap->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
                                              heap->ht_type.tp_traverse = event_traverse;
                                              heap->ht_type.tp_clear = event_clear;
                                          }));
    g_event_type = reinterpret_cast<PyTypeObject *>(cls.inc_ref().ptr());
    finish_event_class(cls, "Event", {"_ch_mask", "_post_time", "_time", "_type"});

    // The family's registry and key; every kind shares them.
    py::object typing = import("typing");
    py::dict annotations;
    annotations["_instances"] = py::handle(reinterpret_cast<PyObject *>(&PyDict_Type))[py::make_tuple(
        py::type::of(py::int_()), typing.attr("Any"))];
    annotations["_instance_dict"] = typing.attr("ClassVar")[py::handle(reinterpret_cast<PyObject *>(&PyDict_Type))];
    annotations["_ch_mask"] = g_globals.get("ChannelMask");
    annotations["_post_time"] = g_globals.get("Time");
    annotations["_time"] = g_globals.get("Time");
    annotations["_type"] = py::type::of(py::str());
    cls.attr("__annotations__") = annotations;
    cls.attr("_instances") = py::dict();
    cls.attr("_instance_dict") = py::dict();
    cls.attr("typename") = py::str("event");

    def_method(
        cls, "__init__", {{"name", "str"}, {"ch_mask", "ChannelMask"}, {"time", "Time | None"}, {"return", "None"}},
        [](py::handle self, py::handle name, py::handle ch_mask, py::handle time) {
            construct_event(self, event_of(self), name, ch_mask, time);
        },
        py::arg("name"), py::arg("ch_mask"), py::arg("time"));
    install_init(cls, [](PyObject *self, PyObject *args, PyObject *kwargs) {
        return init_slot("Event.__init__", {"name", "ch_mask", "time"}, 3, args, kwargs,
                         [&](PyObject **a) { construct_event(self, event_of(self), a[0], a[1], a[2]); });
    });
    def_method(cls, "get_time", {{"return", "Time"}}, [](py::handle self) { return event_of(self)->get(self, kTime); });
    def_method(cls, "get_post_time", {{"return", "Time"}}, [](py::handle self) {
        Event *e = event_of(self);
        if (!post_time_on())
            raise_value_error("Trying to access post-time, but post-time check is deactivated!");
        return e->get(self, kPostTime);
    });
    def_content(cls);
    MarkBody body = [](py::handle self) { mark_event(self, event_of(self)); };
    add_own_mark(def_method(cls, "mark", {{"return", "None"}}, body), body);
    document(cls,
             "The base of every event: one element on one channel that lasts a time.\n\n"
             "``Event(name, ch_mask, time)``: ``name`` labels the event in the document and in\n"
             "messages; ``ch_mask`` is a ChannelMask of exactly one channel (ValueError otherwise);\n"
             "``time`` is a Time, a single value or a per-shot array (None for the readout events,\n"
             "which carry no time). A parameter of another quantity is refused with TypeError. Add\n"
             "events to a sequence with ``seq += event``; once added, an event is final: its\n"
             "setters raise RuntimeError.",
             {
                 {"get_time", "Return the event's duration as a Time."},
                 {"get_post_time",
                  "Return the time this event keeps its channel busy after its duration, as a Time.\n\n"
                  "Raises ValueError when the configuration's post-time check is off."},
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
                 {"mark", "Mark the event, and the parameters it references, for the next export."},
             });
}

}  // namespace

// ---- Event ------------------------------------------------------------------------

void Event::raise_unset(py::handle self, int slot) const {
    // The name of the field in that slot, from the class's own descriptor table.
    const char *name = slot < kFirstKindField ? kBaseFields[slot] : nullptr;
    if (!name) {
        for (PyTypeObject *t = Py_TYPE(self.ptr()); t && !name; t = t->tp_base) {
            for (PyGetSetDef *d = t->tp_getset; d && d->name && !name; ++d) {
                if (d->get == field_get && static_cast<const FieldInfo *>(d->closure)->slot == slot) name = d->name;
            }
        }
    }
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self.ptr())->tp_name,
                 name ? name : "?");
    throw py::error_already_set();
}

py::object Event::content_k(py::handle self) {
    return py::make_tuple(py::str("type"), typename_of(g_globals, "Time"), typename_of(g_globals, "ChannelMask"));
}

py::object Event::content_v(py::handle self) {
    py::object type = get(self, kType);
    py::object time = get(self, kTime);
    return py::make_tuple(type, time, get(self, kChMask));
}

Event *event_of(py::handle self) {
    // The package's own event classes keep the base's traverse (a script's subclass gets
    // CPython's): their instances hold an Event, found without the test of the classes.
    if (Py_TYPE(self.ptr())->tp_traverse == event_traverse) {
        if (JSONexportable *p = exportable_for_gc(self.ptr())) return static_cast<Event *>(p);
    }
    if (g_event_type && PyObject_TypeCheck(self.ptr(), g_event_type)) {
        // An instance of an event class holding one C++ value holds one of an event kind.
        if (JSONexportable *p = exportable_for_gc(self.ptr())) return static_cast<Event *>(p);
        if (auto *e = dynamic_cast<Event *>(exportable_of(self))) return e;
    }
    PyErr_Format(PyExc_TypeError, "descriptor requires an 'Event' object but received a '%.200s'",
                 Py_TYPE(self.ptr())->tp_name);
    throw py::error_already_set();
}

PyGetSetDef *event_getset(int first, std::initializer_list<const char *> fields) {
    // Made once per class and kept for the life of the process, as the class is.
    auto *defs = new PyGetSetDef[fields.size() + 1]();
    int i = 0;
    for (const char *name : fields) {
        auto *info = new FieldInfo{first + i, name};
        defs[i] = PyGetSetDef{name, field_get, field_set, nullptr, info};
        ++i;
    }
    return defs;
}

void finish_event_class(py::handle cls, const char *name, std::initializer_list<const char *> fields) {
    // Messages name the class as a Python class would ('Wait' object ...).
    cls.attr("__name__") = name;
    py::tuple slots(fields.size());
    size_t i = 0;
    for (const char *field : fields) slots[i++] = py::str(field);
    cls.attr("__slots__") = slots;
}

void construct_event(py::handle self, Event *e, py::handle name, py::handle ch_mask, py::handle time,
                     bool time_checked, int single) {
    // Readout events carry no time (None).
    if (!time_checked && !time.is_none()) require_quantity(self, "time", time, "time");
    if (single < 0) single = channel_mask_is_single(ch_mask);
    if (!single) raise_value_error("Channel Mask for an event must be a single channel!");
    e->name = py::reinterpret_borrow<py::object>(name);
    static PyObject *const minus_one = PyLong_FromLong(-1);  // a small int: immortal in CPython
    e->idx = py::reinterpret_borrow<py::object>(minus_one);
    e->marked = py::bool_(false);
    e->hash_cache = py::none();
    e->content_cache = py::none();
    e->set(kType, checked(PyType_GetName(Py_TYPE(self.ptr()))));
    e->set(kChMask, py::reinterpret_borrow<py::object>(ch_mask));
    if (!time.is_none()) e->set(kTime, register_of(time));
    // The switch as it stands now, read on the configuration the module's global names.
    if (post_time_on()) e->set(kPostTime, py::none());
}

void install_init(py::handle cls, initproc init) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    type->tp_init = init;
    PyType_Modified(type);
}

void def_content(py::handle cls) {
    def_method(cls, "content_v", {{"return", "tuple"}},
               [](py::handle self) { return event_of(self)->content_v(self); });
    def_method(cls, "content_k", {{"return", "tuple"}},
               [](py::handle self) { return event_of(self)->content_k(self); });
}

void mark_event(py::handle self, Event *e) {
    mark_exportable(self);
    mark_of(e->get(self, kTime));
}

py::object attr(py::handle obj, py::handle name) { return checked(PyObject_GetAttr(obj.ptr(), name.ptr())); }

py::object typename_of(ModuleGlobals &globals, const char *cls_name) {
    return attr(globals.get(cls_name), VSG_NAME("typename"));
}

py::object hardware_behind(ModuleGlobals &globals, py::handle mask) {
    return system_hw_from_ch_mask(globals.get(VSG_NAME("system")), mask);
}

void check_time_on(py::handle hardware, py::handle time) {
    if (PyList_CheckExact(hardware.ptr())) {
        // Indexed, as iterating the list would: a check that changes the list is seen.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hardware.ptr()); ++i) {
            py::object hw = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(hardware.ptr(), i));
            hardware_check_time_edge(hw, parameter_value(time), parameter_unit(time));
        }
        return;
    }
    for (py::handle hw : hardware) hardware_check_time_edge(hw, parameter_value(time), parameter_unit(time));
}

void enter_event_module(py::module_ m, ModuleGlobals &globals) {
    globals.attach(m);
    m.attr("logging") = import("logging");
}

void bind_module_state(py::module_ m, bool with_system) {
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    if (with_system) m.attr("system") = m.attr("System")();
}

py::object timed_keys(ModuleGlobals &globals, std::initializer_list<py::handle> more) {
    py::tuple keys(3 + more.size());
    keys[0] = py::str("type");
    keys[1] = typename_of(globals, "Time");
    keys[2] = typename_of(globals, "ChannelMask");
    size_t i = 3;
    for (py::handle k : more) keys[i++] = k;
    return keys;
}

py::object timed_values(py::handle self, const Event &e, std::initializer_list<py::handle> more) {
    PyObject *type = e.f[kType].ptr(), *time = e.f[kTime].ptr(), *mask = e.f[kChMask].ptr();
    if (!type) e.get(self, kType);  // raises for the unset field
    if (!time) e.get(self, kTime);
    py::object idx = exportable_idx(time);
    if (!mask) e.get(self, kChMask);
    PyObject *values = PyTuple_New(static_cast<Py_ssize_t>(3 + more.size()));
    if (!values) throw py::error_already_set();
    PyTuple_SET_ITEM(values, 0, Py_NewRef(type));
    PyTuple_SET_ITEM(values, 1, idx.release().ptr());
    PyTuple_SET_ITEM(values, 2, Py_NewRef(mask));
    Py_ssize_t i = 3;
    for (py::handle v : more) PyTuple_SET_ITEM(values, i++, Py_NewRef(v.ptr()));
    return py::reinterpret_steal<py::object>(values);
}

Py_hash_t timed_values_hash(py::handle self, const Event &e, std::initializer_list<py::handle> more) {
    PyObject *type = e.f[kType].ptr(), *time = e.f[kTime].ptr(), *mask = e.f[kChMask].ptr();
    if (!type) e.get(self, kType);  // raises for the unset field
    if (!time) e.get(self, kTime);
    py::object idx = exportable_idx(time);
    if (!mask) e.get(self, kChMask);
    constexpr size_t kMost = 16;
    if (more.size() > kMost - 3) {
        py::object values = timed_values(self, e, more);
        return items_hash(reinterpret_cast<PyTupleObject *>(values.ptr())->ob_item, PyTuple_GET_SIZE(values.ptr()));
    }
    PyObject *items[kMost] = {type, idx.ptr(), mask};
    size_t count = 3;
    for (py::handle v : more) items[count++] = v.ptr();
    // Members whose hashes run no Python code are not held while hashed.
    Py_hash_t h;
    if (quiet_items_hash(items, static_cast<Py_ssize_t>(count), &h)) return h;
    // Held while hashed, as a tuple would hold them: a member's own __hash__ may set fields.
    for (size_t i = 0; i < count; ++i) Py_INCREF(items[i]);
    h = items_hash(items, static_cast<Py_ssize_t>(count));
    for (size_t i = 0; i < count; ++i) Py_DECREF(items[i]);
    return h;
}

Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Size(obj.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

std::string kind_name(py::handle self) { return utf8_text(py::type::of(self).attr("__name__")); }

void require_quantity(py::handle self, const char *arg, py::handle value, const char *quantity) {
    // A parameter of the quantity, the usual case, passes at once (the kinds' quantities are
    // the same literals).
    const QuantityKind *given = quantity_kind(value);
    if (given && (given->quantity == quantity || std::strcmp(given->quantity, quantity) == 0)) return;
    require_parameter(value, quantity, [&] { return kind_name(self) + " argument '" + arg + "'"; });
}

void require_channel_argument(py::handle self, const char *arg, py::handle mask) {
    if (is_channel_mask(mask)) return;  // the usual case: the message is made only for a refusal
    require_channel_mask(mask, kind_name(self) + " argument '" + arg + "'", true);
}

void require_plain_tone(py::handle self, const char *arg, py::handle value) {
    if (own_parameter_value(value)) return;  // a parameter of the package's own classes: no spline
    const QuantityKind *given = quantity_kind(value);
    if (!given || !std::strstr(given->typename_, "spline")) return;
    throw py::type_error(kind_name(self) + " argument '" + arg + "' expects " + a_parameter_of(given->quantity) +
                         " such as " + parameter_example(given->quantity) + ", not a spline (" +
                         utf8_text(py::type::of(value).attr("__name__")) +
                         "): a spline is played by a MultiToneRFEvent, which takes it in its list " + arg + "s!");
}

void require_quantities(py::handle self, const char *arg, py::handle values, const char *quantity) {
    // What is no sequence is left to the length test that reads it.
    if (!PySequence_Check(values.ptr())) return;
    py::object seq = checked(PySequence_Fast(values.ptr(), "expects a list"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle value = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        const QuantityKind *given = quantity_kind(value);
        if (!given) {
            require_parameter(value, quantity,
                              [&] { return kind_name(self) + " argument '" + arg + "' element " + std::to_string(i); });
            continue;
        }
        if (std::string_view(given->quantity) == quantity) continue;
        throw py::type_error(kind_name(self) + " argument '" + arg + "' expects " + quantity_words(quantity) +
                             " parameters, but its element " + std::to_string(i) + " is " +
                             given_kind(*given, value) + "!");
    }
}

namespace {

// The shape of the per-shot values of a parameter (its value) or of a spline (its shaping
// times, one per polynomial); none for anything else, which holds no per-shot value.
std::optional<Shape> param_shape(py::handle p) {
    const QuantityKind *kind = quantity_kind(p);
    if (!kind) return std::nullopt;
    if (std::strstr(kind->typename_, "spline")) {
        static PyObject *shaping = interned("_shaping_time").ptr();
        return shape_of_value(parameter_value(attr(p, shaping)));
    }
    py::object value = parameter_value(p);
    if (!has_axes(value)) return Shape{};
    return shape_of_value(value);
}

// Whether a value given to an event may hold several shots: a parameter whose value has
// axes, or a spline (read in full where it counts).
bool may_hold_shots(py::handle p) {
    if (PyObject *value = own_parameter_value(p)) return has_axes(value);
    if (PyObject_TypeCheck(p.ptr(), reinterpret_cast<PyTypeObject *>(exportable_parameter_class().ptr())))
        return has_axes(parameter_value(p));
    return quantity_kind(p) != nullptr;
}

template <class Values>
void require_aligned(py::handle self, py::handle name, const Values &values) {
    // A single value per shot (the common case) broadcasts with anything: shapes are
    // compared only when two values may hold several.
    // A null value (a field not set: a method of one kind run on an event of another) is
    // left out as well.
    int with_axes = 0;
    for (const auto &[arg, p] : values) with_axes += p && may_hold_shots(p);
    if (with_axes < 2) return;
    std::vector<std::pair<py::str, Shape>> seen;
    Shape all;
    for (const auto &[arg, p] : values) {
        if (!p) continue;
        std::optional<Shape> shape = param_shape(p);
        if (!shape) continue;
        if (auto joined = broadcast_shape(all, *shape)) {
            all = std::move(*joined);
            seen.emplace_back(py::str(arg), std::move(*shape));
            continue;
        }
        // Two values whose lengths differ on one axis (neither of them 1): the one seen
        // first of those that this one does not broadcast with.
        for (const auto &[earlier, theirs] : seen) {
            if (broadcast_shape(theirs, *shape)) continue;
            PyErr_SetObject(PyExc_ValueError,
                            py::str("{} {!r}: {} has the per-shot shape {} and {} has the shape {}, "
                                    "which do not broadcast together.")
                                .format(kind_name(self), name, earlier, shape_text(theirs), py::str(arg),
                                        shape_text(*shape))
                                .ptr());
            throw py::error_already_set();
        }
    }
}

}  // namespace

void require_aligned_values(py::handle self, py::handle name,
                            std::initializer_list<std::pair<const char *, py::handle>> values) {
    require_aligned(self, name, values);
}

void require_aligned_values(py::handle self, py::handle name,
                            const std::vector<std::pair<std::string, py::handle>> &values) {
    require_aligned(self, name, values);
}

std::optional<Shape> event_shot_shape(py::handle self) {
    const Event *e = event_of(self);
    Shape all;
    auto take = [&](py::handle p) {
        std::optional<Shape> shape = param_shape(p);
        if (!shape) return true;
        std::optional<Shape> joined = broadcast_shape(all, *shape);
        if (!joined) return false;
        all = std::move(*joined);
        return true;
    };
    for (const py::object &field : e->f) {
        if (!field) continue;
        if (PyList_Check(field.ptr()) || PyTuple_Check(field.ptr())) {
            py::object items = checked(PySequence_Tuple(field.ptr()));
            for (py::handle item : items)
                if (!take(item)) return std::nullopt;
        } else if (!take(field)) {
            return std::nullopt;
        }
    }
    return all;
}

namespace {

// Whether the str `text` is the ASCII text `ascii`.
bool same_ascii(PyObject *text, const char *ascii) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        std::size_t n = std::strlen(ascii);
        return static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) == n &&
               std::memcmp(PyUnicode_DATA(text), ascii, n) == 0;
    }
    return PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

// Whether `name` on objects of `type` is the `name` property of enum.Enum, which gives a
// member's `_name_`: decided once per class of the domain member.
bool enum_named(PyTypeObject *type) {
    static TypePlans<bool, 4> plans;
    return plans.get(type, [type] {
        // A strong reference, kept for the life of the process (as enum.Enum is).
        static PyObject *const enum_name =
            lookup_in_type(reinterpret_cast<PyTypeObject *>(import("enum").attr("Enum").ptr()), VSG_NAME("name").ptr())
                .release()
                .ptr();
        return enum_name && type->tp_getattro == PyObject_GenericGetAttr &&
               lookup_in_type(type, VSG_NAME("name").ptr()).ptr() == enum_name;
    });
}

// The name of the Domain member of `hw` (a str), or null when it has none: `hw.domain.name`,
// read as the member's `_name_` where the member's class keeps the enum's own property
// (the same value, without running the property's Python code).
py::object domain_name_of(py::handle hw) {
    PyObject *found = nullptr;
    if (PyObject_GetOptionalAttr(hw.ptr(), VSG_NAME("domain").ptr(), &found) < 0) throw py::error_already_set();
    py::object domain = py::reinterpret_steal<py::object>(found);
    if (!domain) return py::object();
    PyObject *name_attr = enum_named(Py_TYPE(domain.ptr())) ? VSG_NAME("_name_").ptr() : VSG_NAME("name").ptr();
    if (PyObject_GetOptionalAttr(domain.ptr(), name_attr, &found) < 0) throw py::error_already_set();
    py::object name = py::reinterpret_steal<py::object>(found);
    return name && PyUnicode_Check(name.ptr()) ? name : py::object();
}

// Whether the str `name` is one of `domains`.
bool domain_allowed(PyObject *name, std::initializer_list<const char *> domains) {
    for (const char *allowed : domains) {
        if (same_ascii(name, allowed)) return true;
    }
    return false;
}

}  // namespace

int require_hardware_kind(py::handle self, py::handle hardware, py::handle mask,
                          std::initializer_list<const char *> domains) {
    if (!channel_mask_is_single(mask)) return 0;
    auto require = [&](py::handle hw) {
        py::object domain = domain_name_of(hw);
        if (domain && domain_allowed(domain.ptr(), domains)) return;
        std::string wanted;
        for (const char *allowed : domains) wanted += (wanted.empty() ? "" : " or ") + std::string(allowed);
        py::object channels = attr(mask, VSG_NAME("to_idx_list"))();
        std::string where = py::len(channels) == 1 ? "channel " + utf8_text(channels[py::int_(0)])
                                                   : "channels " + utf8_text(channels);
        throw py::value_error(kind_name(self) + " can not be played on " + where + ": its hardware is " +
                              utf8_text(py::type::of(hw).attr("__name__")) + " (domain " +
                              (domain ? utf8_text(domain) : std::string("none")) + "), and a " +
                              kind_name(self) + " needs " + wanted + " hardware!");
    };
    if (PyList_CheckExact(hardware.ptr())) {
        // Indexed, as iterating the list would: a change of the list on the way is seen.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hardware.ptr()); ++i)
            require(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(hardware.ptr(), i)));
        return 1;
    }
    for (py::handle hw : hardware) require(hw);
    return 1;
}

// ---- module body ------------------------------------------------------------------

void exec_event_event(py::module_ m) {
    enter_event_module(m, g_globals);
    from_import(m, "typing", {"Any", "ClassVar"});
    from_import(m, "velmarin_sequence_generator.base.configuration", {"Configuration"});
    from_import(m, "velmarin_sequence_generator.base.jsonexportable", {"JSONexportable"});
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Time"});
    bind_module_state(m, true);
    m.attr("configuration") = m.attr("Configuration")();
    define_event(m);
}

}  // namespace vsg
