#pragma once

#include <QByteArray>
#include <QImage>

namespace os::desktop {

// The image encoded as PNG with no properties (a bitmap representation's
// PNG data); empty for a null image or when encoding fails.
QByteArray pngData(const QImage& image);

} // namespace os::desktop
