/*
 * Checks the lookup tables of the crash core. These cover signal numbering, names and exception
 * masks, Mach exception names and code names, and the conversion of a signal's siginfo into a Mach
 * exception with a repeat flag. They also cover the binary image table and the link-map walk. Each
 * image test gets fresh contexts from CoreTestContexts, whose SDK log collects errors and whose
 * directory holds the image record file. The image() helper builds a 0x1000-byte fake image whose
 * unwind-table addresses lie inside it.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "kits/crash/core/BBXBinaryImage.h"
#include "kits/crash/core/BBXFileReader.h"
#include "kits/crash/core/BBXMachException.h"
#include "kits/crash/core/BBXSignal.h"
#include "tests/kits/crash/core/CoreTestContexts.h"

namespace {

// Maps null to "(null)" so that a missing name can be compared as a string and is shown readably
// when a check fails.
std::string text(const char* value)
{
    return value ? value : "(null)";
}

// The reports keep their own numbering; the system's numbers differ for
// SIGBUS and SIGSYS.
TEST(BBXSignalTables, NamesCodeNamesAndExceptionMasksByReportedNumber)
{
    struct Row {
        int signal;
        int number;
        const char* name;
        const char* codeName;
        std::uint32_t mask;
    };
    // The rows follow the order in which the signals are installed, and each pairs a system signal
    // with its reported number. SIGBUS and SIGSEGV share mask 0x2, and SIGABRT and SIGSYS share
    // 0x400.
    const Row rows[] = {
        {SIGABRT, 6, "SIGABRT", "ABORT", 0x400}, {SIGBUS, 10, "SIGBUS", nullptr, 0x2},
        {SIGFPE, 8, "SIGFPE", nullptr, 0x8},     {SIGILL, 4, "SIGILL", nullptr, 0x4},
        {SIGSEGV, 11, "SIGSEGV", nullptr, 0x2},  {SIGSYS, 12, "SIGSYS", nullptr, 0x400},
        {SIGTRAP, 5, "SIGTRAP", nullptr, 0x40},
    };
    std::vector<int> enumerated;
    BBXSignalEnumerateHandledSignals(
        [](std::size_t index, int signal, void* data) {
            auto* list = static_cast<std::vector<int>*>(data);
            // Each index must equal the number of signals already seen, so the indices run from 0
            // with none skipped or repeated.
            EXPECT_EQ(index, list->size());
            list->push_back(signal);
        },
        &enumerated);
    ASSERT_EQ(enumerated.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(enumerated[i], row.signal) << "installation order";
        EXPECT_EQ(BBXSignalReportedNumber(row.signal), row.number);
        EXPECT_EQ(text(BBXSignalNameForNumber(row.number)), text(row.name));
        // With code 0, only SIGABRT has a code name; every other row expects null.
        EXPECT_EQ(text(BBXSignalCodeNameForNumber(row.number, 0)), text(row.codeName));
        EXPECT_EQ(BBXSignalMachExceptionMaskForNumber(row.number), row.mask);
    }
    // Numbers that name no handled signal, the system's SIGBUS (7) among them.
    for (const int number : {0, 3, 7, 9, 13, 31}) {
        EXPECT_EQ(text(BBXSignalNameForNumber(number)), "UNKNOWN") << number;
        EXPECT_EQ(BBXSignalMachExceptionMaskForNumber(number), 0u) << number;
    }
    // A signal that is not handled has the reported number 0.
    EXPECT_EQ(BBXSignalReportedNumber(SIGUSR1), 0);
}

TEST(BBXMachExceptionTables, NamesAndCodeNames)
{
    struct Row {
        std::int32_t type;
        std::uint64_t code;
        const char* name;
        const char* codeName;
    };
    // Type 1 maps codes 1 and 2 to named codes, while code 10 has none. Codes 0 and 9 of type 3,
    // and codes 8, 15 and 34 of type 6, also have no code name. Type 5 has no name at all.
    const Row rows[] = {
        {1, 1, "EXC_BAD_ACCESS", "KERN_INVALID_ADDRESS"},
        {1, 2, "EXC_BAD_ACCESS", "KERN_PROTECTION_FAILURE"},
        {1, 10, "EXC_BAD_ACCESS", nullptr},
        {2, 1, "EXC_BAD_INSTRUCTION", "EXC_I386_INVOP"},
        {3, 1, "EXC_ARITHMETIC", "EXC_I386_DIV"},
        {3, 8, "EXC_ARITHMETIC", "EXC_I386_SSEEXTERR"},
        {3, 9, "EXC_ARITHMETIC", nullptr},
        {3, 0, "EXC_ARITHMETIC", nullptr},
        {6, 0, "EXC_BREAKPOINT", "EXC_I386_DIVERR"},
        {6, 3, "EXC_BREAKPOINT", "EXC_I386_BPTFLT"},
        {6, 8, "EXC_BREAKPOINT", nullptr},
        {6, 15, "EXC_BREAKPOINT", nullptr},
        {6, 33, "EXC_BREAKPOINT", "EXC_I386_ENDPERR"},
        {6, 34, "EXC_BREAKPOINT", nullptr},
        {12, 1, "EXC_GUARD", nullptr},
        {5, 1, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + "/" + std::to_string(row.code));
        EXPECT_EQ(text(BBXMachExceptionName(row.type)), text(row.name));
        EXPECT_EQ(text(BBXMachExceptionCodeName(row.type, row.code)), text(row.codeName));
    }
}

// Which signals stand for a kernel-raised exception, and which come back by
// themselves once the handler returns.
TEST(BBXMachExceptionTables, FaultSignalsBecomeExceptions)
{
    struct Row {
        int signal;
        int code;
        bool exception;
        std::int32_t type;
        std::uint64_t first;
        bool repeats;
    };
    // Faults raised by the kernel become exceptions. The same signals sent with tkill or by a user
    // do not, and neither do SIGABRT or a seccomp SIGSYS. Of the faults, only the SIGTRAP rows do
    // not repeat by themselves.
    const Row rows[] = {
        {SIGSEGV, SEGV_MAPERR, true, 1, 1, true},   {SIGSEGV, SEGV_ACCERR, true, 1, 2, true},
        {SIGSEGV, SI_KERNEL, true, 1, 13, true},    {SIGBUS, BUS_ADRERR, true, 1, 10, true},
        {SIGILL, ILL_ILLOPN, true, 2, 1, true},     {SIGFPE, FPE_INTDIV, true, 3, 1, true},
        {SIGFPE, FPE_FLTDIV, true, 3, 8, true},     {SIGTRAP, SI_KERNEL, true, 6, 3, false},
        {SIGTRAP, TRAP_TRACE, true, 6, 1, false},   {SIGSEGV, SI_TKILL, false, 0, 0, false},
        {SIGSEGV, SI_USER, false, 0, 0, false},     {SIGABRT, SI_TKILL, false, 0, 0, false},
        {SIGSYS, 1 /* SYS_SECCOMP */, false, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.signal) + "/" + std::to_string(row.code));
        siginfo_t info;
        // The siginfo is zeroed and only the signal, code and fault address are set, so nothing
        // else can affect the result.
        std::memset(&info, 0, sizeof info);
        info.si_signo = row.signal;
        info.si_code = row.code;
        // The fault address becomes the second exception code, so the checks below expect 0x1234
        // there.
        info.si_addr = reinterpret_cast<void*>(0x1234);
        std::int32_t type = 0;
        std::uint64_t codes[2] = {};
        std::uint32_t count = 0;
        ASSERT_EQ(BBXMachExceptionFromSignal(row.signal, &info, &type, codes, &count), row.exception);
        if (row.exception) {
            EXPECT_EQ(type, row.type);
            EXPECT_EQ(count, 2u);
            EXPECT_EQ(codes[0], row.first);
            EXPECT_EQ(codes[1], 0x1234u);
            // Every type produced must have its bit set in the base exception mask.
            EXPECT_NE(kBBXMachExceptionBaseMask & (1u << type), 0u);
        }
        EXPECT_EQ(BBXSignalRepeatsByItself(row.signal, &info), row.repeats);
    }
    // A null siginfo is never treated as a repeating fault.
    EXPECT_FALSE(BBXSignalRepeatsByItself(SIGSEGV, nullptr));
}

// The image covers [header, header + 0x1000); the two unwind-table addresses sit 0x100 and 0x200
// inside it.
os::process::ImageFacts image(std::uint64_t header)
{
    os::process::ImageFacts facts;
    facts.header = header;
    facts.size = 0x1000;
    facts.ehFrameHeader = header + 0x100;
    facts.ehFrame = header + 0x200;
    return facts;
}

// An unloaded image keeps its slot (its base stays, it matches nothing), so
// loading it again takes a fresh one; after 512 slots nothing more is tracked.
TEST(BBXBinaryImageTable, ReloadsTakeFreshSlotsUntilTheTableIsFull)
{
    kestrin::testing::CoreTestContexts contexts;
    const std::uint64_t first = 0x10000000;
    // The first loaded image takes slot 0, and lookups match addresses within its size.
    EXPECT_EQ(BBXBinaryImageStoreNode(image(first), true), 0);
    BBXBinaryImageTableEntry found{};
    ASSERT_TRUE(BBXBinaryImageSafeFindImageForAddress(first + 0x10, &found));
    EXPECT_EQ(found.base.load(), first);
    EXPECT_TRUE(BBXBinaryImageIsValidNode(&found));
    // Unloading returns the same slot, after which the address no longer matches anything.
    EXPECT_EQ(BBXBinaryImageStoreNode(image(first), false), 0);
    EXPECT_FALSE(BBXBinaryImageSafeFindImageForAddress(first + 0x10, &found));
    // The unloaded slot keeps its base, so the reload at the next line takes slot 1.
    EXPECT_EQ(contexts.writable().binaryImages[0].base.load(), first) << "the slot is not reused";
    EXPECT_EQ(BBXBinaryImageStoreNode(image(first), true), 1);
    ASSERT_TRUE(BBXBinaryImageSafeFindImageForAddress(first + 0xfff, &found));
    // The range excludes its end: 0xfff past the header matches and 0x1000 does not.
    EXPECT_FALSE(BBXBinaryImageSafeFindImageForAddress(first + 0x1000, &found));

    // These headers are 0x10000 apart, wider than each 0x1000 image, so no two ranges overlap.
    for (int slot = 2; slot < static_cast<int>(kBBXBinaryImageTableSize); ++slot)
        ASSERT_EQ(BBXBinaryImageStoreNode(image(first + 0x10000 * static_cast<std::uint64_t>(slot)), true), slot);
    // When the table is full, a load returns -1 and logs an error.
    EXPECT_EQ(BBXBinaryImageStoreNode(image(0x90000000), true), -1);
    EXPECT_NE(contexts.sdkLog().find("Error: Unable to track a loaded node"), std::string::npos);
    // An unload of an image the table does not hold also returns -1 and logs its own error.
    EXPECT_EQ(BBXBinaryImageStoreNode(image(0x90000000), false), -1);
    EXPECT_NE(contexts.sdkLog().find("Error: Unable to track a unloaded node"), std::string::npos);
}

// The crash-time walk of the link map writes what changed since the table
// was filled: at first every loaded image, then, with all of them known (and
// passed over without reading their headers), only the one the table holds
// that the loader no longer lists.
TEST(BBXBinaryImageTable, TheLinkMapWalkWritesOnlyWhatChanged)
{
    kestrin::testing::CoreTestContexts contexts;
    const std::string path = (contexts.directory() / "binary_images.bbxrecord").string();
    // The read-only context keeps the path's C string, so the local string must outlive both
    // syncs.
    contexts.readOnly().binaryImagePath = path.c_str();
    // Collects the value under the given key from every dictionary section in the record file.
    const auto sectionsNamed = [&](const char* name) {
        std::vector<os::Value> found;
        if (const auto sections = BBXFileReadSections(path.c_str(), false)) {
            for (const os::Value& section : *sections)
                if (section.isDictionary() && !section[name].isNull())
                    found.push_back(section[name]);
        }
        return found;
    };
    // The first walk writes a load section for each image the loader lists; this process has more
    // than three.
    BBXBinaryImageSyncWithLinkMap();
    const std::size_t loaded = sectionsNamed("load").size();
    EXPECT_GT(loaded, 3u);
    EXPECT_TRUE(sectionsNamed("unload").empty());

    const std::uint64_t gone = 0x10000000;
    // This image is in the table but not in the loader's list, so the next walk treats it as gone.
    ASSERT_GE(BBXBinaryImageStoreNode(image(gone), true), 0);
    BBXBinaryImageSyncWithLinkMap();
    // The images already written are not written again; the only new section is one unload
    // carrying the fake base.
    EXPECT_EQ(sectionsNamed("load").size(), loaded);
    const std::vector<os::Value> unloaded = sectionsNamed("unload");
    ASSERT_EQ(unloaded.size(), 1u);
    EXPECT_EQ(unloaded[0]["base"].intValue(), static_cast<std::int64_t>(gone));
}

} // namespace
