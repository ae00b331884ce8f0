#pragma once

#include <QImage>
#include <QWidget>

// The comment pop-over's background picture, drawn in three horizontal
// slices: the top (with the pointer) and the bottom keep their height, the
// middle stretches as the pop-over grows with its text.
class CommentPopoverBackground final : public QWidget {
public:
    using QWidget::QWidget;

    const QImage& image() const { return image_; }
    void setImage(const QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};
