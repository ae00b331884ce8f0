#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <sys/resource.h>

#include "kits/crash/core/BBXFileReader.h"
#include "kits/crash/core/BBXHex.h"
#include "tests/kits/crash/core/CoreTestContexts.h"

namespace {

using kestrin::testing::CoreTestContexts;

class BBXFileReaderTest : public ::testing::Test {
protected:
    std::string write(const std::string& bytes)
    {
        const std::string path = (contexts.directory() / "record.bbxrecord").string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    CoreTestContexts contexts;
};

// One bad line costs only itself: empty lines, a torn line, raw bytes that
// are not UTF-8 (as an older writer left them), a line that is no object;
// the unterminated last line still counts, and the file is kept even with
// delete-if-unreadable set.
TEST_F(BBXFileReaderTest, SkipsOnlyTheLinesThatDoNotParse)
{
    const std::string path = write("{\"identity\":{\"session_id\":\"a\"}}\n"
                                   "\n"
                                   "{\"threads\":[{\"registers\":{\"rax\":1}\n"
                                   "{\"thread_names\":[\"bad \xff name\"]}\n"
                                   "[1,2]\n"
                                   "{\"host\":{\"platform\":\"mac\"}}\n"
                                   "\n"
                                   "{\"executable\":{\"size\":42}}");
    const auto sections = BBXFileReadSections(path.c_str(), true);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 3u);
    EXPECT_EQ((*sections)[0]["identity"]["session_id"].stringValue(), "a");
    EXPECT_EQ((*sections)[1]["host"]["platform"].stringValue(), "mac");
    EXPECT_EQ((*sections)[2]["executable"]["size"].integerValue(), 42);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(BBXFileReaderTest, FilterReplacesOrDropsLines)
{
    const std::string path = write("{\"kv\":{\"key\":\"61\"}}\n{\"log\":{}}\n{\"kv\":{\"key\":\"62\"}}\n");
    const auto keys = BBXFileReadSections(path.c_str(), false, [](const os::Value& line) -> std::optional<os::Value> {
        if (line["kv"].isNull())
            return std::nullopt;
        return line["kv"]["key"];
    });
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].stringValue(), "61");
    EXPECT_EQ((*keys)[1].stringValue(), "62");
}

TEST_F(BBXFileReaderTest, UnreadableFilesGiveNothing)
{
    EXPECT_FALSE(BBXFileReadSections(nullptr, true));
    const std::string missing = (contexts.directory() / "missing.bbxrecord").string();
    EXPECT_FALSE(BBXFileReadSections(missing.c_str(), true));
    // A folder is no record file; it is not removed either.
    EXPECT_FALSE(BBXFileReadSections(contexts.directory().c_str(), true));
    EXPECT_TRUE(std::filesystem::is_directory(contexts.directory()));
    const auto empty = BBXFileReadSections(write("").c_str(), true);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_NE(contexts.sdkLog().find("] Unable to read file " + missing + "\n"), std::string::npos);
    EXPECT_NE(contexts.sdkLog().find("ERROR [BBXFileReadSections:"), std::string::npos);
}

// Out of descriptors, no file can be read; the record is kept for later.
TEST_F(BBXFileReaderTest, KeepsARecordThatOnlyAShortageKeptFromBeingRead)
{
    const std::string path = write("{\"signal\":{\"number\":11}}\n");
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto starved = BBXFileReadSections(path.c_str(), true);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(starved);
    const auto sections = BBXFileReadSections(path.c_str(), true);
    ASSERT_TRUE(sections);
    EXPECT_EQ(sections->size(), 1u);
}

// A file far larger than any record (sparse here, so it costs no disk) is
// read only up to the cap, whole lines of it; nothing of its size is
// reserved up front, and the file is left alone.
TEST_F(BBXFileReaderTest, ReadsOnlyTheFirstBytesOfAnOversizedFile)
{
    const std::string line = "{\"identity\":{\"session_id\":\"a\"}}\n";
    const std::string path = write(line + "{\"log\":{\"torn\":\"");
    std::filesystem::resize_file(path, std::uintmax_t{64} << 30);
    const auto sections = BBXFileReadSections(path.c_str(), true);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 1u);
    EXPECT_EQ((*sections)[0]["identity"]["session_id"].stringValue(), "a");
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_NE(contexts.sdkLog().find("] Read only the first 33554432 bytes of " + path + "\n"), std::string::npos);

    // A file of exactly the cap is read whole, its last line included.
    std::string full(kBBXFileReadSectionsMaximumSize - line.size(), ' ');
    full.back() = '\n';
    const auto exact = BBXFileReadSections(write(full + line).c_str(), false);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 1u);
}

// Whatever a filter throws stays inside: callers treat the reader as
// non-throwing, and the file is kept.
TEST_F(BBXFileReaderTest, AThrowingFilterGivesNothingAndKeepsTheFile)
{
    const std::string path = write("{\"kv\":{\"key\":\"61\"}}\n");
    const auto sections = BBXFileReadSections(path.c_str(), true, [](const os::Value&) -> std::optional<os::Value> {
        throw std::runtime_error("filter failed");
    });
    EXPECT_FALSE(sections);
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(BBXHex, DecodesPairsUpToTheFirstBadOne)
{
    const std::pair<const char*, const char*> cases[] = {
        {"6869", "hi"}, {"686", "h"}, {"68zz69", "h"}, {"", ""}, {"6", ""}, {"4A4b", "JK"}, {"e282ac", "\xe2\x82\xac"},
    };
    for (const auto& [hex, text] : cases)
        EXPECT_EQ(BBXFileHexDecodeString(hex), text) << hex;
    EXPECT_EQ(BBXFileHexEncodeString("\xe2\x82\xac!"), "e282ac21");
    EXPECT_EQ(BBXFileHexEncodeString(nullptr), "");
    EXPECT_EQ(BBXNSDataToHexString({0x00, 0xff, 0x10}), "00ff10");
    EXPECT_EQ(BBXFileHexDecodeString(BBXFileHexEncodeString("round trip")), "round trip");
}

TEST(BBXHex, DigitValuesAndZeroFilledEncoding)
{
    EXPECT_EQ(BBXHexDigitValue('0'), 0);
    EXPECT_EQ(BBXHexDigitValue('9'), 9);
    EXPECT_EQ(BBXHexDigitValue('a'), 10);
    EXPECT_EQ(BBXHexDigitValue('F'), 15);
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'})
        EXPECT_EQ(BBXHexDigitValue(c), 255) << int(c);
    char out[8];
    std::fill(std::begin(out), std::end(out), 'x');
    BBXHexEncodeBytes("\x01\xab", 2, out);
    EXPECT_STREQ(out, "01ab");
}

} // namespace
