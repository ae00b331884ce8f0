/*
 * Runs the multipart MIME encoder against an in-memory stream, a file stream and a stream that
 * fails on purpose, then checks the exact bytes written, the length the encoder reports, its
 * success flags and the log lines it captures. Most tests pass the fixed boundary "B" so that
 * expected bodies can be written out in full; only the boundary test and the populateRequest calls
 * use a generated boundary. Every body is the MIME-Version line, then each part as delimiter,
 * headers, blank line, content and CRLF, then the closing delimiter. Failures show through
 * encode's result, failed(), length() and the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "kits/platform/network/TRSMultipartMimeStreamEncoder.h"
#include "os/base/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::Value;
using Encoder = TRSMultipartMimeStreamEncoder;

// Copies the characters one for one with no terminator, so expected content can be written as
// text.
std::vector<std::uint8_t> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

// std::string keeps embedded NUL and 0xff bytes by length, so binary bodies compare whole.
std::string text(const std::vector<std::uint8_t>& data)
{
    return {data.begin(), data.end()};
}

// Each call uses a fresh stream and the boundary "B". When `length` is given, it receives what the
// encoder counted, so callers can compare that count with the bytes the stream actually holds.
std::string encodeInMemory(const Encoder::EncodeBlock& block, std::uint64_t* length = nullptr)
{
    auto stream = std::make_shared<TRSMemoryOutputStream>();
    Encoder encoder(stream, std::string("B"));
    encoder.encode(block);
    if (length)
        *length = encoder.length();
    return text(stream->data());
}

// Takes `limit` bytes in all, then part of the write that crosses it, then
// nothing.
class FailingStream : public TRSOutputStream {
public:
    // `closes` sets close()'s result, so a test can make only the close step fail while every
    // write succeeds.
    explicit FailingStream(std::size_t limit, bool closes = true) : limit_(limit), closes_(closes) {}
    bool open() override { return true; }
    bool close() override { return closes_; }
    ssize_t write(const std::uint8_t* data, std::size_t length) override
    {
        // Once the limit is reached, every further write returns -1, the error result the encoder
        // must handle.
        if (taken_.size() >= limit_)
            return -1;
        // A short count, not an error: with a limit of 29 and 19 bytes taken, a 16-byte write
        // takes min(16, 10) = 10 bytes and returns 10.
        const std::size_t n = std::min(length, limit_ - taken_.size());
        taken_.insert(taken_.end(), data, data + n);
        return static_cast<ssize_t>(n);
    }
    // Total bytes accepted, to compare with what the encoder claims it wrote.
    std::size_t taken() const { return taken_.size(); }

private:
    std::size_t limit_;
    bool closes_;
    std::vector<std::uint8_t> taken_;
};

// Opens every body, even one with no parts. Its 19 bytes are where the failing-stream test expects
// the counted length to stop.
const std::string kHeader = "MIME-Version: 1.0\r\n";
// The closing delimiter for boundary "B", written even when no part was added.
const std::string kClosing = "--B--\r\n";

TEST(TRSMultipartMimeStreamEncoder, WritesTheExactBytesOfEachPart)
{
    // NUL, CR, LF and 0xff show that file content goes out raw, with no escaping or line-ending
    // change.
    const std::vector<std::uint8_t> binary = {0x00, 0x0d, 0x0a, 0xff};
    struct Case {
        const char* what;
        Encoder::EncodeBlock block;
        std::string expected;
    };
    // A value part carries a name and text/plain. A file part adds a filename. Only a given MIME
    // type is written with Content-Transfer-Encoding: binary; without one the type is
    // application/octet-stream and no transfer-encoding line appears. A quoted parameter inside a
    // given type is kept.
    const Case cases[] = {
        {"no parts", [](Encoder&) {}, kHeader + kClosing},
        {"a field", [](Encoder& e) { e.addValue(Value(1), "a"); },
         kHeader + "--B\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Type: text/plain\r\n\r\n1\r\n" + kClosing},
        {"a file with a MIME type",
         [&](Encoder& e) { e.addFileData(binary, "crash.json", std::string("application/json"), "file"); },
         kHeader + "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"crash.json\"\r\n"
                   "Content-Type: application/json\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
             text(binary) + "\r\n" + kClosing},
        {"a MIME type with a quoted parameter",
         [&](Encoder& e) { e.addFileData(binary, "a.txt", std::string("text/plain; charset=\"utf-8\""), "file"); },
         kHeader + "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                   "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
             text(binary) + "\r\n" + kClosing},
        {"a file without a MIME type", [&](Encoder& e) { e.addFileData(binary, "f.bin", std::nullopt, "file"); },
         kHeader + "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n" +
             text(binary) + "\r\n" + kClosing},
        {"parts in the order added, values by description",
         [&](Encoder& e) {
             // A non-ASCII string is written as its UTF-8 bytes unchanged, and 2.5 below as its
             // text "2.5".
             e.addValue(Value("Kestrin ✓"), "name");
             e.addFileData(bytes("x"), "x.txt", std::nullopt, "f");
             e.addValue(Value(2.5), "n");
         },
         kHeader + "--B\r\nContent-Disposition: form-data; name=\"name\"\r\nContent-Type: text/plain\r\n\r\nKestrin ✓\r\n" +
             "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\nx\r\n" +
             "--B\r\nContent-Disposition: form-data; name=\"n\"\r\nContent-Type: text/plain\r\n\r\n2.5\r\n" + kClosing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t length = 0;
        const std::string body = encodeInMemory(c.block, &length);
        EXPECT_EQ(body, c.expected);
        // The counted length must match the body byte for byte, since it becomes Content-Length.
        EXPECT_EQ(length, body.size());
    }
}

TEST(TRSMultipartMimeStreamEncoder, InvalidPartsAreSkippedWithTheirLogLine)
{
    struct Case {
        const char* what;
        Encoder::EncodeBlock block;
        std::string logLine;
    };
    const auto data = bytes("x");
    // Refusal reasons: a null value, an empty name, a quote or line break in a field name, file
    // name or MIME type (a line break there would start a new header line), zero-length data, and
    // a missing file, which is logged as zero length.
    const Case cases[] = {
        {"null value", [](Encoder& e) { e.addValue(Value(), "a"); }, "[Trestle] name (a) or value ((null)) is invalid"},
        {"empty field name", [](Encoder& e) { e.addValue(Value(1), ""); }, "[Trestle] name () or value (1) is invalid"},
        {"quote in a field name", [](Encoder& e) { e.addValue(Value(1), "a\"b"); },
         "[Trestle] name (a\"b) or value (1) is invalid"},
        {"line break in a field name", [](Encoder& e) { e.addValue(Value(1), "a\r\nX-Injected: 1"); },
         "[Trestle] name (a\r\nX-Injected: 1) or value (1) is invalid"},
        {"zero-length file", [](Encoder& e) { e.addFileData({}, "f", std::nullopt, "file"); },
         "[Trestle] Unable to MIME encode data with zero length (file)"},
        {"empty file name", [&](Encoder& e) { e.addFileData(data, "", std::nullopt, "file"); },
         "[Trestle] name (file) or fieldname () is invalid"},
        {"empty field name of a file", [&](Encoder& e) { e.addFileData(data, "f", std::nullopt, ""); },
         "[Trestle] name () or fieldname (f) is invalid"},
        {"quote in a file name", [&](Encoder& e) { e.addFileData(data, "a\".txt", std::nullopt, "file"); },
         "[Trestle] name (file) or fieldname (a\".txt) is invalid"},
        {"line feed in a file's field name", [&](Encoder& e) { e.addFileData(data, "f", std::nullopt, "fi\nle"); },
         "[Trestle] name (fi\nle) or fieldname (f) is invalid"},
        {"line break in a MIME type", [&](Encoder& e) { e.addFileData(data, "f", std::string("text/plain\r\n"), "file"); },
         "[Trestle] name (file) or fieldname (f) is invalid"},
        {"missing file", [](Encoder& e) { e.addFile("/nonexistent/x", "x", std::nullopt, "file"); },
         "[Trestle] Unable to MIME encode data with zero length (file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kestrin::testing::LogCapture log;
        // A valid part follows each invalid one to show that skipping a part does not end the
        // encoding.
        const std::string body = encodeInMemory([&](Encoder& e) {
            c.block(e);
            e.addValue(Value("kept"), "after");
        });
        EXPECT_TRUE(log.contains(c.logLine)) << ::testing::PrintToString(log.lines());
        // Only the header, the "after" part and the closing delimiter are expected, so the refused
        // part left no bytes at all.
        EXPECT_EQ(body, kHeader +
                            "--B\r\nContent-Disposition: form-data; name=\"after\"\r\nContent-Type: text/plain\r\n\r\n"
                            "kept\r\n" +
                            kClosing)
            << "the invalid part writes nothing; the rest is written";
    }
}

TEST(TRSMultipartMimeStreamEncoder, LengthCountsOnlyRegionsTheStreamTookInFull)
{
    kestrin::testing::LogCapture log;
    // The stream takes the 19-byte header and 10 more bytes, so the first part's delimiter and
    // headers are cut off partway and every later write fails.
    auto stream = std::make_shared<FailingStream>(kHeader.size() + 10);
    Encoder encoder(stream, std::string("B"));
    encoder.encode([](Encoder& e) {
        e.addValue(Value(1), "a");
        e.addFileData(bytes("data"), "f", std::nullopt, "file");
    });
    // The cut-off part adds nothing, so the length stays at the header's 19 bytes even though the
    // stream holds 29.
    EXPECT_EQ(encoder.length(), kHeader.size());
    EXPECT_EQ(stream->taken(), kHeader.size() + 10);
    EXPECT_TRUE(log.contains("[Trestle] Failed to write data to stream"));
    // The Content-Length value is the counted length as decimal text, not the 29 bytes the stream
    // took.
    EXPECT_EQ(encoder.contentLengthHTTPHeaderValue(), std::to_string(kHeader.size()));

    const auto more = bytes("more");
    // A direct writeBytes on the exhausted stream returns false, logs its own line and leaves the
    // length unchanged.
    EXPECT_FALSE(encoder.writeBytes(more.data(), more.size()));
    EXPECT_TRUE(log.contains("[Trestle] Failed to write bytes to stream"));
    EXPECT_EQ(encoder.length(), kHeader.size());
}

TEST(TRSMultipartMimeStreamEncoder, AFileStreamHoldsTheSameBodyAsMemory)
{
    const std::filesystem::path folder = kestrin::testing::makeTemporaryDirectory("multipart");
    ASSERT_TRUE(os::files::writeAtomically(folder / "report.json", std::string_view("{\"a\":1}")));
    // The same block is encoded twice, once to a file and once through encodeInMemory, so the
    // file's body must equal the in-memory body.
    const Encoder::EncodeBlock parts = [&](Encoder& e) {
        e.addValue(Value("v"), "k");
        e.addFile(folder / "report.json", "report.json", std::string("application/json"), "report");
    };
    auto stream = std::make_shared<TRSFileOutputStream>(folder / "package.multipartmime");
    Encoder encoder(stream, std::string("B"));
    EXPECT_TRUE(encoder.encode(parts));
    EXPECT_FALSE(encoder.failed());

    // The file is read back after encode returns, so its content must already be complete on disk.
    auto written = os::files::readTextFile(folder / "package.multipartmime");
    ASSERT_TRUE(written);
    EXPECT_EQ(written.value(), encodeInMemory(parts));
    EXPECT_EQ(encoder.length(), written.value().size());
    // The last part's content is followed directly by CRLF and the closing delimiter.
    EXPECT_NE(written.value().find("{\"a\":1}\r\n--B--\r\n"), std::string::npos);
}

// A body that is not what was asked for is reported, so that no one sends or
// keeps a package that lacks a part: the stream failing at each step, and a
// file that could not be read. A skipped invalid part is no failure.
TEST(TRSMultipartMimeStreamEncoder, EncodingReportsWhatKeptTheBodyFromBeingWhole)
{
    const std::filesystem::path folder = kestrin::testing::makeTemporaryDirectory("multipart");
    const auto value = [](Encoder& e) { e.addValue(Value(1), "a"); };
    struct Case {
        const char* what;
        std::shared_ptr<TRSOutputStream> stream;
        Encoder::EncodeBlock block;
        const char* logLine;
    };
    // Each case fails at a different step. Opening fails because the parent folder is missing, and
    // writing fails because /dev/full rejects writes with no space. Closing fails on a
    // FailingStream whose limit of 1 << 20 bytes never runs out. Reading fails for a file that
    // does not exist.
    const Case cases[] = {
        {"a package file that cannot be created",
         std::make_shared<TRSFileOutputStream>(folder / "missing" / "package.multipartmime"), value,
         "[Trestle] Unable to open stream for MIME encoding"},
        {"a disk that is full", std::make_shared<TRSFileOutputStream>("/dev/full"), value,
         "[Trestle] Failed to write data to stream"},
        {"a stream that fails when closed", std::make_shared<FailingStream>(1 << 20, false), value,
         "[Trestle] Unable to close stream after MIME encoding"},
        {"a file that cannot be read", std::make_shared<TRSMemoryOutputStream>(),
         [&](Encoder& e) { EXPECT_FALSE(e.addFile(folder / "absent.json", "absent.json", std::nullopt, "file")); },
         "[Trestle] Unable to read file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kestrin::testing::LogCapture log;
        Encoder encoder(c.stream, std::string("B"));
        // In every case encode returns false and failed() turns true, even though parts may have
        // been written.
        EXPECT_FALSE(encoder.encode(c.block));
        EXPECT_TRUE(encoder.failed());
        EXPECT_TRUE(log.contains(c.logLine)) << ::testing::PrintToString(log.lines());
    }

    // The next encoding starts afresh, and an invalid part alone fails nothing.
    Encoder encoder(std::make_shared<TRSMemoryOutputStream>(), std::string("B"));
    // The null value is skipped and logged, yet encode still returns true.
    EXPECT_TRUE(encoder.encode([](Encoder& e) { e.addValue(Value(), "a"); }));
    ASSERT_TRUE(os::files::writeAtomically(folder / "present.json", std::string_view("{}")));
    // Has only the two methods populateRequest calls; both discard their input because only the
    // return value is checked here.
    struct Request {
        void setValue(const std::string&, const std::string&) {}
        void setHTTPBody(std::vector<std::uint8_t>) {}
    } request;
    // populateRequest gives the block's overall result: true when the file was read, false when
    // addFile could not read it.
    EXPECT_TRUE(Encoder::populateRequest(request, [&](Encoder& e) {
        EXPECT_TRUE(e.addFile(folder / "present.json", "present.json", std::nullopt, "file"));
    }));
    EXPECT_FALSE(Encoder::populateRequest(
        request, [&](Encoder& e) { e.addFile(folder / "absent.json", "absent.json", std::nullopt, "file"); }));
}

TEST(TRSMultipartMimeStreamEncoder, GeneratedBoundaryAndHeaderValues)
{
    Encoder encoder(std::make_shared<TRSMemoryOutputStream>());
    // A generated boundary has the uppercase hexadecimal 8-4-4-4-12 UUID shape.
    EXPECT_THAT(encoder.boundary(),
                ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    // Two encoders draw different boundaries, so bodies do not share one.
    EXPECT_NE(Encoder(std::make_shared<TRSMemoryOutputStream>()).boundary(), encoder.boundary());
    // The Content-Type value names the same boundary that the body is delimited with.
    EXPECT_EQ(encoder.contentTypeHTTPHeaderValue(), "multipart/form-data; boundary=" + encoder.boundary());
}

TEST(TRSMultipartMimeStreamEncoder, PopulatedRequestCarriesItsBodyAndHeaders)
{
    // Records headers by field name and keeps the body, so the test can read back what
    // populateRequest set.
    struct Request {
        void setValue(const std::string& value, const std::string& field) { headers[field] = value; }
        void setHTTPBody(std::vector<std::uint8_t> data) { body = std::move(data); }
        std::map<std::string, std::string> headers;
        std::vector<std::uint8_t> body;
    } request;
    Encoder::populateRequest(request, [](Encoder& e) {
        e.addValue(Value("1.6.11"), "sdk_version");
        e.addFileData(bytes("icon"), "icon.png", std::string("image/png"), "icon");
    });
    // Content-Length must equal the size of the body actually handed over.
    EXPECT_EQ(request.headers["Content-Length"], std::to_string(request.body.size()));
    const std::string body = text(request.body);
    const std::string type = request.headers["Content-Type"];
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
    // The boundary is recovered from the text after '=' in the Content-Type value.
    const std::string boundary = type.substr(type.find('=') + 1);
    // The body starts with the MIME-Version line, then "--" (the +2) and the boundary, so the
    // header's boundary is the one used.
    EXPECT_EQ(body.substr(0, kHeader.size() + 2 + boundary.size()), kHeader + "--" + boundary);
    // The body ends with that same boundary's closing delimiter.
    EXPECT_TRUE(body.ends_with("--" + boundary + "--\r\n"));
}

} // namespace
