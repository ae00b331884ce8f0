#pragma once

#include <string>
#include <vector>

#include <QAbstractButton>
#include <QImage>
#include <QPointer>

#include "os/base/ObserverToken.h"

class INWindowButtonGroup;

// A title-bar button with its own pictures, one for each state, that shows
// its roll-over picture while the mouse is over any button of its group.
// Main thread only.
class INWindowButton : public QAbstractButton {
public:
    // How far around the button the mouse counts as over it.
    static constexpr double kTrackingAreaOutset = 4;

    static INWindowButton* windowButtonWithSize(QSizeF size, const std::string& groupIdentifier,
                                                QWidget* parent = nullptr);
    INWindowButton(QSizeF size, const std::string& groupIdentifier, QWidget* parent = nullptr);
    ~INWindowButton() override;

    INWindowButtonGroup& group() const { return group_; }

    // Enabled in a key window; in a window that is not key; disabled; the
    // mouse over the group; pressed.
    const QImage& activeImage() const { return activeImage_; }
    void setActiveImage(QImage image);
    const QImage& activeNotKeyWindowImage() const { return activeNotKeyWindowImage_; }
    void setActiveNotKeyWindowImage(QImage image);
    const QImage& inactiveImage() const { return inactiveImage_; }
    void setInactiveImage(QImage image);
    const QImage& rolloverImage() const { return rolloverImage_; }
    void setRolloverImage(QImage image);
    const QImage& pressedImage() const { return pressedImage_; }
    void setPressedImage(QImage image);

    // The picture shown now.
    const QImage& image() const { return image_; }
    // The area (in the button's space) where the mouse counts as over it.
    QRectF mouseTrackingArea() const;

protected:
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    bool event(QEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updateImage();
    void updateRollOverImage();
    void observeWindow();

    INWindowButtonGroup& group_;
    QImage activeImage_;
    QImage activeNotKeyWindowImage_;
    QImage inactiveImage_;
    QImage rolloverImage_;
    QImage pressedImage_;
    QImage image_;
    bool mouseInside_ = false;
    os::ObserverToken groupObserver_;
    QPointer<QWidget> observedWindow_;
    std::vector<os::ObserverToken> windowObservers_;
};
