#include "support/shared_lock.hpp"

#include <pythread.h>

#include <atomic>

namespace vsg {

namespace {

#ifdef Py_GIL_DISABLED

// Without an interpreter lock: the host's thread lock is taken at the first take.
PyThread_type_lock g_lock = nullptr;
std::atomic<unsigned long> g_owner{0};  // thread id of the holder, 0 while free
long g_depth = 0;                       // takes of the holder; only the holder touches it

PyThread_type_lock lock() {
    static PyThread_type_lock made = [] {
        PyThread_type_lock l = PyThread_allocate_lock();
        if (!l) Py_FatalError("cannot allocate the package's shared lock");
        return l;
    }();
    return made;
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
    PyThread_release_lock(lock());
}

#else

// Every take and release happens with the interpreter lock held, so the holder and the
// count of takes are plain fields that the interpreter lock guards: a free lock is taken
// by writing the holder (shared_lock.hpp). Only a thread that finds it held by another
// waits, with the interpreter lock released, on a wake-up signal that a release gives
// while anyone waits.
bool g_signalled = false;   // a wake-up given and not yet taken by a waiter
PyThread_type_lock g_wake = nullptr;  // held while no wake-up is pending

PyThread_type_lock wake() {
    if (!g_wake) {
        // Made while the interpreter lock is held, so by one thread only.
        g_wake = PyThread_allocate_lock();
        if (!g_wake) Py_FatalError("cannot allocate the package's shared lock");
        PyThread_acquire_lock(g_wake, WAIT_LOCK);  // no wake-up pending
    }
    return g_wake;
}

}  // namespace

namespace shared_lock_detail {

unsigned long owner = 0;  // thread id of the holder, 0 while free
long depth = 0;           // takes of the holder
long waiters = 0;         // threads waiting for the lock

void acquire_contended(unsigned long me) {
    while (owner != 0) {
        PyThread_type_lock w = wake();
        ++waiters;
        Py_BEGIN_ALLOW_THREADS
        PyThread_acquire_lock(w, WAIT_LOCK);  // takes the wake-up
        Py_END_ALLOW_THREADS
        --waiters;
        g_signalled = false;
    }
    owner = me;
    depth = 1;
}

void release_to_waiters() {
    if (!g_signalled) {
        // One waiter wakes and takes the lock if it is still free, else waits again (the
        // next release signals again while anyone waits).
        g_signalled = true;
        PyThread_release_lock(g_wake);
    }
}

}  // namespace shared_lock_detail

#endif

}  // namespace vsg
