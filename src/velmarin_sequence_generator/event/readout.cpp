// velmarin_sequence_generator.event.readout: the readout events. They sit on the
// readout channel, carry no time, and record the readout channels they use in the
// system's readout when their entry is written.
#include "velmarin_sequence_generator/event/event.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

#include <cmath>
#include <string>

#include "support/numpy_scalars.hpp"
#include "support/recursion.hpp"
#include "support/values.hpp"

namespace vsg {

namespace {

// Per-module state that the helpers below read through g_globals.get, for the imported System,
// ChannelMask, DiscriminatorType and DIOHardware.
ModuleGlobals g_globals;

// Content of the readout kinds: keys ("type", ChannelMask.typename, *names) and values
// (_type, _ch_mask, the fields in `slots`).
py::object readout_keys(std::initializer_list<const char *> names) {
    // The two fixed keys come first, so three kind names give a tuple of five; unlike the timed
    // kinds there is no time key, as readout events carry none.
    py::tuple keys(2 + names.size());
    keys[0] = py::str("type");
    keys[1] = typename_of(g_globals, "ChannelMask");
    size_t i = 2;
    for (const char *name : names) keys[i++] = py::str(name);
    return keys;
}

// Position i of the values matches position i of readout_keys only when slots is listed in the
// same order as the names, as each content_k and content_v pair below does.
py::object readout_values(py::handle self, const Event &e, std::initializer_list<int> slots) {
    py::tuple values(2 + slots.size());
    values[0] = e.get(self, kType);
    values[1] = e.get(self, kChMask);
    size_t i = 2;
    for (int slot : slots) values[i++] = e.get(self, slot);
    return values;
}

// The base of the three kinds: an event on the readout channel without a time.
struct ReadoutEvent : Event {};

// The slots follow the base fields in the order of the field names given to define_event_class,
// and content_k lists its keys in that same order.
struct PopPMTFIFO : ReadoutEvent {
    static constexpr int kPmt = kFirstKindField, kShot = kFirstKindField + 1, kVector = kFirstKindField + 2;

    py::object content_k(py::handle self) override {
        return readout_keys({"pmt_channel", "shot_channel", "timestamp_vector_channel"});
    }
    py::object content_v(py::handle self) override { return readout_values(self, *this, {kPmt, kShot, kVector}); }
};

// Same slot layout as PopPMTFIFO; kDiscriminatorType holds the enum member's integer value, not
// the member itself, as __init__ sets it.
struct Discriminator : ReadoutEvent {
    static constexpr int kReadout = kFirstKindField, kDiscriminatorType = kFirstKindField + 1,
                         kArgs = kFirstKindField + 2;

    py::object content_k(py::handle self) override {
        return readout_keys({"readout_channel", "discriminator_type", "args"});
    }
    py::object content_v(py::handle self) override {
        return readout_values(self, *this, {kReadout, kDiscriminatorType, kArgs});
    }
};

// kIonMasks and kShots each hold one whole list, and __init__ requires the two lists to be of
// equal length.
struct PopCameraFIFO : ReadoutEvent {
    static constexpr int kCamera = kFirstKindField, kIonMasks = kFirstKindField + 1, kShots = kFirstKindField + 2;

    py::object content_k(py::handle self) override {
        return readout_keys({"camera_channel", "ion_mask", "shot_channel"});
    }
    py::object content_v(py::handle self) override {
        return readout_values(self, *this, {kCamera, kIonMasks, kShots});
    }
};

// Every readout kind takes System().readout.channel() as its channel mask and None as its time,
// whatever arguments the kind adds.
void construct_readout_event(py::handle self, Event *e, py::handle name) {
    py::object readout = attr(g_globals.get("System")(), interned("readout"));
    py::object mask = readout.attr(interned("channel"))();
    construct_event(self, e, name, mask, py::none());
}

// System().readout.<usage set>.add(channel._index)
void record(const char *usage_set, py::handle channel) {
    // System().readout is looked up anew on each call rather than kept.
    py::object readout = attr(g_globals.get("System")(), interned("readout"));
    py::object used = attr(readout, interned(usage_set));
    // What is added is the channel's _index, not the channel object.
    py::object index = attr(channel, interned("_index"));
    checked(PyObject_CallMethodOneArg(used.ptr(), interned("add").ptr(), index.ptr()));
}

// The entry as the exportable base writes it.
py::object base_entry(py::handle self) {
    // The exportable base's to_json is fetched from the type and called with self, so this kind's
    // own to_json override, which records usage, is not run again and does not recurse.
    py::object to_json = attr(exportable_type(), interned("to_json"));
    return to_json(self);
}

// The thresholds of a threshold discriminator reach the hardware as numbers: each
// value of `args` (a mapping's values or a list's items, lists nested in them too) must
// be a finite number that both writers write alike (an integer of at most 64 bits).
// Anything else is refused where it is given, naming the event, the place and the value.
void require_threshold(py::handle self, py::handle name, const std::string &place, py::handle value) {
    // place is the path shown in messages; for list args, the second item of the first list is
    // reported as args[0][1].
    PyObject *v = value.ptr();
    // Always throws: the message names the type, the event, the place, the value's text and the
    // reason, raised as the exception class given in kind.
    auto refuse = [&](PyObject *kind, const char *what) {
        py::str message = py::str("{} {!r} threshold {} = {} {}!")
                              .format(py::type::of(self).attr("__name__"), name, place, value_text(value), what);
        PyErr_SetObject(kind, message.ptr());
        throw py::error_already_set();
    };
    // Lists and tuples are walked item by item, each item's index appended to place, so nesting
    // reaches any depth the recursion guard allows.
    if (PyList_Check(v) || PyTuple_Check(v)) {
        RecursionGuard guard(" while checking the thresholds of a discriminator");
        py::object items = checked(PySequence_Fast(v, "thresholds"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
            require_threshold(self, name, place + "[" + std::to_string(i) + "]",
                              PySequence_Fast_GET_ITEM(items.ptr(), i));
        return;
    }
    // Bools, numpy's bool included, are refused before the integer test because Python bool is an
    // int subclass; complex passes PyNumber_Check and is refused here too.
    if (PyBool_Check(v) || Py_IS_TYPE(v, numpy_types().bool_type) || !PyNumber_Check(v) || PyComplex_Check(v))
        refuse(PyExc_TypeError, "is no number: a threshold is an int or a float");
    // Anything with __index__, such as Python int or numpy integers, is judged by its exact value
    // rather than by a float conversion.
    if (PyIndex_Check(v)) {
        py::object number = checked(PyNumber_Index(v));
        // low is -(1 << 63), computed with Python ints so the bound cannot overflow a C integer.
        py::object low = checked(PyNumber_Negative(checked(PyNumber_Lshift(py::int_(1).ptr(), py::int_(63).ptr())).ptr()));
        // Unsigned 64-bit words and the negative ones of signed 64-bit.
        bool negative_fits = truth(checked(PyObject_RichCompare(number.ptr(), low.ptr(), Py_GE))) &&
                             truth(checked(PyObject_RichCompare(number.ptr(), py::int_(0).ptr(), Py_LT)));
        // Example: -1 passes as negative_fits; -(2**63) - 1 is not negative_fits and goes to
        // word_fit, as does every value from 0 up, which must fit an unsigned 64-bit word.
        if (!negative_fits && word_fit(number, 64) != WordFit::fits)
            refuse(PyExc_ValueError, "does not fit 64 bits (-9223372036854775808 to 18446744073709551615)");
        return;
    }
    // What remains is converted through __float__; -1.0 is a legitimate result, hence the
    // PyErr_Occurred test.
    double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
        // A value that does not convert is refused; any other error (an interrupt, the
        // value's own __float__ failing) reaches the script as it is.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse(PyExc_TypeError, "is no number: a threshold is an int or a float");
    }
    // Infinity and NaN are refused; any finite float is accepted, whatever its size.
    if (!std::isfinite(d)) refuse(PyExc_ValueError, "is not a finite number");
}

// None means nothing to check, and args that is neither a dict, a list nor a tuple passes without
// checks.
void require_thresholds(py::handle self, py::handle name, py::handle args) {
    if (args.is_none()) return;
    if (PyDict_Check(args.ptr())) {
        // The items are copied into a list first, so the walk reads a fixed list of pairs rather
        // than the live dict.
        py::object items = checked(PySequence_List(checked(PyDict_Items(args.ptr())).ptr()));
        for (py::handle item : items)
            require_threshold(self, name, "args[" + value_text(item[py::int_(0)]) + "]", item[py::int_(1)]);
        return;
    }
    // A top-level list or tuple is checked item by item, with places args[0], args[1] and so on.
    if (PyList_Check(args.ptr()) || PyTuple_Check(args.ptr())) {
        py::object items = checked(PySequence_Fast(args.ptr(), "thresholds"));
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i)
            require_threshold(self, name, "args[" + std::to_string(i) + "]", PySequence_Fast_GET_ITEM(items.ptr(), i));
    }
}

}  // namespace

// The names imported here are the ones the helpers above read through g_globals.get.
void exec_event_readout(py::module_ m) {
    enter_event_module(m, g_globals);
    from_import(m, "enum", {"Enum"});
    from_import(m, "velmarin_sequence_generator.base.jsonexportable", {"JSONexportable"});
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware", {"DIOHardware"});
    from_import(m, "velmarin_sequence_generator.hardware.readout",
                {"CameraChannel", "PMTChannel", "ReadoutChannel", "ShotChannel", "VectorChannel"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    from_import(m, "velmarin_sequence_generator.event.event", {"Event"});
    bind_module_state(m, false);

    // ReadoutEvent has no slots of its own; each of the three kinds derives from it and adds its
    // slots at kFirstKindField.
    py::object readout_event = define_event_class<ReadoutEvent>(m, "ReadoutEvent", kFirstKindField, {});
    def_method(
        readout_event, "__init__", {{"name", "str"}, {"return", "None"}},
        [](py::handle self, py::handle name) { construct_readout_event(self, event_of(self), name); },
        py::arg("name"));
    // A readout event references nothing that is exported on its own.
    add_own_mark(def_method(readout_event, "mark", {{"return", "None"}}, mark_exportable), mark_exportable);

    py::object pmt = define_event_class<PopPMTFIFO, ReadoutEvent>(
        m, "PopPMTFIFO", kFirstKindField, {"_pmt_channel", "_shot_channel", "_timestamp_vector_channel"});
    def_method(
        pmt, "__init__",
        {{"name", "str"}, {"pmt_channel", "PMTChannel"}, {"shot_channel", "ShotChannel"},
         {"timestamp_vector_channel", "VectorChannel | None"}, {"return", "None"}},
        [](py::handle self, py::handle name, py::handle pmt_channel, py::handle shot_channel,
           py::handle timestamp_vector_channel) {
            Event *e = event_of(self);
            construct_readout_event(self, e, name);
            // Stored only after construct_readout_event has set the base fields; the vector
            // channel may be None.
            e->store({{PopPMTFIFO::kPmt, pmt_channel},
                      {PopPMTFIFO::kShot, shot_channel},
                      {PopPMTFIFO::kVector, timestamp_vector_channel}});
        },
        py::arg("name"), py::arg("pmt_channel"), py::arg("shot_channel"),
        py::arg("timestamp_vector_channel") = py::none());
    def_content(pmt);
    // Usage is recorded on every call, before the entry is built; the vector channel counts only
    // when given.
    def_method(pmt, "to_json", {{"return", "dict"}}, [](py::handle self) {
        Event *e = event_of(self);
        record("_num_used_pmt_channels", e->get(self, PopPMTFIFO::kPmt));
        record("_num_used_shot_channels", e->get(self, PopPMTFIFO::kShot));
        py::object vector = e->get(self, PopPMTFIFO::kVector);
        if (!vector.is_none()) record("_num_used_vect_channels", vector);
        return base_entry(self);
    });

    // The members RAW to CUSTOM carry the integer values 0 to 3, which is what a Discriminator
    // stores.
    m.attr("DiscriminatorType") =
        make_enum(m, "DiscriminatorType", {{"RAW", 0}, {"CORRECT_BACKGROUND", 1}, {"THRESHOLD", 2}, {"CUSTOM", 3}});

    py::object discriminator = define_event_class<Discriminator, ReadoutEvent>(
        m, "Discriminator", kFirstKindField, {"_readout_channel", "_discriminator_type", "_args"});
    def_method(
        discriminator, "__init__",
        {{"name", "str"}, {"discriminator_type", "DiscriminatorType"}, {"readout_channel", "ReadoutChannel"},
         {"args", "dict[str, Any] | None"}, {"return", "None"}},
        [](py::handle self, py::handle name, py::handle discriminator_type, py::handle readout_channel,
           py::handle args) {
            Event *e = event_of(self);
            // Only an instance of DiscriminatorType passes: -1 from PyObject_IsInstance is an
            // error that is raised, and 0, for example for the plain integer 2, is refused with a
            // ValueError.
            int member = PyObject_IsInstance(discriminator_type.ptr(), g_globals.get("DiscriminatorType").ptr());
            if (member < 0) throw py::error_already_set();
            if (!member) {
                py::str text(discriminator_type);
                throw py::value_error("DiscriminatorType " + utf8_text(text) + " does not exist!");
            }
            // Chosen by identity with the THRESHOLD member, and checked before
            // construct_readout_event, so refused thresholds leave the event unconstructed.
            if (discriminator_type.is(attr(g_globals.get("DiscriminatorType"), interned("THRESHOLD"))))
                require_thresholds(self, name, args);
            construct_readout_event(self, e, name);
            e->set(Discriminator::kReadout, py::reinterpret_borrow<py::object>(readout_channel));
            // The member's .value, an int from 0 to 3, is stored, so the entry holds the number.
            e->set(Discriminator::kDiscriminatorType, attr(discriminator_type, interned("value")));
            // args is stored as given, None included.
            e->set(Discriminator::kArgs, py::reinterpret_borrow<py::object>(args));
        },
        py::arg("name"), py::arg("discriminator_type"), py::arg("readout_channel"), py::arg("args"));
    def_content(discriminator);
    def_method(discriminator, "to_json", {{"return", "dict"}}, [](py::handle self) {
        // Only the readout channel is counted, in a usage set of its own, apart from the PMT and
        // camera ones.
        record("_num_used_readout_channels", event_of(self)->get(self, Discriminator::kReadout));
        return base_entry(self);
    });

    py::object camera = define_event_class<PopCameraFIFO, ReadoutEvent>(
        m, "PopCameraFIFO", kFirstKindField, {"_camera_channel", "_ion_mask_indices", "_shot_channels"});
    def_method(
        camera, "__init__",
        {{"name", "str"}, {"camera_channel", "CameraChannel"}, {"ion_mask_indices", "list[int]"},
         {"shot_channels", "list[ShotChannel]"}, {"return", "None"}},
        [](py::handle self, py::handle name, py::handle camera_channel, py::handle ion_mask_indices,
           py::handle shot_channels) {
            Event *e = event_of(self);
            construct_readout_event(self, e, name);
            // Both lengths are compared before the limit test; two masks with three shot channels,
            // for example, are refused.
            Py_ssize_t n_masks = length(ion_mask_indices);
            if (n_masks != length(shot_channels))
                throw py::value_error("Given number of ion masks does not match number of shot channels!");
            py::object limit = attr(g_globals.get("DIOHardware"), interned("_n_cam_ions_max"));
            // The count is compared with DIOHardware._n_cam_ions_max by Python's >, so exactly the
            // maximum passes and one more is refused.
            if (truth(checked(PyObject_RichCompare(py::int_(n_masks).ptr(), limit.ptr(), Py_GT))))
                throw py::value_error("Too many ion masks, maximum " + utf8_text(limit) +
                                      " allowed!");
            // Each ion mask index reaches the camera readout as an unsigned 32-bit word.
            py::object masks = checked(PySequence_Fast(ion_mask_indices.ptr(), "ion_mask_indices must be a list"));
            // The label is built only when a value is refused, naming the kind and the index, such
            // as ion_mask_indices[1].
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(masks.ptr()); ++i)
                require_unsigned_word(PySequence_Fast_GET_ITEM(masks.ptr(), i), 32, [&] {
                    return kind_name(self) + " ion_mask_indices[" + std::to_string(i) + "]";
                });
            // The three values are stored only after every check above has passed.
            e->store({{PopCameraFIFO::kCamera, camera_channel},
                      {PopCameraFIFO::kIonMasks, ion_mask_indices},
                      {PopCameraFIFO::kShots, shot_channels}});
        },
        py::arg("name"), py::arg("camera_channel"), py::arg("ion_mask_indices"), py::arg("shot_channels"));
    def_content(camera);
    def_method(camera, "to_json", {{"return", "dict"}}, [](py::handle self) {
        Event *e = event_of(self);
        record("_num_used_camera_channels", e->get(self, PopCameraFIFO::kCamera));
        py::object shots = e->get(self, PopCameraFIFO::kShots);
        // Each shot channel in the list is recorded, one add per channel.
        for (py::handle shot : shots) record("_num_used_shot_channels", shot);
        return base_entry(self);
    });
    // Docstrings are set last, once every class and method they describe exists.
    document(readout_event,
             "The base of the readout events: an event on the readout channel that carries no time.\n\n"
             "``ReadoutEvent(name)``: the channel is the system's readout channel.",
             {
                 {"mark", "Mark the event for the next export (it references nothing exported on its own)."},
             });
    document(pmt,
             "Read the counts of a PMT into a shot channel.\n\n"
             "``PopPMTFIFO(name, pmt_channel, shot_channel, timestamp_vector_channel=None)``: a\n"
             "PMTChannel and a ShotChannel of the system's readout, and optionally the VectorChannel\n"
             "that receives the photons' time stamps.",
             {
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
                 {"to_json", "Return the event's document entry, and count the readout channels it uses in the system's readout."},
             });
    set_doc(m.attr("DiscriminatorType"),
            "The discrimination methods of a Discriminator: RAW (0), CORRECT_BACKGROUND (1),\n"
            "THRESHOLD (2) and CUSTOM (3).");
    document(discriminator,
             "Turn the data of a readout channel into a result.\n\n"
             "``Discriminator(name, discriminator_type, readout_channel, args)``: a DiscriminatorType\n"
             "member (ValueError for anything else, its value too), the ReadoutChannel it reads, and\n"
             "``args``, a dict of the method's settings, or None. The thresholds of a THRESHOLD\n"
             "discriminator (the values of ``args``, lists among them too) are finite numbers of at\n"
             "most 64 bits: anything else raises TypeError or ValueError.",
             {
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
                 {"to_json", "Return the event's document entry, and count the readout channels it uses in the system's readout."},
             });
    document(camera,
             "Read the camera's results for a list of ion masks, each into a shot channel.\n\n"
             "``PopCameraFIFO(name, camera_channel, ion_mask_indices, shot_channels)``: a\n"
             "CameraChannel, the indices of the ion masks (unsigned 32-bit words: TypeError when not\n"
             "a whole number, ValueError when too large) and one ShotChannel per mask. Raises\n"
             "ValueError when the two lists differ in length or there are more masks than the\n"
             "camera reads.",
             {
                 {"content_v", "Return the values of the event's document entry, in the order of ``content_k``."},
                 {"content_k", "Return the keys of the event's document entry."},
                 {"to_json", "Return the event's document entry, and count the readout channels it uses in the system's readout."},
             });
}

}  // namespace vsg
