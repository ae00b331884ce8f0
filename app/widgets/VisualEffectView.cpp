/*
 * Holds a process-wide flag, settable by tests, for whether the view class exists, and paints the
 * view as a translucent tint of its material.
 */
#include "app/widgets/VisualEffectView.h"

#include <QPainter>

namespace {

bool& classExistsSetting()
{
    static bool exists = false;
    return exists;
}

} // namespace

bool VisualEffectView::classExists()
{
    return classExistsSetting();
}

void VisualEffectView::setClassExists(bool exists)
{
    classExistsSetting() = exists;
}

VisualEffectView::VisualEffectView(QWidget* parent) : QWidget(parent) {}

void VisualEffectView::setMaterial(int material)
{
    material_ = material;
    update();
}

void VisualEffectView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Any material other than dark, the default 0 included, gets the light tint.
    painter.fillRect(rect(), material_ == kMaterialDark ? QColor(30, 30, 30, 200) : QColor(245, 245, 245, 200));
}
