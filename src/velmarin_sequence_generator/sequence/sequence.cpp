// Module body: the classes of this module are not part of this build yet; the body
// keeps its imports so that the package loads its modules in their fixed order, and
// binds the module's `system`.
#include "support/interop.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"
#include "velmarin_sequence_generator/sequence/sequence_export.hpp"

namespace vsg {

void exec_sequence_sequence(py::module_ m) {
    from_import(m, "enum", {"Enum"});
    m.attr("msgpack") = import("msgpack");
    m.attr("np") = import("numpy");
    m.attr("orjson") = import("orjson");
    import("velmarin_sequence_generator.base.configuration");
    import("velmarin_sequence_generator.base.header");
    from_import(m, "velmarin_sequence_generator.base.jsonexportable", {"JSONexportable"});
    import("velmarin_sequence_generator.event.event");
    import("velmarin_sequence_generator.event.wait");
    from_import(m, "velmarin_sequence_generator.hardware.channel", {"ChannelMask"});
    import("velmarin_sequence_generator.hardware.hardware");
    import("velmarin_sequence_generator.hardware.system");
    import("velmarin_sequence_generator.hardware.units");
    import("velmarin_sequence_generator.parameter.parameter");
    import("velmarin_sequence_generator.parameter.pid_parameter");
    import("velmarin_sequence_generator.parameter.spline_parameter");
    m.attr("system") = the_system();
    bind_convert_to_json_member(m);
}

}  // namespace vsg
