// Compiled with -O2 -fomit-frame-pointer: frames the walk can only pass
// with their call-frame information.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "tests/kits/crash/unwind/LiveStacks.h"

// Runs the step at `next`, incrementing `next` before the call so that a step calling back here
// reaches the following step; once `next` equals `count` it returns without calling anything.
extern "C" void unwind_chain_next(void* chain)
{
    auto* c = static_cast<kestrin::testing::UnwindChain*>(chain);
    if (c->next < c->count)
        c->steps[c->next++](chain);
    asm volatile("" ::: "memory"); // not a tail call: this frame stays
}

namespace kestrin::testing {
namespace {

// qsort's comparison takes no user pointer, so stepQsort leaves the chain here; tCalled lets only
// the first comparison continue it.
void* tCallbackChain = nullptr;
bool tCalled = false;

// From stepRecurse, depths 4 down to 0 give five frames, and only depth 0 continues the chain;
// adding `depth` after the call keeps each call out of tail position.
__attribute__((noinline)) int recurse(void* chain, int depth)
{
    if (depth == 0) {
        unwind_chain_next(chain);
        return 1;
    }
    const int result = recurse(chain, depth - 1);
    asm volatile("" ::: "memory");
    return result + depth;
}

int compare(const void* a, const void* b)
{
    if (!tCalled) {
        tCalled = true;
        unwind_chain_next(tCallbackChain);
    }
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

} // namespace

__attribute__((noinline)) void stepRecurse(void* chain)
{
    volatile int sink = recurse(chain, 4);
    (void)sink;
}

__attribute__((noinline)) void stepQsort(void* chain)
{
    int values[] = {3, 1, 2};
    tCallbackChain = chain;
    tCalled = false;
    std::qsort(values, 3, sizeof values[0], compare);
}

__attribute__((noinline)) void stepStdSort(void* chain)
{
    std::vector<int> values = {5, 3, 9, 1, 7, 2, 8, 6, 4, 0, 11, 10, 13, 12, 15, 14, 17, 16};
    bool called = false;
    std::sort(values.begin(), values.end(), [&](int a, int b) {
        if (!called) {
            called = true;
            unwind_chain_next(chain);
        }
        return a < b;
    });
}

__attribute__((noinline)) void stepRealigned(void* chain)
{
    // The 64-byte alignment makes this frame realign its stack pointer, and the asm input keeps
    // the buffer from being dropped.
    alignas(64) volatile char buffer[64];
    buffer[0] = 1;
    asm volatile("" : : "r"(buffer) : "memory");
    unwind_chain_next(chain);
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void stepRaise(void* chain)
{
    (void)chain;
    // Delivers SIGUSR1 on this thread while every step of the chain is still on its stack.
    std::raise(SIGUSR1);
    asm volatile("" ::: "memory");
}

} // namespace kestrin::testing
