// velmarin_sequence_generator.hardware.device: the devices a script declares.
//
// A device carries an ordered list of hardware objects, whose channels the system numbers
// when it builds. `Device` is a plain class with __slots__; its three kinds (a rack of card
// slots, an RF board, a rack of voltage-output cards) have an instance __dict__. Hardware
// classes and ChannelMask are module globals read at the time of use.
#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "support/recursion.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {
namespace {

const char *const kNotAdded = "This device must be part of a built system before you can request hardware!";

// The card slots given to a rack, as a list: each a whole number (a bool is none) whose channels the
// hardware `kinds` (module globals, read now) can number in an unsigned 64-bit word
// (slot × channels per slot + index, the number the document's header carries). Anything
// else is refused before the rack's list changes, naming the rack, the cards and the slot.
py::list checked_slots(ModuleGlobals *g, py::handle self, py::handle slots, const char *cards,
                       std::initializer_list<const char *> kinds) {
    py::list given = py::reinterpret_borrow<py::list>(checked(PySequence_List(slots.ptr())));
    py::object per_slot = py::int_(1);
    for (const char *kind : kinds) {
        py::object n = g->get(kind).attr("_channels_per_slot");
        if (truth(cmp(n, per_slot, Py_GT))) per_slot = n;
    }
    py::object words = checked(PyNumber_Lshift(py::int_(1).ptr(), py::int_(64).ptr()));
    py::object top = checked(PyNumber_FloorDivide(checked(PyNumber_Subtract(words.ptr(), per_slot.ptr())).ptr(),
                                                  per_slot.ptr()));
    for (py::handle slot : given) {
        auto where = [&] {
            return py::str("{} {!r}: {} card slot {}")
                .format(py::type::of(self).attr("__name__"), self.attr("_name"), cards, value_text(slot));
        };
        if (index_fit(slot, 64) == WordFit::not_integer) {
            py::str message = where() + py::str(" is no whole number: a slot is an int from 0 to ") + py::str(top) +
                              py::str("!");
            PyErr_SetObject(PyExc_TypeError, message.ptr());
            throw py::error_already_set();
        }
        py::object number = checked(PyNumber_Index(slot.ptr()));
        if (truth(cmp(number, py::int_(0), Py_LT)) || truth(cmp(number, top, Py_GT))) {
            py::str message = where() + py::str(" is out of range: a slot is an int from 0 to ") + py::str(top) +
                              py::str("!");
            PyErr_SetObject(PyExc_ValueError, message.ptr());
            throw py::error_already_set();
        }
    }
    return given;
}

// The refusal of device[hardware_type] when the device holds no such hardware (`kinds`: the
// class names of what it holds); a rack's card hardware is made by the build, as it says.
[[noreturn]] void refuse_missing_hardware(py::handle self, py::handle hardware_type, py::list kinds) {
    py::object kind_name = py::getattr(hardware_type, "__name__", py::none());
    py::str kind = PyUnicode_Check(kind_name.ptr()) ? py::str(kind_name) : py::repr(hardware_type);
    py::str message = py::str("{} {!r} has no {}: its hardware is {}.")
                          .format(py::type::of(self).attr("__name__"), self.attr("_name"), kind,
                                  kinds.empty() ? py::str("none") : py::str(", ").attr("join")(kinds));
    struct Cards {
        const char *kind, *slots, *method;
    };
    static const Cards kCards[] = {{"DDSHardware", "_dds_slots", "add_dds_cards"},
                                   {"DDSADCHardware", "_dds_slots", "add_dds_cards"},
                                   {"QuenchHardware", "_quench_slots", "add_quench_cards"}};
    for (const Cards &cards : kCards) {
        if (!truth(cmp(kind, py::str(cards.kind), Py_EQ))) continue;
        py::object slots = py::getattr(self, cards.slots, py::none());
        if (slots.is_none()) continue;
        if (truth(slots))
            message = message + py::str(" It is made for the slots given to {}() ({}) when the system is built: "
                                        "call System().build() first.")
                                    .format(cards.method, value_text(slots));
        else
            message = message + py::str(" It is made when the system is built, for the slots given to {}(): call "
                                        "{}([slot, ...]) on the device before System().build().")
                                    .format(cards.method, cards.method);
    }
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
}

// Gives every object of the device's hardware list its position as `_id`.
void number_hardware(py::handle self) {
    py::ssize_t position = 0;
    for (py::handle hw : py::iter(self.attr("_hardware"))) {
        py::setattr(hw, "_id", py::int_(position));
        ++position;
    }
}

// The part of every kind's clear(): no channels, not added to a system; no lookup may
// answer with the hardware objects it held.
void forget_channels(ModuleGlobals *g, py::handle self) {
    py::setattr(self, "_channels", g->get("ChannelMask")());
    py::setattr(self, "_id", py::none());
    drop_system_lookup_caches();
}

// The hardware list a kind starts from (at construction and at every clear()).
using FreshHardware = py::list (*)(ModuleGlobals *g, py::handle self);

py::list rack_hardware(ModuleGlobals *g, py::handle) {
    py::list hardware;
    hardware.append(g->get("DIOHardware")());
    return hardware;
}

// The RF board's fixed hardware, each slotted object with a slot list [0, 1] of its own.
py::list rfsoc_hardware(ModuleGlobals *g, py::handle) {
    py::list hardware = rack_hardware(g, py::none());
    for (const char *name : {"QuenchHardware", "QuenchADCHardware"}) {
        py::list slots;
        slots.append(0);
        slots.append(1);
        hardware.append(g->get(name)(py::arg("slots") = slots));
    }
    return hardware;
}

py::list fastino_hardware(ModuleGlobals *g, py::handle self) {
    py::list hardware;
    hardware.append(g->get("FastinoHardware")(self.attr("_n_cards")));
    return hardware;
}

// A device kind with its methods in `methods` order; clear() gives it new hardware, and a
// kind whose list is complete from construction (`fixed`) builds by numbering it.
py::object make_kind(py::module_ m, ModuleGlobals *g, const char *name, py::tuple bases,
                     std::initializer_list<const char *> methods, FreshHardware fresh, bool fixed) {
    Namespace ns;
    ns.methods(methods);
    py::object cls = make_class(m, name, bases, ns.ns);
    m.attr(name) = cls;
    if (fixed) def_method(cls, "build", [](py::object self) { number_hardware(self); });
    def_method(cls, "clear", [g, fresh](py::object self) {
        self.attr("_hardware") = fresh(g, self);
        forget_channels(g, self);
    });
    return cls;
}

}  // namespace

void exec_hardware_device(py::module_ m) {
    py::module_ logging = import("logging");
    m.attr("logging") = logging;
    from_import(m, "enum", {"Enum"});
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware",
                {"DDSADCHardware", "DDSHardware", "DIOHardware", "FastinoHardware", "Hardware", "QuenchADCHardware",
                 "QuenchHardware"});
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    auto *g = new ModuleGlobals();  // read by the classes of this run (leaked with them)
    g->attach(m);
    py::object super_ = import("builtins").attr("super");

    m.attr("DeviceRole") = make_enum(m, "DeviceRole", {{"MAIN", 0}, {"SUBORDINATE", 1}});

    // --- Device -------------------------------------------------------------------
    Namespace ns;
    ns.set("__slots__", py::make_tuple("_channels", "_hardware", "_id", "_is_async", "_name", "_role"));
    ns.methods({"__init__", "__getitem__", "__repr__", "get_num_channels", "build", "clear"});
    py::object Device = make_class(m, "Device", py::make_tuple(), ns.ns);
    m.attr("Device") = Device;

    def_method(
        Device, "__init__",
        [g](py::object self, py::object name, py::object role, py::object is_async) {
            py::setattr(self, "_name", name);
            py::setattr(self, "_role", role);
            py::setattr(self, "_id", py::none());
            py::setattr(self, "_is_async", is_async);
            py::setattr(self, "_hardware", py::list());
            py::setattr(self, "_channels", g->get("ChannelMask")());
        },
        py::arg("name"), py::arg("role"), py::arg("is_async") = false);
    // The first hardware object that is an instance of `hardware_type`; ValueError naming
    // the device, the kind asked for and the hardware it has when none is.
    def_method(
        Device, "__getitem__",
        [](py::object self, py::object hardware_type) -> py::object {
            if (self.attr("_id").is_none()) throw py::attribute_error(kNotAdded);
            py::list kinds;
            for (py::handle hw : py::iter(self.attr("_hardware"))) {
                int match = PyObject_IsInstance(hw.ptr(), hardware_type.ptr());
                if (match < 0) throw py::error_already_set();
                if (match) return py::reinterpret_borrow<py::object>(hw);
                kinds.append(py::type::of(hw).attr("__name__"));
            }
            refuse_missing_hardware(self, hardware_type, kinds);
        },
        py::arg("hardware_type"));
    def_method(Device, "__repr__", [](py::object self) {
        // The texts of the name and the hardware, which may hold the device again.
        RecursionGuard guard(" while getting the repr of a device");
        return py::str("{}: {}").format(self.attr("_name"), self.attr("_hardware"));
    });
    def_method(Device, "get_num_channels", [](py::object self) {
        py::object total = py::int_(0);
        for (py::handle hw : py::iter(self.attr("_hardware")))
            total = checked(PyNumber_Add(total.ptr(), hw.attr("get_num_channels")().ptr()));
        return total;
    });
    def_method(Device, "build", [](py::object self) {});
    def_method(Device, "clear", [](py::object self) {});
    py::tuple device_bases = py::make_tuple(Device);

    // --- TESKARDRack --------------------------------------------------------------
    {
        py::object cls = make_kind(m, g, "TESKARDRack", device_bases,
                                   {"__init__", "add_dds_cards", "add_quench_cards", "build", "clear"}, rack_hardware,
                                   false);
        py::handle cls_h = cls;  // the class outlives its methods' captures
        def_method(
            cls, "__init__",
            [g, super_, cls_h](py::object self, py::object name, py::object role, py::object is_async) {
                super_(cls_h, self).attr("__init__")(name, role, is_async);
                self.attr("_hardware") = rack_hardware(g, self);
                self.attr("_dds_slots") = py::list();
                self.attr("_quench_slots") = py::list();
            },
            py::arg("name"), py::arg("role"), py::arg("is_async") = false);
        def_method(
            cls, "add_dds_cards",
            [g](py::object self, py::object slots) {
                py::list given = checked_slots(g, self, slots, "DDS", {"DDSHardware", "DDSADCHardware"});
                self.attr("_dds_slots").attr("extend")(given);
            },
            py::arg("slots"));
        def_method(
            cls, "add_quench_cards",
            [g](py::object self, py::object slots) {
                py::list given = checked_slots(g, self, slots, "Quench", {"QuenchHardware"});
                self.attr("_quench_slots").attr("extend")(given);
            },
            py::arg("slots"));
        // Makes the hardware of the card slots and numbers the list. The slot hardware is
        // remembered with the slot lists it serves, so a later build (after a clear) gives
        // the same hardware and channels unless slots were added; all new objects are made
        // before the list changes, so a failing constructor leaves it as it was.
        def_method(cls, "build", [g](py::object self) {
            py::object dds_slots = self.attr("_dds_slots");
            py::object quench_slots = self.attr("_quench_slots");
            py::list hardware = self.attr("_hardware");
            py::tuple wanted = py::make_tuple(checked(PySequence_Tuple(dds_slots.ptr())),
                                              checked(PySequence_Tuple(quench_slots.ptr())));
            py::object earlier = py::getattr(self, "_slot_hardware", py::none());
            if (!earlier.is_none()) {
                py::tuple slots = earlier[py::int_(0)];
                py::tuple made = earlier[py::int_(1)];
                py::ssize_t n = py::len(made), total = py::len(hardware);
                bool at_end = total >= n;
                for (py::ssize_t i = 0; at_end && i < n; ++i)
                    at_end = PyList_GET_ITEM(hardware.ptr(), total - n + i) == PyTuple_GET_ITEM(made.ptr(), i);
                if (at_end) {
                    if (truth(checked(PyObject_RichCompare(slots.ptr(), wanted.ptr(), Py_EQ)))) {
                        number_hardware(self);
                        return;
                    }
                    if (PyList_SetSlice(hardware.ptr(), total - n, total, nullptr) < 0) throw py::error_already_set();
                }
            }
            py::list made;
            if (truth(dds_slots)) {
                for (const char *name : {"DDSHardware", "DDSADCHardware"})
                    made.append(g->get(name)(py::arg("slots") = dds_slots));
            }
            if (truth(quench_slots)) made.append(g->get("QuenchHardware")(py::arg("slots") = quench_slots));
            for (py::handle hw : made) hardware.append(hw);
            self.attr("_slot_hardware") = py::make_tuple(wanted, checked(PyList_AsTuple(made.ptr())));
            number_hardware(self);
        });
    }

    // --- QuenchRFSoC --------------------------------------------------------------
    {
        py::object cls =
            make_kind(m, g, "QuenchRFSoC", device_bases, {"__init__", "build", "clear"}, rfsoc_hardware, true);
        py::handle cls_h = cls;
        def_method(
            cls, "__init__",
            [g, super_, cls_h](py::object self, py::object name, py::object role, py::object is_async) {
                super_(cls_h, self).attr("__init__")(name, role, is_async);
                self.attr("_hardware") = rfsoc_hardware(g, self);
            },
            py::arg("name"), py::arg("role"), py::arg("is_async") = false);
    }

    // --- FastinoRack --------------------------------------------------------------
    {
        py::object cls =
            make_kind(m, g, "FastinoRack", device_bases, {"__init__", "build", "clear"}, fastino_hardware, true);
        py::handle cls_h = cls;
        def_method(
            cls, "__init__",
            [g, super_, cls_h](py::object self, py::object name, py::object n_cards, py::object role,
                               py::object is_async) {
                super_(cls_h, self).attr("__init__")(name, role, is_async);
                self.attr("_n_cards") = n_cards;
                self.attr("_hardware") = fastino_hardware(g, self);
            },
            py::arg("name"), py::arg("n_cards"), py::arg("role"), py::arg("is_async") = false);
    }

    // --- Docstrings ------------------------------------------------------------------
    document(m.attr("DeviceRole"),
             "Role of a device in the system: MAIN (exactly one, added first; its name labels the\n"
             "readout channel 0) or SUBORDINATE (every further device).");
    document(Device,
             "A unit of control hardware with an ordered list of hardware models.\n\n"
             "``Device(name, role, is_async=False)``: ``name`` files the device in the system,\n"
             "``role`` is a DeviceRole, ``is_async`` marks channels that sequences leave out of\n"
             "their synchronisation. ``device[DDSHardware]`` returns its first hardware object of\n"
             "that class.",
             {
                 {"__getitem__",
                  "Return the first hardware object that is an instance of ``hardware_type``.\n\n"
                  "Raises AttributeError while the device is not added to the system, ValueError\n"
                  "when no hardware object matches (a rack's card hardware is made when the system is\n"
                  "built)."},
                 {"get_num_channels", "Return the number of channels of all hardware objects of the device."},
                 {"build",
                  "Complete and number the hardware list; the system calls it when it builds (does\n"
                  "nothing here)."},
                 {"clear", "Return the device to its state after construction (does nothing here)."},
             });
    document(m.attr("TESKARDRack"),
             "A rack of cards in numbered slots: a digital I/O card, and the DDS and Quench cards\n"
             "named by add_dds_cards() and add_quench_cards().\n\n"
             "``TESKARDRack(name, role, is_async=False)``. At build the rack adds a DDSHardware and a\n"
             "DDSADCHardware for its DDS slots and a QuenchHardware for its Quench slots.",
             {
                 {"add_dds_cards",
                  "Add DDS cards in the given slot numbers (a list of int), used from the next build on.\n"
                  "Each slot gives 4 RF channels and 2 ADC channels. A slot that is no int (or a bool)\n"
                  "raises TypeError, a negative one or one too large to number its channels ValueError; then\n"
                  "no slot of the call is added."},
                 {"add_quench_cards",
                  "Add Quench cards in the given slot numbers (a list of int), used from the next build\n"
                  "on. Each slot gives 8 channels. Slots are checked as for add_dds_cards()."},
                 {"build",
                  "Make the hardware of the card slots and number the hardware list; called by\n"
                  "System.build(). A later build with the same slots keeps the same hardware objects."},
                 {"clear",
                  "Return the rack to its digital I/O card alone, not added to a system; the slot lists\n"
                  "are kept, so the next build makes the same hardware again."},
             });
    document(m.attr("QuenchRFSoC"),
             "An RF board: digital I/O, Quench outputs and Quench ADC inputs in slots 0 and 1\n"
             "(33 channels).\n\n``QuenchRFSoC(name, role, is_async=False)``.",
             {
                 {"build", "Number the hardware list; called by System.build()."},
                 {"clear", "Return the board to its state after construction, with new hardware objects."},
             });
    document(m.attr("FastinoRack"),
             "A rack of ``n_cards`` Fastino voltage-output cards served by one FastinoHardware.\n\n"
             "``FastinoRack(name, n_cards, role, is_async=False)``: note ``n_cards`` before ``role``.",
             {
                 {"build", "Number the hardware list; called by System.build()."},
                 {"clear", "Return the rack to its state after construction, with a new FastinoHardware."},
             });

    // --- Annotations of the methods, as their source texts -------------------------
    annotate_methods(Device, {
        {"__init__", {{"name", "str"}, {"role", "DeviceRole"}, {"is_async", "bool"}, {"return", "None"}}},
        {"__getitem__", {{"hardware_type", "type[Hardware]"}, {"return", "Hardware"}}},
        {"__repr__", {{"return", "str"}}},
        {"get_num_channels", {{"return", "int"}}},
        {"build", {{"return", "None"}}},
        {"clear", {{"return", "None"}}},
    });
    annotate_methods(m.attr("TESKARDRack"), {
        {"__init__", {{"name", "str"}, {"role", "DeviceRole"}, {"is_async", "bool"}, {"return", "None"}}},
        {"add_dds_cards", {{"slots", "list[int]"}, {"return", "None"}}},
        {"add_quench_cards", {{"slots", "list[int]"}, {"return", "None"}}},
        {"build", {{"return", "None"}}},
        {"clear", {{"return", "None"}}},
    });
    annotate_methods(m.attr("QuenchRFSoC"), {
        {"__init__", {{"name", "str"}, {"role", "DeviceRole"}, {"is_async", "bool"}, {"return", "None"}}},
        {"build", {{"return", "None"}}},
        {"clear", {{"return", "None"}}},
    });
    annotate_methods(m.attr("FastinoRack"), {
        {"__init__",
         {{"name", "str"}, {"n_cards", "int"}, {"role", "DeviceRole"}, {"is_async", "bool"}, {"return", "None"}}},
        {"build", {{"return", "None"}}},
        {"clear", {{"return", "None"}}},
    });
}

}  // namespace vsg
