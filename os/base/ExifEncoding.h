#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/base/Value.h"

// The encoders behind os::image::dataByAddingExif.
namespace os::image::exif {

// A little-endian TIFF structure: IFD0 with the {TIFF} entries, an Exif IFD
// with the {Exif} entries and a GPS IFD with the {GPS} entries, each linked
// from IFD0. nullopt when no entry is written.
std::optional<std::vector<std::uint8_t>> encodeTIFF(const Value::Dictionary& properties);

// An XMP packet with the entries that have no Exif tag ({Exif} ProjectionType);
// nullopt when there are none. With the image's own packet in `existing`,
// that packet comes back with the entries added (a value of the same
// property already there is replaced), so that the rest of the user's XMP is
// kept; a packet without an RDF body to add to is replaced by a new one.
std::optional<std::string> encodeXMP(const Value::Dictionary& properties,
                                     std::optional<std::string_view> existing = std::nullopt);

} // namespace os::image::exif
