#pragma once

#include <QPointF>
#include <QPushButton>

// A button that the user can drag inside its superview. Each drag step moves
// it and posts "editPositionChanged" with the button as object and
// its new origin ("x", "y": the superview's AppKit space, y up); a press and
// release without movement is an ordinary click. The notification is the
// canvas's own (VLDrawView), so an editor tells the two apart by the object.
// Main thread only.
class DragButton : public QPushButton {
public:
    using QPushButton::QPushButton;

    // In the superview's space, y up.
    QPointF lastDragLocation() const { return lastDragLocation_; }
    void setLastDragLocation(QPointF location) { lastDragLocation_ = location; }
    // The origin (bottom left) in the superview's space, y up.
    QPointF frameOrigin() const;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QPointF inSuperview(const QMouseEvent& event) const;

    QPointF lastDragLocation_;
    bool dragging_ = false;
};
