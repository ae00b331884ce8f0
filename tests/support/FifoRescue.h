#pragma once

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <unistd.h>

namespace kestrin::testing {

// Runs `attempt`, which opens `fifo` (a FIFO nobody writes to). Should that
// open wait for a writer, a writer comes after a second, so the test fails
// instead of hanging. Answers whether the attempt needed that rescue.
template <class Attempt>
bool openWaitedForAWriter(const std::filesystem::path& fifo, Attempt attempt)
{
    std::promise<void> returned;
    std::future<bool> rescued = std::async(std::launch::async, [&fifo, done = returned.get_future()] {
        if (done.wait_for(std::chrono::seconds(1)) == std::future_status::ready)
            return false;
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
        return writer >= 0;
    });
    attempt();
    returned.set_value();
    return rescued.get();
}

} // namespace kestrin::testing
