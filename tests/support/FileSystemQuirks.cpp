#include "tests/support/FileSystemQuirks.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> refuseNoReplace{false};
std::atomic<bool> refuseLinks{false};
std::atomic<int> refused{0};

} // namespace

// The executable's own definitions take the place of the C library's for
// every call made from it and from the static libraries linked into it.
extern "C" int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    if ((flags & RENAME_NOREPLACE) != 0 && refuseNoReplace.load()) {
        ++refused;
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, fromFolder, from, toFolder, to, flags));
}

extern "C" int link(const char* from, const char* to)
{
    if (refuseLinks.load()) {
        ++refused;
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

namespace kestrin::testing {

FileSystemQuirks::FileSystemQuirks(bool withoutHardLinks)
{
    refused = 0;
    refuseNoReplace = true;
    refuseLinks = withoutHardLinks;
}

FileSystemQuirks::~FileSystemQuirks()
{
    refuseNoReplace = false;
    refuseLinks = false;
}

int FileSystemQuirks::refusals()
{
    return refused.load();
}

} // namespace kestrin::testing
