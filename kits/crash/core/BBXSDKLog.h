#pragma once

#include <cstddef>
#include <cstdint>

// The capture core's own log, appended to "sdk.log" in the current report
// directory. Safe on the crash path: the message is formatted into a stack
// buffer by a small walk of the format (no allocation, no locale, no stdio)
// and written with one write(2) per buffer.
enum BBXSDKLogLevel : std::int32_t {
    BBXSDKLogLevelDebug = 1,
    BBXSDKLogLevelInfo = 2,
    BBXSDKLogLevelWarn = 3,
    BBXSDKLogLevelError = 4,
};

// Writes the message when both contexts exist, the sdk.log path is valid and
// `level` is at least the writable context's minimum level. The format knows
// "%s" (a C string, "(null)" for null or an address below 4096), "%d" and "%u" (32-bit decimal), "%x"
// (32-bit lower-case hexadecimal) and "%p" ("0x" and 64-bit hexadecimal); any
// other character after "%" is written with the "%" and takes no argument.
void BBXSDKLog(BBXSDKLogLevel level, const char* format, ...);

// False when a message at `level` would not be written (no contexts, or a
// minimum level above it): hot paths test it before formatting their traces.
bool BBXSDKLogWants(BBXSDKLogLevel level);

// Opens sdk.log now, unless it is open: initialisation does, so that a
// crash's first message does not have to create the file.
void BBXSDKLogOpen();

// A thread's batch: from BBXSDKLogBeginBatch on, the messages this thread
// logs collect in `buffer` (whole messages; one that does not fit first
// writes out what is there) and go out with BBXSDKLogFlushBatch, when the
// buffer fills and at BBXSDKLogEndBatch. Other threads write as ever. The
// crash record writer batches its thread's messages so; crash-safe.
void BBXSDKLogBeginBatch(char* buffer, std::size_t capacity);
void BBXSDKLogFlushBatch();
void BBXSDKLogEndBatch();

// The same walk into a caller's buffer, for tests and benchmarks: writes at
// most `capacity` bytes and returns the length the whole message has.
std::size_t BBXSDKLogFormat(char* buffer, std::size_t capacity, const char* format, ...);

// Every message of the core begins with its level word, padded to five
// characters, and the calling function and line.
#define BBX_LOG(level, format, ...) BBXSDKLog(level, format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
