// velmarin_sequence_generator.hardware.system: the one hardware system of a process.
//
// `System` (a plain class with __slots__, wrapped by `singleton`) files the devices, numbers
// every hardware channel when it builds (global channel 0 is the readout), keeps the channel
// table and the readout record, and answers which hardware and timing constraints lie behind
// a channel mask. The two mask lookups, run for every event, keep their answers per channel
// set in a dict; every change of what they read (a device added, a build, a clear) empties
// both.
#include "velmarin_sequence_generator/hardware/system.hpp"

#include <pybind11/eval.h>

#include <cstdint>
#include <iterator>
#include <utility>

#include "support/errors.hpp"
#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "support/member_slots.hpp"
#include "support/recursion.hpp"
#include "support/shared_lock.hpp"
#include "support/type_plan.hpp"
#include "support/values.hpp"
#include "support/watch.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {
namespace {

constexpr const char *kModule = "velmarin_sequence_generator.hardware.system";

// Process-wide handles, deliberately leaked so that nothing runs at interpreter exit.
struct SystemState {
    ModuleGlobals globals;         // namespace of the module
    PyObject *instance = nullptr;  // the one system, once constructed
    // The module's own lookup methods as stored in the class.
    PyObject *own_hw = nullptr, *own_timing = nullptr, *own_conv = nullptr;
    // The class, the descriptor of its `_hw_cache` slot (a strong reference) and the
    // slot's offset.
    PyTypeObject *cls = nullptr;
    PyObject *hw_cache_descr = nullptr;
    Py_ssize_t hw_cache_offset = 0;
};
SystemState state;

// Interned names of the attributes read on every lookup.
struct Names {
    PyObject *hw_cache, *timing_cache, *conv_hw, *get_hw, *get_timing, *get_conv, *devices, *hardware, *channels,
        *clear, *min_edge, *resolution;
};
Names n{};

PyObject *intern(const char *s) { return interned(s).ptr(); }

py::object attr(py::handle obj, PyObject *name) { return checked(PyObject_GetAttr(obj.ptr(), name)); }

const char *const kBuiltAdd =
    "System has already been built, you can't add devices after that. To declare the hardware again, start with "
    "System().clear(): it forgets the devices, the channel numbers and the readout layout; then add the devices "
    "and build() again.";
const char *const kBuiltTwice = "System has already been built, you can't build it again before clear().";
const char *const kFirstMain = "First Device added to the system must be the main device.";
const char *const kOneMain = "There can only be one main device in a system.";
const char *const kNotBuilt = "This System must built before you can request devices!";

// ---------------------------------------------------------------------------------
// Lookups

// The cache key of a mask whose set is `channels`: its channel numbers sorted ascending,
// as a tuple.
py::object key_of(py::handle channels) {
    // No member or one: nothing to sort (sorting a single value compares nothing).
    if (PyAnySet_CheckExact(channels.ptr()) && PySet_GET_SIZE(channels.ptr()) <= 1)
        return checked(PySequence_Tuple(channels.ptr()));
    py::object numbers = checked(PySequence_List(channels.ptr()));
    if (PyList_Sort(numbers.ptr()) < 0) throw py::error_already_set();
    return checked(PyList_AsTuple(numbers.ptr()));
}

py::object channel_key(py::handle ch_mask) { return key_of(channel_mask_channels(ch_mask)); }

// cache[key], or a null object when the cache holds no such key.
py::object cached(py::handle cache, py::handle key) {
    if (PyDict_CheckExact(cache.ptr())) {
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(cache.ptr(), key.ptr(), &found) < 0) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(found);
    }
    int present = PySequence_Contains(cache.ptr(), key.ptr());
    if (present < 0) throw py::error_already_set();
    if (!present) return py::object();
    return checked(PyObject_GetItem(cache.ptr(), key.ptr()));
}

// Answers for masks of one channel, kept between lookups (which would make and hash the key
// every event). An entry holds a key `(n,)` (n an exact int), the cache and what it holds
// under the key, and answers for any set holding one member equal to n (PySet_Contains):
// with the answer while the cache, a watched dict, is unchanged (support/watch.hpp), else
// with the key. The address of the set it was made from (never read through) only chooses
// the entry to try.
struct SingleChannel {
    PyObject *set = nullptr, *key = nullptr, *cache = nullptr, *answer = nullptr;
    std::uint64_t generation = 0;
};
constexpr std::size_t kSingles = 16, kSingleWays = 4;
SingleChannel g_single[kSingles];

SingleChannel &single_entry(PyObject *channels, bool free_too) {
    const std::size_t home = (reinterpret_cast<std::uintptr_t>(channels) >> 5) % kSingles;
    for (std::size_t i = 0; i < kSingleWays; ++i) {
        SingleChannel &e = g_single[(home + i) % kSingles];
        if (e.set == channels || (free_too && !e.key)) return e;
    }
    return g_single[home];
}

// The entry that answers for `channels`, or null.
SingleChannel *kept_single(py::handle channels) {
    if (!PyAnySet_CheckExact(channels.ptr()) || PySet_GET_SIZE(channels.ptr()) != 1) return nullptr;
    SingleChannel &e = single_entry(channels.ptr(), false);
    if (!e.key) return nullptr;
    int held = PySet_Contains(channels.ptr(), PyTuple_GET_ITEM(e.key, 0));
    if (held < 0) throw py::error_already_set();
    return held ? &e : nullptr;
}

// Keeps `key`, made from `channels`, where it is the key of one exact int, with what
// `cache` holds under it where the cache is a dict that can be watched.
void keep_single(py::handle channels, py::handle key, py::handle cache, py::handle answer) {
    if (!PyAnySet_CheckExact(channels.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 1 ||
        !PyLong_CheckExact(PyTuple_GET_ITEM(key.ptr(), 0)))
        return;
    const bool watched = PyDict_CheckExact(cache.ptr()) && watch_dict(cache.ptr());
    SingleChannel old = std::exchange(
        single_entry(channels.ptr(), true),
        SingleChannel{channels.ptr(), Py_NewRef(key.ptr()), watched ? Py_NewRef(cache.ptr()) : nullptr,
                      watched ? Py_NewRef(answer.ptr()) : nullptr, watch_generation()});
    Py_XDECREF(old.answer);  // last: releasing may run code
    Py_XDECREF(old.cache);
    Py_XDECREF(old.key);
}

void store(py::handle cache, py::handle key, py::handle value) {
    if (PyObject_SetItem(cache.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Whether `a & b` holds a channel.
bool meets(py::handle a, py::handle b) { return truth(checked(PyNumber_And(a.ptr(), b.ptr()))); }

// self._hw_cache: read from its slot where `self` is exactly a System whose class still
// finds the slot's own descriptor (decided once per version of the class).
py::object hw_cache_of(py::handle self) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (type == state.cls) {
        static TypePlans<bool, 2> plans;
        if (plans.get(type, [type] { return lookup_in_type(type, n.hw_cache).ptr() == state.hw_cache_descr; })) {
            if (PyObject *cache = member_slot(self.ptr(), state.hw_cache_offset))
                return py::reinterpret_borrow<py::object>(cache);
        }
    }
    return attr(self, n.hw_cache);
}

py::object hw_from_ch_mask(py::handle self, py::handle ch_mask) {
    py::object channels = channel_mask_channels(ch_mask);
    py::object cache = hw_cache_of(self);
    py::object key;
    if (SingleChannel *kept = kept_single(channels)) {
        if (kept->cache == cache.ptr() && kept->generation == watch_generation())
            return py::reinterpret_borrow<py::object>(kept->answer);
        key = py::reinterpret_borrow<py::object>(kept->key);
        if (py::object found = cached(cache, key)) {
            keep_single(channels, key, cache, found);
            return found;
        }
    }
    // The key made from the set itself: a new entry gets the set's own member.
    key = key_of(channels);
    py::object found = cached(cache, key);
    if (!found) {
        py::list made;
        py::object devices = attr(self, n.devices);
        for (py::handle device : py::iter(devices.attr("values")())) {
            if (!meets(attr(device, n.channels), ch_mask)) continue;
            for (py::handle hw : py::iter(attr(device, n.hardware)))
                if (meets(attr(hw, n.channels), ch_mask)) made.append(hw);
        }
        store(cache, key, made);
        found = std::move(made);
    }
    keep_single(channels, key, cache, found);
    return found;
}

// max(candidate, current) as Python's max() of the two evaluates it.
py::object python_max(py::object candidate, py::object current) {
    int greater = PyObject_RichCompareBool(current.ptr(), candidate.ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    return greater ? current : candidate;
}

py::object timing_constraints(py::handle self, py::handle ch_mask, py::handle unit) {
    py::object key = py::make_tuple(channel_key(ch_mask), unit);
    py::object cache = attr(self, n.timing_cache);
    if (py::object found = cached(cache, key)) return found;
    py::object hws = system_hw_from_ch_mask(self, ch_mask);
    py::object min_edge = py::float_(0.0), resolution = py::float_(0.0);
    for (py::handle hw : py::iter(hws)) {
        min_edge = python_max(checked(PyObject_CallMethodOneArg(hw.ptr(), n.min_edge, unit.ptr())), min_edge);
        resolution = python_max(checked(PyObject_CallMethodOneArg(hw.ptr(), n.resolution, unit.ptr())), resolution);
    }
    py::object result = py::make_tuple(min_edge, resolution);
    store(cache, key, result);
    return result;
}

// Empties both lookup caches of a system.
void drop_caches(py::handle self) {
    for (PyObject *name : {n.hw_cache, n.timing_cache}) checked(PyObject_CallMethodNoArgs(attr(self, name).ptr(), n.clear));
}

// ---------------------------------------------------------------------------------
// Build

// One entry of the channel table, its keys in this order.
py::dict channel_entry(py::handle device, py::handle hardware, py::handle channel) {
    py::dict entry;
    entry["device"] = device;
    entry["hardware"] = hardware;
    entry["channel"] = channel;
    return entry;
}

py::str class_name(py::handle obj) { return py::str(py::type::of(obj).attr("__name__")); }

void build(py::handle self) {
    if (truth(self.attr("_built"))) throw py::attribute_error(kBuiltTwice);
    drop_caches(self);
    // A build that stopped at an error left part of a table: start it afresh.
    if (py::len(self.attr("_idx_to_ch")) != 0) {
        self.attr("_ch_to_idx_map") = py::dict();
        self.attr("_idx_to_ch") = py::list();
        self.attr("_channels") = state.globals.get("ChannelMask")();
        self.attr("_async_channels") = state.globals.get("ChannelMask")();
    }
    py::object ChannelMask = state.globals.get("ChannelMask");
    py::object readout = self.attr("readout");
    py::object ch_to_idx = self.attr("_ch_to_idx_map");
    py::object idx_to_ch = self.attr("_idx_to_ch");

    py::list zero;
    zero.append(0);
    py::object readout_mask = ChannelMask(zero);
    readout.attr("_ch_mask") = readout_mask;
    store(ch_to_idx, readout_mask, py::int_(0));
    py::dict readout_entry = channel_entry(py::str(""), class_name(readout), state.globals.get("DEFAULT_CHANNEL"));
    idx_to_ch.attr("append")(readout_entry);
    self.attr("_async_channels") = checked(PyNumber_Or(self.attr("_async_channels").ptr(), readout.attr("_ch_mask").ptr()));

    py::object main_role = state.globals.get("DeviceRole").attr("MAIN");
    long long next = 1;
    for (py::handle device : py::iter(self.attr("_devices").attr("values")())) {
        device.attr("build")();
        // A device dropped by clear() keeps the masks of the build it was part of: this
        // build gives it and its hardware the channels of this build only.
        device.attr("_channels") = ChannelMask();
        for (py::handle hw : py::iter(device.attr("_hardware"))) hw.attr("_channels") = ChannelMask();
        for (py::handle hw : py::iter(device.attr("_hardware"))) {
            if (truth(checked(PyObject_RichCompare(device.attr("_role").ptr(), main_role.ptr(), Py_EQ))))
                readout_entry["device"] = py::str(device.attr("_name"));
            py::object channel_dict = hw.attr("_channel_dict");
            py::object hardware_channels = hw.attr("_hardware_channel_dict");
            py::str hw_name = class_name(hw);
            for (py::handle ch : py::iter(py::list(channel_dict))) {
                py::int_ number(next);
                py::list members;
                members.append(number);
                py::object mask = ChannelMask(members);
                store(channel_dict, ch, mask);
                hw.attr("_channels") = checked(PyNumber_Or(hw.attr("_channels").ptr(), mask.ptr()));
                store(ch_to_idx, mask, number);
                idx_to_ch.attr("append")(
                    channel_entry(py::str(device.attr("_name")), hw_name, hardware_channels[ch]));
                ++next;
            }
            device.attr("_channels") = checked(PyNumber_Or(device.attr("_channels").ptr(), hw.attr("_channels").ptr()));
        }
        const char *target = truth(device.attr("_is_async")) ? "_async_channels" : "_channels";
        self.attr(target) = checked(PyNumber_Or(self.attr(target).ptr(), device.attr("_channels").ptr()));
    }
    self.attr("_built") = py::bool_(true);
    // What a device's build or lookups made during the build may have cached.
    drop_caches(self);
}

void add_device(py::handle self, py::handle device) {
    if (truth(self.attr("_built"))) throw py::attribute_error(kBuiltAdd);
    py::object devices = self.attr("_devices");
    // A device holds its role; anything without one is no device.
    if (is_plain_value(device) || !has_attribute(device, intern("_role")))
        refuse_argument("System.add_device() argument 'device'",
                        "a device such as TESKARDRack(\"main\", DeviceRole.MAIN)", device);
    py::object role = device.attr("_role");
    py::object main_role = state.globals.get("DeviceRole").attr("MAIN");
    bool empty = py::len(devices) == 0;
    if (!role.is(main_role) && empty) throw py::value_error(kFirstMain);
    if (role.is(main_role) && !empty) throw py::value_error(kOneMain);
    // The name is the filing key: one that cannot be a key is refused before anything changes.
    py::object name = device.attr("_name");
    if (PyObject_Hash(name.ptr()) == -1) throw py::error_already_set();
    device.attr("_id") = py::int_(py::len(devices));
    store(devices, name, device);
    drop_caches(self);
}

void clear(py::handle self) {
    SharedLockGuard lock;
    refuse_during_export(DuringExport::clear_system, self);
    self.attr("_devices") = py::dict();
    self.attr("_ch_to_idx_map") = py::dict();
    self.attr("_idx_to_ch") = py::list();
    self.attr("_channels") = state.globals.get("ChannelMask")();
    self.attr("_async_channels") = state.globals.get("ChannelMask")();
    self.attr("readout") = state.globals.get("Readout")();
    self.attr("_built") = py::bool_(false);
    drop_caches(self);
}

void clear_readout(py::handle self) {
    SharedLockGuard lock;
    refuse_during_export(DuringExport::replace_readout, self);
    py::object old = self.attr("readout");
    py::object mask = old.attr("_ch_mask");
    py::object pmt_channels = old.attr("pmt_channels");
    py::object fresh = state.globals.get("Readout")();
    self.attr("readout") = fresh;
    fresh.attr("_ch_mask") = mask;
    fresh.attr("pmt_channels") = pmt_channels;
}

// Whether calling `system.<name>` would run the module's own function `own`.
bool own_method(py::handle system, PyObject *name, PyObject *own) { return own && finds_own(system, name, own); }

}  // namespace

py::object the_system() {
    if (state.instance) return py::reinterpret_borrow<py::object>(state.instance);
    return import(kModule).attr("System")();
}

PyObject *made_system() { return state.instance; }

py::object system_hw_from_ch_mask(py::handle system, py::handle ch_mask) {
    if (own_method(system, n.get_hw, state.own_hw)) return hw_from_ch_mask(system, ch_mask);
    return checked(PyObject_CallMethodOneArg(system.ptr(), n.get_hw, ch_mask.ptr()));
}

py::object system_timing_constraints(py::handle system, py::handle ch_mask, py::handle unit) {
    if (own_method(system, n.get_timing, state.own_timing)) return timing_constraints(system, ch_mask, unit);
    return system.attr(py::handle(n.get_timing))(ch_mask, unit);
}

py::object system_parameter_conversion_hardware(py::handle system) {
    if (own_method(system, n.get_conv, state.own_conv)) return attr(system, n.conv_hw);
    return checked(PyObject_CallMethodNoArgs(system.ptr(), n.get_conv));
}

py::handle own_parameter_conversion_function() { return state.own_conv; }

void drop_system_lookup_caches() {
    if (state.instance) drop_caches(state.instance);
}

void exec_hardware_system(py::module_ m) {
    if (!n.hw_cache) {
        n = Names{intern("_hw_cache"),        intern("_timing_cache"),    intern("_parameter_conv_hw"),
                  intern("get_hw_from_ch_mask"), intern("get_timing_constraints_from_ch_mask"),
                  intern("get_parameter_conversion_hardware"), intern("_devices"), intern("_hardware"),
                  intern("_channels"),        intern("clear"),            intern("get_min_edge_time"),
                  intern("get_time_resolution")};
    }
    py::module_ logging = import("logging");
    m.attr("logging") = logging;
    from_import(m, "typing", {"Any", "TypedDict"});
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"DEFAULT_CHANNEL", "ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.device", {"Device", "DeviceRole"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware", {"DDSHardware", "Hardware"});
    from_import(m, "velmarin_sequence_generator.hardware.readout", {"Readout"});
    from_import(m, "velmarin_sequence_generator.hardware.units", {"Unit"});
    from_import(m, "velmarin_sequence_generator.utils.utils", {"singleton"});
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    py::dict g = m.attr("__dict__");
    state.globals.attach(m);

    // The description of one global channel: a plain dictionary with three keys.
    {
        py::dict fields;
        fields["device"] = import("builtins").attr("str");
        fields["hardware"] = import("builtins").attr("str");
        fields["channel"] = import("builtins").attr("int");
        py::object description = m.attr("TypedDict")("HardwareChannelDescription", fields);
        description.attr("__module__") = m.attr("__name__");
        m.attr("HardwareChannelDescription") = description;
    }

    Namespace ns;
    ns.set("__annotations__",
           py::eval("{'_async_channels': ChannelMask, '_built': bool, '_ch_to_idx_map': dict[ChannelMask, int], "
                    "'_channels': ChannelMask, '_devices': dict[str, Device], '_features': dict[str, Any], "
                    "'_hw_cache': dict[tuple[int, ...], list[Hardware]], '_idx_to_ch': list[Any], '_name': str, "
                    "'_parameter_conv_hw': Hardware, '_timing_cache': dict[Any, Any], 'readout': Readout}",
                    g));
    ns.set("__slots__", py::make_tuple("_async_channels", "_built", "_ch_to_idx_map", "_channels", "_devices",
                                       "_features", "_hw_cache", "_idx_to_ch", "_name", "_parameter_conv_hw",
                                       "_timing_cache", "readout"));
    ns.methods({"__init__", "add_device", "get_hw_by_type", "get_hw_from_ch_mask",
                "get_timing_constraints_from_ch_mask", "get_parameter_conversion_hardware", "__getitem__",
                "__repr__", "build", "is_built", "clear", "clear_readout"});
    py::object cls = make_class(m, "System", py::make_tuple(), ns.ns);
    {
        // The class and the descriptor of its `_hw_cache` slot, kept for the life of the process.
        py::object descr = lookup_in_type(reinterpret_cast<PyTypeObject *>(cls.ptr()), n.hw_cache);
        const Py_ssize_t offset = member_slot_offset(reinterpret_cast<PyTypeObject *>(cls.ptr()), descr.ptr());
        state.cls = nullptr;
        Py_CLEAR(state.hw_cache_descr);
        if (offset >= 0) {
            state.cls = reinterpret_cast<PyTypeObject *>(cls.inc_ref().ptr());
            state.hw_cache_descr = descr.release().ptr();
            state.hw_cache_offset = offset;
        }
    }

    def_method(cls, "__init__", [](py::object self) {
        self.attr("_devices") = py::dict();
        self.attr("_features") = py::dict();
        self.attr("_ch_to_idx_map") = py::dict();
        self.attr("_idx_to_ch") = py::list();
        self.attr("_channels") = state.globals.get("ChannelMask")();
        self.attr("readout") = state.globals.get("Readout")();
        self.attr("_built") = py::bool_(false);
        self.attr("_async_channels") = state.globals.get("ChannelMask")();
        self.attr("_hw_cache") = py::dict();
        self.attr("_timing_cache") = py::dict();
        self.attr("_parameter_conv_hw") = state.globals.get("DDSHardware")(py::arg("slots") = py::list());
        // The first system constructed is the one the accessor keeps.
        if (!state.instance) state.instance = self.inc_ref().ptr();
    });
    def_method(cls, "add_device", [](py::object self, py::object device) { add_device(self, device); },
               py::arg("device"));
    def_method(
        cls, "get_hw_by_type",
        [](py::object self, py::object hw_type) {
            py::list result;
            for (py::handle device : py::iter(self.attr("_devices").attr("values")()))
                for (py::handle hw : py::iter(device.attr("_hardware"))) {
                    int match = PyObject_IsInstance(hw.ptr(), hw_type.ptr());
                    if (match < 0) throw py::error_already_set();
                    if (match) result.append(hw);
                }
            return result;
        },
        py::arg("hw_type"));
    state.own_hw = def_method(
                       cls, "get_hw_from_ch_mask",
                       [](py::object self, py::object ch_mask) { return hw_from_ch_mask(self, ch_mask); },
                       py::arg("ch_mask"))
                       .inc_ref()
                       .ptr();
    state.own_timing = def_method(
                           cls, "get_timing_constraints_from_ch_mask",
                           [](py::object self, py::object ch_mask, py::object unit) {
                               return timing_constraints(self, ch_mask, unit);
                           },
                           py::arg("ch_mask"), py::arg("unit"))
                           .inc_ref()
                           .ptr();
    state.own_conv =
        def_method(cls, "get_parameter_conversion_hardware", [](py::object self) { return attr(self, n.conv_hw); })
            .inc_ref()
            .ptr();
    def_method(
        cls, "__getitem__",
        [](py::object self, py::object device_name) {
            if (!truth(self.attr("_built"))) throw py::attribute_error(kNotBuilt);
            py::object devices = self.attr("_devices");
            if (PyObject *found = PyObject_GetItem(devices.ptr(), device_name.ptr()))
                return py::reinterpret_steal<py::object>(found);
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
            // The names there are, so that a misspelt one is seen at once.
            std::string names;
            for (py::handle name : devices) names += (names.empty() ? "" : ", ") + value_text(name);
            std::string has = names.empty() ? "it has no devices" : "its devices are " + names;
            PyErr_SetObject(PyExc_KeyError,
                            py::str("System has no device " + value_text(device_name) + ": " + has + "!").ptr());
            throw py::error_already_set();
        },
        py::arg("device_name"));
    def_method(cls, "__repr__", [](py::object self) {
        // The devices' texts, which may hold the system again.
        RecursionGuard guard(" while getting the repr of the system");
        return py::str("{}: {!r}").format(py::type::of(self).attr("__name__"), py::list(self.attr("_devices")));
    });
    def_method(cls, "build", [](py::object self) {
        try {
            build(self);
        } catch (py::error_already_set &error) {
            // A build that stopped part way changed what the lookups read.
            try {
                if (!truth(self.attr("_built"))) drop_caches(self);
            } catch (...) {
                // Both errors reach the script, chained by the package's one rule: the
                // clean-up's raised with the build's as its context, but an interrupt (no
                // Exception) stays the error raised.
                error.restore();
                translate_exception();
                throw py::error_already_set();
            }
            throw;
        }
    });
    def_method(cls, "is_built", [](py::object self) { return self.attr("_built"); });
    def_method(cls, "clear", [](py::object self) { clear(self); });
    def_method(cls, "clear_readout", [](py::object self) { clear_readout(self); });
    annotate_methods(cls, {
        {"__init__", {{"return", "None"}}},
        {"add_device", {{"device", "Device"}, {"return", "None"}}},
        {"get_hw_by_type", {{"hw_type", "type[Hardware]"}, {"return", "list[Hardware]"}}},
        {"get_hw_from_ch_mask", {{"ch_mask", "ChannelMask"}, {"return", "list[Hardware]"}}},
        {"get_timing_constraints_from_ch_mask",
         {{"ch_mask", "ChannelMask"}, {"unit", "Unit"}, {"return", "tuple[float, float]"}}},
        {"get_parameter_conversion_hardware", {{"return", "Hardware"}}},
        {"__getitem__", {{"device_name", "str"}, {"return", "Device"}}},
        {"__repr__", {{"return", "str"}}},
        {"build", {{"return", "None"}}},
        {"is_built", {{"return", "bool"}}},
        {"clear", {{"return", "None"}}},
        {"clear_readout", {{"return", "None"}}},
    });
    document(cls,
             "The one hardware system of the process: its devices, readout layout and channel table.\n\n"
             "``System()`` returns the same object on every call. Add the devices (the MAIN device\n"
             "first), declare the readout channels on ``System().readout``, then call ``build()``,\n"
             "which numbers every hardware channel of every device with one global channel number\n"
             "(channel 0 is the readout). Events and sequences use the lookups afterwards.\n\n"
             "The system lives as long as the process: code that declares the hardware a second time\n"
             "(a notebook cell run again) meets the built system, and ``add_device`` raises\n"
             "AttributeError. Call ``clear()`` first: it forgets the devices, the channel numbers and\n"
             "the readout layout, so the declaration and ``build()`` run afresh.",
             {
                 {"add_device",
                  "Add a device (files it under its name; a device of the same name is replaced).\n\n"
                  "Raises AttributeError after build() (start with ``clear()`` to declare the hardware\n"
                  "again), TypeError for what is no device, ValueError when the first device added is\n"
                  "not the MAIN device or when a second MAIN device is added."},
                 {"get_hw_by_type",
                  "Return the hardware objects of all devices that are instances of ``hw_type``, in device\n"
                  "and hardware order."},
                 {"get_hw_from_ch_mask",
                  "Return the hardware objects that own at least one channel of ``ch_mask``, in device\n"
                  "and hardware order (cached per channel set until the next build or clear)."},
                 {"get_timing_constraints_from_ch_mask",
                  "Return ``(min_edge_time, time_resolution)`` of the channels in ``ch_mask``, in ``unit``:\n"
                  "the largest of each over their hardware; (0.0, 0.0) for channels without hardware."},
                 {"get_parameter_conversion_hardware",
                  "Return the DDS hardware model that parameters use to convert values to machine words."},
                 {"__getitem__",
                  "Return the device filed under ``device_name``.\n\n"
                  "Raises AttributeError before build(), KeyError for an unknown name (naming the\n"
                  "devices there are)."},
                 {"build",
                  "Number all channels: channel 0 is the readout, then the channels of each device in the\n"
                  "order the devices were added. Fills the channel table and the masks of synchronous and\n"
                  "asynchronous channels. Raises AttributeError when the system is built already."},
                 {"is_built", "Return True once build() has run (and clear() has not)."},
                 {"clear",
                  "Forget the devices, the channel table and the readout layout; the system is then not\n"
                  "built. The devices themselves are left unchanged. Refused with RuntimeError while an\n"
                  "export is in progress (called from code that the export runs)."},
                 {"clear_readout",
                  "Replace the readout layout by a fresh one that keeps only the PMT channels and the\n"
                  "readout's channel mask (done after every export). Refused with RuntimeError while an\n"
                  "export is in progress (called from code that the export runs)."},
             });

    m.attr("System") = m.attr("singleton")(cls);
}

}  // namespace vsg
