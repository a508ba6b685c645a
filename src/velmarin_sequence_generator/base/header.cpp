// velmarin_sequence_generator.base.header: the header of the sequence document.
//
// Header is a plain class with an instance dict: the installed version, a debug level,
// the number of shots and the script's own fields. Its dictionary form reads the
// readout's export lists and the channel table of the one System at the time it is
// asked for.
#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "support/lazy_names.hpp"
#include "support/values.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {
// The number of shots and the debug level are unsigned 32-bit words in the document.
constexpr int kWordBits = 32;

// importlib.metadata loads much of the standard library (zip files, paths, e-mail
// headers) and only a header reads the version: the module binds `distribution` when
// first used.
LazyNames g_metadata_names("importlib.metadata", {"distribution"});
}  // namespace

void exec_base_header(py::module_ m) {
    m.attr("logging") = import("logging");
    g_metadata_names.def_getattr(m);
    from_import(m, "typing", {"Any"});
    from_import(m, "velmarin_sequence_generator.hardware.system", {"System"});

    auto *g = new ModuleGlobals();  // read by the class of this run (leaked with it)
    g->attach(m);
    py::dict ns;
    ns["typename"] = py::str("header");
    py::object cls = make_class(m, "Header", py::make_tuple(), ns);

    def_method(
        cls, "__init__", {{"debug_level", "int"}},
        [g](py::object self, py::object debug_level) {
            require_unsigned_word(debug_level, kWordBits, [] { return std::string("Header debug_level"); });
            py::object dist = g_metadata_names.get(g->dict(), "distribution")("velmarin-sequence-generator");
            self.attr("_version") = dist.attr("version");
            self.attr("debug_level") = debug_level;
            self.attr("_shots") = py::int_(0);
            self.attr("_user_content") = py::dict();
        },
        py::arg("debug_level") = m.attr("logging").attr("WARNING"));

    // A name added again keeps the place of its first addition (plain dict assignment).
    def_method(
        cls, "add_field", {{"name", "str"}, {"value", "Any"}, {"return", "None"}},
        [](py::object self, py::object name, py::object value) {
            py::object content = self.attr("_user_content");
            if (PyObject_SetItem(content.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
        },
        py::arg("name"), py::arg("value"));

    def_method(
        cls, "set_shots", {{"shots", "int"}}, [](py::object self, py::object shots) {
            // A refused count leaves the shots as they were.
            require_unsigned_word(shots, kWordBits, [] { return std::string("Header shots"); });
            self.attr("_shots") = shots;
        },
        py::arg("shots"));

    // The thirteen fixed keys, read in their order from the header, the current readout
    // and the system; then the user's fields, where a fixed key keeps its place.
    def_method(cls, "to_json", {{"return", "dict[str, Any]"}}, [g](py::object self) {
        py::object system = g->get("System")();
        py::dict d;
        d["version"] = self.attr("_version");
        d["debug_level"] = self.attr("debug_level");
        d["shots"] = self.attr("_shots");
        py::object readout = system.attr("readout");
        d["shot_channel_names"] = readout.attr("_shot_channel_names");
        d["readout_channel_names"] = readout.attr("_readout_channel_names");
        d["readout_postprocessing_method"] = readout.attr("_readout_postprocessing_method");
        d["vector_channel_names"] = readout.attr("_vector_channel_names");
        d["shot_channel_plot_index"] = readout.attr("_shot_channel_plot_index");
        d["readout_channel_plot_index"] = readout.attr("_readout_channel_plot_index");
        d["vector_channel_plot_index"] = readout.attr("_vector_channel_plot_index");
        d["timestamp_channel_mask"] = readout.attr("_timestamp_channel_mask");
        d["system_features"] = system.attr("_features");
        d["channel_idx_to_hw"] = system.attr("_idx_to_ch");
        py::object content = self.attr("_user_content");
        if (PyDict_Update(d.ptr(), content.ptr()) < 0) throw py::error_already_set();
        return d;
    });
    document(cls,
             "The header of a sequence document: version, debug level, number of shots, the readout\n"
             "layout's lists, the system's channel table and the script's own fields.\n\n"
             "``Header(debug_level=logging.WARNING)``. Pass it to an export of the main sequence\n"
             "(``seq.save_to_json_file(path, header)``). Raises TypeError or ValueError when\n"
             "``debug_level`` is no integer or does not fit an unsigned 32-bit word.",
             {
                 {"add_field",
                  "Add the field ``name`` with ``value`` to the header; a fixed key of the header keeps\n"
                  "its place and takes the value."},
                 {"set_shots",
                  "Set the number of shots (an int from 0 to 2**32 - 1).\n\n"
                  "Raises TypeError for a non-integer, ValueError for a count that does not fit; the count\n"
                  "is then left as it was."},
                 {"to_json",
                  "Return the header's content as a dictionary: the fixed keys in their order, read from\n"
                  "the header, the system's current readout layout and channel table, then the added\n"
                  "fields."},
             });
    m.attr("Header") = cls;
}

}  // namespace vsg
