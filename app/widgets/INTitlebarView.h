#pragma once

#include "app/widgets/INWindowBackgroundView.h"

// The custom title bar: the background with a highlight line at its top, the
// title drawing block and the window's title.
class INTitlebarView : public INWindowBackgroundView {
public:
    static constexpr double kClippingCornerRadius = 4;

    using INWindowBackgroundView::INWindowBackgroundView;

    void drawBackgroundGradientInRect(QPainter& painter, const QRectF& rect, int edge) override;

    // The bar's drawing rectangle: the bounds without the toolbar's height.
    QRectF drawingRect() const;
    // The rectangle with its two top corners rounded.
    static QPainterPath clippingPathWithRect(const QRectF& rect, double radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Room around the title's picture for its shadow.
    static constexpr double kTitleMargin = 2;
    // What the title's picture was drawn for.
    struct TitleKey {
        QString text;
        QString font;
        QRgb color = 0;
        QRgb shadow = 0;
        QPointF shadowOffset;
        QSizeF size;
        double scale = 0;
        friend bool operator==(const TitleKey&, const TitleKey&) = default;
    };
    TitleKey titleKey_;
    QImage titleImage_;
};
