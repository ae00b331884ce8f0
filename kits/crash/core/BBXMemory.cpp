#include "kits/crash/core/BBXMemory.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "kits/crash/core/BBXHost.h"
#include "kits/crash/core/BBXPointer.h"
#include "os/process/OwnMemory.h"

bool BBXReadMemory(const void* source, void* destination, std::size_t length)
{
    if (!BBXIsValidPointer(source))
        return false;
    return os::process::readOwnMemory(source, destination, length);
}

bool BBXReadString(const char* string, const char** out, std::size_t maximum)
{
    if (maximum == 0) {
        if (out)
            *out = string;
        return true;
    }
    if (!BBXIsValidPointer(string))
        return false;
    // A page is readable as a whole or not at all, so reading up to the end
    // of each page in one call checks the same bytes as reading them one by
    // one, with far fewer calls.
    const std::uintptr_t page = BBXHostGetPageSize();
    const char* cursor = string;
    std::size_t remaining = maximum;
    char chunk[256];
    while (remaining > 0) {
        const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(cursor);
        if (address < kBBXMinimumValidAddress)
            return false;
        std::size_t length = page - address % page;
        if (length > sizeof chunk)
            length = sizeof chunk;
        if (length > remaining)
            length = remaining;
        if (!BBXReadMemory(cursor, chunk, length))
            return false;
        if (std::memchr(chunk, '\0', length)) {
            if (out)
                *out = string;
            return true;
        }
        cursor += length;
        remaining -= length;
    }
    // No NUL within the checked bytes: a caller that took the string would
    // read on past them.
    return false;
}

bool BBXUnlinkIfExists(const char* path)
{
    if (!BBXIsValidPointer(path))
        return false;
    return ::unlink(path) == 0 || errno == ENOENT;
}

const char* BBXErrorText(int error)
{
    const char* text = strerrordesc_np(error);
    return text ? text : "Unknown error";
}
