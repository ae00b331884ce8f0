#pragma once

#include <filesystem>
#include <memory>

#include "kits/TallyKit/TLYCrashMetadata.h"
#include "kits/TallyKit/TLYMetadata.h"
#include "os/base/Operation.h"

// At start: takes the previous session's metadata out of the crash metadata
// file and puts this session's in its place, so the file always describes
// the running session. A file that cannot be read or parsed counts as absent
// (an empty dictionary), so a crash event can still be written.
class TLYRotateCrashMetadataOperation final : public os::Operation {
public:
    TLYRotateCrashMetadataOperation(std::filesystem::path crashMetadataURL,
                                    std::shared_ptr<const TLYMetadata> currentMetadata);

    const std::filesystem::path& crashMetadataURL() const { return crashMetadataURL_; }
    const std::shared_ptr<const TLYMetadata>& currentMetadata() const { return currentMetadata_; }
    const os::Value::Dictionary& currentMetadataDictionary() const { return currentMetadataDictionary_; }
    // The previous session's; set by main().
    const std::shared_ptr<const TLYCrashMetadata>& crashMetadata() const { return crashMetadata_; }

    void main() override;

private:
    std::filesystem::path crashMetadataURL_;
    std::shared_ptr<const TLYMetadata> currentMetadata_;
    os::Value::Dictionary currentMetadataDictionary_;
    std::shared_ptr<const TLYCrashMetadata> crashMetadata_;
};
