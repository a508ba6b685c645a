// The switches of the one Configuration, as the modules that consult them read them.
#pragma once

#include "support/module_globals.hpp"

namespace vsg {

// What a reader last read of one switch, and the states in which it read it.
struct SwitchMemo {
    std::uint64_t at = 0;       // the namespace's state (ModuleGlobals::holds)
    std::uint64_t changes = 0;  // the classes' changes then (support/type_plan.hpp)
    PyTypeObject *type = nullptr;  // null: nothing kept
    bool value = false;
};

// bool(configuration.<name>), `configuration` being the global of `globals`, read at each
// use. The answer is kept in `memo` only where the global is the one Configuration, made
// at set-up with a watched __dict__ that alone decides the read, and the value is a bool:
// then it serves until the namespace, that __dict__ or a class changes.
bool configuration_switch(ModuleGlobals &globals, PyObject *name, SwitchMemo &memo);

}  // namespace vsg
