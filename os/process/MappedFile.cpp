/*
 * Opens a path, checks that it is a non-empty regular file, maps it whole, read-only and private,
 * and hands the mapping to a move-only owner that unmaps it when destroyed or overwritten.
 */
#include "os/process/MappedFile.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os::process {

std::optional<MappedFile> MappedFile::open(const char* path) noexcept
{
    if (path == nullptr) {
        errno = EINVAL;
        return std::nullopt;
    }
    int fd;
    do {
        // Not blocking: a FIFO would otherwise wait for a writer before fstat
        // could refuse it. Reads of a regular file are unaffected.
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    void* mapping = MAP_FAILED;
    int failure = 0;
    // The first failing step's errno is kept in failure because close below may change errno; a
    // non-regular file gives ENODEV and an empty one EINVAL.
    if (::fstat(fd, &status) != 0)
        failure = errno;
    else if (!S_ISREG(status.st_mode) || status.st_size <= 0)
        failure = S_ISREG(status.st_mode) ? EINVAL : ENODEV;
    else if ((mapping = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0))
             == MAP_FAILED)
        failure = errno;
    ::close(fd); // the mapping keeps the file
    if (failure != 0) {
        errno = failure;
        return std::nullopt;
    }
    return MappedFile(static_cast<const std::uint8_t*>(mapping), static_cast<std::size_t>(status.st_size));
}

// The source is left null and zero-sized, so its destructor and unmap do nothing afterwards.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
{
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept
{
    if (this != &other) {
        // This object's own mapping is released first, so reassigning does not leave it mapped.
        unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile()
{
    unmap();
}

void MappedFile::unmap() noexcept
{
    // A moved-from or empty object has a null data_, and munmap is not called for it.
    if (data_ != nullptr)
        ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

} // namespace os::process
