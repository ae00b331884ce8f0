#include "kits/platform/network/TRSOutputStream.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

ssize_t TRSMemoryOutputStream::write(const std::uint8_t* bytes, std::size_t length)
{
    if (!open_)
        return -1;
    data_.insert(data_.end(), bytes, bytes + length);
    return static_cast<ssize_t>(length);
}

TRSFileOutputStream::TRSFileOutputStream(std::filesystem::path path) : path_(std::move(path)) {}

TRSFileOutputStream::~TRSFileOutputStream()
{
    close();
}

bool TRSFileOutputStream::open()
{
    if (fd_ >= 0)
        return true;
    // Never through a symbolic link: a link in its place is not ours to truncate.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    return fd_ >= 0;
}

bool TRSFileOutputStream::close()
{
    if (fd_ < 0)
        return true;
    // Linux releases the descriptor whatever close answers; an error (EIO,
    // a full disk on a network file system) means written bytes may be lost.
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
}

ssize_t TRSFileOutputStream::write(const std::uint8_t* bytes, std::size_t length)
{
    if (fd_ < 0)
        return -1;
    // A short write of a regular file means the disk is full or the file too
    // large: keep writing until the kernel refuses, so the caller sees exactly
    // what reached the file.
    std::size_t written = 0;
    while (written < length) {
        ssize_t n = ::write(fd_, bytes + written, length - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return written > 0 ? static_cast<ssize_t>(written) : -1;
        written += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(written);
}
