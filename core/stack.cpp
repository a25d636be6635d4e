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

// What must stay free below a module function's entry: room for what runs
// below the deepest entry the guard lets through. That is the rest of one
// level of the cycle and, once the next entry is refused, whatever the code
// that catches the RecursionError there does. A handler that formats the
// traceback (traceback.format_exc(), which parses each source line to place
// its carets), parses a line itself (ast.parse) or has the interpreter print
// an ignored RecursionError (a weakref callback's) takes most: the parser's
// frames. The refused entry lies up to one level below the margin's edge
// and the handler runs just above it, so the margin holds a level and the
// handler.
//
// Measured, per interpreter, as the smallest margin with which each of these
// three handlers, run by the frame whose call was refused, returned or raised
// instead of crashing: margins tried in 512-byte steps in threads of 48 to
// 256 KiB, on the cycle of a port property that calls the placement again,
// with this module built by GCC 12 as the Makefile builds it (-O3) and with
// ASan and UBSan. CPython 3.12.1 needs 24 KiB natively and 30.5 KiB with the
// sanitizers: its parser takes 19 to 22 KiB of stack for these handlers
// (measured by painting the stack below one; the deepest frames are its
// tokenizer's); 3.11.7 needs 11.5 and 14 KiB, 3.13.0 11 and 16.5 KiB. One
// level of that cycle takes 1.7 KiB from one entry to the next natively,
// 6 KiB with the sanitizers.
//
// Hence a quarter of the stack, at least 32 KiB (40 KiB in a sanitizer
// build) and at most 256 KiB; in a thread too small for that, all of the
// stack but its top 8 KiB, where the thread starts (5.5 to 6 KiB of it is in
// use when a thread's target runs, on each version) and its first call
// enters. A 32 KiB thread, the smallest Python makes, gets 24 KiB: enough for
// these handlers natively, not for 3.12's with the sanitizers.
// (GCC, Clang and MSVC define __SANITIZE_ADDRESS__ in an AddressSanitizer build.)
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr std::size_t kMinMargin = std::size_t{kSanitized ? 40 : 32} << 10U;
constexpr std::size_t kMaxMargin = std::size_t{256} << 10U;
constexpr std::size_t kMarginShare = 4;
constexpr std::size_t kEntryRoom = std::size_t{8} << 10U;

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
    Bounds &known = bounds;
    if (known.lowest_entry == std::numeric_limits<std::uintptr_t>::max()) {
        std::uintptr_t low = 0;
        std::size_t size = 0;
        if (!thread_stack(low, size)) {
            known.lowest_entry = 0;
            return false;
        }
        const std::size_t share = std::clamp(size / kMarginShare, kMinMargin, kMaxMargin);
        const std::size_t margin = std::min(share, size > kEntryRoom ? size - kEntryRoom : 0);
        known.stack_low = low;
        known.lowest_entry = low + margin;
    }
    return here >= known.stack_low && here < known.lowest_entry;
}

} // namespace fygp::stack
