/*
 * Builds the model-space outlines of both subtraction paths: the frame grown outward by its two
 * paddings, and a circle of radius_ centred on the frame.
 */
#include "app/editor/VLCircularSubtractionPath.h"
#include "app/editor/VLGraphicsContext.h"
#include "app/editor/VLRectangularSubtractionPath.h"

QPainterPath VLRectangularSubtractionPath::createPath() const
{
    return VLGraphicsContext::rectPath(frame().insetBy(-horizontalPadding_, -verticalPadding_));
}

QPainterPath VLCircularSubtractionPath::createPath() const
{
    const VLRect& f = frame();
    return VLGraphicsContext::ovalPath({f.midX() - radius_, f.midY() - radius_, 2 * radius_, 2 * radius_});
}
