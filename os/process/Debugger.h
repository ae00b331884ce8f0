#pragma once

// Whether a debugger (any tracer) is attached to this process, read from the
// "TracerPid:" line of /proc/self/status in place of the P_TRACED flag of the
// process's kinfo_proc. False when the file cannot be read. Crash-safe: a
// stack buffer, open, read and close.
namespace os::process {

bool debuggerAttached() noexcept;

} // namespace os::process
