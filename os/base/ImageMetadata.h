#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "os/base/Value.h"

namespace os::image {

enum class ImageType { PNG, JPEG, Other };
// By the signature alone.
ImageType imageType(std::span<const std::uint8_t> data);

// The keys of an image's properties dictionary: the groups, and the entries
// of each group that dataByAddingExif writes, named as the platform's image
// I/O names them. Text values are strings; numbers are reals or integers.
inline constexpr const char* kExifDictionaryKey = "{Exif}";
inline constexpr const char* kTIFFDictionaryKey = "{TIFF}";
inline constexpr const char* kGPSDictionaryKey = "{GPS}";

inline constexpr const char* kExifUserComment = "UserComment";
inline constexpr const char* kExifDateTimeOriginal = "DateTimeOriginal";
inline constexpr const char* kExifDateTimeDigitized = "DateTimeDigitized";
// The picture's width and height: whole numbers (a real is truncated).
inline constexpr const char* kExifPixelXDimension = "PixelXDimension";
inline constexpr const char* kExifPixelYDimension = "PixelYDimension";
// No Exif tag holds a projection: it is written as the XMP property
// GPano:ProjectionType, where panorama viewers and exiftool read it.
inline constexpr const char* kExifProjectionType = "ProjectionType";

inline constexpr const char* kTIFFImageDescription = "ImageDescription";
inline constexpr const char* kTIFFMake = "Make";
inline constexpr const char* kTIFFModel = "Model";
inline constexpr const char* kTIFFSoftware = "Software";
inline constexpr const char* kTIFFDateTime = "DateTime";
inline constexpr const char* kTIFFArtist = "Artist";
inline constexpr const char* kTIFFCopyright = "Copyright";
inline constexpr const char* kTIFFOrientation = "Orientation";

inline constexpr const char* kGPSLatitudeRef = "LatitudeRef";
inline constexpr const char* kGPSLatitude = "Latitude";
inline constexpr const char* kGPSLongitudeRef = "LongitudeRef";
inline constexpr const char* kGPSLongitude = "Longitude";
inline constexpr const char* kGPSAltitude = "Altitude";
// "HH:mm:ss" or "yyyy:MM:dd HH:mm:ss" in UTC; the date part becomes the
// GPS date stamp.
inline constexpr const char* kGPSTimeStamp = "TimeStamp";
inline constexpr const char* kGPSDOP = "DOP";

// The same PNG or JPEG file without its Exif block, and so without the GPS
// position and camera data that the block carries. Nothing is decoded or
// re-encoded: every other chunk or segment, and the compressed pixels, are
// copied byte for byte.
//
// PNG: drops "eXIf" chunks and the text chunks (tEXt, zTXt, iTXt) that carry
// a raw Exif profile ("Raw profile type exif" / "Raw profile type APP1");
// keeps XMP and all other text. Every chunk's length and CRC are checked.
// JPEG: drops APP1 segments that begin with "Exif\0"; keeps XMP (APP1
// "http://ns.adobe.com/xap/1.0/") and every other segment and scan.
// In both, bytes after the end of the image (IEND, EOI) are not part of it
// and are dropped: cameras append further pictures there that carry Exif of
// their own.
//
// nullopt when the bytes are neither PNG nor JPEG, or are truncated or
// malformed. Every read is bounded by the input. Safe from any thread.
std::optional<std::vector<std::uint8_t>> dataByRemovingExif(std::span<const std::uint8_t> data);

// The same PNG or JPEG file carrying `properties` (groups keyed as above) as
// its Exif block, in place of any it had: a PNG "eXIf" chunk before the first
// IDAT, a JPEG APP1 "Exif\0\0" segment right after SOI (after the APP0 header
// of a JFIF file, which must come first). A projection type goes into the
// file's XMP packet, the rest of which is kept (a new packet where there is
// none; a compressed PNG packet is left as it is and a new one written).
// Entries this writer does not know, and values of the wrong kind, are left
// out; an empty or absent group writes nothing. The rest of the file is
// copied byte for byte, as dataByRemovingExif does.
//
// nullopt when the bytes are neither PNG nor JPEG, are truncated or
// malformed, or the metadata is too large for a JPEG segment (64 KiB).
std::optional<std::vector<std::uint8_t>> dataByAddingExif(std::span<const std::uint8_t> data,
                                                          const Value::Dictionary& properties);

} // namespace os::image
