#include "os/process/Debugger.h"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "os/process/SafeIO.h"

namespace os::process {

bool debuggerAttached() noexcept
{
    // The status file is about 1.5 KiB; TracerPid comes in its first lines.
    char buffer[4096];
    if (readSmallFile("/proc/self/status", buffer, sizeof buffer) <= 0)
        return false;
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
