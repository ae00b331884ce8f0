#pragma once

#include <functional>
#include <memory>

#include <QByteArray>
#include <QUrl>

#include "os/base/Value.h"

class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QNetworkAccessManager;

// What may be dropped on the status item, and what a drop hands on: one
// picture file, a picture's bytes, or a link to a picture, which is
// downloaded first. Works on QMimeData alone, so any widget that takes drops
// can use it.
//
// Drag types: "public.png" is image/png, "public.jpeg" image/jpeg; file names
// are the file URLs of text/uri-list and links its other URLs.
//
// The generic drag operation (the destination decides what the drop does)
// has no X11 counterpart: a drag of files is taken when its source allows
// copying or linking, which every file manager's drag does. A source that
// offers only to move the file is refused, since it would delete the file
// once the drop is taken.
class StatusItemDrop {
public:
    // Receives the dropped items: file path strings or picture data.
    using DropHandler = std::function<void(const os::Value::Array& items)>;
    using DownloadHandler = std::function<void(bool success, const QByteArray& data)>;

    static constexpr Qt::DropActions kGenericOperations = Qt::CopyAction | Qt::LinkAction;
    static constexpr const char* kPNGMimeType = "image/png";
    static constexpr const char* kJPEGMimeType = "image/jpeg";
    // A linked picture larger than this is not downloaded further.
    static constexpr qint64 kMaximumDownloadSize = 64 * 1024 * 1024;

    explicit StatusItemDrop(DropHandler handler);
    ~StatusItemDrop();
    StatusItemDrop(const StatusItemDrop&) = delete;
    StatusItemDrop& operator=(const StatusItemDrop&) = delete;

    // The operation the drop would do: Qt::CopyAction, or Qt::IgnoreAction
    // when it is refused. One file whose extension is jpeg, jpg, png or gif
    // (any case), from a source that allows copying or linking; or a link.
    Qt::DropAction draggingEntered(const QMimeData& data, Qt::DropActions sourceOperations) const;
    // The drop itself: always taken, dragEnded() decides what it holds.
    bool performDragOperation(const QMimeData& data);
    // Hands on the first of: PNG data, JPEG data, the file names, the
    // downloaded picture of the first link (when it is one).
    void dragEnded(const QMimeData& data);

    // Fetches `url` and calls `done` on the main thread with (true, data), or
    // (false, empty) on any error.
    void downloadImageWithURL(const QUrl& url, DownloadHandler done);

    // Event helpers for a widget that takes drops: the same answer on
    // entering and on every move, and a drop handed on only when it would
    // have been taken.
    void dragEnterEvent(QDragMoveEvent& event) const;
    void dropEvent(QDropEvent& event);

private:
    // draggingEntered() without its log line.
    static Qt::DropAction acceptedOperation(const QMimeData& data, Qt::DropActions sourceOperations);
    // Accepts `event` with copy or link when the drag would be taken.
    bool answer(QDropEvent& event) const;

    DropHandler handler_;
    std::unique_ptr<QNetworkAccessManager> network_;
};
