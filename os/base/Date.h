#pragma once

#include <compare>
#include <string>

namespace os {

// A point in wall-clock time, as seconds since 1970-01-01 00:00:00 UTC.
// Property lists store dates relative to 2001-01-01 (the reference date);
// both views are offered.
class Date {
public:
    static constexpr double kReferenceDateSince1970 = 978307200.0;

    constexpr Date() = default;
    static constexpr Date fromTimeIntervalSince1970(double seconds) { return Date(seconds); }
    static constexpr Date fromTimeIntervalSinceReferenceDate(double seconds)
    {
        return Date(seconds + kReferenceDateSince1970);
    }
    static Date now();

    constexpr double timeIntervalSince1970() const { return seconds_; }
    constexpr double timeIntervalSinceReferenceDate() const { return seconds_ - kReferenceDateSince1970; }
    constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }
    constexpr Date addingTimeInterval(double seconds) const { return Date(seconds_ + seconds); }

    // "2001-01-01 00:00:00 +0000", the form Foundation prints.
    std::string description() const;
    // "2001-01-01T00:00:00Z", the form property lists and logs use, with
    // milliseconds when the time has a fraction ("2001-01-01T00:00:00.250Z").
    std::string iso8601() const;

    constexpr auto operator<=>(const Date&) const = default;

private:
    constexpr explicit Date(double seconds) : seconds_(seconds) {}
    double seconds_ = 0;
};

} // namespace os
