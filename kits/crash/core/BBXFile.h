#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// The record-file writer: newline-delimited JSON, one section object a line,
// appended with write(2). Safe on the crash path: numbers and short strings
// are formed on the stack, nothing is allocated, and an unbuffered file needs
// no flushing. A buffered file collects up to 999 bytes in its own buffer
// before it writes; it is for healthy times (user logs, key/values).
//
// A crash record (BBXFileInitCrashRecord) is buffered too, through the crash
// record buffer set aside in the writable context at initialisation, and it
// writes at every section's end as well as whenever the buffer fills: what
// reaches the disk ends with a whole line unless the buffer filled inside a
// long one, so a process that dies while recording leaves every section it
// finished. The messages its thread logs meanwhile collect in the context's
// crash log buffer and go out at the same moments (BBXSDKLog.h).
//
// Strings are JSON strings: quotes, backslashes and control characters are
// escaped, and a byte that is not part of valid UTF-8 is written as the code
// point of its value (\u00e9 for 0xe9, as Latin-1 reads it), so a thread name
// or an image path can never break its line and no byte is lost; ordinary
// text is written unchanged. A string pointer below 4096 counts as null.
// Free text that must survive byte for byte is written hex-encoded instead.
//
// A BBXFile belongs to one writer at a time; it is usually on the stack.
// Every operation refuses a file pointer below 4096 and a closed file: the
// writers then write nothing and touch no state.

constexpr std::size_t kBBXFileBufferSize = 1000;

struct BBXFile {
    std::int32_t fd = -1;
    std::int32_t depth = 0;
    std::uint8_t needsComma = 0;
    std::uint8_t buffered = 0;
    // A crash record: a section's end writes the buffer out.
    std::uint8_t flushesAtSectionEnd = 0;
    // This file holds the context's crash record and log buffers.
    std::uint8_t holdsCrashBuffers = 0;
    std::uint64_t bufferFill = 0;
    // The file's size at open (append mode) plus every byte written since.
    std::uint64_t bytesWritten = 0;
    // Where buffered bytes collect: `buffer` below, or the crash record
    // buffer of a crash record.
    char* storage = nullptr;
    std::uint64_t capacity = 0;
    // Used only when buffered: kept inside the state so that opening a
    // buffered file allocates nothing either.
    char buffer[kBBXFileBufferSize];
};

// Opens for append.
bool BBXFileInitWithPath(BBXFile* file, const char* path, bool buffered);
// Opens for append, or truncates when `append` is false.
bool BBXFileInitWithPathMode(BBXFile* file, const char* path, bool append, bool buffered);
// Opens a crash record for append: buffered through the crash record buffer,
// or through the file's own buffer while another record holds that one, and
// written out at every section's end. Crash-safe.
bool BBXFileInitCrashRecord(BBXFile* file, const char* path);
// Flushes, closes and resets the state (descriptor -1) in every case; false
// when the buffered tail could not be written or close reports an error.
bool BBXFileClose(BBXFile* file);
bool BBXFileCloseWithOffset(BBXFile* file, std::uint64_t* outBytesWritten);
bool BBXFileIsOpen(const BBXFile* file);

// Writes the bytes as they are, through the buffer when the file is buffered.
bool BBXFileWriteRaw(BBXFile* file, const char* bytes, std::size_t length);
// Writes the buffered bytes.
bool BBXFileFlush(BBXFile* file);

void BBXFileWriteSectionStart(BBXFile* file, const char* name);
void BBXFileWriteSectionEnd(BBXFile* file);
void BBXFileWriteHashStart(BBXFile* file);
void BBXFileWriteHashEnd(BBXFile* file);
void BBXFileWriteArrayStart(BBXFile* file);
void BBXFileWriteArrayEnd(BBXFile* file);
void BBXFileWriteHashKey(BBXFile* file, const char* key);

void BBXFileWriteHashEntryUint64(BBXFile* file, const char* key, std::uint64_t value);
void BBXFileWriteHashEntryInt64(BBXFile* file, const char* key, std::int64_t value);
// A null string is written as null.
void BBXFileWriteHashEntryString(BBXFile* file, const char* key, const char* value);
// The text of a possibly absent string object; null when absent.
void BBXFileWriteHashEntryNSString(BBXFile* file, const char* key, std::optional<std::string_view> value);
// Nothing at all when the string is absent or empty.
void BBXFileWriteHashEntryNSStringUnlessNilOrEmpty(BBXFile* file, const char* key,
                                                   std::optional<std::string_view> value);
void BBXFileWriteHashEntryHexEncodedString(BBXFile* file, const char* key, const char* value);
void BBXFileWriteHashEntryBoolean(BBXFile* file, const char* key, bool value);

void BBXFileWriteArrayEntryUint64(BBXFile* file, std::uint64_t value);
void BBXFileWriteArrayEntryString(BBXFile* file, const char* value);
void BBXFileWriteArrayEntryHexEncodedString(BBXFile* file, const char* value);
