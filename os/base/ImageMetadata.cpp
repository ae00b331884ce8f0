#include "os/base/ImageMetadata.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <zlib.h>

#include "os/base/ExifEncoding.h"

namespace os::image {
namespace {

using Bytes = std::span<const std::uint8_t>;
using Output = std::vector<std::uint8_t>;

bool startsWith(Bytes bytes, std::string_view prefix)
{
    return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

void append(Output& out, Bytes bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// ---- PNG: signature, then chunks of length (4, big-endian), type (4), data, CRC (4).

constexpr std::array<std::uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint32_t kPNGMaximumChunkLength = 0x7fffffff;
constexpr std::string_view kExifProfileKeywords[] = {"Raw profile type exif", "Raw profile type APP1"};

std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

void appendBigEndian32(Output& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(value >> shift));
}

void appendPNGChunk(Output& out, std::string_view type, Bytes body)
{
    appendBigEndian32(out, std::uint32_t(body.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type.begin(), type.end());
    append(out, body);
    const Bytes typeAndBody(out.data() + typeAt, 4 + body.size());
    appendBigEndian32(out, std::uint32_t(::crc32(::crc32(0, nullptr, 0), typeAndBody.data(), uInt(typeAndBody.size()))));
}

// A text chunk whose keyword (Latin-1, ended by NUL) names a raw Exif profile.
bool isExifTextChunk(std::string_view type, Bytes body)
{
    if (type != "tEXt" && type != "zTXt" && type != "iTXt")
        return false;
    const auto end = std::find(body.begin(), body.end(), std::uint8_t(0));
    const std::string_view keyword(reinterpret_cast<const char*>(body.data()), std::size_t(end - body.begin()));
    return std::find(std::begin(kExifProfileKeywords), std::end(kExifProfileKeywords), keyword) !=
           std::end(kExifProfileKeywords);
}

// What a rewrite puts in place of the Exif it drops: PNG chunks that go
// before the first IDAT, or JPEG segments that go right after SOI and the
// JFIF header. With `replacesXMP`, the XMP packet already there is dropped
// too (the insert carries it, merged with ours).
struct Insert {
    Bytes bytes;
    bool replacesXMP = false;
};

// What a rewrite saw on its way: the text of the first XMP packet.
struct Seen {
    std::optional<std::string_view> xmp;
};

constexpr std::string_view kXMPKeyword("XML:com.adobe.xmp\0", 18);
constexpr std::string_view kXMPHeader("http://ns.adobe.com/xap/1.0/\0", 29);

// The packet of an iTXt XMP chunk: keyword, compression flag and method,
// language and translated keyword (each ended by NUL), then the text. A
// compressed packet is not read (nor replaced).
std::optional<std::string_view> pngXMP(Bytes body)
{
    if (!startsWith(body, kXMPKeyword) || body.size() < kXMPKeyword.size() + 2 || body[kXMPKeyword.size()] != 0)
        return std::nullopt;
    auto at = body.begin() + std::ptrdiff_t(kXMPKeyword.size() + 2);
    for (int field = 0; field < 2; ++field) {
        at = std::find(at, body.end(), std::uint8_t(0));
        if (at == body.end())
            return std::nullopt;
        ++at;
    }
    const auto offset = std::size_t(at - body.begin());
    return std::string_view(reinterpret_cast<const char*>(body.data()) + offset, body.size() - offset);
}

std::optional<Output> rewritePNG(Bytes data, const Insert& insert, Seen& seen)
{
    Output out;
    out.reserve(data.size() + insert.bytes.size());
    append(out, data.first(kPNGSignature.size()));
    bool inserted = false;
    std::size_t at = kPNGSignature.size();
    bool first = true;
    while (true) {
        if (data.size() - at < 12)
            return std::nullopt; // truncated before IEND
        const std::uint32_t length = bigEndian32(data.data() + at);
        if (length > kPNGMaximumChunkLength || data.size() - at - 12 < length)
            return std::nullopt;
        const Bytes chunk = data.subspan(at, 12 + std::size_t(length));
        const Bytes typeAndBody = chunk.subspan(4, 4 + std::size_t(length));
        const std::string_view type(reinterpret_cast<const char*>(chunk.data() + 4), 4);
        const Bytes body = chunk.subspan(8, length);
        for (char c : type)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
                return std::nullopt;
        const auto crc = std::uint32_t(::crc32(::crc32(0, nullptr, 0), typeAndBody.data(), uInt(typeAndBody.size())));
        if (crc != bigEndian32(chunk.data() + 8 + length))
            return std::nullopt;
        if (first && (type != "IHDR" || length != 13))
            return std::nullopt;
        first = false;
        if (type == "IDAT" && !inserted) {
            append(out, insert.bytes);
            inserted = true;
        }
        const std::optional<std::string_view> packet = type == "iTXt" ? pngXMP(body) : std::nullopt;
        if (packet && !seen.xmp)
            seen.xmp = packet;
        const bool xmp = insert.replacesXMP && packet;
        if (type != "eXIf" && !isExifTextChunk(type, body) && !xmp)
            append(out, chunk);
        at += chunk.size();
        if (type == "IEND")
            return inserted ? std::optional<Output>(std::move(out)) : std::nullopt; // no IDAT: no image
    }
}

// ---- JPEG: markers 0xFF xx; most segments carry a two-byte length (itself
// included); a scan's entropy-coded data follows SOS up to the next marker
// other than a stuffed 0xFF00 or a restart marker.

constexpr std::uint8_t kSOI = 0xd8, kEOI = 0xd9, kSOS = 0xda, kAPP0 = 0xe0, kAPP1 = 0xe1, kTEM = 0x01;
constexpr std::string_view kExifHeader("Exif\0", 5);

// False when the payload does not fit a segment's 16-bit length.
bool appendJPEGSegment(Output& out, std::uint8_t marker, Bytes payload)
{
    if (payload.size() > 0xffff - 2)
        return false;
    const std::size_t length = payload.size() + 2;
    out.insert(out.end(), {0xff, marker, std::uint8_t(length >> 8), std::uint8_t(length)});
    append(out, payload);
    return true;
}

bool isRestart(std::uint8_t marker) { return marker >= 0xd0 && marker <= 0xd7; }
bool isStartOfFrame(std::uint8_t marker)
{
    // SOF0-SOF15 except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

std::optional<Output> rewriteJPEG(Bytes data, const Insert& insert, Seen& seen)
{
    Output out;
    out.reserve(data.size() + insert.bytes.size());
    append(out, data.first(2)); // SOI
    std::size_t at = 2;
    bool frame = false, scan = false, inserted = false;
    while (true) {
        // A marker, perhaps after fill bytes (0xFF), which are kept with it.
        const std::size_t start = at;
        if (at >= data.size() || data[at] != 0xff)
            return std::nullopt;
        while (at < data.size() && data[at] == 0xff)
            ++at;
        if (at >= data.size())
            return std::nullopt;
        const std::uint8_t marker = data[at++];
        if (marker == 0x00 || marker == kSOI)
            return std::nullopt;
        // A JFIF file must begin with its APP0 header (and its extension):
        // the insert follows them.
        if (!inserted && marker != kAPP0) {
            append(out, insert.bytes);
            inserted = true;
        }
        if (marker == kEOI) {
            if (!frame || !scan)
                return std::nullopt;
            append(out, data.subspan(start, at - start));
            return out;
        }
        if (marker == kTEM || isRestart(marker)) { // no length; a restart outside a scan is tolerated
            append(out, data.subspan(start, at - start));
            continue;
        }
        if (data.size() - at < 2)
            return std::nullopt;
        const std::size_t length = (std::size_t(data[at]) << 8) | data[at + 1];
        if (length < 2 || data.size() - at < length)
            return std::nullopt;
        const Bytes payload = data.subspan(at + 2, length - 2);
        at += length;
        if (isStartOfFrame(marker))
            frame = true;
        const bool exif = marker == kAPP1 && startsWith(payload, kExifHeader);
        const bool packet = marker == kAPP1 && startsWith(payload, kXMPHeader);
        if (packet && !seen.xmp)
            seen.xmp = std::string_view(reinterpret_cast<const char*>(payload.data()) + kXMPHeader.size(),
                                        payload.size() - kXMPHeader.size());
        const bool xmp = insert.replacesXMP && packet;
        if (!exif && !xmp)
            append(out, data.subspan(start, at - start));
        if (marker != kSOS)
            continue;
        if (!frame)
            return std::nullopt;
        scan = true;
        // Entropy-coded data: up to a 0xFF that starts a real marker.
        const std::size_t dataStart = at;
        while (true) {
            const auto* p = static_cast<const std::uint8_t*>(std::memchr(data.data() + at, 0xff, data.size() - at));
            if (p == nullptr)
                return std::nullopt;
            at = std::size_t(p - data.data());
            std::size_t next = at + 1;
            while (next < data.size() && data[next] == 0xff)
                ++next;
            if (next >= data.size())
                return std::nullopt;
            if (data[next] == 0x00 || isRestart(data[next])) {
                at = next + 1;
                continue;
            }
            break; // `at` is the first 0xFF of the next marker
        }
        append(out, data.subspan(dataStart, at - dataStart));
    }
}

std::optional<Output> rewrite(Bytes data, const Insert& insert, Seen& seen)
{
    switch (imageType(data)) {
    case ImageType::PNG:
        return rewritePNG(data, insert, seen);
    case ImageType::JPEG:
        return rewriteJPEG(data, insert, seen);
    case ImageType::Other:
        break;
    }
    return std::nullopt;
}

} // namespace

ImageType imageType(std::span<const std::uint8_t> data)
{
    if (data.size() >= kPNGSignature.size() && std::equal(kPNGSignature.begin(), kPNGSignature.end(), data.begin()))
        return ImageType::PNG;
    if (data.size() >= 3 && data[0] == 0xff && data[1] == kSOI && data[2] == 0xff)
        return ImageType::JPEG;
    return ImageType::Other;
}

std::optional<std::vector<std::uint8_t>> dataByRemovingExif(std::span<const std::uint8_t> data)
{
    Seen seen;
    return rewrite(data, Insert{}, seen);
}

std::optional<std::vector<std::uint8_t>> dataByAddingExif(std::span<const std::uint8_t> data,
                                                          const Value::Dictionary& properties)
{
    const ImageType type = imageType(data);
    // A first pass checks the file and finds the XMP packet to merge into.
    Seen seen;
    if (type == ImageType::Other || !rewrite(data, Insert{}, seen))
        return std::nullopt;
    const std::optional<Output> tiff = exif::encodeTIFF(properties);
    const std::optional<std::string> xmp = exif::encodeXMP(properties, seen.xmp);
    Output block;
    if (type == ImageType::PNG) {
        if (tiff)
            appendPNGChunk(block, "eXIf", *tiff);
        if (xmp) {
            Output text(kXMPKeyword.begin(), kXMPKeyword.end());
            text.insert(text.end(), {0, 0, 0, 0}); // uncompressed, no language, no translated keyword
            text.insert(text.end(), xmp->begin(), xmp->end());
            appendPNGChunk(block, "iTXt", text);
        }
    } else {
        if (tiff) {
            Output payload(kExifHeader.begin(), kExifHeader.end());
            payload.push_back(0); // "Exif\0\0"
            payload.insert(payload.end(), tiff->begin(), tiff->end());
            if (!appendJPEGSegment(block, kAPP1, payload))
                return std::nullopt;
        }
        if (xmp) {
            Output payload(kXMPHeader.begin(), kXMPHeader.end());
            payload.insert(payload.end(), xmp->begin(), xmp->end());
            if (!appendJPEGSegment(block, kAPP1, payload))
                return std::nullopt;
        }
    }
    Seen again;
    return rewrite(data, Insert{block, xmp.has_value()}, again);
}

} // namespace os::image
