/*
 * Implements the status item's drop rules. answer() decides each enter, move and drop event from
 * acceptedOperation(), logging only on entry, and picks copy or link from what the source offers.
 * dropEvent() passes an accepted drop to performDragOperation(), which hands the payload to the
 * handler through dragEnded(). A dropped link is downloaded through a network manager created on
 * first use, and only bytes that decode as an image reach the handler.
 */
#include "app/shell/StatusItemDrop.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "os/base/Format.h"
#include "os/base/Log.h"

namespace {

// Lower-case extensions; the suffix is lowered before lookup, so "PNG" and "Png" match too.
const QStringList kPictureExtensions = {"jpeg", "jpg", "png", "gif"};

QList<QUrl> fileUrls(const QMimeData& data)
{
    QList<QUrl> files;
    // Only local file URLs count as files; every other valid URL is treated as a link by
    // linkUrls().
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

} // namespace

StatusItemDrop::StatusItemDrop(DropHandler handler) : handler_(std::move(handler)) {}

StatusItemDrop::~StatusItemDrop() = default;

Qt::DropAction StatusItemDrop::draggingEntered(const QMimeData& data, Qt::DropActions sourceOperations) const
{
    const Qt::DropAction operation = acceptedOperation(data, sourceOperations);
    // Only accepted drags that carry no file are logged, with their formats.
    if (operation != Qt::IgnoreAction && fileUrls(data).isEmpty())
        os::log(os::format("Pasteboard types %@", data.formats().join(", ").toStdString()));
    return operation;
}

Qt::DropAction StatusItemDrop::acceptedOperation(const QMimeData& data, Qt::DropActions sourceOperations)
{
    if (const QList<QUrl> files = fileUrls(data); !files.isEmpty()) {
        if (!(sourceOperations & kGenericOperations))
            return Qt::IgnoreAction;
        for (const QUrl& file : files)
            if (!kPictureExtensions.contains(QFileInfo(file.toLocalFile()).suffix().toLower()))
                return Qt::IgnoreAction;
        // Example: two JPEG files pass the extension check but are still refused, since only a
        // single file is taken.
        return files.size() >= 2 ? Qt::IgnoreAction : Qt::CopyAction;
    }
    // With no file URLs, the drag is accepted only when it carries at least one valid non-file
    // URL.
    return linkUrls(data).isEmpty() ? Qt::IgnoreAction : Qt::CopyAction;
}

bool StatusItemDrop::performDragOperation(const QMimeData& data)
{
    dragEnded(data);
    return true;
}

void StatusItemDrop::dragEnded(const QMimeData& data)
{
    // Image bytes take precedence: a drag carrying both PNG data and a URL hands on only the
    // bytes. PNG is tried before JPEG, and an empty payload of the first type present ends the
    // drop with nothing handed on.
    for (const char* type : {kPNGMimeType, kJPEGMimeType}) {
        if (data.hasFormat(type)) {
            if (const QByteArray bytes = data.data(type); !bytes.isEmpty())
                handler_({dataValue(bytes)});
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
        // Only the first link is fetched; the callback captures this object, so it must outlive
        // the request.
        downloadImageWithURL(links.first(), [this](bool success, const QByteArray& bytes) {
            QImage image;
            // Bytes go on only when QImage can decode them, so a page behind the link that is not
            // an image hands on nothing.
            if (success && !bytes.isEmpty() && image.loadFromData(bytes))
                handler_({dataValue(bytes)});
        });
    }
}

void StatusItemDrop::downloadImageWithURL(const QUrl& url, DownloadHandler done)
{
    if (!network_)
        network_ = std::make_unique<QNetworkAccessManager>();
    QNetworkReply* reply = network_->get(QNetworkRequest(url));
    // The reply is the connection's context object, so both connections end when the reply is
    // deleted.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        // Aborting ends the reply with an error, so `done` then receives (false, empty).
        if (received > kMaximumDownloadSize)
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, done = std::move(done)] {
        // deleteLater waits for the event loop, so reading the reply below is still valid.
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            done(false, {});
            return;
        }
        done(true, reply->readAll());
    });
}

void StatusItemDrop::dragEnterEvent(QDragMoveEvent& event) const
{
    answer(event);
}

void StatusItemDrop::dropEvent(QDropEvent& event)
{
    if (answer(event))
        performDragOperation(*event.mimeData());
}

bool StatusItemDrop::answer(QDropEvent& event) const
{
    const Qt::DropActions possible = event.possibleActions();
    Qt::DropAction action = Qt::IgnoreAction;
    // Only the entry is logged; moves and the drop ask again quietly.
    const Qt::DropAction operation = event.type() == QEvent::DragEnter
                                         ? draggingEntered(*event.mimeData(), possible)
                                         : acceptedOperation(*event.mimeData(), possible);
    if (operation != Qt::IgnoreAction) {
        // Copy where the source allows it, else link; never a move, after
        // which the source would delete what it dragged.
        if (possible.testFlag(Qt::CopyAction))
            action = Qt::CopyAction;
        else if (possible.testFlag(Qt::LinkAction))
            action = Qt::LinkAction;
    }
    // An accepted drag whose source offers neither copy nor link also lands here and is ignored.
    if (action == Qt::IgnoreAction) {
        event.ignore();
        return false;
    }
    event.setDropAction(action);
    event.accept();
    return true;
}
