/*
 * Opens a dSYM bundle. It checks the folder layout, picks the DWARF file and opens it as a
 * BBXMachOBinary, then loads Info.plist into a value whose string entries back the identifier and
 * version getters. A missing or unparsable Info.plist does not fail the open; the getters then
 * return empty strings.
 */
#include "kits/crash/macho/BBXdSYM.h"

#include <string_view>

#include "os/base/Bundle.h"
#include "os/base/Files.h"

std::unique_ptr<BBXdSYM> BBXdSYM::dSYMWithURL(const std::filesystem::path& url) {
    return initWithURL(url);
}

std::unique_ptr<BBXdSYM> BBXdSYM::initWithURL(const std::filesystem::path& url) {
    if (!os::files::isDirectory(url))
        return nullptr;
    const std::filesystem::path dwarf = url / kDWARFDirectory;
    if (!os::files::isDirectory(dwarf))
        return nullptr;
    os::Result<std::vector<std::string>> entries = os::files::list(dwarf);
    if (!entries)
        return nullptr;
    const std::string* first = nullptr;
    for (const std::string& name : *entries) {
        // The first name in listing order that does not start with '.' is taken; any other DWARF
        // files are ignored.
        if (!name.starts_with('.')) {
            first = &name;
            break;
        }
    }
    if (first == nullptr)
        return nullptr;

    std::unique_ptr<BBXdSYM> dsym(new BBXdSYM);
    dsym->binary_ = BBXMachOBinary::initWithURL(dwarf / *first);
    if (!dsym->binary_)
        return nullptr;
    // The bundle URL is stored only once the binary has opened, so a returned object always has
    // both.
    dsym->bundleURL_ = url;
    if (os::Result<os::Value::Data> bytes = os::files::readFile(url / kInfoPlist)) {
        if (os::Result<os::Value> info = os::Value::fromPropertyList(*bytes))
            dsym->info_ = std::move(*info);
    }
    return dsym;
}

std::string BBXdSYM::infoString(const char* key) const {
    // A key that is missing or not a string yields an empty string.
    const std::string* text = info_[key].asString();
    return text != nullptr ? *text : std::string();
}

std::string BBXdSYM::bundleIdentifier() const {
    std::string identifier = infoString(os::Bundle::kIdentifierKey);
    // For example, "com.apple.xcode.dsym.foo.bar" becomes "foo.bar"; an identifier without the
    // prefix is returned unchanged.
    if (std::string_view(identifier).starts_with(kIdentifierPrefix))
        identifier.erase(0, std::string_view(kIdentifierPrefix).size());
    return identifier;
}

std::string BBXdSYM::bundleVersion() const {
    return infoString(os::Bundle::kVersionKey);
}

std::string BBXdSYM::shortBundleVersion() const {
    return infoString(os::Bundle::kShortVersionKey);
}
