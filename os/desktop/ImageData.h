#pragma once

#include <QByteArray>
#include <QImage>

#include "os/base/Value.h"

namespace os::desktop {

// The image encoded as PNG with no properties (a bitmap representation's
// PNG data); empty for a null image or when encoding fails.
QByteArray pngData(const QImage& image);

// The same bytes as Qt holds them (pictures and files read through os/base
// arrive as os::Value::Data).
QByteArray byteArray(const os::Value::Data& data);

} // namespace os::desktop
