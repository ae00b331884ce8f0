#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/base/Date.h"
#include "os/base/Value.h"

// A geographic fix, as a location service reports it.
struct Location {
    double latitude = 0;  // degrees, north positive
    double longitude = 0; // degrees, east positive
    os::Date timestamp;
    double horizontalAccuracy = 0; // metres
    double altitude = 0;           // metres above sea level
};

// The metadata of an image about to be written: the properties dictionary,
// with the Exif, TIFF and GPS groups under the image writer's group keys
// (os/base/ImageMetadata.h). A group handed out by dictionaryForKey() stays
// the same dictionary, at the same address, for the container's life.
class ExifContainer {
public:
    ExifContainer() = default;

    // The group under `key`, stored empty first when there is none (or when
    // the entry there is no dictionary).
    os::Value::Dictionary& dictionaryForKey(std::string_view key);
    os::Value::Dictionary& exifDictionary();
    os::Value::Dictionary& tiffDictionary();
    os::Value::Dictionary& gpsDictionary();

    void setValue(os::Value value, std::string_view exifKey);
    void addUserComment(const std::string& comment);
    void addCreationDate(os::Date date);
    void addDescription(const std::string& description);
    void addProjection(const std::string& projection);
    void addLocation(const Location& location);

    // "yyyy:MM:dd HH:mm:ss", the Exif date form, in the user's time zone.
    static std::string getUTCFormattedDate(os::Date date);

    // The whole properties dictionary, groups in the order they were made.
    os::Value::Dictionary imageMetadata() const;
    void setImageMetadata(const os::Value::Dictionary& metadata);
    os::Value::Dictionary exifData() const { return imageMetadata(); }

private:
    // Each entry on the heap, so that a group keeps its address while others
    // are added.
    std::vector<std::pair<std::string, std::unique_ptr<os::Value>>> entries_;
};
