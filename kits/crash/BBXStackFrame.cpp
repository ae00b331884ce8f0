/*
 * Makes frames that carry only an address or only a symbol, and renders a frame as text: the
 * source file and line when a file name is known, else the offset from the symbol.
 */
#include "kits/crash/BBXStackFrame.h"

#include "os/base/Format.h"

BBXStackFrame BBXStackFrame::stackFrameWithAddress(std::uint64_t address)
{
    BBXStackFrame frame;
    frame.address = address;
    return frame;
}

BBXStackFrame BBXStackFrame::stackFrameWithSymbol(const std::string& symbol)
{
    BBXStackFrame frame;
    frame.symbol = symbol;
    frame.rawSymbol = symbol;
    return frame;
}

std::string BBXStackFrame::description() const
{
    if (!fileName.empty())
        return os::format("{[0x%llx] %@ - %@:%u}", address, symbol, fileName, lineNumber);
    return os::format("{[0x%llx + %u] %@}", address, offset, symbol);
}
