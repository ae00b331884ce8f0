#pragma once

// Calls `bottom(argument)` below about `frames` frames: a mix of functions
// with and without saved registers and qsort callbacks, or one
// self-recursive function.
int benchMixedStack(int frames, int (*bottom)(void*), void* argument);
int benchRecursion(int frames, int (*bottom)(void*), void* argument);
