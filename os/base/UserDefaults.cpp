#include "os/base/UserDefaults.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/base/Bundle.h"
#include "os/base/DispatchQueue.h"
#include "os/base/Files.h"
#include "os/base/Log.h"
#include "os/base/ObserverGate.h"
#include "os/base/ValueInternal.h"

namespace os {
namespace {

constexpr const char* kFileExtension = ".plist";
constexpr const char* kWriterQueueLabel = "os.UserDefaults.writer";

// Where the coalesced writes of every store run. Never destroyed: a write
// scheduled with after() must find it even after its store is gone.
DispatchQueue& writerQueue()
{
    static auto* queue = new SerialQueue(kWriterQueueLabel);
    return *queue;
}

// What tells one version of the file from another: a process that finds the
// stamp changed since it last read or wrote the file reads it again.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeSeconds = 0;
    long mtimeNanoseconds = 0;

    static FileStamp of(const struct stat& info)
    {
        return {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    }
    static FileStamp ofPath(const files::Path& path)
    {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? of(info) : FileStamp{};
    }
    bool operator==(const FileStamp&) const = default;
};

// Excludes the read-merge-write cycles of other processes on the same folder
// for its lifetime (an advisory lock on the folder itself: the file is
// replaced by each write, so a lock on it would not hold). Without a folder,
// or where the file system has no locks, it locks nothing.
class FolderLock {
public:
    explicit FolderLock(const files::Path& folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) == -1 && errno == EINTR) {
            }
        }
    }
    ~FolderLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // False when the folder could not be opened (it does not exist yet).
    bool opened() const { return fd_ >= 0; }

private:
    int fd_;
};

enum class ReadOutcome { Read, Missing, Corrupt, Failed };

struct FileContents {
    ReadOutcome outcome = ReadOutcome::Missing;
    FileStamp stamp;          // of the bytes read
    Value::Dictionary values; // when Read
    std::string problem;      // when Corrupt or Failed
};

// Reads the file and its stamp from one descriptor, so that they match. A
// FIFO, socket or device is opened without waiting and left alone; a file
// above kMaximumFileBytes is corrupt without being read.
FileContents readStoreFile(const files::Path& path)
{
    FileContents contents;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) { // else there is no file
            contents.outcome = ReadOutcome::Failed;
            contents.problem = Error::posix(errno, "open " + path.string()).localizedDescription();
        }
        return contents;
    }
    struct stat info {};
    Value::Data bytes;
    bool failed = ::fstat(fd, &info) != 0;
    if (!failed && !S_ISREG(info.st_mode)) {
        ::close(fd);
        contents.outcome = ReadOutcome::Failed;
        contents.problem = "it is no regular file";
        return contents;
    }
    if (!failed && static_cast<std::uint64_t>(info.st_size) > UserDefaults::kMaximumFileBytes) {
        ::close(fd);
        contents.outcome = ReadOutcome::Corrupt;
        contents.problem = "it holds " + std::to_string(info.st_size) + " bytes, more than a store may";
        return contents;
    }
    if (!failed) {
        bytes.resize(static_cast<std::size_t>(info.st_size));
        std::size_t done = 0;
        while (!failed) {
            if (done == bytes.size()) {
                if (done > UserDefaults::kMaximumFileBytes)
                    break; // grown past the cap while read: corrupt below
                bytes.resize(bytes.size() + 4096); // the file grew: read on
            }
            const ssize_t count = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (count == 0)
                break;
            if (count < 0 && errno != EINTR)
                failed = true;
            else if (count > 0)
                done += static_cast<std::size_t>(count);
        }
        bytes.resize(done);
    }
    if (failed) {
        contents.outcome = ReadOutcome::Failed;
        contents.problem = Error::posix(errno, "read " + path.string()).localizedDescription();
        ::close(fd);
        return contents;
    }
    ::close(fd);
    contents.stamp = FileStamp::of(info);
    if (bytes.size() > UserDefaults::kMaximumFileBytes) {
        contents.outcome = ReadOutcome::Corrupt;
        contents.problem = "it grew beyond the bytes a store may hold";
        return contents;
    }

    auto parsed = Value::fromPropertyList(bytes);
    if (!parsed) {
        contents.outcome = ReadOutcome::Corrupt;
        contents.problem = parsed.error().localizedDescription();
    } else if (Value::Dictionary* values = parsed->asDictionary()) {
        contents.outcome = ReadOutcome::Read;
        contents.values = std::move(*values);
    } else {
        contents.outcome = ReadOutcome::Corrupt;
        contents.problem = "the property list is not a dictionary";
    }
    return contents;
}

// Whether the store's file can hold `value` at `depth` (the top-level values
// stand at 1): no null inside, no in-process object, no text that is not
// UTF-8 and no deeper nesting than the writer takes. One such value would make
// every write of the store fail.
bool isPropertyListValue(const Value& value, std::size_t depth = 1)
{
    switch (value.type()) {
    case Value::Type::Null:
    case Value::Type::Object:
        return false;
    case Value::Type::String:
        return detail::isValidUTF8(*value.asString());
    case Value::Type::Array:
        if (depth >= detail::kMaximumValueDepth)
            return false;
        for (const Value& item : *value.asArray()) {
            if (!isPropertyListValue(item, depth + 1))
                return false;
        }
        return true;
    case Value::Type::Dictionary:
        if (depth >= detail::kMaximumValueDepth)
            return false;
        for (const auto& [key, item] : *value.asDictionary()) {
            if (!detail::isValidUTF8(key) || !isPropertyListValue(item, depth + 1))
                return false;
        }
        return true;
    default:
        return true;
    }
}

std::string fileName(const std::string& identifier)
{
    return identifier + kFileExtension;
}

files::Path standardPath()
{
    std::string identifier = Bundle::main().bundleIdentifier();
    // The identifier names a folder and a file: refuse anything that would leave the config folder.
    if (identifier.empty() || identifier == "." || identifier == ".." || identifier.find('/') != std::string::npos)
        identifier = UserDefaults::kFallbackBundleIdentifier;
    return files::configDirectory() / identifier / fileName(identifier);
}

struct KeyObserver {
    KeyObserver(std::string key_, UserDefaults::Observer callback_)
        : key(std::move(key_)), callback(std::move(callback_))
    {
    }
    const std::string key;
    UserDefaults::Observer callback; // released on removal
    ObserverGate gate;
};

using KeyObserverPointer = std::shared_ptr<KeyObserver>;

// A change of an effective value, collected under the lock and reported after it.
struct Change {
    std::string key;
    Value oldValue;
    Value newValue;
    std::vector<KeyObserverPointer> observers;
};

void report(const std::vector<Change>& changes)
{
    for (const Change& change : changes) {
        for (const KeyObserverPointer& observer : change.observers) {
            ObserverGate::Pass pass(observer->gate);
            if (pass.passed())
                observer->callback(change.key, change.oldValue, change.newValue);
        }
    }
}

} // namespace

struct UserDefaults::State : std::enable_shared_from_this<State> {
    explicit State(files::Path file) : path(std::move(file)) {}

    const files::Path path;

    // Guards the values and the observers. Taken after ioMutex, never held
    // while an observer runs or the file is read or written.
    mutable std::mutex mutex;
    Value::Dictionary registered;
    Value::Dictionary stored;
    // Keys changed (set or removed) since they were last written, with the
    // generation of their last change: these win over the file's values.
    std::unordered_map<std::string, std::uint64_t, Value::StringHash, std::equal_to<>> unwritten;
    std::uint64_t generation = 0;
    bool writeScheduled = false;
    std::unordered_map<std::string, std::vector<KeyObserverPointer>, Value::StringHash, std::equal_to<>> observers;

    // One file cycle (read, merge, write) at a time; guards what follows.
    std::mutex ioMutex;
    FileStamp stamp;        // of the file as last read or written
    bool stampKnown = false; // false: read the file again at the next cycle
    bool readFailureLogged = false;
    bool writeFailureLogged = false;

    const Value* effectiveLocked(std::string_view key) const
    {
        if (const Value* value = stored.find(key))
            return value;
        return registered.find(key);
    }

    Value valueForKey(std::string_view key) const
    {
        std::lock_guard lock(mutex);
        const Value* value = effectiveLocked(key);
        return value != nullptr ? *value : Value();
    }

    const std::vector<KeyObserverPointer>* observersLocked(std::string_view key) const
    {
        auto it = observers.find(key);
        return it != observers.end() && !it->second.empty() ? &it->second : nullptr;
    }

    // Runs `mutate` under the lock and collects a change for every key in
    // `keys` whose effective value it changed and which has observers.
    template <class Keys, class Mutate>
    std::vector<Change> changeLocked(const Keys& keys, Mutate&& mutate)
    {
        std::vector<Change> changes;
        for (const auto& key : keys) {
            if (const auto* list = observersLocked(key)) {
                const Value* before = effectiveLocked(key);
                changes.push_back({std::string(key), before != nullptr ? *before : Value(), Value(), *list});
            }
        }
        mutate();
        std::erase_if(changes, [&](Change& change) {
            const Value* after = effectiveLocked(change.key);
            change.newValue = after != nullptr ? *after : Value();
            return change.newValue == change.oldValue;
        });
        return changes;
    }

    void store(std::string_view key, Value value)
    {
        std::vector<Change> changes;
        {
            std::lock_guard lock(mutex);
            const std::string_view keys[] = {key};
            changes = changeLocked(keys, [&] {
                if (value.isNull())
                    stored.remove(key);
                else
                    stored.set(std::string(key), std::move(value));
            });
            if (auto it = unwritten.find(key); it != unwritten.end())
                it->second = ++generation;
            else
                unwritten.emplace(std::string(key), ++generation);
            scheduleWriteLocked();
        }
        report(changes);
    }

    void scheduleWriteLocked()
    {
        if (writeScheduled)
            return;
        writeScheduled = true;
        writerQueue().after(kWriteDelay, [weak = weak_from_this()] {
            if (auto state = weak.lock()) {
                {
                    std::lock_guard lock(state->mutex);
                    state->writeScheduled = false;
                }
                std::vector<Change> ignored;
                (void)state->cycle(false, ignored);
            }
        });
    }

    // Loads the file when the store is made.
    void load()
    {
        std::lock_guard io(ioMutex);
        FolderLock folderLock(path.parent_path());
        FileContents contents = readAndSetAsideLocked();
        if (contents.outcome == ReadOutcome::Read) {
            std::lock_guard lock(mutex);
            stored = std::move(contents.values);
        }
    }

    // Reads the file, setting it aside when it is corrupt; updates the stamp
    // to what was found. Called with ioMutex and the folder lock held.
    FileContents readAndSetAsideLocked()
    {
        FileContents contents = readStoreFile(path);
        switch (contents.outcome) {
        case ReadOutcome::Read:
        case ReadOutcome::Missing:
            stamp = contents.stamp;
            stampKnown = true;
            break;
        case ReadOutcome::Corrupt: {
            const files::Path aside = files::setAsideCorrupt(path);
            log("UserDefaults: " + path.string() + " is unreadable (" + contents.problem + ")" +
                (aside.empty() ? std::string(", and could not be set aside") : "; set aside as " + aside.string()));
            stamp = FileStamp::ofPath(path);
            stampKnown = true;
            break;
        }
        case ReadOutcome::Failed:
            if (!readFailureLogged) {
                readFailureLogged = true;
                log("UserDefaults: cannot read " + path.string() + ": " + contents.problem);
            }
            stampKnown = false;
            break;
        }
        return contents;
    }

    // One cycle with the file: reads it when another process has changed it,
    // merges it with the unwritten changes and writes the result when there
    // are any. With `apply`, what was read becomes the store's values and the
    // changes are collected for the caller to report; without (a background
    // write, which must not call observers), the store's values stay and the
    // next cycle that applies reads the file again. Returns false when the
    // file could not be read, or a write was due and failed.
    bool cycle(bool apply, std::vector<Change>& changes)
    {
        std::lock_guard io(ioMutex);
        bool due;
        {
            std::lock_guard lock(mutex);
            due = !unwritten.empty();
        }
        const bool dueAtStart = due;
        const files::Path folder = path.parent_path();
        if (due) {
            if (auto made = files::createDirectory(folder, true, 0700); !made)
                return writeFailedLocked(made.error());
        }
        FolderLock folderLock(folder);

        std::optional<Value::Dictionary> external;
        if (!stampKnown || FileStamp::ofPath(path) != stamp) {
            FileContents contents = readAndSetAsideLocked();
            if (contents.outcome == ReadOutcome::Read)
                external = std::move(contents.values);
            else if (contents.outcome == ReadOutcome::Missing)
                external.emplace(); // removed by another process: its keys are gone
            else if (contents.outcome == ReadOutcome::Corrupt)
                due = true; // replace the file with what this process knows
            else if (contents.outcome == ReadOutcome::Failed)
                return false; // and never write over what could not be read
        }

        Value::Dictionary toWrite;
        std::uint64_t writtenGeneration;
        {
            std::lock_guard lock(mutex);
            if (external) {
                Value::Dictionary merged = std::move(*external);
                for (const auto& [key, generationOfChange] : unwritten) {
                    if (const Value* value = stored.find(key))
                        merged.set(key, *value);
                    else
                        merged.remove(key);
                }
                if (apply) {
                    std::vector<std::string> observed;
                    for (const auto& [key, list] : observers)
                        observed.push_back(key);
                    auto applied = changeLocked(observed, [&] { stored = merged; });
                    changes.insert(changes.end(), std::make_move_iterator(applied.begin()),
                                   std::make_move_iterator(applied.end()));
                } else {
                    stampKnown = false;
                }
                toWrite = std::move(merged);
            } else {
                toWrite = stored;
            }
            due = due || !unwritten.empty();
            writtenGeneration = generation;
        }
        if (!due)
            return true;
        if (!dueAtStart && !folderLock.opened())
            return true; // changed meanwhile, before there was a folder: the change's own write makes it

        auto bytes = Value(std::move(toWrite)).toBinaryPropertyList();
        if (!bytes)
            return writeFailedLocked(bytes.error());
        if (auto written = files::writeAtomically(path, *bytes, 0600); !written)
            return writeFailedLocked(written.error());
        writeFailureLogged = false;
        if (stampKnown)
            stamp = FileStamp::ofPath(path);

        std::lock_guard lock(mutex);
        std::erase_if(unwritten, [&](const auto& entry) { return entry.second <= writtenGeneration; });
        return true;
    }

    bool writeFailedLocked(const Error& error)
    {
        if (!writeFailureLogged) {
            writeFailureLogged = true;
            log("UserDefaults: cannot write " + path.string() + ": " + error.localizedDescription());
        }
        return false;
    }

    class Registration final : public ObserverToken::Registration {
    public:
        Registration(std::weak_ptr<State> state, KeyObserverPointer observer)
            : state_(std::move(state)), observer_(std::move(observer))
        {
        }

        void remove() override
        {
            if (auto state = state_.lock()) {
                std::lock_guard lock(state->mutex);
                if (auto it = state->observers.find(observer_->key); it != state->observers.end()) {
                    std::erase(it->second, observer_);
                    if (it->second.empty())
                        state->observers.erase(it);
                }
            }
            if (observer_->gate.close())
                observer_->callback = nullptr;
        }

    private:
        std::weak_ptr<State> state_;
        KeyObserverPointer observer_;
    };
};

UserDefaults& UserDefaults::standard()
{
    // Never destroyed, so that the kits may still use it while the process
    // exits; what is unwritten at exit is written by the handler.
    static UserDefaults* defaults = [] {
        auto* made = new UserDefaults(standardPath());
        std::atexit([] {
            std::vector<Change> ignored;
            (void)standard().state_->cycle(false, ignored);
        });
        return made;
    }();
    return *defaults;
}

UserDefaults::UserDefaults(std::filesystem::path file) : state_(std::make_shared<State>(std::move(file)))
{
    state_->load();
}

UserDefaults::~UserDefaults()
{
    std::vector<Change> ignored;
    (void)state_->cycle(false, ignored);
}

const std::filesystem::path& UserDefaults::path() const
{
    return state_->path;
}

void UserDefaults::registerDefaults(const Value::Dictionary& defaults)
{
    std::vector<Change> changes;
    {
        std::lock_guard lock(state_->mutex);
        changes = state_->changeLocked(defaults.keys(), [&] {
            for (const auto& [key, value] : defaults)
                state_->registered.set(key, value);
        });
    }
    report(changes);
}

Value UserDefaults::objectForKey(std::string_view key) const
{
    return state_->valueForKey(key);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const
{
    Value value = state_->valueForKey(key);
    if (const std::string* string = value.asString())
        return *string;
    if (value.isNumber())
        return value.stringValue();
    return std::nullopt;
}

bool UserDefaults::boolForKey(std::string_view key) const
{
    return state_->valueForKey(key).boolValue();
}

std::int64_t UserDefaults::integerForKey(std::string_view key) const
{
    return state_->valueForKey(key).integerValue();
}

double UserDefaults::doubleForKey(std::string_view key) const
{
    return state_->valueForKey(key).doubleValue();
}

std::optional<Value::Data> UserDefaults::dataForKey(std::string_view key) const
{
    Value value = state_->valueForKey(key);
    if (const Value::Data* data = value.asData())
        return *data;
    return std::nullopt;
}

std::optional<Value::Array> UserDefaults::arrayForKey(std::string_view key) const
{
    Value value = state_->valueForKey(key);
    if (Value::Array* array = value.asArray())
        return std::move(*array);
    return std::nullopt;
}

std::optional<Value::Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const
{
    Value value = state_->valueForKey(key);
    if (Value::Dictionary* dictionary = value.asDictionary())
        return std::move(*dictionary);
    return std::nullopt;
}

Value::Dictionary UserDefaults::dictionaryRepresentation() const
{
    std::lock_guard lock(state_->mutex);
    Value::Dictionary merged = state_->registered;
    for (const auto& [key, value] : state_->stored)
        merged.set(key, value);
    return merged;
}

bool UserDefaults::setObject(std::string_view key, Value value)
{
    if (!detail::isValidUTF8(key) || (!value.isNull() && !isPropertyListValue(value)))
        return false;
    state_->store(key, std::move(value));
    return true;
}

// The typed setters refuse what setObject refuses (a key or a string that is
// not UTF-8), storing nothing.
void UserDefaults::setBool(std::string_view key, bool value)
{
    (void)setObject(key, Value(value));
}

void UserDefaults::setInteger(std::string_view key, std::int64_t value)
{
    (void)setObject(key, Value(value));
}

void UserDefaults::setDouble(std::string_view key, double value)
{
    (void)setObject(key, Value(value));
}

void UserDefaults::setString(std::string_view key, std::string value)
{
    (void)setObject(key, Value(std::move(value)));
}

void UserDefaults::removeObjectForKey(std::string_view key)
{
    state_->store(key, Value());
}

bool UserDefaults::synchronize()
{
    std::vector<Change> changes;
    const bool written = state_->cycle(true, changes);
    report(changes);
    return written;
}

ObserverToken UserDefaults::observe(std::string key, ObservingOptions options, Observer observer)
{
    if (!observer)
        return {};
    auto keyObserver = std::make_shared<KeyObserver>(std::move(key), std::move(observer));
    Value current;
    {
        std::lock_guard lock(state_->mutex);
        state_->observers[keyObserver->key].push_back(keyObserver);
        if (options.initial) {
            if (const Value* value = state_->effectiveLocked(keyObserver->key))
                current = *value;
        }
    }
    if (options.initial)
        keyObserver->callback(keyObserver->key, Value(), current);
    return ObserverToken(std::make_shared<State::Registration>(state_, std::move(keyObserver)));
}

} // namespace os
