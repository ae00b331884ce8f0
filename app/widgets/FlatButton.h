#pragma once

#include <QAbstractButton>

// A borderless button that is only its title, centred, drawn with the text
// attributes set on it (TextAttributes.h): colour, the colour while pressed,
// and a single or dotted underline. A title that does not fit is cut short
// with an ellipsis, or, with word wrap on, runs onto further lines (a word
// longer than the width, such as a file's path, is broken where it must be).
class FlatButton : public QAbstractButton {
public:
    explicit FlatButton(QWidget* parent = nullptr);
    explicit FlatButton(const QString& title, QWidget* parent = nullptr);

    QSize sizeHint() const override;

    bool wordWrap() const { return wordWrap_; }
    void setWordWrap(bool wrap);
    // With word wrap on, the height of the title's lines at `width`; else
    // one line's.
    bool hasHeightForWidth() const override { return wordWrap_; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool wordWrap_ = false;
};
