#include "app/widgets/MMScrollView.h"

#include <QScrollBar>

#include "app/widgets/MMScroller.h"

namespace {
constexpr int kScrollerWidth = 15;
}

MMScrollView::MMScrollView(QWidget* parent) : QScrollArea(parent), scroller_(new MMScroller(Qt::Vertical, this))
{
    setFrameShape(QFrame::NoFrame);
    // The area's own scroll bar keeps the range and position but takes no
    // room; the overlay scroller follows it both ways.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    QScrollBar* inner = verticalScrollBar();
    connect(inner, &QScrollBar::rangeChanged, scroller_, &QScrollBar::setRange);
    connect(inner, &QScrollBar::valueChanged, scroller_, &MMScroller::setFloatValue);
    connect(scroller_, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    tile();
}

void MMScrollView::tile()
{
    viewport()->setGeometry(rect());
    scroller_->setGeometry(width() - kScrollerWidth, 0, kScrollerWidth, height());
    scroller_->setPageStep(verticalScrollBar()->pageStep());
    scroller_->raise();
}

void MMScrollView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    tile();
}
