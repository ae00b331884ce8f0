#include "kits/crash/core/BBXFileReader.h"

#include <cerrno>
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

// The file's bytes; nullopt (errno telling why) when it cannot be read.
std::optional<std::string> readWholeFile(const char* path)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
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
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(status.st_size));
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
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
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

} // namespace

std::optional<os::Value::Array> BBXFileReadSections(const char* path, bool deleteIfUnreadable,
                                                    const BBXFileSectionFilter& filter)
{
    if (!BBXIsValidPointer(path)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: input path is invalid\n");
        return std::nullopt;
    }
    const std::optional<std::string> bytes = readWholeFile(path);
    if (!bytes) {
        // A process short of descriptors or memory cannot read any file; the
        // record itself may be sound and is kept for a later attempt.
        if (deleteIfUnreadable && !isResourceShortage(errno))
            BBXUnlinkIfExists(path);
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to read file %s\n", path);
        return std::nullopt;
    }
    os::Value::Array sections;
    std::string_view rest(*bytes);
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
