#pragma once

#include <cstdint>
#include <string>

// One frame of a call stack as the application or the kit names it: an
// address and, where known, its symbol, image, source file and line.
struct BBXStackFrame {
    std::uint64_t address = 0;
    std::string symbol;
    std::string rawSymbol; // before demangling
    std::string library;   // the image's file name
    std::string fileName;
    std::uint32_t lineNumber = 0;
    std::uint64_t offset = 0; // address minus the symbol's start

    static BBXStackFrame stackFrameWithAddress(std::uint64_t address);
    static BBXStackFrame stackFrameWithSymbol(const std::string& symbol);
    // "{[0x%llx] %@ - %@:%u}" with a file name, else "{[0x%llx + %u] %@}".
    std::string description() const;
};
