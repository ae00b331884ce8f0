#pragma once

#include <QImage>
#include <QWidget>

class QLabel;

// The content of the preview window: the picture.
class PreviewImageController : public QWidget {
public:
    explicit PreviewImageController(QWidget* parent = nullptr);
    QLabel* imageView() const { return imageView_; }

private:
    QLabel* imageView_;
};

// A window that shows one picture (a history entry's, while the status menu
// is open; the menu closes it when it closes).
class PreviewController : public QWidget {
public:
    explicit PreviewController(QWidget* parent = nullptr);

    QImage previewImage() const { return previewImage_; }
    void setPreviewImage(const QImage& image);
    PreviewImageController* contentViewController() const { return content_; }

private:
    QImage previewImage_;
    PreviewImageController* content_;
};
