#include "kits/platform/BBXUserDefaults.h"

#include <cerrno>

#include <sys/stat.h>

#include "kits/platform/TRSApplicationInfo.h"
#include "os/base/Bundle.h"
#include "os/base/Files.h"
#include "os/base/Format.h"
#include "os/base/Log.h"
#include "os/base/Once.h"
#include "os/base/UserDefaults.h"

namespace {

constexpr const char* kReadFailedMessage = "[Trestle:UserDefaults] failed to read existing UserDefaults file";
constexpr const char* kConflictingDirectoryMessage =
    "[Trestle:UserDefaults] found directory where file expected. Removing conflicting directory";
constexpr const char* kRemoveDirectoryFailedMessage =
    "[Trestle:UserDefaults] error removing conflicting directory: {error = %@}";
constexpr const char* kCreateDirectoryFailedMessage = "[Trestle:UserDefaults] failed to create directory with error:%@";
constexpr const char* kWriteFailedMessage = "[Trestle:UserDefaults] Unable to open file for writing at path %@";
constexpr const char* kUnstorableValueMessage =
    "[Trestle:UserDefaults] value for key %@ cannot be stored in a property list";
constexpr const char* kUnreadableFileMessage =
    "[Trestle:UserDefaults] cannot read UserDefaults file at path %@, leaving it as it is: %@";
constexpr const char* kTooLargeFileMessage = "[Trestle:UserDefaults] UserDefaults file at path %@ is too large: %@";
constexpr const char* kCorruptFileMessage = "[Trestle:UserDefaults] set the unreadable UserDefaults file aside as %@";
constexpr const char* kSymbolicLinkMessage =
    "[Trestle:UserDefaults] UserDefaults file at path %@ is a symbolic link, not followed: set aside as %@";
constexpr const char* kFileStillUnreadableMessage =
    "[Trestle:UserDefaults] not writing over the UserDefaults file at path %@, which could not be read";

// Only the owner reads or writes the file: the installation identifier is ours.
constexpr unsigned kFileMode = 0600;

} // namespace

BBXUserDefaults& BBXUserDefaults::standardUserDefaults()
{
    static os::OnceFlag once;
    static BBXUserDefaults* shared = nullptr;
    os::dispatchOnce(once, [] {
        shared = new BBXUserDefaults(os::files::dataDirectory(), getEscapedAppBundleIdentifier(os::Bundle::main()),
                                     &os::UserDefaults::standard());
    });
    return *shared;
}

BBXUserDefaults::BBXUserDefaults(const std::filesystem::path& baseDirectory,
                                 const std::optional<std::string>& hostAppBundleIdentifier,
                                 os::UserDefaults* legacyDefaults)
    : directoryURL_(generateDirectoryURL(baseDirectory, hostAppBundleIdentifier)),
      fileURL_(directoryURL_ / kFileName),
      legacyDefaults_(legacyDefaults)
{
    std::optional<os::Value::Dictionary> loaded = loadDefaults();
    std::lock_guard lock(dictionaryMutex_);
    if (loaded)
        dataDictionary_ = std::move(*loaded);
}

std::filesystem::path BBXUserDefaults::generateDirectoryURL(const std::filesystem::path& baseDirectory,
                                                            const std::optional<std::string>& hostAppBundleIdentifier)
{
    std::filesystem::path directory = baseDirectory;
    if (hostAppBundleIdentifier && !hostAppBundleIdentifier->empty())
        directory /= *hostAppBundleIdentifier;
    return directory / kDirectoryName;
}

std::optional<std::string> BBXUserDefaults::getEscapedAppBundleIdentifier(const os::Bundle& bundle)
{
    std::optional<std::string> identifier = TRSApplicationBundleIdentifier(bundle);
    if (identifier && identifier->empty())
        return std::nullopt;
    return identifier;
}

os::Value BBXUserDefaults::objectForKey(std::string_view key) const
{
    std::lock_guard lock(dictionaryMutex_);
    const os::Value* value = dataDictionary_.find(key);
    return value ? *value : os::Value();
}

std::optional<std::string> BBXUserDefaults::stringForKey(std::string_view key) const
{
    os::Value value = objectForKey(key);
    if (const std::string* string = value.asString())
        return *string;
    return std::nullopt;
}

bool BBXUserDefaults::boolForKey(std::string_view key) const
{
    os::Value value = objectForKey(key);
    return value.isNumber() && value.boolValue();
}

os::Result<std::string> BBXUserDefaults::encode(const os::Value& contents)
{
    return contents.toXMLPropertyList();
}

bool BBXUserDefaults::setObject(const os::Value& value, std::string_view key)
{
    if (value.isNull()) {
        removeObjectForKey(key);
        return true;
    }
    // The file is the whole dictionary: one value it cannot hold would make
    // every later synchronize() fail, so such a value never gets in. The
    // encoder that decides is the one synchronize() writes with.
    if (!encode(os::Value(os::Value::Dictionary{{std::string(key), value}}))) {
        os::log(os::format(kUnstorableValueMessage, std::string(key)));
        return false;
    }
    std::lock_guard lock(dictionaryMutex_);
    dataDictionary_.set(std::string(key), value);
    removedWhileUnread_.erase(std::string(key));
    ++generation_;
    return true;
}

void BBXUserDefaults::setString(const std::string& value, std::string_view key)
{
    setObject(os::Value(value), key);
}

void BBXUserDefaults::setBool(bool value, std::string_view key)
{
    setObject(os::Value(value), key);
}

void BBXUserDefaults::removeObjectForKey(std::string_view key)
{
    std::lock_guard lock(dictionaryMutex_);
    dataDictionary_.remove(key);
    if (readFailed_)
        removedWhileUnread_.insert(std::string(key));
    ++generation_;
}

void BBXUserDefaults::removeAllObjects()
{
    std::lock_guard lock(dictionaryMutex_);
    dataDictionary_.clear();
    if (readFailed_) {
        clearedWhileUnread_ = true;
        removedWhileUnread_.clear();
    }
    ++generation_;
}

bool BBXUserDefaults::readFailed() const
{
    std::lock_guard lock(dictionaryMutex_);
    return readFailed_;
}

bool BBXUserDefaults::recoverUnreadFile()
{
    if (!readFailed())
        return true;
    ReadResult read;
    {
        std::lock_guard lock(ioMutex_);
        read = readFile();
    }
    if (read.outcome == ReadOutcome::Failed)
        return false;
    std::lock_guard lock(dictionaryMutex_);
    if (!readFailed_)
        return true; // another thread got here first
    // What was changed here while the file could not be read goes over what
    // the file holds, so neither side is lost.
    os::Value::Dictionary merged = clearedWhileUnread_ ? os::Value::Dictionary() : std::move(read.contents);
    for (const std::string& key : removedWhileUnread_)
        merged.remove(key);
    for (const auto& [key, value] : dataDictionary_)
        merged.set(key, value);
    dataDictionary_ = std::move(merged);
    removedWhileUnread_.clear();
    clearedWhileUnread_ = false;
    readFailed_ = false;
    ++generation_;
    return true;
}

os::Value::Dictionary BBXUserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(dictionaryMutex_);
    return dataDictionary_;
}

BBXUserDefaults::Snapshot BBXUserDefaults::snapshot() const
{
    std::lock_guard lock(dictionaryMutex_);
    return Snapshot{dataDictionary_, generation_};
}

bool BBXUserDefaults::synchronize()
{
    // A file that could not be read holds values this store has never seen:
    // it is read now, or left alone.
    if (!recoverUnreadFile()) {
        os::log(os::format(kFileStillUnreadableMessage, fileURL_.string()));
        return false;
    }
    Snapshot copy = snapshot();
    std::lock_guard lock(ioMutex_);
    // Another thread may have taken a later copy after ours and written it
    // while we waited: that copy holds our changes too, and ours would put
    // older contents over it.
    if (copy.generation < writtenGeneration_)
        return true;
    const os::Value contents(std::move(copy.contents));
    if (!os::files::exists(directoryURL_)) {
        if (auto created = os::files::createDirectory(directoryURL_); !created)
            os::log(os::format(kCreateDirectoryFailedMessage, created.error().description()));
    }
    auto xml = encode(contents);
    if (!xml || !os::files::writeAtomically(fileURL_, xml.value(), kFileMode)) {
        os::log(os::format(kWriteFailedMessage, fileURL_.string()));
        return false;
    }
    writtenGeneration_ = copy.generation;
    return true;
}

BBXUserDefaults::ReadResult BBXUserDefaults::readFile()
{
    ReadResult result;
    // The entry itself, not what a link names: only a regular file of our own
    // is read, so no link can hand the kits an installation identifier.
    struct stat entry {};
    if (::lstat(fileURL_.c_str(), &entry) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return result;
    if (S_ISDIR(entry.st_mode)) {
        os::log(kConflictingDirectoryMessage);
        if (auto removed = os::files::removeRecursively(fileURL_); !removed)
            os::log(os::format(kRemoveDirectoryFailedMessage, removed.error().description()));
        return result;
    }
    if (S_ISLNK(entry.st_mode)) {
        // Never a file this store wrote: moved out of the way as it is (the
        // link is renamed, never followed), so the next synchronize() writes
        // a file of our own. Anything else that is no regular file fails the
        // read below and is left alone.
        const os::files::Path aside = os::files::setAsideCorrupt(fileURL_);
        os::log(os::format(kSymbolicLinkMessage, fileURL_.string(), aside.empty() ? std::string("(failed)") : aside.string()));
        return result;
    }
    // Opened without following a link, as the file or as its folder: a folder
    // that is a link leaves the file unread and alone.
    auto bytes = os::files::readFile(fileURL_, {.maxBytes = kMaximumFileBytes, .followLinks = false});
    if (!bytes && os::files::isTooLarge(bytes.error())) {
        os::log(kReadFailedMessage);
        os::log(os::format(kTooLargeFileMessage, fileURL_.string(), bytes.error().localizedDescription()));
        if (os::files::Path aside = os::files::setAsideCorrupt(fileURL_); !aside.empty())
            os::log(os::format(kCorruptFileMessage, aside.string()));
        return result;
    }
    if (!bytes) {
        // Out of descriptors, an I/O error: the file may be perfectly sound,
        // and what it holds (the installation identifier) must survive.
        os::log(kReadFailedMessage);
        os::log(os::format(kUnreadableFileMessage, fileURL_.string(), bytes.error().localizedDescription()));
        result.outcome = ReadOutcome::Failed;
        return result;
    }
    auto value = os::Value::fromPropertyList(bytes.value());
    if (value && value->isDictionary()) {
        result.outcome = ReadOutcome::Read;
        result.contents = std::move(*value->asDictionary());
        return result;
    }
    // Read whole and not understood: corrupt. Its bytes are kept beside it,
    // and the next synchronize() writes a fresh file.
    os::log(kReadFailedMessage);
    if (os::files::Path aside = os::files::setAsideCorrupt(fileURL_); !aside.empty())
        os::log(os::format(kCorruptFileMessage, aside.string()));
    return result;
}

std::optional<os::Value::Dictionary> BBXUserDefaults::loadDefaults()
{
    ReadResult read;
    {
        std::lock_guard lock(ioMutex_);
        read = readFile();
    }
    {
        std::lock_guard lock(dictionaryMutex_);
        readFailed_ = read.outcome == ReadOutcome::Failed;
    }
    if (read.outcome != ReadOutcome::Read)
        return std::nullopt;
    return std::move(read.contents);
}

void BBXUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys)
{
    if (!legacyDefaults_)
        return;
    bool copied = false;
    for (const std::string& key : keys) {
        os::Value value = legacyDefaults_->objectForKey(key);
        if (!value.isNull() && setObject(value, key))
            copied = true;
    }
    if (!copied)
        return;
    // The legacy copies go only once ours are on disk, so a failure in
    // between leaves the values in both places rather than in neither.
    if (!synchronize())
        return;
    for (const std::string& key : keys)
        legacyDefaults_->removeObjectForKey(key);
    legacyDefaults_->synchronize();
}

os::Value BBXUserDefaults::objectForKeyByMigratingFromNSUserDefaults(std::string_view key)
{
    if (key.empty())
        return {};
    if (os::Value value = objectForKey(key); !value.isNull())
        return value;
    if (!legacyDefaults_)
        return {};
    os::Value value = legacyDefaults_->objectForKey(key);
    if (value.isNull() || !setObject(value, key))
        return value;
    if (synchronize()) {
        legacyDefaults_->removeObjectForKey(key);
        legacyDefaults_->synchronize();
    }
    return value;
}
