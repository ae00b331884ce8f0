#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace os::image {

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

} // namespace os::image
