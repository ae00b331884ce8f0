#include "os/desktop/PointerPosition.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <xcb/xcb.h>

namespace os::desktop {
namespace {

// The parts of the X server's pointer events that are read here. A core
// event (button press, release, motion) has the time at byte 4 and the root
// position as 16-bit integers at 20 and 22. An XInput 2 device event comes as
// a generic event of the extension's opcode at byte 1, its type at 8, its time
// at 12 and the root position as 16.16 fixed-point numbers at 36 and 40 (as
// xcb hands it over, with its full sequence number inserted at 32).
constexpr std::uint8_t kGenericEvent = 35;
constexpr std::uint16_t kXIButtonPress = 4, kXIButtonRelease = 5, kXIMotion = 6;
constexpr std::size_t kXIEventSize = 44;

template <class T>
T read(const void* event, std::size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<const char*>(event) + offset, sizeof value);
    return value;
}

struct Reported {
    std::uint32_t time = 0;
    QPointF pixels;
    bool used = false;
};

class PointerFilter final : public QAbstractNativeEventFilter {
public:
    static PointerFilter& shared()
    {
        // Lives as long as the application's event dispatcher may call it.
        static auto* filter = [] {
            auto* made = new PointerFilter;
            qApp->installNativeEventFilter(made);
            return made;
        }();
        return *filter;
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) override
    {
        if (type != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & ~0x80) {
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE:
        case XCB_MOTION_NOTIFY:
            keep(read<std::uint32_t>(event, 4), QPointF(read<std::int16_t>(event, 20), read<std::int16_t>(event, 22)));
            return false;
        case kGenericEvent: {
            if (!xinputOpcode_ || event->pad0 != *xinputOpcode_)
                return false;
            const auto length = read<std::uint32_t>(event, 4); // 4-byte units past the first 32 bytes
            const auto kind = read<std::uint16_t>(event, 8);
            if ((kind != kXIButtonPress && kind != kXIButtonRelease && kind != kXIMotion) ||
                32 + std::size_t{length} * 4 + 4 < kXIEventSize)
                return false;
            keep(read<std::uint32_t>(event, 12),
                 QPointF(read<std::int32_t>(event, 36) / 65536.0, read<std::int32_t>(event, 40) / 65536.0));
            return false;
        }
        default:
            return false;
        }
    }

    std::optional<QPointF> find(const QMouseEvent& event) const
    {
        const auto time = static_cast<std::uint32_t>(event.timestamp());
        const QPointF rounded = event.globalPosition();
        for (std::size_t i = 0; i < kept_.size(); ++i) {
            const Reported& r = kept_[(next_ + kept_.size() - 1 - i) % kept_.size()];
            if (!r.used || r.time != time)
                continue;
            const std::optional<QPointF> exact = globalPointOfPixels(r.pixels);
            if (exact && std::fabs(exact->x() - rounded.x()) <= 0.5 + 1e-9 &&
                std::fabs(exact->y() - rounded.y()) <= 0.5 + 1e-9)
                return exact;
        }
        return std::nullopt;
    }

private:
    PointerFilter()
    {
        const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (x11 == nullptr || x11->connection() == nullptr)
            return;
        static constexpr char kName[] = "XInputExtension";
        xcb_connection_t* connection = x11->connection();
        xcb_query_extension_reply_t* reply = xcb_query_extension_reply(
            connection, xcb_query_extension(connection, sizeof kName - 1, kName), nullptr);
        if (reply != nullptr && reply->present != 0)
            xinputOpcode_ = reply->major_opcode;
        std::free(reply);
    }

    void keep(std::uint32_t time, QPointF pixels)
    {
        kept_[next_] = {time, pixels, true};
        next_ = (next_ + 1) % kept_.size();
    }

    std::optional<std::uint8_t> xinputOpcode_;
    std::array<Reported, 64> kept_{};
    std::size_t next_ = 0;
};

bool onX11()
{
    return qGuiApp != nullptr && QGuiApplication::platformName() == QLatin1String("xcb");
}

} // namespace

void watchPointerPositions()
{
    if (onX11())
        (void)PointerFilter::shared();
}

std::optional<QPointF> exactGlobalPosition(const QMouseEvent& event)
{
    if (!onX11())
        return std::nullopt;
    return PointerFilter::shared().find(event);
}

std::optional<QPointF> globalPointOfPixels(const QPointF& pixels)
{
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect geometry = screen->geometry();
        const double ratio = screen->devicePixelRatio();
        const QPointF origin = geometry.topLeft();
        const QRectF native(origin, QSizeF(geometry.size()) * ratio);
        if (ratio > 0 && native.contains(pixels))
            return origin + (pixels - origin) / ratio;
    }
    return std::nullopt;
}

} // namespace os::desktop
