#include "os/base/Gzip.h"
#include "os/base/FilesInternal.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace os::gzip {

namespace {

constexpr const char* kZlibDomain = "ZlibErrorDomain";

Error zlibError(int code, const std::string& what, const files::Path& path)
{
    return Error(kZlibDomain, code,
                 Value::Dictionary{{Error::kLocalizedDescriptionKey, what + " " + path.string()},
                                   {Error::kFilePathKey, path.string()}});
}

// gzerror's text, or errno's when zlib blames the system.
Error writeError(gzFile file, const std::string& what, const files::Path& path)
{
    int code = Z_OK;
    const char* text = gzerror(file, &code);
    if (code == Z_ERRNO)
        return Error::posix(errno, what + " " + path.string());
    return zlibError(code, what + " (" + (text ? text : "") + ")", path);
}

} // namespace

Result<Writer> Writer::openWithoutLinks(const files::Path& path, const char* mode)
{
    Result<int> fd = files::openWithoutLinks(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd)
        return fd.error();
    gzFile file = gzdopen(*fd, mode);
    if (!file) {
        ::close(*fd);
        return zlibError(Z_MEM_ERROR, "gzdopen", path);
    }
    return Writer(file, path);
}

Result<Writer> Writer::open(const files::Path& path, const char* mode)
{
    errno = 0;
    gzFile file = gzopen(path.c_str(), mode);
    if (!file)
        return errno ? Error::posix(errno, "gzopen " + path.string()) : zlibError(Z_MEM_ERROR, "gzopen", path);
    return Writer(file, path);
}

Writer::Writer(Writer&& other) noexcept : file_(other.file_), path_(std::move(other.path_)) { other.file_ = nullptr; }

Writer& Writer::operator=(Writer&& other) noexcept
{
    if (this != &other) {
        if (file_)
            gzclose(static_cast<gzFile>(file_));
        file_ = other.file_;
        path_ = std::move(other.path_);
        other.file_ = nullptr;
    }
    return *this;
}

Writer::~Writer()
{
    if (file_)
        gzclose(static_cast<gzFile>(file_));
}

Result<void> Writer::write(std::span<const std::uint8_t> bytes)
{
    if (!file_)
        return zlibError(Z_STREAM_ERROR, "gzwrite after close", path_);
    gzFile file = static_cast<gzFile>(file_);
    // gzwrite takes an unsigned count and answers an int: hand it big buffers
    // in pieces that fit.
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        const std::size_t chunk = std::min<std::size_t>(bytes.size() - offset, INT_MAX / 2);
        errno = 0;
        const int written = gzwrite(file, bytes.data() + offset, static_cast<unsigned>(chunk));
        if (written <= 0 || static_cast<std::size_t>(written) != chunk)
            return writeError(file, "gzwrite", path_);
        offset += chunk;
    }
    return {};
}

Result<void> Writer::close()
{
    if (!file_)
        return zlibError(Z_STREAM_ERROR, "gzclose twice", path_);
    gzFile file = static_cast<gzFile>(file_);
    file_ = nullptr;
    errno = 0;
    const int status = gzclose(file);
    if (status == Z_OK)
        return {};
    if (status == Z_ERRNO)
        return Error::posix(errno ? errno : EIO, "gzclose " + path_.string());
    return zlibError(status, "gzclose", path_);
}

namespace {

// deflate's state for gzip level 6, kept by each thread that compresses:
// setting it up allocates some 270 KB (window, hash chains, pending output),
// which costs more than compressing a log of a few kilobytes. It is reset for
// every file, so the output is the one gzopen's "w" gives: the same header
// (no name, no time, unix), the same deflate parameters, the same trailer.
class Deflater {
public:
    Deflater()
    {
        ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~Deflater()
    {
        if (ready_)
            deflateEnd(&stream_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    static Deflater& forThisThread()
    {
        thread_local Deflater deflater;
        return deflater;
    }

    // The whole gzip stream of `bytes` into `out`; Z_OK or zlib's code.
    int compress(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out)
    {
        if (!ready_ || deflateReset(&stream_) != Z_OK)
            return Z_MEM_ERROR;
        stream_.next_in = const_cast<Bytef*>(bytes.data());
        stream_.avail_in = static_cast<uInt>(bytes.size());
        out.resize(deflateBound(&stream_, static_cast<uLong>(bytes.size())));
        stream_.next_out = out.data();
        stream_.avail_out = static_cast<uInt>(out.size());
        const int status = deflate(&stream_, Z_FINISH);
        if (status != Z_STREAM_END)
            return status == Z_OK ? Z_BUF_ERROR : status;
        out.resize(stream_.total_out);
        return Z_OK;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
};

// Modes that mean gzopen's defaults for a new file: write, level 6.
bool isPlainWriteMode(const char* mode)
{
    return mode && (std::strcmp(mode, "w") == 0 || std::strcmp(mode, "wb") == 0);
}

// Below this, a file is compressed whole in memory and written at once; the
// bound keeps that buffer (and its thread's copy) small.
constexpr std::size_t kInMemoryLimit = 4 * 1024 * 1024;

// As gzopen opens for "w"; without links, the descriptor of a regular file
// reached through no symbolic link.
Result<int> openForWriting(const files::Path& path, bool followLinks)
{
    if (!followLinks)
        return files::openWithoutLinks(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return Error::posix(errno, "gzopen " + path.string());
    return fd;
}

Result<void> writeWhole(const files::Path& path, std::span<const std::uint8_t> bytes, bool followLinks = true)
{
    thread_local std::vector<std::uint8_t> out;
    struct Trim {
        ~Trim()
        {
            if (out.capacity() > 256 * 1024)
                std::vector<std::uint8_t>().swap(out); // a big file's buffer is not kept
        }
    } trim;
    if (const int status = Deflater::forThisThread().compress(bytes, out); status != Z_OK)
        return zlibError(status, "deflate", path);
    Result<int> opened = openForWriting(path, followLinks);
    if (!opened)
        return opened.error();
    const int fd = *opened;
    if (const int code = files::detail::writeAll(fd, out.data(), out.size()); code != 0) {
        ::close(fd);
        return Error::posix(code, "gzwrite " + path.string());
    }
    if (::close(fd) != 0)
        return Error::posix(errno ? errno : EIO, "gzclose " + path.string());
    return {};
}

} // namespace

Result<void> writeFile(const files::Path& path, std::span<const std::uint8_t> bytes, const char* mode)
{
    if (isPlainWriteMode(mode) && bytes.size() <= kInMemoryLimit)
        return writeWhole(path, bytes);
    Result<Writer> writer = Writer::open(path, mode);
    if (!writer)
        return writer.error();
    if (Result<void> written = writer->write(bytes); !written) {
        (void)writer->close();
        return written;
    }
    return writer->close();
}

Result<Value::Data> decompress(std::span<const std::uint8_t> bytes)
{
    Value::Data out;
    if (bytes.size() > UINT_MAX)
        return Error(kZlibDomain, Z_BUF_ERROR, "gzip data too large to decompress in memory");
    z_stream stream{};
    // 16 + MAX_WBITS: a gzip header and trailer, checked.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return Error(kZlibDomain, Z_MEM_ERROR, "inflateInit2 failed");
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::uint8_t buffer[16384];
    int status = Z_OK;
    for (;;) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
        if (status == Z_STREAM_END) {
            if (stream.avail_in == 0)
                break;
            // Another member follows.
            if (inflateReset(&stream) != Z_OK)
                break;
            continue;
        }
        if (status != Z_OK) {
            break;
        }
        if (stream.avail_in == 0 && stream.avail_out != 0) {
            status = Z_BUF_ERROR; // the input ended inside the stream
            break;
        }
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END)
        return Error(kZlibDomain, status == Z_OK ? Z_BUF_ERROR : status, "damaged or truncated gzip data");
    return out;
}

Result<void> compressFile(const files::Path& from, const files::Path& to)
{
    Result<int> opened = files::openWithoutLinks(from, O_RDONLY);
    if (!opened)
        return opened.error();
    struct Source {
        int fd;
        ~Source() { ::close(fd); }
        // Up to `room` more bytes onto `into`; 0 at the end, or the errno.
        int readInto(std::vector<std::uint8_t>& into, std::size_t room, bool& ended)
        {
            const std::size_t start = into.size();
            into.resize(start + room);
            ssize_t got;
            do
                got = ::read(fd, into.data() + start, room);
            while (got < 0 && errno == EINTR);
            into.resize(start + (got > 0 ? static_cast<std::size_t>(got) : 0));
            ended = got == 0;
            return got < 0 ? errno : 0;
        }
    } source{*opened};
    constexpr std::size_t kPiece = 64 * 1024;
    try {
        // What fits the in-memory bound goes as writeFile sends it; a larger
        // file streams through zlib a piece at a time.
        std::vector<std::uint8_t> head;
        bool ended = false;
        while (!ended && head.size() <= kInMemoryLimit) {
            if (const int error = source.readInto(head, kPiece, ended); error != 0)
                return Error::posix(error, "read " + from.string());
        }
        if (ended)
            return writeWhole(to, head, false);
        Result<Writer> writer = Writer::openWithoutLinks(to, "w");
        if (!writer)
            return writer.error();
        std::vector<std::uint8_t> piece = std::move(head);
        for (;;) {
            if (Result<void> written = writer->write(piece); !written) {
                (void)writer->close();
                return written;
            }
            piece.clear();
            if (const int error = source.readInto(piece, kPiece, ended); error != 0) {
                (void)writer->close();
                return Error::posix(error, "read " + from.string());
            }
            if (ended)
                return writer->close();
        }
    } catch (const std::bad_alloc&) {
        return Error::posix(ENOMEM, "compress " + from.string());
    }
}

} // namespace os::gzip
