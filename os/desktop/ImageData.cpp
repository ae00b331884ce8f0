#include "os/desktop/ImageData.h"

#include <cmath>

#include <QBuffer>

namespace os::desktop {

QByteArray pngData(const QImage& image)
{
    QByteArray png;
    if (image.isNull())
        return png;
    QImage stated = image;
    const int dotsPerMeter = static_cast<int>(std::lround(kPointsPerMeter * image.devicePixelRatio()));
    stated.setDotsPerMeterX(dotsPerMeter);
    stated.setDotsPerMeterY(dotsPerMeter);
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!stated.save(&buffer, "PNG"))
        png.clear();
    return png;
}

QByteArray byteArray(const os::Value::Data& data)
{
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

} // namespace os::desktop
