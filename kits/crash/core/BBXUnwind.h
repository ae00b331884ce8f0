#pragma once

#include <cstddef>
#include <cstdint>

#include <elf.h>
#include <sys/ucontext.h>

#include "kits/crash/core/BBXDwarf.h"

// Walking a thread's stack at crash time, one frame at a time, from its
// register state. Every read of the thread's memory goes through
// BBXReadMemory. Each frame is looked up in the image table: an ELF image is
// unwound with its DWARF call-frame information (.eh_frame_hdr, .eh_frame), a
// Mach-O image with its compact unwind information; where neither describes
// the frame the walk follows the frame pointer, and for the first frame scans
// the stack for a return address.

// The x86-64 exception state of a thread.
struct BBXExceptionState {
    std::uint16_t trapno;
    std::uint16_t cpu;
    std::uint32_t err;
    std::uint64_t faultvaddr;
};

// The x86-64 thread state, in this order.
struct BBXThreadState {
    std::uint64_t rax, rbx, rcx, rdx, rdi, rsi, rbp, rsp;
    std::uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    std::uint64_t rip, rflags, cs, fs, gs;
};

struct BBXFloatState {
    std::uint8_t bytes[512];
};

// The machine context of one thread.
struct BBXThreadContext {
    BBXExceptionState exceptionState;
    BBXThreadState threadState;
    BBXFloatState floatState;
};

// Fills `context` from a Linux machine context (a signal handler's
// ucontext_t::uc_mcontext); false for null pointers.
bool BBXThreadContextFromMachineContext(const mcontext_t* machine, BBXThreadContext* context);

std::uintptr_t BBXThreadContextGetPC(const BBXThreadContext* context);
bool BBXThreadContextSetPC(BBXThreadContext* context, std::uintptr_t value);
std::uintptr_t BBXThreadContextGetStackPointer(const BBXThreadContext* context);
bool BBXThreadContextSetStackPointer(BBXThreadContext* context, std::uintptr_t value);
std::uintptr_t BBXThreadContextGetFramePointer(const BBXThreadContext* context);
bool BBXThreadContextSetFramePointer(BBXThreadContext* context, std::uintptr_t value);

constexpr std::size_t kBBXMaximumProgramHeaders = 32;

enum BBXImageFormat : std::uint32_t {
    BBXImageFormatUnknown = 0,
    BBXImageFormatELF = 1,   // .eh_frame_hdr and .eh_frame
    BBXImageFormatMachO = 2, // __unwind_info and __eh_frame
};

// Unwind information of the image a PC lies in, rebuilt from the image table
// when the PC leaves the last images. The format comes from the magic at the
// image's base. For an ELF image `unwindInfo` is .eh_frame_hdr and the
// program headers are a kernel-checked copy; for a Mach-O image it is
// __unwind_info, whose header and first-level match are kept here.
struct BBXCompactUnwindContext {
    BBXImageFormat format;
    std::uintptr_t unwindInfo;
    std::uintptr_t ehFrame;
    std::uintptr_t loadAddress; // the image's header
    std::uintptr_t loadBias;
    // The end of the readable memory that holds the unwind information and
    // .eh_frame (for Mach-O the image's range): no cursor passes it.
    std::uintptr_t ehFrameLimit;
    Elf64_Phdr programHeaders[kBBXMaximumProgramHeaders];
    std::uint32_t programHeaderCount;
    // ELF: .eh_frame_hdr's search table, read once at init (fdeCount 0: no
    // table, .eh_frame is walked).
    struct {
        std::uint64_t address;
        std::uint64_t fdeCount;
        std::uint8_t tableEncoding;
        const std::uint8_t* table;
        std::size_t tableSize;
    } ehFrameHeader;
    // The FDE the last lookup found (at `lastFdeOffset` into .eh_frame), and
    // the last CIE parsed with the rules its instructions set up: the frames
    // of one image mostly share a CIE.
    bool hasLastRecord;
    std::uint64_t lastFdeOffset;
    BBXDwarfCFIRecord lastRecord;
    const std::uint8_t* cieAddress; // null when none
    BBXDwarfCIERecord cie;
    bool hasCieState;
    BBXDwarfRegisterState cieState;
    struct {
        std::uint32_t version;
        std::uint32_t commonEncodingsArraySectionOffset;
        std::uint32_t commonEncodingsArrayCount;
        std::uint32_t personalityArraySectionOffset;
        std::uint32_t personalityArrayCount;
        std::uint32_t indexSectionOffset;
        std::uint32_t indexCount;
    } unwindHeader;
    struct {
        std::uint32_t functionOffset;
        std::uint32_t secondLevelPagesSectionOffset;
        std::uint32_t lsdaIndexArraySectionOffset;
        std::uint32_t nextFunctionOffset;
    } firstLevelLookup;
};

// What a lookup finds for a PC. Mode 4 (DWARF) carries the FDE's offset into
// .eh_frame in `fdeOffset` (ELF offsets need 64 bits; for Mach-O it is the
// encoding's low 24 bits).
struct BBXCompactUnwindResult {
    std::uint32_t encoding;
    std::uintptr_t functionStart;
    std::uintptr_t functionEnd;
    std::uint64_t fdeOffset;
};

constexpr std::uint32_t kBBXCompactUnwindModeMask = 0x0f000000;
constexpr std::uint32_t kBBXCompactUnwindModeRBPFrame = 0x01000000;
constexpr std::uint32_t kBBXCompactUnwindModeStackImmediate = 0x02000000;
constexpr std::uint32_t kBBXCompactUnwindModeStackIndirect = 0x03000000;
constexpr std::uint32_t kBBXCompactUnwindModeDwarf = 0x04000000;

// The images whose headers a walk keeps, so that a stack alternating between
// a few images reads each image's headers once.
constexpr std::size_t kBBXUnwindImageCacheSize = 4;

struct BBXUnwindImageCacheEntry {
    std::size_t image; // image table index plus one; 0 when free
    BBXCompactUnwindContext compactContext;
};

// The rows a walk keeps: the DWARF register rules computed for a PC, so that
// a return address seen again (a recursion, a loop of calls) skips the FDE
// search and the call-frame program.
constexpr std::size_t kBBXUnwindRowCacheSize = 32;

struct BBXUnwindRowCacheEntry {
    std::uintptr_t pc;    // the address looked up; 0 when free
    std::uintptr_t image; // the header of the image it lies in
    bool signalFrame;     // the FDE's CIE has "S"
    BBXDwarfRegisterState state;
};

// The most words the first frame's stack scan reads, in one copy.
constexpr std::size_t kBBXStackScanWords = 512;
constexpr std::uint32_t kBBXMaximumFrames = 600000;

// One walk over one thread; it lives on the recording function's stack.
struct BBXUnwindContext {
    BBXThreadContext registers;
    std::uint32_t frameCount;
    BBXCompactUnwindContext compactContext;
    std::uintptr_t lastPC;
    // How many consecutive frames before this one returned the same PC.
    std::uint32_t repeatCount;
    // The current frame's PC is where it was interrupted (the first frame,
    // or the one a signal frame resumes), not a return address.
    bool pcIsExact;
    // The current frame was a signal frame: its caller's stack pointer need
    // not lie above it (an alternate signal stack).
    bool crossedSignalFrame;
    // One kernel copy per stack page: the page last read and its bytes.
    bool cachesDisabled;
    std::uintptr_t cachedPage; // 0 when none
    std::uint8_t pageBytes[4096];
    // The image table index the last PC was found in, plus one (0: none),
    // and the headers of the last images.
    std::size_t cachedImage;
    BBXUnwindImageCacheEntry imageCache[kBBXUnwindImageCacheSize];
    std::uint32_t imageCacheNext;
    BBXUnwindRowCacheEntry rowCache[kBBXUnwindRowCacheSize];
};

// Zeroes the walk and copies the thread context into it; false for null.
bool BBXUnwindInit(BBXUnwindContext* context, const BBXThreadContext* threadContext);
// Starts another walk with a context that BBXUnwindInit has set up (of
// another thread, or the same thread again), keeping the image headers and
// rows the last walks found;
// valid while the image table does not change, as while a crashed process's
// threads are recorded. The stack page is read anew. False for null.
bool BBXUnwindInitKeepingCaches(BBXUnwindContext* context, const BBXThreadContext* threadContext);
// Advances; true when the context now holds a valid frame. The first call
// yields the thread's own PC unchanged, later ones the return addresses.
bool BBXUnwindNextFrame(BBXUnwindContext* context);
std::uintptr_t BBXUnwindGetPC(const BBXUnwindContext* context);
std::uintptr_t BBXUnwindGetStackPointer(const BBXUnwindContext* context);
// 0 for an invalid context.
std::uint32_t BBXUnwindGetRepeatCount(const BBXUnwindContext* context);
// Turns the stack-page, image and row caches off (or back on); the frames
// found are the same either way.
void BBXUnwindSetCachesDisabled(BBXUnwindContext* context, bool disabled);

// The thread's 8-byte word at `address`, through the context's page cache.
bool BBXUnwindReadStackWord(BBXUnwindContext* context, std::uintptr_t address, std::uint64_t* value);

// True when `address` lies in an executable segment of an image in the image
// table (PF_X segments only).
bool BBXUnwindIsAddressExecutable(std::uintptr_t address);
// The first 8-byte word in [start, end) whose value is executable, at most
// kBBXStackScanWords words, read in one copy; its address in *out.
bool BBXUnwindFirstExecutableAddress(std::uintptr_t start, std::uintptr_t end, std::uintptr_t* out);

// ELF images: the FDE of `pc` through .eh_frame_hdr (or a walk of .eh_frame
// when it has no table), as a mode-4 result.
bool BBXEhFrameUnwindInit(BBXCompactUnwindContext* context, std::uintptr_t base, std::uintptr_t ehFrame,
                          std::uintptr_t ehFrameHeader);
bool BBXEhFrameUnwindLookup(BBXCompactUnwindContext* context, std::uintptr_t pc, BBXCompactUnwindResult* result);

// Mach-O images: __unwind_info at `unwindInfo` of the image loaded at
// `loadAddress`, whose range ends at `limit`; compressed second-level pages
// only (a regular page matches nothing, and the walk falls back to the frame
// pointer).
bool BBXCompactUnwindInit(BBXCompactUnwindContext* context, std::uintptr_t unwindInfo, std::uintptr_t ehFrame,
                          std::uintptr_t loadAddress, std::uintptr_t limit);
bool BBXCompactUnwindLookup(BBXCompactUnwindContext* context, std::uintptr_t pc, BBXCompactUnwindResult* result);

// Both formats share the computation: by mode, the frame pointer, a
// frameless frame or the DWARF rules.
bool BBXCompactUnwindComputeRegisters(BBXCompactUnwindContext* context, const BBXCompactUnwindResult* result,
                                      BBXUnwindContext* unwind, std::uintptr_t pc, bool* endOfStack);
bool BBXCompactUnwindDwarfFrame(BBXCompactUnwindContext* context, std::uint64_t fdeOffset,
                                BBXUnwindContext* unwind, std::uintptr_t pc, bool* endOfStack);
// The lookup in the image's index (by its format) and the computation, for
// `pc`: the interrupted PC itself, or a return address less one (the call).
// False when nothing matches or the rules fail; `*endOfStack` tells the
// outermost frame from a failure.
bool BBXCompactUnwindLookupAndCompute(BBXCompactUnwindContext* context, BBXUnwindContext* unwind, std::uintptr_t pc,
                                      bool* endOfStack);
// The caller from the frame pointer; for an interrupted frame (`firstFrame`:
// the first, or one a signal frame resumes), a stack scan first.
bool BBXUnwindWithFramePointer(BBXUnwindContext* context, bool firstFrame);
