/*
 * Counts retries and schedules each one on the main queue after an exponentially growing, jittered
 * wait.
 */
#include "kits/TallyKit/TLYBackoffTimer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "kits/platform/network/TRSNetworkClient.h"
#include "os/base/DispatchQueue.h"

TLYBackoffTimer::TLYBackoffTimer(double initialValue, double jitterCoefficient)
    : initialValue_(initialValue), jitterCoefficient_(jitterCoefficient)
{
    if (!jitterCoefficientIsValid(jitterCoefficient))
        throw std::invalid_argument(
            "Invalid parameter not satisfying: [TLYBackoffTimer jitterCoefficientIsValid:jitterCoefficient]");
}

void TLYBackoffTimer::executeBlockAfterNextInterval(std::function<void()> block)
{
    ++retryCount_;
    // Counted before the delay, so the first wait uses exponent 1. Example: with initial value 0
    // the base is 2, and the third retry waits 8 s times a jitter of about 0.9 to 1.1, roughly 7.2
    // to 8.8 s.
    const double delay = computeDelayForInitialValue(initialValue_, retryCount_);
    // after() takes the wait through os::monotonicDuration: a delay of
    // centuries (or infinity) is capped there, never a wrapped integer.
    os::DispatchQueue::main().after(os::Seconds(delay), std::move(block));
}

double TLYBackoffTimer::computeDelayForInitialValue(double initialValue, std::uint64_t retryCount) const
{
    const double base = std::max(2.0, initialValue);
    // A zero count still uses exponent 1, so the wait is never just the jitter.
    const double exponent = retryCount == 0 ? 1.0 : static_cast<double>(retryCount);
    return std::pow(base, exponent) * generateRandomJitter();
}

double TLYBackoffTimer::generateRandomJitter() const
{
    // An out-of-range coefficient falls back to the default instead of giving a zero or negative
    // factor.
    const double c = jitterCoefficientIsValid(jitterCoefficient_) ? jitterCoefficient_ : kDefaultJitterCoefficient;
    return randomDoubleWithMin(1 - c, 1 + c);
}

double TLYBackoffTimer::randomDoubleWithMin(double min, double max)
{
    // drand48 is not thread-safe: the network client's lock guards it.
    return TRSNetworkClient::randomDoubleWithMin(min, max);
}
