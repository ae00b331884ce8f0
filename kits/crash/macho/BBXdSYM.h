#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kits/crash/macho/BBXMachOBinary.h"
#include "os/base/Value.h"

// A dSYM bundle: "<name>.dSYM/Contents/Info.plist" and the DWARF file in
// "Contents/Resources/DWARF", opened as a BBXMachOBinary.
class BBXdSYM {
public:
    static constexpr const char* kDWARFDirectory = "Contents/Resources/DWARF";
    static constexpr const char* kInfoPlist = "Contents/Info.plist";
    static constexpr const char* kIdentifierPrefix = "com.apple.xcode.dsym.";

    static std::unique_ptr<BBXdSYM> dSYMWithURL(const std::filesystem::path& url);
    // Null unless `url` is a folder whose DWARF folder holds a file that opens
    // as a BBXMachOBinary (the first by name; hidden files are passed over).
    // As for any binary, a file that is no Mach-O image at all is one slice
    // without a UUID, which no search by UUID finds.
    static std::unique_ptr<BBXdSYM> initWithURL(const std::filesystem::path& url);

    const std::filesystem::path& bundleURL() const { return bundleURL_; }
    const BBXMachOBinary& binary() const { return *binary_; }
    // The bundle's identifier without a leading "com.apple.xcode.dsym.".
    std::string bundleIdentifier() const;
    const std::filesystem::path& executableURL() const { return binary_->URL(); }
    std::string executablePath() const { return binary_->path(); }
    std::string bundleVersion() const;       // "CFBundleVersion"
    std::string shortBundleVersion() const;  // "CFBundleShortVersionString"

    void enumerateUUIDs(const std::function<void(const std::string& uuid, const std::string& architecture)>& block) const {
        binary_->enumerateUUIDs(block);
    }

private:
    BBXdSYM() = default;
    std::string infoString(const char* key) const;

    std::filesystem::path bundleURL_;
    os::Value info_;
    std::unique_ptr<BBXMachOBinary> binary_;
};
