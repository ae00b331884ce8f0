/*
 * Checks os::gzip: writeFile must give byte for byte what os::gzip::Writer gives for the same
 * input and mode, and the output must decompress back to the input. compressFile must match
 * writeFile for small files and must stream files that readFile refuses. Threads compressing at
 * once must not disturb each other's output, and a refused write must report errno in the POSIX
 * domain. logLike supplies compressible text and noise supplies incompressible bytes;
 * throughWriter builds the reference file.
 */
#include "os/base/Gzip.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <thread>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "os/base/Files.h"
#include "tests/support/TestEnvironment.h"

namespace {

using os::Value;
using Path = std::filesystem::path;

// Copies each character into a byte, unchanged.
Value::Data bytesOf(const std::string& text) { return Value::Data(text.begin(), text.end()); }

// Text that compresses as logs do, and noise that does not.
Value::Data logLike(std::size_t size)
{
    // Appends numbered lines until size is reached, then cuts to exactly size, so the last line
    // may be partial.
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += std::to_string(1700000000000 + line * 37) + "\tcustom\t{\"name\":\"actionCopyButtonPressed\",\"seq\":" +
                std::to_string(line) + "}\n";
    text.resize(size);
    return bytesOf(text);
}

Value::Data noise(std::size_t size, unsigned seed)
{
    // Seeded, so the same seed always gives the same bytes; each byte keeps the low 8 bits of one
    // draw.
    std::mt19937 random(seed);
    Value::Data bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// What zlib's gz interface writes for `bytes`: the reference.
Value::Data throughWriter(const Path& file, const Value::Data& bytes, const char* mode = "w")
{
    // Returns the written file's bytes so callers can compare them with writeFile's output.
    auto writer = os::gzip::Writer::open(file, mode);
    EXPECT_TRUE(writer);
    EXPECT_TRUE(writer->write(bytes));
    EXPECT_TRUE(writer->close());
    return os::files::readFile(file).value();
}

TEST(Gzip, WriteFileGivesTheGzInterfacesBytesForEveryInput)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("gzip");
    // Empty, tiny, a log's size, above deflate's window, and above what is
    // compressed in memory; the big one first, so the small ones after it
    // show the kept state starts afresh.
    const std::vector<Value::Data> inputs{noise(5 << 20, 3), {}, bytesOf("a"), logLike(8001), logLike(300000),
                                          noise(70000, 1), logLike(8001)};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        // Both modes are compared with a reference written in mode "w", so "w" and "wb" must
        // produce identical bytes.
        for (const char* mode : {"w", "wb"}) {
            ASSERT_TRUE(os::gzip::writeFile(folder / "fast.gz", inputs[i], mode));
            const Value::Data written = os::files::readFile(folder / "fast.gz").value();
            EXPECT_EQ(written, throughWriter(folder / "reference.gz", inputs[i]));
            EXPECT_EQ(os::gzip::decompress(written).value(), inputs[i]);
        }
    }
    // A mode of its own still reaches zlib: level 9 marks its header.
    ASSERT_TRUE(os::gzip::writeFile(folder / "nine.gz", logLike(8001), "w9"));
    const Value::Data nine = os::files::readFile(folder / "nine.gz").value();
    EXPECT_EQ(nine, throughWriter(folder / "reference.gz", logLike(8001), "w9"));
    // In the gzip header, byte 8 holds the extra flags, which are 2 for maximum compression,
    // confirming the level in the mode was applied.
    EXPECT_EQ(nine.at(8), 2);
}

TEST(Gzip, CompressFileStreamsAFileOfAnySize)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("gzip-file");
    // Small files take the in-memory road and give writeFile's bytes; one
    // larger than any whole read allows is streamed.
    for (const Value::Data& input : {Value::Data{}, logLike(8001), noise(5 << 20, 7)}) {
        SCOPED_TRACE(input.size());
        ASSERT_TRUE(os::files::writeAtomically(folder / "log", input));
        ASSERT_TRUE(os::gzip::compressFile(folder / "log", folder / "log.gz"));
        ASSERT_TRUE(os::gzip::writeFile(folder / "reference.gz", input));
        EXPECT_EQ(os::files::readFile(folder / "log.gz").value(), os::files::readFile(folder / "reference.gz").value());
    }
    const Path big = folder / "big.log";
    // The sparse file is kDefaultReadLimit + 1000 bytes, mostly holes, so readFile refuses it
    // (checked below) and compressFile must stream it.
    ASSERT_TRUE(kestrin::testing::makeSparseFile(big, os::files::kDefaultReadLimit + 1000));
    {
        const int fd = ::open(big.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string line = "1700000000000\tcustom\t2\t{}\n";
        // Writing a known line at offset 0 makes the start of the decompressed output
        // recognisable.
        ASSERT_EQ(::pwrite(fd, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
        ::close(fd);
    }
    ASSERT_FALSE(os::files::readFile(big));
    ASSERT_TRUE(os::gzip::compressFile(big, folder / "big.gz"));
    gzFile in = gzopen((folder / "big.gz").c_str(), "r");
    ASSERT_NE(in, nullptr);
    std::vector<char> buffer(1 << 20);
    std::size_t total = 0;
    bool startsWithTheLine = false;
    // Decompresses in 1 MiB chunks. Only the first chunk is checked for the line, and the total
    // must equal the sparse file's size.
    for (int got; (got = gzread(in, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0;) {
        if (total == 0)
            startsWithTheLine = std::string_view(buffer.data(), 13) == "1700000000000";
        total += static_cast<std::size_t>(got);
    }
    EXPECT_EQ(gzclose(in), Z_OK);
    EXPECT_TRUE(startsWithTheLine);
    EXPECT_EQ(total, os::files::kDefaultReadLimit + 1000);
}

TEST(Gzip, ThreadsCompressAtOnceEachWithItsOwnState)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("gzip");
    const Value::Data log = logLike(8001);
    const Value::Data expected = throughWriter(folder / "reference.gz", log);
    std::vector<std::thread> threads;
    std::vector<int> matches(4, 0);
    // Four threads run 20 rounds each, alternating noise on even rounds with the log on odd
    // rounds. Only odd rounds can count, so each thread expects 10 matches.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const Path file = folder / (std::to_string(t) + ".gz");
            for (int round = 0; round < 20; ++round) {
                // Writing noise between logs means any compression state shared across calls or
                // threads would change the log's bytes.
                if (os::gzip::writeFile(file, round % 2 ? log : noise(20000, t)) && round % 2 &&
                    os::files::readFile(file).value() == expected)
                    ++matches[t];
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(matches, std::vector<int>(4, 10));
}

TEST(Gzip, WriteFileReportsTheSystemsRefusal)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("gzip");
    const struct {
        Path path;
        int code;
    } cases[]{{folder / "missing" / "a.gz", ENOENT}, {folder, EISDIR}};
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.path.string());
        const os::Result<void> written = os::gzip::writeFile(refused.path, logLike(100));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().domain(), os::Error::kPOSIXDomain);
        EXPECT_EQ(written.error().code(), refused.code);
    }
}

} // namespace
