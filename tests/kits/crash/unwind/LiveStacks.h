#pragma once

#include <cstddef>

// Call chains for the live walks: each step calls the next through
// unwind_chain_next, the last one raises SIGUSR1 (or is the leaf that
// signals itself).
namespace kestrin::testing {

using UnwindStep = void (*)(void* chain);

struct UnwindChain {
    UnwindStep steps[16];
    std::size_t count = 0;
    std::size_t next = 0;
};

// Built with -O2 and without frame pointers.
void stepRecurse(void* chain);   // five self-recursive frames
void stepQsort(void* chain);     // through qsort's comparison callback
void stepStdSort(void* chain);   // through std::sort's comparison
void stepRealigned(void* chain); // a frame realigned to 64 bytes
void stepRaise(void* chain);     // raise(SIGUSR1)

} // namespace kestrin::testing

extern "C" {
void unwind_chain_next(void* chain);
void live_remember(void* chain);
void live_escape(void* chain);
void live_outermost(void* chain);
void live_leaf_signal(void* chain);
}
