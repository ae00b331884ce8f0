#pragma once

#include "os/desktop/DropReader.h"

class QDragMoveEvent;
class QDropEvent;
class QMimeData;

// What may be dropped on the status item: one picture file, a picture's
// bytes, or a link to a picture (see os::desktop::DropReader, which reads the
// drag; the status item takes one file at a time).
class StatusItemDrop {
public:
    using DropHandler = os::desktop::DropReader::DropHandler;
    using DownloadHandler = os::desktop::DropReader::DownloadHandler;

    explicit StatusItemDrop(DropHandler handler);

    // The operation the drop would do: Qt::CopyAction, or Qt::IgnoreAction
    // when it is refused. The types of an accepted drag without files are
    // logged.
    Qt::DropAction draggingEntered(const QMimeData& data, Qt::DropActions sourceOperations) const;
    // The drop itself: always taken, dragEnded() decides what it holds.
    bool performDragOperation(const QMimeData& data);
    void dragEnded(const QMimeData& data) { reader_.dragEnded(data); }
    void downloadImageWithURL(const QUrl& url, DownloadHandler done)
    {
        reader_.downloadImageWithURL(url, std::move(done));
    }

    // Event helpers: entering is logged as draggingEntered(); moves and the
    // drop ask again quietly.
    void dragEnterEvent(QDragMoveEvent& event) const;
    void dropEvent(QDropEvent& event) { reader_.drop(event); }

private:
    os::desktop::DropReader reader_;
};
