#pragma once

#include <cstddef>
#include <functional>

#include <QImage>

// A picture on its way to the general pasteboard (the editor's Copy). Its
// PNG is made on the global pool while the main thread goes on; the
// pasteboard is cleared and given the picture only once the bytes exist, so a
// paste meanwhile gets what the pasteboard held before, never a picture whose
// PNG is still being made. Of copies in flight the last one started wins: one that
// finishes after a later one has reached the pasteboard is dropped.
//
// Quitting with a copy in flight (the application's will-terminate
// notification, on the main thread after its event loop ended) waits for the
// bytes and writes them then, so the pasteboard holds the picture as the
// application goes and can hand it on to a clipboard manager. Main thread only.
class PictureCopy {
public:
    // Starts copying the picture whose PNG `makePNG` makes (on the pool; no
    // bytes are refused); `done` runs later on the main queue with whether
    // the pasteboard took it. It is not called for a copy dropped for a later
    // one, nor for one finished at quitting.
    static void start(std::function<QByteArray()> makePNG, std::function<void(bool written)> done);
    static void start(QImage picture, std::function<void(bool written)> done);

    // Copies started and not on the pasteboard yet.
    static std::size_t inFlight();

    // Runs `hold` on the pool before each PNG is made, keeping the copy
    // in flight until it returns: for tests of what goes on meanwhile. Set
    // before any copy starts.
    static void setHold(std::function<void()> hold);
};
