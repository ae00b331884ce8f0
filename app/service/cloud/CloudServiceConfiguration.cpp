/*
 * Keeps the process-wide default configuration in a function-local static slot guarded by a
 * function-local static mutex, so setting and reading it from any thread never race.
 */
#include "app/service/cloud/CloudServiceConfiguration.h"

#include <mutex>

namespace cloud {

namespace {

std::mutex& defaultMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const CloudServiceConfiguration>& defaultSlot()
{
    static std::shared_ptr<const CloudServiceConfiguration> configuration;
    return configuration;
}

} // namespace

void CloudServiceConfiguration::setDefaultConfiguration(std::shared_ptr<const CloudServiceConfiguration> configuration)
{
    const std::lock_guard lock(defaultMutex());
    defaultSlot() = std::move(configuration);
}

std::shared_ptr<const CloudServiceConfiguration> CloudServiceConfiguration::defaultConfiguration()
{
    const std::lock_guard lock(defaultMutex());
    // The pointer is copied under the lock, so a later set cannot free a configuration this reader
    // still holds.
    return defaultSlot();
}

} // namespace cloud
