// The one process-wide re-entrant lock that makes the operations on the package's shared
// state (the registry families, the sequences being built, the export and its cached
// documents) atomic with respect to other threads.
//
// A thread that has to wait for it lets go of the interpreter lock while it waits, so
// that the owner can always run on and release it; the owner may take it again any number
// of times (each take is matched by one release). With the interpreter lock held by every
// caller, the uncontended take and release are a thread-id read and a few plain writes.
#pragma once

#include <Python.h>

namespace vsg {

// Takes the lock for the calling thread (waiting, with the interpreter lock released,
// while another thread holds it).
void shared_lock_acquire();

// Gives back one take of the calling thread.
void shared_lock_release();

// Holds the lock for its lifetime.
class SharedLockGuard {
  public:
    SharedLockGuard() { shared_lock_acquire(); }
    ~SharedLockGuard() { shared_lock_release(); }
    SharedLockGuard(const SharedLockGuard &) = delete;
    SharedLockGuard &operator=(const SharedLockGuard &) = delete;
};

}  // namespace vsg
