/*
 * Builds the onboarding icon from a PNG file by checking the signature and the IHDR header by
 * hand, reading the pixel size from that header and converting it to points.
 */
#include "kits/platform/TRSIcon.h"

#include <algorithm>
#include <array>

#include "kits/platform/TRSEncoding.h"
#include "os/base/Files.h"

namespace {

constexpr std::array<std::uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 4> kHeaderChunkType = {'I', 'H', 'D', 'R'};
constexpr std::uint32_t kHeaderChunkLength = 13;
constexpr std::size_t kHeaderEnd = 8 + 8 + kHeaderChunkLength; // signature, length and type, contents
constexpr std::uint32_t kLargestDimension = 0x7fffffff; // as the PNG format allows
constexpr const char* kDoubleScaleSuffix = "@2x";

std::uint32_t bigEndian32(const std::uint8_t* bytes)
{
    // Assembles four bytes most significant first, as PNG stores its integers, so 00 00 02 00
    // gives 512.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8)
        | std::uint32_t{bytes[3]};
}

} // namespace

TRSIcon::TRSIcon(std::vector<std::uint8_t> data, std::string dataHash, TRSSize size, bool prerendered)
    : data_(std::move(data)), dataHash_(std::move(dataHash)), size_(size), prerendered_(prerendered)
{
}

TRSIcon::TRSIcon(std::vector<std::uint8_t> data, TRSSize size, bool prerendered)
    : data_(std::move(data)), dataHash_(TRSSHA1HexFromData(data_)), size_(size), prerendered_(prerendered)
{
}

TRSIcon::TRSIcon(std::vector<std::uint8_t> data, TRSSize size) : TRSIcon(std::move(data), size, true)
{
}

std::optional<TRSIcon> TRSIcon::initWithImage(const std::filesystem::path& pngFile)
{
    auto bytes = os::files::readFile(pngFile);
    if (!bytes)
        return std::nullopt;
    const std::vector<std::uint8_t>& png = bytes.value();
    // Needs 29 bytes: the 8-byte signature, then the first chunk's length at offset 8 equal to 13,
    // then its type IHDR at offset 12; width and height follow at offsets 16 and 20.
    if (png.size() < kHeaderEnd || !std::equal(kPNGSignature.begin(), kPNGSignature.end(), png.begin())
        || bigEndian32(png.data() + 8) != kHeaderChunkLength
        || !std::equal(kHeaderChunkType.begin(), kHeaderChunkType.end(), png.begin() + 12))
        return std::nullopt;
    const std::uint32_t width = bigEndian32(png.data() + 16);
    const std::uint32_t height = bigEndian32(png.data() + 20);
    if (width == 0 || height == 0 || width > kLargestDimension || height > kLargestDimension)
        return std::nullopt;
    const std::string stem = pngFile.stem().string();
    // A stem such as "icon@2x" halves both dimensions, so 1024 by 512 pixels become 512 by 256
    // points.
    const double scale = stem.ends_with(kDoubleScaleSuffix) ? 2.0 : 1.0;
    return TRSIcon(std::move(bytes.value()), TRSSize{width / scale, height / scale});
}
