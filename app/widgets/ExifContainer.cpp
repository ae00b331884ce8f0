/*
 * Builds an image's properties dictionary as an ordered list of named groups, each held on the
 * heap, and fills the Exif, TIFF and GPS groups through dictionaryForKey(), which finds a group by
 * name or appends it. The add methods each write keys into one group, imageMetadata() copies all
 * groups into one dictionary, and setImageMetadata() replaces the whole list.
 */
#include "app/widgets/ExifContainer.h"

#include <cmath>
#include <ctime>
#include <mutex>

#include "os/base/ImageMetadata.h"

namespace {

// The one date form of every container, in the user's time zone. Formatting
// goes through the C library's local time, whose time-zone set-up is done
// once per process.
std::string formatted(os::Date date)
{
    // call_once runs tzset() once even if several threads format at the same time, and before the
    // first localtime_r(), which need not load the zone itself.
    static std::once_flag zone;
    std::call_once(zone, [] { ::tzset(); });
    // floor rather than truncation keeps dates before 1970 right: -0.5 seconds becomes -1, not 0.
    const auto seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm parts{};
    if (::localtime_r(&seconds, &parts) == nullptr)
        return {};
    char text[32];
    // The form is 19 characters and fits in 32; strftime returns 0 when it does not fit, which
    // gives an empty string.
    const std::size_t length = std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &parts);
    return std::string(text, length);
}

} // namespace

os::Value::Dictionary& ExifContainer::dictionaryForKey(std::string_view key)
{
    for (auto& [name, value] : entries_) {
        if (name != key)
            continue;
        // A non-dictionary value under the key is replaced by an empty dictionary, and the entry
        // keeps its place in the order.
        if (!value->isDictionary())
            *value = os::Value::Dictionary();
        return *value->asDictionary();
    }
    // New groups go at the end, so imageMetadata() keeps the order in which groups were made.
    entries_.emplace_back(std::string(key), std::make_unique<os::Value>(os::Value::Dictionary()));
    return *entries_.back().second->asDictionary();
}

os::Value::Dictionary& ExifContainer::exifDictionary() { return dictionaryForKey(os::image::kExifDictionaryKey); }
os::Value::Dictionary& ExifContainer::tiffDictionary() { return dictionaryForKey(os::image::kTIFFDictionaryKey); }
os::Value::Dictionary& ExifContainer::gpsDictionary() { return dictionaryForKey(os::image::kGPSDictionaryKey); }

void ExifContainer::setValue(os::Value value, std::string_view exifKey)
{
    exifDictionary().set(std::string(exifKey), std::move(value));
}

void ExifContainer::addUserComment(const std::string& comment) { setValue(comment, os::image::kExifUserComment); }

void ExifContainer::addCreationDate(os::Date date)
{
    // Goes through formatted(), so the date is in local time.
    setValue(getUTCFormattedDate(date), os::image::kExifDateTimeOriginal);
}

void ExifContainer::addDescription(const std::string& description)
{
    tiffDictionary().set(os::image::kTIFFImageDescription, description);
}

void ExifContainer::addProjection(const std::string& projection) { setValue(projection, os::image::kExifProjectionType); }

void ExifContainer::addLocation(const Location& location)
{
    double latitude = location.latitude;
    double longitude = location.longitude;
    const char* latitudeRef = "N";
    const char* longitudeRef = "E";
    // The sign moves into the reference letter: -33.9 becomes 33.9 with "S".
    if (latitude < 0) {
        latitudeRef = "S";
        latitude = -latitude;
    }
    if (longitude < 0) {
        longitudeRef = "W";
        longitude = -longitude;
    }
    os::Value::Dictionary& gps = gpsDictionary();
    // The GPS time stamp uses the same local date form as the other dates.
    gps.set(os::image::kGPSTimeStamp, formatted(location.timestamp));
    gps.set(os::image::kGPSLatitudeRef, latitudeRef);
    // Coordinates, accuracy and altitude are stored as float.
    gps.set(os::image::kGPSLatitude, static_cast<float>(latitude));
    gps.set(os::image::kGPSLongitudeRef, longitudeRef);
    gps.set(os::image::kGPSLongitude, static_cast<float>(longitude));
    gps.set(os::image::kGPSDOP, static_cast<float>(location.horizontalAccuracy));
    gps.set(os::image::kGPSAltitude, static_cast<float>(location.altitude));
}

std::string ExifContainer::getUTCFormattedDate(os::Date date) { return formatted(date); }

os::Value::Dictionary ExifContainer::imageMetadata() const
{
    os::Value::Dictionary metadata;
    for (const auto& [name, value] : entries_)
        metadata.set(name, *value);
    return metadata;
}

void ExifContainer::setImageMetadata(const os::Value::Dictionary& metadata)
{
    // Clearing first leaves only metadata's top-level entries, each taken as a group whatever its
    // value.
    entries_.clear();
    for (const auto& [name, value] : metadata)
        entries_.emplace_back(name, std::make_unique<os::Value>(value));
}
