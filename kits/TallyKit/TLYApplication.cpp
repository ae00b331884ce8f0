/*
 * Reads the host bundle's Info.plist: plain string entries by key, and the NSExtension dictionary
 * with its extension point identifier, which decides whether the host counts as an extension. Each
 * lookup yields nothing when a key is missing or of the wrong type, and malformed extension
 * entries are also logged.
 */
#include "kits/TallyKit/TLYApplication.h"

#include "os/base/Bundle.h"
#include "os/base/Format.h"
#include "os/base/Log.h"

TLYApplication TLYApplication::hostApplication() { return TLYApplication(os::Bundle::main().infoDictionary()); }

std::optional<std::string> TLYApplication::string(const char* key) const
{
    const os::Value* value = infoPlistDict_.find(key);
    // A present key of another type, a number say, reads as absent without a log line.
    if (!value || !value->isString())
        return std::nullopt;
    return *value->asString();
}

std::optional<std::string> TLYApplication::bundleIdentifier() const { return string(os::Bundle::kIdentifierKey); }
std::optional<std::string> TLYApplication::bundleVersion() const { return string(os::Bundle::kVersionKey); }
std::optional<std::string> TLYApplication::shortVersionString() const { return string(os::Bundle::kShortVersionKey); }

std::optional<os::Value::Dictionary> TLYApplication::extensionDefinitionDictionary() const
{
    const os::Value* value = infoPlistDict_.find(kExtensionKey);
    if (!value)
        return std::nullopt;
    if (!value->isDictionary()) {
        // Written whatever the debug switch says.
        os::log(os::format("Error: NSExtension Info.plist entry is mal-formed %@\n", value->description()));
        return std::nullopt;
    }
    return *value->asDictionary();
}

std::optional<std::string> TLYApplication::extensionPointIdentifier() const
{
    // The definition is looked up afresh on every call, so isExtension() on a malformed definition
    // logs again each time.
    const std::optional<os::Value::Dictionary> definition = extensionDefinitionDictionary();
    if (!definition)
        return std::nullopt;
    const os::Value* identifier = definition->find(kExtensionPointIdentifierKey);
    if (!identifier || !identifier->isString()) {
        os::log("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
        return std::nullopt;
    }
    return *identifier->asString();
}
