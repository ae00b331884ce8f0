#pragma once

#include <cstdint>

// The canvas's tools, and the kinds of items (2 to 8) they make.
enum VLDrawMode : std::uint64_t {
    VLDrawModeArea = 0,      // drag the rectangle that becomes the picture
    VLDrawModeMoveArea = 1,  // move the selected area
    VLDrawModePoint = 2,     // numbered comment point
    VLDrawModeRectangle = 3,
    VLDrawModeLine = 4,
    VLDrawModeOval = 5,
    VLDrawModeArrow = 6,
    VLDrawModeText = 7,
    VLDrawModeEmoji = 8,
};
