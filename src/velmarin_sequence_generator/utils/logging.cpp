// velmarin_sequence_generator.utils.logging: placeholder until the formatter lands.
#include "support/interop.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

void exec_utils_logging(py::module_ m) {
    m.attr("setup_logging") = py::cpp_function([]() {}, py::name("setup_logging"));
}

}  // namespace vsg
