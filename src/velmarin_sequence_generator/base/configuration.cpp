// velmarin_sequence_generator.base.configuration: the process-wide switches.
#include "velmarin_sequence_generator/base/configuration.hpp"

#include "support/interop.hpp"
#include "support/shadowing.hpp"
#include "support/type_plan.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

namespace {
// The one Configuration and its __dict__, held for the life of the process; null where the
// object keeps its attributes inline (stores into them are reported to no watcher).
PyObject *g_config = nullptr, *g_config_dict = nullptr;

void adopt(py::handle self) {
    if (!keep_watched_dict(self)) return;
    py::object dict = existing_dict(self);
    if (!dict || !watch_dict(dict.ptr())) return;
    g_config = Py_NewRef(self.ptr());
    g_config_dict = dict.release().ptr();
}
}  // namespace

bool configuration_switch(ModuleGlobals &globals, PyObject *name, SwitchMemo &memo) {
    if (memo.type && memo.changes == type_plan_detail::g_changes && globals.unchanged(memo.at) &&
        Py_TYPE(g_config) == memo.type && existing_dict(g_config).ptr() == g_config_dict)
        return memo.value;
    memo.type = nullptr;
    py::object config = globals.get(VSG_NAME("configuration"));
    PyTypeObject *type = Py_TYPE(config.ptr());
    // The class is followed before the read, so that a change during it is seen.
    const bool followed = config.ptr() == g_config && type_plan_detail::follow(type);
    const std::uint64_t changes = type_plan_detail::g_changes, before = watch_generation();
    py::object v = checked(PyObject_GetAttr(config.ptr(), name));
    if (v.ptr() != Py_True && v.ptr() != Py_False) return truth(v);
    // The instance __dict__ alone decides where the class defines no such attribute and
    // keeps object's attribute lookup.
    if (followed && changes == type_plan_detail::g_changes && before == watch_generation() &&
        type->tp_getattro == PyObject_GenericGetAttr && !lookup_in_type(type, name) &&
        existing_dict(config).ptr() == g_config_dict && globals.holds({{VSG_NAME("configuration"), g_config}}, memo.at))
        memo = SwitchMemo{memo.at, changes, type, v.ptr() == Py_True};
    return v.ptr() == Py_True;
}

void exec_base_configuration(py::module_ m) {
    m.attr("logging") = import("logging");
    from_import(m, "velmarin_sequence_generator.utils.utils", {"singleton"});
    m.attr("logger") = import("logging").attr("getLogger")(m.attr("__name__"));

    py::object cls = make_class(m, "Configuration", py::make_tuple(), py::dict());
    def_method(cls, "__init__", [](py::object self) {
        self.attr("check_post_time") = true;
        self.attr("debuglog_register_messages") = false;
        if (!g_config) adopt(self);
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
