#pragma once

#include <QColor>
#include <QPainterPath>
#include <QWidget>

// The background of the status pop-up: a rounded panel with an arrow 8 wide
// and 5 high at `arrowX` that points at the status item, up from the top edge
// (the pop-up hangs below the item) or down from the bottom edge (it stands
// above an item at the bottom of the screen).
class BackgroundArrowView : public QWidget {
public:
    enum class ArrowDirection { Up, Down };

    explicit BackgroundArrowView(QWidget* parent = nullptr);

    int arrowX() const { return arrowX_; }
    void setArrowX(int x);
    QColor backgroundFillColor() const { return fillColor_; }
    void setBackgroundFillColor(const QColor& color);
    ArrowDirection arrowDirection() const { return direction_; }
    void setArrowDirection(ArrowDirection direction);

    // The outline in the view's coordinates (y down).
    QPainterPath outline() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int arrowX_ = 0;
    QColor fillColor_ = Qt::white;
    ArrowDirection direction_ = ArrowDirection::Up;
};
