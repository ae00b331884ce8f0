#pragma once

#include <optional>
#include <string>

#include "os/base/Value.h"

// What the uploader needs to know of its host: the bundle's Info.plist and
// whether the host is an app extension ("NSExtension" with an
// "NSExtensionPointIdentifier"). There is no application object to hand out
// here: appSharedInstance() is null.
class TLYApplication {
public:
    static constexpr const char* kExtensionKey = "NSExtension";
    static constexpr const char* kExtensionPointIdentifierKey = "NSExtensionPointIdentifier";

    explicit TLYApplication(os::Value::Dictionary infoPlist) : infoPlistDict_(std::move(infoPlist)) {}
    // Over the main bundle's Info.plist (os::Bundle).
    static TLYApplication hostApplication();

    const os::Value::Dictionary& infoPlistDict() const { return infoPlistDict_; }
    std::optional<std::string> bundleIdentifier() const;
    std::optional<std::string> bundleVersion() const;
    std::optional<std::string> shortVersionString() const;
    // Absent when the key is missing or no dictionary (the latter is logged).
    std::optional<os::Value::Dictionary> extensionDefinitionDictionary() const;
    // Absent outside an extension; a definition without a string identifier is logged.
    std::optional<std::string> extensionPointIdentifier() const;
    bool isExtension() const { return extensionPointIdentifier().has_value(); }
    void* appSharedInstance() const { return nullptr; }

private:
    std::optional<std::string> string(const char* key) const;

    os::Value::Dictionary infoPlistDict_;
};
