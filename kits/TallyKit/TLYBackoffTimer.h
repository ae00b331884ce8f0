#pragma once

#include <cstdint>
#include <functional>

// The spacing of one package's retries: exponential back-off with random
// jitter. Each wait is max(2, initial value) to the power of the retry count
// (1 for the first), times a jitter in [1 - c, 1 + c]; it ends on the main
// queue, so the injectable clock drives it (Qt's loop in the application,
// MainLoop in tests). Waits beyond a century (30^11 s, say) are a century.
class TLYBackoffTimer {
public:
    // The single-precision 0.1 of the original constant, widened.
    static constexpr double kDefaultJitterCoefficient = static_cast<double>(0.1F);

    TLYBackoffTimer() : TLYBackoffTimer(0) {}
    explicit TLYBackoffTimer(double initialValue) : initialValue_(initialValue) {}
    // Throws std::invalid_argument for a coefficient outside [0, 1).
    TLYBackoffTimer(double initialValue, double jitterCoefficient);

    double initialValue() const { return initialValue_; }
    double jitterCoefficient() const { return jitterCoefficient_; }
    std::uint64_t retryCount() const { return retryCount_; }

    // Counts one more retry and runs `block` on the main queue after its wait.
    void executeBlockAfterNextInterval(std::function<void()> block);

    double computeDelayForInitialValue(double initialValue, std::uint64_t retryCount) const;
    double generateRandomJitter() const;
    // min + drand48() * (max - min), under the one lock every kit's jitter shares.
    static double randomDoubleWithMin(double min, double max);
    static bool jitterCoefficientIsValid(double coefficient) { return coefficient >= 0 && coefficient < 1; }

private:
    double initialValue_ = 0;
    double jitterCoefficient_ = kDefaultJitterCoefficient;
    std::uint64_t retryCount_ = 0;
};
