#include "support/watch.hpp"

namespace vsg {

namespace watch_detail {
std::uint64_t generation = 1;
}

namespace {

// -1: no watcher made yet; -2: none to spare.
int g_watcher = -1;

int on_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++watch_detail::generation;
    return 0;
}

}  // namespace

bool watch_dict(PyObject *dict) {
    if (g_watcher == -1) {
        g_watcher = PyDict_AddWatcher(on_change);
        if (g_watcher < 0) {
            PyErr_Clear();
            g_watcher = -2;
        }
    }
    if (g_watcher < 0 || !PyDict_Check(dict)) return false;
    if (PyDict_Watch(g_watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace vsg
