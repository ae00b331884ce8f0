// libFuzzer target: the DWARF call-frame interpreter and its expression
// machine over arbitrary bytes taken as an .eh_frame section, as the stack
// walk meets a damaged or hostile image. The first byte places the FDE in the
// section, the second the PC in its range. Every read of the section must
// stay inside it (the address sanitizer's finding otherwise); what the rules
// read of the thread's memory goes through the kernel, as in a crash.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kits/crash/core/BBXDwarf.h"
#include "kits/crash/core/BBXUnwind.h"

namespace {

BBXUnwindContext gContext; // large: its page buffer

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    // A copy of its own size, so that the sanitizer bounds the section exactly.
    const std::vector<std::uint8_t> section(data + 2, data + size);
    const std::uint8_t* begin = section.data();
    const std::uint8_t* end = begin + section.size();

    // A frame whose registers point into a stack of this thread.
    std::uint64_t stack[64] = {};
    for (std::size_t i = 0; i < 64; ++i)
        stack[i] = reinterpret_cast<std::uint64_t>(&stack[(i * 7) % 64]);
    BBXThreadContext registers{};
    registers.threadState.rsp = reinterpret_cast<std::uint64_t>(&stack[8]);
    registers.threadState.rbp = reinterpret_cast<std::uint64_t>(&stack[32]);

    BBXDwarfCFIRecord record;
    const std::uint64_t offset = data[0] * section.size() / 256;
    if (BBXDwarfParseFDEAtOffset(&record, begin, offset, end)) {
        const std::uint64_t pc = record.fde.pcBegin + record.fde.pcRange * data[1] / 256; // wraps for a huge range: any PC
        registers.threadState.rip = pc;
        BBXDwarfRegisterState state{};
        (void)BBXDwarfComputeRegisterState(&record, pc, &state);
        if (BBXUnwindInit(&gContext, &registers)) {
            bool endOfStack = false;
            (void)BBXDwarfUnwindComputeRegisters(&record, &gContext, pc, &endOfStack);
        }
    }
    // The same bytes as one expression block (a ULEB128 length, then the opcodes).
    std::uint64_t result = 0;
    (void)BBXDwarfEvalulateExpression(begin, end, &registers, data[1], &result);
    return 0;
}
