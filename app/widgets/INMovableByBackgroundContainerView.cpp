/*
 * Drags the window by the bar it holds. A left press starts tracking, moves are gathered into
 * steps of at least the threshold and applied to the window's frame origin, and release ends
 * tracking. When the window is movable by its background or full screen, the first move hands the
 * drag to the window manager instead. A double-click is remembered and acted on at the following
 * left release.
 */
#include "app/widgets/INMovableByBackgroundContainerView.h"

#include <cmath>

#include <QMouseEvent>
#include <QWindow>

#include "app/widgets/INAppStoreWindow.h"
#include "os/base/UserDefaults.h"

INMovableByBackgroundContainerView::INMovableByBackgroundContainerView(INAppStoreWindow& window, QWidget* parent)
    : QWidget(parent), window_(window)
{
}

void INMovableByBackgroundContainerView::setBarView(QWidget* view)
{
    if (barView_ == view)
        return;
    // The old view is deleted later rather than at once, so a view still handling an event is not
    // destroyed under it.
    if (barView_ != nullptr)
        barView_->deleteLater();
    barView_ = view;
    if (view != nullptr) {
        view->setParent(this);
        view->setGeometry(rect());
        // The bar must receive mouse events itself for its own controls to work.
        view->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        view->show();
    }
}

std::optional<QPointF> INMovableByBackgroundContainerView::accumulate(QPointF& gathered, QPointF delta,
                                                                     double threshold)
{
    // Example, threshold 3: the deltas (1,0), (1,1) and then (1.5,0) give (1,0) and (2,1), both
    // under 3, so no step; then (3.5,1), where x reaches 3, so (3.5,1) is answered and the
    // gathered total goes back to zero.
    gathered += delta;
    if (std::abs(gathered.x()) < threshold && std::abs(gathered.y()) < threshold)
        return std::nullopt;
    const QPointF move = gathered;
    gathered = QPointF();
    return move;
}

void INMovableByBackgroundContainerView::mousePressEvent(QMouseEvent* event)
{
    // Only the left button drags; other buttons go to QWidget's default handling.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    tracking_ = true;
    lastScreenPosition_ = event->globalPosition();
    gathered_ = QPointF();
    event->accept();
}

void INMovableByBackgroundContainerView::mouseMoveEvent(QMouseEvent* event)
{
    if (!tracking_ || (event->buttons() & Qt::LeftButton) == 0)
        return;
    if (window_.isMovableByWindowBackground() || window_.isFullScreen()) {
        // The window manager moves it, as the system would.
        tracking_ = false;
        if (QWindow* handle = window_.windowHandle(); handle != nullptr)
            handle->startSystemMove();
        return;
    }
    const QPointF now = event->globalPosition();
    // Screen space is y up.
    const QPointF delta(now.x() - lastScreenPosition_.x(), lastScreenPosition_.y() - now.y());
    lastScreenPosition_ = now;
    if (const std::optional<QPointF> move = accumulate(gathered_, delta, threshold_))
        window_.setFrameOrigin(window_.frame().topLeft() + *move);
    event->accept();
}

void INMovableByBackgroundContainerView::mouseReleaseEvent(QMouseEvent* event)
{
    tracking_ = false;
    // The flag is cleared only on a left release, so a stray other-button release does not consume
    // it.
    if (doubleClicked_ && event->button() == Qt::LeftButton) {
        doubleClicked_ = false;
        if (os::UserDefaults::standard().boolForKey(kMiniaturizeOnDoubleClickKey))
            window_.miniaturize();
    }
    QWidget::mouseReleaseEvent(event);
}

void INMovableByBackgroundContainerView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // The second press of a double-click; the window acts on its release.
    doubleClicked_ = event->button() == Qt::LeftButton;
    // Tracking is restarted so that dragging after a double-click still moves the window;
    // gathered_ is not reset here.
    tracking_ = true;
    lastScreenPosition_ = event->globalPosition();
    event->accept();
}

void INMovableByBackgroundContainerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Keeps the held bar filling these bounds.
    if (barView_ != nullptr)
        barView_->setGeometry(rect());
}
