/*
 * Locates the main bundle's resource folder and answers Info.plist values, resource paths and
 * translated strings from it. Info.plist is parsed once under a once_flag. Strings tables are
 * parsed on first use and cached per language and table under a mutex. Resource and string lookups
 * both walk languageSearchOrder, which is recomputed from the environment on each call, so a
 * changed locale takes effect without a restart.
 */
#include "os/base/Bundle.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "os/base/Files.h"
#include "os/base/Log.h"
#include "os/base/StringsTable.h"

namespace os {
namespace {

constexpr const char* kInfoFileName = "Info.plist";
constexpr const char* kDefaultTable = "Localizable";
constexpr const char* kDevelopmentLanguage = "en";
constexpr const char* kBaseLocalization = "Base";

std::filesystem::path mainResourcePath()
{
    // A set, non-empty $VORLANE_BUNDLE_DIR wins over the executable's location.
    const char* override = std::getenv(Bundle::kBundleDirEnvironment);
    if (override != nullptr && override[0] != '\0')
        return std::filesystem::path(override).lexically_normal();
    std::error_code ec;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty())
        return std::filesystem::path("/usr/share") / Bundle::kInstallFolder;
    // Example: /opt/app/bin/tool gives /opt/app/share/vorlane-kestrin; when /proc/self/exe cannot
    // be read, /usr/share/vorlane-kestrin is used instead.
    return (executable.parent_path() / ".." / "share" / Bundle::kInstallFolder).lexically_normal();
}

// A language name that may become part of a folder name.
bool isPlainLanguageName(std::string_view name)
{
    // Only letters, digits, '_' and '-', up to 32 characters, pass, so a name can never add '/' or
    // '..' to a folder path.
    if (name.empty() || name.size() > 32)
        return false;
    for (char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

// The first of $LANGUAGE (its first entry), $LC_ALL, $LC_MESSAGES, $LANG that
// is set, as gettext looks them up.
std::string preferredLocale()
{
    if (const char* language = std::getenv("LANGUAGE"); language != nullptr) {
        std::string_view list(language);
        std::string_view first = list.substr(0, list.find(':'));
        // An empty first entry, as in "" or ":fr", falls through to the other variables.
        if (!first.empty())
            return std::string(first);
    }
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            return value;
    }
    return {};
}

// "de_DE.UTF-8@euro" -> {"de_DE", "de"}, "C" -> {"en"}, followed by the
// development language and the base localization.
std::vector<std::string> languageSearchOrder()
{
    std::vector<std::string> order;
    // Drops names that fail isPlainLanguageName and keeps only the first occurrence of each, so
    // the order has no duplicates.
    auto add = [&](std::string name) {
        if (isPlainLanguageName(name) && std::find(order.begin(), order.end(), name) == order.end())
            order.push_back(std::move(name));
    };
    std::string locale = preferredLocale();
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "C" || locale == "POSIX")
        locale = kDevelopmentLanguage;
    // Example: "pt-BR" gives pt-BR, pt, en, Base; "en_US" gives en_US, en, Base; an unset
    // environment gives en, Base, because the empty name is rejected.
    add(locale);
    if (std::size_t separator = locale.find_first_of("_-"); separator != std::string::npos)
        add(locale.substr(0, separator));
    add(kDevelopmentLanguage);
    add(kBaseLocalization);
    return order;
}

} // namespace

Bundle::Bundle(std::filesystem::path resourcePath) : resourcePath_(std::move(resourcePath)) {}

// The first call fixes the resource path; later changes to the environment do not move the main
// bundle.
Bundle& Bundle::main()
{
    // Never destroyed: threads may ask for resources while the process exits.
    static Bundle* bundle = new Bundle(mainResourcePath());
    return *bundle;
}

const Value::Dictionary& Bundle::infoDictionary() const
{
    // Every failure leaves info_ empty and is never retried, since call_once counts a normal
    // return as done.
    std::call_once(infoOnce_, [this] {
        const std::filesystem::path path = resourcePath_ / kInfoFileName;
        auto bytes = files::readFile(path);
        if (!bytes) {
            os::log("Bundle: cannot read Info.plist: " + bytes.error().localizedDescription());
            return;
        }
        auto plist = Value::fromPropertyList(*bytes);
        if (!plist) {
            os::log("Bundle: cannot parse " + path.native() + ": " + plist.error().localizedDescription());
            return;
        }
        if (Value::Dictionary* dictionary = plist->asDictionary())
            info_ = std::move(*dictionary);
        else
            os::log("Bundle: " + path.native() + " holds no dictionary");
    });
    return info_;
}

const Value& Bundle::objectForInfoDictionaryKey(std::string_view key) const
{
    const Value* value = infoDictionary().find(key);
    // A missing key gives the shared null value, which the string accessors below turn into an
    // empty string.
    return value != nullptr ? *value : nullValue();
}

std::string Bundle::bundleIdentifier() const
{
    return objectForInfoDictionaryKey(kIdentifierKey).stringValue();
}

std::string Bundle::shortVersionString() const
{
    return objectForInfoDictionaryKey(kShortVersionKey).stringValue();
}

std::string Bundle::version() const
{
    return objectForInfoDictionaryKey(kVersionKey).stringValue();
}

std::optional<std::filesystem::path> Bundle::pathForResource(std::string_view name, std::string_view type) const
{
    // A type given as ".png" is treated like "png"; an empty name together with an empty type
    // gives nullopt.
    if (!type.empty() && type.front() == '.')
        type.remove_prefix(1);
    std::string fileName(name);
    if (!type.empty()) {
        fileName.push_back('.');
        fileName.append(type);
    }
    if (fileName.empty())
        return std::nullopt;

    // A file at the top of the folder wins over every localized copy.
    std::filesystem::path candidate = resourcePath_ / fileName;
    if (files::exists(candidate))
        return candidate;
    for (const std::string& language : languageSearchOrder()) {
        candidate = resourcePath_ / (language + ".lproj") / fileName;
        if (files::exists(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::string Bundle::localizedString(std::string_view key, std::string_view value, std::string_view table) const
{
    const std::string tableName(table.empty() ? std::string_view(kDefaultTable) : table);
    // A table is a file name inside the .lproj folders, never a path.
    if (tableName.find('/') == std::string::npos) {
        for (const std::string& language : languageSearchOrder()) {
            const std::string cacheKey = language + '/' + tableName;
            // The lock is taken per language and held while a table file is parsed, so concurrent
            // first lookups of one table parse it only once.
            std::lock_guard lock(tablesMutex_);
            auto it = tables_.find(cacheKey);
            if (it == tables_.end()) {
                // Read once; a missing table is remembered as empty.
                Value::Dictionary strings;
                const std::filesystem::path path = resourcePath_ / (language + ".lproj") / (tableName + ".strings");
                if (files::exists(path)) {
                    auto parsed = StringsTable::read(path);
                    if (parsed)
                        strings = std::move(*parsed);
                    else
                        os::log("Bundle: " + parsed.error().localizedDescription());
                }
                it = tables_.emplace(cacheKey, std::move(strings)).first;
            }
            // A translation that is no string is passed over, and the next language is tried.
            if (const Value* translation = it->second.find(key); translation != nullptr) {
                if (const std::string* text = translation->asString())
                    return *text;
            }
        }
    }
    // Also reached for a table name containing '/', which is never looked up.
    return std::string(value.empty() ? key : value);
}

} // namespace os
