#include "os/base/Log.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <time.h>
#include <unistd.h>

// Every line carries the local time (the zone of the process's TZ), as a
// terminal reader expects it: "2024-05-01 14:03:07.412 vorlane-kestrin[812:815] text".
namespace os {
namespace {

struct LogState {
    std::mutex mutex;
    std::shared_ptr<const LogSink> sink;
    std::atomic<bool> hasSink{false};
};

LogState& state()
{
    // Never destroyed: threads may still log while static objects are torn down.
    static LogState* s = new LogState;
    return *s;
}

// True while this thread runs the sink; a line logged from inside the sink
// goes to standard error only, so that the sink's mutex is never taken twice.
thread_local bool tInSink = false;

void appendNumber(std::string& out, long value, int minimumDigits = 0)
{
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    for (int n = static_cast<int>(end - buffer); n < minimumDigits; ++n)
        out.push_back('0');
    out.append(buffer, end);
}

void appendPrefix(std::string& out)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local{};
    ::localtime_r(&now.tv_sec, &local);

    appendNumber(out, local.tm_year + 1900L, 4);
    out.push_back('-');
    appendNumber(out, local.tm_mon + 1L, 2);
    out.push_back('-');
    appendNumber(out, local.tm_mday, 2);
    out.push_back(' ');
    appendNumber(out, local.tm_hour, 2);
    out.push_back(':');
    appendNumber(out, local.tm_min, 2);
    out.push_back(':');
    appendNumber(out, local.tm_sec, 2);
    out.push_back('.');
    appendNumber(out, now.tv_nsec / 1'000'000, 3);
    out.push_back(' ');
    out.append(program_invocation_short_name);
    out.push_back('[');
    appendNumber(out, ::getpid());
    out.push_back(':');
    appendNumber(out, ::gettid());
    out.append("] ");
}

// One write() per line keeps lines of concurrent threads and processes whole;
// the loop only matters for a short write to a full pipe.
void writeToStandardError(std::string_view line)
{
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

void log(std::string_view message)
{
    std::string_view text = message;
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);

    std::string line;
    line.reserve(64 + text.size());
    appendPrefix(line);
    line.append(text);
    line.push_back('\n');
    writeToStandardError(line);

    LogState& s = state();
    if (tInSink || !s.hasSink.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(s.mutex);
    // The sink may replace itself from inside; this reference keeps it alive.
    std::shared_ptr<const LogSink> sink = s.sink;
    if (!sink)
        return;
    tInSink = true;
    try {
        (*sink)(message);
    } catch (...) {
        // A failing sink loses its line; it must not take the caller down.
    }
    tInSink = false;
}

LogSink setLogSink(LogSink sink)
{
    LogState& s = state();
    auto replacement = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
    std::shared_ptr<const LogSink> previous;
    {
        // Inside the sink this thread already holds the mutex.
        std::unique_lock lock(s.mutex, std::defer_lock);
        if (!tInSink)
            lock.lock();
        previous = std::exchange(s.sink, std::move(replacement));
        s.hasSink.store(s.sink != nullptr, std::memory_order_release);
    }
    // Waiting for the mutex above means no other thread still runs the old
    // sink once this returns, so its owner may destroy what it captured.
    return previous ? *previous : LogSink();
}

} // namespace os
