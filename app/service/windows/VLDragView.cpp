/*
 * A drop zone widget that hands drag events to a DropReader. The reader decides whether a drag is
 * accepted and reports dropped items through the lambda set up in the constructor, which forwards
 * them to the delegate. The colour is not painted by the zone itself. It is drawn by a child
 * overlay that stays raised above the other children, lets mouse events through, covers colorArea
 * or the whole zone, and paints at alphaValue. dragging_ pairs each accepted enter with exactly
 * one end.
 */
#include "app/service/windows/VLDragView.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QResizeEvent>

#include "os/base/Format.h"
#include "os/base/Log.h"

namespace {

// Reads the zone's colour and alpha at every paint, so the zone's setters only need to call update
// on it.
class DropColorOverlay final : public QWidget {
public:
    explicit DropColorOverlay(VLDragView& zone) : QWidget(&zone), zone_(zone)
    {
        // Mouse events reach the widgets beneath the overlay.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setOpacity(zone_.alphaValue());
        painter.fillRect(event->rect(), zone_.backgroundColor());
    }

private:
    VLDragView& zone_;
};

} // namespace

QColor VLDragView::dragColor() { return QColor::fromRgbF(55 / 255.0F, 125 / 255.0F, 1.0F, 1.0F); }

QColor VLDragView::restingColor() { return QColor::fromRgbF(250 / 255.0F, 250 / 255.0F, 250 / 255.0F, 1.0F); }

VLDragView::VLDragView(QWidget* parent)
    : QWidget(parent), backgroundColor_(restingColor()), reader_([this](const os::Value::Array& items) {
          if (delegate_ != nullptr)
              delegate_->viewDidDropFiles(*this, items);
      })
{
    overlay_ = new DropColorOverlay(*this);
    setAcceptDrops(true);
}

void VLDragView::setAlphaValue(double alpha)
{
    alphaValue_ = alpha;
    overlay_->update();
}

void VLDragView::setColorArea(std::optional<QRect> area)
{
    colorArea_ = area;
    // With no area set, the overlay covers the whole zone. resizeEvent repeats this because rect()
    // changes, while a set area stays fixed.
    overlay_->setGeometry(colorArea_.value_or(rect()));
}

void VLDragView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    overlay_->setGeometry(colorArea_.value_or(rect()));
}

void VLDragView::childEvent(QChildEvent* event)
{
    QWidget::childEvent(event);
    // The overlay's own ChildAdded event comes while overlay_ is still null, so it is skipped.
    // Each widget added later has its drops turned off, and the overlay is raised back above it.
    if (event->added() && overlay_ != nullptr && event->child() != overlay_ && event->child()->isWidgetType()) {
        // Views inside the zone leave their drops to it.
        static_cast<QWidget*>(event->child())->setAcceptDrops(false);
        overlay_->raise();
    }
}

void VLDragView::setBackgroundColor(const QColor& color)
{
    backgroundColor_ = color;
    overlay_->update();
}

void VLDragView::dragEnterEvent(QDragEnterEvent* event)
{
    // Only an accepted enter sets dragging_, so a refused drag's later leave does nothing.
    if (!reader_.answer(*event))
        return; // refused: no colour, no delegate call
    dragging_ = true;
    if (indicateDrag_)
        setBackgroundColor(dragColor());
    // Drags without files still take the drag colour but only log their formats; the delegate
    // hears nothing.
    if (os::desktop::DropReader::hasFiles(*event->mimeData())) {
        if (delegate_ != nullptr)
            delegate_->viewDidBeginDrag(*this);
    } else {
        os::log(os::format("Pasteboard types %@", event->mimeData()->formats().join(", ").toStdString()));
    }
}

void VLDragView::dragMoveEvent(QDragMoveEvent* event)
{
    // Each move is answered again through the reader; the result is not used here.
    reader_.answer(*event);
}

void VLDragView::dragLeaveEvent(QDragLeaveEvent* event)
{
    QWidget::dragLeaveEvent(event);
    dragEnded();
}

void VLDragView::dropEvent(QDropEvent* event)
{
    reader_.drop(*event);
    dragEnded();
}

void VLDragView::dragEnded()
{
    // Leave and drop both end here, and the guard makes the end run once per accepted drag.
    if (!dragging_)
        return;
    dragging_ = false;
    if (indicateDrag_)
        setBackgroundColor(restingColor());
    if (delegate_ != nullptr)
        delegate_->viewDidEndDrag(*this);
}

void VLDragView::paintEvent(QPaintEvent* event)
{
    // Nothing of its own is drawn; the overlay paints the colour.
    QWidget::paintEvent(event); // the colour is the overlay's
}
