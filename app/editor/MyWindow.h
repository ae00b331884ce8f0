#pragma once

#include <QRectF>

#include "app/widgets/FramelessWindow.h"

// A borderless panel that moves when its background is dragged and resizes
// from its lower-right 20 x 20 corner, never below 502 x 182 and keeping its
// top edge; dragged upwards it stops 22 points below the main screen's top.
// Frames are in AppKit screen space (y up). Main thread only.
class MyWindow : public FramelessWindow {
public:
    static constexpr double kMinimumWidth = 502;
    static constexpr double kMinimumHeight = 182;
    static constexpr double kResizeCorner = 20;
    static constexpr double kTopGap = 22;
    // The status-window level; the panel stands one above it.
    static constexpr int kStatusWindowLevel = 25;

    explicit MyWindow(QRectF contentRect = QRectF(0, 0, 600, 300));

    bool canBecomeKeyWindow() const { return true; }
    // The set-up an interface file's window gets once loaded.
    void awakeFromNib();
    int level() const { return level_; }

    bool doNotDrag() const { return doNotDrag_; }
    void setDoNotDrag(bool doNotDrag) { doNotDrag_ = doNotDrag; }

    // A drag event at `location` (window space, y up); the mouse's place
    // comes from FramelessWindow::mouseLocation().
    void mouseDragged(QPointF location);
    void mouseUp();

protected:
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QPointF eventLocation(const QMouseEvent& event) const;

    bool doNotDrag_ = false;
    bool shouldRedoInitials_ = true;
    bool shouldDrag_ = true;
    QPointF initialLocation_;
    QPointF initialLocationOnScreen_;
    QRectF initialFrame_;
    QRectF windowFrame_;
    QRectF screenFrame_;
    double minY_ = 0;
    int level_ = 0;
};
