// The one process-wide re-entrant lock that makes operations on the shared state
// (registry families, sequences, the export, the system's clears) atomic for other threads.
// A waiting thread releases the GIL, so the owner can always run on. With the GIL held by
// every caller (cpython_compat.hpp refuses the free-threaded build), the uncontended take
// and release are a thread-id read and a few plain writes.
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

// Takes the lock (a free one, or one the thread holds, here; else waiting without the GIL).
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
