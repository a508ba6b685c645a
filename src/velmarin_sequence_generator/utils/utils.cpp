// velmarin_sequence_generator.utils.utils: the singleton decorator and two check helpers.
#include <cstdint>

#include "support/interop.hpp"
#include "support/module_globals.hpp"
#include "velmarin_sequence_generator/module_registry.hpp"

namespace vsg {

void exec_utils_utils(py::module_ m) {
    m.attr("logging") = import("logging");
    m.attr("np") = import("numpy");
    m.attr("logger") = import("logging").attr("getLogger")(m.attr("__name__"));

    auto *g = new ModuleGlobals();  // read by the functions of this run (leaked with them)
    g->attach(m);

    // error_if_false(cond, msg): logs msg at ERROR level when cond is false.
    def_function(
        m, "error_if_false",
        [g](py::object cond, py::object msg) {
            if (!truth(cond)) VSG_LOG(g->get("logger"), ERROR, "error_if_false", msg);
        },
        py::arg("cond"), py::arg("msg"));
    annotate(m.attr("error_if_false"), {{"cond", "bool"}, {"msg", "str"}, {"return", "None"}});

    // is_not_sparse(s): whether the non-negative members of s run 0, 1, 2, ... without a gap.
    def_function(
        m, "is_not_sparse",
        [g](py::object s) -> py::object {
            py::ssize_t n = py::len(s);
            if (n == 0) return py::bool_(true);
            py::object zero = py::int_(0);
            if (n == 1) {
                py::object member = py::iter(s).attr("__next__")();
                return py::reinterpret_steal<py::object>(PyObject_RichCompare(member.ptr(), zero.ptr(), Py_EQ));
            }
            py::object np = g->get("np");
            py::object arr = np.attr("sort")(np.attr("array")(py::list(s)));
            arr = arr[arr.attr("__ge__")(zero)];
            py::ssize_t len = py::len(arr);
            py::object tail = arr[py::slice(1, len, 1)];
            py::object head = arr[py::slice(0, len - 1, 1)];
            py::object steps_ok = tail.attr("__sub__")(head).attr("__eq__")(py::int_(1)).attr("all")();
            if (!steps_ok.cast<bool>()) return steps_ok;
            return arr[zero].attr("__eq__")(zero);
        },
        py::arg("s"));
    annotate(m.attr("is_not_sparse"), {{"s", "set"}, {"return", "bool"}});

    // singleton(class_): returns `getinstance`, which builds the one instance on its
    // first call and returns it on every later call, dropping the arguments.
    py::object access_cls = make_class(m, "getinstance", py::make_tuple(), py::dict());
    def_method(access_cls, "__call__", [](py::object self, py::args args, py::kwargs kwargs) -> py::object {
        py::dict d = self.attr("__dict__");
        py::dict instances = d["_instances"];
        py::object class_ = d["_class"];
        if (!instances.contains(class_)) instances[class_] = class_(*args, **kwargs);
        return instances[class_];
    });
    def_method(access_cls, "__repr__", [](py::object self) {
        return py::str("<function singleton.<locals>.getinstance at 0x{:x}>")
            .format(reinterpret_cast<std::uintptr_t>(self.ptr()));
    });
    // Each accessor is made from a class of its own whose docstring is the decorated
    // class's, so `help(System)` and `System.__doc__` describe the system rather than the
    // accessor. Its `__origin__` names the decorated class: for an object without a
    // docstring of its own, pydoc documents what `__origin__` names (as it does for
    // generic aliases), so help() lists the class's methods. Calls are the base's.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    py::object module_name = m.attr("__name__");
    def_function(
        m, "singleton",
        [access_cls, type, module_name](py::object class_) {
            py::dict ns;
            ns["__doc__"] = py::getattr(class_, "__doc__", py::none());
            ns["__module__"] = module_name;
            ns["__qualname__"] = "getinstance";
            py::object own_cls = type("getinstance", py::make_tuple(access_cls), ns);
            py::object getinstance = own_cls();
            py::dict d = getinstance.attr("__dict__");
            d["__name__"] = "getinstance";
            d["__qualname__"] = "singleton.<locals>.getinstance";
            d["_class"] = class_;
            d["_instances"] = py::dict();
            d["__origin__"] = class_;
            return getinstance;
        },
        py::arg("class_"));

    set_doc(m.attr("error_if_false"), "Log ``msg`` at ERROR level on this module's logger when ``cond`` is false.");
    set_doc(m.attr("is_not_sparse"),
            "Return whether the non-negative members of the set ``s`` run 0, 1, 2, ... without a gap\n"
            "(True for an empty set).");
    set_doc(m.attr("singleton"),
            "Return an accessor for ``class_`` that makes its one instance on the first call and\n"
            "returns that instance on every call (later arguments are ignored).");
    document(access_cls,
             "The accessor of a singleton class: call it to get the one instance. Each accessor\n"
             "carries the docstring of its class, and help() on it describes that class.",
             {{"__call__", "Return the one instance, made from the arguments of the first call."}});
}

}  // namespace vsg
