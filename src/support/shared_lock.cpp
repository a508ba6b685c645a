#include "support/shared_lock.hpp"

#include <pythread.h>

namespace vsg {

namespace {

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

}  // namespace vsg
