// Reading the bounds of the calling thread's stack, once per thread.
#include "stack.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#ifdef __linux__
#include <features.h>
#include <pthread.h>

// glibc 2.34 moved the thread functions into libc under new symbol versions.
// The two read here are bound to their first versions, which every glibc
// still offers, so that the module loads on the old glibc its wheel is tagged
// for (2.17 and later) and not only on the one it was built with.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
#ifdef __x86_64__
// NOLINTBEGIN(portability-no-assembler): only the assembler binds a symbol version
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
// NOLINTEND(portability-no-assembler)
#elif defined(__aarch64__)
// NOLINTBEGIN(portability-no-assembler): only the assembler binds a symbol version
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
// NOLINTEND(portability-no-assembler)
#endif
#endif
#endif

namespace fygp::stack {
namespace {

// What must stay free below a module function's entry: enough for one level
// of the deepest cycle the module can be part of (a few KiB natively, several
// times that under a sanitizer) and for raising and unwinding the
// RecursionError, with room to spare. A quarter of the stack, at least
// 16 KiB and at most 256 KiB, and never more than half of it, so that even
// the smallest thread stack leaves room for ordinary calls.
constexpr std::size_t kMinMargin = std::size_t{16} << 10U;
constexpr std::size_t kMaxMargin = std::size_t{256} << 10U;
constexpr std::size_t kMarginShare = 4;

// The lowest address of this thread's stack and its size; false when the
// platform does not tell them.
bool thread_stack(std::uintptr_t &low, std::size_t &size) noexcept {
#ifdef __linux__
    pthread_attr_t attr; // NOLINT(misc-include-cleaner): pthread.h declares it for POSIX
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return false;
    }
    void *address = nullptr;
    const bool known = pthread_attr_getstack(&attr, &address, &size) == 0;
    pthread_attr_destroy(&attr);
    low = reinterpret_cast<std::uintptr_t>(address);
    return known && size > 0;
#else
    static_cast<void>(low);
    static_cast<void>(size);
    return false;
#endif
}

} // namespace

bool read_bounds_and_test(std::uintptr_t here) noexcept {
    if (lowest_entry == std::numeric_limits<std::uintptr_t>::max()) {
        std::uintptr_t low = 0;
        std::size_t size = 0;
        if (!thread_stack(low, size)) {
            lowest_entry = 0;
            return false;
        }
        const std::size_t margin =
            std::min(std::clamp(size / kMarginShare, kMinMargin, kMaxMargin), size / 2);
        stack_low = low;
        lowest_entry = low + margin;
    }
    return here >= stack_low && here < lowest_entry;
}

} // namespace fygp::stack
