/*
 * Gives widgets a remembered background colour through a property plus the palette's Window role.
 * It also recolours an indicator with a graphics effect that paints every drawn pixel in one
 * colour.
 */
#include "app/widgets/ViewColors.h"

#include <QGraphicsEffect>
#include <QPainter>
#include <QWidget>

namespace {

constexpr const char* kBackgroundProperty = "kz_backgroundColor";

// Replaces the colour of every pixel the source draws, keeping its alpha.
class ConstantColorEffect final : public QGraphicsEffect {
public:
    ConstantColorEffect(const QColor& color, QObject* parent) : QGraphicsEffect(parent), color_(color) {}

protected:
    void draw(QPainter* painter) override
    {
        QPoint offset;
        QPixmap pixmap = sourcePixmap(Qt::DeviceCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
        if (pixmap.isNull())
            return;
        {
            QPainter tint(&pixmap);
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            // The fill is made opaque so that SourceIn keeps each pixel's own alpha and takes only
            // the colour's red, green and blue.
            tint.fillRect(pixmap.rect(), QColor(color_.red(), color_.green(), color_.blue()));
        }
        // The pixmap is already in device coordinates, so the world transform is cleared to draw
        // it at its offset, then restored.
        const QTransform previous = painter->worldTransform();
        painter->setWorldTransform(QTransform());
        painter->drawPixmap(offset, pixmap);
        painter->setWorldTransform(previous);
    }

private:
    QColor color_;
};

} // namespace

void setBackgroundColor(QWidget& view, const QColor& color)
{
    view.setProperty(kBackgroundProperty, color);
    // Without auto-fill, the palette's Window colour would not be painted behind the content.
    view.setAutoFillBackground(true);
    QPalette palette = view.palette();
    palette.setColor(QPalette::Window, color);
    view.setPalette(palette);
    view.update();
}

QColor backgroundColor(const QWidget& view)
{
    const QVariant color = view.property(kBackgroundProperty);
    return color.isValid() ? color.value<QColor>() : QColor(Qt::transparent);
}

void setCustomColor(QWidget& indicator, const QColor& color)
{
    // Qt deletes any effect already installed, so a second call replaces the tint instead of
    // stacking it.
    indicator.setGraphicsEffect(new ConstantColorEffect(color.toRgb(), &indicator));
}
