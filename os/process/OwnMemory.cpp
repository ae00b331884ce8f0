#include "os/process/OwnMemory.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "os/process/SafeIO.h"

namespace os::process {
namespace {

// Set once process_vm_readv has been refused for reasons other than the
// address: the answer will not change while the process runs.
std::atomic<bool> vmReadRefused{false};

// A pipe holds at least one page, so chunks of this size never block.
constexpr std::size_t kPipeChunk = 4096;

} // namespace

bool readOwnMemoryThroughPipe(const void* source, void* destination, std::size_t length) noexcept
{
    if (length == 0)
        return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    const char* from = static_cast<const char*>(source);
    char* to = static_cast<char*>(destination);
    bool ok = true;
    while (ok && length > 0) {
        const std::size_t chunk = length < kPipeChunk ? length : kPipeChunk;
        ssize_t written;
        do {
            written = ::write(fds[1], from, chunk);
        } while (written < 0 && errno == EINTR);
        // A chunk of at most one page enters an empty pipe whole or not at all.
        if (written != static_cast<ssize_t>(chunk)) {
            ok = false;
            break;
        }
        ok = readFully(fds[0], to, chunk) == static_cast<long>(chunk);
        from += chunk;
        to += chunk;
        length -= chunk;
    }
    ::close(fds[0]);
    ::close(fds[1]);
    return ok;
}

bool readOwnMemory(const void* source, void* destination, std::size_t length) noexcept
{
    if (length == 0)
        return true;
    if (!vmReadRefused.load(std::memory_order_relaxed)) {
        iovec local{destination, length};
        iovec remote{const_cast<void*>(source), length};
        ssize_t got;
        do {
            got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        } while (got < 0 && errno == EINTR);
        if (got >= 0)
            return static_cast<std::size_t>(got) == length;
        if (errno == EFAULT || errno == ENOMEM)
            return false;
        // EPERM, EACCES, ENOSYS: the call itself is not available to us.
        vmReadRefused.store(true, std::memory_order_relaxed);
    }
    return readOwnMemoryThroughPipe(source, destination, length);
}

} // namespace os::process
