#pragma once

#include <QByteArray>
#include <QImage>

#include "os/base/Value.h"

namespace os::desktop {

// 72 dots per inch, in the dots per metre a PNG states.
inline constexpr double kPointsPerMeter = 72 / 0.0254;

// The image encoded as PNG with no properties (a bitmap representation's
// PNG data); empty for a null image or when encoding fails. Its resolution
// says how many pixels make a point: 72 dots per inch times the image's
// device pixel ratio (144 for a picture of a scale-2 screen), so readers size
// it in points as it was shown.
QByteArray pngData(const QImage& image);

// The same bytes as Qt holds them (pictures and files read through os/base
// arrive as os::Value::Data).
QByteArray byteArray(const os::Value::Data& data);

} // namespace os::desktop
