#include "support/watch.hpp"

namespace vsg {

namespace watch_detail {
std::uint64_t generation = 1, namespace_generation = 1;
}

namespace {

// Watcher ids: -1 none made yet, -2 none to spare.
int g_watcher = -1, g_namespace_watcher = -1;

int on_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    ++watch_detail::generation;
    return 0;
}

int on_namespace_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    new_watch_generation();
    return 0;
}

bool watch_with(int &watcher, PyDict_WatchCallback callback, PyObject *dict) {
    if (watcher == -1) {
        watcher = PyDict_AddWatcher(callback);
        if (watcher < 0) {
            PyErr_Clear();
            watcher = -2;
        }
    }
    if (watcher < 0 || !PyDict_Check(dict)) return false;
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

bool watch_dict(PyObject *dict) { return watch_with(g_watcher, on_change, dict); }

bool watch_namespace(PyObject *dict) { return watch_with(g_namespace_watcher, on_namespace_change, dict); }

}  // namespace vsg
