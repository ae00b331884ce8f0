// libFuzzer target: the record reader over arbitrary file contents, as an
// earlier report's record file may hold them after a torn write, a full disk
// or tampering, with the hex decoding its readers apply to text fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "kits/crash/core/BBXFileReader.h"

namespace {

// One file, written again for every input.
const std::string& recordPath()
{
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/record-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern + "/record";
    }();
    return path;
}

void decodeStrings(const os::Value& value)
{
    if (const std::string* text = value.asString()) {
        (void)BBXFileHexDecodeString(*text);
        return;
    }
    if (const os::Value::Dictionary* dictionary = value.asDictionary()) {
        for (const auto& [key, member] : *dictionary)
            decodeStrings(member);
    } else if (const os::Value::Array* array = value.asArray()) {
        for (const os::Value& member : *array)
            decodeStrings(member);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& path = recordPath();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    for (std::size_t written = 0; written < size;) {
        const ssize_t count = ::write(fd, data + written, size - written);
        if (count <= 0)
            std::abort();
        written += static_cast<std::size_t>(count);
    }
    ::close(fd);

    const std::optional<os::Value::Array> plain = BBXFileReadSections(path.c_str(), false);
    const std::optional<os::Value::Array> filtered =
        BBXFileReadSections(path.c_str(), false, [](const os::Value& line) -> std::optional<os::Value> {
            decodeStrings(line);
            return line;
        });
    if (plain && filtered && plain->size() != filtered->size())
        std::abort(); // a filter that keeps every line sees every line
    return 0;
}
