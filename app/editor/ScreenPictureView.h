#pragma once

#include <QImage>
#include <QWidget>

// The editor's picture of its screen, painted straight from the picture's own
// memory: no pixmap made of it. A picture larger than the view is shrunk to
// fit, proportionally, once when it is set; one that fits is painted as it is.
class ScreenPictureView final : public QWidget {
public:
    explicit ScreenPictureView(QWidget* parent);

    // `fitting` is the size (points) the picture is shrunk into where larger.
    void setPicture(const QImage& picture, QSize fitting);
    // What is painted: the picture, or its shrunk copy.
    const QImage& shown() const { return shown_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage shown_;
};
