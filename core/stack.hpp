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

// What the guard knows of the calling thread's stack.
struct Bounds {
    // The lowest address a module function may be entered at on this
    // thread: unset (the largest address) until the thread's bounds are
    // read, zero when they cannot be. The stack grows downwards on every
    // platform the module is built for. (The main thread's stack is as large
    // as the stack limit, RLIMIT_STACK, was at its first call: a limit
    // lowered later is not seen. With an unlimited stack size the main
    // thread's stack reaches down to the heap, and the interpreter's count is
    // then the limit.)
    std::uintptr_t lowest_entry = std::numeric_limits<std::uintptr_t>::max();
    // The lowest address of this thread's own stack. Code that runs on
    // another stack (a fiber or coroutine of a C library, on memory of its
    // own) is below lowest_entry without being short of stack: there the
    // check does not fire.
    std::uintptr_t stack_low = 0;
};

// Each thread's bounds, read at every guarded entry, in the initial-exec TLS
// model: the check reads them at a fixed offset from the thread pointer, in
// three instructions in all, where the general-dynamic model that a shared
// object gets by default calls __tls_get_addr at each entry (16 in all on
// 3.11, 3.12 and 3.13, as `make bench` counts them).
//
// The price is that the 16 bytes come from the static TLS block, whose
// surplus glibc keeps for objects loaded later with dlopen, as this
// extension is: 1664 bytes before glibc 2.32; from 2.32 on, a share per
// link namespace and rtld.optional_static_tls (512 bytes by default). The
// module still loads with those tunables at their smallest (one namespace,
// no optional room:
// GLIBC_TUNABLES=glibc.rtld.nns=1:glibc.rtld.optional_static_tls=0). A
// process whose surplus others have used up refuses to load the extension
// with an error that says so ("cannot allocate memory in static TLS
// block"): it never loads broken. Initial-exec needs no symbol of the loader
// (__tls_get_addr drops out of the extension's imports), so the wheels'
// manylinux_2_17 tag stands.
//
// Weighed and left: local-dynamic, with internal linkage, still calls
// __tls_get_addr once per function, and the check reads one variable per
// function; TLS descriptors (-mtls-dialect=gnu2) are as cheap while the
// loader finds static room, but their fallback, _dl_tlsdesc_dynamic, did
// not preserve every register that the compiler keeps live across the
// descriptor's call until glibc mended it in 2024 (bug 31372), long after
// the glibc 2.17 the wheels claim.
#if defined(__GNUC__) && defined(__ELF__)
inline thread_local Bounds bounds [[gnu::tls_model("initial-exec")]];
#else
inline thread_local Bounds bounds;
#endif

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
    if (address >= bounds.lowest_entry) [[likely]] {
        return false;
    }
    return read_bounds_and_test(address);
}

} // namespace fygp::stack
