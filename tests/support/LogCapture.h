#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/base/Log.h"

namespace kestrin::testing {

// Collects the messages passed to os::log() while it lives, from any thread,
// and puts the previous sink back when it goes. Lines still reach standard
// error as usual.
//
//     LogCapture log;
//     doSomething();
//     EXPECT_TRUE(log.contains("upload error"));
class LogCapture {
public:
    LogCapture()
        : previous_(os::setLogSink([this](std::string_view line) {
              std::lock_guard lock(mutex_);
              lines_.emplace_back(line);
          }))
    {
    }
    ~LogCapture() { os::setLogSink(std::move(previous_)); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // True when some line contains `fragment`.
    bool contains(std::string_view fragment) const
    {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    os::LogSink previous_; // last: installing the sink needs the members above
};

} // namespace kestrin::testing
