#pragma once

#include <QPainterPath>

#include "app/editor/VLGeometry.h"

// A region described as a path (model space), made anew on each request.
class VLBaseSubtractionPath {
public:
    explicit VLBaseSubtractionPath(const VLRect& frame) : frame_(frame) {}
    virtual ~VLBaseSubtractionPath() = default;

    const VLRect& frame() const { return frame_; }
    void setFrame(const VLRect& frame) { frame_ = frame; }

    QPainterPath bezierPath() const { return createPath(); }

protected:
    // The region; empty for the base class.
    virtual QPainterPath createPath() const { return {}; }

private:
    VLRect frame_;
};
