#pragma once

// The comment-points record sent with an upload: one dictionary per numbered
// point, measured from the top left of the chosen area in pixels, at the
// centre of the point's badge. Made by DrawControllerNew::dictionaryFromItem.
struct UploadPoint {
    static constexpr const char* kLeftKey = "left";       // double, pixels
    static constexpr const char* kTopKey = "top";         // double, pixels
    static constexpr const char* kCommentKey = "comment"; // string
    static constexpr const char* kArrowsKey = "arrows";   // always an empty array
    static constexpr const char* kColorKey = "color";     // 1, 2 or 4
    // Only for a point with a frame wider and taller than 50 points:
    static constexpr const char* kWidthKey = "width";       // percent of the area's width
    static constexpr const char* kHeightKey = "height";     // percent of the area's height
    static constexpr const char* kPositionKey = "position"; // 1-4: the frame's corner at the badge

    // "color" values.
    static constexpr unsigned kFirstColor = 1;
    static constexpr unsigned kSecondColor = 2;
    static constexpr unsigned kOtherColor = 4;
};
