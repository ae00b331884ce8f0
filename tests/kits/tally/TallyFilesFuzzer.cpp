// libFuzzer target: the analytics kit's start-up over an events folder of
// arbitrary files, as an earlier run, a full disk or another program may
// leave it: the previous session's metadata read back, the clean-up (a log cut
// after its last line feed, a package's head read for the name it carries),
// then compression of the logs that survive and packaging of the compressed
// logs. The input: the log's length and the package's in units of 16 bytes,
// a byte of choices, then the log, the package and a compressed log.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "kits/TallyKit/TLYCleanupFilesOperation.h"
#include "kits/TallyKit/TLYCompressLogOperation.h"
#include "kits/TallyKit/TLYCrashMetadata.h"
#include "kits/TallyKit/TLYPackageLogOperation.h"

namespace {

using Path = std::filesystem::path;

// A folder of its own, emptied for every input.
const Path& eventsFolder()
{
    static const Path folder = [] {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/tally-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return Path(pattern) / "events";
    }();
    return folder;
}

void write(const Path& path, std::string_view bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count <= 0)
            std::abort();
        written += static_cast<std::size_t>(count);
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const std::string_view log = rest.substr(0, std::size_t{data[0]} * 16);
    rest.remove_prefix(log.size());
    const std::string_view package = rest.substr(0, std::size_t{data[1]} * 16);
    rest.remove_prefix(package.size());
    const std::string_view compressed = rest;
    const std::uint8_t choices = data[2];

    const Path& folder = eventsFolder();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (!std::filesystem::create_directory(folder, ignored))
        std::abort();
    const Path logFile = folder / "E1.log";
    write(logFile, log);
    // The package may carry the name of the log's compressed file, or of another.
    write(folder / ((choices & 1) ? "P1.multipartmime" : "P2.multipartmime"), package);
    write(folder / ((choices & 2) ? "E1.gz" : "E2.gz"), compressed);
    if (choices & 4)
        write(folder / "stray.tmp", log);

    (void)TLYCrashMetadata::readSerializedDictionaryFromURL(logFile);

    TLYCleanupFilesOperation::URLSet logs, compressedLogs;
    TLYCleanupFilesOperation cleanup(folder, (choices >> 3) & 3);
    cleanup.setSuccessBlock([&](const auto& survivingLogs, const auto& survivingCompressed, const auto&) {
        logs = survivingLogs;
        compressedLogs = survivingCompressed;
    });
    cleanup.main();

    for (const Path& survivor : logs) {
        TLYCompressLogOperation compress(survivor, TLYCompressLogOperation::compressedURLForUncompressedURL(survivor));
        compress.main();
        if (compress.succeeded())
            compressedLogs.insert(compress.compressedLogURL());
    }
    for (const Path& gz : compressedLogs) {
        const std::string boundary = TLYPackageLogOperation::boundaryForCompressedURL(gz);
        TLYPackageLogOperation packageOperation(
            gz, TLYPackageLogOperation::multipartURLForCompressedURL(gz, boundary), boundary);
        packageOperation.main();
    }
    return 0;
}
