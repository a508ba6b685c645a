// Module body: the classes of this module are not part of this build yet; the body
// keeps its imports so that the package loads its modules in their fixed order, and
// binds the module's `system`.
#include "support/interop.hpp"
#include "velmarin_sequence_generator/hardware/system.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

void exec_sequence_conditional(py::module_ m) {
    import("velmarin_sequence_generator.hardware.channel");
    import("velmarin_sequence_generator.hardware.system");
    import("velmarin_sequence_generator.hardware.units");
    import("velmarin_sequence_generator.parameter.parameter");
    import("velmarin_sequence_generator.sequence.sequence");
    m.attr("system") = the_system();
}

}  // namespace vsg
