#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "os/base/Value.h"

namespace os {

// The program's bundle: the Info.plist installed with it and the resources
// beside that file. The main bundle lives in share/vorlane-kestrin/ next to the
// executable's bin/ folder, or where $VORLANE_BUNDLE_DIR points (tests).
class Bundle {
public:
    static constexpr const char* kInstallFolder = "vorlane-kestrin";
    static constexpr const char* kBundleDirEnvironment = "VORLANE_BUNDLE_DIR";

    // The Info.plist keys that describe a bundle.
    static constexpr const char* kIdentifierKey = "CFBundleIdentifier";
    static constexpr const char* kVersionKey = "CFBundleVersion";
    static constexpr const char* kShortVersionKey = "CFBundleShortVersionString";
    static constexpr const char* kNameKey = "CFBundleName";
    static constexpr const char* kDisplayNameKey = "CFBundleDisplayName";

    explicit Bundle(std::filesystem::path resourcePath);
    static Bundle& main();

    const std::filesystem::path& resourcePath() const { return resourcePath_; }

    // Info.plist, read once; an empty dictionary when missing or unreadable
    // (the failure is logged).
    const Value::Dictionary& infoDictionary() const;
    const Value& objectForInfoDictionaryKey(std::string_view key) const;
    // The string values of those keys; empty when missing.
    std::string bundleIdentifier() const;
    std::string shortVersionString() const;
    std::string version() const;

    // "<resourcePath>/<name>.<type>", else the file in the .lproj folder of the
    // preferred language ("de_DE", then "de"), "en" or "Base", when it exists.
    std::optional<std::filesystem::path> pathForResource(std::string_view name, std::string_view type) const;

    // The translation of `key` in the table `table` ("Localizable" when empty)
    // of the preferred language, else `value` when not empty, else `key`. The
    // language comes from $LANGUAGE (its first entry), $LC_ALL, $LC_MESSAGES
    // or $LANG, read on every call; each key falls back through that
    // language, its base language, "en" and "Base". A table is parsed once.
    std::string localizedString(std::string_view key, std::string_view value = {},
                                std::string_view table = {}) const;

private:
    std::filesystem::path resourcePath_;
    mutable std::once_flag infoOnce_;
    mutable Value::Dictionary info_;
    mutable std::mutex tablesMutex_;
    mutable std::map<std::string, Value::Dictionary, std::less<>> tables_;
};

} // namespace os
