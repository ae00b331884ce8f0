/*
 * Keeps, for each watched window, a flag that is set from an X map notify until Qt's next Expose
 * event for that window, and swallows the X server's expose events for it while the flag is set.
 * One filter object, created on first use, serves both as a native filter on the application,
 * seeing raw xcb events before Qt does, and as an ordinary event filter on each watched QWindow,
 * seeing Qt's QEvent::Expose. The native side sets the flag on MapNotify and drops XCB_EXPOSE
 * while it is set; the Qt side clears it. Entries go when their window is destroyed.
 */
#include "os/desktop/MapExposure.h"

#include <algorithm>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <xcb/xcb.h>

namespace os::desktop {
namespace {

class MapExposureFilter final : public QObject, public QAbstractNativeEventFilter {
public:
    // The object is never deleted, so the native filter stays installed for the life of the
    // process.
    static MapExposureFilter& shared()
    {
        // Lives as long as the application's event dispatcher may call it.
        static auto* filter = [] {
            auto* made = new MapExposureFilter;
            qApp->installNativeEventFilter(made);
            return made;
        }();
        return *filter;
    }

    void watch(QWindow& window)
    {
        // Watching the same window twice does nothing, so no second entry or event filter is
        // added.
        if (std::any_of(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.window == &window; }))
            return;
        watched_.push_back({&window, false});
        window.installEventFilter(this);
        connect(&window, &QObject::destroyed, this, [this, gone = &window] {
            // The removal also drops any entry whose QPointer has already gone null.
            std::erase_if(watched_, [&](const Watched& w) { return w.window == gone || w.window.isNull(); });
        });
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) override
    {
        if (watched_.empty() || type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit of response_type marks an event sent by another client; masking it off
        // handles such events like the server's own.
        switch (event->response_type & ~0x80) {
        case XCB_MAP_NOTIFY:
            if (Watched* watched = find(reinterpret_cast<const xcb_map_notify_event_t*>(event)->window))
                watched->mapExposePending = true;
            return false;
        case XCB_EXPOSE: {
            // Answered by the flush of Qt's expose of the map, still to come.
            const Watched* watched = find(reinterpret_cast<const xcb_expose_event_t*>(event)->window);
            // Returning true keeps Qt from handling this exposure at all.
            return watched != nullptr && watched->mapExposePending;
        }
        default:
            return false;
        }
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        // Qt's expose of the map has come (or the window was hidden): the
        // server's exposures from now on are painted as usual.
        if (event->type() == QEvent::Expose) {
            // Clearing the flag here ends the window where server exposures are dropped.
            for (Watched& watched : watched_)
                if (watched.window == object)
                    watched.mapExposePending = false;
        }
        return false;
    }

private:
    struct Watched {
        QPointer<QWindow> window;
        bool mapExposePending;
    };

    Watched* find(xcb_window_t id)
    {
        for (Watched& watched : watched_)
            if (watched.window && watched.window->handle() != nullptr && watched.window->winId() == id)
                return &watched;
        return nullptr;
    }

    std::vector<Watched> watched_;
};

} // namespace

void exposeOnceWhenMapped(QWindow& window)
{
    // Only the xcb platform delivers xcb_generic_event_t, so on any other platform the shared
    // filter is never made.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return;
    MapExposureFilter::shared().watch(window);
}

} // namespace os::desktop
