#pragma once

#include <QAbstractButton>

// A borderless button that is only its title, centred, drawn with the text
// attributes set on it (TextAttributes.h): colour, the colour while pressed,
// and a single or dotted underline.
class FlatButton : public QAbstractButton {
public:
    explicit FlatButton(QWidget* parent = nullptr);
    explicit FlatButton(const QString& title, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};
