/*
 * Helpers for the canvas tests that let a test watch what the canvas announces and read back what
 * it paints. A test keeps a PostRecorder alive while it drives the view and then filters its posts
 * by name. It paints a VLDrawView with render, reads single pixels with probe in the model's
 * bottom-left, y-up points, and compares them with near. probe takes its scale from the device
 * pixel ratio that render stores in the image.
 */
#pragma once

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "app/editor/VLDrawView.h"
#include "os/base/NotificationCenter.h"

// gtest uses these to print VLPoint and VLRect values in failure messages.
inline void PrintTo(const VLPoint& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
inline void PrintTo(const VLRect& r, std::ostream* os)
{
    *os << "(" << r.x() << ", " << r.y() << ", " << r.width() << " x " << r.height() << ")";
}

namespace editor_testing {

// Records what the canvas posts, in order (the undo manager's own
// notifications left out).
class PostRecorder {
public:
    struct Post {
        std::string name;
        const void* object;
        os::Value::Dictionary userInfo;
    };

    PostRecorder()
    {
        // An empty name and a null object subscribe to every post. The callback captures this, so
        // the recorder has to stay where it was built while posts arrive.
        token_ = os::NotificationCenter::defaultCenter().addObserver(
            "", nullptr, nullptr, [this](const os::Notification& n) {
                // rfind with position 0 is a prefix test, so every name that starts with
                // NSUndoManager is dropped.
                if (n.name.rfind("NSUndoManager", 0) != 0)
                    posts.push_back({n.name, n.object, n.userInfo});
            });
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> result;
        for (const auto& post : posts)
            result.push_back(post.name);
        return result;
    }
    // The pointers point into posts, so they go stale after clear() or once a later post makes the
    // vector reallocate.
    std::vector<const Post*> named(const std::string& name) const
    {
        std::vector<const Post*> result;
        for (const auto& post : posts)
            if (post.name == name)
                result.push_back(&post);
        return result;
    }
    void clear() { posts.clear(); }

    std::vector<Post> posts;

private:
    os::ObserverToken token_;
};

// The canvas's drawing at a scale, as the screen would show it.
inline QImage render(VLDrawView& view, double scale)
{
    // The size in pixels is the size in points times the scale, truncated: a view 100.5 points
    // wide at scale 2 gives 201 pixels.
    QImage image(static_cast<int>(view.width() * scale), static_cast<int>(view.height() * scale),
                 QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, the painter works in points, so drawRect draws in the view's own
    // coordinates at any scale.
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    view.drawRect(painter);
    return image;
}

// The pixel holding the model point (x, y) (origin bottom left, y up) of an
// image of a view `heightInPoints` high.
inline QColor probe(const QImage& image, double x, double y)
{
    const double scale = image.devicePixelRatio();
    // For example, an image 200 pixels high at scale 2 is 100 points high, so the point (10, 30)
    // reads pixel column 20, row floor((100 - 30) × 2) = 140.
    const double heightInPoints = image.height() / scale;
    const int px = static_cast<int>(std::floor(x * scale));
    const int py = static_cast<int>(std::floor((heightInPoints - y) * scale));
    return image.pixelColor(px, py);
}

// Colours compared component by component within a tolerance (0-255).
inline ::testing::AssertionResult near(const QColor& actual, const QColor& expected, int tolerance = 3)
{
    // Each of the four channels passes if it is within the tolerance or equal to it, so the
    // default of 3 accepts 200 against 203 but not against 204.
    const auto a = actual.rgba(), e = expected.rgba();
    if (std::abs(qRed(a) - qRed(e)) <= tolerance && std::abs(qGreen(a) - qGreen(e)) <= tolerance &&
        std::abs(qBlue(a) - qBlue(e)) <= tolerance && std::abs(qAlpha(a) - qAlpha(e)) <= tolerance)
        return ::testing::AssertionSuccess();
    // The message names both colours as #AARRGGBB.
    return ::testing::AssertionFailure() << "colour " << actual.name(QColor::HexArgb).toStdString() << " instead of "
                                         << expected.name(QColor::HexArgb).toStdString();
}

} // namespace editor_testing
