// velmarin_sequence_generator.base.configuration: the process-wide switches.
#include "support/interop.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

void exec_base_configuration(py::module_ m) {
    m.attr("logging") = import("logging");
    from_import(m, "velmarin_sequence_generator.utils.utils", {"singleton"});
    m.attr("logger") = import("logging").attr("getLogger")(m.attr("__name__"));

    py::object cls = make_class(m, "Configuration", py::make_tuple(), py::dict());
    def_method(cls, "__init__", [](py::object self) {
        self.attr("check_post_time") = true;
        self.attr("debuglog_register_messages") = false;
    });
    annotate_methods(cls, {{"__init__", {{"return", "None"}}}});
    document(cls,
             "The process-wide switches; ``Configuration()`` returns the one instance.\n\n"
             "``check_post_time`` (default True): sequences keep the time an element still owes its\n"
             "channel after it ends (a multi-tone event with splines) and check that the next element\n"
             "there lasts at least that long. ``debuglog_register_messages`` (default\n"
             "False): registration writes DEBUG log lines.");
    m.attr("Configuration") = m.attr("singleton")(cls);
}

}  // namespace vsg
