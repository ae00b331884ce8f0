#pragma once

#include <chrono>
#include <thread>

namespace kestrin::testing {

// Waits on the real clock until `done()` holds, for work running on other
// threads; the time-out only turns a deadlock into a failure.
template <class Predicate>
bool eventually(Predicate done, std::chrono::seconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace kestrin::testing
