/*
 * Records what a data task's completion handler was given. handler() returns a callback that takes
 * the mutex, counts the call and stores the data, response and error. A test thread can then poll
 * done() while the task completes on another thread.
 */
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "os/base/Error.h"
#include "os/base/URLRequest.h"

namespace kestrin::testing {

// What a data task's completion handler received, and how often.
struct DataTaskOutcome {
    using Handler = std::function<void(const std::optional<os::Value::Data>&, const std::optional<os::HTTPURLResponse>&,
                                       const std::optional<os::Error>&)>;

    std::mutex mutex;
    // Counts every invocation, so a test can check that the handler ran exactly once; the stored
    // values are those of the last call.
    int calls = 0;
    std::optional<os::Value::Data> data;
    std::optional<os::HTTPURLResponse> response;
    std::optional<os::Error> error;

    // The outcome must outlive the task.
    Handler handler()
    {
        return [this](const std::optional<os::Value::Data>& d, const std::optional<os::HTTPURLResponse>& r,
                      const std::optional<os::Error>& e) {
            std::lock_guard lock(mutex);
            ++calls;
            data = d;
            response = r;
            error = e;
        };
    }
    bool done()
    {
        // The lock makes a count written on the completion thread visible to the polling test
        // thread.
        std::lock_guard lock(mutex);
        return calls > 0;
    }
};

} // namespace kestrin::testing
