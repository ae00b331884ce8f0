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

    explicit Bundle(std::filesystem::path resourcePath);
    static Bundle& main();

    const std::filesystem::path& resourcePath() const { return resourcePath_; }

    // Info.plist, read once; an empty dictionary when missing or unreadable
    // (the failure is logged).
    const Value::Dictionary& infoDictionary() const;
    const Value& objectForInfoDictionaryKey(std::string_view key) const;
    std::string bundleIdentifier() const;         // "CFBundleIdentifier"
    std::string shortVersionString() const;       // "CFBundleShortVersionString"
    std::string version() const;                  // "CFBundleVersion"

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
