#include "support/shared_lock.hpp"

#include <pythread.h>

#include <atomic>

namespace vsg {

namespace {

// Made on first use and kept for the life of the process.
PyThread_type_lock g_lock = nullptr;
std::atomic<unsigned long> g_owner{0};  // thread id of the holder, 0 while free
long g_depth = 0;                       // takes of the holder; only the holder touches it

PyThread_type_lock lock() {
    if (!g_lock) {
        // Made while the interpreter lock is held, so by one thread only.
        g_lock = PyThread_allocate_lock();
        if (!g_lock) Py_FatalError("cannot allocate the package's shared lock");
    }
    return g_lock;
}

}  // namespace

void shared_lock_acquire() {
    unsigned long me = PyThread_get_thread_ident();
    if (g_owner.load(std::memory_order_relaxed) == me) {
        ++g_depth;
        return;
    }
    PyThread_type_lock l = lock();
    if (!PyThread_acquire_lock(l, NOWAIT_LOCK)) {
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(l, WAIT_LOCK);
        Py_END_ALLOW_THREADS
    }
    g_owner.store(me, std::memory_order_relaxed);
    g_depth = 1;
}

void shared_lock_release() {
    if (--g_depth > 0) return;
    g_owner.store(0, std::memory_order_relaxed);
    PyThread_release_lock(g_lock);
}

}  // namespace vsg
