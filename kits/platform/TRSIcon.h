#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A size in points.
struct TRSSize {
    double width = 0;
    double height = 0;
};

// The application icon as the onboarding request sends it: PNG bytes, their
// SHA-1 and the size in points.
class TRSIcon {
public:
    static constexpr double kMaxSurfaceArea = 1024.0 * 1024.0;

    TRSIcon(std::vector<std::uint8_t> data, std::string dataHash, TRSSize size, bool prerendered);
    // `dataHash` is the SHA-1 of the data.
    TRSIcon(std::vector<std::uint8_t> data, TRSSize size, bool prerendered);
    // Prerendered.
    TRSIcon(std::vector<std::uint8_t> data, TRSSize size);

    // The icon of a PNG file: its bytes, and its size from the PNG header, in
    // points (half the pixels for a file named "...@2x.png"). Nullopt when
    // the file cannot be read or is no PNG.
    static std::optional<TRSIcon> initWithImage(const std::filesystem::path& pngFile);

    const std::vector<std::uint8_t>& data() const { return data_; }
    void setData(std::vector<std::uint8_t> data) { data_ = std::move(data); }
    const std::string& dataHash() const { return dataHash_; }
    void setDataHash(std::string dataHash) { dataHash_ = std::move(dataHash); }
    TRSSize size() const { return size_; }
    void setSize(TRSSize size) { size_ = size; }
    bool prerendered() const { return prerendered_; }
    void setPrerendered(bool prerendered) { prerendered_ = prerendered; }

    double surfaceArea() const { return size_.width * size_.height; }
    bool isWithinMaxSurfaceArea() const { return surfaceArea() <= kMaxSurfaceArea; }
    bool largerThanSize(TRSSize size) const { return surfaceArea() > size.width * size.height; }

private:
    std::vector<std::uint8_t> data_;
    std::string dataHash_;
    TRSSize size_;
    bool prerendered_ = true;
};
