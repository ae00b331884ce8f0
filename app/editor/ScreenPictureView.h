#pragma once

#include <QImage>
#include <QWidget>

class QPainter;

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
    // Copies the picture under `target` (points) into the painter's image in
    // bands side by side, where that is what drawing it would do: an image
    // of 32-bit pixels, the picture at its own scale on whole pixels. False
    // where it cannot, and nothing is done.
    bool copyInBands(QPainter& painter, const QRectF& target) const;

    QImage shown_;
};
