/*
 * A frameless, always-on-top tool window that shows one image in a centred label and sizes itself
 * to that image.
 */
#include "app/widgets/PreviewController.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

PreviewImageController::PreviewImageController(QWidget* parent) : QWidget(parent), imageView_(new QLabel(this))
{
    imageView_->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(imageView_);
}

PreviewController::PreviewController(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      content_(new PreviewImageController(this))
{
    // Showing the preview does not activate it, matching the flag that keeps it from taking focus.
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
}

void PreviewController::setPreviewImage(const QImage& image)
{
    previewImage_ = image;
    QPixmap pixmap = QPixmap::fromImage(image);
    // The ratio is copied from the image, so a high-density image lays out at its logical size
    // rather than its pixel size.
    pixmap.setDevicePixelRatio(image.devicePixelRatio());
    content_->imageView()->setPixmap(pixmap);
    // The window is resized after each new image, so it follows the image's size.
    resize(content_->sizeHint());
}
