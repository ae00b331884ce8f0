#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

// Where the multipart encoder writes: a byte sink that is opened, written to
// and closed, and may take fewer bytes than offered.
class TRSOutputStream {
public:
    virtual ~TRSOutputStream() = default;
    // False when the stream cannot be written to (a file that cannot be
    // created); an open stream answers true.
    virtual bool open() = 0;
    // False when closing reports an error, so what was written may not all
    // have been kept; a stream that is not open answers true.
    virtual bool close() = 0;
    // Takes up to `length` bytes; returns how many it took, or -1 on an error
    // (also when the stream is not open).
    virtual ssize_t write(const std::uint8_t* bytes, std::size_t length) = 0;
};

// Collects the bytes in memory.
class TRSMemoryOutputStream final : public TRSOutputStream {
public:
    bool open() override
    {
        open_ = true;
        return true;
    }
    bool close() override
    {
        open_ = false;
        return true;
    }
    ssize_t write(const std::uint8_t* bytes, std::size_t length) override;

    const std::vector<std::uint8_t>& data() const { return data_; }
    std::vector<std::uint8_t> takeData() { return std::move(data_); }

private:
    bool open_ = false;
    std::vector<std::uint8_t> data_;
};

// Writes a file, created (mode 0600) or truncated when the stream opens.
class TRSFileOutputStream final : public TRSOutputStream {
public:
    explicit TRSFileOutputStream(std::filesystem::path path);
    ~TRSFileOutputStream() override;
    TRSFileOutputStream(const TRSFileOutputStream&) = delete;
    TRSFileOutputStream& operator=(const TRSFileOutputStream&) = delete;

    bool open() override;
    bool close() override;
    ssize_t write(const std::uint8_t* bytes, std::size_t length) override;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};
