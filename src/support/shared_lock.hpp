// The one process-wide re-entrant lock that makes the operations on the package's shared
// state (the registry families, the sequences being built, the export and its cached
// documents, the system's clear() and clear_readout(), which an export refuses to code that
// it runs) atomic with respect to other threads.
//
// A thread that has to wait for it lets go of the interpreter lock while it waits, so
// that the owner can always run on and release it; the owner may take it again any number
// of times (each take is matched by one release). With the interpreter lock held by every
// caller, the uncontended take and release are a thread-id read and a few plain writes.
// (The interpreter lock is always there: cpython_compat.hpp refuses the free-threaded build.)
#pragma once

#include "support/cpython_compat.hpp"

#include <pythread.h>

namespace vsg {

namespace shared_lock_detail {
// The holder's thread id (0 while free), the holder's count of takes and the threads
// waiting; all guarded by the interpreter lock (see shared_lock.cpp).
extern unsigned long owner;
extern long depth;
extern long waiters;
void acquire_contended(unsigned long me);
void release_to_waiters();
}  // namespace shared_lock_detail

// Takes the lock for the calling thread (waiting, with the interpreter lock released,
// while another thread holds it). A free lock, or one the thread holds, is taken here.
inline void shared_lock_acquire() {
    using namespace shared_lock_detail;
    unsigned long me = PyThread_get_thread_ident();
    if (owner == me) {
        ++depth;
    } else if (owner == 0) {
        owner = me;
        depth = 1;
    } else {
        acquire_contended(me);
    }
}

// Gives back one take of the calling thread.
inline void shared_lock_release() {
    using namespace shared_lock_detail;
    if (--depth > 0) return;
    owner = 0;
    if (waiters > 0) release_to_waiters();
}

// Holds the lock for its lifetime.
class SharedLockGuard {
  public:
    SharedLockGuard() { shared_lock_acquire(); }
    ~SharedLockGuard() { shared_lock_release(); }
    SharedLockGuard(const SharedLockGuard &) = delete;
    SharedLockGuard &operator=(const SharedLockGuard &) = delete;
};

}  // namespace vsg
