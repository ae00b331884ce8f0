#pragma once

#include <QWidget>

// A borderless, fully transparent top-level window above ordinary windows;
// what it shows is its content alone. It can take the keyboard focus.
class TransparentWindow : public QWidget {
public:
    explicit TransparentWindow(QWidget* parent = nullptr);
    TransparentWindow(const QRect& contentRect, QWidget* parent = nullptr);

    static constexpr Qt::WindowFlags kWindowFlags =
        Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
};
