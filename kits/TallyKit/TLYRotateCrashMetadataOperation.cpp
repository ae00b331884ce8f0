/*
 * Rotates the crash metadata file. The constructor renders the current session's metadata when the
 * operation is created. main() reads the old file into crashMetadata_, deletes it and writes the
 * new dictionary.
 */
#include "kits/TallyKit/TLYRotateCrashMetadataOperation.h"

#include <cmath>

#include "os/base/Files.h"

TLYRotateCrashMetadataOperation::TLYRotateCrashMetadataOperation(std::filesystem::path crashMetadataURL,
                                                                 std::shared_ptr<const TLYMetadata> currentMetadata)
    : crashMetadataURL_(std::move(crashMetadataURL)), currentMetadata_(std::move(currentMetadata))
{
    // Whole seconds, clamped to 0, so a clock set before 1970 gives 0 instead of a negative value
    // converted to unsigned.
    const double now = std::floor(os::Date::now().timeIntervalSince1970());
    // Without metadata the dictionary stays empty, and main() writes it empty.
    if (currentMetadata_)
        currentMetadataDictionary_ =
            currentMetadata_->dictionaryRepresentationWithStartTime(now > 0 ? static_cast<std::uint64_t>(now) : 0);
}

void TLYRotateCrashMetadataOperation::main()
{
    os::Value::Dictionary previous;
    if (os::files::exists(crashMetadataURL_)) {
        previous = TLYCrashMetadata::readSerializedDictionaryFromURL(crashMetadataURL_).value_or(os::Value::Dictionary{});
        (void)os::files::removeRecursively(crashMetadataURL_);
    }
    crashMetadata_ = std::make_shared<TLYCrashMetadata>(std::move(previous));
    (void)TLYCrashMetadata::writeSerializedDictionary(currentMetadataDictionary_, crashMetadataURL_);
}
