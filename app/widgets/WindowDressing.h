#pragma once

#include <QString>

class WAYAppStoreWindow;

// The look the application's own windows wear: the taller custom bar with
// the window's title, and close, minimise and zoom buttons drawn for one
// roll-over group (one a title), so the signs show on all three while the
// mouse is over any.
inline constexpr double kDressedTitleBarHeight = 38;
inline constexpr const char* kDressedButtonGroup = "com.vorlane.kestrin.window-buttons";

void dressAppStoreWindow(WAYAppStoreWindow& window, const QString& title,
                         double titleBarHeight = kDressedTitleBarHeight);
