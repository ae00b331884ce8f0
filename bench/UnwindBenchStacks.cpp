// Stacks for bench_unwind, built with -O2 and without frame pointers (as
// most of a distribution's code is): every frame needs its CFI.

#include <cstdlib>

#include "bench/UnwindBenchStacks.h"

namespace {

// The bottom callback and its argument are stored here by each entry point before descending, and
// read only at the deepest frame.
int (*tBottom)(void*) = nullptr;
void* tBottomArgument = nullptr;
int tQsortDepth = 0;

int mixed(int depth);

int compare(const void* a, const void* b)
{
    // Zeroing the depth before recursing means only the first call of compare descends; later
    // comparisons just compare.
    if (tQsortDepth > 0) {
        const int depth = tQsortDepth;
        tQsortDepth = 0;
        mixed(depth);
    }
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

__attribute__((noinline)) int throughQsort(int depth)
{
    int values[] = {2, 1};
    tQsortDepth = depth;
    std::qsort(values, 2, sizeof values[0], compare);
    return values[0];
}

__attribute__((noinline)) int wide(int depth)
{
    // The volatile array keeps these locals in this frame, so wide's frame differs in size and
    // saved state from narrow's.
    volatile long locals[8] = {depth, depth + 1, depth + 2};
    const int result = mixed(depth - 1);
    return result + static_cast<int>(locals[1]);
}

__attribute__((noinline)) int narrow(int depth)
{
    const int result = mixed(depth - 1);
    asm volatile("" ::: "memory");
    return result + 1;
}

__attribute__((noinline)) int mixed(int depth)
{
    if (depth <= 0)
        return tBottom(tBottomArgument);
    // Example: mixed(32) reaches mixed(29) through throughQsort, libc's qsort frames and compare.
    int result = 0;
    // qsort takes two frames of libc (qsort_r and msort) besides the callback.
    if (depth % 16 == 0 && depth >= 4)
        result = throughQsort(depth - 3);
    else if (depth % 2 == 0)
        result = wide(depth);
    else
        result = narrow(depth);
    // Without this barrier each branch's call could become a tail call and this frame would
    // vanish.
    asm volatile("" ::: "memory");
    return result;
}

__attribute__((noinline)) int recurse(int depth)
{
    // recurse(3) leaves three recurse frames above bottom.
    if (depth <= 1)
        return tBottom(tBottomArgument);
    const int result = recurse(depth - 1);
    asm volatile("" ::: "memory");
    return result + 1;
}

} // namespace

// Example: benchMixedStack(3, ...) runs mixed(3), narrow, mixed(2), wide, mixed(1), narrow,
// mixed(0), then bottom.
int benchMixedStack(int frames, int (*bottom)(void*), void* argument)
{
    tBottom = bottom;
    tBottomArgument = argument;
    return mixed(frames);
}

int benchRecursion(int frames, int (*bottom)(void*), void* argument)
{
    tBottom = bottom;
    tBottomArgument = argument;
    return recurse(frames);
}
