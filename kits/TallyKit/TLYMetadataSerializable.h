#pragma once

#include <cstdint>
#include <string>

#include "os/base/Value.h"

// What can head an event log: a session's metadata, written as the log's
// first line under the name "metadata".
class TLYMetadataSerializable {
public:
    virtual ~TLYMetadataSerializable() = default;
    virtual std::string eventName() const = 0;
    // `startTime`: whole seconds since 1970 of the log's first event.
    virtual os::Value::Dictionary dictionaryRepresentationWithStartTime(std::uint64_t startTime) const = 0;
};
