#include "os/desktop/ImageData.h"

#include <QBuffer>

namespace os::desktop {

QByteArray pngData(const QImage& image)
{
    QByteArray png;
    if (image.isNull())
        return png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        png.clear();
    return png;
}

QByteArray byteArray(const os::Value::Data& data)
{
    return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

} // namespace os::desktop
