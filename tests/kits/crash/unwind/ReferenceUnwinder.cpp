/*
 * Lists the PCs of libunwind's walk from a context, starting with the context's own PC and
 * stopping on a failed register read, a zero PC, `maximum` frames or a step that finds no further
 * frame.
 */
#include "tests/kits/crash/unwind/ReferenceUnwinder.h"

#include <libunwind.h>

namespace kestrin::testing {

std::vector<std::uintptr_t> referenceFrames(ucontext_t* context, bool signalFrame, std::size_t maximum)
{
    std::vector<std::uintptr_t> frames;
    frames.reserve(maximum);
    unw_cursor_t cursor;
    if (unw_init_local2(&cursor, reinterpret_cast<unw_context_t*>(context), signalFrame ? UNW_INIT_SIGNAL_FRAME : 0)
        != 0)
        return frames;
    do {
        unw_word_t pc = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &pc) != 0 || pc == 0)
            break;
        frames.push_back(static_cast<std::uintptr_t>(pc));
    } while (frames.size() < maximum && unw_step(&cursor) > 0);
    return frames;
}

} // namespace kestrin::testing
