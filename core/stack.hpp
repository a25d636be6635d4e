// How much C stack the calling thread has left. A cycle of rebound module
// functions recurses in C, and a level of it can take a few KiB of stack, so
// in a thread with a small stack the interpreter's count of levels alone
// would let the stack overflow before it runs out. The bounds of each thread's
// stack are read once, on the thread's first call; where they cannot be read
// the check never fires and the interpreter's count stays the only limit.
#pragma once

#include <cstdint>
#include <limits>

namespace fygp::stack {

// The lowest address a module function may be entered at on this thread:
// unset (the largest address) until the thread's bounds are read, zero when
// they cannot be. The stack grows downwards on every platform the module is
// built for. (The main thread's stack is as large as the stack limit,
// RLIMIT_STACK, was at its first call: a limit lowered later is not seen.
// With an unlimited stack size the main thread's stack reaches down to the
// heap, and the interpreter's count is then the limit.)
inline thread_local std::uintptr_t lowest_entry = std::numeric_limits<std::uintptr_t>::max();
// The lowest address of this thread's own stack. Code that runs on another
// stack (a fiber or coroutine of a C library, on memory of its own) is below
// lowest_entry without being short of stack: there the check does not fire.
inline thread_local std::uintptr_t stack_low = 0;

// Reads this thread's bounds, when they are not read yet; true when `here`
// is within the margin at the low end of the thread's own stack, that is when
// too little stack is left.
bool read_bounds_and_test(std::uintptr_t here) noexcept;

// The address of the calling function's frame: on the real stack also when a
// sanitizer keeps local variables elsewhere.
[[gnu::always_inline]] inline std::uintptr_t here() noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#else
    volatile char probe = 0;
    return reinterpret_cast<std::uintptr_t>(&probe);
#endif
}

// Whether less than a safe margin of stack is left on this thread.
[[gnu::always_inline]] inline bool exhausted() noexcept {
    const std::uintptr_t address = here();
    if (address >= lowest_entry) [[likely]] {
        return false;
    }
    return read_bounds_and_test(address);
}

} // namespace fygp::stack
