/*
 * Paints the bottom bar: the background layers for the bottom edge, then the window's bottom-bar
 * drawing block if one is set.
 */
#include "app/widgets/INBottomBarView.h"

#include <QPainter>

#include "app/widgets/INAppStoreWindow.h"

void INBottomBarView::paintEvent(QPaintEvent*)
{
    INAppStoreWindow& window = appStoreWindow();
    QPainter painter(this);
    flipIntoAppKitSpace(painter);
    const QRectF bounds(0, 0, width(), height());
    // The empty path sets no clip, so the bottom bar keeps square corners; the separator follows
    // the window's bottom-bar setting.
    drawWindowBackgroundLayersInRect(painter, bounds, kMinYEdge, window.showsBottomBarSeparator(), QPainterPath());
    if (const INBarDrawingBlock& block = window.bottomBarDrawingBlock(); block)
        block(painter, drawsAsMainWindow(), bounds, kMinYEdge, QPainterPath());
}
