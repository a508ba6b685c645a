// C++ side of velmarin_sequence_generator.event.wait.Wait, which the PID state change
// of velmarin_sequence_generator.event.ddspidstatechange extends.
#pragma once

#include "velmarin_sequence_generator/event/event.hpp"

namespace vsg {

struct Wait : Event {
    static constexpr int kWaitForTrigger = kFirstKindField;
    static constexpr int kFirstOwnField = kFirstKindField + 1;

    py::object content_k(py::handle self) override;
    py::object content_v(py::handle self) override;
};

// The Wait constructor: refuses a trigger wait, runs the base constructor, checks the
// time against every hardware behind the channel and stores the trigger flag.
void construct_wait(py::handle self, Event *e, py::handle name, py::handle ch_idx, py::handle time,
                    py::handle wait_for_trigger);

}  // namespace vsg
