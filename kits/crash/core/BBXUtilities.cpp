/*
 * Small standalone helpers for the capture core: SHA-1 digests of bytes as hex, symbol and image
 * names for an address through dladdr, delayed work on a dispatch queue or an operation queue, and
 * random UUID strings with a normalized form. No function keeps state between calls.
 */
#include "kits/crash/core/BBXUtilities.h"

#include <dlfcn.h>

#include "os/base/Hash.h"
#include "os/base/UUID.h"

std::string BBXHashBytes(const void* bytes, std::size_t length)
{
    return os::hash::hexString(os::hash::sha1(os::hash::ByteView(static_cast<const std::uint8_t*>(bytes), length)));
}

std::string BBXHashNSData(const os::Value::Data& data)
{
    return os::hash::hexString(os::hash::sha1(data));
}

void BBXDladdrNames(const void* address, const std::function<void(const char* symbol, const char* image)>& block)
{
    if (!block)
        return;
    Dl_info info{};
    // dladdr returns 0 when the address lies in no loaded image; the block then gets two nulls, so
    // callers can tell that case from a known image with an unnamed symbol.
    if (::dladdr(address, &info) == 0) {
        block(nullptr, nullptr);
        return;
    }
    block(info.dli_sname ? info.dli_sname : "unknown", info.dli_fname ? info.dli_fname : "unknown");
}

void BBXDispatchAfter(os::DispatchQueue& queue, os::Block block, double seconds)
{
    queue.after(os::Seconds(seconds), std::move(block));
}

void BBXAddOperationAfterDelay(const std::shared_ptr<os::OperationQueue>& queue, os::Block block, double seconds)
{
    // Only a weak reference is captured, so a pending delay does not keep the operation queue
    // alive. If the queue is gone when the timer fires, lock() yields null and the block is
    // dropped without running.
    std::weak_ptr<os::OperationQueue> target = queue;
    os::DispatchQueue::global().after(os::Seconds(seconds), [target, block = std::move(block)]() mutable {
        if (std::shared_ptr<os::OperationQueue> live = target.lock())
            live->addOperation(std::move(block));
    });
}

std::string BBXGenerateUUID()
{
    return os::UUID::random().string();
}

std::string BBXNormalizeUUID(std::string_view uuid)
{
    std::string normalized;
    normalized.reserve(uuid.size());
    for (char c : uuid) {
        if (c == '-')
            continue;
        // Only ASCII A to Z are shifted, and digits pass through unchanged, so "E621E1F8-C36C"
        // becomes "e621e1f8c36c".
        normalized.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return normalized;
}

std::string BBXGenerateNormalizedUUID()
{
    return BBXNormalizeUUID(BBXGenerateUUID());
}
