#pragma once

#include <optional>
#include <string_view>

#include <QColor>

#include "os/base/UserDefaults.h"
#include "os/base/Value.h"

// Colours in the user defaults: a dictionary of sRGB reals "red", "green",
// "blue" and "alpha", each 0 to 1, so that the file stays a plain property
// list that any reader understands.
void setColor(os::UserDefaults& defaults, const QColor& color, std::string_view key);
// nullopt when the key holds nothing, or nothing that is such a colour.
std::optional<QColor> colorForKey(const os::UserDefaults& defaults, std::string_view key);

os::Value encodedColor(const QColor& color);
std::optional<QColor> decodedColor(const os::Value& value);
