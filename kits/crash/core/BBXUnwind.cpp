/*
 * Walks a thread's stack one frame at a time, starting from the registers of a signal's machine
 * context. BBXUnwindNextFrame checks each frame and calls step. step finds the image holding the
 * PC in the binary image table and reads that image's unwind information, either ELF .eh_frame
 * with its search table or a Mach-O compact unwind table, to compute the caller's registers. When
 * that fails, it falls back to the frame-pointer chain, or for an interrupted frame to a scan of
 * the stack for a return address. One BBXUnwindContext carries the walk and three caches shared
 * across its frames: one page of stack words, the headers of recently used images, and the DWARF
 * rules computed for each PC.
 */
#include "kits/crash/core/BBXUnwind.h"

#include <cstring>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXDwarf.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/process/ElfImage.h"

namespace {

// The stack page cache and the in-page reads assume 4096-byte pages.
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

// The image table entry holding `address`: its index, or -1. The `hints`
// (indexes plus one, 0 for none) are tried first.
long findImage(std::uintptr_t address, const std::size_t* hints = nullptr, std::size_t hintCount = 0)
{
    BBXWritableContext* writable = gBBXWritableContext;
    if (!valid(writable))
        return -1;
    const auto contains = [&](std::size_t index) {
        const BBXBinaryImageTableEntry& entry = writable->binaryImages[index];
        const std::uintptr_t base = entry.base.load(std::memory_order_acquire);
        const std::uintptr_t size = entry.size.load(std::memory_order_relaxed);
        // A base of 0 marks an empty slot. Comparing address - base with size avoids computing
        // base + size, which could overflow.
        return base != 0 && address >= base && address - base < size;
    };
    for (std::size_t i = 0; i < hintCount; ++i) {
        const std::size_t hint = hints[i];
        // A hint of 0 or out of range is ignored. A hint whose slot no longer holds the address
        // falls through to the full scan.
        if (hint != 0 && hint <= kBBXBinaryImageTableSize && contains(hint - 1))
            return static_cast<long>(hint - 1);
    }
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
    // One copy for the header and the program headers where they follow it
    // in its page, as linkers place them; a second where they do not.
    alignas(Elf64_Ehdr) std::uint8_t bytes[sizeof(Elf64_Ehdr) + kBBXMaximumProgramHeaders * sizeof(Elf64_Phdr)];
    std::size_t length = sizeof bytes;
    // The first copy stops at the end of the header's page, so it never reaches into a next page
    // that may be unmapped. Example: base ...f80 leaves 0x80 bytes. If fewer than
    // sizeof(Elf64_Ehdr) bytes remain, or the read fails, the header alone is read.
    const std::uintptr_t inPage = kPageSize - (base & (kPageSize - 1));
    if (inPage < length)
        length = inPage;
    if (length < sizeof(Elf64_Ehdr) || !BBXReadMemory(asPointer(base), bytes, length)) {
        length = sizeof(Elf64_Ehdr);
        if (!BBXReadMemory(asPointer(base), bytes, length))
            return false;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, bytes, sizeof header);
    // The e_phoff bound keeps base + e_phoff from overflowing when the table is read separately.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64
        || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0
        || header.e_phnum > kBBXMaximumProgramHeaders || header.e_phoff > ~std::uintptr_t{0} - base)
        return false;
    const std::size_t tableSize = header.e_phnum * sizeof(Elf64_Phdr);
    // The table is taken from the first copy when it lies wholly inside it; otherwise it is read
    // separately. The test is written as a subtraction, so that e_phoff + tableSize cannot
    // overflow.
    if (header.e_phoff <= length && tableSize <= length - header.e_phoff)
        std::memcpy(context->programHeaders, bytes + header.e_phoff, tableSize);
    else if (!BBXReadMemory(asPointer(base + header.e_phoff), context->programHeaders, tableSize))
        return false;
    context->programHeaderCount = header.e_phnum;
    for (std::uint32_t i = 0; i < context->programHeaderCount; ++i) {
        const Elf64_Phdr& segment = context->programHeaders[i];
        // The segment at file offset 0 begins with the header at `base`, so bias = base - p_vaddr.
        // Example: a position-independent image with p_vaddr 0 gets a bias equal to base. An
        // executable linked at 0x400000 and loaded there gets bias 0.
        if (segment.p_type == PT_LOAD && segment.p_offset == 0) {
            context->loadBias = base - static_cast<std::uintptr_t>(segment.p_vaddr);
            context->loadAddress = base;
            return true;
        }
    }
    // Without a PT_LOAD at file offset 0 there is no bias, and the call fails even though the
    // headers were copied.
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
        // Segment addresses are link-time addresses: the bias turns them into this process's
        // addresses.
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
    // With caches disabled, every frame initialises context->compactContext afresh.
    if (context->cachesDisabled)
        return nullptr;
    for (BBXUnwindImageCacheEntry& entry : context->imageCache) {
        // Matching the load address as well as the index keeps a table slot that now holds another
        // image from reusing the old headers.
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
    // Slots are replaced in turn, oldest first. The returned pointer is the cache copy, so CIE and
    // FDE state that the lookup parses later is stored with that image.
    BBXUnwindImageCacheEntry& entry = context->imageCache[context->imageCacheNext];
    context->imageCacheNext = (context->imageCacheNext + 1) % kBBXUnwindImageCacheSize;
    entry.image = image;
    entry.compactContext = context->compactContext;
    return &entry.compactContext;
}

// The row cache's slot for `pc`: a multiplicative hash of the address.
BBXUnwindRowCacheEntry& rowSlot(BBXUnwindContext* context, std::uintptr_t pc)
{
    static_assert((kBBXUnwindRowCacheSize & (kBBXUnwindRowCacheSize - 1)) == 0);
    // The high 32 bits of the product select the slot. The mask works because the size is a power
    // of two.
    const std::uint64_t hash = static_cast<std::uint64_t>(pc) * 0x9e3779b97f4a7c15u;
    return context->rowCache[(hash >> 32) & (kBBXUnwindRowCacheSize - 1)];
}

// The kept rules of `pc` in the image whose header is at `image`; null when
// none are kept.
const BBXUnwindRowCacheEntry* keptRow(BBXUnwindContext* context, std::uintptr_t pc, std::uintptr_t image)
{
    if (context->cachesDisabled)
        return nullptr;
    const BBXUnwindRowCacheEntry& entry = rowSlot(context, pc);
    // A pc of 0 marks an empty slot: clearRows writes it, and keepRow refuses to store it.
    return entry.pc == pc && entry.image == image ? &entry : nullptr;
}

void keepRow(BBXUnwindContext* context, std::uintptr_t pc, std::uintptr_t image, bool signalFrame,
             const BBXDwarfRegisterState& state)
{
    if (context->cachesDisabled || pc == 0)
        return;
    BBXUnwindRowCacheEntry& entry = rowSlot(context, pc);
    entry.pc = pc;
    entry.image = image;
    entry.signalFrame = signalFrame;
    entry.state = state;
}

void clearRows(BBXUnwindContext* context)
{
    for (BBXUnwindRowCacheEntry& entry : context->rowCache)
        entry.pc = 0;
}

// The caller's registers from the rules of the frame's row.
bool applyRow(BBXUnwindContext* unwind, const BBXDwarfRegisterState& state, bool signalFrame, bool* endOfStack)
{
    if (!BBXDwarfUnwindAssignRegisters(&state, unwind, endOfStack)) {
        // A failure at the outermost frame is the normal end of the walk, so it is not logged.
        if (!endOfStack || !*endOfStack) {
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: Unable to assign DWARF registers\n");
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to compute DWARF registers\n");
        }
        return false;
    }
    // Tells BBXUnwindNextFrame that the caller's SP may lie below this frame's SP and that its PC
    // is exact.
    unwind->crossedSignalFrame = signalFrame;
    return true;
}

void forgetRecords(BBXCompactUnwindContext* context)
{
    // Called when an image is initialised, so that no CIE or FDE of a previous image is applied to
    // the new one.
    context->hasLastRecord = false;
    context->cieAddress = nullptr;
    context->hasCieState = false;
}

// The FDE at `fde` with its CIE, which is taken from the context when it is
// the CIE parsed last.
bool parseFde(BBXCompactUnwindContext* context, BBXDwarfCFIRecord* record, const std::uint8_t* begin,
              const std::uint8_t* fde, const std::uint8_t* end)
{
    const std::uint8_t* cursor = fde;
    std::uint64_t length = 0;
    std::uint32_t ciePointer = 0;
    const std::uint8_t* pointerField = nullptr;
    // Fast path. After the length comes a 32-bit CIE pointer, the distance back from that field to
    // the CIE. Example: a field at begin+0x200 holding 0x1f0 points to a CIE at begin+0x10. When
    // that is the CIE kept from the last parse, only the FDE is parsed.
    if (context->cieAddress && BBXParseRecordLengthAndAdvance(&cursor, end, &length)) {
        pointerField = cursor;
        if (BBXParseUint32AndAdvance(&cursor, end, &ciePointer) && ciePointer != 0
            && ciePointer <= static_cast<std::uint64_t>(pointerField - begin)
            && pointerField - ciePointer == context->cieAddress) {
            record->cie = context->cie;
            return BBXDwarfParseFDERecord(&record->fde, false, &record->cie, begin, fde, end);
        }
    }
    // Full parse, which reads the CIE as well.
    if (!BBXDwarfParseFDERecord(&record->fde, true, &record->cie, begin, fde, end))
        return false;
    cursor = fde;
    if (BBXParseRecordLengthAndAdvance(&cursor, end, &length)) {
        // The cursor after the length is the pointer field, so subtracting the pointer gives the
        // CIE address. hasCieState is cleared because that CIE's rules have not run yet.
        context->cieAddress = cursor - record->fde.ciePointer;
        context->cie = record->cie;
        context->hasCieState = false;
    }
    return true;
}

constexpr std::uint32_t kMachOMagic64 = 0xfeedfacf;

// Modes 2 and 3 of compact unwind: a function without a frame pointer.
bool framelessStep(BBXCompactUnwindContext* context, const BBXCompactUnwindResult* result, BBXUnwindContext* unwind);

// The format of the image at `base` from its magic, and its unwind
// information.
bool initImage(BBXCompactUnwindContext* compact, std::uintptr_t base, std::uintptr_t size, std::uintptr_t ehFrame,
               std::uintptr_t unwindInfo)
{
    // An ELF image's headers are read in one copy, which also checks its
    // magic; the Mach-O magic is read only when that fails.
    if (BBXEhFrameUnwindInit(compact, base, ehFrame, unwindInfo))
        return true;
    std::uint32_t magic = 0;
    if (!BBXReadMemory(asPointer(base), &magic, sizeof magic) || magic != kMachOMagic64)
        return false;
    // The size check keeps base + size from overflowing. That end becomes the bound for every read
    // of the Mach-O tables.
    return size <= ~std::uintptr_t{0} - base && BBXCompactUnwindInit(compact, unwindInfo, ehFrame, base, base + size);
}

// A kernel-checked copy of `length` bytes at `address` that must lie below
// `limit`.
bool readBounded(std::uintptr_t address, std::uintptr_t limit, void* out, std::size_t length)
{
    // The bound is tested without computing address + length, which could overflow.
    return address < limit && length <= limit - address && BBXReadMemory(asPointer(address), out, length);
}

bool frameStep(BBXUnwindContext* context)
{
    // Follows the rbp chain. Example: rbp 0x7ffd1000 gives a saved rbp at 0x7ffd1000, a return
    // address at 0x7ffd1008, and a caller SP of 0x7ffd1010.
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
        // Only while frame 0 is current (frameCount 1). SP + 8 pops the return address the call
        // pushed.
        if (context->frameCount != 1 || !BBXUnwindReadStackWord(context, sp, &returnAddress))
            return false;
        BBXThreadContextSetPC(&context->registers, returnAddress);
        BBXThreadContextSetStackPointer(&context->registers, sp + 8);
        return true;
    }
    // A return address follows its call: the call itself, one byte before,
    // lies in the calling function. An interrupted PC is exact.
    const std::uintptr_t lookup = context->pcIsExact ? pc : pc - 1;
    // The last image first, then the others whose headers are kept: a stack
    // mostly alternates between a few images.
    std::size_t hints[1 + kBBXUnwindImageCacheSize] = {context->cachedImage};
    for (std::size_t i = 0; i < kBBXUnwindImageCacheSize; ++i)
        hints[1 + i] = context->imageCache[i].image;
    const long image = findImage(lookup, hints, context->cachesDisabled ? 0 : 1 + kBBXUnwindImageCacheSize);
    if (image < 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to find binary for %p\n", asPointer(lookup));
    } else {
        const BBXBinaryImageTableEntry& entry = gBBXWritableContext->binaryImages[image];
        const std::uintptr_t base = entry.base.load(std::memory_order_acquire);
        const std::uintptr_t ehFrame = entry.ehFrame.load(std::memory_order_relaxed);
        const std::uintptr_t unwindInfo = entry.unwindInfo.load(std::memory_order_relaxed);
        if (BBXSDKLogWants(BBXSDKLogLevelDebug))
            BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Binary image for %p at %p\n", asPointer(lookup),
                    asPointer(base));
        BBXCompactUnwindContext* compact = keptImage(context, static_cast<std::size_t>(image) + 1, base);
        bool ready = compact != nullptr;
        if (!ready) {
            compact = &context->compactContext;
            // An image that has neither table goes straight to the frame-pointer fallback below.
            if (ehFrame == 0 && unwindInfo == 0) {
                BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Binary image at %p has no unwind info\n",
                        asPointer(base));
            } else if (!initImage(compact, base, entry.size.load(std::memory_order_relaxed), ehFrame, unwindInfo)) {
                BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Unable to read unwind info\n");
            } else {
                ready = true;
                compact = keepImage(context, static_cast<std::size_t>(image) + 1);
            }
        }
        // Updated even when the image could not be read, so the next frame tries this image first.
        context->cachedImage = static_cast<std::size_t>(image) + 1;
        if (ready) {
            // Rows are keyed by the lookup address and the image's load address.
            if (const BBXUnwindRowCacheEntry* row = keptRow(context, lookup, compact->loadAddress)) {
                if (applyRow(context, row->state, row->signalFrame, endOfStack))
                    return true;
                // The end of the stack stops the walk. Any other failure falls through to the
                // frame pointer.
                if (*endOfStack)
                    return false;
                BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to compute registers\n");
            } else {
                if (BBXCompactUnwindLookupAndCompute(compact, context, lookup, endOfStack))
                    return true;
                if (*endOfStack)
                    return false;
            }
        }
    }
    // An rbp of zero leaves no frame chain to follow, and no stack scan is tried either.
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
    // Zeroed first, so fields that are not copied, and the float state when fpregs is null, read
    // as zero.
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

// The getters give 0 for an invalid context, which validAddress rejects; the setters return false
// instead.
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
    // The caches after pageBytes are emptied explicitly: an image index of 0 and a row pc of 0
    // mark empty slots.
    context->cachedImage = 0;
    for (BBXUnwindImageCacheEntry& entry : context->imageCache)
        entry.image = 0;
    context->imageCacheNext = 0;
    clearRows(context);
    context->registers = *threadContext;
    return true;
}

bool BBXUnwindInitKeepingCaches(BBXUnwindContext* context, const BBXThreadContext* threadContext)
{
    if (!valid(context) || !valid(threadContext))
        return false;
    // What lies after the page buffer (the image headers and the rows) stays.
    const bool disabled = context->cachesDisabled;
    std::memset(context, 0, offsetof(BBXUnwindContext, pageBytes));
    context->cachesDisabled = disabled;
    context->registers = *threadContext;
    return true;
}

void BBXUnwindSetCachesDisabled(BBXUnwindContext* context, bool disabled)
{
    if (!valid(context))
        return;
    // Switching in either direction empties every cache, so no entry is carried from one mode to
    // the other.
    context->cachesDisabled = disabled;
    context->cachedPage = 0;
    context->cachedImage = 0;
    for (BBXUnwindImageCacheEntry& entry : context->imageCache)
        entry.image = 0;
    clearRows(context);
}

bool BBXUnwindReadStackWord(BBXUnwindContext* context, std::uintptr_t address, std::uint64_t* value)
{
    if (!valid(context) || !valid(value) || !validAddress(address))
        return false;
    const std::uintptr_t page = address & ~(kPageSize - 1);
    // A word that crosses the page end is read directly. Example: address ...0ffc lies 0xffc into
    // its page, past 0xff8, so its last bytes are in the next page. Address ...0ff8 still comes
    // from the cached page.
    if (context->cachesDisabled || address - page > kPageSize - sizeof *value)
        return BBXReadMemory(asPointer(address), value, sizeof *value);
    if (context->cachedPage != page) {
        // Cleared before the read, so that a failed read leaves no claim on a page the buffer does
        // not hold.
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
    // The first call only marks frame 0 and leaves the registers unchanged. Its PC is exact
    // because the thread was interrupted there.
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
    // An invalid PC is let through for frame 1 alone, where step treats it as a call through a
    // null pointer.
    if (!validAddress(sp) || (!validAddress(pc) && context->frameCount != 1)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: thread PC/SP invalid before unwind\n");
        return false;
    }
    if (context->frameCount >= kBBXMaximumFrames) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Exceeded maximum number of frames\n");
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
        return false;
    }
    // The walk changes the general registers alone.
    const BBXThreadState callee = context->registers.threadState;
    bool endOfStack = false;
    if (!step(context, &endOfStack)) {
        // Restoring the general registers leaves the context at the last good frame.
        context->registers.threadState = callee;
        if (!endOfStack)
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to advance to the next frame\n");
        return false;
    }
    const std::uintptr_t nextPC = BBXThreadContextGetPC(&context->registers);
    const std::uintptr_t nextSP = BBXThreadContextGetStackPointer(&context->registers);
    if (!validAddress(nextPC)) {
        context->registers.threadState = callee;
        // An invalid caller PC marks the end of the stack, not an error, so nothing is logged.
        return false; // the end of the stack
    }
    if (!validAddress(nextSP)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: SP (%p) isn't a valid pointer\n", asPointer(nextSP));
        context->registers.threadState = callee;
        return false;
    }
    // Callers' frames lie above their callees'; a frame chain that does not
    // move up loops. A signal frame resumes wherever the thread was
    // interrupted, which an alternate signal stack can put anywhere.
    if (!context->crossedSignalFrame && nextSP <= sp) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Stack pointer hasn't risen\n");
        context->registers.threadState = callee;
        return false;
    }
    // The next PC is exact only when a signal frame was crossed. Otherwise it is a return address,
    // and step looks it up one byte before.
    context->pcIsExact = context->crossedSignalFrame;
    // Counts consecutive frames with the same PC. Example: PCs A, A, A, B give 0, 1, 2, 0.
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
    const long image = findImage(address);
    if (image < 0)
        return false;
    BBXCompactUnwindContext elf;
    elf.programHeaderCount = 0;
    const std::uintptr_t base = gBBXWritableContext->binaryImages[image].base.load(std::memory_order_acquire);
    std::uint32_t magic = 0;
    // A Mach-O image counts as executable across its whole table range; for an ELF image only a
    // segment with PF_X counts.
    if (BBXReadMemory(asPointer(base), &magic, sizeof magic) && magic == kMachOMagic64)
        return true; // a Mach-O image's whole range
    return loadElfHeaders(&elf, base) && segmentHolding(&elf, address, PF_X) != nullptr;
}

bool BBXUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end, std::uintptr_t* out)
{
    if (!validAddress(start) || end <= start || !valid(out))
        return false;
    std::size_t words = (end - start) / 8;
    // At most kBBXStackScanWords words are checked. Example: a 0x100-byte range gives 32 words
    // when that bound allows.
    if (words > kBBXStackScanWords)
        words = kBBXStackScanWords;
    std::uint64_t slots[kBBXStackScanWords];
    // One copy; where the range runs past the readable stack, what lies up
    // to its page's end.
    if (!BBXReadMemory(asPointer(start), slots, words * 8)) {
        // Example: start 0x7ffd0ff0 gives a page end of 0x7ffd1000, so two words are read.
        const std::uintptr_t pageEnd = (start | (kPageSize - 1)) + 1;
        const std::size_t inPage = (pageEnd - start) / 8;
        if (inPage < words)
            words = inPage;
        if (words == 0 || !BBXReadMemory(asPointer(start), slots, words * 8))
            return false;
    }
    for (std::size_t i = 0; i < words; ++i) {
        if (BBXSDKLogWants(BBXSDKLogLevelDebug))
            BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Checking address %p => %p\n", asPointer(start + 8 * i),
                    asPointer(slots[i]));
        // The first word that points into an executable segment of a known image is taken as the
        // return address slot.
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
    // Only an interrupted frame is scanned: a leaf there may still have its return address at SP
    // with no frame set up.
    if (firstFrame) {
        BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Attempting stack scan\n");
        const std::uintptr_t sp = BBXThreadContextGetStackPointer(&context->registers);
        const std::uintptr_t fp = BBXThreadContextGetFramePointer(&context->registers);
        // Without frame pointers rbp holds anything: the scan stays within
        // its bound either way.
        const std::uintptr_t end = fp > sp ? fp : sp + kBBXStackScanWords * 8;
        std::uintptr_t slot = 0;
        std::uint64_t returnAddress = 0;
        // The caller's SP is one word above the slot, as if the return had popped it.
        if (BBXUnwindFirstExecutableAddress(sp, end, &slot) && BBXUnwindReadStackWord(context, slot, &returnAddress)) {
            BBXThreadContextSetPC(&context->registers, returnAddress);
            BBXThreadContextSetStackPointer(&context->registers, slot + 8);
            BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Stack scan successful\n");
            return true;
        }
    }
    // When the scan fails, or the frame was not interrupted, the rbp chain is followed.
    return frameStep(context);
}

bool BBXEhFrameUnwindInit(BBXCompactUnwindContext* context, std::uintptr_t base, std::uintptr_t ehFrame,
                          std::uintptr_t ehFrameHeader)
{
    if (!valid(context) || !validAddress(base))
        return false;
    // Cleared first, so that a failed header load leaves no program headers, which
    // BBXEhFrameUnwindLookup rejects.
    context->programHeaderCount = 0;
    context->format = BBXImageFormatELF;
    if (!loadElfHeaders(context, base))
        return false;
    context->unwindInfo = ehFrameHeader;
    context->ehFrame = ehFrame;
    context->ehFrameHeader = {};
    forgetRecords(context);
    const auto image = os::process::ElfImage::fromLoaded(context->loadBias, context->programHeaders,
                                                         context->programHeaderCount);
    const auto header = image ? image->ehFrameHeader() : std::nullopt;
    if (header) {
        context->ehFrameHeader.address = header->address;
        context->ehFrameHeader.fdeCount = header->fdeCount;
        context->ehFrameHeader.tableEncoding = header->tableEncoding;
        // The table pointer refers to the image's own memory; the table is not copied.
        context->ehFrameHeader.table = header->table.data();
        context->ehFrameHeader.tableSize = header->table.size();
    }
    if (context->ehFrame == 0) {
        if (!header)
            return false;
        // When no .eh_frame address is given, it is taken from the search table's header. Without
        // either, init fails.
        context->ehFrame = context->loadBias + static_cast<std::uintptr_t>(header->ehFrameAddress);
    }
    const Elf64_Phdr* segment = segmentHolding(context, context->ehFrame, PF_R);
    if (!segment)
        return false;
    // The limit is the end of the file-backed bytes of the readable segment holding .eh_frame;
    // bytes past p_filesz are zero fill.
    context->ehFrameLimit = context->loadBias + static_cast<std::uintptr_t>(segment->p_vaddr + segment->p_filesz);
    return context->ehFrame < context->ehFrameLimit;
}

bool BBXEhFrameUnwindLookup(BBXCompactUnwindContext* context, std::uintptr_t pc, BBXCompactUnwindResult* result)
{
    // A PC below the load bias has no offset inside the image.
    if (!valid(context) || !valid(result) || context->programHeaderCount == 0 || pc < context->loadBias)
        return false;
    const auto* ehFrame = reinterpret_cast<const std::uint8_t*>(context->ehFrame);
    const auto* limit = reinterpret_cast<const std::uint8_t*>(context->ehFrameLimit);
    BBXDwarfCFIRecord record;
    const auto covers = [&](const std::uint8_t* fde) {
        return fde >= ehFrame && fde < limit && parseFde(context, &record, ehFrame, fde, limit)
            && pc >= record.fde.pcBegin && pc - record.fde.pcBegin < record.fde.pcRange;
    };
    const auto found = [&](const std::uint8_t* fde) {
        result->encoding = kBBXCompactUnwindModeDwarf;
        result->functionStart = static_cast<std::uintptr_t>(record.fde.pcBegin);
        result->functionEnd = static_cast<std::uintptr_t>(record.fde.pcBegin + record.fde.pcRange);
        result->fdeOffset = static_cast<std::uint64_t>(fde - ehFrame);
        // The record and its offset are kept, so BBXCompactUnwindDwarfFrame, called next with this
        // offset, does not parse them again.
        context->hasLastRecord = true;
        context->lastFdeOffset = result->fdeOffset;
        context->lastRecord = record;
        return true;
    };
    // Cleared first, so a failed lookup leaves no stale record.
    context->hasLastRecord = false;
    if (context->ehFrameHeader.fdeCount > 0) {
        os::process::ElfEhFrameHeader header;
        header.address = context->ehFrameHeader.address;
        header.ehFrameAddress = context->ehFrame - context->loadBias;
        header.fdeCount = context->ehFrameHeader.fdeCount;
        header.tableEncoding = context->ehFrameHeader.tableEncoding;
        header.table = {context->ehFrameHeader.table, context->ehFrameHeader.tableSize};
        const auto entry = os::process::ElfImage::findFde(header, pc - context->loadBias);
        // With a search table, exactly one candidate FDE is checked. There is no linear scan when
        // it is missing, or when it does not cover the PC.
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
        // A length of 0 is the terminator. A length past the limit marks the section as malformed
        // and ends the search.
        if (!BBXParseRecordLengthAndAdvance(&cursor, limit, &length) || length == 0
            || length > static_cast<std::uint64_t>(limit - cursor))
            return false;
        const std::uint8_t* next = cursor + length;
        if (!BBXParseUint32AndAdvance(&cursor, next, &identifier))
            return false;
        // An identifier of 0 marks a CIE, which is skipped.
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
    if (BBXSDKLogWants(BBXSDKLogLevelDebug))
        BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Computing registers for encoding %x\n", result->encoding);
    switch (result->encoding & kBBXCompactUnwindModeMask) {
    case kBBXCompactUnwindModeRBPFrame:
        // The RBP-frame mode follows the rbp chain and reads nothing else from the encoding.
        return frameStep(unwind);
    case kBBXCompactUnwindModeStackImmediate:
    case kBBXCompactUnwindModeStackIndirect:
        return framelessStep(context, result, unwind);
    case kBBXCompactUnwindModeDwarf:
        return BBXCompactUnwindDwarfFrame(context, result->fdeOffset, unwind, pc, endOfStack);
    default:
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Invalid encoding %x\n", result->encoding);
        return false;
    }
}

bool BBXCompactUnwindLookupAndCompute(BBXCompactUnwindContext* context, BBXUnwindContext* unwind, std::uintptr_t pc,
                                      bool* endOfStack)
{
    bool outermost = false;
    // endOfStack is optional: a local takes its place, so the code below can always write through
    // the pointer.
    if (!BBXIsValidPointer(endOfStack))
        endOfStack = &outermost;
    *endOfStack = false;
    if (!valid(context) || !valid(unwind))
        return false;
    BBXCompactUnwindResult result;
    const bool found = context->format == BBXImageFormatMachO ? BBXCompactUnwindLookup(context, pc, &result)
                                                              : BBXEhFrameUnwindLookup(context, pc, &result);
    if (!found) {
        BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Unable to lookup compact unwind for pc %p\n", asPointer(pc));
        return false;
    }
    if (BBXCompactUnwindComputeRegisters(context, &result, unwind, pc, endOfStack))
        return true;
    if (!*endOfStack)
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to compute registers\n");
    return false;
}

bool BBXCompactUnwindDwarfFrame(BBXCompactUnwindContext* context, std::uint64_t fdeOffset,
                                BBXUnwindContext* unwind, std::uintptr_t pc, bool* endOfStack)
{
    if (!valid(context) || !valid(unwind))
        return false;
    if (BBXSDKLogWants(BBXSDKLogLevelDebug))
        BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Trying to read dwarf data with offset %p\n", asPointer(fdeOffset));
    // With caches disabled, the FDE is parsed afresh and its rules are computed in full.
    const bool reuse = !unwind->cachesDisabled;
    BBXDwarfCFIRecord record;
    if (reuse && context->hasLastRecord && context->lastFdeOffset == fdeOffset) {
        record = context->lastRecord; // just parsed by the lookup
    } else if (!BBXDwarfParseFDEAtOffset(&record, reinterpret_cast<const std::uint8_t*>(context->ehFrame), fdeOffset,
                                         reinterpret_cast<const std::uint8_t*>(context->ehFrameLimit))) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Unable to init FDE\n");
        return false;
    }
    BBXDwarfRegisterState state;
    // The CIE's rules, run once per CIE; then the FDE's up to the PC.
    const bool keptCie = reuse && context->cieAddress && record.cie.instructions == context->cie.instructions
        && record.cie.instructionsLength == context->cie.instructionsLength;
    if (keptCie && !context->hasCieState) {
        std::memset(&context->cieState, 0, sizeof context->cieState);
        context->hasCieState = BBXDwarfInstructionsEnumerate({record.cie.instructions, record.cie.instructionsLength},
                                                             &record.cie, &context->cieState, 0, ~std::uint64_t{0},
                                                             nullptr);
    }
    bool computed = false;
    // The FDE's instructions run from a copy of the CIE's state, from pcBegin up to the PC.
    // Otherwise the whole computation is done from the record.
    if (keptCie && context->hasCieState && pc >= record.fde.pcBegin) {
        state = context->cieState;
        computed = BBXDwarfInstructionsEnumerate({record.fde.instructions, record.fde.instructionsLength},
                                                 &record.cie, &state, record.fde.pcBegin, pc, &context->cieState);
    } else {
        computed = BBXDwarfComputeRegisterState(&record, pc, &state);
    }
    if (!computed) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to compute DWARF registers\n");
        return false;
    }
    // The rules depend on the PC and the image alone: kept for the next
    // frame at this PC.
    keepRow(unwind, pc, context->loadAddress, record.cie.signalFrame, state);
    return applyRow(unwind, state, record.cie.signalFrame, endOfStack);
}

bool BBXCompactUnwindInit(BBXCompactUnwindContext* context, std::uintptr_t unwindInfo, std::uintptr_t ehFrame,
                          std::uintptr_t loadAddress, std::uintptr_t limit)
{
    if (!valid(context)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: invalid context passed to compact unwind init\n");
        return false;
    }
    if (!validAddress(unwindInfo)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: invalid unwind info passed to compact unwind init\n");
        return false;
    }
    if (!validAddress(loadAddress)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: invalid load address passed to compact unwind init\n");
        return false;
    }
    // Cleared first, so that a failed init leaves no header or first-level range from an earlier
    // image.
    std::memset(&context->unwindHeader, 0, sizeof context->unwindHeader);
    std::memset(&context->firstLevelLookup, 0, sizeof context->firstLevelLookup);
    context->format = BBXImageFormatMachO;
    context->programHeaderCount = 0;
    forgetRecords(context);
    context->unwindInfo = unwindInfo;
    context->ehFrame = ehFrame;
    context->loadAddress = loadAddress;
    // For Mach-O the bias is the load address, so table offsets count from the image's start.
    context->loadBias = loadAddress;
    // The image's end serves as the bound for every readBounded call on its tables.
    context->ehFrameLimit = limit;
    if (!readBounded(unwindInfo, limit, &context->unwindHeader, sizeof context->unwindHeader)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: could not read memory contents of unwindInfo\n");
        return false;
    }
    if (context->unwindHeader.version != 1) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: bad unwind_info structure version (%d != %d)\n",
                static_cast<int>(context->unwindHeader.version), 1);
        return false;
    }
    return true;
}

namespace {

// One first-level index entry of the Mach-O unwind table, read whole.
struct IndexEntry {
    std::uint32_t functionOffset;
    std::uint32_t secondLevelPagesSectionOffset;
    std::uint32_t lsdaIndexArraySectionOffset;
};

struct CompressedPageHeader {
    std::uint32_t kind;
    std::uint16_t entryPageOffset;
    std::uint16_t entryCount;
    std::uint16_t encodingsPageOffset;
    std::uint16_t encodingsCount;
};

constexpr std::uint32_t kRegularPage = 2;
constexpr std::uint32_t kCompressedPage = 3;

bool firstLevel(BBXCompactUnwindContext* context, std::uintptr_t target)
{
    const auto& header = context->unwindHeader;
    // The index is sorted by function offset, and its last entry only marks the end, so at least
    // two entries are needed. Example: offsets 0x1000, 0x5000 and an end of 0x9000, with a target
    // of 0x5200, select the second entry with range end 0x9000.
    if (header.indexCount < 2)
        return false;
    const std::uintptr_t index = context->unwindInfo + header.indexSectionOffset;
    IndexEntry current;
    if (!readBounded(index, context->ehFrameLimit, &current, sizeof current))
        return false;
    for (std::uint32_t i = 0; i + 1 < header.indexCount; ++i) {
        IndexEntry next;
        if (!readBounded(index + (i + 1) * sizeof(IndexEntry), context->ehFrameLimit, &next, sizeof next))
            return false;
        if (current.functionOffset <= target && target < next.functionOffset) {
            context->firstLevelLookup = {current.functionOffset, current.secondLevelPagesSectionOffset,
                                         current.lsdaIndexArraySectionOffset, next.functionOffset};
            BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Found first level (second => %u)\n",
                    current.secondLevelPagesSectionOffset);
            return true;
        }
        current = next;
    }
    return false;
}

bool compressedPage(BBXCompactUnwindContext* context, std::uintptr_t page, std::uintptr_t pc,
                    BBXCompactUnwindResult* result)
{
    const std::uintptr_t limit = context->ehFrameLimit;
    CompressedPageHeader header;
    if (!readBounded(page, limit, &header, sizeof header) || header.entryCount == 0)
        return false;
    const std::uintptr_t pageBase = context->loadAddress + context->firstLevelLookup.functionOffset;
    std::uintptr_t target = 0;
    // A PC below the page base searches with target 0. The range check below then rejects it,
    // because start is never below the page base.
    if (pc > pageBase)
        target = pc - pageBase;
    else if (pc < pageBase)
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: PC is invalid\n");
    const std::uintptr_t entries = page + header.entryPageOffset;
    const auto entryAt = [&](std::uint32_t i, std::uint32_t* entry) {
        return readBounded(entries + 4 * static_cast<std::uintptr_t>(i), limit, entry, sizeof *entry);
    };
    // The last entry whose function offset is at or below the target.
    std::uint32_t low = 0, high = header.entryCount;
    std::uint32_t entry = 0;
    bool found = false;
    std::uint32_t foundIndex = 0;
    // Example: entry offsets 0x0, 0x40, 0x90 with target 0x50. Middle 1 holds 0x40, at or below
    // the target, so low becomes 2. Middle 2 holds 0x90, above it, so high becomes 2. The result
    // is index 1.
    while (low < high) {
        const std::uint32_t middle = low + (high - low) / 2;
        std::uint32_t word = 0;
        if (!entryAt(middle, &word))
            return false;
        // The low 24 bits hold the function offset; the high 8 bits hold the encoding index.
        if ((word & 0xffffff) <= target) {
            entry = word;
            foundIndex = middle;
            found = true;
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (!found) {
        BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Unable to find PC in second level\n");
        return false;
    }
    const std::uintptr_t start = pageBase + (entry & 0xffffff);
    // The page's last entry ends where the first-level range ends.
    std::uintptr_t end = context->loadAddress + context->firstLevelLookup.nextFunctionOffset;
    if (foundIndex + 1 < header.entryCount) {
        std::uint32_t next = 0;
        if (!entryAt(foundIndex + 1, &next))
            return false;
        end = pageBase + (next & 0xffffff);
    }
    if (pc < start || pc >= end) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] PC does not match computed function range\n");
        return false;
    }
    const std::uint32_t encodingIndex = entry >> 24;
    std::uint32_t encoding = 0;
    const auto& unwindHeader = context->unwindHeader;
    // An index below the common count reads the common array; a higher one reads the page's own
    // encodings. Example: with 10 common encodings, index 12 reads page encoding 2, 8 bytes past
    // encodingsPageOffset.
    const bool read = encodingIndex < unwindHeader.commonEncodingsArrayCount
        ? readBounded(context->unwindInfo + unwindHeader.commonEncodingsArraySectionOffset + 4 * encodingIndex, limit,
                      &encoding, sizeof encoding)
        : encodingIndex - unwindHeader.commonEncodingsArrayCount < header.encodingsCount
            && readBounded(page + header.encodingsPageOffset
                               + 4 * (encodingIndex - unwindHeader.commonEncodingsArrayCount),
                           limit, &encoding, sizeof encoding);
    if (!read)
        return false;
    // An encoding of 0 means the function has no unwind information.
    if (encoding == 0) {
        BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Entry has has no unwind info\n");
        return false;
    }
    result->encoding = encoding;
    result->functionStart = start;
    result->functionEnd = end;
    // Set for every mode, but BBXCompactUnwindComputeRegisters passes it on only in the DWARF
    // mode.
    result->fdeOffset = encoding & 0xffffff;
    return true;
}

// Registers saved by a frameless function, in order: numbers 1-6 stand for
// rbx, r12, r13, r14, r15 and rbp.
bool decodePermutation(std::uint32_t count, std::uint32_t permutation, std::uint32_t registers[6])
{
    std::uint32_t indices[6] = {};
    std::uint32_t p = permutation;
    // Each index chooses among the numbers still unused. Example: count 3 with permutation 27
    // gives indices 1, 1 and 3, and the loop below maps them to registers 2, 3 and 6. Count 6
    // decodes like count 5, and its sixth index stays 0, the one number left.
    switch (count) {
    case 6:
    case 5:
        indices[0] = p / 120;
        p %= 120;
        indices[1] = p / 24;
        p %= 24;
        indices[2] = p / 6;
        p %= 6;
        indices[3] = p / 2;
        indices[4] = p % 2;
        break;
    case 4:
        indices[0] = p / 60;
        p %= 60;
        indices[1] = p / 12;
        p %= 12;
        indices[2] = p / 3;
        indices[3] = p % 3;
        break;
    case 3:
        indices[0] = p / 20;
        p %= 20;
        indices[1] = p / 4;
        indices[2] = p % 4;
        break;
    case 2:
        indices[0] = p / 5;
        indices[1] = p % 5;
        break;
    case 1:
        indices[0] = p;
        break;
    case 0:
        break;
    default:
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: invalid register number count %d\n",
                static_cast<int>(count));
        return false;
    }
    // Indexed by register number 1 to 6; slot 0 is never read.
    bool used[7] = {};
    for (std::uint32_t position = 0; position < count; ++position) {
        std::uint32_t unused = 0;
        bool assigned = false;
        for (std::uint32_t number = 1; number <= 6; ++number) {
            if (used[number])
                continue;
            if (unused == indices[position]) {
                registers[position] = number;
                used[number] = true;
                assigned = true;
                break;
            }
            ++unused;
        }
        // An index larger than the count of numbers left cannot be mapped, and the permutation is
        // rejected.
        if (!assigned) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: unable to remap registers %x\n", permutation);
            return false;
        }
    }
    return true;
}

} // namespace

bool BBXCompactUnwindLookup(BBXCompactUnwindContext* context, std::uintptr_t pc, BBXCompactUnwindResult* result)
{
    // Only a Mach-O context, and only a PC at or above its load address.
    if (!valid(context) || !valid(result) || context->format != BBXImageFormatMachO || pc < context->loadAddress)
        return false;
    if (!firstLevel(context, pc - context->loadAddress)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to find pc in first level\n");
        return false;
    }
    const std::uintptr_t page = context->unwindInfo + context->firstLevelLookup.secondLevelPagesSectionOffset;
    std::uint32_t kind = 0;
    bool found = false;
    if (readBounded(page, context->ehFrameLimit, &kind, sizeof kind)) {
        if (kind == kCompressedPage) {
            BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Found a second level compressed header\n");
            found = compressedPage(context, page, pc, result);
        } else if (kind == kRegularPage) {
            BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Found a second level regular header\n");
            // Regular pages are recognised but not decoded, so `found` stays false.
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Encountered a regular second-level page\n");
        } else {
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Unrecognized header kind - unable to continue\n");
        }
    }
    if (!found)
        BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Second-level PC lookup failed\n");
    return found;
}

namespace {

bool framelessStep(BBXCompactUnwindContext* context, const BBXCompactUnwindResult* result, BBXUnwindContext* unwind)
{
    const std::uint32_t encoding = result->encoding;
    BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] Frameless unwind encountered with encoding %x\n", encoding);
    // In immediate mode, bits 16 to 23 give the stack size in 8-byte units. Example: 0x04 gives 32
    // bytes.
    std::uint64_t stackSize = ((encoding >> 16) & 0xff) * 8;
    if ((encoding & kBBXCompactUnwindModeMask) == kBBXCompactUnwindModeStackIndirect) {
        // The immediate of the function's own stack adjustment.
        std::uint32_t immediate = 0;
        // In indirect mode, bits 16 to 23 are instead the offset of the stack adjustment's
        // immediate inside the function, and bits 13 to 15 add whole words to it. Example:
        // immediate 0x28 plus 1 gives 0x30.
        if (!readBounded(result->functionStart + ((encoding >> 16) & 0xff), context->ehFrameLimit, &immediate,
                         sizeof immediate)) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: unable to read subl value\n");
            return false;
        }
        stackSize = immediate + ((encoding >> 13) & 7) * 8;
    }
    const std::uint32_t count = (encoding >> 10) & 7;
    std::uint32_t registers[6] = {};
    if (!decodePermutation(count, encoding & 0x3ff, registers)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: unable to decompress registers %x\n", encoding);
        return false;
    }
    const std::uintptr_t sp = BBXThreadContextGetStackPointer(&unwind->registers);
    // The size must cover the return address and the saved registers, and SP + size - 8 must not
    // overflow.
    if (stackSize < 8 + 8 * count || stackSize - 8 > ~std::uintptr_t{0} - sp) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: unable to compute stack size for encoding %x\n", encoding);
        return false;
    }
    // Saved registers lie just below the return address. Example: SP 0x1000, size 32 and 2
    // registers put the return address at 0x1018, the registers at 0x1008 and 0x1010, and the
    // caller's SP at 0x1020.
    const std::uintptr_t returnSlot = sp + stackSize - 8;
    std::uintptr_t slot = returnSlot - 8 * count;
    BBXThreadContext caller = unwind->registers;
    for (std::uint32_t i = 0; i < count; ++i, slot += 8) {
        if (registers[i] != 6)
            continue; // only rbp matters to the walk
        std::uint64_t value = 0;
        if (!BBXUnwindReadStackWord(unwind, slot, &value)) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: unable to read memory to set register\n");
            return false;
        }
        BBXThreadContextSetFramePointer(&caller, value);
    }
    std::uint64_t returnAddress = 0;
    if (!BBXUnwindReadStackWord(unwind, returnSlot, &returnAddress)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: unable to read memory to set register\n");
        return false;
    }
    if (!validAddress(returnAddress)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: computed PC is invalid\n");
        return false;
    }
    BBXThreadContextSetPC(&caller, returnAddress);
    BBXThreadContextSetStackPointer(&caller, returnSlot + 8);
    // The registers are written only after every read succeeds, so a failure leaves the walk's
    // registers as they were.
    unwind->registers = caller;
    return true;
}

} // namespace
