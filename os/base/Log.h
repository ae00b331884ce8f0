#pragma once

#include <functional>
#include <string>
#include <string_view>

// The one log of the process. The application writes its free-form lines
// ("upload error: %@") and the kits their bracketed ones ("[Trestle] ...")
// through log(); each line goes to standard error with a time stamp and the
// process name, as the system log shows it, and to the capture hook if a test
// has installed one.
namespace os {

// Writes "2024-05-01 14:03:07.412 <process>[<pid>:<tid>] <message>\n" (local
// time) to standard error in one write(), then hands `message` itself to the
// sink. Safe from any thread.
void log(std::string_view message);

// Replaces where log lines go besides standard error; returns the previous
// hook. A null hook removes it. The sink runs under a lock, one line at a
// time; a line it logs itself goes to standard error only. It must not wait
// for another thread that logs. Once setLogSink() returns, the old sink is
// no longer running on any thread.
using LogSink = std::function<void(std::string_view line)>;
LogSink setLogSink(LogSink sink);

} // namespace os
