// Bounds on recursion through nested data.
//
// Each level of a merge enters the interpreter's recursion accounting, so
// deep or self-containing trees end in RecursionError at the usual limit.
// A caller may raise that limit far beyond what the C stack holds, though;
// the guard therefore also checks the room left on this thread's stack
// and fails the same way before it runs out.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#if defined(__APPLE__) || defined(__linux__)
#include <pthread.h>
#endif

#include <cstddef>
#include <cstdint>

// glibc 2.32 and 2.34 gave these two calls new symbol versions when they
// moved into libc, and kept the old versions as the same code.  Binding to
// the old ones lets a build made here load on glibc 2.28 as well, as the
// manylinux_2_28 wheels promise.  The old version's name is x86_64's.
#if defined(__linux__) && defined(__x86_64__) && defined(__GLIBC__) && __GLIBC__ == 2 && \
    __GLIBC_MINOR__ >= 34
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#endif

namespace tolvek {

namespace detail {

// This thread's stack as [low, low + size): Linux (glibc and musl) and
// macOS each have their own call; elsewhere false, and only the recursion
// limit applies.
inline bool thread_stack(std::uintptr_t& low, std::size_t& size) noexcept {
#if defined(__APPLE__)
    // macOS gives the top of the stack, which grows down from it.
    pthread_t self = pthread_self();
    const auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    size = pthread_get_stacksize_np(self);
    low = top - size;
    return top != 0 && size != 0 && size < top;
#elif defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return false;
    }
    void* bottom = nullptr;
    const int rc = pthread_attr_getstack(&attr, &bottom, &size);
    pthread_attr_destroy(&attr);
    low = reinterpret_cast<std::uintptr_t>(bottom);
    return rc == 0 && bottom != nullptr;
#else
    (void)low;
    (void)size;
    return false;
#endif
}

// The lowest address this thread's stack may use safely; 0 when the bounds
// cannot be read (then only the limit applies).  Out of line: it runs once
// per thread, and its locals would otherwise widen every level's frame.
__attribute__((noinline)) inline std::uintptr_t find_stack_floor() noexcept {
    std::uintptr_t low = 0;
    std::size_t size = 0;
    if (!thread_stack(low, size)) {
        return 0;
    }
    // Keep a reserve for what one level calls (comparisons, user code,
    // the error machinery): a quarter of the stack, at most 256 KiB.
    const std::size_t reserve = size / 4 < 256 * 1024 ? size / 4 : 256 * 1024;
    return low + reserve;
}

// What the guard keeps per thread, in one place: a single thread-local
// access per level.  Constant-initialized, so no guard variable either.
struct ThreadBounds {
    std::uintptr_t floor = 0;  // find_stack_floor(), once `found`
    bool found = false;
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 on, Py_EnterRecursiveCall bounds C recursion by a fixed
    // limit of the interpreter's own (about 1,500 levels on 3.12),
    // whatever sys.setrecursionlimit() says.  Merge levels are counted
    // here instead, against the limit the caller set, as on earlier
    // versions, and the room left on the C stack bounds them; where that
    // room cannot be read, the interpreter's own guard stays on as the
    // backstop.
    int depth = 0;
#endif
};

inline ThreadBounds& thread_bounds() noexcept {
    thread_local ThreadBounds bounds;
    if (!bounds.found) {
        bounds.floor = find_stack_floor();
        bounds.found = true;
    }
    return bounds;
}

}  // namespace detail

// One level, left again on every path.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where) noexcept {
        // The frame's own address: a local's may live on a sanitizer's
        // fake stack, on the heap.
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        detail::ThreadBounds& bounds = detail::thread_bounds();
        if (bounds.floor != 0 && here < bounds.floor) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return;
        }
#if PY_VERSION_HEX >= 0x030C0000
        if (bounds.depth >= Py_GetRecursionLimit()) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return;
        }
        if (bounds.floor == 0) {
            if (Py_EnterRecursiveCall(where) != 0) {
                return;
            }
            interpreter_guard_ = true;
        }
        ++bounds.depth;
        bounds_ = &bounds;
#else
        if (Py_EnterRecursiveCall(where) != 0) {
            return;
        }
        interpreter_guard_ = true;
        bounds_ = &bounds;
#endif
    }
    ~RecursionGuard() {
        if (bounds_ == nullptr) {
            return;
        }
#if PY_VERSION_HEX >= 0x030C0000
        --bounds_->depth;
#endif
        if (interpreter_guard_) {
            Py_LeaveRecursiveCall();
        }
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;

    [[nodiscard]] bool ok() const noexcept {
        return bounds_ != nullptr;
    }

  private:
    detail::ThreadBounds* bounds_ = nullptr;  // this thread's, once entered
    bool interpreter_guard_ = false;
};

}  // namespace tolvek
