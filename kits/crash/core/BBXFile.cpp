/*
 * Writes JSON-shaped records to a file descriptor, either directly or through a buffer. The
 * BBXFile state tracks the nesting depth and whether a comma is due, so callers build structure by
 * calling the start, key, entry and end functions in order and never write separators themselves.
 * Every writer ends in BBXFileWriteRaw, which either appends to the buffer and flushes it when
 * full, or writes through writeLoop. A crash record claims the shared write buffers and the SDK
 * log batch from the writable context if they are free, and gives both back on close. Each writer
 * does nothing once the file is closed or was never opened.
 */
#include "kits/crash/core/BBXFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXHex.h"
#include "kits/crash/core/BBXMemory.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXSDKLog.h"

namespace {

// Caps how many write calls one block may take before writeLoop gives up.
constexpr int kMaximumWriteAttempts = 50;
// Quoted text shorter than this goes out in one write with its quotes.
constexpr std::size_t kShortTextLength = 13;

// fd -1 marks the file closed, which turns every writer into a no-op through BBXFileIsOpen.
void resetState(BBXFile* file)
{
    file->fd = -1;
    file->depth = 0;
    file->needsComma = 0;
    file->buffered = 0;
    file->flushesAtSectionEnd = 0;
    file->holdsCrashBuffers = 0;
    file->bufferFill = 0;
    file->bytesWritten = 0;
    file->storage = nullptr;
    file->capacity = 0;
}

// The file's own buffer unless it writes through the crash record buffer;
// never a stored pointer to its own member, so a copied state stays sound.
char* bufferOf(BBXFile* file)
{
    return file->storage ? file->storage : file->buffer;
}

std::size_t capacityOf(const BBXFile* file)
{
    return file->storage ? file->capacity : kBBXFileBufferSize;
}

// Only the file that claimed the shared buffers releases them. It ends the log batch and clears
// the claim so a later crash record can take them.
void releaseCrashBuffers(BBXFile* file)
{
    if (!file->holdsCrashBuffers)
        return;
    BBXSDKLogEndBatch();
    BBXWritableContext* writable = gBBXWritableContext;
    if (BBXIsValidPointer(writable))
        __atomic_store_n(&writable->writeBuffers.claimed, 0, __ATOMIC_SEQ_CST);
    file->holdsCrashBuffers = 0;
}

// Writes all bytes, resuming after partial writes; gives up after a failed
// call, a call that writes nothing, or 50 calls.
bool writeLoop(int fd, const char* bytes, std::size_t length)
{
    std::size_t remaining = length;
    for (int attempt = 0; attempt < kMaximumWriteAttempts; ++attempt) {
        errno = 0;
        const ssize_t written = ::write(fd, bytes, remaining);
        if (written < 0) {
            // An interrupted call is retried, but the retry still counts toward the limit.
            if (errno == EINTR)
                continue;
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Failed to write: %s\n", BBXErrorText(errno));
            break;
        }
        const auto count = static_cast<std::size_t>(written);
        if (count == remaining)
            return true;
        // The call reports more bytes than were asked for, so the result is treated as a failure
        // rather than stepping past the data.
        if (count > remaining) {
            BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: length doesn't make sense (%zd, %zu)\n");
            return false;
        }
        // A call that makes no progress would repeat forever.
        if (count == 0)
            break;
        bytes += count;
        remaining -= count;
    }
    BBX_LOG(BBXSDKLogLevelError, "ERROR [%s:%d] Error: exited write loop without success\n");
    return false;
}

bool write(BBXFile* file, const char* bytes, std::size_t length)
{
    // Each internal write goes through BBXFileWriteRaw so buffering and byte counting apply.
    // Callers here ignore the result.
    return BBXFileWriteRaw(file, bytes, length);
}

void writeUnsigned(BBXFile* file, std::uint64_t value, bool negative)
{
    // Digits fill the array from its end. 21 bytes hold the 20 digits of the largest uint64 plus a
    // sign. For example, 305 puts '5', '0', '3' at 20, 19, 18 and writes the last 3 bytes; the
    // do-while makes 0 come out as "0".
    char digits[21];
    std::size_t count = 0;
    do {
        digits[sizeof digits - 1 - count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative)
        digits[sizeof digits - 1 - count++] = '-';
    write(file, digits + sizeof digits - count, count);
}

// The length of a well-formed UTF-8 sequence at `text`, or 0.
std::size_t utf8SequenceLength(const unsigned char* text, std::size_t available)
{
    const unsigned char lead = text[0];
    std::size_t length;
    // low and high bound the second byte. Leads 0xc0, 0xc1 and 0xf5 or above are rejected
    // outright. For example, E0 80 80 fails because 0x80 is below 0xa0, and F4 90 80 80 fails
    // because 0x90 is above 0x8f.
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0; // overlong
        if (lead == 0xed)
            high = 0x9f; // surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        if (lead == 0xf4)
            high = 0x8f; // above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text (available < length) is rejected.
    if (available < length || text[1] < low || text[1] > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (text[i] < 0x80 || text[i] > 0xbf)
            return 0;
    }
    return length;
}

// True for any control byte, quote, backslash or invalid UTF-8. writeQuoted uses it to choose
// between escaping and a plain copy.
bool needsEscaping(const char* text, std::size_t length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;) {
        const unsigned char c = bytes[i];
        if (c < 0x20 || c == '"' || c == '\\')
            return true;
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t sequence = utf8SequenceLength(bytes + i, length - i);
        if (sequence == 0)
            return true;
        i += sequence;
    }
    return false;
}

// The text as a JSON string body, assembled in a small stack buffer that is
// written whenever it fills.
void writeEscaped(BBXFile* file, const char* text, std::size_t length)
{
    char chunk[64];
    std::size_t fill = 0;
    auto put = [&](const char* bytes, std::size_t count) {
        // No piece is longer than 6 bytes, so after a flush it always fits in the 64-byte chunk.
        if (fill + count > sizeof chunk) {
            write(file, chunk, fill);
            fill = 0;
        }
        std::memcpy(chunk + fill, bytes, count);
        fill += count;
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;) {
        const unsigned char c = bytes[i];
        if (c == '"') {
            put("\\\"", 2);
        } else if (c == '\\') {
            put("\\\\", 2);
        } else if (c == '\n') {
            put("\\n", 2);
        } else if (c == '\r') {
            put("\\r", 2);
        } else if (c == '\t') {
            put("\\t", 2);
        } else if (c < 0x20) {
            char escape[6] = {'\\', 'u', '0', '0', 0, 0};
            BBXHexEncodeByte(c, escape + 4);
            put(escape, sizeof escape);
        } else if (c >= 0x80) {
            const std::size_t sequence = utf8SequenceLength(bytes + i, length - i);
            if (sequence == 0) {
                // A stray byte (a Latin-1 file name, say) keeps its value as
                // the code point of the same number, rather than becoming a
                // replacement character that no one can trace back.
                char escape[6] = {'\\', 'u', '0', '0', 0, 0};
                BBXHexEncodeByte(c, escape + 4);
                put(escape, sizeof escape);
                ++i;
                continue;
            }
            put(text + i, sequence);
            i += sequence;
            continue;
        } else {
            put(text + i, 1);
        }
        ++i;
    }
    // Writes whatever is left in the chunk.
    write(file, chunk, fill);
}

// "text" followed by `suffix` (":" after a key, nothing after a value).
void writeQuoted(BBXFile* file, std::string_view text, const char* suffix)
{
    const std::size_t suffixLength = std::strlen(suffix);
    // closing holds the quote and the suffix's first byte, so only suffixes of zero or one
    // character come out whole.
    const char closing[2] = {'"', suffix[0]};
    if (needsEscaping(text.data(), text.size())) {
        write(file, "\"", 1);
        writeEscaped(file, text.data(), text.size());
        write(file, closing, 1 + suffixLength);
        return;
    }
    // For example, a 12-character key with ":" makes 13, which is not below the limit, so it takes
    // three writes instead of one.
    if (text.size() + suffixLength < kShortTextLength) {
        char assembled[kShortTextLength + 2];
        assembled[0] = '"';
        std::memcpy(assembled + 1, text.data(), text.size());
        assembled[1 + text.size()] = '"';
        std::memcpy(assembled + 2 + text.size(), suffix, suffixLength);
        write(file, assembled, 2 + text.size() + suffixLength);
        return;
    }
    write(file, "\"", 1);
    write(file, text.data(), text.size());
    write(file, closing, 1 + suffixLength);
}

// Each byte becomes two hex characters, so "ab" is written as "6162". The chunk is written every
// 16 input bytes, and the output never needs escaping.
void writeHexQuoted(BBXFile* file, const char* text)
{
    write(file, "\"", 1);
    char chunk[32];
    std::size_t fill = 0;
    for (const char* cursor = text; *cursor != '\0'; ++cursor) {
        BBXHexEncodeByte(static_cast<std::uint8_t>(*cursor), chunk + fill);
        fill += 2;
        if (fill == sizeof chunk) {
            write(file, chunk, fill);
            fill = 0;
        }
    }
    if (fill > 0)
        write(file, chunk, fill);
    write(file, "\"", 1);
}

void writeOpening(BBXFile* file, char opening)
{
    // An opening that follows a sibling gets its comma in the same write. Entering the new level
    // clears the flag, so the first child has no comma.
    if (file->needsComma) {
        const char both[2] = {',', opening};
        write(file, both, 2);
    } else {
        write(file, &opening, 1);
    }
    file->depth += 1;
    file->needsComma = 0;
}

void writeClosing(BBXFile* file, char closing)
{
    write(file, &closing, 1);
    // After a close, a comma is due before the next sibling unless the top level was reached. The
    // depth check keeps an unbalanced close from wrapping the counter.
    if (file->depth > 0) {
        file->depth -= 1;
        file->needsComma = file->depth > 0;
    }
}

void writeElementSeparator(BBXFile* file)
{
    if (file->needsComma)
        write(file, ",", 1);
}

} // namespace

bool BBXFileInitWithPath(BBXFile* file, const char* path, bool buffered)
{
    return BBXFileInitWithPathMode(file, path, true, buffered);
}

// Append keeps the existing content and starts bytesWritten at the file's current size; otherwise
// O_TRUNC empties the file. O_NOFOLLOW refuses a symbolic link as the last path component. On
// failure the BBXFile is left exactly as it was.
bool BBXFileInitWithPathMode(BBXFile* file, const char* path, bool append, bool buffered)
{
    if (!BBXIsValidPointer(file)) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: file is null\n");
        return false;
    }
    const int fd = BBXIsValidPointer(path)
        ? ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0644)
        : -1;
    if (fd < 0) {
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Unable to open file %s\n", path);
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: file descriptor invalid\n");
        return false;
    }
    resetState(file);
    file->fd = fd;
    file->buffered = buffered ? 1 : 0;
    if (append) {
        // An lseek failure returns -1, which leaves the count at 0.
        const off_t size = ::lseek(fd, 0, SEEK_END);
        file->bytesWritten = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    }
    return true;
}

// The file flushes at every section end. The shared record buffer goes only to the first claimant
// through the atomic exchange; any other file uses its own buffer. Both cases return true.
bool BBXFileInitCrashRecord(BBXFile* file, const char* path)
{
    if (!BBXFileInitWithPathMode(file, path, true, true))
        return false;
    file->flushesAtSectionEnd = 1;
    BBXWritableContext* writable = gBBXWritableContext;
    if (BBXIsValidPointer(writable) && __atomic_exchange_n(&writable->writeBuffers.claimed, 1, __ATOMIC_SEQ_CST) == 0) {
        file->storage = writable->writeBuffers.record;
        file->capacity = sizeof writable->writeBuffers.record;
        file->holdsCrashBuffers = 1;
        BBXSDKLogBeginBatch(writable->writeBuffers.log, sizeof writable->writeBuffers.log);
    }
    return true;
}

bool BBXFileIsOpen(const BBXFile* file)
{
    return BBXIsValidPointer(file) && file->fd >= 0;
}

bool BBXFileFlush(BBXFile* file)
{
    // A closed, unbuffered or empty file has nothing to flush and counts as a success.
    if (!BBXFileIsOpen(file) || !file->buffered || file->bufferFill == 0)
        return true;
    const bool ok = writeLoop(file->fd, bufferOf(file), file->bufferFill);
    if (ok)
        file->bytesWritten += file->bufferFill;
    // The buffer is emptied even when the write failed, so the data is dropped rather than
    // retried, and bytesWritten counts only bytes that reached the file.
    file->bufferFill = 0;
    return ok;
}

bool BBXFileWriteRaw(BBXFile* file, const char* bytes, std::size_t length)
{
    if (!BBXFileIsOpen(file))
        return false;
    if (!file->buffered) {
        if (!writeLoop(file->fd, bytes, length))
            return false;
        // In unbuffered mode, bytes are counted only when the whole block was written.
        file->bytesWritten += length;
        return true;
    }
    // The buffer never holds more than its capacity less one byte (999 of
    // the own 1000): whatever would fill it tops it up to that and goes out.
    char* buffer = bufferOf(file);
    const std::size_t capacity = capacityOf(file);
    bool ok = true;
    while (file->bufferFill + length >= capacity) {
        // For example, with capacity C, a fill of C-10 and 20 new bytes, room is 9: the buffer
        // reaches C-1, is flushed, and the remaining 11 bytes then fit.
        const std::size_t room = capacity - 1 - file->bufferFill;
        std::memcpy(buffer + file->bufferFill, bytes, room);
        file->bufferFill += room;
        // The one reserved byte takes a terminator after the data.
        buffer[file->bufferFill] = '\0';
        // A failed flush still empties the buffer, so the loop always makes progress while ok
        // keeps track of the failure.
        ok = BBXFileFlush(file) && ok;
        bytes += room;
        length -= room;
    }
    // Most writes are a few bytes (punctuation, a key, a number): copied in
    // place rather than through a call.
    char* to = buffer + file->bufferFill;
    if (length <= 24) {
        for (std::size_t i = 0; i < length; ++i)
            to[i] = bytes[i];
    } else {
        std::memcpy(to, bytes, length);
    }
    file->bufferFill += length;
    return ok;
}

bool BBXFileClose(BBXFile* file)
{
    return BBXFileCloseWithOffset(file, nullptr);
}

bool BBXFileCloseWithOffset(BBXFile* file, std::uint64_t* outBytesWritten)
{
    if (!BBXFileIsOpen(file))
        return false;
    // The buffer's tail is part of the record: losing it is a failed close.
    const bool flushed = BBXFileFlush(file);
    // The total written to the file, including the tail flushed just above if that flush
    // succeeded.
    if (outBytesWritten)
        *outBytesWritten = file->bytesWritten;
    // Linux releases the descriptor even when close reports an error, so the
    // state forgets it either way: a second close could otherwise hit a file
    // that another thread has opened under the same number since.
    const bool closed = ::close(file->fd) == 0;
    if (!closed)
        BBX_LOG(BBXSDKLogLevelWarn, "WARN  [%s:%d] Error: Unable to close file %s\n", BBXErrorText(errno));
    // The shared buffers are released only after the descriptor is closed, so no other record can
    // claim them while this file still holds data in them.
    releaseCrashBuffers(file);
    resetState(file);
    return flushed && closed;
}

void BBXFileWriteSectionStart(BBXFile* file, const char* name)
{
    // A section is an outer hash with a single key. BBXFileWriteSectionEnd closes only that outer
    // hash, so callers must write exactly one balanced value in between.
    if (!BBXFileIsOpen(file))
        return;
    BBXFileWriteHashStart(file);
    BBXFileWriteHashKey(file, name);
}

void BBXFileWriteSectionEnd(BBXFile* file)
{
    if (!BBXFileIsOpen(file))
        return;
    writeClosing(file, '}');
    // The depth is back at 0 here, so no comma is due and the next section starts on its own line.
    write(file, "\n", 1);
    // A crash record pushes each completed section, and the batched log, to disk before any later
    // step runs.
    if (file->flushesAtSectionEnd) {
        BBXFileFlush(file);
        BBXSDKLogFlushBatch();
    }
}

void BBXFileWriteHashStart(BBXFile* file)
{
    if (!BBXFileIsOpen(file))
        return;
    writeOpening(file, '{');
}

void BBXFileWriteHashEnd(BBXFile* file)
{
    if (!BBXFileIsOpen(file))
        return;
    writeClosing(file, '}');
}

void BBXFileWriteArrayStart(BBXFile* file)
{
    if (!BBXFileIsOpen(file))
        return;
    writeOpening(file, '[');
}

void BBXFileWriteArrayEnd(BBXFile* file)
{
    if (!BBXFileIsOpen(file))
        return;
    writeClosing(file, ']');
}

// A null or invalid key is written as "". Clearing the flag makes the value follow the colon
// directly, with no comma.
void BBXFileWriteHashKey(BBXFile* file, const char* key)
{
    if (!BBXFileIsOpen(file))
        return;
    writeElementSeparator(file);
    writeQuoted(file, BBXIsValidPointer(key) ? key : "", ":");
    file->needsComma = 0;
}

void BBXFileWriteHashEntryUint64(BBXFile* file, const char* key, std::uint64_t value)
{
    if (!BBXFileIsOpen(file))
        return;
    BBXFileWriteHashKey(file, key);
    writeUnsigned(file, value, false);
    file->needsComma = 1;
}

void BBXFileWriteHashEntryInt64(BBXFile* file, const char* key, std::int64_t value)
{
    if (!BBXFileIsOpen(file))
        return;
    BBXFileWriteHashKey(file, key);
    // The magnitude in unsigned arithmetic, so the most negative value works.
    const auto magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    writeUnsigned(file, magnitude, value < 0);
    file->needsComma = 1;
}

void BBXFileWriteHashEntryString(BBXFile* file, const char* key, const char* value)
{
    if (!BBXFileIsOpen(file))
        return;
    BBXFileWriteHashKey(file, key);
    // A null or invalid pointer is written as JSON null.
    if (BBXIsValidPointer(value))
        writeQuoted(file, value, "");
    else
        write(file, "null", 4);
    file->needsComma = 1;
}

void BBXFileWriteHashEntryNSString(BBXFile* file, const char* key, std::optional<std::string_view> value)
{
    if (!BBXFileIsOpen(file))
        return;
    BBXFileWriteHashKey(file, key);
    if (value)
        writeQuoted(file, *value, "");
    else
        write(file, "null", 4);
    file->needsComma = 1;
}

void BBXFileWriteHashEntryNSStringUnlessNilOrEmpty(BBXFile* file, const char* key,
                                                   std::optional<std::string_view> value)
{
    // Both nullopt and an empty view skip the whole entry, key included.
    if (!value || value->empty())
        return;
    BBXFileWriteHashEntryNSString(file, key, value);
}

void BBXFileWriteHashEntryHexEncodedString(BBXFile* file, const char* key, const char* value)
{
    if (!BBXFileIsOpen(file))
        return;
    BBXFileWriteHashKey(file, key);
    if (BBXIsValidPointer(value))
        writeHexQuoted(file, value);
    else
        write(file, "null", 4);
    file->needsComma = 1;
}

void BBXFileWriteHashEntryBoolean(BBXFile* file, const char* key, bool value)
{
    if (!BBXFileIsOpen(file))
        return;
    BBXFileWriteHashKey(file, key);
    if (value)
        write(file, "true", 4);
    else
        write(file, "false", 5);
    file->needsComma = 1;
}

void BBXFileWriteArrayEntryUint64(BBXFile* file, std::uint64_t value)
{
    if (!BBXFileIsOpen(file))
        return;
    // Array entries write only the separator, where a hash entry writes a key.
    writeElementSeparator(file);
    writeUnsigned(file, value, false);
    file->needsComma = 1;
}

void BBXFileWriteArrayEntryString(BBXFile* file, const char* value)
{
    if (!BBXFileIsOpen(file))
        return;
    writeElementSeparator(file);
    if (BBXIsValidPointer(value))
        writeQuoted(file, value, "");
    else
        write(file, "null", 4);
    file->needsComma = 1;
}

void BBXFileWriteArrayEntryHexEncodedString(BBXFile* file, const char* value)
{
    if (!BBXFileIsOpen(file))
        return;
    writeElementSeparator(file);
    if (BBXIsValidPointer(value))
        writeHexQuoted(file, value);
    else
        write(file, "null", 4);
    file->needsComma = 1;
}
