#pragma once

#include "app/editor/VLBaseSubtractionPath.h"

// The circle of a radius around the frame's centre.
class VLCircularSubtractionPath : public VLBaseSubtractionPath {
public:
    VLCircularSubtractionPath(const VLRect& frame, double radius) : VLBaseSubtractionPath(frame), radius_(radius) {}

    double radius() const { return radius_; }
    void setRadius(double radius) { radius_ = radius; }

protected:
    QPainterPath createPath() const override;

private:
    double radius_;
};
