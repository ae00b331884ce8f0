#pragma once

#include <functional>
#include <limits>
#include <memory>

#include <QByteArray>
#include <QUrl>

#include "os/base/Value.h"

class QDragMoveEvent;
class QDropEvent;
class QMimeData;
class QNetworkAccessManager;

namespace os::desktop {

// Reads what a drag offers and what its drop hands on: picture files, a
// picture's bytes, or a link to a picture, which is downloaded first. Works on
// QMimeData alone, so every widget that takes drops (the status item, the task
// panel's drop zone) shares it.
//
// Drag types: "public.png" is image/png, "public.jpeg" image/jpeg; file names
// are the file URLs of text/uri-list and links its other URLs. A drop hands on
// the first of: PNG data, JPEG data, the file names, the first link. Picture
// bytes always leave as PNG: JPEG data and a downloaded picture of any format
// are encoded anew, so a receiver sees either file paths or PNG bytes.
//
// The generic drag operation (the destination decides what the drop does)
// has no X11 counterpart: a drag of files is taken when its source allows
// copying or linking, which every file manager's drag does, and answered with
// copy (else link), never move, after which the source would delete the file.
// A source that offers only to move is refused.
class DropReader {
public:
    // Receives the dropped items: file path strings or PNG data. Never empty.
    using DropHandler = std::function<void(const os::Value::Array& items)>;
    using DownloadHandler = std::function<void(bool success, const QByteArray& data)>;

    static constexpr Qt::DropActions kGenericOperations = Qt::CopyAction | Qt::LinkAction;
    static constexpr const char* kPNGMimeType = "image/png";
    static constexpr const char* kJPEGMimeType = "image/jpeg";
    // A linked picture larger than this is not downloaded further.
    static constexpr qint64 kMaximumDownloadSize = 64 * 1024 * 1024;
    static constexpr int kAnyNumberOfFiles = std::numeric_limits<int>::max();

    // `maximumFiles`: a drag of more picture files than this is refused.
    explicit DropReader(DropHandler handler, int maximumFiles = kAnyNumberOfFiles);
    ~DropReader();
    DropReader(const DropReader&) = delete;
    DropReader& operator=(const DropReader&) = delete;

    // Whether the drag would be taken: picture files only (extension jpeg,
    // jpg, png or gif in any case, at most maximumFiles of them) from a source
    // that allows copying or linking, or a link.
    bool accepts(const QMimeData& data, Qt::DropActions sourceOperations) const;
    // Whether the drag offers file names (the part of accepts() that checks
    // the files is then the one that answered).
    static bool hasFiles(const QMimeData& data);
    // Hands on the first of: PNG data, JPEG data (as PNG), the file names, the
    // downloaded picture of the first link (as PNG, when it is a picture). A
    // drop that holds none of these, or data that is empty, hands nothing.
    void dragEnded(const QMimeData& data);

    // Fetches `url` and calls `done` on the main thread with (true, data), or
    // (false, empty) on any error or beyond kMaximumDownloadSize.
    void downloadImageWithURL(const QUrl& url, DownloadHandler done);

    // Event helpers for a widget that takes drops: the same answer on entering
    // and on every move; a drop is checked again and handed on only when it
    // would have been taken. Each answers whether the event was accepted.
    bool answer(QDropEvent& event) const;
    bool drop(QDropEvent& event);

private:
    DropHandler handler_;
    int maximumFiles_;
    std::unique_ptr<QNetworkAccessManager> network_;
    // Downloads still running answer only while the reader lives.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

} // namespace os::desktop
