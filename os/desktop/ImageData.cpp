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

} // namespace os::desktop
