/*
 * Keeps the canvas's state, orders its numbered points, and turns Qt widget events into
 * model-space calls. Most setters store the value and schedule a repaint; setSelectedRect also
 * posts "selectionChanged". Positions are flipped once by modelPoint from Qt's top-left origin
 * into the canvas's bottom-left space before reaching mouseDown, mouseDragged or mouseUp. Points
 * are numbered by their place among the points in objects_, so reordering or removing items
 * renumbers them. Every notification goes through post, which answers whether the canvas outlived
 * its observers.
 */
#include "app/editor/VLDrawView.h"

#include <algorithm>
#include <cmath>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "app/editor/VLDrawViewDelegate.h"
#include "app/editor/VLTextField.h"
#include "app/preferences/Preferences.h"
#include "os/base/Log.h"
#include "os/base/NotificationCenter.h"
#include "os/desktop/PointerPosition.h"

// State, numbering and the widget's events; drawing, interaction and export
// live in VLDrawViewDrawing.cpp, VLDrawViewInteraction.cpp and
// VLDrawViewExport.cpp.

VLDrawView::VLDrawView(QWidget* parent) : QWidget(parent)
{
    // The transparent background lets the screenshot underneath show through; mouse tracking
    // delivers moves with no button held, so the cursor can follow the tool; strong focus lets
    // Escape reach keyPressEvent.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(currentCursor());
    os::desktop::watchPointerPositions();
}

VLDrawView::~VLDrawView()
{
    // Undo actions capture the canvas; none may outlive it.
    undoManager_.removeAllActions();
}

void VLDrawView::setImage(QImage image)
{
    image_ = std::move(image);
    update();
}

void VLDrawView::setCurrentEmoji(std::uint64_t emoji)
{
    currentEmoji_ = emoji;
    Preferences::setLastEmoji(static_cast<int>(emoji));
}

void VLDrawView::setSelectedRect(const VLRect& rect)
{
    selectedRect_ = rect;
    update();
    (void)post(kSelectionChangedNotification, areaInfo(rect));
}

void VLDrawView::setToolRect(const VLRect& rect)
{
    toolRect_ = rect;
    update();
}

void VLDrawView::setLastDragLocation(VLPoint point)
{
    lastDragLocation_ = point;
    currentDragLocation_ = point;
    // A zero-size rectangle at the press, so a drag grows the tool rectangle from this point.
    toolRect_ = VLRect(point, {});
    update();
}

void VLDrawView::setCurrentDragLocation(VLPoint point)
{
    currentDragLocation_ = point;
    update();
}

void VLDrawView::setFade(bool fade)
{
    fade_ = fade;
    update();
}

void VLDrawView::setShowTextMarkers(bool show)
{
    showTextMarkers_ = show;
    update();
}

VLRect VLDrawView::bounds() const { return {0, 0, static_cast<double>(width()), static_cast<double>(height())}; }

// An explicitly set scale wins over the device pixel ratio; setting nullopt falls back to it
// again.
double VLDrawView::backingScaleFactor() const { return backingScale_.value_or(devicePixelRatioF()); }

// --- Numbered points ---------------------------------------------------------

std::size_t VLDrawView::numberOfPoints() const
{
    return static_cast<std::size_t>(std::count_if(objects_.begin(), objects_.end(),
                                                  [](const auto& item) { return item->type() == VLDrawModePoint; }));
}

std::size_t VLDrawView::indexOfPoint(const VLDrawItem* item) const
{
    // Counts only points (kind 2) met before `item`: with [point A, rectangle, point B], B gets 1
    // and is drawn as "2".
    std::size_t before = 0;
    for (const auto& candidate : objects_) {
        if (candidate.get() == item)
            return before;
        if (candidate->type() == VLDrawModePoint)
            ++before;
    }
    return 0;
}

std::shared_ptr<VLDrawItem> VLDrawView::nextToPressedItem(const VLDrawItem* item) const
{
    std::shared_ptr<VLDrawItem> first;
    bool takeNext = false;
    // With points A, B, C: for A this returns B; for C the loop ends with takeNext still set, so
    // the first point, A, comes back.
    for (const auto& candidate : objects_) {
        if (candidate->type() != VLDrawModePoint)
            continue;
        if (takeNext)
            return candidate;
        if (!first)
            first = candidate;
        takeNext = candidate.get() == item;
    }
    return first;
}

// --- Widget events -------------------------------------------------------------

VLPoint VLDrawView::modelPoint(const QPointF& widgetPoint) const
{
    // Example: on a canvas 800 high, widget y 100 becomes model y 700.
    return {widgetPoint.x(), height() - widgetPoint.y()};
}

VLPoint VLDrawView::modelPoint(const QMouseEvent& event) const
{
    // The event's own position is in whole points, which at 1.5 may be half a
    // point off the pixel pressed; the X server's report keeps that pixel.
    if (const std::optional<QPointF> global = os::desktop::exactGlobalPosition(event)) {
        // The exact position is used only when it lies within one point of the event's own
        // position on both axes; otherwise the event's position is kept.
        const QPointF local = *global - QPointF(mapToGlobal(QPoint(0, 0)));
        if (std::fabs(local.x() - event.position().x()) <= 1 && std::fabs(local.y() - event.position().y()) <= 1)
            return modelPoint(local);
    }
    return modelPoint(event.position());
}

void VLDrawView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawRect(painter);
}

void VLDrawView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    mouseDown(modelPoint(*event));
}

void VLDrawView::mouseMoveEvent(QMouseEvent* event)
{
    // buttons() holds the buttons still down, so a move with the left button held is a drag; any
    // other move only refreshes the cursor.
    if (event->buttons() & Qt::LeftButton) {
        mouseDragged(modelPoint(*event));
        return;
    }
    QWidget::mouseMoveEvent(event);
    os::log("MouseMoved");
    setCursor(currentCursor());
}

void VLDrawView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    mouseUp(modelPoint(*event));
}

void VLDrawView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    os::log("MouseEntered");
    setCursor(currentCursor());
}

void VLDrawView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    os::log("MouseExited");
}

void VLDrawView::focusInEvent(QFocusEvent*) {}

void VLDrawView::focusOutEvent(QFocusEvent*) {}

void VLDrawView::keyPressEvent(QKeyEvent* event)
{
    // Escape cancels only a drag under way; otherwise the key goes to the default handling.
    if (event->key() == Qt::Key_Escape && dragging_) {
        cancelOperation();
        return;
    }
    QWidget::keyPressEvent(event);
}

// --- Notifications ---------------------------------------------------------------

bool VLDrawView::post(const char* name, os::Value::Dictionary userInfo)
{
    // The guarded pointer becomes null if an observer deletes the canvas during the post, so the
    // answer can be read without touching `this`.
    const QPointer<VLDrawView> alive(this);
    os::NotificationCenter::defaultCenter().post(name, this, std::move(userInfo));
    return !alive.isNull();
}

os::Value::Dictionary VLDrawView::areaInfo(const VLRect& rect) const
{
    // The same four keys as the selection notifications, carrying model-space doubles.
    return {{kXKey, rect.x()}, {kYKey, rect.y()}, {kWidthKey, rect.width()}, {kHeightKey, rect.height()}};
}
