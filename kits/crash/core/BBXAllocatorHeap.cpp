/*
 * Hands the request straight to malloc, bypassing the guarded regions.
 */
#include <cstdlib>

#include "kits/crash/core/BBXAllocator.h"

void* BBXAllocatorHeapFallback(std::size_t size)
{
    return std::malloc(size);
}
