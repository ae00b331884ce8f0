#pragma once

// The bundle's crosshair ("aim", 21 points, hot spot (10.5, 10.5)) as a
// cursor at each scale: its picture's side and its hot spot, in pixels. The
// hot spot is the cross's centre: the middle one of an odd side, the second
// of the middle two of an even one.
struct CrosshairAtScale {
    double scale;
    int pixels;
    int hotSpot;
};

inline constexpr CrosshairAtScale kCrosshairScales[] = {{1, 21, 10}, {1.5, 32, 16}, {2, 42, 21}};
