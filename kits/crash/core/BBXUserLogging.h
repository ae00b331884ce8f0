#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kits/crash/core/BBXContext.h"
#include "os/base/Error.h"
#include "os/base/Format.h"
#include "os/base/Value.h"

// What the application and the kit write into the current report while the
// process is healthy: log lines, key/value pairs (the user's and the kit's
// own) and recorded errors. Every write runs on the core's logging queue;
// calls made before BBXContextInitialize has finished are dropped (log lines
// with a warning in the system log).
//
// Key/value pairs are appended to an incremental file; every 64th line
// compacts the storage into its compacted file. Log lines, errors and custom
// exceptions go to an A and a B file: once the active file passes its limit
// (bytes for logs, entries for the others) the other file is emptied and
// becomes the active one, so a storage keeps the previous file whole.

// Records one log line; the time is taken now, in milliseconds.
void BBXUserLoggingRecordLogMessage(const std::string& message);

// Format with the string-format rules of the system (os::format) and record
// the line; a null format records nothing. The printing forms also write the
// message to the system log.
template <class... Args>
void BBXLog(const char* format, const Args&... args)
{
    if (format)
        BBXUserLoggingRecordLogMessage(os::format(format, args...));
}
void BBXLogAndPrintMessage(const std::string& message);
template <class... Args>
void BBXLogAndPrint(const char* format, const Args&... args)
{
    if (format)
        BBXLogAndPrintMessage(os::format(format, args...));
}

// A key that is no string (null included) records nothing; a null value
// removes the key. Any other value is stored as its description.
void BBXUserLoggingRecordUserKeyValue(const os::Value& key, const os::Value& value);
void BBXUserLoggingRecordInternalKeyValue(const os::Value& key, const os::Value& value);
// The same, written on the calling thread rather than the logging queue.
void BBXUserLoggingWriteInternalKeyValue(const os::Value& key, const os::Value& value);
void BBXUserLoggingRecordKeyValue(const os::Value& key, const os::Value& value, const BBXUserLoggingKVStorage* storage,
                                  std::uint32_t* counter);
// Writes one "kv" line (a nullopt value is a removal) and compacts, on the
// logging queue, when the counter reaches the storage's incremental limit.
void BBXUserLoggingWriteKeyValue(const std::string& key, const std::optional<std::string>& valueText,
                                 const BBXUserLoggingKVStorage* storage, std::uint32_t* counter);

// The current pairs of a storage: the compacted file, then the incremental
// lines in order (a null value removes its key). With `decode` keys and
// values are the texts, without they stay hexadecimal as stored. Nullopt for
// an invalid storage.
std::optional<os::Value::Dictionary> BBXUserLoggingGetCompactedKVEntries(const BBXUserLoggingKVStorage* storage,
                                                                          bool decode);
// Rewrites the compacted file from the current pairs (at most the storage's
// maximum) and removes the incremental file. The new file is written beside
// the old one and renamed over it, so an interrupted compaction loses
// nothing.
void BBXUserLoggingCompactKVEntries(const BBXUserLoggingKVStorage* storage);

// Records an error with the calling thread's return addresses and the time
// in seconds; `additionalUserInfo` may be null.
void BBXUserLoggingRecordError(const os::Error& error, const os::Value::Dictionary* additionalUserInfo);

// The A/B writer: appends what `write` writes to the active file of
// `storage`, then checks and swaps, both in one turn of the logging queue
// (waiting for it). Nothing happens for a storage that can hold nothing.
void BBXUserLoggingWriteAndCheckABFiles(const BBXUserLoggingABStorage* storage, BBXUserLoggingABState* state,
                                        const std::function<void(BBXFile* file)>& write);
void BBXUserLoggingCheckAndSwapABFiles(const BBXUserLoggingABStorage* storage, BBXUserLoggingABState* state);
