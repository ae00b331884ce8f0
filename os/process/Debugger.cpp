#include "os/process/Debugger.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "os/process/SafeIO.h"

namespace os::process {

bool debuggerAttached() noexcept
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The status file is about 1.5 KiB; TracerPid comes in its first lines.
    char buffer[4096];
    const long got = readFully(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0)
        return false;
    buffer[got] = '\0';
    static constexpr char kKey[] = "\nTracerPid:";
    const char* line = std::strstr(buffer, kKey);
    if (!line)
        return false;
    const char* cursor = line + sizeof kKey - 1;
    while (*cursor == ' ' || *cursor == '\t')
        ++cursor;
    return *cursor >= '1' && *cursor <= '9';
}

} // namespace os::process
