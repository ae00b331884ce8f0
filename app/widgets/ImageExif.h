#pragma once

#include <QByteArray>

class ExifContainer;

// The PNG or JPEG image `data` carrying the container's metadata in place of
// any it had, its pixels untouched. Other types cannot take it: that is logged
// and the answer is empty; so is bad image data.
QByteArray getAppendedDataForImageData(const QByteArray& data, const ExifContainer& exif);
