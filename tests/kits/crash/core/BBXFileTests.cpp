#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>

#include <unistd.h>

#include "kits/crash/core/BBXFile.h"
#include "kits/crash/core/BBXFileReader.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "tests/kits/crash/core/CoreTestContexts.h"

namespace {

using kestrin::testing::CoreTestContexts;
using kestrin::testing::fileContents;

class BBXFileTest : public ::testing::Test {
protected:
    std::string pathOf(const char* name) const { return (contexts.directory() / name).string(); }
    CoreTestContexts contexts;
};

// Every writer in one line: commas only between siblings at every depth,
// none after an opening or before a closing bracket, null for null strings
// (and for pointers below 4096, which the core never follows),
// "" for an empty hex string, one newline at the end.
TEST_F(BBXFileTest, WritesNestedSectionsWithCommasOnlyBetweenSiblings)
{
    const std::string path = pathOf("nested.bbxrecord");
    BBXFile file;
    ASSERT_TRUE(BBXFileInitWithPath(&file, path.c_str(), false));
    BBXFileWriteSectionStart(&file, "outer");
    BBXFileWriteHashStart(&file);
    BBXFileWriteHashEntryUint64(&file, "max", std::numeric_limits<std::uint64_t>::max());
    BBXFileWriteHashEntryInt64(&file, "min", std::numeric_limits<std::int64_t>::min());
    BBXFileWriteHashEntryInt64(&file, "zero", 0);
    BBXFileWriteHashEntryString(&file, "none", nullptr);
    BBXFileWriteHashEntryString(&file, "low", reinterpret_cast<const char*>(16));
    BBXFileWriteHashEntryHexEncodedString(&file, "empty", "");
    BBXFileWriteHashEntryHexEncodedString(&file, "hex", "hi");
    BBXFileWriteHashEntryBoolean(&file, "yes", true);
    BBXFileWriteHashEntryNSString(&file, "nil", std::nullopt);
    BBXFileWriteHashEntryNSStringUnlessNilOrEmpty(&file, "skipped", "");
    BBXFileWriteHashEntryNSStringUnlessNilOrEmpty(&file, "skipped", std::nullopt);
    BBXFileWriteHashKey(&file, "list");
    BBXFileWriteArrayStart(&file);
    BBXFileWriteArrayEntryUint64(&file, 1);
    BBXFileWriteArrayEntryString(&file, "a longer string value");
    BBXFileWriteArrayEntryHexEncodedString(&file, nullptr);
    BBXFileWriteArrayEntryString(&file, reinterpret_cast<const char*>(4095));
    BBXFileWriteHashStart(&file);
    BBXFileWriteHashEntryUint64(&file, "k", 2);
    BBXFileWriteHashEnd(&file);
    BBXFileWriteArrayStart(&file);
    BBXFileWriteArrayEnd(&file);
    BBXFileWriteArrayStart(&file);
    BBXFileWriteArrayEntryUint64(&file, 3);
    BBXFileWriteArrayEntryUint64(&file, 4);
    BBXFileWriteArrayEnd(&file);
    BBXFileWriteArrayEnd(&file);
    BBXFileWriteHashEntryBoolean(&file, "no", false);
    BBXFileWriteHashEnd(&file);
    BBXFileWriteSectionEnd(&file);
    // A second section on the next line starts without a comma.
    BBXFileWriteSectionStart(&file, "second");
    BBXFileWriteArrayStart(&file);
    BBXFileWriteArrayEnd(&file);
    BBXFileWriteSectionEnd(&file);
    ASSERT_TRUE(BBXFileClose(&file));
    EXPECT_EQ(file.fd, -1);

    EXPECT_EQ(fileContents(path),
              "{\"outer\":{\"max\":18446744073709551615,\"min\":-9223372036854775808,\"zero\":0,\"none\":null,"
              "\"low\":null,\"empty\":\"\",\"hex\":\"6869\",\"yes\":true,\"nil\":null,"
              "\"list\":[1,\"a longer string value\",null,null,{\"k\":2},[],[3,4]],\"no\":false}}\n"
              "{\"second\":[]}\n");
}

// Text that would break its line (quotes, backslashes, control characters,
// bytes that are not UTF-8) is escaped as JSON, losing no byte; everything else, short or
// long, ASCII or not, is written exactly as given.
TEST_F(BBXFileTest, EscapesOnlyWhatJsonCannotCarry)
{
    struct Case {
        std::string value;
        std::string written;
        std::string readBack;
    };
    const Case cases[] = {
        {"main", "\"main\"", "main"},
        {"com.vorlane.blackbox.mac.logging", "\"com.vorlane.blackbox.mac.logging\"",
         "com.vorlane.blackbox.mac.logging"},
        {"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x93\xb7", "\"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x93\xb7\"",
         "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x93\xb7"},
        {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
        {"C:\\path", "\"C:\\\\path\"", "C:\\path"},
        {"two\nlines\r\tend", "\"two\\nlines\\r\\tend\"", "two\nlines\r\tend"},
        {"bell\x07", "\"bell\\u0007\"", "bell\x07"},
        // Bytes outside UTF-8 keep their values as code points (Latin-1).
        {"/opt/caf\xe9/lib.so", "\"/opt/caf\\u00e9/lib.so\"", "/opt/caf\xc3\xa9/lib.so"},
        {"bad \xff byte", "\"bad \\u00ff byte\"", "bad \xc3\xbf byte"},
        {"cut \xe2\x82", "\"cut \\u00e2\\u0082\"", "cut \xc3\xa2\xc2\x82"},
        {"overlong \xc0\xaf", "\"overlong \\u00c0\\u00af\"", "overlong \xc3\x80\xc2\xaf"},
        {"surrogate \xed\xa0\x80", "\"surrogate \\u00ed\\u00a0\\u0080\"",
         "surrogate \xc3\xad\xc2\xa0\xc2\x80"},
        {std::string(200, '"'), "\"" + [] {
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += "\\\"";
             return s;
         }() + "\"",
         std::string(200, '"')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string path = pathOf("escape.bbxrecord");
        std::filesystem::remove(path);
        BBXFile file;
        ASSERT_TRUE(BBXFileInitWithPath(&file, path.c_str(), false));
        BBXFileWriteSectionStart(&file, "thread_names");
        BBXFileWriteArrayStart(&file);
        BBXFileWriteArrayEntryString(&file, c.value.c_str());
        BBXFileWriteArrayEnd(&file);
        BBXFileWriteSectionEnd(&file);
        BBXFileWriteSectionStart(&file, "load");
        BBXFileWriteHashStart(&file);
        BBXFileWriteHashEntryNSString(&file, c.value.c_str(), c.value);
        BBXFileWriteHashEnd(&file);
        BBXFileWriteSectionEnd(&file);
        ASSERT_TRUE(BBXFileClose(&file));

        EXPECT_EQ(fileContents(path), "{\"thread_names\":[" + c.written + "]}\n{\"load\":{" + c.written + ":"
                                          + c.written + "}}\n");
        const auto sections = BBXFileReadSections(path.c_str(), true);
        ASSERT_TRUE(sections);
        ASSERT_EQ(sections->size(), 2u);
        EXPECT_EQ((*sections)[0]["thread_names"][0].stringValue(), c.readBack);
        EXPECT_EQ((*sections)[1]["load"][c.readBack].stringValue(), c.readBack);
    }
}

// The buffer holds at most 999 bytes: 999 stay buffered until close; 1000
// write 999 at once and keep one.
TEST_F(BBXFileTest, BufferedWritesFlushAtTheThousandthByte)
{
    struct Case {
        std::size_t length;
        std::uintmax_t onDiskBeforeClose;
    };
    for (const Case c : {Case{998, 0}, Case{999, 0}, Case{1000, 999}, Case{2500, 2 * 999}}) {
        SCOPED_TRACE(c.length);
        const std::string path = pathOf("buffered.bbxrecord");
        std::filesystem::remove(path);
        BBXFile file;
        ASSERT_TRUE(BBXFileInitWithPath(&file, path.c_str(), true));
        const std::string bytes(c.length, 'b');
        EXPECT_TRUE(BBXFileWriteRaw(&file, bytes.data(), bytes.size()));
        EXPECT_EQ(std::filesystem::file_size(path), c.onDiskBeforeClose);
        EXPECT_EQ(file.bufferFill, c.length - c.onDiskBeforeClose);
        std::uint64_t written = 0;
        ASSERT_TRUE(BBXFileCloseWithOffset(&file, &written));
        EXPECT_EQ(written, c.length);
        EXPECT_EQ(fileContents(path), bytes);
    }
}

// A crash record holds its bytes and its thread's messages until a section
// ends, then writes both; a section longer than the record buffer goes out as
// the buffer fills. The bytes are those of an unbuffered file. A second crash
// record opened meanwhile keeps to its own buffer, and the claim ends with
// the first one's close. Another thread's messages are never held.
TEST_F(BBXFileTest, ACrashRecordWritesWholeSectionsAndItsThreadsMessagesAtTheirEnd)
{
    // A "threads" section after its start, with `entries` frames.
    const auto finishThreads = [](BBXFile* file, std::size_t entries, const std::string& midwayPath) {
        BBXFileWriteArrayStart(file);
        BBXFileWriteHashStart(file);
        BBXFileWriteHashKey(file, "stacktrace");
        BBXFileWriteArrayStart(file);
        for (std::size_t i = 0; i < entries; ++i)
            BBXFileWriteArrayEntryUint64(file, 0x7f0000001000 + i);
        const std::uintmax_t midway = midwayPath.empty() ? 0 : std::filesystem::file_size(midwayPath);
        BBXFileWriteArrayEnd(file);
        BBXFileWriteHashEntryBoolean(file, "crashed", true);
        BBXFileWriteHashEnd(file);
        BBXFileWriteArrayEnd(file);
        BBXFileWriteSectionEnd(file);
        return midway;
    };
    const std::string plainPath = pathOf("plain.bbxrecord");
    BBXFile plain;
    ASSERT_TRUE(BBXFileInitWithPath(&plain, plainPath.c_str(), false));
    for (std::size_t entries : {3, 20000}) {
        BBXFileWriteSectionStart(&plain, "threads");
        finishThreads(&plain, entries, "");
    }
    ASSERT_TRUE(BBXFileClose(&plain));
    const std::string expected = fileContents(plainPath);
    const std::size_t firstLine = expected.find('\n') + 1;

    const std::string path = pathOf("crash.bbxrecord");
    BBXFile file;
    ASSERT_TRUE(BBXFileInitCrashRecord(&file, path.c_str()));
    EXPECT_EQ(file.holdsCrashBuffers, 1);
    BBXFileWriteSectionStart(&file, "threads");
    BBXSDKLog(BBXSDKLogLevelWarn, "held message\n");
    std::thread([] { BBXSDKLog(BBXSDKLogLevelWarn, "other thread\n"); }).join();
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(contexts.sdkLog(), "other thread\n");

    const std::string secondPath = pathOf("second.bbxrecord");
    BBXFile second;
    ASSERT_TRUE(BBXFileInitCrashRecord(&second, secondPath.c_str()));
    EXPECT_EQ(second.holdsCrashBuffers, 0) << "the buffers belong to the first record";
    BBXFileWriteSectionStart(&second, "storage");
    BBXFileWriteHashStart(&second);
    BBXFileWriteHashEnd(&second);
    BBXFileWriteSectionEnd(&second);
    EXPECT_EQ(fileContents(secondPath), "{\"storage\":{}}\n");
    ASSERT_TRUE(BBXFileClose(&second));
    EXPECT_EQ(contexts.writable().writeBuffers.claimed, 1u);

    finishThreads(&file, 3, "");
    EXPECT_EQ(fileContents(path), expected.substr(0, firstLine));
    EXPECT_EQ(contexts.sdkLog(), "other thread\nheld message\n");

    BBXFileWriteSectionStart(&file, "threads");
    const std::uintmax_t midway = finishThreads(&file, 20000, path) - firstLine;
    EXPECT_GT(midway, 0u) << "a full buffer goes out inside the section";
    EXPECT_EQ(midway % (kBBXCrashRecordBufferSize - 1), 0u);
    EXPECT_EQ(fileContents(path), expected);
    std::uint64_t written = 0;
    ASSERT_TRUE(BBXFileCloseWithOffset(&file, &written));
    EXPECT_EQ(written, expected.size());
    EXPECT_EQ(contexts.writable().writeBuffers.claimed, 0u);

    // Released: messages go out at once again, and the next record holds
    // the buffers.
    BBXSDKLog(BBXSDKLogLevelWarn, "after\n");
    EXPECT_EQ(contexts.sdkLog(), "other thread\nheld message\nafter\n");
    ASSERT_TRUE(BBXFileInitCrashRecord(&file, path.c_str()));
    EXPECT_EQ(file.holdsCrashBuffers, 1);
    ASSERT_TRUE(BBXFileClose(&file));
}

// Append mode counts the bytes already there; truncating mode starts over.
TEST_F(BBXFileTest, BytesWrittenIncludeTheSizeAtOpen)
{
    const std::string path = pathOf("append.bbxrecord");
    for (int round = 0; round < 2; ++round) {
        BBXFile file;
        ASSERT_TRUE(BBXFileInitWithPath(&file, path.c_str(), round == 1));
        BBXFileWriteRaw(&file, "12345", 5);
        std::uint64_t written = 0;
        ASSERT_TRUE(BBXFileCloseWithOffset(&file, &written));
        EXPECT_EQ(written, 5u * (round + 1));
    }
    BBXFile file;
    ASSERT_TRUE(BBXFileInitWithPathMode(&file, path.c_str(), false, false));
    EXPECT_EQ(file.bytesWritten, 0u);
    ASSERT_TRUE(BBXFileClose(&file));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(BBXFileTest, OpenFailuresAreReportedAndLogged)
{
    BBXFile file;
    EXPECT_FALSE(BBXFileInitWithPath(nullptr, pathOf("x").c_str(), false));
    EXPECT_FALSE(BBXFileInitWithPath(&file, pathOf("missing/x.bbxrecord").c_str(), false));
    EXPECT_FALSE(BBXFileInitWithPath(&file, nullptr, false));
    EXPECT_FALSE(BBXFileIsOpen(&file));
    EXPECT_FALSE(BBXFileIsOpen(nullptr));
    EXPECT_FALSE(BBXFileClose(&file));
    // Writers on a closed file write nothing and do not crash.
    BBXFileWriteHashEntryUint64(&file, "k", 1);

    // A failed close still forgets the descriptor, which is gone either way.
    ASSERT_TRUE(BBXFileInitWithPath(&file, pathOf("closed.bbxrecord").c_str(), false));
    ::close(file.fd);
    EXPECT_FALSE(BBXFileClose(&file));
    EXPECT_EQ(file.fd, -1);
    const std::string log = contexts.sdkLog();
    EXPECT_NE(log.find("WARN  [BBXFileInitWithPathMode:"), std::string::npos) << log;
    EXPECT_NE(log.find("] Error: file is null\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Error: Unable to open file " + pathOf("missing/x.bbxrecord") + "\n"), std::string::npos);
    EXPECT_NE(log.find("] Error: file descriptor invalid\n"), std::string::npos);
    EXPECT_NE(log.find("] Error: Unable to close file "), std::string::npos);
}

// The tail still in the buffer is part of the record: when it cannot be
// written, close says so (and still releases the descriptor).
TEST_F(BBXFileTest, CloseFailsWhenTheLastFlushFails)
{
    BBXFile file;
    ASSERT_TRUE(BBXFileInitWithPath(&file, "/dev/full", true));
    EXPECT_TRUE(BBXFileWriteRaw(&file, "tail", 4)) << "only buffered so far";
    std::uint64_t written = 99;
    EXPECT_FALSE(BBXFileCloseWithOffset(&file, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(file.fd, -1);
    EXPECT_NE(contexts.sdkLog().find("] Failed to write: "), std::string::npos);
}

// Every operation takes a pointer below 4096 for what it is, never touching
// it: the crash path may hand over whatever a corrupted caller had.
TEST_F(BBXFileTest, WritersRefuseAFilePointerBelowTheFirstPage)
{
    for (std::uintptr_t address : {std::uintptr_t{0}, std::uintptr_t{8}, std::uintptr_t{4095}}) {
        SCOPED_TRACE(address);
        auto* file = reinterpret_cast<BBXFile*>(address);
        EXPECT_FALSE(BBXFileIsOpen(file));
        EXPECT_FALSE(BBXFileWriteRaw(file, "x", 1));
        EXPECT_TRUE(BBXFileFlush(file));
        BBXFileWriteSectionStart(file, "s");
        BBXFileWriteHashStart(file);
        BBXFileWriteHashKey(file, "k");
        BBXFileWriteHashEntryUint64(file, "u", 1);
        BBXFileWriteHashEntryInt64(file, "i", -1);
        BBXFileWriteHashEntryString(file, "s", "v");
        BBXFileWriteHashEntryNSString(file, "n", std::string_view("v"));
        BBXFileWriteHashEntryNSStringUnlessNilOrEmpty(file, "n", std::string_view("v"));
        BBXFileWriteHashEntryHexEncodedString(file, "h", "v");
        BBXFileWriteHashEntryBoolean(file, "b", true);
        BBXFileWriteArrayStart(file);
        BBXFileWriteArrayEntryUint64(file, 1);
        BBXFileWriteArrayEntryString(file, "v");
        BBXFileWriteArrayEntryHexEncodedString(file, "v");
        BBXFileWriteArrayEnd(file);
        BBXFileWriteHashEnd(file);
        BBXFileWriteSectionEnd(file);
        EXPECT_FALSE(BBXFileClose(file));
    }
}

} // namespace
