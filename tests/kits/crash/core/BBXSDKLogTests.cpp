/*
 * Checks BBXSDKLogFormat's own printf-like walker, then checks that BBX_LOG writes whole lines to
 * sdk.log, using CoreTestContexts to point the logger at a fresh folder.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kits/crash/core/BBXSDKLog.h"
#include "tests/kits/crash/core/CoreTestContexts.h"

namespace {

using kestrin::testing::CoreTestContexts;

template <class... Arguments>
std::string formatted(const char* format, Arguments... arguments)
{
    char buffer[256];
    // The length is clamped to the buffer size, so a returned length above 256 never makes the
    // string read past the buffer.
    const std::size_t length = BBXSDKLogFormat(buffer, sizeof buffer, format, arguments...);
    return std::string(buffer, std::min(length, sizeof buffer));
}

TEST(BBXSDKLogFormat, WalksTheFormatWithoutALibrary)
{
    EXPECT_EQ(formatted("[%s:%d]", "fn", 12), "[fn:12]");
    EXPECT_EQ(formatted("%s", static_cast<const char*>(nullptr)), "(null)");
    // A pointer into the lowest page prints as "(null)", just as nullptr does.
    EXPECT_EQ(formatted("%s", reinterpret_cast<const char*>(8)), "(null)");
    // INT32_MIN prints in full, and %u takes a value above INT32_MAX without turning it negative.
    EXPECT_EQ(formatted("%d %d %u", -5, INT32_MIN, 4000000000u), "-5 -2147483648 4000000000");
    EXPECT_EQ(formatted("%x %x", 255u, 0u), "ff 0");
    EXPECT_EQ(formatted("%p", reinterpret_cast<void*>(0x7fff1234abcdULL)), "0x7fff1234abcd");
    // A length modifier is no conversion: "%z" prints, "u" is text, and the
    // argument is left for the next conversion.
    EXPECT_EQ(formatted("total: %zu K, then %d", 7), "total: %zu K, then 7");
    // "%%" is copied through as two characters, and a trailing lone "%" is printed as it is.
    EXPECT_EQ(formatted("100%% done %"), "100%% done %");
}

// Each message goes out whole, so messages of many threads never mix within
// a line, however long they are.
TEST(BBXSDKLog, WritesEachMessageWhole)
{
    CoreTestContexts contexts;
    const std::string longText(1500, 'L');
    // BBX_LOG fills the leading %s:%d with the calling function and line itself, so the caller's
    // text lands in the third conversion.
    BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] %s\n", longText.c_str());

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // As long as a message with a full path in it.
            const std::string text(4200, static_cast<char>('a' + t));
            // Eight threads each log 100 lines, giving the 800 lines counted below.
            for (int i = 0; i < 100; ++i)
                BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] %s\n", text.c_str());
        });
    }
    for (std::thread& thread : threads)
        thread.join();

    std::istringstream lines(contexts.sdkLog());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line.rfind("INFO  [TestBody:", 0), 0u);
    EXPECT_EQ(line.substr(line.size() - longText.size()), longText);
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Inside a lambda the function name the macro supplies is "operator()".
        ASSERT_EQ(line.rfind("WARN  [operator():", 0), 0u) << line;
        const std::string text = line.substr(line.find("] ") + 2);
        ASSERT_EQ(text.size(), 4200u);
        // Each line must hold a single letter, so no other thread's bytes were spliced into it.
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    }
    EXPECT_EQ(count, 800);
}

TEST(BBXSDKLog, HonoursTheMinimumLevelAndNeedsBothContexts)
{
    BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] before any context\n");
    CoreTestContexts contexts;
    // With Warn as the minimum, the Debug and Info lines below are dropped.
    contexts.writable().minimumLogLevel = BBXSDKLogLevelWarn;
    BBX_LOG(BBXSDKLogLevelDebug, "DEBUG [%s:%d] dropped\n");
    BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] dropped\n");
    BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] kept %d\n", 1);
    BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] kept %d\n", 2);
    const std::string log = contexts.sdkLog();
    EXPECT_EQ(log.find("dropped"), std::string::npos);
    // The kept lines appear in call order with nothing between them.
    EXPECT_NE(log.find("] kept 1\nERROR ["), std::string::npos) << log;
    EXPECT_NE(log.find("] kept 2\n"), std::string::npos);

    // Without a log path nothing is written, so the file stays byte for byte the same.
    contexts.readOnly().logPath = nullptr;
    BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] no path\n");
    EXPECT_EQ(contexts.sdkLog(), log);
}

} // namespace
