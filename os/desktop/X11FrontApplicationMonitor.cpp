#include <cstdlib>
#include <memory>
#include <string_view>

#include <QMetaObject>
#include <QSocketNotifier>
#include <xcb/xcb.h>

#include "os/desktop/FrontApplicationMonitor.h"
#include "os/desktop/XcbConnection.h"

namespace os::desktop {
namespace {

class X11FrontApplicationMonitor final : public FrontApplicationMonitor {
public:
    X11FrontApplicationMonitor() { connect(); }
    ~X11FrontApplicationMonitor() override
    {
        notifier_.reset();
        if (connection_ != nullptr)
            xcb_disconnect(connection_);
    }

    bool start(Handler handler) override
    {
        if (connection_ == nullptr)
            return false;
        handler_ = std::move(handler);
        if (notifier_ != nullptr)
            return true;
        const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, mask);
        current_ = queryActiveApplication();
        notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drainEvents(); });
        // The query above may have read events into xcb's queue, where the
        // socket notifier cannot see them.
        QMetaObject::invokeMethod(notifier_.get(), [this] { drainEvents(); }, Qt::QueuedConnection);
        return true;
    }

    FrontApplication activeApplication() const override
    {
        // Once started, the answer is kept up to date by the events.
        return notifier_ != nullptr ? current_ : queryActiveApplication();
    }

private:
    FrontApplication queryActiveApplication() const
    {
        if (connection_ == nullptr)
            return {};
        const xcb_window_t window = activeWindow();
        if (window == XCB_NONE)
            return {};
        auto property = reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
            nullptr));
        if (property == nullptr)
            return {};
        // WM_CLASS: the instance, a NUL, the class, a NUL.
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(property.get()));
        const std::string_view value(bytes, static_cast<std::size_t>(xcb_get_property_value_length(property.get())));
        const std::size_t split = value.find('\0');
        FrontApplication application;
        application.identifier = std::string(value.substr(0, split));
        if (split != std::string_view::npos) {
            std::string_view rest = value.substr(split + 1);
            application.name = std::string(rest.substr(0, rest.find('\0')));
        }
        return application;
    }

    bool connect()
    {
        if (connection_ != nullptr)
            return true;
        const std::optional<XcbDisplay> display = connectToDisplay();
        if (!display)
            return false;
        const std::string_view name = "_NET_ACTIVE_WINDOW";
        auto atom = reply(xcb_intern_atom_reply(
            display->connection,
            xcb_intern_atom(display->connection, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr));
        if (atom == nullptr) {
            xcb_disconnect(display->connection);
            return false;
        }
        connection_ = display->connection;
        root_ = display->root;
        activeWindowAtom_ = atom->atom;
        return true;
    }

    xcb_window_t activeWindow() const
    {
        auto property = reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, root_, activeWindowAtom_, XCB_ATOM_WINDOW, 0, 1), nullptr));
        if (property == nullptr || xcb_get_property_value_length(property.get()) != sizeof(xcb_window_t))
            return XCB_NONE;
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(property.get()));
    }

    void drainEvents()
    {
        // Each query is a round trip that may queue further events, so read
        // until a pass finds no change of the active window.
        for (;;) {
            bool activeWindowChanged = false;
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                    const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                    activeWindowChanged |= notify->window == root_ && notify->atom == activeWindowAtom_;
                }
                std::free(event);
            }
            if (xcb_connection_has_error(connection_) != 0) {
                notifier_->setEnabled(false); // the X server went away
                return;
            }
            if (!activeWindowChanged)
                return;
            // The window manager also rewrites the property when focus moves
            // between windows of one application, and clears it for a moment
            // on the way from one application to the next; only another
            // application in front counts as a switch.
            FrontApplication now = queryActiveApplication();
            if (now == current_ || now == FrontApplication{})
                continue;
            current_ = std::move(now);
            if (handler_)
                handler_();
        }
    }

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t activeWindowAtom_ = XCB_NONE;
    Handler handler_;
    FrontApplication current_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

} // namespace

std::unique_ptr<FrontApplicationMonitor> makeX11FrontApplicationMonitor()
{
    return std::make_unique<X11FrontApplicationMonitor>();
}

} // namespace os::desktop
