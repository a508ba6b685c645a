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
    int levels;           // levels of the package's walks entered and not left
    bool probed;          // the stack's bounds have been asked for
    bool bounded;         // ... and were had: low and size hold them
    Address low;          // the lowest address of the thread's stack
    Address size;         // its size in bytes
    Address stack_floor;  // the lowest address at which a level may begin on that stack
    Address floor;        // the same for the walk under way
};
thread_local ThreadWalks t_walks;

// The bounds of the calling thread's stack, from pthread_getattr_np. The function lives
// in libpthread in the glibc releases before 2.34 and in libc since, and the module
// links neither it nor libpthread: it is looked up in the process, which has it wherever
// the interpreter runs threads (the same holds for the two attribute functions, kept in
// libpthread alone by the older releases). False where it can not be had.
bool read_stack_bounds(Address &low, Address &size) {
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
    std::size_t bytes = 0;
    int failed = get_stack(&attr, &base, &bytes);
    destroy(&attr);
    if (failed || !base || bytes == 0) return false;
    low = reinterpret_cast<Address>(base);
    size = bytes;
    return true;
}

// The floor of a walk whose outermost level begins at `frame`, off the stack that was read
// or with no stack read yet: the stack is read on the thread's first walk; a frame off it
// (a walk run on a stack of another kind), like a thread whose stack can not be read, gets
// the span below the outermost level.
Address walk_floor(ThreadWalks &w, Address frame) {
    if (!w.probed) {
        w.probed = true;
        w.bounded = read_stack_bounds(w.low, w.size);
        if (w.bounded) w.stack_floor = w.low + std::min(kReserve, w.size / 4);
    }
    if (w.bounded && frame - w.low < w.size) return w.stack_floor;
    return frame > kFallbackSpan ? frame - kFallbackSpan : 0;
}

int *refuse(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return nullptr;
}

}  // namespace

int *enter_recursion(const char *where) {
    ThreadWalks &w = t_walks;
    // The frame of this call: the stack the caller's level begins at.
    const Address frame = reinterpret_cast<Address>(__builtin_frame_address(0));
    if (w.levels == 0) w.floor = w.bounded && frame - w.low < w.size ? w.stack_floor : walk_floor(w, frame);
    if (frame < w.floor || w.levels >= Py_GetRecursionLimit()) return refuse(where);
    ++w.levels;
    return &w.levels;
}

}  // namespace vsg
