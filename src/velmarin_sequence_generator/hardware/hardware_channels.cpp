// velmarin_sequence_generator.hardware.hardware: the channel tables of the hardware
// kinds and their lookups (see hardware.cpp).
#include "velmarin_sequence_generator/hardware/hardware_internal.hpp"

#include "support/values.hpp"

namespace vsg::hardware_detail {

// The per-slot constructor of the slotted kinds: keys (slot, i) for every slot in the
// given order and i below the kind's channels per slot.
void init_slots(const Ctx &c, py::object cls, py::object self, py::object slots) {
    c.super_(cls, self).attr(N("__init__"))();
    py::dict channel_dict, hardware_channel_dict;
    self.attr(N("_channel_dict")) = channel_dict;
    self.attr(N("_hardware_channel_dict")) = hardware_channel_dict;
    self.attr(N("_channels")) = c.globals.get("ChannelMask")();
    for (py::handle slot : slots) {
        py::object per_slot = self.attr(N("_channels_per_slot"));
        for (py::handle i : c.range(per_slot)) {
            py::tuple key = py::make_tuple(slot, i);
            channel_dict[key] = c.globals.get("ChannelMask")();
            hardware_channel_dict[key] = add(mul(slot, per_slot), i);
        }
    }
}

// The single channel key (0, 0) of DIO and Fastino hardware.
void init_single_channel(const Ctx &c, py::object self) {
    py::dict channel_dict, hardware_channel_dict;
    self.attr(N("_channel_dict")) = channel_dict;
    self.attr(N("_hardware_channel_dict")) = hardware_channel_dict;
    self.attr(N("_channels")) = c.globals.get("ChannelMask")();
    py::tuple key = py::make_tuple(0, 0);
    channel_dict[key] = c.globals.get("ChannelMask")();
    hardware_channel_dict[key] = c.globals.get("DEFAULT_CHANNEL");
}

void require_built(py::object self) {
    if (self.attr(N("_id")).is_none())
        throw py::attribute_error("This hardware must be part of a built system before you can request channels!");
}

void def_single_channel(py::object cls) {
    def_method(cls, "channel", [](py::object self) {
        require_built(self);
        py::object table = self.attr(N("_channel_dict"));
        return checked(PyObject_GetItem(table.ptr(), py::make_tuple(0, 0).ptr()));
    });
}

// "<subject> has slot 1 with channels 0 to 3 each (channel(c, slot=s)), which are channels 4
// to 7 without a slot (channel(n))": the slots the hardware has, with their channels.
py::str slots_text(py::object self, py::handle per_slot, const char *subject) {
    py::list slots;
    for (py::handle k : py::iter(self.attr(N("_channel_dict")))) {
        py::object s = PyTuple_Check(k.ptr()) && PyTuple_GET_SIZE(k.ptr()) == 2
                           ? py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(k.ptr(), 0))
                           : py::reinterpret_borrow<py::object>(k);
        if (!slots.contains(s)) slots.append(s);
    }
    if (slots.empty()) return py::str("{} has no slots").format(subject);
    py::list shown, numbers;
    for (py::handle s : slots) {
        shown.append(py::str(value_text(s)));
        py::object first = mul(s, per_slot);
        numbers.append(py::str("{} to {}").format(first, sub(add(first, per_slot), py::int_(1))));
    }
    return py::str("{} has {} {} with channels 0 to {} each (channel(c, slot=s)), which are channels {} "
                   "without a slot (channel(n))")
        .format(subject, py::len(slots) == 1 ? "slot" : "slots", py::str(", ").attr("join")(shown),
                sub(per_slot, py::int_(1)), py::str(", ").attr("join")(numbers));
}

// The refusal (KeyError) of a slot and channel that the table does not hold: the
// channel as asked for (`slot` None: asked without a slot, then `key` is the slot and
// channel it was counted to) and the slots the hardware has, with their channels.
[[noreturn]] void refuse_missing_channel(py::object self, py::handle channel, py::handle slot, py::handle key,
                                         py::handle per_slot) {
    py::str has = slots_text(self, per_slot, "it");
    py::str asked = slot.is_none() ? py::str("channel {} (slot {}, channel {})")
                                         .format(value_text(channel), value_text(key[py::int_(0)]),
                                                 value_text(key[py::int_(1)]))
                                   : py::str("channel {} in slot {}").format(value_text(channel), value_text(slot));
    py::str message =
        py::str("{} has no {}: {}!").format(py::type::of(self).attr("__name__"), asked, has);
    PyErr_SetObject(PyExc_KeyError, message.ptr());
    throw py::error_already_set();
}

// table_lookup for the slot channel lookup: a key the table does not hold is refused
// with refuse_missing_channel.
py::object slot_table_lookup(py::object self, py::object slot, py::object index, py::handle channel,
                             py::handle given_slot, py::handle per_slot) {
    py::object table = self.attr(N("_channel_dict"));
    py::tuple key = py::make_tuple(slot, index);
    if (PyObject *found = PyObject_GetItem(table.ptr(), key.ptr())) return py::reinterpret_steal<py::object>(found);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    refuse_missing_channel(self, channel, given_slot, key, per_slot);
}

// A channel number and a slot are whole numbers (ints, numpy's integers): 0.0, 1.5, "1"
// or a bool is refused (TypeError) rather than looked up or counted with.
void require_whole_number(py::handle self, const char *arg, py::handle value) {
    require_int(value, [&] { return utf8_text(py::type::of(self).attr("__name__")) + ".channel() argument '" + arg + "'"; });
}

// The slot channel lookup. `dds_form`: the DDS form turns the computed slot into an
// int and names the channel in its message; the Quench and ADC forms keep np.floor's
// float and do not.
py::object slot_channel(const Ctx &c, py::object self, py::object channel, py::object slot, bool dds_form) {
    require_built(self);
    require_whole_number(self, "channel", channel);
    if (!slot.is_none()) require_whole_number(self, "slot", slot);
    py::object per_slot = self.attr(N("_channels_per_slot"));
    if (!slot.is_none()) {
        if (truth(cmp(channel, per_slot, Py_GE))) {
            // The slots and their channels.
            std::string kind = utf8_text(py::type::of(self).attr("__name__"));
            std::string detail = " " + utf8_text(slots_text(self, per_slot, kind.c_str())) + ".";
            if (dds_form)
                raise_value_error("Requested ChannelMask for channel " + formatted_text(channel) +
                                  " outside the given slot!" + detail);
            raise_value_error("Requested ChannelMask for channels outside the given slot!" + detail);
        }
        return slot_table_lookup(self, slot, channel, channel, slot, per_slot);
    }
    py::object computed = c.np_floor(div(channel, per_slot));
    if (dds_form) computed = checked(PyNumber_Long(computed.ptr()));
    return slot_table_lookup(self, computed, mod(channel, per_slot), channel, py::none(), per_slot);
}

// The per-slot constructor and the slot channel lookup of a slotted kind. The DDS
// form names the channel in its message and turns the computed slot into an int.
void def_slot_table(const Ctx *cp, py::object cls, bool dds_form) {
    py::handle cls_h = cls;  // the class outlives its methods' captures
    def_method(
        cls, "__init__",
        [cp, cls_h](py::object self, py::object slots) {
            init_slots(*cp, py::reinterpret_borrow<py::object>(cls_h), self, slots);
        },
        py::arg("slots"));
    def_method(
        cls, "channel",
        [cp, dds_form](py::object self, py::object channel, py::object slot) {
            return slot_channel(*cp, self, channel, slot, dds_form);
        },
        py::arg("channel"), py::arg("slot") = py::none());
}

// Part `part` of the key of the first table entry whose mask equals `channel` (Python's
// list search, so its ValueError "... is not in list" when none does).
void def_mask_key_part(py::object cls, const char *name, int part) {
    def_method(
        cls, name,
        [part](py::object self, py::object channel) -> py::object {
            py::object table = self.attr(N("_channel_dict"));
            py::list keys(table.attr(N("keys"))());
            py::list masks(table.attr(N("values"))());
            py::object position = masks.attr(N("index"))(channel);
            return py::object(keys[position])[py::int_(part)];
        },
        py::arg("channel"));
}


}  // namespace vsg::hardware_detail
