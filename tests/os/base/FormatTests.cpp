/*
 * Checks os::format against a table of printf-style directives, against snprintf over a grid of
 * flags, widths and precisions, and against patterns that must stay bounded however large or
 * malformed they are. It then checks os::log, which hands each message to a replaceable sink and
 * also writes a stamped line to standard error. StandardErrorCapture redirects descriptor 2 into a
 * temporary file for one scope. splitLines and logLinePattern then take that text apart line by
 * line. The log tests rely on LogCapture installing its own sink and putting the previous one back
 * when it leaves scope.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

using os::Value;

namespace {

// One table row: the pattern, the Values given as its arguments, and the exact string format must
// return.
struct FormatCase {
    const char* pattern;
    std::vector<Value> args;
    const char* expected;
};

} // namespace

TEST(Format, Directives)
{
    // A few rows worth tracing: -1 under %u prints at 32 bits (4294967295) but under %lu at 64
    // bits, and %hhd of 257 keeps only the low byte, giving 1. A directive with no argument left
    // prints (null) for %@ and zero for numbers. Text arguments to %d are read up to the first
    // non-digit ("42abc" gives 42). Precision and width on %s and %@ count whole characters, not
    // bytes. An unknown or cut-off directive is copied through unchanged.
    const FormatCase cases[] = {
        // Objects and strings.
        {"upload error: %@", {"timed out"}, "upload error: timed out"},
        {"%@ %@", {42, Value()}, "42 (null)"},
        {"[%@]", {}, "[(null)]"},
        {"%s|%.2s|%5s|%-5s|", {"abc", "abc", "abc", "abc"}, "abc|ab|  abc|abc  |"},
        {"%.1s|%3@|", {"\xC3\xA9t\xC3\xA9", "\xC3\xA9"}, "\xC3\xA9|  \xC3\xA9|"},
        // Integers.
        {"%d %i %5d|%-5d|%05d %+d % d", {42, -7, 42, 42, 42, 42, 42}, "42 -7    42|42   |00042 +42  42"},
        {"%x %X %02X %#x %o %#o", {255, 255, 10, 255, 8, 8}, "ff FF 0A 0xff 10 010"},
        {"%u %lu %x %lx", {-1, -1, -1, -1}, "4294967295 18446744073709551615 ffffffff ffffffffffffffff"},
        {"%lld %llu %zu %ld", {std::numeric_limits<std::int64_t>::min(), 5'000'000'000LL, 7, -5'000'000'000LL},
         "-9223372036854775808 5000000000 7 -5000000000"},
        {"%hhd %hd %hhu", {257, 65537, -1}, "1 1 255"},
        {"%.3d|%.0d|%*d|%-*d|", {7, 0, 4, 42, 4, 42}, "007||  42|42  |"},
        {"%c%c%c|%C", {int{'O'}, 75, 0xE9, 0x263A}, "OK\xC3\xA9|\xE2\x98\xBA"},
        // Reals.
        {"%f %.2f %.0f %5.1f %-6.1f|", {3.14159, 3.14159, 2.5, 3.14159, -1.0}, "3.141590 3.14 2   3.1 -1.0  |"},
        {"%e %.2E %g %g %g %G", {12345.678, 0.000123, 0.0001, 1e-5, 1e6, 1e-10},
         "1.234568e+04 1.23E-04 0.0001 1e-05 1e+06 1E-10"},
        {"%08.3f %+.1f %a %f %F", {-3.5, 2.0, 1.5, std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity()},
         "-003.500 +2.0 0x1.8p+0 inf -INF"},
        // Lenient conversions and missing arguments.
        {"%d %d %d %d", {"42abc", " -3", 3.9, true}, "42 -3 3 1"},
        {"%f %.1f", {"2.5", "x"}, "2.500000 0.0"},
        {"%d %x %f %c|", {}, "0 0 0.000000 |"},
        // Positions.
        {"%2$@ %1$@", {"a", "b"}, "b a"},
        {"%1$d-%1$d %2$.1f", {5, 0.25}, "5-5 0.2"},
        {"%3$@", {"a"}, "(null)"},
        // Percent signs and what is no directive.
        {"100%% %k %n %", {}, "100% %k %n %"},
        {"%5", {1}, "%5"},
        {"%l", {1}, "%l"},
        {"no directives", {1, 2}, "no directives"},
        {"", {}, ""},
    };
    // SCOPED_TRACE labels any failure with the pattern, since the table rows carry no other name.
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.pattern);
        // The arguments go in as a span of Values, so this exercises the span overload rather than
        // the variadic one.
        EXPECT_EQ(os::format(c.pattern, std::span<const Value>(c.args)), c.expected);
    }
}

// The numeric conversions against the C library for a grid of flags, widths
// and precisions.
TEST(Format, NumbersAgreeWithTheCLibrary)
{
    // 8 flag sets × 4 widths × 5 precisions give 160 combinations. Each is tried with five integer
    // conversions over 7 values and five real conversions over 10 values.
    const char* flagSets[] = {"", "-", "+", " ", "0", "#", "-+", "+0"};
    const char* widths[] = {"", "1", "6", "12"};
    const char* precisions[] = {"", ".0", ".1", ".3", ".8"};
    const long long integers[] = {0, 1, -1, 42, -42, 123456789, std::numeric_limits<int>::min()};
    const double reals[] = {0.0, -0.0, 0.5, 1.0, -2.25, 3.14159265358979, 1e-7, 123456.789, 1e300, -9.999e-5};

    char expected[512];
    for (const char* flags : flagSets) {
        for (const char* width : widths) {
            for (const char* precision : precisions) {
                for (char conversion : {'d', 'x', 'X', 'o', 'u'}) {
                    // The ll modifier makes snprintf read a long long, matching the type of v
                    // passed to both sides.
                    std::string directive = std::string("%") + flags + width + precision + "ll" + conversion;
                    for (long long v : integers) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                        // The directive is only known at run time, hence the suppressed format
                        // warning; snprintf's output is the reference.
                        std::snprintf(expected, sizeof expected, directive.c_str(), v);
#pragma GCC diagnostic pop
                        // ASSERT stops at the first mismatch, and the message names the directive
                        // and value so the failing combination can be reproduced.
                        ASSERT_EQ(os::format(directive, v), expected) << directive << " of " << v;
                    }
                }
                for (char conversion : {'f', 'e', 'g', 'E', 'G'}) {
                    std::string directive = std::string("%") + flags + width + precision + conversion;
                    for (double v : reals) {
                        if (std::string(flags).find('#') != std::string::npos && (conversion == 'g' || conversion == 'G'))
                            continue; // '#' keeps %g's trailing zeros in C; not supported here
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                        std::snprintf(expected, sizeof expected, directive.c_str(), v);
#pragma GCC diagnostic pop
                        ASSERT_EQ(os::format(directive, v), expected) << directive << " of " << v;
                    }
                }
            }
        }
    }
}

// The variadic overload turns each argument into a Value first. A std::string and a path print as
// their text, a char prints through %c, and nullptr prints as (null). A uint8_t prints as the
// number 200, not as a character.
TEST(Format, VariadicArgumentsBecomeValues)
{
    const std::string name = "cart";
    EXPECT_EQ(os::format("%@ has %d items, %c%s", name, 3, 'o', "k"), "cart has 3 items, ok");
    EXPECT_EQ(os::format("%@", Value::array({1, 2})), Value::array({1, 2}).description());
    EXPECT_EQ(os::format("%@ %@", std::filesystem::path("/tmp/x"), nullptr), "/tmp/x (null)");
    EXPECT_EQ(os::format("plain"), "plain");
    EXPECT_EQ(os::format("%d", std::uint8_t{200}), "200");
}

TEST(Format, HugeWidthsAndGarbagePatternsStayBounded)
{
    // Widths and precisions are capped, so a huge value gives a fixed-length result rather than a
    // huge allocation. The same holds when the width comes from a * argument of 2^40.
    EXPECT_EQ(os::format("%999999999d", 1).size(), 4096u);
    EXPECT_EQ(os::format("%.999999999f", 1.0).size(), 4098u);
    EXPECT_EQ(os::format("%*d", 1LL << 40, 1).size(), 4096u);
    // Every prefix of a dense pattern, so that each directive is also cut off somewhere.
    const std::string dense = "%1$-+ 0#*.*lld%2$*3$.*4$hhx%'.9Lf%zu%q%@%%%";
    // n runs from 0 to the full length, so every directive is also seen cut off partway. Only the
    // absence of a crash or hang is checked; the results are discarded.
    for (std::size_t n = 0; n <= dense.size(); ++n)
        (void)os::format(dense.substr(0, n), -1, 3, "x", 2.5);
}

// --- the log ---------------------------------------------------------------

namespace {

// Sends standard error to a file for one scope.
class StandardErrorCapture {
public:
    // Flushing first sends earlier buffered output to the real standard error rather than into the
    // file. dup keeps the original descriptor so restore can put it back.
    StandardErrorCapture() : path_(kestrin::testing::makeTemporaryDirectory("stderr") / "stderr.txt")
    {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        // O_TRUNC starts the capture empty. O_APPEND keeps each write at the current end of the
        // file.
        int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Restores standard error even when text() was never called.
    ~StandardErrorCapture() { restore(); }

    // Restores standard error and returns what was written meanwhile.
    std::string text()
    {
        // Restoring before reading means anything logged after this call goes to the real standard
        // error, not into the captured text.
        restore();
        // A failed read yields an empty string, which the line-count assertions then report.
        return os::files::readTextFile(path_).valueOr({});
    }

private:
    // Safe to call twice: saved_ becomes -1 after the first call, so text() followed by the
    // destructor restores only once.
    void restore()
    {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    std::filesystem::path path_;
    // -1 means nothing is saved, so there is nothing to restore.
    int saved_ = -1;
};

// A final newline adds no empty last element, but empty lines in the middle are kept: "a\n\nb\n"
// gives {"a", "", "b"}, and empty text gives none.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

const std::regex& logLinePattern()
{
    // The pattern matches a date, a time with milliseconds, a token without brackets or spaces,
    // then [pid:tid], and captures the message in group 1. The static local compiles the regex
    // once for all tests.
    static const std::regex pattern(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [^\[ ]+\[\d+:\d+\] (.*))");
    return pattern;
}

} // namespace

// The sink receives each message exactly as given, while standard error receives a stamped line
// whether or not a sink is installed.
TEST(Log, SinkGetsTheMessageAndStandardErrorTheStampedLine)
{
    StandardErrorCapture stderrCapture;
    {
        kestrin::testing::LogCapture log;
        os::log("upload error: timed out");
        os::log("[Trestle] ready\n");
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"upload error: timed out", "[Trestle] ready\n"}));
    }
    os::log("after the capture");
    const auto lines = splitLines(stderrCapture.text());
    // There are three lines: two written while the capture was active and one written after it
    // ended.
    ASSERT_EQ(lines.size(), 3u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, logLinePattern())) << lines[0];
    EXPECT_EQ(match[1], "upload error: timed out");
    EXPECT_NE(lines[0].find("[" + std::to_string(::getpid()) + ":" + std::to_string(::gettid()) + "]"),
              std::string::npos);
    EXPECT_TRUE(std::regex_match(lines[1], match, logLinePattern()));
    // The sink saw "ready\n", but the stamped line holds the message without it, so the newline is
    // not doubled.
    EXPECT_EQ(match[1], "[Trestle] ready") << "one trailing newline is not doubled";
}

TEST(Log, CapturesNestAndRestoreThePreviousSink)
{
    // Only absorbs the stamped lines so they do not clutter the test output.
    StandardErrorCapture quiet;
    kestrin::testing::LogCapture outer;
    os::log("one");
    {
        kestrin::testing::LogCapture inner;
        os::log("two");
        EXPECT_EQ(inner.lines(), std::vector<std::string>{"two"});
    }
    os::log("three");
    EXPECT_EQ(outer.lines(), (std::vector<std::string>{"one", "three"}));
}

TEST(Log, ASinkThatLogsOrReplacesItselfDoesNotDeadlock)
{
    StandardErrorCapture stderrCapture;
    std::vector<std::string> received;
    // setLogSink returns the sink it replaces, which is put back at the end of the test.
    os::LogSink previous = os::setLogSink([&](std::string_view line) {
        received.emplace_back(line);
        // Logging from inside the sink must not re-enter it; that line goes only to standard
        // error.
        os::log("nested: " + std::string(line));
    });
    os::log("outer");
    EXPECT_EQ(received, std::vector<std::string>{"outer"}) << "the nested line skips the sink";

    os::setLogSink([&](std::string_view line) {
        received.emplace_back(line);
        // The sink removes itself during its own call, so "unseen" reaches no sink.
        os::setLogSink(nullptr);
    });
    os::log("last");
    os::log("unseen");
    os::setLogSink(std::move(previous));
    EXPECT_EQ(received, (std::vector<std::string>{"outer", "last"}));

    const auto lines = splitLines(stderrCapture.text());
    // There are four lines: outer, nested: outer, last and unseen. Each still reaches standard
    // error.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[1].find("] nested: outer"), std::string::npos) << "the nested line still reaches stderr";
}

TEST(Log, ConcurrentLinesStayWhole)
{
    // Each thread's lines differ in length and letter, so two lines spliced together would fail
    // the regex or the padding check.
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    StandardErrorCapture stderrCapture;
    std::size_t captured = 0;
    {
        kestrin::testing::LogCapture log;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                // Thread t pads with 100 + 37t copies of letter 'a' + t; for example, t = 2 gives
                // 174 'c's.
                const std::string padding(100 + t * 37, static_cast<char>('a' + t));
                for (int i = 0; i < kLines; ++i)
                    os::log(os::format("thread %d line %d %@", t, i, padding));
            });
        }
        for (auto& thread : threads)
            thread.join();
        captured = log.lines().size();
    }
    EXPECT_EQ(captured, std::size_t{kThreads * kLines});
    const auto lines = splitLines(stderrCapture.text());
    ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, logLinePattern())) << line;
        const std::string message = match[1];
        ASSERT_EQ(message.rfind("thread ", 0), 0u) << message;
        // The character after "thread " is the thread's single digit, which is valid while
        // kThreads stays below 10.
        const int t = message[7] - '0';
        const std::string padding(100 + t * 37, static_cast<char>('a' + t));
        // Recomputing the padding from t catches any line whose tail came from another thread.
        ASSERT_TRUE(message.ends_with(" " + padding)) << message;
    }
}
