#include "support/log_level.hpp"

#include "support/interop.hpp"
#include "support/shadowing.hpp"
#include "support/type_plan.hpp"

namespace vsg {

namespace {

// logging.Logger.isEnabledFor as the class held it when first asked (a strong reference,
// kept for the life of the process).
PyObject *logging_method() {
    static PyObject *const method = [] {
        py::object logger_class = py::module_::import("logging").attr("Logger");
        return lookup_in_type(reinterpret_cast<PyTypeObject *>(logger_class.ptr()), VSG_NAME("isEnabledFor").ptr())
            .release()
            .ptr();
    }();
    return method;
}

}  // namespace

bool log_enabled(py::handle logger, int level) {
    py::object level_obj = py::int_(level);
    PyObject *args[] = {logger.ptr(), level_obj.ptr()};
    return truth(checked(PyObject_VectorcallMethod(VSG_NAME("isEnabledFor").ptr(), args,
                                                   2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)));
}

int logging_answer(py::handle logger, int level) {
    PyTypeObject *t = Py_TYPE(logger.ptr());
    // Decided once per class: object's attribute lookup, and logging's own method found.
    static TypePlans<bool, 4> plans;
    PyObject *method = logging_method();
    if (!method || !plans.get(t, [&] {
            return t->tp_getattro == PyObject_GenericGetAttr &&
                   lookup_in_type(t, VSG_NAME("isEnabledFor").ptr()).ptr() == method;
        }))
        return -1;
    // The instance __dict__ comes first in the lookup.
    if (shadows(logger, VSG_NAME("isEnabledFor").ptr())) return -1;
    py::object level_obj = py::int_(level);
    PyObject *args[] = {logger.ptr(), level_obj.ptr()};
    return truth(checked(PyObject_Vectorcall(method, args, 2, nullptr))) ? 1 : 0;
}

}  // namespace vsg
