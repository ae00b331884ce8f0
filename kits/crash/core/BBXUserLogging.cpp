/*
 * Records log lines, errors and key/value pairs into the files that the global contexts name. Log
 * lines and errors go through the A/B writer, which appends on the logging queue and then swaps
 * files once the active one is over its limit. Key/value pairs are appended as hex-encoded "kv"
 * lines to an incremental file. After enough lines, a compaction is queued: it merges the
 * compacted file with the incremental lines, writes the result beside the old file, renames it
 * over it, and deletes the incremental file. Public entry points first check that the context is
 * initialized and that both global contexts are valid pointers.
 */
#include "kits/crash/core/BBXUserLogging.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <execinfo.h>
#include <filesystem>
#include <string>
#include <sys/time.h>
#include <vector>

#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXFileReader.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"
#include "os/base/Log.h"

namespace {

// Written to the system log, followed by the message, when a log line arrives while the contexts
// are unusable.
constexpr const char* kNotInitializedWarning =
    "[Blackbox:Crash] WARNING: BBXLog has been used before (or concurrently with) Blackbox initialization and "
    "cannot be recorded. The message was: \n";
// backtrace keeps at most this many return addresses, so deeper frames of an error's stack are
// dropped.
constexpr int kMaximumStackFrames = 128;

// Runs `work` on the logging queue and waits for it; on the calling thread
// when there is no queue yet (contexts made by hand).
void onLoggingQueueSync(const os::Block& work)
{
    // Callers rely on `work` having run by the time this returns, which is why they capture locals
    // by reference.
    if (os::DispatchQueue* queue = BBXLoggingQueue())
        queue->sync(work);
    else
        work();
}

// Without a queue, `work` runs immediately on the calling thread, before this returns.
void onLoggingQueueAsync(os::Block work)
{
    if (os::DispatchQueue* queue = BBXLoggingQueue())
        queue->async(std::move(work));
    else
        work();
}

// The initialized flag alone is not enough; both global context pointers are dereferenced by the
// callers.
bool contextUsable()
{
    return BBXContextIsInitialized() && BBXIsValidPointer(gBBXReadOnlyContext) &&
           BBXIsValidPointer(gBBXWritableContext);
}

// The value's text as stored: its description, a string as it is.
std::optional<std::string> valueText(const os::Value& value)
{
    // A null value becomes nullopt, which is written as a removal of the key.
    if (value.isNull())
        return std::nullopt;
    // A string is returned without the quoting its description might add.
    if (const std::string* text = value.asString())
        return *text;
    return value.description();
}

// The "kv" object of a line, for the reader's filter.
std::optional<os::Value> kvOfLine(const os::Value& line)
{
    // Yields nullopt for a line whose "kv" is not a dictionary.
    const os::Value& kv = line["kv"];
    if (!kv.isDictionary())
        return std::nullopt;
    return kv;
}

// Key and value of one entry; false when either is missing. A null value is
// kept as null.
bool entryOf(const os::Value& kv, bool decode, std::string& key, os::Value& value)
{
    // When `kv` is not a dictionary, both lookups are null and the entry is rejected.
    const os::Value::Dictionary* entry = kv.asDictionary();
    const os::Value* storedKey = entry ? entry->find("key") : nullptr;
    const os::Value* storedValue = entry ? entry->find("value") : nullptr;
    // The value must be a string or null; a number, for instance, rejects the whole entry.
    if (!storedKey || !storedKey->isString() || !storedValue || !(storedValue->isString() || storedValue->isNull()))
        return false;
    // Without `decode`, the hex text is kept exactly as stored, which compaction depends on.
    key = decode ? BBXFileHexDecodeString(*storedKey->asString()) : *storedKey->asString();
    if (storedValue->isNull())
        value = nullptr;
    else
        value = decode ? os::Value(BBXFileHexDecodeString(*storedValue->asString())) : *storedValue;
    return true;
}

// `hexEncode` is false only in compaction, whose values are already hex from the file.
void writeKVLine(BBXFile* file, const char* key, const char* value, bool hexEncode)
{
    BBXFileWriteSectionStart(file, "kv");
    BBXFileWriteHashStart(file);
    if (hexEncode) {
        BBXFileWriteHashEntryHexEncodedString(file, "key", key);
        BBXFileWriteHashEntryHexEncodedString(file, "value", value);
    } else {
        BBXFileWriteHashEntryString(file, "key", key);
        BBXFileWriteHashEntryString(file, "value", value);
    }
    BBXFileWriteHashEnd(file);
    BBXFileWriteSectionEnd(file);
}

std::uint64_t millisecondsNow()
{
    timeval now{};
    ::gettimeofday(&now, nullptr);
    // For example, tv_sec 2 and tv_usec 345678 give 2000 + 345 = 2345 ms.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_usec) / 1000;
}

// [[hex of key, hex of value], ...] of a dictionary's entries.
void writeUserInfo(BBXFile* file, const char* name, const os::Value::Dictionary& info)
{
    BBXFileWriteHashKey(file, name);
    BBXFileWriteArrayStart(file);
    for (const auto& [key, value] : info) {
        // A null value is written as "<null>".
        const std::string text = valueText(value).value_or("<null>");
        BBXFileWriteArrayStart(file);
        BBXFileWriteArrayEntryHexEncodedString(file, key.c_str());
        BBXFileWriteArrayEntryHexEncodedString(file, text.c_str());
        BBXFileWriteArrayEnd(file);
    }
    BBXFileWriteArrayEnd(file);
}

// "<directory>/.<name>.new": hidden, so no reader or package takes it.
std::string compactionPath(const char* compactedPath)
{
    const std::filesystem::path path(compactedPath);
    // For example, "/d/kv" becomes "/d/.kv.new"; being in the same directory lets the rename
    // replace the file in place.
    return (path.parent_path() / ("." + path.filename().string() + ".new")).string();
}

} // namespace

void BBXUserLoggingRecordLogMessage(const std::string& message)
{
    if (!contextUsable()) {
        os::log(kNotInitializedWarning + message);
        return;
    }
    // Taken before the queue is entered, so the time is that of the call, not of the write.
    const std::uint64_t time = millisecondsNow();
    BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    BBXWritableContext* writable = gBBXWritableContext;
    // The lambda captures by reference because the A/B writer runs it synchronously.
    BBXUserLoggingWriteAndCheckABFiles(&readOnly->logStorage, &writable->logState, [&](BBXFile* file) {
        BBXFileWriteSectionStart(file, "log");
        BBXFileWriteHashStart(file);
        BBXFileWriteHashEntryHexEncodedString(file, "msg", message.c_str());
        BBXFileWriteHashEntryUint64(file, "time", time);
        BBXFileWriteHashEnd(file);
        BBXFileWriteSectionEnd(file);
    });
}

void BBXLogAndPrintMessage(const std::string& message)
{
    // When the context is unusable, the system log receives the warning with the message and then
    // the message again.
    BBXUserLoggingRecordLogMessage(message);
    os::log(message);
}

void BBXUserLoggingRecordUserKeyValue(const os::Value& key, const os::Value& value)
{
    // Dropped silently, unlike log lines.
    if (!contextUsable())
        return;
    BBXUserLoggingRecordKeyValue(key, value, &gBBXReadOnlyContext->userKVStorage,
                                 &gBBXWritableContext->userKVIncrementalCount);
}

void BBXUserLoggingRecordInternalKeyValue(const os::Value& key, const os::Value& value)
{
    if (!contextUsable())
        return;
    BBXUserLoggingRecordKeyValue(key, value, &gBBXReadOnlyContext->internalKVStorage,
                                 &gBBXWritableContext->internalKVIncrementalCount);
}

void BBXUserLoggingWriteInternalKeyValue(const os::Value& key, const os::Value& value)
{
    // Runs on the calling thread, and a non-string key is dropped without the warning that the
    // Record form logs.
    if (!contextUsable() || !key.isString())
        return;
    BBXUserLoggingWriteKeyValue(*key.asString(), valueText(value), &gBBXReadOnlyContext->internalKVStorage,
                                &gBBXWritableContext->internalKVIncrementalCount);
}

void BBXUserLoggingRecordKeyValue(const os::Value& key, const os::Value& value, const BBXUserLoggingKVStorage* storage,
                                  std::uint32_t* counter)
{
    if (!key.isString()) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] User provided bad key\n");
        return;
    }
    // Only the initialized flag is checked here; the pointers come from the callers.
    if (!BBXContextIsInitialized())
        return;
    // Key and text are computed before entering the queue.
    const std::string keyText = *key.asString();
    const std::optional<std::string> text = valueText(value);
    onLoggingQueueSync([&] { BBXUserLoggingWriteKeyValue(keyText, text, storage, counter); });
}

void BBXUserLoggingWriteKeyValue(const std::string& key, const std::optional<std::string>& valueText,
                                 const BBXUserLoggingKVStorage* storage, std::uint32_t* counter)
{
    // A failure here writes nothing and leaves the counter unchanged.
    if (!BBXIsValidPointer(storage) || !BBXIsValidPointer(counter) || !BBXIsValidPointer(storage->incrementalPath)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Bad parameters\n");
        return;
    }
    BBXFile file;
    if (!BBXFileInitWithPath(&file, storage->incrementalPath, true)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Unable to open k-v file\n");
        return;
    }
    // A nullopt value is written as null, the marker that the reader treats as removing the key.
    writeKVLine(&file, key.c_str(), valueText ? valueText->c_str() : nullptr, true);
    BBXFileClose(&file);
    *counter += 1;
    // The counter is reset only inside the queued work, so every write made before that work runs
    // queues another compaction.
    if (*counter >= storage->incrementalLimit) {
        // Captures the pointers by value because the block runs after this function returns.
        onLoggingQueueAsync([storage, counter] {
            BBXUserLoggingCompactKVEntries(storage);
            *counter = 0;
        });
    }
}

std::optional<os::Value::Dictionary> BBXUserLoggingGetCompactedKVEntries(const BBXUserLoggingKVStorage* storage,
                                                                          bool decode)
{
    if (!BBXIsValidPointer(storage) || !BBXIsValidPointer(storage->compactedPath) ||
        !BBXIsValidPointer(storage->incrementalPath)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] storage invalid\n");
        return std::nullopt;
    }
    os::Value::Dictionary entries;
    // When the context is not initialized, the result is an empty dictionary, not nullopt.
    if (!BBXContextIsInitialized())
        return entries;
    std::string key;
    os::Value value;
    // The compacted file is read first so that incremental lines override it in order.
    if (const auto compacted = BBXFileReadSections(storage->compactedPath, true, kvOfLine)) {
        for (const os::Value& kv : *compacted) {
            if (entryOf(kv, decode, key, value))
                entries.set(key, value);
            else
                BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] compacted key/value contains a nil and must be dropped\n");
        }
    }
    if (const auto incremental = BBXFileReadSections(storage->incrementalPath, true, kvOfLine)) {
        for (const os::Value& kv : *incremental) {
            if (!entryOf(kv, decode, key, value)) {
                BBX_LOG(BBXSDKLogLevelError,
                        "ERROR [%s:%d] incremental key/value contains a nil and must be dropped\n");
                continue;
            }
            // For example, compacted a=1 followed by incremental lines a=2 and a=null leaves no
            // "a".
            if (value.isNull())
                entries.remove(key);
            else
                entries.set(key, value);
        }
    }
    return entries;
}

void BBXUserLoggingCompactKVEntries(const BBXUserLoggingKVStorage* storage)
{
    if (!BBXIsValidPointer(storage) || !BBXIsValidPointer(storage->compactedPath) ||
        !BBXIsValidPointer(storage->incrementalPath)) {
        BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: storage invalid\n");
        return;
    }
    // Without `decode`, keys and values stay in their stored hex form, and writeKVLine below
    // writes them unencoded, so nothing is encoded twice.
    const std::optional<os::Value::Dictionary> entries = BBXUserLoggingGetCompactedKVEntries(storage, false);
    if (!entries)
        return;
    // The new file goes beside the old one and replaces it in one rename: at
    // every moment either the old compacted file with the incremental lines or
    // the new compacted file is there.
    const std::string next = compactionPath(storage->compactedPath);
    BBXFile file;
    if (!BBXFileInitWithPathMode(&file, next.c_str(), false, true)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Unable to open compacted k-v file\n");
        return;
    }
    if (entries->size() > storage->maximumEntries)
        BBX_LOG(BBXSDKLogLevelInfo, "INFO  [%s:%d] Truncating KV set, which is above max %d\n",
                static_cast<int>(storage->maximumEntries));
    // With a maximum of 2 and three entries, the counter passes 0 and 1 and breaks at 2; which
    // entries survive follows the dictionary's iteration order.
    std::size_t written = 0;
    for (const auto& [key, value] : *entries) {
        if (written++ >= storage->maximumEntries)
            break;
        // A null value, which can only come from the compacted file, is written as null.
        writeKVLine(&file, key.c_str(), value.asString() ? value.asString()->c_str() : nullptr, false);
    }
    // On any failure, the temporary file is removed and the incremental file is kept, so no pair
    // is lost.
    if (!BBXFileClose(&file) || std::rename(next.c_str(), storage->compactedPath) != 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Unable to replace compacted KV store %s\n",
                BBXErrorText(errno));
        std::remove(next.c_str());
        return;
    }
    // The incremental file is removed only after the rename succeeded, because its lines are now
    // in the compacted file.
    if (!BBXUnlinkIfExists(storage->incrementalPath))
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Unable to remove incremental KV store after compaction %s\n",
                BBXErrorText(errno));
}

void BBXUserLoggingRecordError(const os::Error& error, const os::Value::Dictionary* additionalUserInfo)
{
    if (!contextUsable())
        return;
    void* frames[kMaximumStackFrames];
    // The captured frames include this function's own frame.
    const int frameCount = ::backtrace(frames, kMaximumStackFrames);
    // In seconds, unlike log lines, which use milliseconds.
    const std::uint64_t time = static_cast<std::uint64_t>(std::time(nullptr));
    BBXReadOnlyContext* readOnly = gBBXReadOnlyContext;
    BBXWritableContext* writable = gBBXWritableContext;
    BBXUserLoggingWriteAndCheckABFiles(&readOnly->errorStorage, &writable->errorState, [&](BBXFile* file) {
        BBXFileWriteSectionStart(file, "error");
        BBXFileWriteHashStart(file);
        BBXFileWriteHashEntryHexEncodedString(file, "domain", error.domain().c_str());
        BBXFileWriteHashEntryInt64(file, "code", error.code());
        BBXFileWriteHashEntryUint64(file, "time", time);
        BBXFileWriteHashKey(file, "stacktrace");
        BBXFileWriteArrayStart(file);
        for (int i = 0; i < frameCount; ++i)
            BBXFileWriteArrayEntryUint64(file, reinterpret_cast<std::uintptr_t>(frames[i]));
        BBXFileWriteArrayEnd(file);
        if (!error.userInfo().empty())
            writeUserInfo(file, "info", error.userInfo());
        if (additionalUserInfo && !additionalUserInfo->empty())
            writeUserInfo(file, "extra_info", *additionalUserInfo);
        BBXFileWriteHashEnd(file);
        BBXFileWriteSectionEnd(file);
    });
}

void BBXUserLoggingWriteAndCheckABFiles(const BBXUserLoggingABStorage* storage, BBXUserLoggingABState* state,
                                        const std::function<void(BBXFile* file)>& write)
{
    if (!BBXIsValidPointer(storage) || !BBXIsValidPointer(state) || !write || !BBXIsValidPointer(state->activePath))
        return;
    // For example, a size-restricted storage with a maximum size of 0 can hold nothing, so nothing
    // is written.
    const bool canHold = storage->restrictBySize ? storage->maximumSize > 0 : storage->maximumEntries > 0;
    if (!canHold)
        return;
    onLoggingQueueSync([&] {
        BBXFile file;
        if (!BBXFileInitWithPath(&file, state->activePath, true)) {
            BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Unable to open log file\n");
            return;
        }
        write(&file);
        std::uint64_t size = 0;
        // The offset after the write is the active file's total size, which the size limit is
        // checked against.
        BBXFileCloseWithOffset(&file, &size);
        state->activeSize = size;
        // Entries are counted only for an entry-restricted storage; a size-restricted one uses
        // activeSize.
        if (!storage->restrictBySize && BBXIsValidPointer(storage->entryCount))
            *storage->entryCount += 1;
        // Checked in the same turn of the logging queue: no other write comes
        // between, and the writer need not wait for a second turn.
        BBXUserLoggingCheckAndSwapABFiles(storage, state);
    });
}

void BBXUserLoggingCheckAndSwapABFiles(const BBXUserLoggingABStorage* storage, BBXUserLoggingABState* state)
{
    if (!BBXIsValidPointer(storage) || !BBXIsValidPointer(state))
        return;
    bool swap = false;
    // Size swaps only when strictly over the maximum; the entry count swaps on reaching it.
    if (storage->restrictBySize) {
        swap = state->activeSize > storage->maximumSize;
    } else if (!BBXIsValidPointer(storage->entryCount)) {
        BBX_LOG(BBXSDKLogLevelError,
                "ERROR [%s:%d] Error: storage has invalid pointer, but is restricted by entry count\n");
    } else if (*storage->entryCount >= storage->maximumEntries) {
        *storage->entryCount = 0;
        swap = true;
    }
    if (!swap)
        return;
    // This compares pointers, not strings; an active path equal to neither A nor B leads to A.
    const char* other = state->activePath == storage->pathA ? storage->pathB : storage->pathA;
    if (BBXIsValidPointer(other) && *other != '\0')
        BBXUnlinkIfExists(other);
    state->activePath = other;
    state->activeSize = 0;
}
