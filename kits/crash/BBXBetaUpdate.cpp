/*
 * Builds a beta update from the service's decoded answer and supplies the localized texts used to
 * offer it. The factory checks the answer's shape and its URL before constructing anything. Every
 * text accessor goes through one lookup that reads the update's bundle, or the main bundle when
 * none was given, with built-in English as the fallback.
 */
#include "kits/crash/BBXBetaUpdate.h"

#include "kits/crash/BBXSettings.h"
#include "kits/platform/TRSApplicationInfo.h"
#include "os/base/Bundle.h"
#include "os/base/Format.h"
#include "os/base/URLConnection.h"
#include "os/base/URLRequest.h"

namespace {

// A null bundle is resolved to the main bundle on each lookup, so an update stores only the
// pointer it was given.
const os::Bundle& bundleOr(const os::Bundle* bundle) { return bundle ? *bundle : os::Bundle::main(); }

} // namespace

os::Result<BBXBetaUpdate> BBXBetaUpdate::betaUpdateWithDictionary(const os::Value& dictionary, const os::Bundle* bundle)
{
    // An answer that is no dictionary gives a null entries pointer, so url stays null and the
    // error below covers it, along with a missing, non-string or invalid url.
    const os::Value::Dictionary* entries = dictionary.asDictionary();
    const os::Value* url = entries ? entries->find(kURLKey) : nullptr;
    if (!url || !url->isString() || !os::URLRequest::isValidURL(*url->asString()))
        return os::Error(os::URLError::kDomain, os::URLError::kCannotParseResponse,
                         "The beta update answer has no valid \"url\".");
    // entries is non-null here because the check above has already returned otherwise; a version
    // that is missing or not a string becomes nullopt rather than an error.
    const os::Value* version = entries->find(kVersionKey);
    return BBXBetaUpdate(*url->asString(),
                         version && version->isString() ? std::optional<std::string>(*version->asString()) : std::nullopt,
                         bundle);
}

std::string BBXBetaUpdate::localized(const char* key, const char* fallback) const
{
    return bundleOr(bundle_).localizedString(key, fallback, BBXSettings::kStringsTable);
}

std::string BBXBetaUpdate::promptTitle() const
{
    return localized("BlackboxDistributionPromptTitle", "New Build Available");
}

std::string BBXBetaUpdate::promptMessage() const
{
    // The display name, or an empty string when none is found, is passed as the format argument
    // for the message's placeholder.
    return os::format(localized("BlackboxDistributionPromptMessage", "A new version of %@ is available for testing."),
                      TRSApplicationDisplayName(bundleOr(bundle_)).value_or(""));
}

std::string BBXBetaUpdate::cancelLabel() const
{
    return localized("BlackboxDistributionPromptCancelTitle", "Cancel");
}

std::string BBXBetaUpdate::installLabel() const
{
    return localized("BlackboxDistributionPromptInstallTitle", "Install");
}
