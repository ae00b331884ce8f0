#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "kits/platform/TRSIcon.h"
#include "os/base/Bundle.h"

// Finds the application icon: the PNG file that the Info.plist key
// "CFBundleIconFile" names among the bundle's resources ("AppIcon" or
// "AppIcon.png"; a name with another extension is no PNG and gives no icon).
class TRSAppIconUtility {
public:
    static constexpr const char* kIconFileKey = "CFBundleIconFile";

    // The bundle must outlive the utility.
    explicit TRSAppIconUtility(const os::Bundle& bundle = os::Bundle::main());

    // The icon, fetched once.
    const std::optional<TRSIcon>& applicationIcon() const;
    const os::Value::Dictionary& appInfoDictionary() const { return bundle_.infoDictionary(); }

    // The icon file, when the key names one that exists.
    std::optional<std::filesystem::path> mainAppIcon() const;
    std::optional<TRSIcon> fetchApplicationIcon() const;

private:
    const os::Bundle& bundle_;
    mutable std::once_flag iconOnce_;
    mutable std::optional<TRSIcon> icon_;
};
