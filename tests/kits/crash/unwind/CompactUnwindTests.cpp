// Compact unwind over libunwind-modes.dylib, an x86-64 Mach-O image with one
// function per mode, placed in memory as the image table describes a loaded
// image: its expectations come from the tools' dump beside it.

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kits/crash/core/BBXSDKLog.h"
#include "kits/crash/core/BBXUnwind.h"
#include "tests/kits/crash/core/CoreTestContexts.h"
#include "tests/kits/crash/macho/MachOFixtures.h"

namespace kestrin::testing {
namespace {

// One row of the dump's FDE table: the first PC it covers, the CFA as a DWARF register number plus
// a non-negative offset, and two flags. The flags are set only when the row's rule text shows rbp
// saved at CFA-16 or r12 taken from register 2.
struct DumpRow {
    std::uint64_t location = 0;
    std::uint64_t cfaRegister = 0;
    std::int64_t cfaOffset = 0;
    bool rbpSaved = false;
    bool r12InRcx = false;
};

// Symbols and the FDE's rows of libunwind-modes.unwind.txt.
struct Dump {
    std::map<std::string, std::uint64_t> symbols;
    std::vector<DumpRow> rows;
    // Section addresses read from the image's facts and later used as offsets into the file's
    // bytes; each stays 0 if its section is not found.
    std::uint64_t unwindInfo = 0;
    std::uint64_t ehFrame = 0;
};

// Each line is tried against the symbol pattern first, then the row pattern, and lines matching
// neither are skipped. A repeated symbol keeps its last address. Rows keep the dump's order, and
// the DWARF test relies on that order when it takes the last row at or below a PC.
Dump readDump()
{
    Dump dump;
    std::ifstream in(macho::fixture("libunwind-modes.unwind.txt"));
    // Static locals are built once and then shared by every SetUp call in the run.
    static const std::regex symbol(R"(^([0-9a-f]{16}) T (_\w+))");
    static const std::regex row(R"(^\s+0x([0-9a-f]+): CFA=reg(\d+)\+(\d+):(.*)$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch match;
        if (std::regex_search(line, match, symbol)) {
            dump.symbols[match[2]] = std::stoull(match[1], nullptr, 16);
        } else if (std::regex_search(line, match, row)) {
            DumpRow r;
            r.location = std::stoull(match[1], nullptr, 16);
            r.cfaRegister = std::stoull(match[2]);
            r.cfaOffset = std::stoll(match[3]);
            r.rbpSaved = match[4].str().find("reg6=[CFA-16]") != std::string::npos;
            r.r12InRcx = match[4].str().find("reg12=reg2") != std::string::npos;
            dump.rows.push_back(r);
        }
    }
    const os::Value facts = macho::facts("libunwind-modes.dylib");
    const os::Value sections = facts["slices"][0]["sections"];
    // Only the first slice is searched, and sections other than these two are ignored.
    for (std::size_t i = 0; i < sections.count(); ++i) {
        if (macho::text(sections[i]["section"]) == "__unwind_info")
            dump.unwindInfo = macho::number(sections[i]["addr"]);
        if (macho::text(sections[i]["section"]) == "__eh_frame")
            dump.ehFrame = macho::number(sections[i]["addr"]);
    }
    return dump;
}

class CompactUnwind : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any unwinding runs; the regular-page test later searches the SDK log for the
        // walk's message.
        contexts_.writable().minimumLogLevel = BBXSDKLogLevelInfo;
        dump_ = readDump();
        // The tests below are written against exactly four functions and four rows, so a different
        // dump stops each test here.
        ASSERT_EQ(dump_.symbols.size(), 4u);
        ASSERT_EQ(dump_.rows.size(), 4u);
        std::ifstream in(macho::fixture("libunwind-modes.dylib"), std::ios::binary);
        image_.assign(std::istreambuf_iterator<char>(in), {});
        // place() turns the eh_frame address into a pointer into image_, so that address must fall
        // inside the file.
        ASSERT_GT(image_.size(), dump_.ehFrame);
        place(image_);
    }
    // The image at `bytes` as the only entry of the image table.
    void place(std::vector<std::uint8_t>& bytes)
    {
        // Every address in the entry is base plus a section address, so the file's bytes stand in
        // for a mapped image. Calling place again with another buffer points the table and base_
        // at that buffer. The buffer must therefore stay alive while anything unwinds through it.
        BBXBinaryImageTableEntry& entry = contexts_.writable().binaryImages[0];
        base_ = reinterpret_cast<std::uintptr_t>(bytes.data());
        entry.size = bytes.size();
        entry.unwindInfo = base_ + dump_.unwindInfo;
        entry.ehFrame = base_ + dump_.ehFrame;
        entry.base = base_;
    }
    // A symbol missing from the dump is inserted by operator[] with address 0, so at() then
    // returns base_ plus the offset.
    std::uintptr_t at(const std::string& symbol, std::uint64_t offset = 0) { return base_ + dump_.symbols[symbol] + offset; }
    // Tests treat stack_ as a descending stack, where a higher index is further from the stack
    // pointer. address() gives the pointer value that a register holding that slot would contain.
    std::uint64_t* slot(std::size_t index) { return stack_.data() + index; }
    std::uintptr_t address(std::size_t index) { return reinterpret_cast<std::uintptr_t>(slot(index)); }

    // Frame 0 at `pc`, then its caller.
    bool caller(const BBXThreadContext& thread, BBXThreadContext* out)
    {
        // One static context is reused, and BBXUnwindInit restarts it on every call. The first
        // NextFrame yields frame 0 built from `thread`, and the second yields its caller, whose
        // registers are copied out.
        static BBXUnwindContext unwind;
        if (!BBXUnwindInit(&unwind, &thread) || !BBXUnwindNextFrame(&unwind) || !BBXUnwindNextFrame(&unwind))
            return false;
        *out = unwind.registers;
        return true;
    }
    // `sp` is a slot index, while `pc` and `fp` are raw values. rcx and r12 get distinct markers
    // so a test can tell whether r12 was restored from rcx.
    BBXThreadContext thread(std::uintptr_t pc, std::size_t sp, std::uintptr_t fp)
    {
        BBXThreadContext context{};
        context.threadState.rip = pc;
        context.threadState.rsp = address(sp);
        context.threadState.rbp = fp;
        context.threadState.rcx = 0x1234;
        context.threadState.r12 = 0x5678;
        return context;
    }

    CoreTestContexts contexts_;
    Dump dump_;
    std::vector<std::uint8_t> image_;
    std::uintptr_t base_ = 0;
    // Ten thousand zeroed words, enough for the large frameless frame, whose return address sits
    // at slot 8751.
    std::vector<std::uint64_t> stack_ = std::vector<std::uint64_t>(10000, 0);
};

constexpr std::uint64_t kReturnAddress = 0x10000;
constexpr std::uint64_t kSavedFramePointer = 0x7777000;

TEST_F(CompactUnwind, RbpFrame)
{
    // After push rbp; mov rsp, rbp; push rbx.
    *slot(8) = kSavedFramePointer;
    *slot(9) = kReturnAddress;
    BBXThreadContext result;
    // rsp is slot 7, one below rbp at slot 8. Slot 8 holds the saved rbp and slot 9 the return
    // address, so the caller's rsp is rbp + 16, which is slot 10.
    ASSERT_TRUE(caller(thread(at("_frame_rbp", 5), 7, address(8)), &result));
    EXPECT_EQ(result.threadState.rip, kReturnAddress);
    EXPECT_EQ(result.threadState.rsp, address(10));
    EXPECT_EQ(result.threadState.rbp, kSavedFramePointer);
}

TEST_F(CompactUnwind, FramelessWithTheStackSizeInTheEncoding)
{
    // After push rbx; sub $32, rsp: rbx at SP + 32, the return address above.
    *slot(4) = 0x99;
    *slot(5) = kReturnAddress;
    BBXThreadContext result;
    // With rsp at slot 0, rbx is at slot 4 and the return address at slot 5. The caller's rsp is
    // therefore slot 6, 48 bytes up.
    ASSERT_TRUE(caller(thread(at("_frameless_small", 5), 0, 0x4242), &result));
    EXPECT_EQ(result.threadState.rip, kReturnAddress);
    EXPECT_EQ(result.threadState.rsp, address(6));
    EXPECT_EQ(result.threadState.rbp, 0x4242u); // rbx is not restored, rbp untouched
}

TEST_F(CompactUnwind, FramelessWithTheStackSizeReadFromItsInstruction)
{
    // After push rbx; sub $70000, rsp: the return address lies 70008 bytes up.
    const std::size_t words = (70000 + 8) / 8;
    *slot(words) = kReturnAddress;
    BBXThreadContext result;
    // words = 70008 / 8 = 8751, so the return address is read from slot 8751 and the caller's rsp
    // is slot 8752.
    ASSERT_TRUE(caller(thread(at("_frameless_large", 8), 0, 0x4242), &result));
    EXPECT_EQ(result.threadState.rip, kReturnAddress);
    EXPECT_EQ(result.threadState.rsp, address(words + 1));
}

TEST_F(CompactUnwind, EveryPcOfTheDwarfOnlyFunctionFollowsTheDumpsRows)
{
    // If the first row started after the function, PCs before it would match no row and use a
    // default-constructed one.
    const std::uint64_t start = dump_.symbols["_dwarf_only"];
    ASSERT_EQ(dump_.rows.front().location, start);
    // Covers 0x11 bytes, every PC of the function; LookupBoundaries shows that start + 0x11
    // already matches nothing.
    for (std::uint64_t pc = start; pc < start + 0x11; ++pc) {
        DumpRow row;
        // Rows are ascending, so the last row whose location is at or below pc is the one in
        // effect at pc.
        for (const DumpRow& r : dump_.rows) {
            if (r.location <= pc)
                row = r;
        }
        // rsp and rbp both at slot 8, so either CFA register gives the same base.
        const std::uintptr_t cfa = address(8) + row.cfaOffset;
        // Clears what earlier PCs wrote near slot 8, so a stale return address or saved rbp cannot
        // satisfy this PC's checks.
        std::fill(stack_.begin(), stack_.begin() + 16, 0);
        *reinterpret_cast<std::uint64_t*>(cfa - 8) = kReturnAddress;
        if (row.rbpSaved)
            *reinterpret_cast<std::uint64_t*>(cfa - 16) = kSavedFramePointer;
        BBXThreadContext result;
        ASSERT_TRUE(caller(thread(base_ + pc, 8, address(8)), &result)) << std::hex << pc;
        EXPECT_EQ(result.threadState.rip, kReturnAddress) << std::hex << pc;
        EXPECT_EQ(result.threadState.rsp, cfa) << std::hex << pc;
        // Without a saved rbp the caller keeps the frame's rbp, address(8). r12 becomes rcx's
        // marker only where the row shows reg12=reg2.
        EXPECT_EQ(result.threadState.rbp, row.rbpSaved ? kSavedFramePointer : address(8)) << std::hex << pc;
        EXPECT_EQ(result.threadState.r12, row.r12InRcx ? 0x1234u : 0x5678u) << std::hex << pc;
    }
}

TEST_F(CompactUnwind, LookupBoundaries)
{
    BBXCompactUnwindContext context;
    // The lookup context is bounded by the whole placed image, from base_ to its last byte.
    ASSERT_TRUE(BBXCompactUnwindInit(&context, base_ + dump_.unwindInfo, base_ + dump_.ehFrame, base_,
                                     base_ + image_.size()));
    BBXCompactUnwindResult result;
    // A PC at a function's end is the next function's first byte.
    ASSERT_TRUE(BBXCompactUnwindLookup(&context, at("_frameless_small"), &result));
    EXPECT_EQ(result.functionStart, at("_frameless_small"));
    EXPECT_EQ(result.encoding, 0x02060400u);
    // The byte just before a function belongs to the previous function, whose reported end equals
    // this function's start.
    ASSERT_TRUE(BBXCompactUnwindLookup(&context, at("_frameless_small") - 1, &result));
    EXPECT_EQ(result.encoding, 0x01010001u);
    EXPECT_EQ(result.functionEnd, at("_frameless_small"));
    ASSERT_TRUE(BBXCompactUnwindLookup(&context, at("_dwarf_only", 0x10), &result));
    EXPECT_EQ(result.encoding & kBBXCompactUnwindModeMask, kBBXCompactUnwindModeDwarf);
    // In DWARF mode the lookup reports the FDE's position in __eh_frame rather than register
    // rules; 0x18 is that position in this image.
    EXPECT_EQ(result.fdeOffset, 0x18u);
    // The last index entry only bounds: its offset matches nothing.
    EXPECT_FALSE(BBXCompactUnwindLookup(&context, at("_dwarf_only", 0x11), &result));
    EXPECT_FALSE(BBXCompactUnwindLookup(&context, base_ + 0x100, &result));
    // A header of another version is refused.
    std::vector<std::uint8_t> copy = image_;
    // The version lives in the first byte of __unwind_info. Only a copy is changed, so the placed
    // image_ is left intact.
    copy[dump_.unwindInfo] = 2;
    EXPECT_FALSE(BBXCompactUnwindInit(&context, reinterpret_cast<std::uintptr_t>(copy.data()) + dump_.unwindInfo, 0,
                                      reinterpret_cast<std::uintptr_t>(copy.data()),
                                      reinterpret_cast<std::uintptr_t>(copy.data()) + copy.size()));
}

TEST_F(CompactUnwind, ARegularPageFallsBackToTheFramePointer)
{
    // The patched copy is placed in place of image_, and the table keeps pointing at it until the
    // test ends.
    std::vector<std::uint8_t> patched = image_;
    patched[dump_.unwindInfo + 0x44] = 2; // the second-level page's kind
    place(patched);
    // In the frameless function the frame pointer is the caller's: the walk
    // takes the frame it points at, not the compact rules.
    *slot(4) = 0x99;
    *slot(5) = kReturnAddress;
    *slot(20) = 0;
    *slot(21) = kReturnAddress + 0x100;
    BBXThreadContext result;
    // rbp points at slot 20, a frame record holding saved rbp 0 and a return address. Getting slot
    // 21's value, not slot 5's, shows the walk followed the frame pointer and not the frameless
    // rule.
    ASSERT_TRUE(caller(thread(at("_frameless_small", 5), 0, address(20)), &result));
    EXPECT_EQ(result.threadState.rip, kReturnAddress + 0x100);
    // The fallback must also leave this message in the SDK log.
    EXPECT_NE(contexts_.sdkLog().find("Encountered a regular second-level page"), std::string::npos);
}

} // namespace
} // namespace kestrin::testing
