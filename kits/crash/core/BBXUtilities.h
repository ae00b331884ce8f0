#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "os/base/DispatchQueue.h"
#include "os/base/OperationQueue.h"
#include "os/base/Value.h"

// Helpers of the capture core for healthy times.

// SHA-1 as 40 lower-case hexadecimal digits.
std::string BBXHashBytes(const void* bytes, std::size_t length);
std::string BBXHashNSData(const os::Value::Data& data);

// The symbol and image names of an address (each "unknown" when dladdr knows
// the image but not that name), or (null, null) when dladdr fails.
void BBXDladdrNames(const void* address, const std::function<void(const char* symbol, const char* image)>& block);

// Runs `block` on `queue` after `seconds`.
void BBXDispatchAfter(os::DispatchQueue& queue, os::Block block, double seconds);
// After `seconds` (timed on the global queue) adds `block` to `queue`, unless
// the queue is gone by then.
void BBXAddOperationAfterDelay(const std::shared_ptr<os::OperationQueue>& queue, os::Block block, double seconds);

// A new UUID ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string BBXGenerateUUID();
// Without "-", lower-cased.
std::string BBXNormalizeUUID(std::string_view uuid);
std::string BBXGenerateNormalizedUUID();
