#pragma once

#include <cstdint>
#include <vector>

#include <ucontext.h>

// libunwind's walk of this process from a context, the reference the live
// walks are compared with. Only this helper (and bench_unwind) links it: its
// library also exports the _Unwind_* calls C++ exceptions use.
namespace kestrin::testing {

// The PCs libunwind lists from `context`; `signalFrame` tells it that the
// context was interrupted (its PC is exact). At most `maximum` frames.
std::vector<std::uintptr_t> referenceFrames(ucontext_t* context, bool signalFrame, std::size_t maximum = 256);

} // namespace kestrin::testing
