/*
 * Classifies what a drag carries and turns a drop into items for the handler. fileUrls and
 * linkUrls split the drag's URLs into local files and valid remote links. accepts() judges a drag
 * from them, and answer() turns that judgement into a Qt drop action. drop() checks again before
 * dragEnded() hands on the first kind of content present. Links are fetched through a network
 * manager created on demand. A weak pointer to lifetime_ stops a late download from calling into a
 * destroyed reader.
 */
#include "os/desktop/DropReader.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "os/desktop/ImageData.h"

namespace os::desktop {
namespace {

const QStringList kPictureExtensions = {"jpeg", "jpg", "png", "gif"};

QList<QUrl> fileUrls(const QMimeData& data)
{
    QList<QUrl> files;
    if (data.hasUrls())
        for (const QUrl& url : data.urls())
            if (url.isLocalFile())
                files.push_back(url);
    return files;
}

QList<QUrl> linkUrls(const QMimeData& data)
{
    QList<QUrl> links;
    if (data.hasUrls())
        for (const QUrl& url : data.urls())
            if (!url.isLocalFile() && url.isValid())
                links.push_back(url);
    return links;
}

os::Value dataValue(const QByteArray& bytes)
{
    return os::Value(os::Value::Data(bytes.begin(), bytes.end()));
}

// PNG bytes of a picture in any format Qt reads; empty when it is none.
QByteArray asPNG(const QByteArray& bytes, const char* format)
{
    QImage image;
    if (bytes.isEmpty() || !image.loadFromData(bytes, format))
        return {};
    // PNG bytes that decode are passed through unchanged; every other format is decoded and
    // encoded anew.
    if (format != nullptr && qstrcmp(format, "PNG") == 0)
        return bytes;
    return pngData(image);
}

} // namespace

DropReader::DropReader(DropHandler handler, int maximumFiles)
    : handler_(std::move(handler)), maximumFiles_(maximumFiles)
{
}

DropReader::~DropReader() = default;

bool DropReader::hasFiles(const QMimeData& data)
{
    return !fileUrls(data).isEmpty();
}

bool DropReader::accepts(const QMimeData& data, Qt::DropActions sourceOperations) const
{
    if (const QList<QUrl> files = fileUrls(data); !files.isEmpty()) {
        // Example: three .png files with maximumFiles 2 are refused, and so is a source that only
        // offers to move.
        if (!(sourceOperations & kGenericOperations) || files.size() > maximumFiles_)
            return false;
        for (const QUrl& file : files)
            if (!kPictureExtensions.contains(QFileInfo(file.toLocalFile()).suffix().toLower()))
                return false;
        return true;
    }
    // Without local files, any valid link is taken; whether it points at a picture is known only
    // after the download.
    return !linkUrls(data).isEmpty();
}

void DropReader::dragEnded(const QMimeData& data)
{
    // The first of these types that the drag offers decides. Its return skips files and links even
    // when the bytes did not decode.
    for (const auto& [type, format] : {std::pair{kPNGMimeType, "PNG"}, std::pair{kJPEGMimeType, "JPEG"}}) {
        if (data.hasFormat(type)) {
            // Bytes that are no picture of their type hand nothing.
            if (const QByteArray png = asPNG(data.data(type), format); !png.isEmpty())
                handler_({dataValue(png)});
            return;
        }
    }
    if (const QList<QUrl> files = fileUrls(data); !files.isEmpty()) {
        os::Value::Array paths;
        for (const QUrl& file : files)
            paths.emplace_back(file.toLocalFile().toStdString());
        handler_(paths);
        return;
    }
    if (const QList<QUrl> links = linkUrls(data); !links.isEmpty()) {
        // The callback captures this, so it first checks through the weak pointer that the reader
        // still exists.
        downloadImageWithURL(links.first(), [this, alive = std::weak_ptr<int>(lifetime_)](bool success,
                                                                                          const QByteArray& bytes) {
            if (alive.expired() || !success)
                return;
            // A page that is no picture is dropped silently: nothing to hand.
            if (const QByteArray png = asPNG(bytes, nullptr); !png.isEmpty())
                handler_({dataValue(png)});
        });
    }
}

void DropReader::downloadImageWithURL(const QUrl& url, DownloadHandler done)
{
    // Created on the first download only, so a reader that never sees a link makes no network
    // manager.
    if (!network_)
        network_ = std::make_unique<QNetworkAccessManager>();
    QNetworkReply* reply = network_->get(QNetworkRequest(url));
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooLarge](qint64 received, qint64) {
        // Aborting ends the reply with an error; the flag also makes the finished handler report
        // failure for an oversized download.
        if (received > kMaximumDownloadSize) {
            *tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, tooLarge, done = std::move(done)] {
        // Deferred because the reply is still in use inside its own signal.
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError || *tooLarge) {
            done(false, {});
            return;
        }
        done(true, reply->readAll());
    });
}

bool DropReader::answer(QDropEvent& event) const
{
    const Qt::DropActions possible = event.possibleActions();
    Qt::DropAction action = Qt::IgnoreAction;
    if (accepts(*event.mimeData(), possible)) {
        // Copy is preferred over link, and move is never chosen. A link drag from a move-only
        // source is therefore ignored even though accepts() took it.
        if (possible.testFlag(Qt::CopyAction))
            action = Qt::CopyAction;
        else if (possible.testFlag(Qt::LinkAction))
            action = Qt::LinkAction;
    }
    if (action == Qt::IgnoreAction) {
        event.ignore();
        return false;
    }
    event.setDropAction(action);
    event.accept();
    return true;
}

bool DropReader::drop(QDropEvent& event)
{
    if (!answer(event))
        return false;
    dragEnded(*event.mimeData());
    return true;
}

} // namespace os::desktop
