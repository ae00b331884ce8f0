#pragma once

#include "app/editor/VLBaseSubtractionPath.h"

// The frame grown by a padding on the left and right and one at the top and
// bottom.
class VLRectangularSubtractionPath : public VLBaseSubtractionPath {
public:
    VLRectangularSubtractionPath(const VLRect& frame, double horizontalPadding, double verticalPadding)
        : VLBaseSubtractionPath(frame), horizontalPadding_(horizontalPadding), verticalPadding_(verticalPadding)
    {
    }

    double horizontalPadding() const { return horizontalPadding_; }
    void setHorizontalPadding(double padding) { horizontalPadding_ = padding; }
    double verticalPadding() const { return verticalPadding_; }
    void setVerticalPadding(double padding) { verticalPadding_ = padding; }

protected:
    QPainterPath createPath() const override;

private:
    double horizontalPadding_;
    double verticalPadding_;
};
