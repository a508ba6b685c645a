// velmarin_sequence_generator.event.dioevent: `DIOEvent`, the output state and mask and
// the input-gate state and mask of a digital I/O channel at a given time.
#include "velmarin_sequence_generator/event/event.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

#include <tuple>

#include "support/values.hpp"

namespace vsg {

namespace {

// Defines the digital I/O event: one channel, a time, and four words that give the output state
// and mask and the input-gate state and mask. Construction first checks each word's width, the
// channel argument and the time's quantity. It then checks that the hardware behind the channel is
// of the DIGITAL domain and accepts the time, and only after that builds the base event and stores
// the words. The class gets both a described __init__ and a fast init with the same defaults.
// content_k and content_v export the four words after the base entries, in one fixed order.
ModuleGlobals g_globals;

struct DIOEvent : Event {
    // Slots follow the alphabetical descriptor names given to define_event_class, which binds them
    // to consecutive slots from kFirstKindField: _input_gate_mask gets the first slot and
    // _output_state the last.
    static constexpr int kInputGateMask = kFirstKindField, kInputGateState = kFirstKindField + 1,
                         kOutputMask = kFirstKindField + 2, kOutputState = kFirstKindField + 3;

    py::object content_k(py::handle self) override {
        return timed_keys(g_globals, {VSG_NAME("output_state"), VSG_NAME("output_mask"), VSG_NAME("input_gate_state"),
                                      VSG_NAME("input_gate_mask")});
    }
    py::object content_v(py::handle self) override {
        check_set(self);
        // The words follow type, time index and channel mask in the order of content_k's keys,
        // which differs from their slot order.
        return timed_values(self, *this, {f[kOutputState], f[kOutputMask], f[kInputGateState], f[kInputGateMask]});
    }
    // Hashes the same items content_v would return without building the tuple, and reports true
    // because a hash is always produced here.
    bool content_v_hash(py::handle self, Py_hash_t *out) override {
        check_set(self);
        *out = timed_values_hash(self, *this, {f[kOutputState], f[kOutputMask], f[kInputGateState], f[kInputGateMask]});
        return true;
    }

  private:
    // timed_values and timed_values_hash take these handles as they are, so all four must be set
    // first; the first unset field, in export order, raises its AttributeError.
    void check_set(py::handle self) const {
        for (int slot : {kOutputState, kOutputMask, kInputGateState, kInputGateMask})
            if (!f[slot]) get(self, slot);  // raises for the unset field
    }
};

// The words the digital I/O card reads: the output state and mask are 32-bit words (one
// bit per output, the default mask sets all 32), the input-gate state and mask 8-bit
// words (the default mask sets all 8 gates).
constexpr int kOutputBits = 32, kInputGateBits = 8;

void construct(py::handle self, py::handle name, py::handle ch_idx, py::handle time, py::handle output_state,
               py::handle output_mask, py::handle input_gate_state, py::handle input_gate_mask) {
    Event *e = event_of(self);
    // Each word is tested against its own width in argument order, so a bad output_state is
    // reported before a bad input-gate word.
    for (auto [field, value, bits] : {std::tuple{"output_state", output_state, kOutputBits},
                                      std::tuple{"output_mask", output_mask, kOutputBits},
                                      std::tuple{"input_gate_state", input_gate_state, kInputGateBits},
                                      std::tuple{"input_gate_mask", input_gate_mask, kInputGateBits}}) {
        // plain_word lets a value through with no further test; otherwise require_unsigned_word
        // raises, and its label is built only then, for example "DIOEvent input_gate_state" for
        // 256 against 8 bits.
        if (plain_word(value, bits)) continue;
        require_unsigned_word(value, bits, [&, name = field] { return kind_name(self) + " " + name; });
    }
    require_channel_argument(self, "ch_idx", ch_idx);
    require_quantity(self, "time", time, "time");
    // Only the digital I/O hardware plays these words.
    py::object hardware = hardware_behind(g_globals, ch_idx);
    // This gives 0 for a mask that is not a single channel, without looking at the hardware, and
    // construct_event then raises its single-channel ValueError; 1 means every hardware behind the
    // channel is DIGITAL.
    int single = require_hardware_kind(self, hardware, ch_idx, {"DIGITAL"});
    // The hardware checks come first: a refused time is never registered.
    check_time_on(hardware, time);
    // true tells construct_event that the time's quantity was already checked above, so it skips
    // that test.
    construct_event(self, e, name, ch_idx, time, true, single);
    e->store({{DIOEvent::kOutputState, output_state},
              {DIOEvent::kOutputMask, output_mask},
              {DIOEvent::kInputGateState, input_gate_state},
              {DIOEvent::kInputGateMask, input_gate_mask}});
}

// The fast init takes seven names, of which the first four are required; an omitted optional
// argument arrives as null in a.
constexpr InitSpec kInit{
    "DIOEvent.__init__",
    {"name", "ch_idx", "time", "output_state", "output_mask", "input_gate_state", "input_gate_mask"},
    4,
    [](PyObject *self, PyObject **a) {
        // These are created once, on the first call, and kept; 4294967295 is 2**32-1, which sets
        // all 32 output bits in the mask.
        static PyObject *const full = PyLong_FromUnsignedLong(4294967295UL);
        static PyObject *const zero = PyLong_FromLong(0), *const low = PyLong_FromLong(255);
        // The defaults are output_mask with all 32 bits, input_gate_state 0 and input_gate_mask
        // 255 (all 8 gates), the same as the py::arg defaults of the described __init__.
        construct(self, a[0], a[1], a[2], a[3], a[4] ? a[4] : full, a[5] ? a[5] : zero, a[6] ? a[6] : low);
    }};

}  // namespace

void exec_event_dioevent(py::module_ m) {
    enter_event_module(m, g_globals);
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.parameter.parameter", {"Time"});
    from_import(m, "velmarin_sequence_generator.event.event", {"Event"});
    bind_module_state(m, true);

    // The slot names are listed in slot order starting from kFirstKindField, matching DIOEvent's
    // constants.
    py::object cls = define_event_class<DIOEvent>(
        m, "DIOEvent", kFirstKindField,
        {"_input_gate_mask", "_input_gate_state", "_output_mask", "_output_state"});
    def_method(cls, "__init__",
               {{"name", "str"}, {"ch_idx", "ChannelMask"}, {"time", "Time"}, {"output_state", "int"},
                {"output_mask", "int"}, {"input_gate_state", "int"}, {"input_gate_mask", "int"}, {"return", "None"}},
               construct, py::arg("name"), py::arg("ch_idx"), py::arg("time"),
               py::arg("output_state"), py::arg("output_mask") = 4294967295LL, py::arg("input_gate_state") = 0,
               py::arg("input_gate_mask") = 255);
    // Installs kInit as the class's init, with the same checks and defaults as the __init__
    // defined above.
    install_init<kInit>(cls);
    def_content(cls);
    document(cls,
             "Set the outputs of a digital I/O card and gate its inputs; the event lasts ``time``.\n\n"
             "``DIOEvent(name, ch_idx, time, output_state, output_mask=0xFFFFFFFF,\n"
             "input_gate_state=0, input_gate_mask=0xFF)``: ``ch_idx`` is a ChannelMask of one channel\n"
             "on digital hardware (ValueError for any other kind); ``time`` is a Time within the\n"
             "card's time range (ValueError outside it, TypeError for a parameter of another\n"
             "quantity). ``output_state`` and ``output_mask`` are unsigned 32-bit words: the masked\n"
             "bits of the outputs take the state's bits. ``input_gate_state`` and\n"
             "``input_gate_mask`` are unsigned 8-bit words for the input gates. A word that is not\n"
             "a whole number raises TypeError, one that does not fit its bits ValueError.",
             {
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
             });
}

}  // namespace vsg
