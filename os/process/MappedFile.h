#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace os::process {

// A regular file mapped read-only and private, whole, for readers that must
// not copy it to the heap (ElfImage::fromFile). Not for the crash path: it
// maps memory.
class MappedFile {
public:
    // Nullopt (with errno set) when the file cannot be opened, is no regular
    // file, is empty or cannot be mapped.
    static std::optional<MappedFile> open(const char* path) noexcept;

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }

private:
    MappedFile(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    void unmap() noexcept;

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

} // namespace os::process
