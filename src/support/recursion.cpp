#include "support/recursion.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vsg {

namespace {

using Address = std::uintptr_t;

// The stack kept free below the deepest level a walk may enter: at most a quarter of
// the thread's stack, at most 256 KiB. It holds what runs between the check of one
// level and that of the next (a level of the deepest kinds, a parameter made from a unit
// whose fields hold parameters or an operation on an object array of parameters, takes
// about 4.5 KiB of frames, numpy's and the interpreter's included; a level of a nested
// sequence a tenth of that), the work of the innermost level and the raising and
// unwinding of the RecursionError, with room for builds whose frames are several times
// larger (sanitizers, debug builds).
constexpr Address kReserve = 256 * 1024;

// Where the thread's stack can not be read: the stack a walk may take below its
// outermost level, as much as a thread of 2 MiB can give after the reserve and the
// frames of the script that started the walk.
constexpr Address kFallbackSpan = 1024 * 1024;

// What this thread knows of its stack and its walks. Zero at the thread's start, and
// nothing in it to destroy when the thread ends.
struct ThreadWalks {
    int depth;      // levels of the package's walks entered and not left
    bool probed;    // the stack's bounds have been asked for
    bool bounded;   // ... and were had: low and high hold them
    Address low;    // the lowest address of the thread's stack
    Address high;   // the address just above it
    Address floor;  // the lowest address at which a level may begin (0: no stack limit)
};
thread_local ThreadWalks t_walks;

// The bounds of the calling thread's stack, from pthread_getattr_np. The function lives
// in libpthread in the glibc releases before 2.34 and in libc since, and the module
// links neither it nor libpthread: it is looked up in the process, which has it wherever
// the interpreter runs threads (the same holds for the two attribute functions, kept in
// libpthread alone by the older releases). False where it can not be had.
bool read_stack_bounds(Address &low, Address &high) {
    using GetAttr = int (*)(pthread_t, pthread_attr_t *);
    using GetStack = int (*)(const pthread_attr_t *, void **, std::size_t *);
    using Destroy = int (*)(pthread_attr_t *);
    auto get_attr = reinterpret_cast<GetAttr>(dlsym(RTLD_DEFAULT, "pthread_getattr_np"));
    auto get_stack = reinterpret_cast<GetStack>(dlsym(RTLD_DEFAULT, "pthread_attr_getstack"));
    auto destroy = reinterpret_cast<Destroy>(dlsym(RTLD_DEFAULT, "pthread_attr_destroy"));
    if (!get_attr || !get_stack || !destroy) return false;
    pthread_attr_t attr;
    if (get_attr(pthread_self(), &attr) != 0) return false;
    void *base = nullptr;
    std::size_t size = 0;
    int failed = get_stack(&attr, &base, &size);
    destroy(&attr);
    if (failed || !base || size == 0) return false;
    low = reinterpret_cast<Address>(base);
    high = low + size;
    return true;
}

// The floor for a walk whose outermost level begins at `frame`.
Address floor_for(ThreadWalks &w, Address frame) {
    if (!w.probed) {
        w.probed = true;
        w.bounded = read_stack_bounds(w.low, w.high);
    }
    // A frame off the stack that was read (a walk run on a stack of another kind) is held
    // as where the bounds are unknown.
    if (w.bounded && frame >= w.low && frame < w.high) return w.low + std::min(kReserve, (w.high - w.low) / 4);
    return frame > kFallbackSpan ? frame - kFallbackSpan : 0;
}

[[gnu::noinline, gnu::cold]] bool refuse(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
}

}  // namespace

bool enter_recursion(const char *where) {
    ThreadWalks &w = t_walks;
    // The frame of this call: the stack the caller's level begins at.
    const Address frame = reinterpret_cast<Address>(__builtin_frame_address(0));
    if (w.depth == 0) w.floor = floor_for(w, frame);
    if (frame < w.floor) return refuse(where);
    if (w.depth >= Py_GetRecursionLimit()) return refuse(where);
    if (Py_EnterRecursiveCall(where)) return false;
    ++w.depth;
    return true;
}

void leave_recursion() {
    --t_walks.depth;
    Py_LeaveRecursiveCall();
}

}  // namespace vsg
