// Linked into every program of a ThreadSanitizer build (see CommonConfig.cmake).
//
// clang 14's ThreadSanitizer treats every clone() as a fork: it detaches the calling thread
// before the call and attaches it again in the child and in the parent. QProcess starts
// programs with clone(CLONE_VM | CLONE_VFORK), whose child runs in the parent's memory with the
// parent's thread state, so the parent finds its state already attached and the runtime aborts
// ("CHECK failed: ((!thr->slot)) != (0)"). A clone that shares memory only runs the child up to
// its exec while the caller waits, so it goes straight to the C library; a real fork still goes
// through the sanitizer.
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int __interceptor_clone(int (*fn)(void*), void* stack, int flags, void* arg, pid_t* parent_tid,
                                   void* tls, pid_t* child_tid);

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    auto* parent_tid = va_arg(ap, pid_t*);
    void* tls = va_arg(ap, void*);
    auto* child_tid = va_arg(ap, pid_t*);
    va_end(ap);
    if (!(flags & CLONE_VM))
        return __interceptor_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto libc_clone = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    return libc_clone(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
