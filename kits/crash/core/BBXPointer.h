#pragma once

#include <cstdint>

// The capture core treats every pointer below the first page as invalid: a
// small integer passed where a pointer belongs, or a null one, is refused
// rather than dereferenced.
constexpr std::uintptr_t kBBXMinimumValidAddress = 4096;

inline bool BBXIsValidPointer(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer) >= kBBXMinimumValidAddress;
}
