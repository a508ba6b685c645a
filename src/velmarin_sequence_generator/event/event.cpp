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

#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/hardware/hardware.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"
#include "velmarin_sequence_generator/parameter/parameter.hpp"
#include "support/dict_shape.hpp"
#include "support/type_memo.hpp"
#include "support/values.hpp"
#include "support/watch.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

PyTypeObject *g_event_type = nullptr;
PyObject *g_globals = nullptr;  // the module's namespace (the latest one run)

// The note of one place of use that always reads the same module global: the last
// namespace and value with the generation of the global note they came from (see
// event_global).
struct SiteNote {
    PyObject *globals = nullptr, *value = nullptr;
    std::uint64_t generation = 0;
};
py::object event_global_at(py::handle globals, py::handle name, SiteNote &site);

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
        py::detail::try_translate_exceptions();
        return nullptr;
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
        py::detail::try_translate_exceptions();
        return -1;
    }
}

// The garbage collector sees the slots as it sees an object's slot members.
Event *event_for_gc(PyObject *self) { return static_cast<Event *>(exportable_for_gc(self)); }

// The class JSONexportable, whose traverse and clear run first (held by the module).
PyTypeObject *g_exportable_type = nullptr;

int event_traverse(PyObject *self, visitproc visit, void *arg) {
    if (int r = g_exportable_type->tp_traverse(self, visit, arg)) return r;
    if (Event *e = event_for_gc(self)) {
        for (const py::object &field : e->f) Py_VISIT(field.ptr());
    }
    return 0;
}

int event_clear(PyObject *self) {
    if (Event *e = event_for_gc(self)) {
        for (py::object &field : e->f) py::object old = std::move(field);
    }
    return g_exportable_type->tp_clear(self);
}

py::object global(const char *name) { return event_global(g_globals, name); }

// What the class of an object holds under one attribute name, looked up once per version
// of the class: whether it looks attributes up the generic way and holds the name as no
// descriptor (`plain`), and what it holds (borrowed from the class, which keeps it while
// its version stands; null for nothing).
struct ClassAttribute {
    bool plain = false;
    PyObject *in_class = nullptr;
};
using ClassAttributeMemo = TypeMemo<ClassAttribute, 4>;

// Where plain_attribute last found one attribute of one object, so that reading it again
// costs no lookup: the object's class as it stood (its part of the answer holds while its
// version tag does) and the object's own dictionary with its keys as they were (while they
// are the same, the attribute stands in the same place, or is still absent and the class's
// answers). The value itself is read in its place at every use.
struct AttrNote {
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    PyObject *in_class = nullptr;  // borrowed from the class while its tag holds
    DictShape shape;
    DictSlot slot;
    bool own = false;  // found in the object's own dictionary (at `slot`)
};

// The attribute `note` answers for `obj` (borrowed), or null where the note does not serve.
inline PyObject *noted_attribute(const AttrNote &note, PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type != note.type || note.tag == 0 || type->tp_version_tag != note.tag) return nullptr;
    PyObject **dict = _PyObject_GetDictPtr(obj);
    if (!dict || !*dict || !dict_shape_holds(note.shape, *dict)) return nullptr;
    return note.own ? dict_slot_value(note.shape, note.slot) : note.in_class;
}

// Notes where `dict`, the own dictionary of an object of `type`, holds `name` (`own`, the
// value its lookup found; null: it holds none, and the class answers `in_class`, found
// while the class had the version tag `tag`). Nothing is noted where the class has no tag
// or another one by now, or where the key is not the very name object.
void take_note(AttrNote &note, PyTypeObject *type, unsigned int tag, PyObject *in_class, PyObject *dict,
               PyObject *name, PyObject *own) {
    note.type = nullptr;
    note.tag = 0;
    // Letting the dictionary noted before go may run code: this one is held meanwhile.
    py::object held = py::reinterpret_borrow<py::object>(dict);
    note.slot = DictSlot{};
    if (!(own ? dict_shape_take_slot(note.shape, dict, name, own, &note.slot) : dict_shape_take(note.shape, dict)))
        return;
    if (tag == 0 || type->tp_version_tag != tag) {
        note.shape.release();
        return;
    }
    note.own = own != nullptr;
    note.type = type;
    note.tag = tag;
    note.in_class = in_class;
}

// `obj.<name>` as the host's lookup gives it, or null when `obj` has no such attribute,
// for an object whose class looks attributes up the generic way, holds `name` as no
// descriptor, and keeps its instances' attributes in a dictionary that exists: the
// object's own attribute, else the class's. Anything else is left to the host (the
// second result is false). `memo` keeps the class's part for this one name; `note`,
// where given, takes the place of a found attribute for noted_attribute.
std::pair<py::object, bool> plain_attribute(PyObject *obj, PyObject *name, ClassAttributeMemo &memo,
                                            AttrNote *note = nullptr) {
    PyTypeObject *type = Py_TYPE(obj);
    ClassAttribute in_type = memo.get(type, [&] {
        if (type->tp_getattro != PyObject_GenericGetAttr) return ClassAttribute{};
        PyObject *in_class = _PyType_Lookup(type, name);
        if (in_class && Py_TYPE(in_class)->tp_descr_get) return ClassAttribute{};
        return ClassAttribute{true, in_class};
    });
    if (!in_type.plain) return {py::object(), false};
    const unsigned int tag = type->tp_version_tag;  // the one `in_type` holds for
    if ((type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0) {
        // Made now for an instance that keeps its attributes inline: it shares them.
        PyObject **dict = _PyObject_GetDictPtr(obj);
        if (!dict || !*dict) {
            if (!dict || (type->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return {py::object(), false};
        } else if (PyObject *own = PyDict_GetItemWithError(*dict, name)) {
            py::object found = py::reinterpret_borrow<py::object>(own);
            if (note) take_note(*note, type, tag, in_type.in_class, *dict, name, own);
            return {std::move(found), true};
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        } else if (note && in_type.in_class) {
            take_note(*note, type, tag, in_type.in_class, *dict, name, nullptr);
        }
    }
    return {py::reinterpret_borrow<py::object>(in_type.in_class), true};
}

// `configuration.check_post_time`, read at the call.
py::object post_time_switch(py::handle config) {
    static ClassAttributeMemo memo;
    static AttrNote note;  // the switch's place in the configuration's dictionary
    if (PyObject *v = noted_attribute(note, config.ptr())) return py::reinterpret_borrow<py::object>(v);
    auto [value, plain] = plain_attribute(config.ptr(), VSG_NAME("check_post_time").ptr(), memo, &note);
    if (plain && value) return value;
    return attr(config, VSG_NAME("check_post_time"));  // the host's lookup, and its error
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
    annotations["_ch_mask"] = global("ChannelMask");
    annotations["_post_time"] = global("Time");
    annotations["_time"] = global("Time");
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
        if (!truth(post_time_switch(global("configuration"))))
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
    // the host's): their instances hold an Event, found without the test of the classes.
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

py::handle event_type() { return reinterpret_cast<PyObject *>(g_event_type); }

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
    if (!time_checked) require_quantity(self, "time", time, "time");
    if (single < 0) single = channel_mask_is_single(ch_mask);
    if (!single) raise_value_error("Channel Mask for an event must be a single channel!");
    e->name = py::reinterpret_borrow<py::object>(name);
    static PyObject *const minus_one = PyLong_FromLong(-1);  // a small int: kept by the host
    e->idx = py::reinterpret_borrow<py::object>(minus_one);
    e->marked = py::bool_(false);
    e->hash_cache = py::none();
    e->content_cache = py::none();
    e->set(kType, checked(PyType_GetName(Py_TYPE(self.ptr()))));
    e->set(kChMask, py::reinterpret_borrow<py::object>(ch_mask));
    if (!time.is_none()) e->set(kTime, register_of(time));
    // The switch as it stands now, read on the configuration the module's global names.
    static SiteNote configuration;
    py::object flag = post_time_switch(event_global_at(g_globals, VSG_NAME("configuration"), configuration));
    if (flag.ptr() == Py_True || (flag.ptr() != Py_False && truth(flag))) e->set(kPostTime, py::none());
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

namespace {

// Module globals read on every event (`system`, `configuration`), noted per namespace
// and name with the watch generation: the namespace is watched, so a note serves only
// while the namespace is unchanged and still holds the value (borrowed from it).
struct GlobalNote {
    PyObject *globals = nullptr, *key = nullptr, *value = nullptr;
    std::uint64_t generation = 0;
};
GlobalNote g_global_notes[32];

GlobalNote &global_note(PyObject *globals, PyObject *key) {
    auto h = (reinterpret_cast<std::uintptr_t>(key) >> 4) ^ (reinterpret_cast<std::uintptr_t>(globals) >> 6);
    return g_global_notes[h % std::size(g_global_notes)];
}

}  // namespace

py::object event_global(py::handle globals, const char *name) { return event_global(globals, interned(name)); }

py::object event_global(py::handle globals, py::handle name) {
    PyObject *key = name.ptr();
    GlobalNote &note = global_note(globals.ptr(), key);
    if (note.key == key && note.globals == globals.ptr() && note.generation == watch_generation())
        return py::reinterpret_borrow<py::object>(note.value);
    PyObject *value = PyDict_GetItemWithError(globals.ptr(), key);
    if (value && PyDict_CheckExact(globals.ptr()) && watch_dict(globals.ptr()))
        note = GlobalNote{globals.ptr(), key, value, watch_generation()};
    if (!value && !PyErr_Occurred()) value = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

// event_global(globals, name) for a place of use that keeps `site`: its own note answers
// without the hashed table while the generation is the same.
py::object event_global_at(py::handle globals, py::handle name, SiteNote &site) {
    if (site.generation == watch_generation() && site.globals == globals.ptr())
        return py::reinterpret_borrow<py::object>(site.value);
    py::object value = event_global(globals, name);
    const GlobalNote &note = global_note(globals.ptr(), name.ptr());
    if (note.key == name.ptr() && note.globals == globals.ptr() && note.generation == watch_generation() &&
        note.value == value.ptr())
        site = SiteNote{globals.ptr(), note.value, note.generation};
    return value;
}

}  // namespace

py::object attr(py::handle obj, py::handle name) { return checked(PyObject_GetAttr(obj.ptr(), name.ptr())); }

py::object typename_of(py::handle globals, const char *cls_name) {
    static PyObject *typename_ = interned("typename").ptr();
    return attr(event_global(globals, cls_name), typename_);
}

py::object idx_of(py::handle obj) {
    // The field itself where the class's lookup of `_idx` finds the exportable base's own
    // descriptor (a data descriptor: nothing on the instance shadows it), decided once per
    // class version; anything else, and an unset field, goes the base's way.
    static PyObject *own_descr = [] {
        PyObject *d = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(exportable_type().ptr())->tp_dict,
                                              VSG_NAME("_idx").ptr());
        if (!d) PyErr_Clear();
        return d;  // kept alive by the class, which lives as long as the process
    }();
    static TypeMemo<bool, 8> memo;
    PyTypeObject *type = Py_TYPE(obj.ptr());
    bool direct = own_descr && memo.get(type, [&] {
        return type->tp_getattro == PyObject_GenericGetAttr &&
               PyType_IsSubtype(type, reinterpret_cast<PyTypeObject *>(exportable_type().ptr())) &&
               _PyType_Lookup(type, VSG_NAME("_idx").ptr()) == own_descr;
    });
    if (direct) {
        if (JSONexportable *p = exportable_for_gc(obj.ptr())) {
            if (PyObject *idx = p->idx.ptr()) return py::reinterpret_borrow<py::object>(idx);
        }
    }
    return exportable_idx(obj);
}

py::object hardware_behind(py::handle globals, py::handle mask) {
    return system_hw_from_ch_mask(event_global(globals, VSG_NAME("system")), mask);
}

py::object hardware_behind(py::handle globals, py::handle mask, int &single) {
    static SiteNote site;  // the event modules' namespaces take turns: the last one is kept
    py::object system = event_global_at(globals, VSG_NAME("system"), site);
    // A mask of one channel number whose answer the system has noted: the mask's one
    // reading tells both.
    if (PyObject *channel = channel_mask_single_int(mask)) {
        if (py::object hardware = system_hw_noted(system, channel)) {
            single = 1;
            return hardware;
        }
    }
    single = -1;
    return system_hw_from_ch_mask(system, mask);
}

void check_time_edge(py::handle hw, py::handle value, py::handle unit) { hardware_check_time_edge(hw, value, unit); }

void check_time_on(py::handle hardware, py::handle time) {
    if (PyList_CheckExact(hardware.ptr())) {
        // Indexed, as iterating the list would: a check that changes the list is seen.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hardware.ptr()); ++i) {
            py::object hw = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(hardware.ptr(), i));
            check_time_edge(hw, parameter_value(time), parameter_unit(time));
        }
        return;
    }
    for (py::handle hw : hardware) check_time_edge(hw, parameter_value(time), parameter_unit(time));
}

void enter_event_module(py::module_ m, PyObject *&globals) {
    PyObject *old = std::exchange(globals, py::object(m.attr("__dict__")).release().ptr());
    Py_XDECREF(old);
    m.attr("logging") = import("logging");
}

void bind_module_state(py::module_ m, bool with_system) {
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    if (with_system) m.attr("system") = m.attr("System")();
}

py::object timed_keys(py::handle globals, std::initializer_list<py::handle> more) {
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
    py::object idx = idx_of(time);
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
    py::object idx = idx_of(time);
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

namespace {

// quantity_kind() remembered per class where the class decides it: the class looks
// attributes up the host's generic way and its `typename` is a plain class attribute
// (no descriptor), so what an object reads is that attribute unless the object holds a
// `typename` of its own, which is tested at each use. The class's version tag, which
// the host changes on every change of the class or its bases, tells whether a note
// still holds. Classes whose instances keep their attributes inline are left out (their
// attributes can not be tested without making their dictionary).
struct KindNote {
    PyTypeObject *type = nullptr;
    unsigned int tag = 0;
    const QuantityKind *kind = nullptr;
};
KindNote g_kind_notes[8];
unsigned g_next_kind_note = 0;

bool valid_tag(PyTypeObject *type, unsigned int tag) {
    return tag != 0 && type->tp_version_tag == tag;
}

bool class_decides_kind(PyTypeObject *type) {
    if (type->tp_getattro != PyObject_GenericGetAttr || (type->tp_flags & Py_TPFLAGS_INLINE_VALUES)) return false;
    PyObject *found = _PyType_Lookup(type, VSG_NAME("typename").ptr());
    return found && !Py_TYPE(found)->tp_descr_get && valid_tag(type, type->tp_version_tag);
}

// Whether `obj` holds no attribute `typename` of its own (its class keeps none inline).
inline bool no_own_typename(PyObject *obj) {
    PyTypeObject *type = Py_TYPE(obj);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && type->tp_dictoffset == 0) return true;
    PyObject **dict = _PyObject_GetDictPtr(obj);
    if (!dict || !*dict) return true;
    int has = PyDict_Contains(*dict, VSG_NAME("typename").ptr());
    if (has < 0) {
        PyErr_Clear();  // the lookup itself will tell
        return false;
    }
    return has == 0;
}

const QuantityKind *kind_of(py::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    // A class has at most one note: the note of the class, while it holds, answers for an
    // object without a `typename` of its own (no test for instances without attributes).
    if (unsigned int tag = type->tp_version_tag) {
        for (const KindNote &note : g_kind_notes) {
            if (note.type != type) continue;
            if (note.tag == tag && no_own_typename(value.ptr())) return note.kind;
            break;
        }
    }
    const QuantityKind *kind = quantity_kind(value);
    if (class_decides_kind(type) && no_own_typename(value.ptr())) {
        for (KindNote &note : g_kind_notes) {
            if (note.type == type) note = KindNote{};
        }
        g_kind_notes[g_next_kind_note++ % std::size(g_kind_notes)] = KindNote{type, type->tp_version_tag, kind};
    }
    return kind;
}

}  // namespace

void require_quantity(py::handle self, const char *arg, py::handle value, const char *quantity) {
    const QuantityKind *given = kind_of(value);
    if (given && (given->quantity == quantity || std::strcmp(given->quantity, quantity) == 0)) return;
    // A plain number or text is the usual mistake; other objects of no family are left
    // to the checks that read them.
    if (!given && !is_plain_value(value)) return;
    std::string where = kind_name(self) + " argument '" + arg + "'";
    if (!given) refuse_plain_value(value, quantity, where);
    refuse_other_quantity(value, *given, quantity, where);
}

void require_channel_argument(py::handle self, const char *arg, py::handle mask) {
    if (is_channel_mask(mask) || !is_plain_value(mask)) return;
    throw py::type_error(kind_name(self) + " argument '" + arg +
                         "' expects a ChannelMask of one channel, which the hardware's channel() gives (for "
                         "example rack[DIOHardware].channel() or rack[DDSHardware].channel(0, slot=1)), not " +
                         given_value(mask) + "!");
}

void require_quantities(py::handle self, const char *arg, py::handle values, const char *quantity) {
    // What is no sequence is left to the length test that reads it.
    if (!PySequence_Check(values.ptr())) return;
    py::object seq = checked(PySequence_Fast(values.ptr(), "expects a list"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle value = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        const QuantityKind *given = kind_of(value);
        if (!given && is_plain_value(value))
            refuse_plain_value(value, quantity,
                               kind_name(self) + " argument '" + arg + "' element " + std::to_string(i));
        if (!given || std::string_view(given->quantity) == quantity) continue;
        throw py::type_error(kind_name(self) + " argument '" + arg + "' expects " + quantity_words(quantity) +
                             " parameters, but its element " + std::to_string(i) + " is " +
                             given_kind(*given, value) + "!");
    }
}

namespace {

// The shape of the per-shot values of a parameter (its value) or of a spline (its shaping
// times, one per polynomial); none for anything else, which holds no per-shot value.
std::optional<Shape> param_shape(py::handle p) {
    const QuantityKind *kind = kind_of(p);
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
    return kind_of(p) != nullptr;
}

template <class Values>
void require_aligned(py::handle self, py::handle name, const Values &values) {
    // A single value per shot (the common case) broadcasts with anything: shapes are
    // compared only when two values may hold several.
    int with_axes = 0;
    for (const auto &[arg, p] : values) with_axes += may_hold_shots(p);
    if (with_axes < 2) return;
    std::vector<std::pair<py::str, Shape>> seen;
    Shape all;
    for (const auto &[arg, p] : values) {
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

// Whether the str `text` is the ASCII text `ascii`: compared in place for a compact
// ASCII str, by the host otherwise.
static bool same_ascii(PyObject *text, const char *ascii) {
    if (PyUnicode_IS_COMPACT_ASCII(text)) {
        std::size_t n = std::strlen(ascii);
        return static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) == n &&
               std::memcmp(PyUnicode_DATA(text), ascii, n) == 0;
    }
    return PyUnicode_CompareWithASCIIString(text, ascii) == 0;
}

// The name of the Domain member of `hw` (a str), or null when it has none.
namespace {

// What the last reads of one hardware object's kind found: the place of `hw.domain` and
// of that member's `_name_` (see AttrNote), and the answer given for that very name to
// the last list of kinds asked about (only a yes is kept: a no is read afresh for its message).
struct DomainNote {
    AttrNote domain, name;
    PyObject *seen = nullptr;  // the name last answered for (held)
    const char *asked[4] = {};
    std::size_t asked_count = 0;
    bool allowed = false;
};
DomainNote g_domain_notes[16];

DomainNote &domain_note(PyObject *hw) {
    return g_domain_notes[(reinterpret_cast<std::uintptr_t>(hw) >> 4) % std::size(g_domain_notes)];
}

// The name of the Domain member of `hw` (a str), or null when it has none. `note` takes
// the places of what was read, where they can serve the next read of the same object.
py::object domain_name_of(py::handle hw, DomainNote *note = nullptr) {
    // `hw.domain` (the class's member unless the instance has its own), the class's part
    // found once per version of the class; any other lookup is the host's.
    static ClassAttributeMemo domain_in_class, name_in_class;
    PyObject *domain_attr = VSG_NAME("domain").ptr();
    if (note) note->name.type = note->domain.type = nullptr;
    auto [d, plain] = plain_attribute(hw.ptr(), domain_attr, domain_in_class, note ? &note->domain : nullptr);
    if (!plain) {
        PyObject *found = nullptr;
        if (PyObject_GetOptionalAttr(hw.ptr(), domain_attr, &found) < 0) throw py::error_already_set();
        d = py::reinterpret_steal<py::object>(found);
    }
    PyObject *domain = d.ptr();
    if (!domain) return py::object();
    // An enum member whose class keeps the enum's own `name` property: the property's
    // value is the member's `_name_`, read without running the property.
    static PyObject *enum_name = [] {
        py::object enum_cls = import("enum").attr("Enum");
        return PyDict_GetItemString(reinterpret_cast<PyTypeObject *>(enum_cls.ptr())->tp_dict, "name");
    }();
    PyObject *name_attr = VSG_NAME("name").ptr();
    static TypeMemo<bool, 4> enum_named;  // decided once per version of the member's class
    PyTypeObject *type = Py_TYPE(domain);
    if (enum_name && enum_named.get(type, [&] {
            return type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, name_attr) == enum_name;
        }))
        name_attr = VSG_NAME("_name_").ptr();
    py::object n;
    bool plain_name = false;
    if (name_attr == VSG_NAME("_name_").ptr())
        std::tie(n, plain_name) = plain_attribute(domain, name_attr, name_in_class, note ? &note->name : nullptr);
    if (!plain_name) {
        if (note) note->name.type = nullptr;
        PyObject *found = nullptr;
        if (PyObject_GetOptionalAttr(domain, name_attr, &found) < 0) throw py::error_already_set();
        n = py::reinterpret_steal<py::object>(found);
    }
    PyObject *name = n.ptr();
    return name && PyUnicode_Check(name) ? n : py::object();
}

// Whether the str `name` is one of `domains`.
bool domain_allowed(PyObject *name, std::initializer_list<const char *> domains) {
    for (const char *allowed : domains) {
        if (same_ascii(name, allowed)) return true;
    }
    return false;
}

// Whether `note` gave its answer for the name `name` and the list `domains`.
bool answered(const DomainNote &note, PyObject *name, std::initializer_list<const char *> domains) {
    if (note.seen != name || note.asked_count != domains.size()) return false;
    std::size_t i = 0;
    for (const char *allowed : domains) {
        if (note.asked[i++] != allowed) return false;
    }
    return true;
}

// Whether the hardware `hw` is of a kind in `domains`, answered from its note where the
// note serves: the reads it keeps still find the same name, already answered for the list.
// The name found is handed out in `domain` where the answer is no.
bool hardware_of_kind(py::handle hw, std::initializer_list<const char *> domains, py::object &domain) {
    DomainNote &note = domain_note(hw.ptr());
    if (PyObject *member = noted_attribute(note.domain, hw.ptr())) {
        PyObject *name = noted_attribute(note.name, member);
        if (name && note.allowed && answered(note, name, domains)) return true;
    }
    domain = domain_name_of(hw, &note);
    bool allowed = domain && domain_allowed(domain.ptr(), domains);
    if (domain && note.domain.type && note.name.type && domains.size() <= std::size(note.asked)) {
        Py_XSETREF(note.seen, Py_NewRef(domain.ptr()));
        note.asked_count = 0;
        for (const char *a : domains) note.asked[note.asked_count++] = a;
        note.allowed = allowed;
    } else {
        Py_CLEAR(note.seen);
    }
    return allowed;
}

}  // namespace

int require_hardware_kind(py::handle self, py::handle hardware, py::handle mask,
                          std::initializer_list<const char *> domains, int single) {
    if (single < 0) single = channel_mask_is_single(mask);
    if (!single) return 0;
    auto require = [&](py::handle hw) {
        py::object domain;
        if (hardware_of_kind(hw, domains, domain)) return;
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

void check_value(py::handle hw, py::handle method, py::handle value, py::handle unit) {
    hardware_check(hw, method, value, unit);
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
