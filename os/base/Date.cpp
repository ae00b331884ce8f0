/*
 * Formats Date values as text in UTC, splitting whole seconds into calendar fields with
 * detail::civilFromSeconds. Dates whose magnitude exceeds kMaximumCivilSeconds print "<invalid
 * date>". now() reads the wall time of the clock in force.
 */
#include "os/base/Date.h"

#include <cmath>
#include <cstdio>

#include "os/base/Clock.h"
#include "os/base/ValueInternal.h"

namespace os {

namespace {

// "YYYY-MM-DD", then `separator`, then "HH:MM:SS" of whole second `seconds`.
std::string formatCivil(std::int64_t seconds, char separator)
{
    detail::CivilTime t = detail::civilFromSeconds(seconds);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(t.year), t.month,
                  t.day, separator, t.hour, t.minute, t.second);
    return buffer;
}

// fabs of NaN compares false, so NaN counts as not representable.
bool representable(double seconds) { return std::fabs(seconds) <= detail::kMaximumCivilSeconds; }

} // namespace

Date Date::now()
{
    return wallClockNow();
}

std::string Date::description() const
{
    // Foundation prints whole seconds, dropping the fraction.
    if (!representable(seconds_))
        return "<invalid date>";
    // floor rather than truncation: -0.5 s prints as 1969-12-31 23:59:59.
    return formatCivil(static_cast<std::int64_t>(std::floor(seconds_)), ' ') + " +0000";
}

std::string Date::iso8601() const
{
    if (!representable(seconds_))
        return "<invalid date>";
    auto milliseconds = static_cast<std::int64_t>(std::round(seconds_ * 1000.0));
    // Rounds toward minus infinity so the fraction is never negative. For -1250 ms, whole is -2
    // and fraction 750, giving 1969-12-31T23:59:58.750Z.
    std::int64_t whole = milliseconds >= 0 ? milliseconds / 1000 : -((-milliseconds + 999) / 1000);
    auto fraction = static_cast<int>(milliseconds - whole * 1000);
    std::string text = formatCivil(whole, 'T');
    if (fraction != 0) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, ".%03d", fraction);
        text += buffer;
    }
    return text + "Z";
}

} // namespace os
