/*
 * Gives the application a view of one recorded report. The constructor finds the report's four
 * key/value record files, builds an internal and a user storage descriptor over them, and, when
 * asked, reads every value at once. Each getter reads through BBXInternalReport, or through the
 * compacted user entries, only on its first call, under mutex_, and keeps the result. Writes pass
 * through writeKeyValue, which sets wrote_, and the destructor uses that flag to wait for the
 * logging queue.
 */
#include "kits/crash/BBXReport.h"

#include "kits/crash/BBXInternalReport.h"
#include "kits/crash/Blackbox.h"
#include "kits/crash/core/BBXContextInitialize.h"
#include "kits/crash/core/BBXPointer.h"
#include "kits/crash/core/BBXUserLogging.h"

namespace {

constexpr const char* kInternalCompactedFileName = "internal_compacted_kv.bbxrecord";
constexpr const char* kInternalIncrementalFileName = "internal_incremental_kv.bbxrecord";
constexpr const char* kUserCompactedFileName = "user_compacted_kv.bbxrecord";
constexpr const char* kUserIncrementalFileName = "user_incremental_kv.bbxrecord";
constexpr std::uint32_t kIncrementalLimit = 64;

// Takes the cached value, or reads and keeps it.
template <class T, class Read>
T cached(std::recursive_mutex& mutex, std::optional<T>& slot, Read read)
{
    // The lock is taken before the test, so concurrent first calls read once and the others get
    // the kept value. The nullable getters use an optional of an optional: an empty outer means
    // not read yet, an inner nullopt means read and absent, so an absent value is not read again.
    // A copy is returned, taken under the lock.
    std::lock_guard lock(mutex);
    if (!slot)
        slot = read();
    return *slot;
}

} // namespace

BBXReport::BBXReport(std::shared_ptr<BBXInternalReport> internalReport, bool prefetchData)
    : internalReport_(std::move(internalReport)), readOnly_(prefetchData)
{
    internalCompactedPath_ = internalReport_->pathForContentFile(kInternalCompactedFileName);
    internalIncrementalPath_ = internalReport_->pathForContentFile(kInternalIncrementalFileName);
    userCompactedPath_ = internalReport_->pathForContentFile(kUserCompactedFileName);
    userIncrementalPath_ = internalReport_->pathForContentFile(kUserIncrementalFileName);
    // The limits of the pairs are the capture context's.
    const BBXReadOnlyContext* context = gBBXReadOnlyContext;
    // Without a valid capture context both pairs get 0 as their entry limit. kIncrementalLimit is
    // used either way.
    const bool haveContext = BBXIsValidPointer(context);
    // Each storage holds c_str() pointers into the path members set above. Those strings must
    // therefore be assigned first and must not change while the storages are in use.
    internalStorage_ = {internalIncrementalPath_.c_str(), internalCompactedPath_.c_str(), kIncrementalLimit,
                        haveContext ? context->internalKVStorage.maximumEntries : 0};
    userStorage_ = {userIncrementalPath_.c_str(), userCompactedPath_.c_str(), kIncrementalLimit,
                    haveContext ? context->userKVStorage.maximumEntries : 0};
    // readOnly_ takes the same flag, so a prefetched report refuses every write.
    if (prefetchData)
        prefetch();
}

BBXReport::~BBXReport()
{
    // A compaction queued by a write refers to this report's storages: let the
    // logging queue get past it first.
    if (wrote_) {
        // Only a report that wrote waits. With no logging queue there is nothing to wait for. The
        // empty synchronous block returns once the queue has reached it.
        if (os::DispatchQueue* queue = BBXLoggingQueue())
            queue->sync([] {});
    }
}

void BBXReport::prefetch()
{
    // Each getter fills its slot, so later calls answer from memory without touching the report
    // again.
    identifier();
    customKeys();
    bundleVersion();
    bundleShortVersionString();
    dateCreated();
    crashedOnDate();
    OSVersion();
    OSBuildVersion();
    isCrash();
}

std::string BBXReport::identifier()
{
    return cached(mutex_, identifier_, [&] { return internalReport_->identifier(); });
}

os::Value::Dictionary BBXReport::customKeys()
{
    return cached(mutex_, customKeys_, [&] {
        // Reads the user storage's compacted entries. A failed read is kept as an empty dictionary
        // and is not retried. The user identifier, name and email go to the internal storage, so
        // they never appear here.
        return BBXUserLoggingGetCompactedKVEntries(&userStorage_, true).value_or(os::Value::Dictionary());
    });
}

std::optional<std::string> BBXReport::bundleVersion()
{
    return cached(mutex_, bundleVersion_, [&] { return internalReport_->bundleVersion(); });
}

std::optional<std::string> BBXReport::bundleShortVersionString()
{
    return cached(mutex_, bundleShortVersionString_, [&] { return internalReport_->bundleShortVersionString(); });
}

std::optional<os::Date> BBXReport::dateCreated()
{
    return cached(mutex_, dateCreated_, [&] { return internalReport_->dateCreated(); });
}

std::optional<os::Date> BBXReport::crashedOnDate()
{
    return cached(mutex_, crashedOnDate_, [&] { return internalReport_->crashedOnDate(); });
}

std::optional<std::string> BBXReport::OSVersion()
{
    return cached(mutex_, OSVersion_, [&] { return internalReport_->OSVersion(); });
}

std::optional<std::string> BBXReport::OSBuildVersion()
{
    return cached(mutex_, OSBuildVersion_, [&] { return internalReport_->OSBuildVersion(); });
}

bool BBXReport::isCrash()
{
    return cached(mutex_, isCrash_, [&] { return internalReport_->isCrash(); });
}

void BBXReport::writeKeyValue(const std::string& key, const os::Value& value, const BBXUserLoggingKVStorage& storage,
                              std::uint32_t& counter)
{
    // A write on a prefetched report, or before the capture core is initialised, is dropped
    // without a sign. wrote_ then stays false, and the destructor does not wait.
    if (readOnly_ || !BBXContextIsInitialized())
        return;
    std::lock_guard lock(mutex_);
    wrote_ = true;
    // Each storage has its own counter, passed by reference. The three user identity setters share
    // internalCounter_, and custom keys use userCounter_.
    BBXUserLoggingRecordKeyValue(key, value, &storage, &counter);
}

void BBXReport::setObjectValue(const os::Value& value, const std::string& key)
{
    // Swaps the arguments into key-first order.
    writeKeyValue(key, value, userStorage_, userCounter_);
}

void BBXReport::setUserIdentifier(const os::Value& identifier)
{
    // The identity setters write fixed keys into the internal pair, not the user pair.
    writeKeyValue(Blackbox::kUserIdentifierKey, identifier, internalStorage_, internalCounter_);
}

void BBXReport::setUserName(const os::Value& name)
{
    writeKeyValue(Blackbox::kUserNameKey, name, internalStorage_, internalCounter_);
}

void BBXReport::setUserEmail(const os::Value& email)
{
    writeKeyValue(Blackbox::kUserEmailKey, email, internalStorage_, internalCounter_);
}
