#pragma once

#include <filesystem>
#include <optional>

#include "kits/TallyKit/TLYMetadataSerializable.h"

// The previous session's metadata as that session wrote it, so the crash
// event's log carries that session's own "session_id" and "started_at".
class TLYCrashMetadata final : public TLYMetadataSerializable {
public:
    explicit TLYCrashMetadata(os::Value::Dictionary rawMetadataDictionary)
        : rawMetadataDictionary_(std::move(rawMetadataDictionary))
    {
    }

    const os::Value::Dictionary& rawMetadataDictionary() const { return rawMetadataDictionary_; }

    std::string eventName() const override { return "metadata"; }
    // The raw dictionary, whatever the start time.
    os::Value::Dictionary dictionaryRepresentationWithStartTime(std::uint64_t) const override
    {
        return rawMetadataDictionary_;
    }

    // The most a metadata file holds: one session's metadata is a few hundred
    // bytes.
    static constexpr std::size_t kMaximumFileBytes = std::size_t{1} << 20;

    // The file's JSON object; nullopt when it cannot be read (logged), is
    // larger than kMaximumFileBytes or is no object.
    static std::optional<os::Value::Dictionary> readSerializedDictionaryFromURL(const std::filesystem::path& url);
    // Compact JSON, written atomically.
    static bool writeSerializedDictionary(const os::Value::Dictionary& dictionary, const std::filesystem::path& url);

private:
    os::Value::Dictionary rawMetadataDictionary_;
};
