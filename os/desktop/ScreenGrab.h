#pragma once

// Pictures of the screens as they are now. On X11 the picture is read into a
// segment of the X shared-memory extension, made once per screen size and
// kept (its pages given back while the application is idle), and the
// picture wraps that memory: no copy over the socket and none in the
// process. The segment is a memory file passed to the server where it takes
// one (extension 1.2), else System V shared memory. A memory file without
// pages (new, or given back) gets them here before the server writes into
// it, and the server maps them by reading them first, which costs it a
// fault for many pages instead of one each. Where the extension is missing or fails
// (another platform, a remote display, an unusual root depth), Qt's grab of
// the screen is taken instead.

#include <memory>

#include <QImage>

class QScreen;

namespace os::desktop {

class ScreenGrabber {
public:
    enum class Road {
        SharedMemory, // the X shared-memory extension, else Qt's grab
        Toolkit,      // Qt's grab only
    };

    explicit ScreenGrabber(Road road = Road::SharedMemory);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // The screen's picture in its native pixels (Format_RGB32, opaque); null
    // where none can be taken. A segment stays in use while any copy of a
    // picture made from it lives; the next grab then takes another segment.
    // Main thread only.
    QImage grab(QScreen& screen);

    // Asks the X server for the screen's picture now and returns at once; the
    // next grab of the screen takes that picture. What is sent to the server
    // after it (a window mapped) comes after it, so is not in the picture.
    // Main thread only.
    void askAhead(QScreen& screen);

    // Gives back the memory of every segment that no picture holds and no
    // picture asked ahead waits for, on both sides: an idle application
    // keeps no screen-sized memory. The segment itself stays attached, its
    // pages given back, so the next grab only gives it pages again; where
    // its pages cannot be given back alone, it goes. Main thread only.
    void releaseFree();

    // The road the last grab took (Toolkit when nothing was taken yet).
    Road lastRoad() const { return lastRoad_; }

    // The process's grabber. VORLANE_SCREEN_GRAB=toolkit keeps it on Qt's grab.
    static ScreenGrabber& shared();

private:
    struct State;
    std::unique_ptr<State> state_;
    Road lastRoad_ = Road::Toolkit;
};

// ScreenGrabber::shared().grab(screen).
QImage grabScreen(QScreen& screen);

} // namespace os::desktop
