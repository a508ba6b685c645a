/*
 * Adds one dict watcher on first use and watches dicts with it; every event of a watched dict only
 * moves the generation on, so memos of older generations stop serving.
 */
#include "support/watch.hpp"

namespace vsg {

namespace watch_detail {
std::uint64_t generation = 1;
}

namespace {

int g_watcher = -1;  // -1: none made yet; -2: none to be had

int on_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    new_watch_generation();
    return 0;
}

}  // namespace

bool watch_dict(PyObject *dict) {
    if (g_watcher == -1) {
        // A failure is remembered as -2, so adding is tried once and no error stays set.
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
