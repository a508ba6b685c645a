// Linked into the portable build only, in place of the pthread read-write lock calls of the
// static C++ runtime.
//
// LLVM's unwinder guards its cache of unwind tables with a pthread_rwlock_t. Before glibc 2.34
// the rwlock functions live in libpthread, which the module must not need; the mutex functions
// have always been in libc. The link redirects the unwinder's calls here (--wrap), and one mutex
// serves as the lock: readers queue behind each other, which costs nothing measurable since the
// cache is only consulted while an exception unwinds. The lock is never taken recursively.
#include <pthread.h>

namespace {
pthread_mutex_t unwind_cache_lock = PTHREAD_MUTEX_INITIALIZER;
}

extern "C" {
int __wrap_pthread_rwlock_rdlock(pthread_rwlock_t *) { return pthread_mutex_lock(&unwind_cache_lock); }
int __wrap_pthread_rwlock_wrlock(pthread_rwlock_t *) { return pthread_mutex_lock(&unwind_cache_lock); }
int __wrap_pthread_rwlock_unlock(pthread_rwlock_t *) { return pthread_mutex_unlock(&unwind_cache_lock); }
}
