// Reading the bounds of the calling thread's stack, once per thread.
#include "stack.hpp"

#include "compat.hpp"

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
// that catches the RecursionError there does. The refused entry lies up to
// one level below the margin's edge and the handler runs just above it, so
// the margin holds a level and the handler.
//
// The handlers it is set for are those a logging or error-reporting handler
// commonly runs: traceback.format_exc() of a line of 20 nested calls (the
// formatting parses the line to place its carets), ast.parse of an
// expression 20 deep, pickle.dumps and repr of a list 200 deep. Measured by
// `scripts/stack_floor.py --needs`: at the deepest level of the cycle of a
// port property that calls the placement again, in a thread of 512 KiB, the
// stack below the handler's frame painted and read back after it, counted
// from the margin's edge, with this module built by GCC 12 as the Makefile
// builds it (-O3) and with ASan and UBSan. In KiB, the four handlers in that
// order, then one level of the cycle:
//
//   3.11.7   34.0  33.0  35.3  31.7   level 1.7   sanitized 34.8 33.8 36.1 32.5, level 5.7
//   3.12.1   47.3  46.8  35.1  31.5   level 1.6   sanitized 51.6 51.1 39.4 35.8, level 5.6
//   3.13.0   30.7  30.0  35.1  31.5   level 1.7   sanitized 34.6 33.9 37.1 33.4, level 5.7
//
// The largest with one level to spare, rounded up to 4 KiB, is the least
// margin (compat.hpp): 40, 52 and 40 KiB natively, 44, 60 and 44 with the
// sanitizers; 3.12's parser takes the most. Heavier handlers are not
// covered in every thread: a line of 50 nested calls takes 73 to 90 KiB,
// repr of a list 1000 deep 144 KiB on 3.13 (in a 512 KiB thread, 3.11 and
// 3.12 end that repr in RecursionError, their count of C levels used up by
// the cycle).
//
// Hence a quarter of the stack, at least that least margin and at most
// 256 KiB; in a thread too small for that, all of the stack but its top
// 8 KiB, where the thread starts (5.5 to 6 KiB of it is in use when a
// thread's target runs, on each version) and its first call enters. A 32 KiB
// thread, the smallest Python makes, gets 24 KiB: enough for a simple line's
// traceback natively, not for the handlers above.
// (GCC, Clang and MSVC define __SANITIZE_ADDRESS__ in an AddressSanitizer build.)
#ifdef __SANITIZE_ADDRESS__
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr std::size_t kMinMargin =
    (kSanitized ? compat::kStackMarginKiB.sanitized : compat::kStackMarginKiB.native) << 10U;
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
