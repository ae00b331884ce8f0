/*
 * Makes session configurations: the default and ephemeral factories each return a new
 * configuration with the member defaults, and both background factories return null.
 */
#include "kits/crash/urlsession/BBXURLSessionConfiguration.h"


std::shared_ptr<BBXURLSessionConfiguration> BBXURLSessionConfiguration::defaultSessionConfiguration()
{
    return std::make_shared<BBXURLSessionConfiguration>();
}

std::shared_ptr<BBXURLSessionConfiguration> BBXURLSessionConfiguration::ephemeralSessionConfiguration()
{
    return std::make_shared<BBXURLSessionConfiguration>();
}

std::shared_ptr<BBXURLSessionConfiguration>
BBXURLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(const std::string&)
{
    // Only the system session has a background mode.
    return nullptr;
}

std::shared_ptr<BBXURLSessionConfiguration> BBXURLSessionConfiguration::backgroundSessionConfiguration(const std::string& identifier)
{
    return backgroundSessionConfigurationWithIdentifier(identifier);
}

std::shared_ptr<BBXURLSessionConfiguration> BBXURLSessionConfiguration::copy() const
{
    // Only the additional headers and the resource time-out carry over; the copy's URL cache and
    // cookie policy keep their defaults, null and 0.
    auto copied = std::make_shared<BBXURLSessionConfiguration>();
    copied->HTTPAdditionalHeaders_ = HTTPAdditionalHeaders_;
    copied->timeoutIntervalForResource_ = timeoutIntervalForResource_;
    return copied;
}
