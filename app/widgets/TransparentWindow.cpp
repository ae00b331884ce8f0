/*
 * Builds the frameless, always-on-top window with a translucent background, optionally placed at a
 * given rectangle.
 */
#include "app/widgets/TransparentWindow.h"

TransparentWindow::TransparentWindow(QWidget* parent) : QWidget(parent, kWindowFlags)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

TransparentWindow::TransparentWindow(const QRect& contentRect, QWidget* parent) : TransparentWindow(parent)
{
    setGeometry(contentRect);
}
