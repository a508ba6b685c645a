// velmarin_sequence_generator.parameter.pid_parameter: the settings of the regulator of
// DDS channels.
//
// `PIDParameter` is an exportable class made with type() over JSONexportable, with a
// fixed list of fields. Its objects register and mark themselves when they are made,
// so every distinct set of settings is written to the next document. The settings are
// raw 16-bit hardware words: a value that does not fit one is refused, never wrapped.
#include <cmath>
#include <string>

#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/base/jsonexportable.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"
#include "velmarin_sequence_generator/hardware/channel.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {

// The regulator words, in the order of the constructor and of the content.
constexpr const char *kWords[] = {"pid_ch_mask", "p_gain", "i_gain", "d_gain", "lp_resp", "pid_delay_start",
                                  "pid_delay_end", "pid_start_value"};

// The unsigned 16-bit word of a setting. Numbers are tested first, so that a
// negative, too large, non-integral or non-finite setting, or several values, are
// refused rather than wrapped or cut by the cast; anything else is numpy's to convert
// or refuse.
[[noreturn]] void refuse(const char *setting, py::handle value) {
    // Always raises. The message joins the setting's name, the value's text and the allowed range;
    // for example, a p_gain of 70000 gives "p_gain 70000 does not fit the machine word (0 to 65535
    // steps)!".
    throw py::value_error(std::string(setting) + " " + utf8_text(value) +
                          " does not fit the machine word (0 to 65535 steps)!");
}

// Python ints, including bool because PyLong_Check accepts subclasses, are tested by exact Python
// comparison, so an int of any size is refused rather than cut. Everything else goes through a 0-d
// numpy array first. For example, -1 is refused instead of becoming 65535, and 7.0 passes as
// uint16 7.
py::object word(py::handle np, const char *setting, py::handle value) {
    if (PyLong_Check(value.ptr())) {
        // Each bound is compared as a Python int with rich comparison, so no C conversion of
        // `value` can overflow. An error raised by the comparison propagates through checked.
        auto compare = [&](long bound, int op) {
            return truth(checked(PyObject_RichCompare(value.ptr(), py::int_(bound).ptr(), op)));
        };
        // True passes as 1; 65536 fails the upper bound.
        if (!compare(0, Py_GE) || !compare(65535, Py_LE)) refuse(setting, value);
        return np.attr("uint16")(value);
    }
    py::object array = np.attr("asarray")(value);
    // A list such as [1, 2] gives ndim 1 and is refused here, before any numeric test.
    if (py::cast<int>(array.attr("ndim")) != 0) refuse(setting, value);  // several values are no word
    py::object kind = array.attr("dtype").attr("kind");
    // Only bool, signed, unsigned and float dtypes are range-tested. Complex, string or object
    // arrays skip the test and are left to np.uint16 to convert or refuse.
    bool numeric = std::string("biuf").find(py::str(kind).cast<std::string>()) != std::string::npos;
    if (numeric) {
        // A 0-d array converts to its single value. NaN and infinity fail isfinite, and 2.5 fails
        // the floor test.
        double d = py::cast<double>(checked(PyNumber_Float(array.ptr())));
        if (!(std::isfinite(d) && d == std::floor(d) && d >= 0.0 && d <= 65535.0)) refuse(setting, value);
    }
    // The original value, not the array, is converted, so the result is what np.uint16 gives for
    // the caller's object.
    return np.attr("uint16")(value);
}

}  // namespace

// The module's globals are set before the class is made. The methods look up System, DDSHardware
// and np through read_global at each call, so they use whatever those names hold when the method
// runs.
void exec_parameter_pid_parameter(py::module_ m) {
    m.attr("logging") = import("logging");
    py::module_ np = import("numpy");
    m.attr("np") = np;
    from_import(m, "velmarin_sequence_generator.base.jsonexportable", {"JSONexportable"});
    from_import(m, "velmarin_sequence_generator.hardware.hardware", {"DDSHardware"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    // With these slots, objects have no __dict__. Every attribute that __init__ assigns must be
    // one of these ten names.
    ns["__slots__"] = py::make_tuple("_ch_mask", "_pid_ch_mask", "_p_gain", "_i_gain", "_d_gain", "_lp_resp",
                                     "_pid_delay_start", "_pid_delay_end", "_pid_start_value", "_override_zero");
    ns["typename"] = "dds_pid_parameter";
    ns["_instances"] = py::dict();
    ns["_instance_dict"] = py::dict();
    // The three method names are placed in the namespace before the class is made; the def_method
    // calls below give them their code.
    for (const char *name : {"__init__", "content_v", "content_k"}) ns[name] = py::none();
    py::object cls = make_class(m, "PIDParameter", py::make_tuple(m.attr("JSONexportable")), ns);
    py::handle cls_h = cls;  // the class outlives its methods
    py::object g = m.attr("__dict__");

    def_method(
        cls, "__init__",
        {{"name", "str"},
         {"ch_mask", "ChannelMask"},
         {"pid_ch_mask", "np.uint8"},
         {"p_gain", "np.uint16"},
         {"i_gain", "np.uint16"},
         {"d_gain", "np.uint16"},
         {"lp_resp", "np.uint16"},
         {"pid_delay_start", "np.uint16"},
         {"pid_delay_end", "np.uint16"},
         {"pid_start_value", "np.uint16"},
         {"override_zero", "bool"},
         {"return", "None"}},
        [cls_h, g](py::object self, py::object name, py::object ch_mask, py::object pid_ch_mask, py::object p_gain,
                   py::object i_gain, py::object d_gain, py::object lp_resp, py::object pid_delay_start,
                   py::object pid_delay_end, py::object pid_start_value, py::object override_zero) {
            // The two-argument super is built explicitly with the class handle, because the lambda
            // has no implicit class to resolve a bare super() against.
            py::object super_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PySuper_Type));
            super_(cls_h, self).attr("__init__")(name);

            // require_channel_mask is reached only when the fast is_channel_mask test says no.
            if (!is_channel_mask(ch_mask)) require_channel_mask(ch_mask, "PIDParameter argument 'ch_mask'");
            // The system is obtained anew on every construction by calling the module's global
            // System.
            py::object system = checked(PyObject_CallNoArgs(read_global(g.ptr(), "System").ptr()));
            py::object dds = read_global(g.ptr(), "DDSHardware");
            // Each piece of hardware the mask selects must be a DDSHardware; the first one that is
            // not raises. If the mask selects nothing, the loop does not run and the mask is
            // accepted.
            for (py::handle hw : system_hw_from_ch_mask(system, ch_mask)) {
                int r = PyObject_IsInstance(hw.ptr(), dds.ptr());
                if (r < 0) throw py::error_already_set();
                if (!r) throw py::value_error("ch_mask needs to contain DDS channels");
            }
            self.attr("_ch_mask") = ch_mask;
            py::object np = read_global(g.ptr(), "np");
            const py::object values[] = {pid_ch_mask, p_gain,        i_gain,        d_gain,
                                         lp_resp,     pid_delay_start, pid_delay_end, pid_start_value};
            py::object words[8];
            // All eight words are converted before any is stored, so a refused setting leaves none
            // of the eight words stored, although _ch_mask is already set.
            for (int i = 0; i < 8; ++i) words[i] = word(np, kWords[i], values[i]);
            for (int i = 0; i < 8; ++i) py::setattr(self, (std::string("_") + kWords[i]).c_str(), words[i]);
            self.attr("_override_zero") = override_zero;
            // Registration and marking run last, after every field the content reads has been set.
            self.attr("register")();
            self.attr("mark")();
        },
        py::arg("name"), py::arg("ch_mask"), py::arg("pid_ch_mask"), py::arg("p_gain"), py::arg("i_gain"),
        py::arg("d_gain"), py::arg("lp_resp"), py::arg("pid_delay_start"), py::arg("pid_delay_end"),
        py::arg("pid_start_value"), py::arg("override_zero"));
    def_method(cls, "content_v", {{"return", "tuple"}}, [](py::object self) {
        // There are ten entries: the channel mask, the eight words in kWords order, then
        // override_zero. This matches content_k position by position.
        py::tuple content(10);
        content[0] = self.attr("_ch_mask");
        for (int i = 0; i < 8; ++i) content[i + 1] = self.attr((std::string("_") + kWords[i]).c_str());
        content[9] = self.attr("_override_zero");
        return content;
    });
    // The keys are the attribute names without their leading underscore; any change here must be
    // mirrored in content_v.
    def_method(cls, "content_k", {{"return", "tuple"}}, [](py::object) {
        return py::make_tuple("ch_mask", "pid_ch_mask", "p_gain", "i_gain", "d_gain", "lp_resp", "pid_delay_start",
                              "pid_delay_end", "pid_start_value", "override_zero");
    });
    document(cls,
             "One set of regulator (PID) settings for DDS channels, written to the document as raw\n"
             "16-bit hardware words.\n\n"
             "``PIDParameter(name, ch_mask, pid_ch_mask, p_gain, i_gain, d_gain, lp_resp,\n"
             "pid_delay_start, pid_delay_end, pid_start_value, override_zero)``: ``ch_mask`` holds DDS\n"
             "channels (ValueError otherwise); the eight settings from ``pid_ch_mask`` to\n"
             "``pid_start_value`` are unsigned 16-bit words (0 to 65535, ValueError otherwise);\n"
             "``override_zero`` is a bool. The\n"
             "settings register themselves, so each distinct set goes into the next document.",
             {
                 {"content_v", "Return the settings' content values in the order of content_k()."},
                 {"content_k", "Return the keys of the settings' document entry."},
             });
    // The class becomes reachable as the module's PIDParameter only here, after all its methods
    // and documentation are in place.
    m.attr("PIDParameter") = cls;
}

}  // namespace vsg
