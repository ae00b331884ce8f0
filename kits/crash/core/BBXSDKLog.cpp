#include "kits/crash/core/BBXSDKLog.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "kits/crash/core/BBXContext.h"
#include "kits/crash/core/BBXPointer.h"
#include "os/process/SafeIO.h"

namespace {

// The calling thread's batch (BBXSDKLogBeginBatch). Initial-exec, so reading
// it on the crash path is a plain load, no call.
struct LogBatch {
    char* buffer;
    std::size_t capacity;
    std::size_t fill;
    int fd;
};
thread_local LogBatch tBatch __attribute__((tls_model("initial-exec"))) = {nullptr, 0, 0, -1};

void flushBatch()
{
    if (tBatch.fd >= 0 && tBatch.fill > 0)
        os::process::writeAll(tBatch.fd, tBatch.buffer, tBatch.fill);
    tBatch.fill = 0;
}

// One formatted message (or an 8 KiB part of a longer one) into sdk.log:
// into the thread's batch when it has one and the message fits there.
void emit(int fd, const char* bytes, std::size_t length)
{
    if (!tBatch.buffer) {
        os::process::writeAll(fd, bytes, length);
        return;
    }
    if (tBatch.fd != fd || tBatch.fill + length > tBatch.capacity)
        flushBatch();
    tBatch.fd = fd;
    if (length > tBatch.capacity) {
        os::process::writeAll(fd, bytes, length);
        return;
    }
    std::memcpy(tBatch.buffer + tBatch.fill, bytes, length);
    tBatch.fill += length;
}

// Where the formatted bytes go: a stack buffer that is handed to `flush`
// whenever it fills. The logger's buffer holds 8 KiB, a whole message even
// with a full path in it, so each message is one write and messages of
// different threads never mix; a longer one costs one write per 8 KiB
// instead of one per character.
struct LogSink {
    char* buffer;
    std::size_t capacity;
    std::size_t fill = 0;
    std::size_t total = 0;
    int fd = -1; // -1: collect only (BBXSDKLogFormat)

    void flush()
    {
        if (fd >= 0 && fill > 0)
            emit(fd, buffer, fill);
        if (fd >= 0)
            fill = 0;
    }
    void put(const char* bytes, std::size_t length)
    {
        total += length;
        // The pieces of a message are short (a run of the format, a number,
        // a function's name): copied in place, without a call, when they fit.
        if (length <= 32 && capacity - fill >= length) {
            char* to = buffer + fill;
            for (std::size_t i = 0; i < length; ++i)
                to[i] = bytes[i];
            fill += length;
            return;
        }
        while (length > 0) {
            if (fill == capacity) {
                if (fd < 0)
                    return;
                flush();
            }
            const std::size_t room = capacity - fill;
            const std::size_t chunk = length < room ? length : room;
            std::memcpy(buffer + fill, bytes, chunk);
            fill += chunk;
            bytes += chunk;
            length -= chunk;
        }
    }
};

// The base is a constant of each instantiation, so the digits come from
// shifts (16) or a multiplication (10) rather than a division per digit:
// addresses are most of what the unwinder's messages print.
template <unsigned kBase>
void putUnsigned(LogSink& sink, std::uint64_t value)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[20];
    std::size_t count = 0;
    do {
        digits[sizeof digits - 1 - count++] = kDigits[value % kBase];
        value /= kBase;
    } while (value != 0);
    sink.put(digits + sizeof digits - count, count);
}

void walk(LogSink& sink, const char* format, va_list arguments)
{
    const char* run = format;
    const char* cursor = format;
    for (;;) {
        // A vector at a time (strchr and strlen keep no state, take no lock
        // and allocate nothing).
        const char* percent = std::strchr(cursor, '%');
        if (!percent) {
            cursor += std::strlen(cursor);
            break;
        }
        cursor = percent;
        sink.put(run, static_cast<std::size_t>(cursor - run));
        const char conversion = cursor[1];
        switch (conversion) {
        case 's': {
            const char* text = va_arg(arguments, const char*);
            if (!BBXIsValidPointer(text))
                text = "(null)";
            sink.put(text, std::strlen(text));
            break;
        }
        case 'd': {
            const std::int32_t value = va_arg(arguments, std::int32_t);
            if (value < 0) {
                sink.put("-", 1);
                putUnsigned<10>(sink, static_cast<std::uint64_t>(-static_cast<std::int64_t>(value)));
            } else {
                putUnsigned<10>(sink, static_cast<std::uint64_t>(value));
            }
            break;
        }
        case 'u':
            putUnsigned<10>(sink, va_arg(arguments, std::uint32_t));
            break;
        case 'x':
            putUnsigned<16>(sink, va_arg(arguments, std::uint32_t));
            break;
        case 'p':
            sink.put("0x", 2);
            putUnsigned<16>(sink, reinterpret_cast<std::uintptr_t>(va_arg(arguments, void*)));
            break;
        case '\0':
            // A lone "%" at the end is written as it stands.
            sink.put(cursor, 1);
            return;
        default:
            // Unknown conversions (length modifiers included) print as they
            // stand and consume nothing.
            sink.put(cursor, 2);
            break;
        }
        cursor += 2;
        run = cursor;
    }
    sink.put(run, static_cast<std::size_t>(cursor - run));
}

// The descriptor of sdk.log, opened on the first message. Two threads that
// open it at once keep one descriptor and close the other.
int logDescriptor(BBXWritableContext* writable, const char* path)
{
    int fd = __atomic_load_n(&writable->logFd, __ATOMIC_ACQUIRE);
    if (fd >= 0)
        return fd;
    const int opened = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (opened < 0)
        return -1;
    int expected = -1;
    if (__atomic_compare_exchange_n(&writable->logFd, &expected, opened, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return opened;
    ::close(opened);
    return expected;
}

} // namespace

bool BBXSDKLogWants(BBXSDKLogLevel level)
{
    BBXWritableContext* writable = __atomic_load_n(&gBBXWritableContext, __ATOMIC_ACQUIRE);
    return BBXIsValidPointer(writable) && level >= __atomic_load_n(&writable->minimumLogLevel, __ATOMIC_RELAXED);
}

void BBXSDKLog(BBXSDKLogLevel level, const char* format, ...)
{
    BBXReadOnlyContext* readOnly = __atomic_load_n(&gBBXReadOnlyContext, __ATOMIC_ACQUIRE);
    BBXWritableContext* writable = __atomic_load_n(&gBBXWritableContext, __ATOMIC_ACQUIRE);
    if (!BBXIsValidPointer(readOnly) || !BBXIsValidPointer(writable) || !BBXIsValidPointer(format))
        return;
    const char* path = readOnly->logPath;
    if (!BBXIsValidPointer(path))
        return;
    if (level < __atomic_load_n(&writable->minimumLogLevel, __ATOMIC_RELAXED))
        return;
    const int savedErrno = errno;
    const int fd = logDescriptor(writable, path);
    if (fd >= 0) {
        char buffer[8192];
        LogSink sink{buffer, sizeof buffer};
        sink.fd = fd;
        va_list arguments;
        va_start(arguments, format);
        walk(sink, format, arguments);
        va_end(arguments);
        sink.flush();
    }
    errno = savedErrno;
}

void BBXSDKLogOpen()
{
    BBXReadOnlyContext* readOnly = __atomic_load_n(&gBBXReadOnlyContext, __ATOMIC_ACQUIRE);
    BBXWritableContext* writable = __atomic_load_n(&gBBXWritableContext, __ATOMIC_ACQUIRE);
    if (BBXIsValidPointer(readOnly) && BBXIsValidPointer(writable) && BBXIsValidPointer(readOnly->logPath))
        logDescriptor(writable, readOnly->logPath);
}

void BBXSDKLogBeginBatch(char* buffer, std::size_t capacity)
{
    flushBatch();
    tBatch = {BBXIsValidPointer(buffer) && capacity > 0 ? buffer : nullptr, capacity, 0, -1};
}

void BBXSDKLogFlushBatch()
{
    if (tBatch.buffer)
        flushBatch();
}

void BBXSDKLogEndBatch()
{
    flushBatch();
    tBatch = {nullptr, 0, 0, -1};
}

std::size_t BBXSDKLogFormat(char* buffer, std::size_t capacity, const char* format, ...)
{
    LogSink sink{buffer, capacity};
    va_list arguments;
    va_start(arguments, format);
    walk(sink, format, arguments);
    va_end(arguments);
    return sink.total;
}
