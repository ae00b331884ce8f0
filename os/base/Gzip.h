#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "os/base/Files.h"
#include "os/base/Result.h"
#include "os/base/Value.h"

// gzip files through zlib's gz interface, as the kits write their compressed
// logs and report records.
namespace os::gzip {

// One gzip file being written: gzopen with `mode` ("w" is compression level 6,
// the gzip tool's default), gzwrite, gzclose. A write or a close that zlib
// refuses yields an error carrying zlib's own text (gzerror), and a file whose
// close was never reached is closed by the destructor.
class Writer {
public:
    static Result<Writer> open(const files::Path& path, const char* mode = "w");
    // The same for a file that must be a regular one reached through no
    // symbolic link (its own name or its folder's): see files::openWithoutLinks.
    static Result<Writer> openWithoutLinks(const files::Path& path, const char* mode = "w");
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&& other) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // Fails unless zlib took every byte.
    Result<void> write(std::span<const std::uint8_t> bytes);
    // Flushes and closes; fails unless gzclose answered Z_OK. Once only.
    Result<void> close();

private:
    explicit Writer(void* file, files::Path path) : file_(file), path_(std::move(path)) {}
    void* file_ = nullptr; // gzFile
    files::Path path_;
};

// Writes `bytes` as the whole gzip file `path`: open, write, close, each
// checked. The bytes are those the Writer gives; for "w" (or "wb") and input
// of a few megabytes at most they are compressed in memory by a deflate state
// each thread keeps, and written at once. On failure the file may be left in part; the caller
// decides what becomes of it.
Result<void> writeFile(const files::Path& path, std::span<const std::uint8_t> bytes, const char* mode = "w");

// Compresses the regular file `from` into the gzip file `to` (the bytes
// writeFile gives for mode "w"): a file of a few megabytes in one go, a larger
// one a piece at a time, so any size costs a small fixed buffer. Neither file
// is reached through a symbolic link. On failure `to` may be left in part.
Result<void> compressFile(const files::Path& from, const files::Path& to);

// The bytes of a gzip stream in memory (members one after another are joined).
// Damaged or truncated input fails.
Result<Value::Data> decompress(std::span<const std::uint8_t> bytes);

} // namespace os::gzip
