#pragma once

#include <QWidget>

// A light panel whose corners are rounded (radius 4) or square by mask:
// 1 top left, 2 top right, 4 bottom left, 8 bottom right; 15 rounds all.
class MyView : public QWidget {
public:
    enum Corner : unsigned { TopLeft = 1, TopRight = 2, BottomLeft = 4, BottomRight = 8, AllCorners = 15 };

    explicit MyView(QWidget* parent = nullptr);

    unsigned roundCorners() const { return roundCorners_; }
    void setRoundCorners(unsigned corners);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    unsigned roundCorners_ = AllCorners;
};
