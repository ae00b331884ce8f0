#pragma once

#include <optional>

#include <QPointF>
#include <QPointer>
#include <QWidget>

class INAppStoreWindow;

// Holds one of the window's bars and moves the window when the bar is
// dragged: through the window manager when the window is movable by its
// background or full screen, else by its own tracking, in steps of at least
// the drag threshold. A double-click miniaturises the window when the user
// default asks for it. Main thread only.
class INMovableByBackgroundContainerView : public QWidget {
public:
    static constexpr const char* kMiniaturizeOnDoubleClickKey = "AppleMiniaturizeOnDoubleClick";

    INMovableByBackgroundContainerView(INAppStoreWindow& window, QWidget* parent);

    double mouseDragDetectionThreshold() const { return threshold_; }
    void setMouseDragDetectionThreshold(double threshold) { threshold_ = threshold; }

    // The view it holds, kept at its bounds.
    QWidget* barView() const { return barView_; }
    void setBarView(QWidget* view);

    // Adds a screen movement (AppKit space) to what has gathered; once either
    // component reaches the threshold in magnitude, answers the whole of it
    // and starts again.
    static std::optional<QPointF> accumulate(QPointF& gathered, QPointF delta, double threshold);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    INAppStoreWindow& window_;
    QPointer<QWidget> barView_;
    double threshold_ = 1.0;
    bool tracking_ = false;
    bool doubleClicked_ = false;
    QPointF lastScreenPosition_;
    QPointF gathered_;
};
