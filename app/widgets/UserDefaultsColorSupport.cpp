/*
 * Converts colours to and from a four-entry dictionary of reals and stores them under a
 * user-defaults key; setColor and colorForKey only wrap encodedColor and decodedColor.
 */
#include "app/widgets/UserDefaultsColorSupport.h"

#include <array>

namespace {
constexpr const char* kComponents[] = {"red", "green", "blue", "alpha"};
}

os::Value encodedColor(const QColor& color)
{
    // Converting to RGB first yields red, green and blue whatever spec the colour has; for
    // example, red with alpha 128 encodes as 1, 0, 0 and about 0.502.
    const QColor rgb = color.toRgb();
    return os::Value::dictionary({{kComponents[0], rgb.redF()},
                                  {kComponents[1], rgb.greenF()},
                                  {kComponents[2], rgb.blueF()},
                                  {kComponents[3], rgb.alphaF()}});
}

std::optional<QColor> decodedColor(const os::Value& value)
{
    if (!value.isDictionary())
        return std::nullopt;
    std::array<double, 4> components{};
    for (std::size_t i = 0; i < components.size(); ++i) {
        const os::Value& component = value[kComponents[i]];
        // Any component that is not a number from 0 to 1 rejects the whole colour rather than
        // being clamped.
        if (!component.isNumber() || component.doubleValue() < 0 || component.doubleValue() > 1)
            return std::nullopt;
        components[i] = component.doubleValue();
    }
    return QColor::fromRgbF(static_cast<float>(components[0]), static_cast<float>(components[1]),
                            static_cast<float>(components[2]), static_cast<float>(components[3]));
}

void setColor(os::UserDefaults& defaults, const QColor& color, std::string_view key)
{
    defaults.setObject(key, encodedColor(color));
}

std::optional<QColor> colorForKey(const os::UserDefaults& defaults, std::string_view key)
{
    return decodedColor(defaults.objectForKey(key));
}
