#include "kits/crash/core/BBXFileReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kits/crash/core/BBXHex.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/base/Result.h"

namespace {

bool isResourceShortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

struct FileBytes {
    std::string bytes;
    bool cut = false; // the file held more than the cap
};

// The file's first kBBXFileReadSectionsMaximumSize bytes (and whether there
// were more); nullopt (errno telling why) when it cannot be read. The size the
// file claims only bounds the first reservation, so neither a huge file nor
// one that grows while it is read can ask for more memory than the cap.
std::optional<FileBytes> readCappedFile(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    const bool described = ::fstat(fd, &status) == 0;
    if (!described || !S_ISREG(status.st_mode)) {
        const int error = described ? EINVAL : errno;
        ::close(fd);
        errno = error;
        return std::nullopt;
    }
    FileBytes file;
    const auto claimed = static_cast<std::uint64_t>(status.st_size > 0 ? status.st_size : 0);
    file.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(claimed, kBBXFileReadSectionsMaximumSize)));
    char chunk[16384];
    for (;;) {
        const std::size_t room = kBBXFileReadSectionsMaximumSize - file.bytes.size();
        // One byte past the cap tells a file that ends there from a longer one.
        const ssize_t got = ::read(fd, chunk, std::min(sizeof chunk, room + 1));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return std::nullopt;
        }
        if (got == 0)
            break;
        const auto count = static_cast<std::size_t>(got);
        if (count > room) {
            file.bytes.append(chunk, room);
            file.cut = true;
            break;
        }
        file.bytes.append(chunk, count);
    }
    ::close(fd);
    return file;
}

std::optional<os::Value::Array> readSections(const char* path, bool deleteIfUnreadable,
                                             const BBXFileSectionFilter& filter)
{
    std::optional<FileBytes> file = readCappedFile(path);
    if (!file) {
        // A process short of descriptors or memory cannot read any file; the
        // record itself may be sound and is kept for a later attempt. A
        // symbolic link (never followed) or a FIFO is not ours to delete.
        if (deleteIfUnreadable && !isResourceShortage(errno) && errno != ELOOP && errno != EINVAL)
            BBXUnlinkIfExists(path);
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to read file %s\n", path);
        return std::nullopt;
    }
    std::string_view rest(file->bytes);
    if (file->cut) {
        // Only whole lines of what was read count: the one the cap went
        // through continues in the part left unread.
        const std::size_t lastEnd = rest.rfind('\n');
        rest = lastEnd == std::string_view::npos ? std::string_view() : rest.substr(0, lastEnd + 1);
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Read only the first %u bytes of %s\n",
                static_cast<unsigned>(kBBXFileReadSectionsMaximumSize), path);
    }
    os::Value::Array sections;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty())
            continue;
        os::Result<os::Value> parsed = os::Value::fromJSON(line);
        if (!parsed || !parsed->isDictionary())
            continue;
        if (!filter) {
            sections.push_back(std::move(parsed).value());
            continue;
        }
        if (std::optional<os::Value> kept = filter(*parsed))
            sections.push_back(std::move(*kept));
    }
    return sections;
}

} // namespace

std::optional<os::Value::Array> BBXFileReadSections(const char* path, bool deleteIfUnreadable,
                                                    const BBXFileSectionFilter& filter) noexcept
{
    if (!BBXIsValidPointer(path)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: input path is invalid\n");
        return std::nullopt;
    }
    try {
        return readSections(path, deleteIfUnreadable, filter);
    } catch (...) {
        // Out of memory, or a filter that threw: nothing is returned, and the
        // file stays for a later attempt.
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Unable to read sections of %s\n", path);
        return std::nullopt;
    }
}

std::string BBXFileHexEncodeString(const char* string)
{
    if (!string)
        return {};
    const std::size_t length = std::strlen(string);
    std::string hex(2 * length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        BBXHexEncodeByte(static_cast<std::uint8_t>(string[i]), hex.data() + 2 * i);
    return hex;
}

std::string BBXFileHexDecodeString(std::string_view hex)
{
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const std::uint8_t high = BBXHexDigitValue(hex[i]);
        const std::uint8_t low = BBXHexDigitValue(hex[i + 1]);
        if (high > 15 || low > 15)
            break;
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return bytes;
}

std::string BBXNSDataToHexString(const os::Value::Data& data)
{
    std::string hex(2 * data.size() + 1, '\0');
    BBXHexEncodeBytes(data.data(), data.size(), hex.data());
    hex.pop_back();
    return hex;
}
