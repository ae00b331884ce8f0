#pragma once

#include <algorithm>
#include <cmath>

// The editor's point, size and rectangle: AppKit space (points, origin at the
// bottom left, y up) with AppKit's rules, so every number of the canvas can be
// checked as the design states it. Conversion to Qt's top-left space happens
// in one place only, VLCanvasSpace. Point and size have constructors so that
// `VLPoint(x, y)` compiles with clang 14 too, which lacks C++20's parenthesized
// initialisation of aggregates.

struct VLPoint {
    double x = 0;
    double y = 0;

    constexpr VLPoint() = default;
    constexpr VLPoint(double px, double py) : x(px), y(py) {}

    friend bool operator==(const VLPoint&, const VLPoint&) = default;
    friend VLPoint operator+(VLPoint a, VLPoint b) { return {a.x + b.x, a.y + b.y}; }
    friend VLPoint operator-(VLPoint a, VLPoint b) { return {a.x - b.x, a.y - b.y}; }
};

struct VLSize {
    double width = 0;
    double height = 0;

    constexpr VLSize() = default;
    constexpr VLSize(double w, double h) : width(w), height(h) {}

    friend bool operator==(const VLSize&, const VLSize&) = default;
};

struct VLRect {
    VLPoint origin;
    VLSize size;

    constexpr VLRect() = default;
    constexpr VLRect(VLPoint o, VLSize s) : origin(o), size(s) {}
    constexpr VLRect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}

    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }

    // NSIsEmptyRect: no area.
    bool isEmpty() const { return !(size.width > 0 && size.height > 0); }

    // NSPointInRect (unflipped): the left and bottom edges belong to the
    // rectangle, the right and top edges do not.
    bool contains(VLPoint p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

    // NSContainsRect: `other` has area and lies wholly inside, edges included.
    bool contains(const VLRect& other) const
    {
        return !other.isEmpty() && minX() <= other.minX() && minY() <= other.minY() && maxX() >= other.maxX() &&
               maxY() >= other.maxY();
    }

    // NSIntersectsRect: both have area and they overlap by more than an edge.
    bool intersects(const VLRect& other) const
    {
        return !isEmpty() && !other.isEmpty() && minX() < other.maxX() && other.minX() < maxX() &&
               minY() < other.maxY() && other.minY() < maxY();
    }

    // NSIntegralRect: the smallest rectangle with whole-number edges that
    // contains this one; zero for an empty rectangle.
    VLRect integral() const
    {
        if (isEmpty())
            return {};
        const double x0 = std::floor(minX()), y0 = std::floor(minY());
        return {x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0};
    }

    // The smallest rectangle that contains this one with its edges on whole
    // device pixels at `scale` pixels a point: on whole points as `integral`
    // where a point is a whole number of pixels (1, 2), else on the pixels'
    // own edges (at 1.5 a whole point may fall inside a pixel). An edge a
    // rounding error away from a pixel's edge is on it.
    VLRect integral(double scale) const
    {
        if (!(scale > 0) || !std::isfinite(scale) || scale == std::round(scale) || isEmpty())
            return integral();
        constexpr double kSlack = 1e-6;
        const double x0 = std::floor(minX() * scale + kSlack), y0 = std::floor(minY() * scale + kSlack);
        const double x1 = std::ceil(maxX() * scale - kSlack), y1 = std::ceil(maxY() * scale - kSlack);
        if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1))
            return integral();
        return {x0 / scale, y0 / scale, (x1 - x0) / scale, (y1 - y0) / scale};
    }

    // NSInsetRect: positive values shrink, negative ones grow.
    VLRect insetBy(double dx, double dy) const
    {
        return {origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy};
    }

    VLRect offsetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }

    friend bool operator==(const VLRect&, const VLRect&) = default;
};

// The rectangle spanned by two points: origin at the lower left, size the
// absolute differences.
inline VLRect VLRectSpanning(VLPoint a, VLPoint b)
{
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(b.x - a.x), std::fabs(b.y - a.y)};
}
