#pragma once

#include <optional>

#include <QCursor>
#include <QColor>
#include <QImage>
#include <QPushButton>

class VLHoverButton;

// Told when the mouse enters or leaves a hover button and of right clicks on it.
class VLHoverButtonDelegate {
public:
    virtual ~VLHoverButtonDelegate() = default;
    virtual void mouseEnter(VLHoverButton& button) = 0;
    virtual void mouseExit(VLHoverButton& button) = 0;
    virtual void rightMouseClick(VLHoverButton& button) = 0;
};

// A flat picture button that shows another picture and a background colour
// while the mouse is over it, keeps a cursor over its area and forwards right
// clicks. Main thread only.
class VLHoverButton : public QPushButton {
public:
    explicit VLHoverButton(QWidget* parent = nullptr);

    // The picture shown while the mouse is not over the button. Set while the
    // mouse is over it, it is shown once the mouse leaves.
    void setImage(const QImage& image);
    QImage image() const { return image_; }
    // What the button shows right now.
    QImage shownImage() const { return shown_; }

    QImage hoverImage() const { return hoverImage_; }
    void setHoverImage(const QImage& image) { hoverImage_ = image; }
    QImage tempImage() const { return tempImage_; }
    QColor hoverColor() const { return hoverColor_; }
    void setHoverColor(const QColor& color) { hoverColor_ = color; }
    // No hover effect and no tracking.
    bool disableHover() const { return disableHover_; }
    void setDisableHover(bool disable);
    QString hoverHint() const { return hoverHint_; }
    void setHoverHint(const QString& hint) { hoverHint_ = hint; }
    std::optional<QCursor> cursorOverButton() const { return cursor_; }
    void setCursorOverButton(std::optional<QCursor> cursor);
    void setDelegate(VLHoverButtonDelegate* delegate) { delegate_ = delegate; }
    bool isHovered() const { return hovered_; }

    // Starts watching the mouse again (after a move or a resize): enters at
    // once when the mouse is already inside. Nothing with hover disabled.
    void updateTrackingAreas();
    void mouseEntered();
    void mouseExited();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void showPicture(const QImage& image);

    QImage image_;
    QImage shown_;
    QImage hoverImage_;
    QImage tempImage_;
    QColor hoverColor_;
    bool disableHover_ = false;
    bool hovered_ = false;
    QString hoverHint_;
    std::optional<QCursor> cursor_;
    VLHoverButtonDelegate* delegate_ = nullptr;
};
