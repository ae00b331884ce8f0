#include "os/desktop/BundleImage.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <QImageReader>
#include <QPixmap>

#include "os/base/Bundle.h"
#include "os/base/Log.h"

namespace os::desktop {
namespace {

constexpr const char* kImagesFolder = "images";
constexpr const char* kRetinaSuffix = "@2x";
constexpr const char* kImageType = ".png";

// A name that stays inside the images folder.
bool isPlainName(std::string_view name)
{
    if (name.empty() || name.size() > 200 || name.front() == '.')
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0')
            return false;
    return true;
}

QImage read(const std::filesystem::path& path, qreal ratio, std::string_view name)
{
    QImageReader reader(QString::fromStdString(path.string()), "png");
    // Qt's own PNG reader, as named: left to detect the format, Qt would
    // first load every image format plugin (and libtiff, libwebp, libmng,
    // libjpeg... with them) to ask each whether it reads PNG, and the status
    // item's icon would wait for that.
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (image.isNull()) {
        os::log("image \"" + std::string(name) + "\" unreadable (" + path.string() +
                "): " + reader.errorString().toStdString());
        return {};
    }
    image.setDevicePixelRatio(ratio);
    return image;
}

QImage load(std::string_view name, const os::Bundle& bundle)
{
    if (!isPlainName(name)) {
        os::log("image name \"" + std::string(name) + "\" refused");
        return {};
    }
    const std::filesystem::path folder = bundle.resourcePath() / kImagesFolder;
    const std::string base(name);
    std::error_code ec;
    const std::filesystem::path retina = folder / (base + kRetinaSuffix + kImageType);
    if (std::filesystem::is_regular_file(retina, ec))
        return read(retina, 2, name);
    const std::filesystem::path plain = folder / (base + kImageType);
    if (std::filesystem::is_regular_file(plain, ec))
        return read(plain, 1, name);
    os::log("image \"" + base + "\" not found in " + folder.string());
    return {};
}

} // namespace

QImage imageNamed(std::string_view name) { return imageNamed(name, os::Bundle::main()); }

QImage imageNamed(std::string_view name, const os::Bundle& bundle)
{
    // Keyed by bundle folder and name; a miss is cached as a null image, so it
    // is looked for and logged once.
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, QImage, std::less<>> cache;
    std::pair<std::string, std::string> key(bundle.resourcePath().string(), std::string(name));
    {
        std::lock_guard lock(mutex);
        if (auto found = cache.find(key); found != cache.end())
            return found->second;
    }
    QImage image = load(name, bundle); // outside the lock: decoding takes a while
    std::lock_guard lock(mutex);
    return cache.try_emplace(std::move(key), std::move(image)).first->second;
}

QCursor cursorFromImage(const QImage& image, QPointF hotSpotInPoints, qreal ratio)
{
    if (image.isNull())
        return QCursor(Qt::ArrowCursor);
    if (!(ratio > 0) || !std::isfinite(ratio))
        ratio = 1;
    const QSizeF points = image.deviceIndependentSize();
    QImage scaled = image;
    if (!qFuzzyCompare(image.devicePixelRatio(), ratio)) {
        const QSize pixels(qMax(1, qRound(points.width() * ratio)), qMax(1, qRound(points.height() * ratio)));
        scaled = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(ratio);
    }
    // The pixel that holds the point, each way by the picture's own pixels a
    // point (a half point falls on the pixel that contains it).
    const auto pixel = [](double point, double extent, int pixels) {
        const double at = extent > 0 ? std::floor(point * pixels / extent) : 0;
        return std::isfinite(at) ? static_cast<int>(std::clamp(at, 0.0, std::max(0.0, pixels - 1.0))) : 0;
    };
    return QCursor(QPixmap::fromImage(scaled), pixel(hotSpotInPoints.x(), points.width(), scaled.width()),
                   pixel(hotSpotInPoints.y(), points.height(), scaled.height()));
}

} // namespace os::desktop
