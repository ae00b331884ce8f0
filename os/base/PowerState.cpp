/*
 * Keeps the host's low-power state in one atomic, readable and settable from any thread without a
 * lock.
 */
#include "os/base/PowerState.h"

#include <atomic>

#include "os/base/NotificationCenter.h"

namespace os::power {
namespace {

// -1 unknown, 0 normal, 1 saving power.
std::atomic<int> state{-1};

int encoded(std::optional<bool> value)
{
    return value ? (*value ? 1 : 0) : -1;
}

} // namespace

std::optional<bool> lowPowerState()
{
    const int value = state.load();
    if (value < 0)
        return std::nullopt;
    return value == 1;
}

void setLowPowerState(std::optional<bool> value)
{
    // exchange stores the new value and returns the old one in one step, so of two threads setting
    // the same value only one posts.
    if (state.exchange(encoded(value)) != encoded(value))
        NotificationCenter::defaultCenter().post(kPowerStateDidChangeNotification);
}

} // namespace os::power
