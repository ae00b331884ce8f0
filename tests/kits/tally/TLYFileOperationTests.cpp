#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>

#include "kits/TallyKit/TLYCleanupFilesOperation.h"
#include "kits/TallyKit/TLYCompressLogOperation.h"
#include "kits/TallyKit/TLYCrashMetadata.h"
#include "kits/TallyKit/TLYCustomEvent.h"
#include "kits/TallyKit/TLYFileUtils.h"
#include "kits/TallyKit/TLYPackageLogOperation.h"
#include "kits/TallyKit/TLYRotateCrashMetadataOperation.h"
#include "kits/TallyKit/TLYWriteEventOperation.h"
#include "kits/platform/Trestle.h"
#include "os/base/Result.h"
#include "os/base/Files.h"
#include "os/base/Gzip.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/tally/TallyPackage.h"

namespace {

using os::Value;
using Path = std::filesystem::path;
namespace tally = kestrin::testing::tally;

std::string readText(const Path& file) { return os::files::readTextFile(file).valueOr(""); }
void writeText(const Path& file, const std::string& text) { ASSERT_TRUE(os::files::writeAtomically(file, text)); }

std::string names(const std::set<Path>& files)
{
    std::string joined;
    for (const Path& file : files)
        joined += (joined.empty() ? "" : " ") + file.filename().string();
    return joined;
}

std::string directoryNames(const Path& directory) { return names(TLYFileUtils::allFilesInDirectory(directory)); }

// A valid log of `events` custom events.
std::string makeLog(const Path& file, int events)
{
    const auto metadata = std::make_shared<TLYCrashMetadata>(Value::Dictionary{{"session_id", "s"}});
    for (int i = 0; i < events; ++i) {
        const Value::Dictionary attributes{{"seq", i}, {"pad", std::string(40, 'p')}};
        TLYWriteEventOperation write(std::make_shared<TLYCustomEvent>("e", &attributes), metadata, file);
        write.main();
        EXPECT_TRUE(write.success());
    }
    return readText(file);
}

// Bytes that do not compress.
std::string noise(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

// Lowers this process's limit on file sizes (writes past it fail with
// EFBIG) until the scope ends; ctest runs each test in its own process.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &previous_); }

private:
    rlimit previous_{};
};

TEST(TLYCompressLogOperation, GzipsTheLogAsZlibDoesAndLeavesAnExistingFileAlone)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("gz");
    const std::string log = makeLog(folder / "A.log", 5);
    TLYCompressLogOperation compress(folder / "A.log", TLYCompressLogOperation::compressedURLForUncompressedURL(folder / "A.log"));
    compress.main();
    EXPECT_TRUE(compress.succeeded());
    const Value::Data gz = os::files::readFile(folder / "A.gz").value();
    const Value::Data inflated = os::gzip::decompress(gz).value();
    EXPECT_EQ(std::string(inflated.begin(), inflated.end()), log);

    writeText(folder / "B.log", "other\n");
    writeText(folder / "B.gz", "kept as it is");
    TLYCompressLogOperation existing(folder / "B.log", folder / "B.gz");
    existing.main();
    EXPECT_TRUE(existing.succeeded()); // the log may go, as before
    EXPECT_EQ(readText(folder / "B.gz"), "kept as it is");

    TLYCompressLogOperation missing(folder / "C.log", folder / "C.gz");
    missing.main();
    EXPECT_FALSE(missing.succeeded());
    EXPECT_FALSE(os::files::exists(folder / "C.gz"));
}

TEST(TLYCompressLogOperation, KeepsTheLogAndRemovesItsPartWhenTheDiskRefuses)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("gz");
    // The gzip file of random bytes must outgrow the limit.
    const std::string log = noise(64 * 1024, 7);
    writeText(folder / "A.log", log);
    FileSizeLimit limit(16 * 1024);
    TLYCompressLogOperation compress(folder / "A.log", folder / "A.gz");
    compress.main();
    EXPECT_FALSE(compress.succeeded());
    EXPECT_FALSE(os::files::exists(folder / "A.gz"));
    EXPECT_EQ(readText(folder / "A.log").size(), log.size());
}

TEST(TLYWriteEventOperation, RollsBackAnAppendThatTheDiskCutsShort)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("log");
    const std::string before = makeLog(folder / "A.log", 3);
    const auto metadata = std::make_shared<TLYCrashMetadata>(Value::Dictionary{{"session_id", "s"}});
    Value::Dictionary big;
    for (int i = 0; i < 10; ++i)
        big.set("pad" + std::to_string(i), std::string(100, 'x'));
    {
        FileSizeLimit limit(before.size() + 100); // room for part of the line only
        TLYWriteEventOperation write(std::make_shared<TLYCustomEvent>("e", &big), metadata, folder / "A.log");
        write.main();
        EXPECT_FALSE(write.success());
        EXPECT_EQ(readText(folder / "A.log"), before);

        // A new file whose metadata line fits but whose event does not is removed.
        TLYWriteEventOperation fresh(std::make_shared<TLYCustomEvent>("e", &big), metadata, folder / "B.log");
        fresh.main();
        EXPECT_FALSE(fresh.success());
        EXPECT_FALSE(os::files::exists(folder / "B.log"));
    }
    // Later lines join no torn one.
    makeLog(folder / "A.log", 1);
    ASSERT_TRUE(tally::decodeLog(readText(folder / "A.log")));
    EXPECT_EQ(tally::decodeLog(readText(folder / "A.log"))->size(), 5U);
}

TEST(TLYPackageLogOperation, WritesOnePartThatTheDecoderReads)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("pkg");
    makeLog(folder / "A.log", 4);
    TLYCompressLogOperation(folder / "A.log", folder / "A.gz").main();
    const std::string boundary = "B0UNDARY-1";
    const Path package = TLYPackageLogOperation::multipartURLForCompressedURL(folder / "A.gz", boundary);
    EXPECT_EQ(package, folder / "B0UNDARY-1.multipartmime");
    TLYPackageLogOperation packaging(folder / "A.gz", package, boundary);
    packaging.main();
    EXPECT_TRUE(packaging.succeeded());
    EXPECT_EQ(directoryNames(folder), "A.gz A.log B0UNDARY-1.multipartmime");

    os::Result<tally::Package> decoded = tally::decodePackage(readText(package), boundary);
    ASSERT_TRUE(decoded) << decoded.error().localizedDescription();
    EXPECT_EQ(decoded->fieldName, "A.gz");
    EXPECT_EQ(decoded->fileName, "A.gz");
    EXPECT_EQ(decoded->contentType, "application/vnd.blackbox.mac.events");
    EXPECT_EQ(decoded->lines.size(), 5U);
    EXPECT_EQ(TLYCleanupFilesOperation::carriedFileName(package), "A.gz");

    TLYPackageLogOperation missing(folder / "X.gz", folder / "X.multipartmime", "X");
    missing.main();
    EXPECT_FALSE(missing.succeeded());
    EXPECT_FALSE(os::files::exists(folder / "X.multipartmime"));
}

TEST(TLYPackageLogOperation, LeavesNoPackageWhenTheDiskRefuses)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("pkg");
    const std::string bytes = noise(32 * 1024, 3);
    ASSERT_TRUE(os::gzip::writeFile(folder / "A.gz", {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    const std::uint64_t size = TLYFileUtils::fileSizeAtURL(folder / "A.gz");
    FileSizeLimit limit(size - 100);
    TLYPackageLogOperation packaging(folder / "A.gz", folder / "P.multipartmime", "P");
    packaging.main();
    EXPECT_FALSE(packaging.succeeded());
    EXPECT_EQ(directoryNames(folder), "A.gz");
}

// Runs the clean-up over `folder`: the logs, compressed logs and packages it
// hands on, as "logs | compressed | packages".
std::string cleanUp(const Path& folder, std::int64_t maximumPackages)
{
    std::string survivors;
    TLYCleanupFilesOperation cleanup(folder, maximumPackages);
    cleanup.setSuccessBlock([&](const auto& logs, const auto& compressed, const auto& packages) {
        survivors = names(logs) + " | " + names(compressed) + " | " + names(packages);
    });
    cleanup.main();
    return survivors;
}

TEST(TLYCleanupFilesOperation, SortsOutWhatEarlierRunsLeft)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("cleanup");
    // A log and its compressed twin: the twin goes, the log is compressed again.
    makeLog(folder / "L1.log", 2);
    writeText(folder / "L1.gz", "stale");
    // A compressed log alone stays.
    writeText(folder / "G1.gz", "alone");
    // A package and the compressed log it carries (killed before that was
    // deleted): the compressed log goes.
    makeLog(folder / "G2.log", 1);
    TLYCompressLogOperation(folder / "G2.log", folder / "G2.gz").main();
    std::filesystem::remove(folder / "G2.log");
    TLYPackageLogOperation(folder / "G2.gz", folder / "P2.multipartmime", "P2").main();
    // A package still being written, and other extensions, go.
    writeText(folder / "P3.multipartmime.partial", "MIME-Version: 1.0\r\n--P3\r\n");
    writeText(folder / "notes.txt", "x");
    writeText(folder / "bare", "x");
    // A log cut in mid-line keeps its whole lines; one with none goes.
    const std::string whole = makeLog(folder / "L2.log", 2);
    writeText(folder / "L2.log", whole + "1500\tcustom\t12\t{\"eventId\"");
    writeText(folder / "L3.log", "1500\tmetadata\t4");

    const std::string survivors = cleanUp(folder, 100);
    EXPECT_EQ(survivors, "L1.log L2.log | G1.gz | P2.multipartmime");
    EXPECT_EQ(directoryNames(folder), "G1.gz L1.log L2.log P2.multipartmime");
    EXPECT_EQ(readText(folder / "L2.log"), whole);
}

// Sets or clears the immutable flag, which makes even root's open for
// writing fail with EPERM; false where the file system has no such flag.
bool setImmutable(const Path& file, bool immutable)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
}

// A log that cannot be opened or read whole is neither cut nor deleted nor
// sent: its events wait for the next start, and so does its compressed twin.
// So does one far larger than any log of the engine's, which is not even
// walked.
TEST(TLYCleanupFilesOperation, LeavesALogItCannotReadWholeForTheNextStart)
{
    const std::string partial = "1500\tcustom\t2\t{}\n1600\tcus";
    struct Case {
        const char* what;
        std::function<void(const Path&)> make;
        std::string logged; // after the log's path
    };
    const std::vector<Case> cases = {
        {"cannot be opened to be cut (immutable)",
         [&](const Path& log) {
             writeText(log, partial);
             if (!setImmutable(log, true))
                 GTEST_SKIP() << "no immutable flag here";
         },
         "; left for the next start"},
        {"far larger than a log may be (sparse 64 GiB)",
         [&](const Path& log) {
             writeText(log, partial);
             ASSERT_EQ(::truncate(log.c_str(), off_t{64} << 30), 0);
         },
         " holds 68719476736 bytes, more than an event log may; left alone"},
        {"cannot be opened (a folder)",
         [](const Path& log) {
             std::filesystem::create_directory(log);
             writeText(log / "inside", "kept");
         },
         " is no regular file; left alone"},
        {"cannot be read (a FIFO)", [](const Path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         " is no regular file; left alone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Path folder = kestrin::testing::makeTemporaryDirectory("cleanup-unreadable");
        const Path file = folder / "U1.log";
        c.make(file);
        writeText(folder / "U1.gz", "twin");
        kestrin::testing::LogCapture log;
        const std::string survivors = cleanUp(folder, 100);
        setImmutable(file, false);
        EXPECT_EQ(survivors, " |  | ");
        EXPECT_EQ(directoryNames(folder), "U1.gz U1.log");
        EXPECT_TRUE(log.contains(file.string() + c.logged) || log.contains("Cannot read " + file.string() + c.logged));
        if (std::filesystem::is_regular_file(file)) {
            std::ifstream in(file, std::ios::binary);
            std::string start(partial.size(), '\0');
            in.read(start.data(), static_cast<std::streamsize>(start.size()));
            EXPECT_EQ(start, partial) << "not cut";
        }
    }
}

// Symbolic links in the events folder, or the folder itself as one, are never
// followed: what they name is not cut, compressed, sent or deleted, and the
// links stay.
TEST(TLYCleanupFilesOperation, LeavesSymbolicLinksAndWhatTheyNameAlone)
{
    const Path outside = kestrin::testing::makeTemporaryDirectory("outside");
    const std::string text = "1500\tcustom\t2\t{}\nnot a whole line";
    writeText(outside / "notes", text);
    const Path folder = kestrin::testing::makeTemporaryDirectory("cleanup-links");
    makeLog(folder / "L1.log", 1);
    for (const char* name : {"L2.log", "L3.gz", "P1.multipartmime", "other.txt"})
        std::filesystem::create_symlink(outside / "notes", folder / name);
    std::filesystem::create_symlink(outside / "missing", folder / "L4.log");

    kestrin::testing::LogCapture log;
    std::string survivors = cleanUp(folder, 100);
    EXPECT_EQ(survivors, "L1.log |  | ");
    EXPECT_EQ(directoryNames(folder), "L1.log L2.log L3.gz L4.log P1.multipartmime other.txt");
    EXPECT_EQ(readText(outside / "notes"), text);
    EXPECT_FALSE(std::filesystem::exists(outside / "missing"));
    EXPECT_TRUE(log.contains((folder / "L2.log").string() + " is no regular file; left alone"));

    // The compression of a log whose compressed name is a link writes nothing
    // through it, and keeps the log.
    std::filesystem::create_symlink(outside / "notes.gz", folder / "L1.gz");
    TLYCompressLogOperation compress(folder / "L1.log", folder / "L1.gz");
    compress.main();
    EXPECT_FALSE(compress.succeeded());
    EXPECT_FALSE(std::filesystem::exists(outside / "notes.gz"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "L1.gz"));

    // The events folder itself a link: nothing in it is touched.
    const Path linkedFolder = kestrin::testing::makeTemporaryDirectory("cleanup-linked") / "events";
    std::filesystem::create_directory_symlink(outside, linkedFolder);
    survivors = cleanUp(linkedFolder, 0);
    EXPECT_EQ(survivors, " |  | ");
    EXPECT_EQ(readText(outside / "notes"), text);
    EXPECT_EQ(directoryNames(outside), "notes");
}

TEST(TLYCleanupFilesOperation, KeepsTheNewestPackagesUpToTheMaximum)
{
    const Path folder = kestrin::testing::makeTemporaryDirectory("cleanup");
    for (int i = 0; i < 120; ++i) {
        // Creation times have the file system's coarse resolution: the 20
        // oldest are made well before the rest.
        if (i == 20)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        char name[32];
        std::snprintf(name, sizeof name, "P%03d.multipartmime", i);
        writeText(folder / name, "x");
    }
    std::set<Path> kept;
    TLYCleanupFilesOperation cleanup(folder, 100);
    cleanup.setSuccessBlock([&](const auto&, const auto&, const auto& packages) { kept = packages; });
    cleanup.main();
    ASSERT_EQ(kept.size(), 100U);
    EXPECT_EQ(kept.begin()->filename(), "P020.multipartmime"); // the 20 oldest went
    EXPECT_EQ(TLYFileUtils::allFilesInDirectory(folder).size(), 100U);
}

TEST(TLYRotateCrashMetadataOperation, HandsOverThePreviousSessionAndRecordsThisOne)
{
    const Path root = kestrin::testing::makeTemporaryDirectory("root");
    const Path file = root / "crash_metadata";
    const auto current = std::make_shared<TLYMetadata>(Trestle::sharedSDK(), std::nullopt);

    TLYRotateCrashMetadataOperation first(file, current);
    first.main();
    EXPECT_TRUE(first.crashMetadata()->rawMetadataDictionary().empty());
    EXPECT_EQ(TLYCrashMetadata::readSerializedDictionaryFromURL(file), first.currentMetadataDictionary());

    TLYRotateCrashMetadataOperation second(file, current);
    second.main();
    EXPECT_EQ(second.crashMetadata()->rawMetadataDictionary(), first.currentMetadataDictionary());

    // An unreadable file (not JSON, or far larger than metadata: never read)
    // counts as absent: the crash event still has a header.
    for (const char* damage : {"{not json", "sparse"}) {
        SCOPED_TRACE(damage);
        writeText(file, damage);
        if (std::string_view(damage) == "sparse") {
            ASSERT_TRUE(kestrin::testing::makeSparseFile(file));
        }
        TLYRotateCrashMetadataOperation damaged(file, current);
        damaged.main();
        ASSERT_TRUE(damaged.crashMetadata());
        EXPECT_TRUE(damaged.crashMetadata()->rawMetadataDictionary().empty());
        EXPECT_TRUE(TLYCrashMetadata::readSerializedDictionaryFromURL(file));
    }
}

} // namespace
