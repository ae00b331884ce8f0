/*
 * Puts the application's writes on the Qt clipboard and reads any owner's contents back from it.
 * SystemPasteboard keeps every type written since the last clearContents() in a Contents. On each
 * write it builds a fresh PictureMimeData from all of them and hands it to the clipboard, so
 * earlier types survive a later write. A QPointer to the object handed over lets contents that
 * another owner has replaced be dropped rather than extended. RecordingPasteboard instead appends
 * each call to a list and answers reads from that list, newest first, back to the last clear.
 */
#include "os/desktop/Pasteboard.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include "os/base/Log.h"
#include "os/desktop/ImageData.h"
#include "os/desktop/SharedService.h"

namespace os::desktop {
namespace {

// What a write after clearContents() adds to: every type written since, so a
// new write hands the clipboard the whole set again (the clipboard takes one
// QMimeData at a time and owns it).
struct Contents {
    // Empty means no picture has been written since the contents were last reset.
    QByteArray png;
    // Null for a picture written as PNG bytes alone; Qt's image type is then decoded from `png` on
    // request.
    QImage image;
    QString text;
    // Kept apart from `text` so that an empty string, once written, still goes on the clipboard.
    bool hasText = false;
    QList<QUrl> urls;
    bool hasURLs = false;
};

constexpr const char* kQtImageMimeType = "application/x-qt-image";

// What the clipboard holds. A picture written as its PNG alone is also
// offered as Qt's own image type, decoded from the bytes when another Qt
// application first asks for it.
class PictureMimeData final : public QMimeData {
public:
    explicit PictureMimeData(QByteArray png) : png_(std::move(png)) {}

    QStringList formats() const override
    {
        // The Qt image type is added only when the object does not hold it itself, so it is never
        // listed twice.
        QStringList types = QMimeData::formats();
        if (!png_.isEmpty() && !types.contains(QLatin1String(kQtImageMimeType)))
            types.append(QLatin1String(kQtImageMimeType));
        return types;
    }
    // Goes through formats() so hasImage() and other callers see the lazily offered type as well.
    bool hasFormat(const QString& type) const override { return formats().contains(type); }

protected:
    // Each request decodes the bytes again; nothing is cached.
    QVariant retrieveData(const QString& type, QMetaType preferred) const override
    {
        // (QMimeData's own formats(), not ours: what it holds itself.)
        if (type == QLatin1String(kQtImageMimeType) && !png_.isEmpty() && !QMimeData::formats().contains(type))
            return imageFromData(png_, QSize());
        return QMimeData::retrieveData(type, preferred);
    }

private:
    QByteArray png_;
};

class SystemPasteboard final : public Pasteboard {
public:
    void clearContents() override
    {
        // Resets the kept types even when there is no clipboard, so the next write starts from
        // nothing.
        contents_ = {};
        if (QClipboard* clipboard = systemClipboard())
            clipboard->clear(QClipboard::Clipboard);
    }

    bool writeImages(const std::vector<QImage>& images) override
    {
        // Refuses an empty list, or one with any null image, before anything is encoded.
        if (images.empty() || std::any_of(images.begin(), images.end(), [](const QImage& i) { return i.isNull(); }))
            return false;
        // Only the first image is encoded and offered; the others are checked but not written.
        QByteArray png = pngData(images.front());
        if (png.isEmpty()) {
            os::log("pasteboard: the image could not be encoded as PNG");
            return false;
        }
        // Passes the image as well as its bytes, so Qt's image type comes from the picture itself
        // rather than from decoding the PNG.
        return writePNG(images.front(), png);
    }

    bool writePNG(const QImage& image, const QByteArray& png) override
    {
        if (image.isNull() || png.isEmpty())
            return false;
        return update([&](Contents& c) {
            c.png = png;
            c.image = image;
        });
    }

    bool writePNG(const QByteArray& png) override
    {
        if (png.isEmpty())
            return false;
        return update([&](Contents& c) {
            c.png = png;
            // Drops any image from an earlier write, so update() builds a PictureMimeData that
            // decodes from these bytes.
            c.image = QImage();
        });
    }

    bool writeString(const QString& text) override
    {
        // The text is not checked: an empty string is written and replaces earlier text.
        return update([&](Contents& c) {
            c.text = text;
            c.hasText = true;
        });
    }

    bool writeURLs(const QList<QUrl>& urls) override
    {
        if (urls.isEmpty())
            return false;
        return update([&](Contents& c) {
            c.urls = urls;
            c.hasURLs = true;
        });
    }

    QByteArray dataForType(std::string_view type) override
    {
        QClipboard* clipboard = systemClipboard();
        const QMimeData* data = clipboard != nullptr ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
        if (data == nullptr)
            return {};
        // Any type other than "public.png" is looked up verbatim as a MIME type, "text/plain" say.
        if (type != kPNGType)
            return data->data(QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size())));
        // The PNG bytes as written come first; only a picture offered solely as Qt's image type is
        // encoded again.
        if (data->hasFormat(kPNGMimeType))
            return data->data(kPNGMimeType);
        if (data->hasImage())
            return pngData(qvariant_cast<QImage>(data->imageData()));
        return {};
    }

private:
    static QClipboard* systemClipboard()
    {
        // QGuiApplication::clipboard() needs a GUI application. Under a QCoreApplication, or with
        // no application, the cast yields null and every write reports false.
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
            return nullptr;
        return QGuiApplication::clipboard();
    }

    template <class Change>
    bool update(Change change)
    {
        QClipboard* clipboard = systemClipboard();
        if (clipboard == nullptr)
            return false;
        // Contents that another owner has replaced since are not ours to extend.
        if (written_.isNull() || clipboard->mimeData(QClipboard::Clipboard) != written_.data())
            contents_ = {};
        change(contents_);
        // The bytes go to PictureMimeData only when there is no decoded image, so the lazy decode
        // serves only pictures written as PNG alone.
        auto data = std::make_unique<PictureMimeData>(contents_.image.isNull() ? contents_.png : QByteArray());
        if (!contents_.png.isEmpty()) {
            data->setData(kPNGMimeType, contents_.png);
            if (!contents_.image.isNull())
                data->setImageData(contents_.image); // Qt's own image type, for Qt applications
        }
        if (contents_.hasURLs)
            data->setUrls(contents_.urls);
        if (contents_.hasText)
            data->setText(contents_.text);
        // Noted before release() gives ownership to the clipboard; once the clipboard deletes the
        // object, the QPointer reads null.
        written_ = data.get();
        clipboard->setMimeData(data.release(), QClipboard::Clipboard);
        return true;
    }

    Contents contents_;
    QPointer<const QMimeData> written_;
};

} // namespace

Pasteboard::~Pasteboard() = default;

Pasteboard& Pasteboard::general() { return SharedService<Pasteboard>::get<SystemPasteboard>(); }

Pasteboard* Pasteboard::setGeneral(Pasteboard* replacement) { return SharedService<Pasteboard>::replace(replacement); }

// A clear is recorded as accepted even while writes are refused.
void RecordingPasteboard::clearContents() { calls_.push_back({Call::Kind::Clear, {}, {}, {}, true}); }

bool RecordingPasteboard::writeImages(const std::vector<QImage>& images)
{
    const bool accepted = !refuses_ && !images.empty() &&
                          std::none_of(images.begin(), images.end(), [](const QImage& i) { return i.isNull(); });
    calls_.push_back({Call::Kind::Images, images, {}, {}, accepted});
    return accepted;
}

bool RecordingPasteboard::writePNG(const QImage& image, const QByteArray& png)
{
    const bool accepted = !refuses_ && !image.isNull() && !png.isEmpty();
    calls_.push_back({Call::Kind::Images, {image}, {}, {}, accepted});
    return accepted;
}

bool RecordingPasteboard::writePNG(const QByteArray& png)
{
    // Decoded whether or not the write is accepted. Undecodable bytes record a null image, yet the
    // call is still accepted for any non-empty bytes.
    QImage picture = imageFromData(png, QSize());
    if (!picture.isNull())
        picture = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const bool accepted = !refuses_ && !png.isEmpty();
    calls_.push_back({Call::Kind::Images, {picture}, {}, {}, accepted});
    return accepted;
}

bool RecordingPasteboard::writeString(const QString& text)
{
    // Any string, an empty one too, is accepted unless writes are refused.
    calls_.push_back({Call::Kind::String, {}, text, {}, !refuses_});
    return !refuses_;
}

bool RecordingPasteboard::writeURLs(const QList<QUrl>& urls)
{
    const bool accepted = !refuses_ && !urls.isEmpty();
    calls_.push_back({Call::Kind::URLs, {}, {}, urls, accepted});
    return accepted;
}

QByteArray RecordingPasteboard::dataForType(std::string_view type)
{
    // Only these two types are answered; any other, "image/png" included, gives empty bytes.
    const bool png = type == kPNGType;
    if (!png && type != kStringMimeType)
        return {};
    // Walks from the newest call back and stops at the latest clear, so the most recent accepted
    // write of the type wins; refused calls are passed over.
    for (auto call = calls_.rbegin(); call != calls_.rend(); ++call) {
        if (call->kind == Call::Kind::Clear)
            break;
        if (!call->accepted)
            continue;
        // An accepted Images call always holds at least one image, so front() has an element.
        if (png && call->kind == Call::Kind::Images)
            return pngData(call->images.front());
        if (!png && call->kind == Call::Kind::String)
            return call->string.toUtf8();
    }
    return {};
}

} // namespace os::desktop
