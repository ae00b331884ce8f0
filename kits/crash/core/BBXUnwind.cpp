#include "kits/crash/core/BBXUnwind.h"

#include <cstring>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXDwarf.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/process/ElfImage.h"

namespace {

constexpr std::uintptr_t kPageSize = 4096;

bool valid(const void* context)
{
    return BBXIsValidPointer(context);
}

bool validAddress(std::uintptr_t address)
{
    return address >= kBBXMinimumValidAddress;
}

void* asPointer(std::uintptr_t value)
{
    return reinterpret_cast<void*>(value);
}

// The image table entry holding `address`: its index, or -1. `hint` (an index
// plus one, 0 for none) is tried first.
long findImage(std::uintptr_t address, std::size_t hint)
{
    BBXWritableContext* writable = gBBXWritableContext;
    if (!valid(writable))
        return -1;
    const auto contains = [&](std::size_t index) {
        const BBXBinaryImageTableEntry& entry = writable->binaryImages[index];
        const std::uintptr_t base = entry.base.load(std::memory_order_acquire);
        const std::uintptr_t size = entry.size.load(std::memory_order_relaxed);
        return base != 0 && address >= base && address - base < size;
    };
    if (hint != 0 && hint <= kBBXBinaryImageTableSize && contains(hint - 1))
        return static_cast<long>(hint - 1);
    for (std::size_t i = 0; i < kBBXBinaryImageTableSize; ++i) {
        if (contains(i))
            return static_cast<long>(i);
    }
    return -1;
}

// Copies the ELF header and program headers of the image at `base` and finds
// its load bias (the header lies at the start of the segment with file
// offset 0).
bool loadElfHeaders(BBXCompactUnwindContext* context, std::uintptr_t base)
{
    Elf64_Ehdr header;
    if (!BBXReadMemory(asPointer(base), &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)
        || header.e_phnum == 0 || header.e_phnum > kBBXMaximumProgramHeaders
        || header.e_phoff > ~std::uintptr_t{0} - base)
        return false;
    if (!BBXReadMemory(asPointer(base + header.e_phoff), context->programHeaders,
                       header.e_phnum * sizeof(Elf64_Phdr)))
        return false;
    context->programHeaderCount = header.e_phnum;
    for (std::uint32_t i = 0; i < context->programHeaderCount; ++i) {
        const Elf64_Phdr& segment = context->programHeaders[i];
        if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
            context->loadBias = base - static_cast<std::uintptr_t>(segment.p_vaddr);
            context->loadAddress = base;
            return true;
        }
    }
    return false;
}

// The PT_LOAD segment holding `address` (of this process) with the flag
// `flag`; null when none.
const Elf64_Phdr* segmentHolding(const BBXCompactUnwindContext* context, std::uintptr_t address, std::uint32_t flag)
{
    for (std::uint32_t i = 0; i < context->programHeaderCount; ++i) {
        const Elf64_Phdr& segment = context->programHeaders[i];
        if (segment.p_type != PT_LOAD || (segment.p_flags & flag) == 0)
            continue;
        const std::uintptr_t start = context->loadBias + static_cast<std::uintptr_t>(segment.p_vaddr);
        if (address >= start && address - start < segment.p_memsz)
            return &segment;
    }
    return nullptr;
}

// The kept headers of image table entry `image` (index plus one) when they
// are those of the image at `base`; null otherwise.
BBXCompactUnwindContext* keptImage(BBXUnwindContext* context, std::size_t image, std::uintptr_t base)
{
    if (context->cachesDisabled)
        return nullptr;
    for (BBXUnwindImageCacheEntry& entry : context->imageCache) {
        if (entry.image == image && entry.compactContext.loadAddress == base)
            return &entry.compactContext;
    }
    return nullptr;
}

// Keeps the headers just read into context->compactContext; returns where
// they are now.
BBXCompactUnwindContext* keepImage(BBXUnwindContext* context, std::size_t image)
{
    if (context->cachesDisabled)
        return &context->compactContext;
    BBXUnwindImageCacheEntry& entry = context->imageCache[context->imageCacheNext];
    context->imageCacheNext = (context->imageCacheNext + 1) % kBBXUnwindImageCacheSize;
    entry.image = image;
    entry.compactContext = context->compactContext;
    return &entry.compactContext;
}

bool frameStep(BBXUnwindContext* context)
{
    const std::uintptr_t framePointer = BBXThreadContextGetFramePointer(&context->registers);
    std::uint64_t savedFramePointer = 0;
    std::uint64_t returnAddress = 0;
    if (!BBXUnwindReadStackWord(context, framePointer, &savedFramePointer)
        || !BBXUnwindReadStackWord(context, framePointer + 8, &returnAddress)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: failed to read memory at address %p\n",
                asPointer(framePointer));
        return false;
    }
    BBXThreadContextSetPC(&context->registers, returnAddress);
    BBXThreadContextSetFramePointer(&context->registers, savedFramePointer);
    BBXThreadContextSetStackPointer(&context->registers, framePointer + 16);
    return true;
}

// Computes the caller's registers into the context. `*endOfStack` tells a
// frame that has no caller (the outermost frame) from a failure.
bool step(BBXUnwindContext* context, bool* endOfStack)
{
    const std::uintptr_t pc = BBXThreadContextGetPC(&context->registers);
    const std::uintptr_t sp = BBXThreadContextGetStackPointer(&context->registers);
    context->crossedSignalFrame = false;
    if (!validAddress(pc)) {
        // Frame 0 called through a null pointer: the call's return address
        // is the word at SP.
        std::uint64_t returnAddress = 0;
        if (context->frameCount != 1 || !BBXUnwindReadStackWord(context, sp, &returnAddress))
            return false;
        BBXThreadContextSetPC(&context->registers, returnAddress);
        BBXThreadContextSetStackPointer(&context->registers, sp + 8);
        return true;
    }
    // A return address follows its call: the call itself, one byte before,
    // lies in the calling function. An interrupted PC is exact.
    const std::uintptr_t lookup = context->pcIsExact ? pc : pc - 1;
    const long image = findImage(lookup, context->cachesDisabled ? 0 : context->cachedImage);
    if (image < 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to find binary for %p\n", asPointer(lookup));
    } else {
        const BBXBinaryImageTableEntry& entry = gBBXWritableContext->binaryImages[image];
        const std::uintptr_t base = entry.base.load(std::memory_order_acquire);
        const std::uintptr_t ehFrame = entry.ehFrame.load(std::memory_order_relaxed);
        const std::uintptr_t unwindInfo = entry.unwindInfo.load(std::memory_order_relaxed);
        BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Binary image for %p at %p\n", asPointer(lookup),
                asPointer(base));
        BBXCompactUnwindContext* compact = keptImage(context, static_cast<std::size_t>(image) + 1, base);
        bool ready = compact != nullptr;
        if (!ready) {
            compact = &context->compactContext;
            if (ehFrame == 0 && unwindInfo == 0) {
                BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Binary image at %p has no unwind info\n",
                        asPointer(base));
            } else if (!BBXEhFrameUnwindInit(compact, base, ehFrame, unwindInfo)) {
                BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Unable to read unwind info\n");
            } else {
                ready = true;
                compact = keepImage(context, static_cast<std::size_t>(image) + 1);
            }
        }
        context->cachedImage = static_cast<std::size_t>(image) + 1;
        BBXCompactUnwindResult result;
        if (ready) {
            if (!BBXEhFrameUnwindLookup(compact, lookup, &result)) {
                BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Unable to lookup compact unwind for pc %p\n",
                        asPointer(lookup));
            } else if (BBXCompactUnwindComputeRegisters(compact, &result, context, lookup,
                                                        endOfStack)) {
                return true;
            } else if (*endOfStack) {
                return false;
            } else {
                BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to compute registers\n");
            }
        }
    }
    if (BBXThreadContextGetFramePointer(&context->registers) == 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] FP is zero, aborting unwind\n");
        return false;
    }
    // An interrupted frame (the first, or one a signal frame resumes) may be
    // a leaf that has not set up a frame: its return address is on the stack.
    if (!BBXUnwindWithFramePointer(context, context->pcIsExact)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Unable to use frame pointer\n");
        return false;
    }
    return true;
}

} // namespace

bool BBXThreadContextFromMachineContext(const mcontext_t* machine, BBXThreadContext* context)
{
    if (!valid(machine) || !valid(context))
        return false;
    std::memset(context, 0, sizeof *context);
    const greg_t* g = machine->gregs;
    BBXThreadState& s = context->threadState;
    const auto r = [g](int index) { return static_cast<std::uint64_t>(g[index]); };
    s.rax = r(REG_RAX);
    s.rbx = r(REG_RBX);
    s.rcx = r(REG_RCX);
    s.rdx = r(REG_RDX);
    s.rdi = r(REG_RDI);
    s.rsi = r(REG_RSI);
    s.rbp = r(REG_RBP);
    s.rsp = r(REG_RSP);
    s.r8 = r(REG_R8);
    s.r9 = r(REG_R9);
    s.r10 = r(REG_R10);
    s.r11 = r(REG_R11);
    s.r12 = r(REG_R12);
    s.r13 = r(REG_R13);
    s.r14 = r(REG_R14);
    s.r15 = r(REG_R15);
    s.rip = r(REG_RIP);
    s.rflags = r(REG_EFL);
    // cs, gs and fs share one word, 16 bits each from the low end.
    const std::uint64_t segments = r(REG_CSGSFS);
    s.cs = segments & 0xffff;
    s.gs = (segments >> 16) & 0xffff;
    s.fs = (segments >> 32) & 0xffff;
    context->exceptionState.trapno = static_cast<std::uint16_t>(r(REG_TRAPNO));
    context->exceptionState.err = static_cast<std::uint32_t>(r(REG_ERR));
    // The FXSAVE image the kernel stored with the signal frame; zeroes when
    // it cannot be read.
    if (valid(machine->fpregs)
        && !BBXReadMemory(machine->fpregs, context->floatState.bytes, sizeof context->floatState.bytes))
        std::memset(context->floatState.bytes, 0, sizeof context->floatState.bytes);
    return true;
}

std::uintptr_t BBXThreadContextGetPC(const BBXThreadContext* context)
{
    return valid(context) ? context->threadState.rip : 0;
}

bool BBXThreadContextSetPC(BBXThreadContext* context, std::uintptr_t value)
{
    if (!valid(context))
        return false;
    context->threadState.rip = value;
    return true;
}

std::uintptr_t BBXThreadContextGetStackPointer(const BBXThreadContext* context)
{
    return valid(context) ? context->threadState.rsp : 0;
}

bool BBXThreadContextSetStackPointer(BBXThreadContext* context, std::uintptr_t value)
{
    if (!valid(context))
        return false;
    context->threadState.rsp = value;
    return true;
}

std::uintptr_t BBXThreadContextGetFramePointer(const BBXThreadContext* context)
{
    return valid(context) ? context->threadState.rbp : 0;
}

bool BBXThreadContextSetFramePointer(BBXThreadContext* context, std::uintptr_t value)
{
    if (!valid(context))
        return false;
    context->threadState.rbp = value;
    return true;
}

bool BBXUnwindInit(BBXUnwindContext* context, const BBXThreadContext* threadContext)
{
    if (!valid(context) || !valid(threadContext))
        return false;
    // The page buffer need not be cleared: cachedPage 0 marks it empty.
    std::memset(context, 0, offsetof(BBXUnwindContext, pageBytes));
    context->cachedImage = 0;
    for (BBXUnwindImageCacheEntry& entry : context->imageCache)
        entry.image = 0;
    context->imageCacheNext = 0;
    context->registers = *threadContext;
    return true;
}

void BBXUnwindSetCachesDisabled(BBXUnwindContext* context, bool disabled)
{
    if (!valid(context))
        return;
    context->cachesDisabled = disabled;
    context->cachedPage = 0;
    context->cachedImage = 0;
    for (BBXUnwindImageCacheEntry& entry : context->imageCache)
        entry.image = 0;
}

bool BBXUnwindReadStackWord(BBXUnwindContext* context, std::uintptr_t address, std::uint64_t* value)
{
    if (!valid(context) || !valid(value) || !validAddress(address))
        return false;
    const std::uintptr_t page = address & ~(kPageSize - 1);
    if (context->cachesDisabled || address - page > kPageSize - sizeof *value)
        return BBXReadMemory(asPointer(address), value, sizeof *value);
    if (context->cachedPage != page) {
        context->cachedPage = 0;
        if (!BBXReadMemory(asPointer(page), context->pageBytes, kPageSize))
            return false;
        context->cachedPage = page;
    }
    std::memcpy(value, context->pageBytes + (address - page), sizeof *value);
    return true;
}

bool BBXUnwindNextFrame(BBXUnwindContext* context)
{
    if (!valid(context)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: invalid inputs\n");
        return false;
    }
    const std::uintptr_t pc = BBXThreadContextGetPC(&context->registers);
    const std::uintptr_t sp = BBXThreadContextGetStackPointer(&context->registers);
    if (context->frameCount == 0) {
        // A thread that called through a null pointer still has frame 0
        // (its PC) and callers; only a stack pointer is required.
        if (!validAddress(sp)) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Cancelling unwind for thread with invalid PC/SP\n");
            return false;
        }
        context->pcIsExact = true;
        context->frameCount = 1;
        context->lastPC = pc;
        context->repeatCount = 0;
        return true;
    }
    if (!validAddress(sp) || (!validAddress(pc) && context->frameCount != 1)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: thread PC/SP invalid before unwind\n");
        return false;
    }
    if (context->frameCount >= kBBXMaximumFrames) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Exceeded maximum number of frames\n");
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
        return false;
    }
    const BBXThreadContext callee = context->registers;
    bool endOfStack = false;
    if (!step(context, &endOfStack)) {
        context->registers = callee;
        if (!endOfStack)
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
        return false;
    }
    const std::uintptr_t nextPC = BBXThreadContextGetPC(&context->registers);
    const std::uintptr_t nextSP = BBXThreadContextGetStackPointer(&context->registers);
    if (!validAddress(nextPC)) {
        context->registers = callee;
        return false; // the end of the stack
    }
    if (!validAddress(nextSP)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: SP (%p) isn't a valid pointer\n", asPointer(nextSP));
        context->registers = callee;
        return false;
    }
    // Callers' frames lie above their callees'; a frame chain that does not
    // move up loops. A signal frame resumes wherever the thread was
    // interrupted, which an alternate signal stack can put anywhere.
    if (!context->crossedSignalFrame && nextSP <= sp) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Stack pointer hasn't risen\n");
        context->registers = callee;
        return false;
    }
    context->pcIsExact = context->crossedSignalFrame;
    context->repeatCount = nextPC == context->lastPC ? context->repeatCount + 1 : 0;
    context->frameCount += 1;
    context->lastPC = nextPC;
    return true;
}

std::uintptr_t BBXUnwindGetPC(const BBXUnwindContext* context)
{
    return valid(context) ? BBXThreadContextGetPC(&context->registers) : 0;
}

std::uintptr_t BBXUnwindGetStackPointer(const BBXUnwindContext* context)
{
    return valid(context) ? BBXThreadContextGetStackPointer(&context->registers) : 0;
}

std::uint32_t BBXUnwindGetRepeatCount(const BBXUnwindContext* context)
{
    return valid(context) ? context->repeatCount : 0;
}

bool BBXUnwindIsAddressExecutable(std::uintptr_t address)
{
    const long image = findImage(address, 0);
    if (image < 0)
        return false;
    BBXCompactUnwindContext elf;
    elf.programHeaderCount = 0;
    const std::uintptr_t base = gBBXWritableContext->binaryImages[image].base.load(std::memory_order_acquire);
    return loadElfHeaders(&elf, base) && segmentHolding(&elf, address, PF_X) != nullptr;
}

bool BBXUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end, std::uintptr_t* out)
{
    if (!validAddress(start) || end <= start || !valid(out))
        return false;
    std::size_t words = (end - start) / 8;
    if (words > kBBXStackScanWords)
        words = kBBXStackScanWords;
    std::uint64_t slots[kBBXStackScanWords];
    // One copy; where the range runs past the readable stack, what lies up
    // to its page's end.
    if (!BBXReadMemory(asPointer(start), slots, words * 8)) {
        const std::uintptr_t pageEnd = (start | (kPageSize - 1)) + 1;
        const std::size_t inPage = (pageEnd - start) / 8;
        if (inPage < words)
            words = inPage;
        if (words == 0 || !BBXReadMemory(asPointer(start), slots, words * 8))
            return false;
    }
    for (std::size_t i = 0; i < words; ++i) {
        BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Checking address %p => %p\n", asPointer(start + 8 * i),
                asPointer(slots[i]));
        if (validAddress(slots[i]) && BBXUnwindIsAddressExecutable(slots[i])) {
            *out = start + 8 * i;
            return true;
        }
    }
    return false;
}

bool BBXUnwindWithFramePointer(BBXUnwindContext* context, bool firstFrame)
{
    if (!valid(context))
        return false;
    if (firstFrame) {
        BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Attempting stack scan\n");
        const std::uintptr_t sp = BBXThreadContextGetStackPointer(&context->registers);
        const std::uintptr_t fp = BBXThreadContextGetFramePointer(&context->registers);
        // Without frame pointers rbp holds anything: the scan stays within
        // its bound either way.
        const std::uintptr_t end = fp > sp ? fp : sp + kBBXStackScanWords * 8;
        std::uintptr_t slot = 0;
        std::uint64_t returnAddress = 0;
        if (BBXUnwindFirstExecutableAddress(sp, end, &slot) && BBXUnwindReadStackWord(context, slot, &returnAddress)) {
            BBXThreadContextSetPC(&context->registers, returnAddress);
            BBXThreadContextSetStackPointer(&context->registers, slot + 8);
            BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Stack scan successful\n");
            return true;
        }
    }
    return frameStep(context);
}

bool BBXEhFrameUnwindInit(BBXCompactUnwindContext* context, std::uintptr_t base, std::uintptr_t ehFrame,
                          std::uintptr_t ehFrameHeader)
{
    if (!valid(context) || !validAddress(base))
        return false;
    context->programHeaderCount = 0;
    if (!loadElfHeaders(context, base))
        return false;
    context->unwindInfo = ehFrameHeader;
    context->ehFrame = ehFrame;
    if (context->ehFrame == 0) {
        const auto image = os::process::ElfImage::fromLoaded(context->loadBias, context->programHeaders,
                                                             context->programHeaderCount);
        const auto header = image ? image->ehFrameHeader() : std::nullopt;
        if (!header)
            return false;
        context->ehFrame = context->loadBias + static_cast<std::uintptr_t>(header->ehFrameAddress);
    }
    const Elf64_Phdr* segment = segmentHolding(context, context->ehFrame, PF_R);
    if (!segment)
        return false;
    context->ehFrameLimit = context->loadBias + static_cast<std::uintptr_t>(segment->p_vaddr + segment->p_filesz);
    return context->ehFrame < context->ehFrameLimit;
}

bool BBXEhFrameUnwindLookup(BBXCompactUnwindContext* context, std::uintptr_t pc, BBXCompactUnwindResult* result)
{
    if (!valid(context) || !valid(result) || context->programHeaderCount == 0 || pc < context->loadBias)
        return false;
    const auto* ehFrame = reinterpret_cast<const std::uint8_t*>(context->ehFrame);
    const auto* limit = reinterpret_cast<const std::uint8_t*>(context->ehFrameLimit);
    BBXDwarfCFIRecord record;
    const auto covers = [&](const std::uint8_t* fde) {
        return fde >= ehFrame && fde < limit && BBXDwarfParseFDERecord(&record.fde, true, &record.cie, ehFrame, fde, limit)
            && pc >= record.fde.pcBegin && pc - record.fde.pcBegin < record.fde.pcRange;
    };
    const auto found = [&](const std::uint8_t* fde) {
        result->encoding = kBBXCompactUnwindModeDwarf;
        result->functionStart = static_cast<std::uintptr_t>(record.fde.pcBegin);
        result->functionEnd = static_cast<std::uintptr_t>(record.fde.pcBegin + record.fde.pcRange);
        result->fdeOffset = static_cast<std::uint64_t>(fde - ehFrame);
        return true;
    };
    const auto image = os::process::ElfImage::fromLoaded(context->loadBias, context->programHeaders,
                                                         context->programHeaderCount);
    const auto header = image ? image->ehFrameHeader() : std::nullopt;
    if (header && header->fdeCount > 0) {
        const auto entry = os::process::ElfImage::findFde(*header, pc - context->loadBias);
        if (!entry)
            return false;
        const auto* fde = reinterpret_cast<const std::uint8_t*>(context->loadBias
                                                                + static_cast<std::uintptr_t>(entry->fdeAddress));
        return covers(fde) && found(fde);
    }
    // No search table: every record of .eh_frame in turn, up to its
    // terminator (a zero length).
    const std::uint8_t* cursor = ehFrame;
    while (cursor < limit) {
        const std::uint8_t* recordStart = cursor;
        std::uint64_t length = 0;
        std::uint32_t identifier = 0;
        if (!BBXParseRecordLengthAndAdvance(&cursor, limit, &length) || length == 0
            || length > static_cast<std::uint64_t>(limit - cursor))
            return false;
        const std::uint8_t* next = cursor + length;
        if (!BBXParseUint32AndAdvance(&cursor, next, &identifier))
            return false;
        if (identifier != 0 && covers(recordStart))
            return found(recordStart);
        cursor = next;
    }
    return false;
}

bool BBXCompactUnwindComputeRegisters(BBXCompactUnwindContext* context, const BBXCompactUnwindResult* result,
                                      BBXUnwindContext* unwind, std::uintptr_t pc, bool* endOfStack)
{
    if (!valid(context) || !valid(result) || !valid(unwind)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] invalid inputs\n");
        return false;
    }
    BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Computing registers for encoding %x\n", result->encoding);
    switch (result->encoding & kBBXCompactUnwindModeMask) {
    case kBBXCompactUnwindModeRBPFrame:
        return frameStep(unwind);
    case kBBXCompactUnwindModeDwarf:
        return BBXCompactUnwindDwarfFrame(context, result->fdeOffset, unwind, pc, endOfStack);
    default:
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Invalid encoding %x\n", result->encoding);
        return false;
    }
}

bool BBXCompactUnwindDwarfFrame(BBXCompactUnwindContext* context, std::uint64_t fdeOffset,
                                BBXUnwindContext* unwind, std::uintptr_t pc, bool* endOfStack)
{
    if (!valid(context) || !valid(unwind))
        return false;
    BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Trying to read dwarf data with offset %p\n", asPointer(fdeOffset));
    BBXDwarfCFIRecord record;
    if (!BBXDwarfParseFDEAtOffset(&record, reinterpret_cast<const std::uint8_t*>(context->ehFrame), fdeOffset,
                                  reinterpret_cast<const std::uint8_t*>(context->ehFrameLimit))) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Unable to init FDE\n");
        return false;
    }
    if (!BBXDwarfUnwindComputeRegisters(&record, unwind, pc, endOfStack)) {
        if (!endOfStack || !*endOfStack)
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to compute DWARF registers\n");
        return false;
    }
    unwind->crossedSignalFrame = record.cie.signalFrame;
    return true;
}
