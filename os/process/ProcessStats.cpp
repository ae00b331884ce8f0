/*
 * Gathers host memory, this process's size and CPU time, and file system space from /proc files,
 * getrusage and statfs, parsing the /proc text in stack buffers with two small cursor helpers.
 */
#include "os/process/ProcessStats.h"

#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "os/process/SafeIO.h"

namespace os::process {
namespace {

const char* skipBlanks(const char* cursor)
{
    while (*cursor == ' ' || *cursor == '\t')
        ++cursor;
    return cursor;
}

// Skips blanks, then reads digits and leaves the cursor on the first non-digit, so repeated calls
// walk space-separated fields; a field with no digits gives 0.
std::uint64_t parseDecimal(const char*& cursor)
{
    std::uint64_t value = 0;
    cursor = skipBlanks(cursor);
    while (*cursor >= '0' && *cursor <= '9')
        value = value * 10 + static_cast<std::uint64_t>(*cursor++ - '0');
    return value;
}

// The "<key>:   <n> kB" line of /proc/meminfo, in bytes.
bool meminfoValue(const char* text, const char* key, std::uint64_t* bytes)
{
    const std::size_t keyLength = std::strlen(key);
    for (const char* line = text; *line != '\0';) {
        // The colon check keeps "Active" from matching "Active(anon):"; values are in kB, so
        // "MemFree:  2048 kB" gives 2097152 bytes.
        if (std::strncmp(line, key, keyLength) == 0 && line[keyLength] == ':') {
            const char* cursor = line + keyLength + 1;
            *bytes = parseDecimal(cursor) * 1024;
            return true;
        }
        const char* next = std::strchr(line, '\n');
        if (next == nullptr)
            break;
        line = next + 1;
    }
    return false;
}

} // namespace

bool hostMemory(HostMemory* memory) noexcept
{
    char text[8192];
    if (readSmallFile("/proc/meminfo", text, sizeof text) <= 0)
        return false;
    // All four keys must be found; a missing one returns false after the earlier fields have
    // already been written.
    return meminfoValue(text, "Active", &memory->active) && meminfoValue(text, "Inactive", &memory->inactive) &&
           meminfoValue(text, "Unevictable", &memory->wired) && meminfoValue(text, "MemFree", &memory->free);
}

bool taskUsage(TaskUsage* usage, std::uint64_t pageSize) noexcept
{
    char text[256];
    if (readSmallFile("/proc/self/statm", text, sizeof text) <= 0)
        return false;
    const char* cursor = text;
    // statm's first two fields are total and resident size in pages, so 1000 pages with a pageSize
    // of 4096 give 4096000 bytes.
    usage->virtualSize = parseDecimal(cursor) * pageSize;
    usage->residentSize = parseDecimal(cursor) * pageSize;
    rusage own{};
    if (::getrusage(RUSAGE_SELF, &own) != 0)
        return false;
    usage->userMicroseconds =
        static_cast<std::uint64_t>(own.ru_utime.tv_sec) * 1000000 + static_cast<std::uint64_t>(own.ru_utime.tv_usec);
    usage->systemMicroseconds =
        static_cast<std::uint64_t>(own.ru_stime.tv_sec) * 1000000 + static_cast<std::uint64_t>(own.ru_stime.tv_usec);
    return true;
}

bool fileSystemSpace(const char* path, std::uint64_t* freeBytes, std::uint64_t* totalBytes) noexcept
{
    // f_bavail counts the blocks free to unprivileged users and f_blocks all blocks, each
    // multiplied by the block size f_bsize.
    struct statfs space{};
    if (path == nullptr || ::statfs(path, &space) != 0)
        return false;
    *freeBytes = static_cast<std::uint64_t>(space.f_bsize) * space.f_bavail;
    *totalBytes = static_cast<std::uint64_t>(space.f_bsize) * space.f_blocks;
    return true;
}

} // namespace os::process
