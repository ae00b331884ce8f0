#pragma once

#include <QColor>
#include <QImage>
#include <QPushButton>

// The comment pop-over's save button: its title in a colour of its own over a
// picture that fills the button.
class CommentSaveButton final : public QPushButton {
public:
    using QPushButton::QPushButton;

    const QImage& image() const { return image_; }
    void setImage(const QImage& image);
    const QColor& titleColor() const { return titleColor_; }
    void setTitleColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
    QColor titleColor_ = Qt::white;
};
