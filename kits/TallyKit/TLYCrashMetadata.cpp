/*
 * Reads and writes the previous session's metadata as a JSON object on disk; the read side refuses
 * links and files larger than kMaximumFileBytes.
 */
#include "kits/TallyKit/TLYCrashMetadata.h"

#include <cerrno>

#include "os/base/Files.h"
#include "os/base/Log.h"
#include "os/base/Result.h"

std::optional<os::Value::Dictionary> TLYCrashMetadata::readSerializedDictionaryFromURL(const std::filesystem::path& url)
{
    // Not through a link: the file that replaces it is written in its place.
    os::Result<os::Value::Data> bytes = os::files::readFile(url, {.maxBytes = kMaximumFileBytes, .followLinks = false});
    if (!bytes) {
        // A missing file yields nullopt without a log line; other read errors are logged first.
        if (bytes.error().code() != ENOENT)
            os::log("Tally: cannot read the previous session's metadata: " + bytes.error().localizedDescription());
        return std::nullopt;
    }
    os::Result<os::Value> parsed = os::Value::fromJSON(bytes.value());
    if (!parsed || !parsed->isDictionary())
        return std::nullopt;
    return *parsed->asDictionary();
}

bool TLYCrashMetadata::writeSerializedDictionary(const os::Value::Dictionary& dictionary,
                                                 const std::filesystem::path& url)
{
    os::Result<std::string> json = os::Value(dictionary).toJSON();
    // Mode 0600 makes the file readable and writable by its owner only; the result is false when
    // either the encoding or the write fails.
    return json && os::files::writeAtomically(url, json.value(), 0600).ok();
}
