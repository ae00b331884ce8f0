/*
 * Wraps read and write on a file descriptor in loops that resume after EINTR and carry on after
 * short transfers, and builds a NUL-ended small-file reader on top of them.
 */
#include "os/process/SafeIO.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace os::process {

bool writeAll(int fd, const void* bytes, std::size_t length)
{
    const char* cursor = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t written = ::write(fd, cursor, length);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            // No progress and no error: report it rather than spin.
            errno = EIO;
            return false;
        }
        cursor += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

long readFully(int fd, void* buffer, std::size_t capacity)
{
    char* cursor = static_cast<char*>(buffer);
    std::size_t total = 0;
    while (total < capacity) {
        const ssize_t got = ::read(fd, cursor + total, capacity - total);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // Zero from read is end of file; the count so far is returned, and it may be less than
        // capacity.
        if (got == 0)
            break;
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long>(total);
}

long readSmallFile(const char* path, char* buffer, std::size_t capacity)
{
    if (capacity == 0)
        return -1;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // One byte is held back for the NUL, so a file longer than capacity - 1 is cut there: with a
    // capacity of 256, at most 255 bytes are kept.
    const long got = readFully(fd, buffer, capacity - 1);
    ::close(fd);
    if (got >= 0)
        buffer[got] = '\0';
    return got;
}

} // namespace os::process
